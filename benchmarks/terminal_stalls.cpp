// Whether costly output stalls the window: a child floods the terminal with alignment tests
// (ESC # 8, every cell of the screen written) and coloured whole-screen erases, and the program
// measures, while it lasts, how long the GUI thread goes between two turns of its event loop, how
// long a key posted to the view waits before the view gets it, and how often the view paints.
//
//   terminal_stalls [--seconds S] [--screen WIDTHxHEIGHT] [--rows R --cols C]
//
// By default it runs twice: at the largest drawer the screen allows (the view's cell size on a
// 1920x1080 screen unless --screen says otherwise), with the view shown offscreen; and at
// 1000 x 1000, the surface alone (a view of that size would need half a gigabyte of window
// surface offscreen; the keys are posted to a stand-in object on the same thread). --rows and
// --cols run one size, with the view. Each run lasts 5 seconds unless --seconds says otherwise.
// It also prints what one write of a hundred alignment tests costs when drawn at once, which is
// what one turn of the loop would take if the engine's work in a turn were not bounded.

#include "terminal/TerminalSurface.h"
#include "terminal/views/TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Options {
    double seconds = 5;
    int screenWidth = 1920, screenHeight = 1080;
    int rows = 0, cols = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Notes when keys reach their receiver and when it paints.
class Watcher : public QObject {
public:
    explicit Watcher(const QElapsedTimer &clock) : m_clock(clock) {}
    qint64 postedAt = -1;
    std::vector<double> keyLatencies; // ms
    std::vector<qint64> paints;       // ns

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && postedAt >= 0) {
            keyLatencies.push_back(double(m_clock.nsecsElapsed() - postedAt) / 1e6);
            postedAt = -1;
        } else if (event->type() == QEvent::Paint) {
            paints.push_back(m_clock.nsecsElapsed());
        }
        return false;
    }

private:
    const QElapsedTimer &m_clock;
};

QByteArray floodChunk()
{
    // Alignment tests and whole-screen erases in changing colours, 3 kB a round.
    QByteArray chunk;
    for (int i = 0; i < 100; ++i) {
        chunk += "\x1b#8";
        chunk += "\x1b[4" + QByteArray::number(i % 8) + "m\x1b[2J";
        chunk += "\x1b[3" + QByteArray::number((i + 3) % 8) + ";4" + QByteArray::number((i + 5) % 8) + "m\x1b[1J";
    }
    return chunk + "\x1b[0m";
}

double drawnAtOnceMs(int rows, int cols)
{
    TerminalSurface surface(rows, cols);
    QElapsedTimer clock;
    clock.start();
    surface.feed(QByteArray("\x1b#8").repeated(100));
    return double(clock.nsecsElapsed()) / 1e6;
}

