/*
 * Builds a fixed-size label in the small font, either filled (paper text on an ink background) or
 * outlined (ink text inside a 1 px ink border set by a style sheet).
 */
#include "ui/Badge.h"

#include "ui/Kit.h"
#include "ui/Theme.h"

#include <QLabel>

namespace Kit {

QLabel *badge(const QString &text, bool filled, QWidget *parent)
{
    QLabel *label = Kit::text(text, Theme::smallFont(), filled ? Theme::paper() : Theme::ink(), parent);
    label->setContentsMargins(5, filled ? 2 : 3, 5, filled ? 2 : 3);
    label->setAutoFillBackground(filled);
    QPalette palette = label->palette();
    // The window colour is set in all three groups so a filled badge keeps its ink background when
    // inactive or disabled; it is only painted when auto-fill is on, so an outlined badge ignores
    // it.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, Theme::ink());
    label->setPalette(palette);
    if (!filled)
        label->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; }").arg(Theme::ink().name(QColor::HexArgb)));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

} // namespace Kit
