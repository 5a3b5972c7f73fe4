#include "ui/PlainButton.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>

QLabel *makeText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    // Inside a button a label would take the button's text role; it keeps its own colour.
    label->setForegroundRole(QPalette::WindowText);
    setTextColour(label, colour);
    return label;
}

void setTextColour(QLabel *label, const QColor &colour)
{
    QPalette palette = label->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, colour);
    label->setPalette(palette);
}

PlainButton::PlainButton(QWidget *parent)
    : QAbstractButton(parent)
    , m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(6);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

PlainButton::PlainButton(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    : PlainButton(parent)
{
    m_label = makeText(text, font, colour, this);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_row->addWidget(m_label);
    setText(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PlainButton::setFill(std::optional<QColor> fill)
{
    m_fill = fill;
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
    if (!m_fill)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), *m_fill);
}

void PlainButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        updateFade();
}

void PlainButton::updateFade()
{
    if (m_fades && !isEnabled()) {
        auto *effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.35);
        setGraphicsEffect(effect);
    } else {
        setGraphicsEffect(nullptr);
    }
}
