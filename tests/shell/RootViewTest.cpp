// The root view with the real stores against the stand-in relay: sign-in switches the screens and
// connects the queue, the first sign-in opens the drawer and offers onboarding, a verdict given on
// the item screen reaches the relay with its toast and navigation, and sign-out disconnects.

#include "support/AuthProbes.h"
#include "support/ClosedPort.h"
#include "support/ShellProbes.h"
#include "support/ViewTesting.h"

#include "agents/AgentRunStore.h"
#include "agents/views/OrchestratorView.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/views/LoginView.h"
#include "auth/views/OnboardingView.h"
#include "improve/ImproveStore.h"
#include "improve/views/ImproveView.h"
#include "platform/KeychainBackend.h"
#include "shell/AppState.h"
#include "shell/views/HomeView.h"
#include "shell/views/ItemView.h"
#include "shell/views/QueueRow.h"
#include "shell/views/QueueView.h"
#include "app/MainWindow.h"
#include "shell/views/RootView.h"
#include "routing/views/RoutingView.h"
#include "shell/views/SettingsView.h"
#include "ui/AlertBoxView.h"
#include "ui/StatusDot.h"
#include "ui/Theme.h"
#include "support/Quiet.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestEnvironment.h"
#include "support/Patience.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"

#include "ui/PlainButton.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <tuple>

using namespace auth_probes;
using namespace view_testing;
using namespace shell_probes;
using namespace std::chrono_literals;

namespace {

/// The application's stores and root view in a 320 x 480 window, against a relay URL.
struct Shell {
    // Owns the stores; app, auth and cli are borrowed from it in the constructor and stay valid
    // only while it lives.
    std::unique_ptr<AppEnvironment> environment;
    AppState *app = nullptr;
    AuthStore *auth = nullptr;
    CLIStatusStore *cli = nullptr;
    // Owned here and handed to the environment by raw pointer, so it must outlive every use the
    // environment or root view makes of it.
    std::unique_ptr<TerminalDrawerController> drawer;
    // The main window built by makeMainWindow; tests reach every screen, sheet and header part
    // through it.
    std::unique_ptr<RootView> root;

    // Builds the environment against relayURL, registers the drawer, then builds the window and
    // shows it at a fixed 320 x 480. The default onboarding delay of 400 ms is what the sign-out
    // test doubles to 800 ms.
    explicit Shell(const QUrl &relayURL, std::chrono::milliseconds onboardingDelay = 400ms)
    {
        testing_support::EnvironmentSetup setup;
        setup.relayURL = relayURL;
        // The CLI probe gives up after 1.5 s, keeping the status readings that the drawer and
        // onboarding wait on short.
        setup.cli.probe.deadline = 1500ms;
        setup.options.onboardingDelay = onboardingDelay;
        environment = testing_support::makeEnvironment(std::move(setup));
        app = environment->app();
        auth = environment->auth();
        cli = environment->cli();
        drawer = std::make_unique<TerminalDrawerController>();
        // Registered before makeMainWindow, so the window is built with a drawer already in the
        // environment.
        environment->setDrawer(drawer.get());
        root = makeMainWindow(environment.get());
        // The fixed width is the page width the toast test measures against (320 px).
        root->setFixedSize(320, 480);
        root->show();
    }
    // Root is destroyed before the drawer, and both before the environment, which as the
    // first-declared member is destroyed last, after this body.
    ~Shell()
    {
        root.reset();
        drawer.reset();
    }

