#include "ui/InkButton.h"

#include "ui/ActivityIndicator.h"
#include "ui/Kit.h"
#include "ui/Theme.h"

InkButton::InkButton(const QString &title, QWidget *parent)
    : PlainButton(parent)
    , m_title(title)
    , m_spinner(new ActivityIndicator(Theme::paper(), 12, this))
    , m_text(Kit::text(title, Theme::smallFont(), Theme::paper(), this))
{
    setFill(Theme::ink());
    row()->setContentsMargins(Theme::Spacing::l, Theme::Spacing::m, Theme::Spacing::l, Theme::Spacing::m);
    row()->addWidget(m_spinner);
    row()->addWidget(m_text);
    row()->addStretch(1);
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spinner->hide();
    setText(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Room for the spinner, so the bar keeps its height when it appears.
    setMinimumHeight(std::max(m_text->sizeHint().height(), m_spinner->sizeHint().height()) + 16);
}

void InkButton::setBusy(bool busy, const QString &busyText)
{
    m_busy = busy;
    // Busy, it keeps its colours (it is waiting, not unavailable); otherwise a disabled bar fades.
    setFadesWhenDisabled(!busy && !m_keepsColours);
    m_spinner->setVisible(busy);
    m_text->setText(busy ? busyText : m_title);
}

void InkButton::setKeepsColoursWhenDisabled(bool keeps)
{
    m_keepsColours = keeps;
    setFadesWhenDisabled(!m_busy && !keeps);
}

QString InkButton::shownText() const
{
    return m_text->text();
}
