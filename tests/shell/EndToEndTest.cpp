// The application as a whole on the relay's own port 8787, with nothing listening there at the
// start: the built program, started as a child process, launches the stand-in relay, signs in and
// streams the queue, and stops the relay when it is told to quit; the same stores and window,
// driven in-process, answer an interrupt that the relay then records.

#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "platform/KeychainBackend.h"
#include "shell/AppState.h"
#include "shell/views/HomeView.h"
#include "shell/views/ItemView.h"
#include "app/OrvantaDesktopApp.h"
#include "shell/views/QueueRow.h"
#include "shell/views/QueueView.h"
#include "shell/views/RootView.h"
#include "ui/AlertBoxView.h"
#include "support/Quiet.h"
#include "support/ShellProbes.h"
#include "support/RelayStandIn.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const QUrl kRelay(QStringLiteral("http://127.0.0.1:8787/"));

/// A blocking request to the relay on 8787: status (0 without an answer) and body.
std::pair<int, QByteArray> call(const QByteArray &method, const QString &path, const QByteArray &body = {},
                                const QString &token = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request(kRelay.resolved(QUrl(path)));
    request.setTransferTimeout(3000);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *reply = method == "GET" ? manager.get(request) : manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    delete reply;
    return {status, answer};
}

bool relayAnswers()
{
    return call("GET", QStringLiteral("v1/health")).first == 200;
}

QString localToken()
{
    const auto [status, body] = call("POST", QStringLiteral("v1/auth/local"), "{}");
    return status == 200 ? QJsonDocument::fromJson(body).object().value("token").toString() : QString();
}

int subscribers(const QString &token)
{
    const auto [status, body] = call("GET", QStringLiteral("v1/stream/subscribers"), {}, token);
    return status == 200 ? QJsonDocument::fromJson(body).object().value("subscribers").toInt() : -1;
}

QString raiseInterrupt(const QString &token, const QString &runName)
{
    const QJsonObject body{{"run_id", "run-" + runName}, {"run_name", runName}, {"kind", "approval"},
                           {"prompt", "Merge the release branch?"}, {"options", QJsonArray{"Approve", "Reject"}}};
    const auto [status, answer] =
        call("POST", QStringLiteral("v1/interrupts"), QJsonDocument(body).toJson(QJsonDocument::Compact), token);
    EXPECT_EQ(status, 201) << answer.constData();
    return QJsonDocument::fromJson(answer).object().value("id").toString();
}

// Quits the program normally (SIGTERM) if a test ends early, so that the relay it launched goes
// with it rather than holding port 8787 for the tests that follow.
class QuitAtExit {
public:
    explicit QuitAtExit(QProcess &app) : m_app(app) {}
    ~QuitAtExit()
    {
        if (m_app.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_app.processId()), SIGTERM);
        m_app.waitForFinished(15'000);
    }

private:
    QProcess &m_app;
};

// The program launches the relay with the first python3 on PATH. A version manager's shim there
// looks the version up at every call, which on a busy machine takes longer than the program waits
// for a relay it launched; the launch gets the interpreter the shim stands for, resolved when the
// tests were configured.
QString pathWithTheInterpreterFirst()
{
    return QFileInfo(RelayStandIn::interpreter()).absolutePath() + QLatin1Char(':') + qEnvironmentVariable("PATH");
}

// The same for a relay this test process launched itself.
struct StopRelayAtExit {
    ~StopRelayAtExit() { RelayProcessManager::shared().stop(); }
};

