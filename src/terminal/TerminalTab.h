#pragma once

#include <QList>
#include <QString>

#include <optional>

/// The drawer's two tabs, in order.
enum class TerminalTab { claude, codex };

inline QList<TerminalTab> allTerminalTabs()
{
    return {TerminalTab::claude, TerminalTab::codex};
}

inline QString rawValue(TerminalTab tab)
{
    return tab == TerminalTab::claude ? QStringLiteral("claude") : QStringLiteral("codex");
}

inline std::optional<TerminalTab> terminalTabFromRawValue(const QString &raw)
{
    for (const TerminalTab tab : allTerminalTabs())
        if (rawValue(tab) == raw)
            return tab;
    return std::nullopt;
}