void run(int rows, int cols, bool withView, const Options &options, const QString &what)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("flood")));
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return;
    }
    file.write(floodChunk().repeated(20));
    file.close();

    std::unique_ptr<TerminalView> view;
    std::unique_ptr<TerminalSurface> ownSurface;
    std::unique_ptr<QObject> standIn;
    TerminalSurface *surface = nullptr;
    QObject *keyReceiver = nullptr;
    if (withView) {
        view = std::make_unique<TerminalView>();
        view->resize(view->cellSize().width() * cols, view->cellSize().height() * rows);
        view->show();
        surface = view->surface();
        keyReceiver = view.get();
    } else {
        ownSurface = std::make_unique<TerminalSurface>(rows, cols);
        surface = ownSurface.get();
        standIn = std::make_unique<QObject>();
        keyReceiver = standIn.get();
    }
    QApplication::processEvents();

    QElapsedTimer clock;
    clock.start();
    Watcher watcher(clock);
    keyReceiver->installEventFilter(&watcher);

    qint64 drawn = 0;
    int slices = 0;
    surface->outputHook = [&](const QByteArray &block) { drawn += block.size(); };
    QObject::connect(surface, &TerminalSurface::damaged, surface, [&] { ++slices; });
    const QStringList env{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8")};
    if (!surface->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("while :; do cat \"$0\"; done"),
                                                    file.fileName()},
                        env, QString(), rows, cols)) {
        std::fprintf(stderr, "cannot start the flood\n");
        return;
    }

    // Turns of the event loop: a timer due every millisecond fires once a turn at most, so the
    // time between two firings, less the millisecond, is how long the loop was away.
    std::vector<double> gaps;
    qint64 lastTick = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastTick >= 0)
            gaps.push_back(double(now - lastTick) / 1e6);
        lastTick = now;
    });
    // A key every 50 ms (Shift alone: the view takes it and sends the child nothing).
    QTimer keys;
    keys.setInterval(50);
    QObject::connect(&keys, &QTimer::timeout, [&] {
        if (watcher.postedAt >= 0)
            return; // the last one still waits
        watcher.postedAt = clock.nsecsElapsed();
        QCoreApplication::postEvent(keyReceiver, new QKeyEvent(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier));
    });

    const qint64 start = clock.nsecsElapsed();
    watcher.paints.clear();
    ticker.start();
    keys.start();
    const qint64 end = start + qint64(options.seconds * 1e9);
    while (clock.nsecsElapsed() < end)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    ticker.stop();
    keys.stop();
    const double elapsed = double(clock.nsecsElapsed() - start) / 1e9;

    std::vector<double> paintGaps;
    for (size_t i = 1; i < watcher.paints.size(); ++i)
        paintGaps.push_back(double(watcher.paints[i] - watcher.paints[i - 1]) / 1e6);

    std::printf("%s: %d x %d (columns x rows), %s, %.1f s of alignment tests and coloured erases\n", qPrintable(what), cols, rows,
                withView ? "the view shown offscreen" : "the surface alone", elapsed);
    // A round of the flood holds 300 sequences that each touch the whole screen (or half of it).
    std::printf("  drawn: %d turns drew output; %.3f MB of whole blocks, %.0f alignment tests and erases a second\n",
                slices, double(drawn) / 1e6, double(drawn) / double(floodChunk().size()) * 300.0 / elapsed);
    std::printf("  turns of the event loop: %zu; longest away %.1f ms, 99th percentile %.1f ms, median %.1f ms\n",
                gaps.size(), gaps.empty() ? 0.0 : std::max(0.0, *std::max_element(gaps.begin(), gaps.end()) - 1.0),
                std::max(0.0, percentile(gaps, 0.99) - 1.0), std::max(0.0, percentile(gaps, 0.5) - 1.0));
    std::printf("  key latency: %zu keys; longest %.1f ms, 99th percentile %.1f ms, median %.1f ms\n",
                watcher.keyLatencies.size(),
                watcher.keyLatencies.empty() ? 0.0
                                             : *std::max_element(watcher.keyLatencies.begin(), watcher.keyLatencies.end()),
                percentile(watcher.keyLatencies, 0.99), percentile(watcher.keyLatencies, 0.5));
    if (withView)
        std::printf("  paints: %zu (%.1f a second); longest between two %.1f ms\n", watcher.paints.size(),
                    double(watcher.paints.size()) / elapsed,
                    paintGaps.empty() ? 0.0 : *std::max_element(paintGaps.begin(), paintGaps.end()));
    std::printf("  for comparison, 100 alignment tests (300 bytes) drawn at once: %.0f ms\n\n", drawnAtOnceMs(rows, cols));
    std::fflush(stdout);

    keyReceiver->removeEventFilter(&watcher);
    surface->outputHook = nullptr;
    surface->terminate();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Options options;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--seconds")) {
            options.seconds = next.toDouble();
            ++i;
        } else if (a == QLatin1String("--screen")) {
            const QStringList parts = next.split(QLatin1Char('x'));
            if (parts.size() == 2) {
                options.screenWidth = parts[0].toInt();
                options.screenHeight = parts[1].toInt();
            }
            ++i;
        } else if (a == QLatin1String("--rows")) {
            options.rows = next.toInt();
            ++i;
        } else if (a == QLatin1String("--cols")) {
            options.cols = next.toInt();
            ++i;
        } else {
            std::fprintf(stderr, "usage: terminal_stalls [--seconds S] [--screen WIDTHxHEIGHT] [--rows R --cols C]\n");
            return 2;
        }
    }
    if (options.seconds <= 0 || options.screenWidth <= 0 || options.screenHeight <= 0) {
        std::fprintf(stderr, "the seconds and the screen's size must be positive\n");
        return 2;
    }

    if (options.rows > 0 && options.cols > 0) {
        run(options.rows, options.cols, true, options, QStringLiteral("asked for"));
        return 0;
    }
    const QSize cell = TerminalView().cellSize();
    const int cols = std::max(2, options.screenWidth / cell.width());
    const int rows = std::max(1, options.screenHeight / cell.height());
    run(rows, cols, true,
        options,
        QStringLiteral("the largest drawer (cell %1x%2 on a %3x%4 screen)")
            .arg(cell.width())
            .arg(cell.height())
            .arg(options.screenWidth)
            .arg(options.screenHeight));
    run(1000, 1000, false, options, QStringLiteral("a huge terminal"));
    return 0;
}
