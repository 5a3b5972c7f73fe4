#include "terminal/UsageProbe.h"

#include "platform/LoginShell.h"
#include "terminal/engine/TerminalSurface.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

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

QCoro::Task<std::optional<QString>> captureUsageTab(QString workingDirectory, Timing timing, QObject *owner)
{
    // One probe. Its steps run in the context of one object, the terminal's parent: the answer
    // deletes it (the terminal goes with it and stops the child, and the steps left do nothing),
    // and so does the owner's end, which answers nothing at once, so the caller is never left
    // waiting. Whichever of the read and the deadline runs first answers.
    struct Run {
        QPointer<QObject> context;
        QPointer<TerminalSurface> surface;
        std::optional<QString> result;
        bool finished = false;
        std::coroutine_handle<> awaiting;

        void finish(std::optional<QString> answer)
        {
            if (finished)
                return;
            finished = true;
            result = std::move(answer);
            if (context)
                context->deleteLater();
            if (awaiting)
                std::exchange(awaiting, {}).resume();
        }
        void send(const QByteArray &bytes)
        {
            if (surface)
                surface->send(bytes);
        }
        void stop()
        {
            if (surface)
                surface->terminate();
        }
    };
    struct Answer {
        std::shared_ptr<Run> run;
        bool await_ready() const noexcept { return run->finished; }
        void await_suspend(std::coroutine_handle<> awaiting) { run->awaiting = awaiting; }
        void await_resume() const noexcept {}
    };

    auto run = std::make_shared<Run>();
    QObject *context = new QObject(owner);
    run->context = context;
    run->surface = new TerminalSurface(kRows, kColumns, context);
    QObject::connect(context, &QObject::destroyed, [run] { run->finish(std::nullopt); });

    const QStringList arguments{QStringLiteral("-l"), QStringLiteral("-i")};
    run->surface->start(loginShell(), arguments, std::nullopt, workingDirectory, kRows, kColumns);

    QTimer::singleShot(timing.typeClaude, context, [run] {
        run->send(QByteArrayLiteral("claude\r"));
    });
    QTimer::singleShot(timing.typeUsage, context, [run, timing, context] {
        run->send(QByteArrayLiteral("/usage\r"));
        QTimer::singleShot(timing.pressTabAfterUsage, context, [run, timing, context] {
            run->send(QByteArrayLiteral("\t"));
            QTimer::singleShot(timing.readAfterTab, context, [run] {
                const QString screen = run->surface ? readScreen(*run->surface) : QString();
                run->send(QByteArrayLiteral("\x03"));
                run->send(QByteArrayLiteral("\x03"));
                run->stop();
                run->finish(screen);
            });
        });
    });
    QTimer::singleShot(timing.deadline, context, [run] {
        run->stop();
        run->finish(std::nullopt);
    });

    Answer answer{run};
    co_await answer;
    const std::optional<QString> result = run->result;
    co_return result;
}

} // namespace UsageProbe
