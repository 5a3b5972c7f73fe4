/*
 * A clickable widget built on KeyButton whose look is a horizontal row of child widgets, with a
 * fill, an outline and a focus ring painted around them. The text constructor puts one label in
 * the row, wrapped or not, and also passes the text to setText. After that, setTitle keeps the
 * label and the button's text in step. Both size hints come straight from the row. A disabled
 * button is faded through an opacity effect, which is updated on every enabled change and whenever
 * fading is switched.
 */
#include "ui/PlainButton.h"

#include "ui/Kit.h"
#include "ui/Theme.h"
#include "ui/WrappedText.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>

PlainButton::PlainButton(QWidget *parent)
    : KeyButton(parent)
    , m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(Theme::Spacing::s);
    setCursor(Qt::PointingHandCursor);
}

PlainButton::PlainButton(const QString &text, const QFont &font, const QColor &colour, QWidget *parent, Wrap wrap)
    : PlainButton(parent)
{
    m_label = wrap == Wrap::Yes ? new WrappedText(text, font, colour, this) : Kit::text(text, font, colour, this);
    // The label lets mouse events through, so a click on it reaches the button.
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_row->addWidget(m_label);
    setText(text);
    if (wrap == Wrap::Yes) {
        // With height-for-width, a layout gives the wrapping button the height its text needs at
        // the width it gets. A single-line button keeps its hinted size.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    } else {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
}

void PlainButton::setFill(std::optional<QColor> fill)
{
    m_fill = fill;
    update();
}

void PlainButton::setTitle(const QString &title)
{
    if (m_label)
        m_label->setText(title);
    setText(title);
    updateGeometry();
}

void PlainButton::setOutlined(bool outlined)
{
    m_outlined = outlined;
    update();
}

void PlainButton::setFadesWhenDisabled(bool fades)
{
    m_fades = fades;
    updateFade();
}

QSize PlainButton::sizeHint() const
{
    return m_row->sizeHint();
}

QSize PlainButton::minimumSizeHint() const
{
    return m_row->minimumSize();
}

void PlainButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_fill)
        painter.fillRect(rect(), *m_fill);
    if (m_outlined) {
        painter.setPen(QPen(Theme::ink(), 1));
        // The half-pixel inset centres the 1 px line on the outermost pixels inside the widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    // In the colour that stands out on the button's own fill.
    paintFocusRing(painter, m_fill ? Theme::paper() : Theme::ink());
}

void PlainButton::changeEvent(QEvent *event)
{
    KeyButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        updateFade();
}

void PlainButton::updateFade()
{
    if (m_fades && !isEnabled()) {
        // A new effect is made each time; setGraphicsEffect deletes any effect it replaces.
        auto *effect = new QGraphicsOpacityEffect(this);
        // The faint shade's opacity, whatever shade a faded card is being built in.
        effect->setOpacity(0.35);
        setGraphicsEffect(effect);
    } else {
        setGraphicsEffect(nullptr);
    }
}
