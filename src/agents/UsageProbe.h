#pragma once

// Reads Claude Code's own usage screen: on a headless terminal the user's login shell starts
// `claude` in its place, the probe types its usage command and a TAB, then reads the screen and
// picks out the two totals. Keys go only to claude itself, while it is the terminal's foreground,
// and only once it waits at its input prompt: a dialog it opens first (a question, a selection)
// is never answered; claude is ended instead and the probe gives up.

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

/// When each step runs. The usage command counts from the start of claude (it waits further, to
/// the deadline at most, while claude has drawn neither its prompt nor a dialog), the deadline from
/// the start of the probe; the TAB follows the usage command, and the read follows the TAB.
struct Timing {
    std::chrono::milliseconds typeUsage{2500};
    std::chrono::milliseconds pressTabAfterUsage{2000};
    std::chrono::milliseconds readAfterTab{1000};
    std::chrono::milliseconds deadline{10000};
};

inline constexpr int kColumns = 220;
inline constexpr int kRows = 55;

/// What claude's screen shows: its input prompt, a dialog (a question, a numbered or marked
/// choice, the keys to confirm or leave), or neither yet.
enum class Screen { inputPrompt, dialog, other };
Screen classify(const QString &screen);

/// The screen text of the usage tab (rows joined by "\n"), or nothing when the deadline came
/// first, `owner` was destroyed first (the probe stops its child then), claude is not found
/// (AgentLocator), shows a dialog before its prompt, or is no longer the terminal's foreground
/// when a key is due. Runs the login
/// shell in `workingDirectory` with the terminal's default environment; the shell replaces itself
/// with claude, so no key ever reaches a shell.
QCoro::Task<std::optional<QString>> captureUsageTab(QString workingDirectory, Timing timing = {},
                                                    QObject *owner = nullptr);

/// Both totals, or nothing unless both labels are found.
std::optional<ClaudeUsage> parse(const QString &screen);

} // namespace UsageProbe
