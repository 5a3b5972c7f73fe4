/*
 * A header tab on PlainButton: capitalised title in the small font, outlined, centred, fixed in
 * size, never focused. Selected, it fills with ink and its label turns paper; deselected, the fill
 * clears and the label returns to ink.
 */
#include "ui/TabButton.h"

#include "ui/Kit.h"
#include "ui/Theme.h"

TabButton::TabButton(const QString &title, QWidget *parent)
    : PlainButton(Theme::caps(title), Theme::smallFont(), Theme::ink(), parent)
{
    setOutlined(true);
    row()->setContentsMargins(Theme::Spacing::m, Theme::Spacing::xs, Theme::Spacing::m, Theme::Spacing::xs);
    label()->setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TabButton::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    setFill(selected ? std::optional<QColor>(Theme::ink()) : std::nullopt);
    Kit::setTextColour(label(), selected ? Theme::paper() : Theme::ink());
}
