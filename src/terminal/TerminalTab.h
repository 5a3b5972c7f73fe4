/*
 * Gives the drawer's tabs as a fixed ordered list and maps each tab to its lowercase name.
 */
#pragma once

#include <QList>
#include <QString>

/// The drawer's two tabs, in order.
enum class TerminalTab { claude, codex };

inline QList<TerminalTab> allTerminalTabs()
{
    return {TerminalTab::claude, TerminalTab::codex};
}

inline QString rawValue(TerminalTab tab)
{
    // Every value but claude yields "codex".
    return tab == TerminalTab::claude ? QStringLiteral("claude") : QStringLiteral("codex");
}
