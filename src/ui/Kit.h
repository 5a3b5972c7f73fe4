#pragma once

// The small pieces every screen is made of, each written once: the label, the tinted box, the
// note in an outline, the labelled field, the text field and the two kinds of small button. The
// larger pieces have their own headers: PlainButton, InkButton, OutlinedBox, ErrorCard, DropDown,
// Slider, Alert, Sheet, RowList (a long list made as it comes into view), KeyedRows (a short list
// or grid whose unchanged rows keep their widgets), LongText (a long text: a diff, a pack),
// ElidedText (one line cut to fit), ClippedText (a few lines cut to fit), WrappedText (wrapped
// whole, breaking inside long words; optionally selectable), Disclosure and Badge.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include "ui/Theme.h"

class PlainButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace Kit {

enum class Wrap { No, Yes };

/// The label: plain text in one font and colour whatever the state of its parent (also inside a
/// button), optionally wrapped onto as many lines as it needs.
QLabel *text(const QString &value, const QFont &font, const QColor &colour, QWidget *parent = nullptr,
             Wrap wrap = Wrap::No);
/// A text that must be read whole (a message, a path, a prompt, an address): wrapped onto as many
/// lines as it needs, a word longer than a line broken inside it, as tall as its text at the width
/// it gets and taking the row's width, so nothing is cut and nothing widens its column.
QLabel *wrapped(const QString &value, const QFont &font, const QColor &colour, QWidget *parent = nullptr);
/// Recolours such a label in every palette group.
void setTextColour(QLabel *label, const QColor &colour);

/// A box filled with one of the theme's light shades (`Theme::wash`) over whatever is behind it,
/// optionally outlined, its content in a column inset on every side.
class TintedBox : public QWidget {
    Q_OBJECT
public:
    using Shade = QColor (*)();
    TintedBox(Shade fill, int inset, QWidget *parent = nullptr, bool outlined = false);
    QVBoxLayout *contentLayout() const { return m_layout; }
    /// The colour it is filled with.
    QColor fill() const { return m_fill(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Shade m_fill;
    bool m_outlined;
    QVBoxLayout *m_layout;
};

/// A box outlined in ink holding one wrapped line of small faded text (the empty states).
QWidget *outlinedNote(const QString &value, QWidget *parent);

/// A caption over a control, 4 apart, leading; the control moves into the returned box.
QWidget *labelled(const QString &label, QWidget *control, QWidget *parent);

/// A text field in the body font: a 1 px outline (ink while it has the focus), the placeholder
/// while empty, an ink selection.
QLineEdit *textField(const QString &placeholder, const QString &value, QWidget *parent);

/// A text area for a long text in the body font, in a faded 1 px outline.
QPlainTextEdit *textArea(const QString &value, QWidget *parent);

/// A check box (the switch of a setting), its label in the small font unless told otherwise,
/// faded when it is disabled.
QCheckBox *checkBox(const QString &text, QWidget *parent, const QFont &font = Theme::smallFont());

/// A text button in the small font, ink on nothing.
PlainButton *smallButton(const QString &title, QWidget *parent);
/// A text button in a 1 px ink outline, its label in ink unless told otherwise: the standard button
/// of settings panels.
PlainButton *outlinedButton(const QString &title, QWidget *parent, const QFont &font,
                            const QColor &colour = Theme::ink());
/// The close button of a sheet or panel header: a cross in the body font.
PlainButton *closeButton(QWidget *parent);
/// The prominent button: paper on an ink fill, in the body font unless told otherwise, faded when
/// disabled.
PlainButton *inkButton(const QString &title, QWidget *parent, const QFont &font = Theme::bodyFont());

} // namespace Kit
