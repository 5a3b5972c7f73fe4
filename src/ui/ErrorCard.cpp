/*
 * Shows an error message in a tinted card that stays hidden while there is no message. setMessage
 * fills the wrapped label and sets the visibility in one call, and shownText reads the label back
 * only while the card shows.
 */
#include "ui/ErrorCard.h"

#include "ui/ErrorText.h"
#include "ui/Theme.h"

#include <QLabel>
#include <QVBoxLayout>

ErrorCard::ErrorCard(QWidget *parent, int inset)
    : TintedBox(Theme::tint, inset, parent)
    , m_text(Kit::text(QString(), Theme::smallFont(), Theme::ink(), this, Kit::Wrap::Yes))
{
    setObjectName(QStringLiteral("errorCard"));
    m_text->setObjectName(QStringLiteral("errorCardText"));
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    contentLayout()->addWidget(m_text);
    hide();
}

void ErrorCard::setMessage(const std::optional<QString> &message)
{
    // The message is cut and given break points before it is put in capitals, so a long error
    // never makes the label slow to lay out or wide.
    m_text->setText(message ? Theme::caps(ErrorText::readable(*message)) : QString());
    setVisible(message.has_value());
}

QString ErrorCard::shownText() const
{
    return isHidden() ? QString() : m_text->text();
}