TEST(EndToEnd, TheProgramLaunchesTheRelaySignsInStreamsAndStopsTheRelayAtQuit)
{
    ASSERT_FALSE(relayAnswers()) << "something already listens on 8787";
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // no keychain: a fresh sign-in every start
    env.insert(QStringLiteral("PATH"), pathWithTheInterpreterFirst());
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(ORVANTA_DESKTOP_BINARY), {});
    const QuitAtExit quitAtExit(app);
    ASSERT_TRUE(app.waitForStarted(5000));

    ASSERT_TRUE(QTest::qWaitFor(relayAnswers, 30'000)) << "the program did not launch the relay";
    const QString token = localToken();
    ASSERT_FALSE(token.isEmpty());
    // Signed in and streaming: the program's queue stream is the relay's one subscriber.
    int streams = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (streams = subscribers(token)) == 1; }, 30'000))
        << "the relay counts " << streams << " streams";
    const QString id = raiseInterrupt(token, QStringLiteral("e2e-run"));
    EXPECT_FALSE(id.isEmpty());
    // The pushed snapshot was taken and the stream stays up.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return subscribers(token) == 1 && app.state() == QProcess::Running; }, 500));

    // SIGTERM is a normal quit: the quit hooks run, and the relay this program launched goes.
    ::kill(pid_t(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(15'000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return !relayAnswers(); }, 10'000)) << "the relay outlived the program";
}

TEST(EndToEnd, AnInterruptAnsweredInTheWindowIsRecordedByTheRelay)
{
    ASSERT_FALSE(relayAnswers()) << "something already listens on 8787";
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    qputenv("PATH", pathWithTheInterpreterFirst().toLocal8Bit());
    const StopRelayAtExit stopRelayAtExit;
    auto desktop = std::make_unique<OrvantaDesktopApp>();
    desktop->show();
    RootView *root = desktop->window();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell_probes::signedInShown(root) && desktop->app()->online(); }, 30'000));
    const QString token = localToken();
    const QString id = raiseInterrupt(token, QStringLiteral("window-run"));

    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto *home = shell_probes::screen<HomeView>(root);
        auto *alert = home ? home->findChild<QWidget *>("needInput") : nullptr;
        return alert && alert->isVisibleTo(home);
    }, 10'000));
    QTest::mouseClick(view_testing::child<AlertBoxView>(shell_probes::screen<HomeView>(root), "needInput"),
                      Qt::LeftButton);
    QCoreApplication::processEvents();
    auto *queue = shell_probes::screen<QueueView>(root);
    ASSERT_NE(queue, nullptr);
    const QList<QueueRow *> rows = shell_probes::queueRows(queue);
    ASSERT_EQ(rows.size(), 1);
    QTest::mouseClick(rows.first(), Qt::LeftButton);
    QCoreApplication::processEvents();
    auto *item = shell_probes::screen<ItemView>(root);
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(view_testing::shownChildren<QAbstractButton>(item, "option").last(), Qt::LeftButton); // REJECT
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop->app()->sentToast() == QString("SENT"); }, 10'000));

    // The relay has it: answering again is refused as already resolved, and its queue is empty.
    const QJsonObject again{{"verdict", "approve"}, {"source", "desktop"}, {"decided_at", "2026-01-01T00:00:00Z"}};
    EXPECT_EQ(call("POST", "v1/interrupts/" + id + "/verdict", QJsonDocument(again).toJson(), token).first, 409);
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop->app()->snapshot().interrupts.isEmpty(); }, 10'000));
    EXPECT_EQ(desktop->app()->snapshot().done, 1);

    // Closing the window quits the application; the quit hooks stop the relay launched here.
    QTimer::singleShot(0, root, [root] { root->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10'000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    desktop.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return !relayAnswers(); }, 10'000)) << "the relay outlived the window";
}

TEST(EndToEnd, ARelayAlreadyRunningIsUsedAndLeftRunning)
{
    ASSERT_FALSE(relayAnswers()) << "something already listens on 8787";
    RelayStandIn::Options options;
    options.port = 8787;
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(ORVANTA_DESKTOP_BINARY), {});
    const QuitAtExit quitAtExit(app);
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return subscribers(token) == 1; }, 30'000));

    ::kill(pid_t(app.processId()), SIGINT);
    ASSERT_TRUE(app.waitForFinished(15'000));
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return subscribers(token) == 0; }, 10'000));
    EXPECT_TRUE(relay.isRunning());
    EXPECT_TRUE(relayAnswers());
}

} // namespace