    // Both conditions are needed: the signed-in page can show before the app reports online.
    // Returns false if the pair does not hold within ms (20 s by default).
    bool waitSignedIn(int ms = 20'000)
    {
        return QTest::qWaitFor([&] { return signedInShown(root.get()) && app->online(); }, ms);
    }
    // Null while another screen is current; the tests compare against nullptr to tell which screen
    // shows.
    template<class View>
    View *screen() const
    {
        return shell_probes::screen<View>(root.get());
    }
    /// The sheet of that kind while it is open (until it goes).
    template<class Sheet>
    Sheet *sheet() const
    {
        // The first descendant of that type; the tests wait for nullptr after reject(), so a
        // closed sheet is gone from the tree, not just hidden.
        return root->findChild<Sheet *>();
    }
    // Looked up by object name "toast" each time rather than cached.
    QLabel *toast() const { return child<QLabel>(root.get(), "toast"); }
};

// Builds the compact JSON body for POST v1/interrupts. For example, raise("release-bot",
// "approval", {"Approve", "Reject"}) gives run_id "run-release-bot" and two options; an empty
// option list is used for a question that takes a typed reply.
QByteArray raise(const QString &runName, const QString &kind, const QStringList &options)
{
    QJsonObject body{{"run_id", "run-" + runName}, {"run_name", runName}, {"kind", kind}, {"prompt", "Ship it?"},
                     {"options", QJsonArray::fromStringList(options)}, {"reason", "release window closes at 5"}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

/// What the relay recorded for an interrupt: status, verdict, reply and source.
QStringList recorded(const RelayStandIn &relay, const QString &id)
{
    // Runs Python against the relay's SQLite database and prints the four columns joined by '|',
    // or an empty line when no row has that id.
    QProcess python;
    python.start(RelayStandIn::interpreter(),
                 {"-c",
                  "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                  "r=c.execute('SELECT status, verdict, reply, verdict_source FROM interrupts WHERE id=?', "
                  "(sys.argv[2],)).fetchone(); print('|'.join(str(x) for x in r) if r else '')",
                  relay.databasePath(), id});
    // On a 20 s timeout the child is killed and reaped, and the empty list makes the callers' size
    // and status checks fail, so their qWaitFor loops read again.
    if (!python.waitForFinished(20'000)) {
        python.kill();
        python.waitForFinished();
        return {};
    }
    // An empty line splits into one empty string, so a size of 4 means the row exists.
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed().split('|');
}

TEST(RootView, TheFirstSignInConnectsOpensTheDrawerAndOffersOnboarding)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    // Checked at once after construction: the auth check has not finished, so the signed-in page
    // is not yet shown.
    EXPECT_FALSE(signedInShown(shell.root.get()));
    ASSERT_TRUE(shell.waitSignedIn()) << shell.auth->state().describe().toStdString();
    // The header's status dot follows the app's online state.
    EXPECT_TRUE(child<StatusDot>(shell.root.get(), "statusDot")->online());
    EXPECT_EQ(shell.app->baseURLString(), relay.baseUrl().toString());
    // Set by this first sign-in; the sign-out test relies on it so that signing in again neither
    // reopens the drawer nor offers onboarding.
    EXPECT_TRUE(shell.environment->hasSeenFirstSignIn());
    ASSERT_NE(shell.screen<HomeView>(), nullptr);

    // The drawer opens once the agents' status has been read, and polling starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.drawer->isOpen(); }, 10'000));
    // The toggle's glyph while the drawer is open; it changes to the other glyph when the drawer
    // closes.
    EXPECT_EQ(headerPart<PlainButton>(shell.root.get(), "terminalToggle")->text(), QStringLiteral("\u25b6"));
    // The drawer's terminals run in the app's terminal working directory.
    EXPECT_EQ(shell.drawer->sessionDirectory(), shell.app->terminalWorkingDirectory());
    EXPECT_TRUE(shell.cli->isPolling());
    EXPECT_TRUE(shell.cli->isProbing());
    savePicture(shell.root.get(), "root-signed-in");

    // The stand-in reports no agent signed in: onboarding is offered after the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    EXPECT_TRUE(shell.sheet<OnboardingView>()->isVisible());
    // Closing onboarding first, so the clicks and keys below reach the main window.
    shell.sheet<OnboardingView>()->reject();

    // The toggle hides and shows the drawer; its shortcut does the same.
    QTest::mouseClick(headerPart<PlainButton>(shell.root.get(), "terminalToggle"), Qt::LeftButton);
    EXPECT_FALSE(shell.drawer->isOpen());
    EXPECT_EQ(headerPart<PlainButton>(shell.root.get(), "terminalToggle")->text(), QStringLiteral("\u25c0"));
    // The Ctrl+` shortcut only reaches the active window, so activation is waited for before the
    // key press.
    QApplication::setActiveWindow(shell.root.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell.root.get(), testing_support::kPatienceMs));
    QTest::keyClick(shell.root.get(), Qt::Key_QuoteLeft, Qt::ControlModifier);
    EXPECT_TRUE(shell.drawer->isOpen());
}

TEST(RootView, AVerdictFromTheItemScreenReachesTheRelay)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    ASSERT_TRUE(shell.waitSignedIn());
    // The local token lets the request be made directly against the relay, outside the app's
    // client.
    const QString token = relay.localToken();
    // The relay answers 201 with the new interrupt as JSON; its id is kept to read the stored row
    // later.
    const auto [status, body] = relay.request("POST", "v1/interrupts", raise("release-bot", "approval", {"Approve", "Reject"}), token);
    ASSERT_EQ(status, 201) << body.constData();
    const QString id = QJsonDocument::fromJson(body).object().value("id").toString();

    // Home: the alert appears with the pushed snapshot and leads to the queue.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        HomeView *home = shell.screen<HomeView>();
        return home && child<AlertBoxView>(home, "needInput")->isVisibleTo(home);
    }, 10'000));
    QTest::mouseClick(child<AlertBoxView>(shell.screen<HomeView>(), "needInput"), Qt::LeftButton);
    // Lets the navigation that the click triggers take effect before the current screen is looked
    // up.
    QCoreApplication::processEvents();
    QueueView *queue = shell.screen<QueueView>();
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queueRows(queue).size(), 1);
    EXPECT_EQ(queueRows(queue).first()->runName(), "release-bot");
    savePicture(shell.root.get(), "root-queue");
    QTest::mouseClick(queueRows(queue).first(), Qt::LeftButton);
    QCoreApplication::processEvents();
    ItemView *item = shell.screen<ItemView>();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(shownChildren<QAbstractButton>(item, "option").size(), 2);
    savePicture(shell.root.get(), "root-item");

