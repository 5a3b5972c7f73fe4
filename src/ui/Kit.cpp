/*
 * Factory functions that build the kit's labels, fields, boxes and buttons in the theme's fonts
 * and colours. Each function makes a new widget under the given parent and sets its margins,
 * palette or style sheet. Label colours go through setTextColour, so they hold in every palette
 * group. wrapped and outlinedNote rely on WrappedText to report their height for a width, and
 * TintedBox asks its Shade for a colour each time it paints.
 */
#include "ui/Kit.h"

#include "ui/WrappedText.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace Kit {

QLabel *text(const QString &value, const QFont &font, const QColor &colour, QWidget *parent, Wrap wrap)
{
    // Plain text shows any markup in strings from outside exactly as written.
    auto *label = new QLabel(value, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    if (wrap == Wrap::Yes) {
        label->setWordWrap(true);
        // Wrapped text reads from the top, and a row never squeezes it to nothing.
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setMinimumWidth(40);
    }
    // Inside a button a label would take the button's text role; it keeps its own colour.
    label->setForegroundRole(QPalette::WindowText);
    // The colour is set after the foreground role, so it lands on the role the label paints with.
    setTextColour(label, colour);
    return label;
}

QLabel *wrapped(const QString &value, const QFont &font, const QColor &colour, QWidget *parent)
{
    auto *label = new WrappedText(value, font, colour, parent);
    // Extra height goes to the flexible space around it, extra width to the text.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With height-for-width set, the layout asks the label how tall it is at the width it gives,
    // and WrappedText caches the answers.
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

void setTextColour(QLabel *label, const QColor &colour)
{
    QPalette palette = label->palette();
    // All three groups get the colour, so the label looks the same when its window is inactive or
    // the label is disabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, colour);
    label->setPalette(palette);
}

TintedBox::TintedBox(Shade fill, int inset, QWidget *parent, bool outlined)
    : QWidget(parent)
    , m_fill(fill)
    , m_outlined(outlined)
    , m_layout(new QVBoxLayout(this))
{
    // The inset is applied equally on all four sides of the content.
    m_layout->setContentsMargins(inset, inset, inset, inset);
}

void TintedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The shade is called on each paint, so the fill follows the theme's current colour at the
    // next repaint.
    painter.fillRect(rect(), m_fill());
    if (m_outlined) {
        painter.setPen(QPen(Theme::ink(), 1));
        // Inset by half a pixel so the 1 px pen falls on whole pixels inside the widget rather
        // than half outside it.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

QWidget *outlinedNote(const QString &value, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->contentLayout()->setContentsMargins(Theme::Spacing::xl, Theme::Spacing::xl,
                                             Theme::Spacing::xl, Theme::Spacing::xl);
    // As tall as its lines at the box's width, however few: a word-wrapped QLabel would ask for
    // the height of its text laid out narrow.
    QLabel *label = wrapped(value, Theme::smallFont(), Theme::hushed(), box);
    box->contentLayout()->addWidget(label);
    return box;
}

QWidget *labelled(const QString &label, QWidget *control, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::Spacing::xs);
    layout->addWidget(new LabelText(label, box));
    // The control is reparented into the box even if it was made under another parent, so it is
    // deleted with the box.
    control->setParent(box);
    layout->addWidget(control);
    return box;
}

QLineEdit *textField(const QString &placeholder, const QString &value, QWidget *parent)
{
    auto *edit = new QLineEdit(value, parent);
    edit->setFont(Theme::bodyFont());
    edit->setPlaceholderText(placeholder);
    // Colours are fixed in the style sheet, so the field looks the same whatever palette its
    // window has.
    edit->setStyleSheet(QStringLiteral(
        "QLineEdit { border: 1px solid rgba(0,0,0,90); background: white; color: black; padding: 3px 5px;"
        " selection-background-color: black; selection-color: white; }"
        "QLineEdit:focus { border-color: black; }"
        "QLineEdit:disabled { color: rgba(0,0,0,110); border-color: rgba(0,0,0,50); }"));
    return edit;
}

QPlainTextEdit *textArea(const QString &value, QWidget *parent)
{
    auto *edit = new QPlainTextEdit(value, parent);
    edit->setFont(Theme::bodyFont());
    const QColor ink = Theme::ink();
    // The border is the theme's ink at alpha 115 of 255, built from its red, green and blue, so it
    // follows the ink colour.
    edit->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(%1, %2, %3, 115); padding: 5px; }")
                            .arg(ink.red()).arg(ink.green()).arg(ink.blue()));
    return edit;
}

QCheckBox *checkBox(const QString &text, QWidget *parent, const QFont &font)
{
    auto *box = new QCheckBox(text, parent);
    box->setFont(font);
    QPalette palette = box->palette();
    // Active and inactive windows show ink on paper; only the disabled group uses faint text on a
    // wash, so a disabled box reads as unavailable.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, Theme::ink());
        palette.setColor(group, QPalette::Text, Theme::ink());
        palette.setColor(group, QPalette::Base, Theme::paper());
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, Theme::faint());
    palette.setColor(QPalette::Disabled, QPalette::Text, Theme::faint());
    palette.setColor(QPalette::Disabled, QPalette::Base, Theme::wash());
    box->setPalette(palette);
    return box;
}

PlainButton *smallButton(const QString &title, QWidget *parent)
{
    auto *button = new PlainButton(title, Theme::smallFont(), Theme::ink(), parent);
    // Room around the text, so buttons in a row never run together and the focus ring fits.
    button->row()->setContentsMargins(3, 2, 3, 2);
    return button;
}

PlainButton *outlinedButton(const QString &title, QWidget *parent, const QFont &font, const QColor &colour)
{
    auto *button = new PlainButton(title, font, colour, parent);
    button->setOutlined(true);
    // Padding on the outlined button uses the theme's spacing steps, wider at the sides than above
    // and below.
    button->row()->setContentsMargins(Theme::Spacing::l, Theme::Spacing::xs, Theme::Spacing::l, Theme::Spacing::xs);
    return button;
}

PlainButton *closeButton(QWidget *parent)
{
    auto *button = new PlainButton(QStringLiteral("✕"), Theme::bodyFont(), Theme::ink(), parent);
    // Tight margins keep the close mark small beside a title while leaving room for the focus
    // ring.
    button->row()->setContentsMargins(3, 1, 3, 1);
    return button;
}

PlainButton *inkButton(const QString &title, QWidget *parent, const QFont &font)
{
    auto *button = new PlainButton(title, font, Theme::paper(), parent);
    // Paper-coloured text on an ink fill, the reverse of the other buttons, with wider padding
    // than a small button.
    button->setFill(Theme::ink());
    button->row()->setContentsMargins(Theme::Spacing::xl, Theme::Spacing::s, Theme::Spacing::xl, Theme::Spacing::s);
    return button;
}

} // namespace Kit
