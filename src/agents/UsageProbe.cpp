#include "agents/UsageProbe.h"

#include "agents/AgentLocator.h"
#include "terminal/TerminalSurface.h"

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

// A line of claude's screen without the frame around it: box borders and blanks at either end.
QString unframed(const QString &line)
{
    static const QRegularExpression frame(QStringLiteral("^[\\s\u2502\u2503|]+|[\\s\u2502\u2503|]+$"));
    QString text = line;
    text.replace(QChar(u'\0'), QChar(u' '));
    return text.remove(frame);
}

// How long to look again while claude has drawn neither its prompt nor a dialog yet.
constexpr std::chrono::milliseconds kScreenPoll{200};

struct ProbeRun {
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
    /// Keys go to claude only while it is the terminal's foreground: once it has ended, or while
    /// something it started runs in front, the probe gives up and sends nothing.
    bool sendToClaude(const QByteArray &bytes)
    {
        if (!surface || !surface->childIsForeground()) {
            giveUp();
            return false;
        }
        surface->send(bytes);
        return true;
    }
    /// Ends claude without a key: SIGTERM, so nothing on its screen is answered or chosen.
    void giveUp()
    {
        stop();
        finish(std::nullopt);
    }
    void stop()
    {
        if (surface)
            surface->terminate();
    }
};

struct ProbeAnswer {
    std::shared_ptr<ProbeRun> run;
    bool await_ready() const noexcept { return run->finished; }
    void await_suspend(std::coroutine_handle<> awaiting) { run->awaiting = awaiting; }
    void await_resume() const noexcept {}
};

void pressTabAndRead(const std::shared_ptr<ProbeRun> &run, Timing timing);

/// Types the usage command once claude waits at its input prompt. A dialog (a question, a
/// selection) is never answered: claude is ended instead. While claude has drawn neither yet, the
/// screen is looked at again until the deadline.
void typeUsageAtPrompt(const std::shared_ptr<ProbeRun> &run, Timing timing)
{
    QObject *context = run->context.data();
    if (!context || run->finished)
        return;
    if (!run->surface || !run->surface->childIsForeground()) {
        run->giveUp();
        return;
    }
    switch (classify(readScreen(*run->surface))) {
    case Screen::inputPrompt:
        if (run->sendToClaude(QByteArrayLiteral("/usage\r")))
            QTimer::singleShot(timing.pressTabAfterUsage, context, [run, timing] { pressTabAndRead(run, timing); });
        return;
    case Screen::dialog:
        run->giveUp();
        return;
    case Screen::other:
        QTimer::singleShot(kScreenPoll, context, [run, timing] { typeUsageAtPrompt(run, timing); });
        return;
    }
}

void pressTabAndRead(const std::shared_ptr<ProbeRun> &run, Timing timing)
{
    QObject *context = run->context.data();
    if (!context || run->finished || !run->sendToClaude(QByteArrayLiteral("\t")))
        return;
    QTimer::singleShot(timing.readAfterTab, context, [run] {
        const QString screen = run->surface ? readScreen(*run->surface) : QString();
        if (run->surface && run->surface->childIsForeground()) {
            run->surface->send(QByteArrayLiteral("\x03"));
            run->surface->send(QByteArrayLiteral("\x03"));
        }
        run->stop();
        run->finish(screen);
    });
}

QCoro::Task<void> startClaude(std::shared_ptr<ProbeRun> run, QString workingDirectory, Timing timing)
{
    // Named values only: g++ 12 mishandles temporaries inside co_await expressions.
    QString program = QStringLiteral("claude");
    auto locating = AgentLocator::shared().locate(program);
    const AgentLocator::Found claude = co_await std::move(locating);
    QObject *context = run->context.data();
    if (!context || run->finished)
        co_return;
    if (!claude) {
        run->finish(std::nullopt);
        co_return;
    }
    // The user's shell sets up its environment and then becomes claude: when claude ends,
    // the terminal ends with it, and nothing typed later can reach a shell.
    run->surface = new TerminalSurface(kRows, kColumns, context);
    QStringList arguments = claude.shellOptions;
    arguments << QStringLiteral("-i") << QStringLiteral("-c") << QStringLiteral("exec ") + claude.typed();
    run->surface->start(claude.shell, arguments, AgentLocator::shellStartEnvironment(claude.environment).toStringList(),
                        workingDirectory, kRows, kColumns);

    QTimer::singleShot(timing.typeUsage, context, [run, timing] { typeUsageAtPrompt(run, timing); });
}

} // namespace

Screen classify(const QString &screen)
{
    // A numbered choice under a selection mark ("❯ 1. Yes, proceed"; a numbered list of tips has
    // none), a question, or the keys a dialog names: claude asks something, whatever else the
    // screen shows.
    static const QRegularExpression numberedChoice(QStringLiteral("^[\u276f>\u203a]\\s*\\d+[.)]\\s+\\S"));
    static const QRegularExpression dialogKeys(
        QStringLiteral("enter to (confirm|select|continue)|esc to (cancel|exit|go back)|\\(y/n\\)|\\[y/n\\]"),
        QRegularExpression::CaseInsensitiveOption);
    // The input line: the prompt sign alone or followed by a blank (and a placeholder).
    static const QRegularExpression promptLine(QStringLiteral("^[>\u276f](\\s.*)?$"));
    bool prompt = false;
    for (const QString &row : screen.split(u'\n')) {
        const QString line = unframed(row);
        if (line.isEmpty())
            continue;
        if (numberedChoice.match(line).hasMatch() || dialogKeys.match(line).hasMatch()
            || (line.endsWith(u'?') && !line.startsWith(u'?')))
            return Screen::dialog;
        if (promptLine.match(line).hasMatch())
            prompt = true;
    }
    return prompt ? Screen::inputPrompt : Screen::other;
}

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
    // waiting. Whichever of the read, a give-up and the deadline runs first answers.
    auto run = std::make_shared<ProbeRun>();
    QObject *context = new QObject(owner);
    run->context = context;
    QObject::connect(context, &QObject::destroyed, [run] { run->finish(std::nullopt); });
    QTimer::singleShot(timing.deadline, context, [run] {
        run->stop();
        run->finish(std::nullopt);
    });
    startClaude(run, std::move(workingDirectory), timing);

    ProbeAnswer answer{run};
    co_await answer;
    const std::optional<QString> result = run->result;
    co_return result;
}

} // namespace UsageProbe