    // A double tap sends one verdict.
    QTest::mouseClick(shownChildren<QAbstractButton>(item, "option").first(), Qt::LeftButton);
    QTest::mouseClick(shownChildren<QAbstractButton>(item, "option").first(), Qt::LeftButton);
    // The app's sentToast becomes "SENT" once the relay accepted the verdict; the label shows the
    // same text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.app->sentToast() == QString("SENT"); }, 10'000));
    EXPECT_TRUE(shell.toast()->isVisible());
    EXPECT_EQ(shell.toast()->text(), "SENT");
    // Families are compared through QFontInfo on both sides, so the fonts actually resolved are
    // compared rather than the names requested.
    EXPECT_EQ(QFontInfo(shell.toast()->font()).family(), QFontInfo(Theme::mono(34, QFont::Bold)).family());
    EXPECT_EQ(QFontInfo(shell.toast()->font()).pixelSize(), 34);
    // A sent verdict clears the selected interrupt and leaves the item screen.
    EXPECT_FALSE(shell.app->selectedInterruptId());
    EXPECT_NE(shell.app->screen(), Screen::item);
    // The picture once the toast has faded in (unless it is already going).
    const auto *fade = qobject_cast<QGraphicsOpacityEffect *>(shell.toast()->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fade->opacity() >= 1.0 || !shell.app->sentToast(); }, testing_support::kPatienceMs));
    savePicture(shell.root.get(), "root-toast");
    // Read again until it answers: on a busy machine the reading child may time out once.
    QStringList row;
    // The row is assigned inside the lambda, so after the wait it holds the last reading for the
    // comparison below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return (row = recorded(relay, id)).size() == 4; }, 60'000));
    // Status resolved, verdict "approve" taken from the option, the option's label as the reply,
    // and the source "desktop".
    EXPECT_EQ(row, QStringList({"resolved", "approve", "Approve", "desktop"}));

    // Afterwards the toast clears, its label hides, and the pushed snapshot no longer holds the
    // interrupt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.app->sentToast(); }, testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.toast()->isVisible(); }, testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.app->snapshot().interrupts.isEmpty(); }, testing_support::kPatienceMs));
}

/// Types the text into the window as a keyboard does: each key goes to whatever holds the focus.
void typeIntoWindow(QWidget *window, const QString &text)
{
    // Keys go to the QWindow, not to a widget, so Qt delivers each one to the focus widget;
    // toLatin1 limits the text to Latin-1 characters.
    for (const QChar c : text)
        QTest::keyClick(window->windowHandle(), c.toLatin1());
}

