#pragma once

// The frame the preset and classifier sheets and editors share: a fixed-size dialog on paper with
// a header (title, optional caption, a spinner while busy, the close button), a rule, and a
// scrolling column; plus the small pieces their forms and cards are made of.

#include <QColor>
#include <QFont>
#include <QString>

class ActivityIndicator;
class PlainButton;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace presets::views {

struct SheetFrame {
    QVBoxLayout *column = nullptr;   // the scrolling column
    QWidget *content = nullptr;      // its widget
    ActivityIndicator *progress = nullptr;
    PlainButton *close = nullptr;
    QWidget *title = nullptr;
};

/// Sets the dialog up and builds its frame; the close button rejects the dialog.
SheetFrame buildFrame(QDialog *dialog, int width, int height, const QString &title, const QString &caption,
                      int columnSpacing);

QColor inkAt(double opacity);
QLabel *text(const QString &value, int size, QFont::Weight weight, const QColor &colour, QWidget *parent);
/// A box on a faint ink tint with its content inset; `layout` receives its column.
QWidget *tinted(double opacity, int inset, QWidget *parent, QVBoxLayout **layout);
/// A box outlined in ink holding one wrapped 10-point line (the empty states).
QWidget *outlinedNote(const QString &value, QWidget *parent);
/// The error box: hidden until `setError` gives it a text, shown upper-cased.
QWidget *errorBox(int inset, QWidget *parent, QLabel **label);
void setError(QLabel *label, const QString *message);
PlainButton *smallButton(const QString &title, QWidget *parent);
/// The prominent button tinted ink.
PlainButton *inkButton(const QString &title, QWidget *parent);
/// A label over a control, 4 apart, leading.
QWidget *labelled(const QString &label, QWidget *control, QWidget *parent);
QLineEdit *lineEdit(const QString &placeholder, const QString &value, QWidget *parent);
/// A choice control whose items show the values upper-cased and hold them unchanged.
QComboBox *choices(const QList<QString> &values, const QString &current, QWidget *parent);

} // namespace presets::views
