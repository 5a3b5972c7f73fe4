// What a run card costs with large agent output, on the GUI thread:
//
//   run_card_output [--chars N[,N...]] [--width PX] [--shapes line,words,lines] [--no-stream]
//
// For each size N (default 200,000 and 2,000,000 characters, the run store's cap) and each shape
// (one line without spaces; one line of words; lines of 100 characters), prints:
// - expand: from clicking the OUTPUT disclosure to the end of the card's first paint;
// - copy: clicking COPY OUTPUT until the clipboard holds the text (and whether it is exact);
// - stream: the output arriving in 4 KiB pieces as one growing run, expanded: the total and the
//   worst single update (each update painted before the next).
// The card is shown in a window as wide as the orchestrator's run list (default 470 px).

#include "agents/AgentRun.h"
#include "agents/views/RunCardView.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include "ui/Disclosure.h"
#include "ui/PlainButton.h"
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

namespace {

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

/// Sees the end of a widget's next paint.
class PaintSeen : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool result = QObject::eventFilter(watched, event);
        if (event->type() == QEvent::Paint)
            painted = true;
        return result;
    }
};

QString makeOutput(const QString &shape, qsizetype chars)
{
    QString text;
    text.reserve(chars);
    const QString pattern = shape == QLatin1String("words") ? QStringLiteral("lorem ipsum dolor sit amet, ")
                                                             : QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    while (text.size() < chars) {
        if (shape == QLatin1String("lines") && text.size() % 101 == 100)
            text += QLatin1Char('\n');
        else
            text += pattern.at(text.size() % pattern.size());
    }
    return text;
}

AgentRun makeRun(const QString &output)
{
    AgentRun run;
    run.id = QUuid::createUuid();
    run.prompt = QStringLiteral("Print a very long line");
    run.status = AgentRunStatus::completed;
    run.exitCode = 0;
    run.output = output;
    return run;
}

struct Window {
    QWidget window;
    RunCardView *card;
    QPlainTextEdit *output;   // the card's output view
    PaintSeen paints;
    Window(const AgentRun &run, int width)
    {
        auto *layout = new QVBoxLayout(&window);
        card = new RunCardView(run, &window);
        layout->addWidget(card);
        layout->addStretch(1);
        window.resize(width, 620);
        window.show();
        [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(&window);
        output = card->findChild<QPlainTextEdit *>(QStringLiteral("outputText"));
        output->viewport()->installEventFilter(&paints);
    }
    void waitPainted()
    {
        paints.painted = false;
        output->viewport()->update();
        while (!paints.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

double msSince(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QList<qsizetype> sizes;
    for (const QString &size : argument(args, QStringLiteral("--chars"), QStringLiteral("200000,2000000")).split(','))
        sizes.append(size.toLongLong());
    const int width = argument(args, QStringLiteral("--width"), QStringLiteral("470")).toInt();
    const QStringList shapes = argument(args, QStringLiteral("--shapes"), QStringLiteral("line,words,lines")).split(',');
    const bool stream = !args.contains(QStringLiteral("--no-stream"));
    std::printf("platform %s, card %d px wide\n", QGuiApplication::platformName().toUtf8().constData(), width);

    for (const qsizetype chars : sizes) {
        for (const QString &shape : shapes) {
            const QString output = makeOutput(shape, chars);
            Window shown(makeRun(output), width);

            QElapsedTimer clock;
            clock.start();
            QTest::mouseClick(shown.card->findChild<Disclosure *>(QStringLiteral("outputToggle")), Qt::LeftButton);
            shown.waitPainted();
            const double expand = msSince(clock);

            QGuiApplication::clipboard()->clear();
            clock.restart();
            QTest::mouseClick(shown.card->findChild<PlainButton *>(QStringLiteral("copyButton")), Qt::LeftButton);
            const bool exact = QGuiApplication::clipboard()->text() == output;
            const double copy = msSince(clock);

            // The same output arriving in pieces while the card is open.
            AgentRun growing = makeRun(QString());
            growing.status = AgentRunStatus::running;
            growing.exitCode.reset();
            Window streamed(growing, width);
            double worst = 0;
            QElapsedTimer total;
            total.start();
            for (qsizetype at = 0; stream && at < output.size(); at += 4096) {
                QElapsedTimer step;
                step.start();
                growing.output = output.left(at + 4096);
                streamed.card->setRun(growing);
                if (at == 0)
                    streamed.card->setOutputExpanded(true);
                streamed.waitPainted();
                worst = std::max(worst, msSince(step));
            }
            std::printf("%9lld chars, %-5s: expand %8.1f ms, copy %6.1f ms (%s), stream %8.1f ms, worst update %7.1f ms\n",
                        static_cast<long long>(chars), shape.toUtf8().constData(), expand, copy,
                        exact ? "exact" : "NOT EXACT", msSince(total), worst);
            std::fflush(stdout);
        }
    }
    return 0;
}