TEST(RootView, WhatIsTypedAfterOpeningAnItemIsItsReplyAndNeverReachesTheDrawer)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    ASSERT_TRUE(shell.waitSignedIn());
    // The first sign-in opens the drawer by itself: that does not take the keyboard.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.drawer->isOpen(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    shell.sheet<OnboardingView>()->reject();
    // Starts from the first top-level widget, then takes the one named "terminalDrawer"; the
    // assertion below confirms it was found.
    QWidget *drawerWindow = QApplication::topLevelWidgets().value(0);
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QStringLiteral("terminalDrawer"))
            drawerWindow = top;
    }
    ASSERT_EQ(drawerWindow->objectName(), QStringLiteral("terminalDrawer"));
    // The drawer window is shown without being activated, which is why its automatic opening
    // leaves the keyboard with the main window.
    EXPECT_TRUE(drawerWindow->testAttribute(Qt::WA_ShowWithoutActivating));

    // A question with no options, so the item screen offers a reply field instead of option
    // buttons.
    const auto [status, body] = relay.request("POST", "v1/interrupts", raise("asker", "question", {}), relay.localToken());
    ASSERT_EQ(status, 201) << body.constData();
    const QString id = QJsonDocument::fromJson(body).object().value("id").toString();
    // The user clicks into the main window (which activates it), opens the queue, then the item.
    QApplication::setActiveWindow(shell.root.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell.root.get(), testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        HomeView *home = shell.screen<HomeView>();
        return home && child<AlertBoxView>(home, "needInput")->isVisibleTo(home);
    }, 10'000));
    QTest::mouseClick(child<AlertBoxView>(shell.screen<HomeView>(), "needInput"), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_NE(shell.screen<QueueView>(), nullptr);
    // The queue can fill after navigation, so the single row is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return queueRows(shell.screen<QueueView>()).size() == 1; }, testing_support::kPatienceMs));
    QTest::mouseClick(queueRows(shell.screen<QueueView>()).first(), Qt::LeftButton);
    QCoreApplication::processEvents();
    ItemView *item = shell.screen<ItemView>();
    ASSERT_NE(item, nullptr);
    auto *reply = shownChild<QLineEdit>(item, "replyField");
    ASSERT_NE(reply, nullptr);
    // Opening the item puts the keyboard focus on the reply field.
    EXPECT_EQ(QApplication::focusWidget(), reply);

    // Spaces included: none of them presses a header button (the drawer's toggle).
    typeIntoWindow(shell.root.get(), QStringLiteral("yes do it"));
    EXPECT_EQ(reply->text(), QStringLiteral("yes do it"));
    // The drawer is still open and the main window still active, so no key reached the toggle or
    // the drawer.
    EXPECT_TRUE(shell.drawer->isOpen());
    EXPECT_EQ(QApplication::activeWindow(), shell.root.get());
    // Return in the field sends nothing; Tab reaches SEND, and Return there sends the reply.
    QTest::keyClick(shell.root->windowHandle(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(reply->text(), QStringLiteral("yes do it"));
    EXPECT_EQ(shell.app->screen(), Screen::item);
    // One Tab moves focus from the field to the SEND button, where Return sends the reply.
    QTest::keyClick(shell.root->windowHandle(), Qt::Key_Tab);
    EXPECT_TRUE(shownChild<QAbstractButton>(item, "sendButton")->hasFocus());
    QTest::keyClick(shell.root->windowHandle(), Qt::Key_Return);
    QStringList row;
    // value(0) is empty on an empty list, so the wait stays safe while the child fails to read.
    EXPECT_TRUE(QTest::qWaitFor([&] { return (row = recorded(relay, id)).value(0) == QStringLiteral("resolved"); }, 60'000));
    // The typed text is stored as the reply, with the verdict "reply".
    EXPECT_EQ(row, QStringList({"resolved", "reply", "yes do it", "desktop"}));

    // Back on the queue, the keyboard is on the screen, not on a header button.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.app->screen() != Screen::item; }, testing_support::kPatienceMs));
    QWidget *focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused->window() == shell.root.get());
    EXPECT_FALSE(headerPart<PlainButton>(shell.root.get(), "terminalToggle")->hasFocus());
    // With focus on the screen, Space presses no header button, so the drawer stays open.
    QTest::keyClick(shell.root->windowHandle(), Qt::Key_Space);
    EXPECT_TRUE(shell.drawer->isOpen());
}

TEST(RootView, CtrlCommaOpensSettingsOverAnOpenSheet)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    ASSERT_TRUE(shell.waitSignedIn());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    // The onboarding sheet ("Connect your CLIs") holds the keyboard; the shortcut still works.
    OnboardingView *onboarding = shell.sheet<OnboardingView>();
    // Waits until the sheet is exposed so the key event goes to a shown window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(onboarding, testing_support::kPatienceMs));
    // The key goes to the onboarding sheet itself, and Ctrl+, still opens Settings over it.
    QTest::keyClick(onboarding, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_NE(shell.sheet<SettingsView>(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(shell.sheet<SettingsView>(), testing_support::kPatienceMs));
    // Once: a second press while Settings is open opens no other.
    QTest::keyClick(shell.sheet<SettingsView>(), Qt::Key_Comma, Qt::ControlModifier);
    // Counted across the whole tree: a second Ctrl+, while Settings is open builds no other.
    EXPECT_EQ(shell.root->findChildren<SettingsView *>().size(), 1);
}

TEST(RootView, SignOutDisconnectsAndSigningInAgainOnlyReconnects)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    ASSERT_TRUE(shell.waitSignedIn());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    shell.sheet<OnboardingView>()->reject();
    // Hidden first, so the check after signing in again can tell that nothing reopened it.
    shell.drawer->hide();

    QTest::mouseClick(headerPart(shell.root.get(), "settingsButton"), Qt::LeftButton);
    ASSERT_NE(shell.sheet<SettingsView>(), nullptr);
    auto *settings = qobject_cast<SettingsView *>(shell.sheet<SettingsView>());
    ASSERT_NE(settings, nullptr);
    // Signing out drops the connection: the test waits for the sign-in screen, then checks offline
    // and no client.
    QTest::mouseClick(child<QAbstractButton>(settings, "signOut"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !signedInShown(shell.root.get()); }, testing_support::kPatienceMs));
    EXPECT_FALSE(shell.app->online());
    EXPECT_EQ(shell.app->client(), nullptr);
    savePicture(shell.root.get(), "root-signed-out");

    // Runs the auth check again; with the relay's local sign-in it ends signed in without any
    // typing.
    shell.auth->bootstrap();
    ASSERT_TRUE(shell.waitSignedIn());
    // Twice the onboarding wait: the drawer is not opened again, and onboarding is not offered again.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return !shell.drawer->isOpen() && shell.sheet<OnboardingView>() == nullptr; }, 800));
}

TEST(RootView, AnUnreachableRelayShowsTheSignInScreenOffline)
{
    // A loopback URL from closedLoopbackUrl; the auth check against it ends in relayUnreachable.
    const QUrl url = closedLoopbackUrl();
    ASSERT_TRUE(url.isValid());
    Shell shell(url);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shell.auth->state().kind == AuthStore::State::Kind::relayUnreachable; }, 20'000));
    EXPECT_FALSE(signedInShown(shell.root.get()));
    EXPECT_FALSE(shell.app->online());
    EXPECT_EQ(shell.app->client(), nullptr);
    savePicture(shell.root.get(), "root-unreachable");

    // Settings are in reach from here, by the ⚙ and by Ctrl+, (the relay URL may be what is wrong).
    ASSERT_NE(loginView(shell.root.get()), nullptr);
    // The sign-in screen has its own settings button, separate from the signed-in header's.
    QTest::mouseClick(child<QAbstractButton>(loginView(shell.root.get()), "settingsButton"), Qt::LeftButton);
    ASSERT_NE(shell.sheet<SettingsView>(), nullptr);
    shell.sheet<SettingsView>()->reject();
    // Waits until the first sheet is destroyed, so the check after Ctrl+, can only pass on a newly
    // opened one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<SettingsView>() == nullptr; }, testing_support::kPatienceMs));
    shell.root->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell.root->window(), testing_support::kPatienceMs));
    // The key is sent to the window so the shortcut registered there handles it.
    QTest::keyClick(shell.root->window(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_NE(shell.sheet<SettingsView>(), nullptr);
}

// The relay writes each login code to login-codes/<hex SHA-256 of the UTF-8 address>.txt; a
// missing file gives an empty string.
QString readCode(const RelayStandIn &relay, const QString &email)
{
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex());
    QFile file(relay.databaseFolder() + QStringLiteral("/login-codes/") + hash + QStringLiteral(".txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
}

// Returns whether the window became active within the patience limit, so callers can assert on it.
bool activate(QWidget *window)
{
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window, testing_support::kPatienceMs);
}

// The sign-in screen is built only to be seen: not for a first check that ends signed in before the
// window shows, but at once when the window shows while checking, or when the check ends short of
// signed in.
TEST(RootView, TheSignInScreenIsThereWheneverItCanBeSeen)
{
    // How the relay behaves: answering, never answering, or refusing connections.
    enum class Relay { answers, stalls, closed };
    struct Case {
        const char *name;
        Relay relay;
        bool showWhileChecking;
        const char *card;   // the sign-in screen's card once it shows; none: signed in
    };
    // Each case says whether the window shows while the check runs and which card the sign-in
    // screen shows at the end.
    const Case cases[] = {
        {"answers before the window shows", Relay::answers, false, nullptr},
        {"still checking when the window shows", Relay::stalls, true, "progress"},
        {"unreachable before the window shows", Relay::closed, false, "unreachable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Queued with one stalled response; only the stalls case points the app at it, which keeps
        // the auth check in checking.
        ScriptedHttpServer scripted;
        ScriptedResponse stalled;
        stalled.stall = true;
        scripted.respond(stalled);
        // Started only in the answers case; in the others it is built but unused.
        RelayStandIn standIn;
        QUrl url;
        switch (c.relay) {
        case Relay::answers:
            ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
            url = standIn.baseUrl();
            break;
        case Relay::stalls:
            url = scripted.baseUrl();
            break;
        case Relay::closed:
            url = closedLoopbackUrl();
            break;
        }
        testing_support::EnvironmentSetup setup;
        setup.relayURL = url;
        auto environment = testing_support::makeEnvironment(std::move(setup));
        TerminalDrawerController drawer;
        environment->setDrawer(&drawer);
        // Built but not shown, so the first checks see the state before the window is visible.
        const std::unique_ptr<RootView> mainView = makeMainWindow(environment.get());
        RootView &root = *mainView;
        root.setFixedSize(320, 480);
        // Checking, unseen: nothing built yet, and nothing counts as signed in.
        EXPECT_EQ(environment->auth()->state().kind, AuthStore::State::Kind::checking);
        EXPECT_EQ(loginView(&root), nullptr);
        EXPECT_FALSE(signedInShown(&root));

        // Getting the signed-in page ready meanwhile changes nothing that shows.
        root.prepareSignedIn();
        EXPECT_EQ(loginView(&root), nullptr);
        EXPECT_FALSE(signedInShown(&root));

        // Shown while checking: the sign-in screen is built at once on the "progress" card. The
        // check is still pending, and continue skips the rest of the case.
        if (c.showWhileChecking) {
            root.show();
            ASSERT_NE(loginView(&root), nullptr);
            EXPECT_TRUE(loginView(&root)->isVisible());
            EXPECT_EQ(currentCard(loginView(&root)), c.card);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, testing_support::kPatienceMs));
            EXPECT_EQ(environment->auth()->state().kind, AuthStore::State::Kind::checking);
            continue;
        }
        // The check ends while the window is still hidden.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return environment->auth()->state().kind != AuthStore::State::Kind::checking; }, 20'000));
        // Answers case: signed in, and no LoginView was ever built.
        if (!c.card) {
            EXPECT_TRUE(signedInShown(&root));
            EXPECT_TRUE(root.findChildren<LoginView *>().isEmpty());
        } else {
            // Unreachable case: the sign-in screen was built as soon as the check ended short,
            // already on the expected card.
            ASSERT_NE(loginView(&root), nullptr);
            EXPECT_EQ(currentCard(loginView(&root)), c.card);
        }
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, testing_support::kPatienceMs));
        EXPECT_EQ(signedInShown(&root), !c.card);
        if (c.card) {
            EXPECT_TRUE(loginView(&root)->isVisible());
        } else {
            // The page prepared before it showed fills the window with its header.
            EXPECT_EQ(root.findChild<QWidget *>("signedIn")->geometry(), root.rect());
            EXPECT_TRUE(child<StatusDot>(&root, "statusDot")->isVisible());
            EXPECT_TRUE(headerPart(&root, "settingsButton")->isVisible());
            // A zero width would mean the header was never laid out.
            EXPECT_GT(headerPart(&root, "settingsButton")->width(), 0);
        }
    }
}

