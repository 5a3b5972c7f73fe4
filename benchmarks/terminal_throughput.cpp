// Terminal throughput and latency, end to end: a child on a pseudo-terminal, the emulator, the
// screen model and the view (shown offscreen).
//
//   terminal_throughput [--megabytes N] [--rows R] [--cols C] [--hooks]
//
// Prints: output throughput of `cat` of a generated file (MB/s), keystroke-to-repaint latency
// (ms), and the resident memory during the run (peak, and at each quarter of the output so that
// growth shows). --hooks installs output and input hooks that copy every block, standing in for
// a capture pipeline.

#include "terminal/engine/TerminalSurface.h"
#include "terminal/engine/TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Mixed output: plain lines, lines with 16-colour, 256-colour and true-colour runs, and some
// bold and underlined words, all of varying length.
bool writeInput(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    static const char *words[] = {"build", "terminal", "engine", "scroll", "render", "colour", "agent",
                                  "session", "capture", "relay", "queue", "verdict", "drawer", "pty"};
    QByteArray chunk;
    quint32 seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    qint64 written = 0;
    qint64 lineNo = 0;
    while (written < bytes) {
        chunk.clear();
        for (int l = 0; l < 2000; ++l, ++lineNo) {
            const int kind = int(next() % 4);
            const int count = 4 + int(next() % 14);
            chunk += QByteArray::number(lineNo) + ' ';
            for (int w = 0; w < count; ++w) {
                const char *word = words[next() % (sizeof(words) / sizeof(*words))];
                switch (kind) {
                case 0: // plain
                    chunk += word;
                    break;
                case 1:
                    chunk += "\x1b[" + QByteArray::number(31 + int(next() % 7)) + 'm' + word + "\x1b[0m";
                    break;
                case 2:
                    chunk += "\x1b[38;5;" + QByteArray::number(int(next() % 256)) + 'm' + word;
                    if (w % 5 == 0)
                        chunk += "\x1b[1m!\x1b[22m";
                    break;
                default:
                    chunk += "\x1b[38;2;" + QByteArray::number(int(next() % 256)) + ';' +
                             QByteArray::number(int(next() % 256)) + ';' + QByteArray::number(int(next() % 256)) +
                             'm' + word + (w % 3 == 0 ? "\x1b[4m_\x1b[24m" : "");
                    break;
                }
                chunk += ' ';
            }
            chunk += "\x1b[0m\n";
        }
        if (file.write(chunk) != chunk.size())
            return false;
        written += chunk.size();
    }
    return true;
}

