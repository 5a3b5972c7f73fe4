// The router console against a ledger of N generations (default 100,000): the stand-in relay
// with the offline demo lane and a seeded database. Prints, over 10 openings of a new sheet, the
// time from building the sheet to its first full paint (the four requests answered and applied,
// every section laid out and painted), and the part of it spent waiting for the relay.
//
//     build/benchmarks/router_console [rows]

#include "BenchProcesses.h"

#include "relay/RelayClient.h"
#include "routing/views/RoutingView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// Awaits the task, moves its value into *out, and prints any std::exception to stderr so that *out
// stays empty on failure; either way it quits the loop, which is what ends wait's nested loop.
template<class T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::optional<T> *out, QEventLoop *loop)
{
    try {
        T value = co_await task;
        *out = std::move(value);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "router_console: %s\n", error.what());
    }
    loop->quit();
}

// Runs a relay request to completion from synchronous code by spinning a local event loop, and
// returns the value, or nothing if the request threw.
template<class T>
std::optional<T> wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> out;
    keep(std::move(task), &out, &loop);
    // If the task finished without suspending, *out is already set and quit ran before exec, so
    // the loop is skipped.
    if (!out)
        loop.exec();
    return out;
}

// Takes the sorted sample at the nearest rank: with 10 values, 0.5 gives index round(4.5) = 5 and
// 1.0 gives index 9, the slowest.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    // This must be set before the QApplication is built to take effect; a platform the caller
    // already chose is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A non-numeric argument gives 0 rows through atoi.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const QString root = QStringLiteral(ORVANTA_SOURCE_ROOT);

    QTemporaryDir folder;
    const QString database = folder.filePath(QStringLiteral("relay.db"));
    QProcess relay;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Port 0 leaves the port choice to the relay; the URL it actually serves is found by
    // waitForListening, which waits up to 15,000 ms.
    env.insert(QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), database);
    env.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), QStringLiteral("1"));
    env.insert(QStringLiteral("TESK_RELAY_DEMO_LANE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    env.remove(QStringLiteral("ROUTER_MODELS_JSON"));
    relay.setProcessEnvironment(env);
    relay.start(QStringLiteral(ORVANTA_PYTHON), {root + QStringLiteral("/cloud_app/src/relay/server.py")});
    relay.waitForStarted();
    const std::optional<QUrl> url = bench::waitForListening(relay, 15'000);
    if (!url) {
        std::fprintf(stderr, "router_console: the relay did not start\n");
        return 1;
    }
    // The client has no token until the local sign-in below, so the sign-in request is the only
    // one sent without it.
    auto client = std::make_shared<RelayClient>(*url, std::nullopt);
    const std::optional<AuthResponse> signedIn = wait(client->signInLocally());
    if (!signedIn)
        return 1;
    client->setToken(signedIn->token);

    QElapsedTimer seeding;
    seeding.start();
    QProcess seeder;
    seeder.setProcessEnvironment(env);
    // The seeder writes straight into the relay's database for the signed-in user's id, which is
    // why it runs only after sign-in; -1 waits with no time limit.
    seeder.start(QStringLiteral(ORVANTA_PYTHON), {root + QStringLiteral("/benchmarks/router_ledger.py"), QStringLiteral("--rows"),
                                             QString::number(rows), QStringLiteral("--seed"), database, signedIn->user.id});
    if (!seeder.waitForFinished(-1) || seeder.exitCode() != 0) {
        std::fprintf(stderr, "router_console: seeding failed: %s\n", seeder.readAllStandardError().constData());
        return 1;
    }
    std::printf("ledger: %d generations seeded in %.1f s\n", rows, seeding.elapsed() / 1000.0);
    // A budget is saved for each of the four periods before any opening; if one save fails, the
    // program exits with 1.
    for (const char *period : {"daily", "weekly", "monthly", "lifetime"}) {
        const std::optional<RouterBudget> saved = wait(client->saveRouterBudget(QString::fromLatin1(period), 1e6));
        if (!saved)
            return 1;
    }

    std::vector<double> loaded, painted;
    // Eleven openings: the first is dropped below, leaving 10 samples per figure.
    for (int run = 0; run < 11; ++run) {
        QElapsedTimer clock;
        clock.start();
        auto *view = new RoutingView([client] { return client; });
        view->show();
        // The wait happens only while the store is still loading, because a load that finished
        // during construction would emit no further progressChanged and exec would never return.
        if (view->store()->isLoading()) {
            QEventLoop loop;
            QObject::connect(view->store(), &RouterConsoleStore::progressChanged, &loop, [&] {
                if (!view->store()->isLoading())
                    loop.quit();
            });
            loop.exec();
        }
        const double loadMs = clock.nsecsElapsed() / 1e6;
        // Lay out what the load added, then paint the whole sheet once.
        QCoreApplication::sendPostedEvents();
        const QImage frame = view->grab().toImage();
        const double paintMs = clock.nsecsElapsed() / 1e6;
        if (run > 0) {   // the first opening warms caches (fonts, styles)
            loaded.push_back(loadMs);
            painted.push_back(paintMs);
        }
        if (view->store()->errorMessage())
            std::fprintf(stderr, "router_console: %s\n", qPrintable(*view->store()->errorMessage()));
        if (frame.isNull())
            return 1;
        // Each run builds a new view, so no opening reuses the loaded state of an earlier one.
        delete view;
    }
    std::printf("console opening, relay answered and applied: p50 %6.1f ms  max %6.1f ms\n", percentile(loaded, 0.5),
                percentile(loaded, 1.0));
    std::printf("console opening to first full paint:         p50 %6.1f ms  max %6.1f ms\n", percentile(painted, 0.5),
                percentile(painted, 1.0));
    // The relay gets up to 5 s to exit after terminate.
    relay.terminate();
    relay.waitForFinished(5'000);
    return 0;
}
