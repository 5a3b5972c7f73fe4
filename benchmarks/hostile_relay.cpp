// The application against relays that misbehave: for each hostile peer it runs the real
// application (offscreen, signed in through the peer) for a while and prints the longest time
// the GUI thread was blocked and the peak resident memory (goals: at most 100 ms, under 150 MB).
//
//   hostile_relay [--seconds S] [--modes a,b,...]
//
// Peers (benchmarks/hostile_peer.py, in front of a real stand-in relay that this program starts):
// normal (reference), endless-body (sign-in answer without end), endless-line (stream line
// without end), error-text (sign-in refused with a 50 MB message), huge-snapshot (one snapshot of
// 10^6 interrupts), snapshot-flood (100 snapshots a second of 1,000 interrupts each),
// keepalive-flood (keep-alive lines as fast as they are taken).
//
// The GUI thread is watched with a 5 ms timer: the longest gap between its firings, less the
// interval, is the longest block; it is given over the whole run and from 3 s on, once start-up
// and sign-in (or its failure) are behind. A watchdog thread ends a run that passes 1 GB (so a peer that
// grows the process without limit cannot take the machine) and reports a block still going on
// at the end of the run.

#include "BenchProcesses.h"
#include "shell/AppState.h"
#include "app/OrvantaDesktopApp.h"
#include "shell/views/RootView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

qint64 statusKiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// --- child side: the real application, offscreen ----------------------------------------------

std::atomic<qint64> g_lastTickNs{0};
std::atomic<qint64> g_worstBlockNs{0};
/// The same from kSettledNs on, when start-up and sign-in (or its failure) are behind.
std::atomic<qint64> g_worstSettledNs{0};
constexpr qint64 kSettledNs = 3'000'000'000;
std::atomic<bool> g_reported{false};
QElapsedTimer g_clock;
constexpr qint64 kIntervalNs = 5'000'000;
constexpr qint64 kMemoryStopKiB = 1024 * 1024;

void report(const char *how, int shown, bool online)
{
    if (g_reported.exchange(true))
        return;
    const qint64 gap = g_clock.nsecsElapsed() - g_lastTickNs.load() - kIntervalNs;
    const qint64 worst = std::max(g_worstBlockNs.load(), gap);
    const qint64 settled = std::max(g_worstSettledNs.load(), gap);
    std::printf("figures %s %.1f %lld %lld %d %d %.1f\n", how, double(worst) / 1e6, statusKiB("VmHWM:"),
                statusKiB("VmRSS:"), shown, online ? 1 : 0, double(settled) / 1e6);
    std::fflush(stdout);
}

int child(int argc, char *argv[], int seconds)
{
    OrvantaDesktopApp::choosePlatform();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    OrvantaDesktopApp::applyLightAppearance();
    QSettings().setValue(QStringLiteral("relayURL"), qEnvironmentVariable("ORVANTA_BENCH_RELAY"));
    OrvantaDesktopApp desktop;
    g_clock.start();

    QTimer meter;
    meter.setTimerType(Qt::PreciseTimer);
    meter.setInterval(int(kIntervalNs / 1'000'000));
    QObject::connect(&meter, &QTimer::timeout, [] {
        const qint64 now = g_clock.nsecsElapsed();
        const qint64 gap = now - g_lastTickNs.load() - kIntervalNs;
        if (gap > g_worstBlockNs.load())
            g_worstBlockNs = gap;
        if (now > kSettledNs && gap > g_worstSettledNs.load())
            g_worstSettledNs = gap;
        g_lastTickNs = now;
    });

    std::atomic<int> shown{0};
    std::atomic<bool> online{false};
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        shown = int(desktop.app()->snapshot().interrupts.size());
        online = desktop.app()->online();
    });

    const qint64 endNs = qint64(seconds) * 1'000'000'000;
    std::thread watchdog([&] {
        while (!g_reported) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (statusKiB("VmRSS:") > kMemoryStopKiB) {
                report("stopped-at-1GB", shown, online);
                _exit(0);
            }
            if (g_clock.nsecsElapsed() > endNs + 2'000'000'000LL) {
                report("blocked-at-end", shown, online); // the GUI thread did not end the run
                _exit(0);
            }
        }
    });
    watchdog.detach();

    desktop.show();
    // Start-up itself is not what is measured: the meter starts once the first window is up.
    QTimer::singleShot(300, [&] {
        g_lastTickNs = g_clock.nsecsElapsed();
        meter.start();
        sample.start(100);
    });
    QTimer::singleShot(int(endNs / 1'000'000), [&] {
        shown = int(desktop.app()->snapshot().interrupts.size());
        online = desktop.app()->online();
        report("done", shown, online);
        _exit(0); // the hostile peer may still hold a reply open; the figures are out
    });
    return QApplication::exec();
}

