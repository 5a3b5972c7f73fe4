// The provider sheet's figures:
//
//   provider_sheet [--lanes N] [--opens N] [--applies N] [--path-python]
//
// Prints:
// - opening the sheet with N lanes (default 20): from creating the sheet (which reads
//   providers.json and every lane's credential) to its first complete paint, over --opens runs
//   (goal: 100 ms at most);
// - apply against the stand-in relay that this program launches the way the application does (a
//   free port instead of 8787): from pressing save to "applied" (restart, readiness wait,
//   sign-in), over --applies runs (goal: 3 s at most);
// - the longest the window's event loop went without running during each apply (a 5 ms timer
//   ticking on the GUI thread; goal: 100 ms at most).
//
// Runs in a temporary home with an in-memory keychain, offscreen unless QT_QPA_PLATFORM says
// otherwise.

#include "BenchLanes.h"
#include "BenchProcesses.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "platform/ConfigFolder.h"
#include "platform/KeychainBackend.h"
#include "providers/ProviderConfigurationStore.h"
#include "providers/ProviderSetupModel.h"
#include "providers/views/ProviderSetupView.h"

#include <QApplication>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

int option(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

void report(const char *what, QList<double> values, const char *unit)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return;
    std::printf("%-58s median %8.1f %s   worst %8.1f %s   (%lld runs)\n", what, values.at(values.size() / 2), unit,
                values.last(), unit, static_cast<long long>(values.size()));
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    bench::useOwnHome(home);
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktopBench"));
    const QStringList args = application.arguments();
    const int lanes = option(args, QStringLiteral("--lanes"), 20);
    const int opens = option(args, QStringLiteral("--opens"), 20);
    const int applies = option(args, QStringLiteral("--applies"), 5);

    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    {
        ProviderConfigurationStore store;
        for (int i = 0; i < lanes; ++i)
            store.save(bench::lane(i), i < 5 ? QStringLiteral("sk-bench-%1").arg(i) : QString());
    }

    // A free port for the relay this program launches.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QSettings().setValue(QStringLiteral("relayURL"), QStringLiteral("http://127.0.0.1:%1/").arg(port));

    RelayProcessManager::Setup setup = RelayProcessManager::Setup::standard();
    setup.sourceRoot = QStringLiteral(ORVANTA_SOURCE_ROOT);
    setup.configFolder = &ConfigFolder::path;
    setup.inventoryEnvironment = [port] {
        QMap<QString, QString> environment =
            ProviderConfigurationStore::managedInventoryEnvironment().value_or(QMap<QString, QString>());
        environment.insert(QStringLiteral("TESK_RELAY_PORT"), port);
        return std::optional<QMap<QString, QString>>(environment);
    };
    // The system's interpreter: a version manager's shim on PATH (pyenv's is a shell script that
    // takes a second or two to start) would be measured instead of the relay.
    if (!args.contains(QStringLiteral("--path-python"))) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        setup.environment = environment;
    }
    RelayProcessManager manager(setup);
    std::printf("relay interpreter: %s\n", qPrintable(manager.interpreterCandidates().value(0)));
    AuthStore::Options authOptions;
    authOptions.launchPort = port.toInt();
    authOptions.launchProbes = 200;
    authOptions.startRelay = [&] { manager.start(); };
    AuthStore auth(authOptions);

    QWidget window;
    window.resize(320, 480);
    window.show();

    QList<double> openTimes;
    for (int run = 0; run < opens; ++run) {
        QElapsedTimer clock;
        clock.start();
        auto *sheet = new ProviderSetupView(&auth, &window);
        sheet->show();
        sheet->repaint();
        openTimes.append(double(clock.nsecsElapsed()) / 1e6);
        const qsizetype cards = sheet->findChildren<QWidget *>(QStringLiteral("providerCard")).size();
        if (cards != lanes)
            std::printf("warning: %lld cards for %d lanes\n", static_cast<long long>(cards), lanes);
        delete sheet;
        QCoreApplication::processEvents();
    }
    std::printf("provider sheet with %d lanes (in-memory keychain)\n", lanes);
    report("open to first paint", openTimes, "ms");

    QElapsedTimer waited;
    waited.start();
    while (auth.state().kind != AuthStore::State::Kind::signedIn && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (auth.state().kind != AuthStore::State::Kind::signedIn) {
        std::printf("the relay did not start: %s\n", qPrintable(auth.state().describe()));
        return 1;
    }

    QList<double> applyTimes;
    QList<double> stalls;
    ProviderSetupModel::Options modelOptions;
    QList<double> restartTimes;
    modelOptions.restartRelay = [&]() -> QCoro::Task<void> {
        QElapsedTimer restartClock;
        restartClock.start();
        co_await manager.restartAsync();
        restartTimes.append(double(restartClock.nsecsElapsed()) / 1e6);
    };
    for (int run = 0; run < applies; ++run) {
        ProviderConfigurationStore store;
        ProviderSetupModel model(&auth, &store, modelOptions);
        QElapsedTimer tick;
        double worstGap = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            worstGap = std::max(worstGap, double(tick.nsecsElapsed()) / 1e6);
            tick.restart();
        });
        QElapsedTimer clock;
        clock.start();
        tick.start();
        ticker.start();
        // What the editor's save does: the lane is saved, then the apply starts.
        store.save(bench::lane(run % lanes), std::nullopt);
        model.startApply();
        while (model.isApplying())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        const double elapsed = double(clock.nsecsElapsed()) / 1e6;
        ticker.stop();
        if (model.message() != ProviderSetupModel::appliedMessage) {
            std::printf("apply %d ended with: %s\n", run, qPrintable(model.message().value_or(QString())));
            continue;
        }
        applyTimes.append(elapsed);
        stalls.append(worstGap);
    }
    report("save to \"applied\" (restart, readiness wait, sign-in)", applyTimes, "ms");
    report("  of which the restart (old relay gone, new one launched)", restartTimes, "ms");
    report("longest gap of the GUI event loop during an apply", stalls, "ms");
    manager.stop();
    return 0;
}