TEST(RootView, AfterASignOutTheSignInScreenStartsFromEmptyFields)
{
    RelayStandIn::Options options;
    // Without local sign-in, the app has to go through the email and code cards.
    options.localAuth = false;
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return loginView(shell.root.get()) && currentCard(loginView(shell.root.get())) == "email"; }, 20'000));
    // QPointer becomes null when the view is deleted, which lets the test wait for the first
    // sign-in screen to be destroyed.
    QPointer<LoginView> first = loginView(shell.root.get());
    QTest::keyClicks(first->findChild<QLineEdit *>("emailField"), "dev@example.com");
    QTest::keyClick(first->findChild<QLineEdit *>("emailField"), Qt::Key_Return);
    // Waits for the code card and for the submission to end, so the code field is ready for
    // typing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first && currentCard(first) == "code" && !isSubmitting(first); }, 10'000));
    const QString code = readCode(relay, "dev@example.com");
    // The code read from the relay's file has six characters.
    ASSERT_EQ(code.size(), 6);
    QTest::keyClicks(first->findChild<QLineEdit *>("codeField"), code);
    QTest::keyClick(first->findChild<QLineEdit *>("codeField"), Qt::Key_Return);
    ASSERT_TRUE(shell.waitSignedIn());

    // Signed in: the sign-in screen is gone, with what was typed into it.
    EXPECT_EQ(loginView(shell.root.get()), nullptr);
    // Deletion may be deferred, so the null pointer is waited for rather than checked at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first; }, testing_support::kPatienceMs));

    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    shell.sheet<OnboardingView>()->reject();
    // The drawer's terminals are not the subject here; they go before the sign-out.
    shell.drawer->discardSessions();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Opens Settings directly instead of through the header button.
    shell.root->showSettings();
    auto *settings = qobject_cast<SettingsView *>(shell.sheet<SettingsView>());
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(child<QAbstractButton>(settings, "signOut"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !signedInShown(shell.root.get()); }, testing_support::kPatienceMs));

    // A new sign-in screen, starting on the email card with both fields empty.
    LoginView *again = loginView(shell.root.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(currentCard(again), "email");
    EXPECT_TRUE(typedEmail(again).isEmpty());
    EXPECT_TRUE(typedCode(again).isEmpty());
    savePicture(shell.root.get(), "root-signed-out-fresh-form");
    // A new code card starts empty too, with VERIFY disabled.
    shell.auth->setState(AuthStore::State::codeSent("dev@example.com"));
    EXPECT_TRUE(again->findChild<QLineEdit *>("codeField")->text().isEmpty());
    EXPECT_FALSE(again->findChild<QAbstractButton *>("verifyButton")->isEnabled());
}

