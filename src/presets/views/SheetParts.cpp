/*
 * Free helpers that build the sheets' standard widgets from the theme's mono font and its ink and
 * paper colours, up to buildFrame, which lays out a whole dialog and returns the parts a sheet
 * fills in. Colours are derived in two ways: inkAt fades ink by alpha, while tinted blends paper
 * towards ink into an opaque fill. errorBox builds on tinted, and setError is its counterpart,
 * setting the label and showing or hiding the box.
 */
#include "presets/views/SheetParts.h"

#include "ui/ActivityIndicator.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace presets::views {

QColor inkAt(double opacity)
{
    QColor colour = Theme::ink();
    // Only the alpha changes; for example, 0.55 gives ink at 55% opacity over whatever lies
    // behind.
    colour.setAlphaF(float(opacity));
    return colour;
}

QLabel *text(const QString &value, int size, QFont::Weight weight, const QColor &colour, QWidget *parent)
{
    QLabel *label = makeText(value, Theme::mono(size, weight), colour, parent);
    label->setWordWrap(true);
    return label;
}

QWidget *tinted(double opacity, int inset, QWidget *parent, QVBoxLayout **layout)
{
    auto *box = new QWidget(parent);
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    QColor fill = Theme::paper();
    const QColor ink = Theme::ink();
    // A linear blend per channel: at opacity 0.08, a channel with paper at 1.0 and ink at 0.0
    // becomes 0.92 × 1.0 + 0.08 × 0.0 = 0.92.
    fill.setRgbF(float((1 - opacity) * fill.redF() + opacity * ink.redF()),
                 float((1 - opacity) * fill.greenF() + opacity * ink.greenF()),
                 float((1 - opacity) * fill.blueF() + opacity * ink.blueF()));
    palette.setColor(QPalette::Window, fill);
    box->setPalette(palette);
    *layout = new QVBoxLayout(box);
    (*layout)->setContentsMargins(inset, inset, inset, inset);
    return box;
}

QWidget *outlinedNote(const QString &value, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->contentLayout()->setContentsMargins(12, 12, 12, 12);
    QLabel *label = text(value, 10, QFont::DemiBold, inkAt(0.55), box);
    // Expanding, so the wrapped text takes the note's full width instead of its hint.
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    box->contentLayout()->addWidget(label);
    return box;
}

QWidget *errorBox(int inset, QWidget *parent, QLabel **label)
{
    QVBoxLayout *layout = nullptr;
    QWidget *box = tinted(0.08, inset, parent, &layout);
    box->setObjectName(QStringLiteral("errorBox"));
    *label = text(QString(), 10, QFont::DemiBold, Theme::ink(), box);
    (*label)->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(*label);
    box->hide();
    return box;
}

void setError(QLabel *label, const QString *message)
{
    // A null message clears the label and hides the box; any other, even an empty one, shows the
    // box with the upper-cased text. This relies on the label's parent being the box, as errorBox
    // makes it.
    label->setText(message ? message->toUpper() : QString());
    label->parentWidget()->setVisible(message != nullptr);
}

PlainButton *smallButton(const QString &title, QWidget *parent)
{
    return new PlainButton(title, Theme::mono(10, QFont::DemiBold), Theme::ink(), parent);
}

PlainButton *inkButton(const QString &title, QWidget *parent)
{
    auto *button = new PlainButton(title, Theme::mono(13, QFont::Medium), Theme::paper(), parent);
    button->setFill(Theme::ink());
    button->row()->setContentsMargins(12, 6, 12, 6);
    return button;
}

QWidget *labelled(const QString &label, QWidget *control, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(new LabelText(label, box));
    // The control is reparented into the returned box, whatever parent it was made with.
    control->setParent(box);
    layout->addWidget(control);
    return box;
}

QLineEdit *lineEdit(const QString &placeholder, const QString &value, QWidget *parent)
{
    auto *edit = new QLineEdit(value, parent);
    edit->setFont(Theme::mono(13, QFont::Medium));
    edit->setPlaceholderText(placeholder);
    return edit;
}

QComboBox *choices(const QList<QString> &values, const QString &current, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setFont(Theme::mono(13, QFont::Medium));
    for (const QString &value : values)
        box->addItem(value.toUpper(), value);
    // A current value that is not offered stays selected as itself until the user picks another.
    if (!current.isEmpty() && box->findData(current) < 0)
        box->addItem(current.toUpper(), current);
    box->setCurrentIndex(box->findData(current));
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return box;
}

SheetFrame buildFrame(QDialog *dialog, int width, int height, const QString &title, const QString &caption,
                      int columnSpacing)
{
    SheetFrame frame;
    // Window-modal and deleted on close, so each showing is a fresh dialog that must not be used
    // after it closes.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedSize(width, height);
    dialog->setAutoFillBackground(true);
    QPalette palette = dialog->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    dialog->setPalette(palette);

    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);
    auto *header = new QHBoxLayout();
    header->setSpacing(8);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(2);
    auto *titleLabel = new LabelText(title, dialog);
    titleLabel->setObjectName(QStringLiteral("title"));
    frame.title = titleLabel;
    titles->addWidget(titleLabel);
    if (!caption.isEmpty())
        titles->addWidget(makeText(caption, Theme::mono(10, QFont::DemiBold), inkAt(0.5), dialog));
    header->addLayout(titles);
    header->addStretch(1);
    frame.progress = new ActivityIndicator(Theme::ink(), 12, dialog);
    frame.progress->setObjectName(QStringLiteral("progress"));
    frame.progress->hide();
    header->addWidget(frame.progress);
    frame.close = new PlainButton(QStringLiteral("✕"), Theme::mono(13, QFont::Medium), Theme::ink(), dialog);
    frame.close->setObjectName(QStringLiteral("close"));
    // The ✕ button rejects the dialog, closing it.
    QObject::connect(frame.close, &QAbstractButton::clicked, dialog, &QDialog::reject);
    header->addWidget(frame.close);
    column->addLayout(header);
    column->addSpacing(8);
    column->addWidget(new RuleView(dialog));

    auto *scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical bar is always on so the content width does not jump when scrolling starts; the
    // horizontal one is off since the content is resized to the viewport.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Made without a parent; setWidget then gives it to the scroll area.
    frame.content = new QWidget();
    frame.column = new QVBoxLayout(frame.content);
    frame.column->setContentsMargins(0, 14, 0, 14);
    frame.column->setSpacing(columnSpacing);
    scroll->setWidget(frame.content);
    // Neither background is filled, so the dialog's paper shows through behind the content.
    frame.content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    return frame;
}

} // namespace presets::views