class TimedView : public TerminalView {
public:
    using TerminalView::TerminalView;
    int paints = 0;
    qint64 paintNs = 0;
    std::function<void()> afterPaint;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QElapsedTimer timer;
        timer.start();
        TerminalView::paintEvent(event);
        paintNs += timer.nsecsElapsed();
        ++paints;
        if (afterPaint)
            afterPaint();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    qint64 megabytes = 100;
    int rows = 40, cols = 120;
    bool hooks = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--megabytes") && i + 1 < args.size())
            megabytes = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--cols") && i + 1 < args.size())
            cols = args[++i].toInt();
        else if (args[i] == QLatin1String("--hooks"))
            hooks = true;
        else {
            std::fprintf(stderr, "usage: terminal_throughput [--megabytes N] [--rows R] [--cols C] [--hooks]\n");
            return 2;
        }
    }

    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("output.txt"));
    if (!writeInput(input, megabytes * 1000 * 1000)) {
        std::fprintf(stderr, "could not write the input file\n");
        return 1;
    }
    const qint64 inputSize = QFileInfo(input).size();
    const QStringList env{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8")};

    // ---- Throughput -----------------------------------------------------------------------
    qint64 peakKiB = 0;
    std::vector<qint64> quarterKiB;
    qint64 delivered = 0;
    QElapsedTimer elapsed;
    double seconds = 0;
    int paints = 0;
    double paintSeconds = 0;
    const qint64 startKiB = residentKiB();
    {
        TimedView view;
        view.resize(view.cellSize().width() * cols, view.cellSize().height() * rows);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            std::fprintf(stderr, "warning: the view was not exposed\n");
        TerminalSurface *surface = view.surface();
        QList<QByteArray> captured;
        qint64 capturedBytes = 0;
        surface->outputHook = [&](const QByteArray &block) {
            delivered += block.size();
            if (hooks) {
                captured << block;
                capturedBytes += block.size();
                if (capturedBytes > (1 << 20)) { // a pipeline would upload and drop them
                    captured.clear();
                    capturedBytes = 0;
                }
            }
            if (quarterKiB.size() < 4 && delivered >= inputSize * qint64(quarterKiB.size() + 1) / 4)
                quarterKiB.push_back(residentKiB());
        };
        if (hooks)
            surface->inputHook = [&](const QByteArray &bytes) { captured << bytes; };
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { peakKiB = std::max(peakKiB, residentKiB()); });
        sampler.start(50);
        bool done = false;
        QObject::connect(surface, &TerminalSurface::finished, [&] { done = true; });
        elapsed.start();
        if (!surface->start(QStringLiteral("/bin/cat"), {input}, env, QString())) {
            std::fprintf(stderr, "could not start cat\n");
            return 1;
        }
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        seconds = elapsed.nsecsElapsed() / 1e9;
        QTest::qWait(50); // the last repaint
        paints = view.paints;
        paintSeconds = view.paintNs / 1e9;
        peakKiB = std::max(peakKiB, residentKiB());
    }

    // ---- The engine alone: the same bytes fed to a headless surface ---------------------------
    double engineSeconds = 0;
    {
        QFile file(input);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        TerminalSurface surface(rows, cols);
        QElapsedTimer clock;
        qint64 engineNs = 0;
        while (!file.atEnd()) {
            // The terminal turns "\n" into "\r\n" for a child; do the same here.
            QByteArray block = file.read(64 * 1024);
            block.replace("\n", "\r\n");
            clock.start();
            surface.feed(block);
            engineNs += clock.nsecsElapsed();
        }
        engineSeconds = engineNs / 1e9;
    }

    // ---- Keystroke to repaint ---------------------------------------------------------------
    std::vector<double> latencies;
    double echoMedian = -1;
    {
        TimedView view;
        view.resize(view.cellSize().width() * cols, view.cellSize().height() * rows);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            std::fprintf(stderr, "warning: the view was not exposed\n");
        view.setFocus();
        TerminalSurface *surface = view.surface();
        // cat echoes through the terminal's own echo: the key comes back as output.
        surface->start(QStringLiteral("/bin/cat"), {}, env, QString());
        QTest::qWait(200);
        QElapsedTimer clock;
        bool waiting = false;
        int expectedCol = 0;
        double latency = 0;
        view.afterPaint = [&] {
            if (waiting && surface->cursor().x() == expectedCol) {
                latency = clock.nsecsElapsed() / 1e6;
                waiting = false;
            }
        };
        double echoAt = 0;
        surface->outputHook = [&](const QByteArray &) {
            if (waiting && echoAt == 0)
                echoAt = clock.nsecsElapsed() / 1e6;
        };
        QEventLoop loop;
        view.afterPaint = [&] {
            if (waiting && surface->cursor().x() == expectedCol) {
                latency = clock.nsecsElapsed() / 1e6;
                waiting = false;
                loop.quit();
            }
        };
        std::vector<double> echoes;
        for (int i = 0; i < 60; ++i) {
            const QChar c = QLatin1Char(char('a' + i % 26));
            if (surface->cursor().x() > cols - 5) {
                QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
                QApplication::sendEvent(&view, &enter);
                QTest::qWait(60);
            }
            expectedCol = surface->cursor().x() + 1;
            QKeyEvent key(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, QString(c));
            waiting = true;
            echoAt = 0;
            clock.start();
            QApplication::sendEvent(&view, &key);
            QTimer::singleShot(2000, &loop, &QEventLoop::quit);
            loop.exec();
            if (!waiting) {
                latencies.push_back(latency);
                echoes.push_back(echoAt);
            }
            waiting = false;
            QTest::qWait(20);
        }
        std::sort(echoes.begin(), echoes.end());
        if (!echoes.empty())
            echoMedian = echoes[echoes.size() / 2];
        surface->terminate();
        QTest::qWait(50);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty() ? -1.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
    };

    std::printf("terminal: %d x %d, scrollback %d lines, hooks %s\n", rows, cols, TerminalScreen::kDefaultScrollback,
                hooks ? "copying" : "none");
    std::printf("output throughput: %.1f MB/s (%.1f MB through cat, the pty, the engine and the view in %.2f s; "
                "%lld bytes delivered; %d paints took %.2f s)\n",
                inputSize / 1e6 / seconds, inputSize / 1e6, seconds, (long long)delivered, paints, paintSeconds);
    std::printf("engine alone (emulator and screen model, no pty, no view): %.1f MB/s\n",
                inputSize / 1e6 / engineSeconds);
    std::printf("keystroke-to-repaint latency: median %.2f ms, p95 %.2f ms, max %.2f ms (%zu keys; the echo "
                "reaches the engine after %.2f ms)\n",
                percentile(0.5), percentile(0.95), latencies.empty() ? -1.0 : latencies.back(), latencies.size(),
                echoMedian);
    std::printf("resident memory: %.1f MB before, peak %.1f MB during output (getrusage max %.1f MB)\n",
                startKiB / 1024.0, peakKiB / 1024.0, usage.ru_maxrss / 1024.0);
    std::printf("resident memory at each quarter of the output:");
    for (qint64 kib : quarterKiB)
        std::printf(" %.1f MB", kib / 1024.0);
    std::printf("\n");
    return 0;
}