TEST(RootView, ThePanelShortcutsDoNothingOnTheSignInScreen)
{
    const QUrl unreachable = closedLoopbackUrl();
    ASSERT_TRUE(unreachable.isValid());
    Shell shell(unreachable);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shell.auth->state().kind == AuthStore::State::Kind::relayUnreachable; }, 20'000));
    ASSERT_TRUE(activate(shell.root.get()));
    // Ctrl+Shift+A, Ctrl+Shift+R and Ctrl+` are sent while the sign-in screen shows.
    QTest::keyClick(shell.root.get(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(shell.root.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(shell.root.get(), Qt::Key_QuoteLeft, Qt::ControlModifier);
    QCoreApplication::processEvents();
    // None of them opened a panel or the drawer.
    EXPECT_EQ(shell.sheet<OrchestratorView>(), nullptr);
    EXPECT_EQ(shell.sheet<RoutingView>(), nullptr);
    EXPECT_FALSE(shell.drawer->isOpen());

    // The same keys work once signed in.
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    // Pointing auth at a newly started relay leads to a sign-in, which is then waited for.
    shell.auth->setRelayURLString(relay.baseUrl().toString());
    ASSERT_TRUE(shell.waitSignedIn());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    shell.sheet<OnboardingView>()->reject();
    ASSERT_TRUE(activate(shell.root.get()));
    // The model router: its shortcut and its panel button each build a new console that loads
    // through the signed-in client.
    QTest::keyClick(shell.root.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_NE(shell.sheet<RoutingView>(), nullptr);
    auto *console = qobject_cast<RoutingView *>(shell.sheet<RoutingView>());
    ASSERT_NE(console, nullptr);
    // The console loads through the signed-in client; two models is what this relay serves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !console->store()->isLoading(); }, 20'000));
    EXPECT_TRUE(console->store()->hasLoaded());
    EXPECT_EQ(console->store()->models().size(), 2);
    console->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<RoutingView>() == nullptr; }, testing_support::kPatienceMs));
    // The router button's tool tip and glyph, checked before it is clicked.
    EXPECT_EQ(headerPart<PlainButton>(shell.root.get(), "routerButton")->toolTip(), QStringLiteral("Model router"));
    EXPECT_EQ(headerPart<PlainButton>(shell.root.get(), "routerButton")->label()->text(), QStringLiteral("\u2301"));
    QTest::mouseClick(headerPart<PlainButton>(shell.root.get(), "routerButton"), Qt::LeftButton);
    ASSERT_NE(shell.sheet<RoutingView>(), nullptr);
    shell.sheet<RoutingView>()->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<RoutingView>() == nullptr; }, testing_support::kPatienceMs));
    // Reactivated after the sheet closed, so the following shortcut reaches the main window.
    ASSERT_TRUE(activate(shell.root.get()));
    QTest::keyClick(shell.root.get(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_NE(shell.sheet<OrchestratorView>(), nullptr);
    shell.sheet<OrchestratorView>()->reject();
}

TEST(RootView, OnboardingFollowsTheStatusReadAgainAfterTheWait)
{
    // The agents' status is read at sign-in (the agents not yet signed in), then read again after
    // the wait; only that second reading decides, and by then both agents are signed in.
    QTemporaryDir bin;
    // Two stub commands that exit 0, made executable by their owner, in a temporary folder.
    for (const char *name : {"claude", "codex"}) {
        QFile script(bin.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 0\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    RelayStandIn::Options options;
    // The relay process gets this folder at the front of PATH, so the stub commands are found
    // there and count as installed.
    options.extraEnvironment.insert("PATH", bin.path() + ":" + qEnvironmentVariable("PATH"));
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    // The credentials below must be written within the wait; a busy machine can take a second or
    // two over the readings before them, so the wait is the application's own five seconds.
    Shell shell(relay.baseUrl(), 5'000ms);
    int readings = 0;
    // Counts status readings; using cli as the context object ends the connection along with the
    // store.
    QObject::connect(shell.cli, &CLIStatusStore::statusChanged, shell.cli, [&] { ++readings; });
    ASSERT_TRUE(shell.waitSignedIn());

    // The reading at sign-in and the first poll: installed, not signed in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readings >= 2; }, 10'000));
    ASSERT_TRUE(shell.cli->status().has_value());
    EXPECT_TRUE(shell.cli->status()->claude.installed);
    EXPECT_FALSE(shell.cli->status()->claude.authenticated);
    // Still within the wait, so onboarding has not been offered yet.
    ASSERT_EQ(shell.sheet<OnboardingView>(), nullptr);
    // Both agents sign in: their stored credentials appear.
    for (const auto &[folder, file, content] :
         {std::tuple{".claude", ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})"},
          std::tuple{".codex", "auth.json", R"({"tokens":{"access_token":"t"}})"}}) {
        ASSERT_TRUE(QDir::home().mkpath(folder));
        QFile credentials(QDir::home().filePath(folder + QStringLiteral("/") + file));
        ASSERT_TRUE(credentials.open(QIODevice::WriteOnly));
        // Each QFile is closed when its loop iteration ends, so both files are complete on disk
        // before the next reading.
        credentials.write(content);
    }

    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto status = shell.cli->status();
        return status && status->claude.authenticated && status->codex.authenticated;
    }, 5'000 + testing_support::kPatienceMs)) << "the status was not read again after the wait";
    QCoreApplication::processEvents();
    // The reading after the wait found both agents signed in, so onboarding is not offered.
    EXPECT_EQ(shell.sheet<OnboardingView>(), nullptr);
}

TEST(RootView, TheToastIsAsWideAsItsTextUpToThePage)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Shell shell(relay.baseUrl());
    ASSERT_TRUE(shell.waitSignedIn());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<OnboardingView>() != nullptr; }, 10'000));
    shell.sheet<OnboardingView>()->reject();

    QLabel *toast = shell.toast();
    const QFontMetrics metrics(toast->font());
    // 320 px, from the Shell's fixed size.
    const int page = shell.root->width();
    for (const QString &text : {QStringLiteral("SENT"), QStringLiteral("NOT SENT \u2014 TRY AGAIN"),
                               QStringLiteral("ALREADY RESOLVED ELSEWHERE")}) {
        SCOPED_TRACE(text.toStdString());
        shell.app->setSentToast(text);
        ASSERT_TRUE(toast->isVisible());
        const int natural = metrics.horizontalAdvance(text) + 40;
        if (natural <= page) {
            // One line, the text and its 20 px on either side.
            EXPECT_GE(toast->width(), natural);
            EXPECT_LE(toast->width(), natural + 2);
            EXPECT_EQ(toast->height(), toast->heightForWidth(toast->width()));
            // Less than two text lines plus 28 px of vertical padding means a single line.
            EXPECT_LT(toast->height(), 2 * metrics.height() + 28);
        } else {
            // The page's width; the text wraps inside the padding, every line drawn.
            EXPECT_EQ(toast->width(), page);
            EXPECT_EQ(toast->height(), toast->heightForWidth(page));
            EXPECT_GE(toast->height(), 2 * metrics.height() + 28) << "on more than one line";
        }
        // Centred over the page.
        EXPECT_NEAR(toast->geometry().center().x(), page / 2, 1);
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(toast->graphicsEffect());
        ASSERT_NE(fade, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fade->opacity() >= 1.0; }, testing_support::kPatienceMs));
        QString name = text.toLower();
        // Each run of characters that are not lowercase letters becomes '-', for example "NOT SENT
        // — TRY AGAIN" becomes "not-sent-try-again".
        name.replace(QRegularExpression("[^a-z]+"), "-");
        savePicture(shell.root.get(), "root-toast-" + name);
    }
    // Clears the toast once all three texts have been shown.
    shell.app->setSentToast(std::nullopt);
}

} // namespace

