#include "terminal/UsageProbe.h"

#include "platform/LoginShell.h"
#include "terminal/engine/TerminalSurface.h"

#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace UsageProbe {

namespace {

std::optional<QString> firstCapture(const QRegularExpression &expression, const QString &text)
{
    const QRegularExpressionMatch match = expression.match(text);
    if (!match.hasMatch() || match.lastCapturedIndex() < 1)
        return std::nullopt;
    return match.captured(1);
}

QString readScreen(const TerminalSurface &surface)
{
    QStringList lines;
    for (int row = 0; row < surface.rows(); ++row) {
        QString line = surface.rowText(row);
        line.replace(QChar(u'\0'), QChar(u' '));
        lines.append(line);
    }
    return lines.join(u'\n');
}

} // namespace

std::optional<ClaudeUsage> parse(const QString &screen)
{
    // No options: \s and \d are ASCII only, so a total printed with no-break spaces as its
    // thousands separator is read whole, and only ASCII digits count as sessions.
    static const QRegularExpression tokens(QStringLiteral("Total tokens:\\s*(\\S+)"));
    static const QRegularExpression sessions(QStringLiteral("Sessions:\\s*(\\d+)"));
    const std::optional<QString> totalTokens = firstCapture(tokens, screen);
    const std::optional<QString> sessionCount = firstCapture(sessions, screen);
    if (!totalTokens || !sessionCount)
        return std::nullopt;
    return ClaudeUsage{*totalTokens, *sessionCount};
}

QCoro::Task<std::optional<QString>> captureUsageTab(QString workingDirectory, Timing timing)
{
    // One probe: the steps below hold it, so the terminal lives until the last of them has run.
    // Whichever of the read and the deadline runs first answers; the other only stops the child.
    struct Run {
        std::shared_ptr<TerminalSurface> surface;
        QPromise<std::optional<QString>> promise;
        bool finished = false;

        void finish(std::optional<QString> result)
        {
            if (finished)
                return;
            finished = true;
            promise.addResult(std::move(result));
            promise.finish();
        }
    };
    auto run = std::make_shared<Run>();
    run->surface.reset(new TerminalSurface(kRows, kColumns), [](TerminalSurface *s) { s->deleteLater(); });
    run->promise.start();
    QFuture<std::optional<QString>> answer = run->promise.future();

    const QStringList arguments{QStringLiteral("-l"), QStringLiteral("-i")};
    run->surface->start(loginShell(), arguments, std::nullopt, workingDirectory, kRows, kColumns);

    QTimer::singleShot(timing.typeClaude, [run] { run->surface->send(QByteArrayLiteral("claude\r")); });
    QTimer::singleShot(timing.typeUsage, [run, timing] {
        run->surface->send(QByteArrayLiteral("/usage\r"));
        QTimer::singleShot(timing.pressTabAfterUsage, [run, timing] {
            run->surface->send(QByteArrayLiteral("\t"));
            QTimer::singleShot(timing.readAfterTab, [run] {
                const QString screen = readScreen(*run->surface);
                run->surface->send(QByteArrayLiteral("\x03"));
                run->surface->send(QByteArrayLiteral("\x03"));
                run->surface->terminate();
                run->finish(screen);
            });
        });
    });
    QTimer::singleShot(timing.deadline, [run] {
        run->surface->terminate();
        run->finish(std::nullopt);
    });

    const std::optional<QString> result = co_await answer;
    co_return result;
}

} // namespace UsageProbe
