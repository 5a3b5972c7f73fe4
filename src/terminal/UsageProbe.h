#pragma once

// Reads Claude Code's own usage screen: a login shell on a headless terminal types `claude`, its
// usage command and a TAB, then reads the screen and picks out the two totals.

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace UsageProbe {

/// The two totals as the usage screen prints them (text, not numbers).
struct ClaudeUsage {
    QString totalTokens;
    QString sessions;

    bool operator==(const ClaudeUsage &) const = default;
};

/// When each step runs. The first three and the deadline count from the start of the probe; the
/// TAB follows the usage command, and the read follows the TAB.
struct Timing {
    std::chrono::milliseconds typeClaude{400};
    std::chrono::milliseconds typeUsage{2900};
    std::chrono::milliseconds pressTabAfterUsage{2000};
    std::chrono::milliseconds readAfterTab{1000};
    std::chrono::milliseconds deadline{10000};
};

inline constexpr int kColumns = 220;
inline constexpr int kRows = 55;

/// The screen text of the usage tab (rows joined by "\n"), or nothing when the deadline came
/// first or `owner` was destroyed first (the probe stops its child then). Runs the login shell
/// in `workingDirectory` with the terminal's default environment.
QCoro::Task<std::optional<QString>> captureUsageTab(QString workingDirectory, Timing timing = {},
                                                    QObject *owner = nullptr);

/// Both totals, or nothing unless both labels are found.
std::optional<ClaudeUsage> parse(const QString &screen);

} // namespace UsageProbe