TEST(RootView, ImproveOpensFromTheHomeLineItsPanelButtonAndItsShortcutAndWritesIntoTheProject)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    // A 10 minute onboarding delay keeps the onboarding sheet from appearing during this test.
    Shell shell(relay.baseUrl(), 10min);
    ASSERT_TRUE(shell.waitSignedIn());
    QTemporaryDir project;
    ASSERT_TRUE(project.isValid());
    // Suggestions are written into this temporary project; the pending change's URL is checked
    // against it.
    shell.app->setTerminalWorkingDirectory(project.path());

    // The same correction typed in two captured conversations, read by the relay: one suggestion.
    const QString token = shell.auth->client()->token().value_or(QString());
    for (const QString &typed : {QStringLiteral("no, use tabs for indentation not spaces\r"),
                                 QStringLiteral("I said use tabs for indentation, not spaces!!\r")}) {
        const auto [created, session] =
            relay.request("POST", "v1/terminal/sessions", R"({"source":"orchestrator:claude"})", token);
        ASSERT_EQ(created, 201) << session.toStdString();
        const QString id = QJsonDocument::fromJson(session).object().value("id").toString();
        const QJsonObject chunk{{"seq", 1}, {"stream", "input"}, {"data", typed},
                                {"ts", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        const QJsonObject events{{"chunks", QJsonArray{chunk}}};
        ASSERT_EQ(relay.request("POST", "v1/terminal/sessions/" + id + "/events",
                                QJsonDocument(events).toJson(), token).first, 200);
    }
    // Asks the relay to scan the captured sessions; the two similar corrections then count as one
    // suggestion.
    ASSERT_EQ(relay.request("POST", "v1/improve/scan", "{}", token).first, 200);

    // The home screen's suggestions line.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto *home = shell.screen<HomeView>();
        return home && child<QAbstractButton>(home, "suggestions")->isVisible();
    }, 20'000));
    EXPECT_EQ(child<QLabel>(shell.screen<HomeView>(), "suggestionsText")->text(),
              QStringLiteral("1 THING WORTH WRITING DOWN"));
    savePicture(shell.root.get(), "root_improve_line");
    // Clicking the suggestions line opens the Improve sheet.
    child<QAbstractButton>(shell.screen<HomeView>(), "suggestions")->click();
    auto *sheet = qobject_cast<ImproveView *>(shell.sheet<ImproveView>());
    ASSERT_TRUE(sheet);
    ImproveStore *store = shell.environment->improve();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->suggestions() && !store->suggestions()->suggestions.isEmpty(); },
                                20'000));
    const QString id = store->suggestions()->suggestions.first().id;
    // Refreshes the sheet so the card named "card:<id>" and its buttons exist before they are
    // looked up.
    sheet->refreshNow();
    sheet->findChild<QWidget *>("card:" + id)->findChild<QAbstractButton *>("preview")->click();
    // A preview produces a pending change that targets a file in the project folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending(id) != nullptr; }, 20'000));
    EXPECT_EQ(store->pending(id)->url, project.path() + "/CLAUDE.md");
    // Refreshed again after the preview, so the card's apply button is found.
    sheet->refreshNow();
    sheet->findChild<QWidget *>("card:" + id)->findChild<QAbstractButton *>("apply")->click();
    // Applying is done when the store is neither busy nor previewing for that id.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isBusy(id) && !store->isPreviewing(id); }, 20'000));
    QFile written(project.path() + "/CLAUDE.md");
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("- Use tabs for indentation not spaces."));
    // The applied suggestion records exactly one live application.
    EXPECT_EQ(store->suggestion(id)->liveApplications().size(), 1);
    sheet->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<ImproveView>() == nullptr; }, testing_support::kPatienceMs));

    // The panel button, then Ctrl+Shift+I.
    EXPECT_EQ(headerPart(shell.root.get(), "improveButton")->toolTip(),
              QStringLiteral("Improve \u2014 corrections, steering, frustration"));
    headerPart(shell.root.get(), "improveButton")->click();
    ASSERT_TRUE(shell.sheet<ImproveView>());
    shell.sheet<ImproveView>()->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.sheet<ImproveView>() == nullptr; }, testing_support::kPatienceMs));
    ASSERT_TRUE(activate(shell.root.get()));
    QTest::keyClick(shell.root.get(), Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(shell.sheet<ImproveView>());
    shell.sheet<ImproveView>()->reject();
}