// --- parent side --------------------------------------------------------------------------------

struct Program {
    QProcess process;
    QUrl url;

    bool start(const QStringList &arguments, const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(bench::relayInterpreter(), arguments);
        if (!process.waitForStarted(5000))
            return false;
        const std::optional<QUrl> listening = bench::waitForListening(process, 60'000);
        if (listening)
            url = *listening;
        return listening.has_value();
    }
    ~Program()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

QString runChild(const QUrl &relay, int seconds)
{
    QTemporaryDir home;
    QProcessEnvironment env = bench::childEnvironment(home, QStringLiteral("offscreen"), relay);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--child"), QStringLiteral("--seconds"), QString::number(seconds)});
    process.waitForFinished((seconds + 30) * 1000);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("figures "))
            return QString::fromUtf8(line);
    }
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    const int seconds = argument(args, QStringLiteral("--seconds"), QStringLiteral("15")).toInt();
    if (args.value(0) == QLatin1String("--child"))
        return child(argc, argv, seconds);

    QCoreApplication application(argc, argv);
    const QStringList modes =
        argument(args, QStringLiteral("--modes"),
                 QStringLiteral("normal,endless-body,endless-line,error-text,huge-snapshot,snapshot-flood,"
                                "keepalive-flood"))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);

    QTemporaryDir relayFolder;
    QProcessEnvironment relayEnv = QProcessEnvironment::systemEnvironment();
    relayEnv.insert(QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("0"));
    relayEnv.insert(QStringLiteral("TESK_RELAY_DB_PATH"), relayFolder.filePath(QStringLiteral("relay.db")));
    relayEnv.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), QStringLiteral("1"));
    relayEnv.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    relayEnv.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    Program relay;
    if (!relay.start({QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay/server.py")}, relayEnv)) {
        std::fprintf(stderr, "the stand-in relay did not start\n");
        return 1;
    }
    std::printf("stand-in relay at %s; %d s per peer; goals: block <= 100 ms, peak < 150 MB\n",
                relay.url.toString().toUtf8().constData(), seconds);
    std::printf("%-16s %14s %16s %9s %8s %7s %7s  %s\n", "peer", "longest block", "after 3 s settled", "peak MB",
                "end MB", "shown", "online", "run");
    for (const QString &mode : modes) {
        Program peer;
        QProcessEnvironment peerEnv = QProcessEnvironment::systemEnvironment();
        peerEnv.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        if (!peer.start({QStringLiteral(ORVANTA_SOURCE_ROOT "/benchmarks/hostile_peer.py"), QStringLiteral("--mode"),
                         mode, QStringLiteral("--upstream"), relay.url.toString()},
                        peerEnv)) {
            std::printf("%-16s peer did not start\n", qPrintable(mode));
            continue;
        }
        const QStringList figures = runChild(peer.url, seconds).split(QLatin1Char(' '));
        if (figures.size() < 8) {
            std::printf("%-16s no figures (the application did not report)\n", qPrintable(mode));
            continue;
        }
        std::printf("%-16s %11s ms %13s ms %9.1f %8.1f %7s %7s  %s\n", qPrintable(mode), qPrintable(figures.at(2)),
                    qPrintable(figures.at(7)), figures.at(3).toDouble() / 1024.0, figures.at(4).toDouble() / 1024.0,
                    qPrintable(figures.at(5)), figures.at(6) == QLatin1String("1") ? "yes" : "no",
                    qPrintable(figures.at(1)));
        std::fflush(stdout);
    }
    return 0;
}
