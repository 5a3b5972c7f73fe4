// The project screens offscreen, against the stand-in relay: the picker under the root view's
// header (with "Restart here"), the project context panel and the integrations screen. Each test
// saves a PNG of what it shows in <build>/tests/project/screens.

#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "platform/KeychainBackend.h"
#include "project/ProjectContextStore.h"
#include "project/ProjectStore.h"
#include "project/views/IntegrationsView.h"
#include "project/views/ProjectContextView.h"
#include "project/views/ProjectPicker.h"
#include "support/FileTree.h"
#include "terminal/Pty.h"
#include "shell/AppState.h"
#include "app/MainWindow.h"
#include "shell/views/RootView.h"
#include "support/TestEnvironment.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/PathRoutes.h"
#include "support/SheetProbes.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"
#include "relay/ConnectedAppsRecords.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"
#include "ui/Disclosure.h"
#include "ui/ErrorCard.h"
#include "ui/InkButton.h"
#include "ui/LongText.h"
#include "ui/Theme.h"
#include "relay/WireCodec.h"
#include "app/environment/AppEnvironment.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace sheet_probes;

namespace {

/// The picker's view of the terminal's working folder, kept by the application state.
ProjectPicker::WorkingFolder folderOf(AppState *app)
{
    // Both the getter and the setter go through AppState, so a folder set by the picker raises
    // terminalWorkingDirectoryChanged, which each test connects back to the picker.
    return {[app] { return app->terminalWorkingDirectory(); },
            [app](QString folder) { app->setTerminalWorkingDirectory(std::move(folder)); }};
}


bool savePng(QWidget *widget, const QString &name)
{
    // Pending layout and paint events run first, so the picture shows the latest state. The folder
    // comes from the PROJECT_SCREENS_DIR build definition and is created if it is missing.
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(PROJECT_SCREENS_DIR);
    QDir().mkpath(folder);
    return widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

using testing_support::writeFile;

/// The signed-in stores of the window, against a relay URL.
struct Stores {
    std::unique_ptr<AppState> app;
    std::unique_ptr<AuthStore> auth;
    // projects and drawer are made before the constructor body, and app and auth inside it.
    // Members are destroyed in reverse order: drawer first, app last.
    std::unique_ptr<ProjectStore> projects = std::make_unique<ProjectStore>();
    std::unique_ptr<TerminalDrawerController> drawer = std::make_unique<TerminalDrawerController>();

    // Settings are cleared, the relay URL written and the keychain swapped for one kept in memory
    // before AppState and AuthStore are made. The stores made afterwards therefore start from this
    // relay and an empty keychain.
    explicit Stores(const QUrl &relayURL)
    {
        QSettings().clear();
        QSettings().setValue("relayURL", relayURL.toString());
        KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
        app = std::make_unique<AppState>();
        auth = std::make_unique<AuthStore>();
    }

    bool waitSignedIn()
    {
        // Signing in starts by itself once AuthStore exists; this only polls its state for up to
        // 20 s.
        return QTest::qWaitFor([&] { return auth->state().kind == AuthStore::State::Kind::signedIn; }, 20'000);
    }
};

// A null list gives no rows, so callers can pass the picker's list before it exists.
QStringList listRows(QListWidget *list)
{
    QStringList rows;
    for (int i = 0; list && i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

} // namespace

TEST(ProjectPickerView, ListsAdoptsAndChoosesFoldersAgainstTheRelay)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Stores stores(relay.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn());
    QTemporaryDir base;
    const QString one = base.path() + "/alpha";
    const QString two = base.path() + "/beta";
    stores.app->setTerminalWorkingDirectory(one);
    // The signed-in client's token lets the test register both folders directly on the relay,
    // which must answer 200 to each.
    const QString token = *stores.auth->client()->token();
    for (const QString &root : {one, two}) {
        const QJsonObject body{{"name", QFileInfo(root).fileName()}, {"root_path", root}};
        ASSERT_EQ(relay.request("POST", "v1/projects", QJsonDocument(body).toJson(), token).first, 200);
    }

    // The picker reads and writes the working folder through folderOf, and loads projects through
    // the auth store's client source into the shared ProjectStore.
    ProjectPicker picker(folderOf(stores.app.get()), stores.auth->clientSource(), stores.projects.get(), stores.drawer.get(), [] {}, 8);
    // Folder changes made through AppState reach the picker only through this connection.
    QObject::connect(stores.app.get(), &AppState::terminalWorkingDirectoryChanged, &picker,
                     &ProjectPicker::workingFolderChanged);
    picker.resize(296, 60);
    picker.show();
    // Showing the row loads the list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stores.projects->projects().size() == 2; }, 10'000));
    // The label and the menu button show the folder's last name; the tooltip shows the full path.
    EXPECT_EQ(picker.currentLabel(), "alpha");
    EXPECT_EQ(project_picker::menuButton(&picker)->text(), "alpha");
    EXPECT_EQ(picker.toolTip(), one);
    EXPECT_FALSE(project_picker::restartLine(&picker)->isVisible());

    project_picker::menu(&picker)->popup(picker.mapToGlobal(QPoint(0, 20)));
    // The list widget exists only once the menu has opened, so its appearance is awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return project_picker::projectList(&picker) != nullptr; }, testing_support::kPatienceMs));
    // Rows are sorted because their order is not checked here. The current folder is marked "✓ "
    // and the others get three spaces, so "   beta" sorts before "✓ alpha".
    QStringList rows = listRows(project_picker::projectList(&picker));
    rows.sort();
    EXPECT_EQ(rows, (QStringList{"   beta", "✓ alpha"}));
    // The list is exactly as tall as its rows: two rows of 22 pixels.
    EXPECT_EQ(project_picker::projectList(&picker)->height(), 2 * 22);
    savePng(project_picker::menu(&picker), "picker_menu");

    // Picking a listed project switches the folder at once and registers it again.
    QListWidgetItem *beta = project_picker::projectList(&picker)->findItems("   beta", Qt::MatchExactly).value(0);
    ASSERT_NE(beta, nullptr);
    // Emitting itemClicked runs the same slot that a mouse click on the row would.
    Q_EMIT project_picker::projectList(&picker)->itemClicked(beta);
    // The folder and label change at once, without waiting for the registration that follows, and
    // the menu closes.
    EXPECT_EQ(stores.app->terminalWorkingDirectory(), two);
    EXPECT_EQ(picker.currentLabel(), "beta");
    EXPECT_FALSE(project_picker::menu(&picker)->isVisible());

    // Choose Folder…: a folder the relay does not know yet becomes current and is registered.
    const QString chosen = base.path() + "/gamma";
    QDir().mkpath(chosen);
    QString startedIn;
    // The chooser records the folder it was opened at and returns gamma, which was made on disk
    // above.
    picker.setFolderChooser([&](QWidget *, const QString &start) -> std::optional<QString> {
        startedIn = start;
        return chosen;
    });
    picker.chooseFolder();
    // The chooser opens at the current folder, beta.
    EXPECT_EQ(startedIn, two);
    EXPECT_EQ(stores.app->terminalWorkingDirectory(), chosen);
    // The folder switches at once, but the list only grows to 3 after the registration and reload
    // have been answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stores.projects->projects().size() == 3; }, 10'000));
    EXPECT_EQ(picker.currentLabel(), "gamma");
    savePng(&picker, "picker_row");

    // A cancelled panel changes nothing.
    picker.setFolderChooser([](QWidget *, const QString &) { return std::optional<QString>(); });
    picker.chooseFolder();
    EXPECT_EQ(stores.app->terminalWorkingDirectory(), chosen);
}

TEST(ProjectPickerView, AnEmptyListOffersOnlyChooseFolder)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Stores stores(relay.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn());
    // The folder ends in "/" and is never registered, so the relay lists nothing.
    stores.app->setTerminalWorkingDirectory(QDir::tempPath() + "/orvanta-empty/");
    ProjectPicker picker(folderOf(stores.app.get()), stores.auth->clientSource(), stores.projects.get(), stores.drawer.get(), [] {}, 8);
    QObject::connect(stores.app.get(), &AppState::terminalWorkingDirectoryChanged, &picker,
                     &ProjectPicker::workingFolderChanged);
    picker.show();
    // The menu is opened only after the first load ends, so it shows the empty state and not a
    // loading one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stores.projects->isLoading(); }, 10'000));
    project_picker::menu(&picker)->popup(picker.mapToGlobal(QPoint(0, 20)));
    QStringList texts;
    // Separators are written as "—" so the whole menu compares as one list.
    for (QAction *action : project_picker::menu(&picker)->actions())
        texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    EXPECT_EQ(texts, (QStringList{"No projects yet", "—", "Choose Folder…"}));
    // With no project there is no list widget at all.
    EXPECT_EQ(project_picker::projectList(&picker), nullptr);
    project_picker::menu(&picker)->close();
}

namespace {

// A relay that signs in locally and answers every registration with the root the test sets.
struct AnotherRootRelay {
    AnotherRootRelay()
    {
        // Answers only what sign-in, the project list and registration need: health, local sign-in
        // and the user record, "[]" for GET /v1/projects and, for any other method there, a
        // project whose root is answerRoot. Every other target gets a 404.
        server.setHandler([this](const RecordedRequest &request) {
            ScriptedResponse response;
            const QByteArray target = request.target;
            if (target == "/v1/health") {
                response.body = R"({"status":"ok"})";
            } else if (target == "/v1/auth/local") {
                response.body = R"({"token":"t0k","user":{"id":"u1","email":"dev@example.com"}})";
            } else if (target == "/v1/me") {
                response.body = R"({"id":"u1","email":"dev@example.com"})";
            } else if (target == "/v1/projects" && request.method == "GET") {
                response.body = "[]";
            } else if (target == "/v1/projects") {
                response.body = QJsonDocument(QJsonObject{{"id", "p"}, {"name", "n"}, {"root_path", answerRoot},
                                                          {"created_at", "t"}, {"updated_at", "t"}})
                                    .toJson();
            } else {
                response.status = 404;
                response.body = R"({"error":{"message":"not found"}})";
            }
            return response;
        });
    }
    ScriptedHttpServer server;
    // Read each time a registration is answered, so the test can change it between choices.
    QString answerRoot;
};

} // namespace

TEST(ProjectPickerView, ARelayAnsweringAnotherRootSwitchesOnlyToTheSameFolder)
{
    AnotherRootRelay relay;
    Stores stores(relay.server.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn()) << stores.auth->state().describe().toStdString();
    QTemporaryDir base;
    const QString real = base.path() + "/real";
    QDir().mkpath(real);
    QDir().mkpath(base.path() + "/other");
    // QFile::link makes "alias" a symbolic link to "real", so the two paths name one folder.
    ASSERT_TRUE(QFile::link(real, base.path() + "/alias"));
    ProjectPicker picker(folderOf(stores.app.get()), stores.auth->clientSource(), stores.projects.get(), stores.drawer.get(), [] {}, 8);
    QObject::connect(stores.app.get(), &AppState::terminalWorkingDirectoryChanged, &picker,
                     &ProjectPicker::workingFolderChanged);
    picker.show();

    // The relay resolved the link: the folder is the same, so its spelling is taken.
    relay.answerRoot = real;
    picker.setFolderChooser([&](QWidget *, const QString &) { return std::optional<QString>(base.path() + "/alias"); });
    picker.chooseFolder();
    // The working folder ends at "real", the relay's spelling, once the registration has been
    // answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stores.app->terminalWorkingDirectory() == real; }, 10'000));

    // A root of another folder is not followed.
    relay.answerRoot = base.path() + "/other";
    picker.setFolderChooser([&](QWidget *, const QString &) { return std::optional<QString>(base.path() + "/alias"); });
    picker.chooseFolder();
    // The registration is followed by a reload of the list; once that has answered, the choice
    // has been settled.
    const qsizetype before = relay.server.requests().size();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto &requests = relay.server.requests();
            return requests.size() >= before + 2 && requests.last().method == "GET" && !stores.projects->isLoading();
        },
        10'000));
    // The alias stays, because "other" is a different folder.
    EXPECT_EQ(stores.app->terminalWorkingDirectory(), base.path() + "/alias");

    // Clicking a listed project never takes the relay's root.
    relay.answerRoot = real;
    const qsizetype clicked = relay.server.requests().size();
    // select, the action behind clicking a listed project, registers the folder again, but it
    // keeps the alias even though the relay answers with the same folder under another name.
    picker.select(base.path() + "/alias");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto &requests = relay.server.requests();
            return requests.size() >= clicked + 2 && requests.last().method == "GET" && !stores.projects->isLoading();
        },
        10'000));
    EXPECT_EQ(stores.app->terminalWorkingDirectory(), base.path() + "/alias");
}

namespace {

/// The whole window: the root view with the picker under its header and the drawer beside it.
struct Window {
    std::unique_ptr<AppEnvironment> environment;
    std::unique_ptr<TerminalDrawerController> drawer = std::make_unique<TerminalDrawerController>();
    std::unique_ptr<RootView> root;

    // The environment is built from the setup with an onboarding delay of 60 s, longer than any
    // wait here. The drawer is handed over and the folder set before the main window is made, and
    // the first shells start in that folder.
    explicit Window(const QUrl &relayURL, const QString &folder)
    {
        testing_support::EnvironmentSetup setup;
        setup.relayURL = relayURL;
        setup.options.onboardingDelay = 60'000ms;
        environment = testing_support::makeEnvironment(setup);
        environment->setDrawer(drawer.get());
        environment->app()->setTerminalWorkingDirectory(folder);
        root = makeMainWindow(environment.get());
        root->setFixedSize(320, 480);
        root->show();
    }
    // The root view is destroyed before the drawer it uses, and both before the environment.
    ~Window()
    {
        root.reset();
        drawer.reset();
    }

    bool waitSignedIn()
    {
        return QTest::qWaitFor(
            [&] { return environment->auth()->state().kind == AuthStore::State::Kind::signedIn; }, 20'000);
    }
};

} // namespace

TEST(ProjectPickerView, RestartHereFollowsTheFolderTheShellsRunIn)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    QTemporaryDir base;
    const QString first = base.path() + "/first";
    const QString second = base.path() + "/second";
    Window window(relay.baseUrl(), first);
    ASSERT_TRUE(window.waitSignedIn());
    TerminalDrawerController *drawer = window.drawer.get();
    auto *picker = window.root->findChild<ProjectPicker *>("projectPicker");
    ASSERT_NE(picker, nullptr);
    // The first sign-in opens the drawer: its shells run in the first folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawer->isOpen(); }, 20'000));
    EXPECT_EQ(drawer->sessionDirectory(), first);
    EXPECT_FALSE(project_picker::restartLine(picker)->isVisible());

    // Selecting another folder changes the working folder but leaves the shells where they are, so
    // the line appears and names the folder they run in.
    picker->select(second);
    ASSERT_TRUE(project_picker::restartLine(picker)->isVisible());
    // The line's whole text is read from its fullText property.
    EXPECT_EQ(project_picker::restartText(picker)->property("fullText").toString(), "Terminal still in first");
    savePng(window.root.get(), "root_with_restart_line");

    // Hiding the drawer leaves its shells where they are: the line stays.
    window.root->toggleTerminal();
    EXPECT_FALSE(drawer->isOpen());
    EXPECT_EQ(drawer->sessionDirectory(), first);
    EXPECT_TRUE(project_picker::restartLine(picker)->isVisible());
    // Showing it again does not move them either.
    window.root->toggleTerminal();
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(drawer->sessionDirectory(), first);
    EXPECT_TRUE(project_picker::restartLine(picker)->isVisible());

    // With no program running, the click moves the shells to the new folder at once, without
    // asking, and the line goes away.
    QTest::mouseClick(project_picker::restartButton(picker), Qt::LeftButton);
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(drawer->sessionDirectory(), second);
    EXPECT_FALSE(project_picker::restartLine(picker)->isVisible());
    savePng(window.root.get(), "root_with_picker");
}

// A shell running a program in its foreground: "Restart here" asks first, and Cancel (also the
// default) keeps the program and the shells.
TEST(ProjectPickerView, RestartHereAsksFirstWhileAShellRunsAProgram)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    QTemporaryDir base;
    const QString first = base.path() + "/first";
    const QString second = base.path() + "/second";
    Window window(relay.baseUrl(), first);
    ASSERT_TRUE(window.waitSignedIn());
    TerminalDrawerController *drawer = window.drawer.get();
    auto *picker = window.root->findChild<ProjectPicker *>("projectPicker");
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawer->isOpen(); }, 20'000));
    picker->select(second);
    ASSERT_TRUE(project_picker::restartLine(picker)->isVisible());

    // The shells are the Pty children of the drawer's sessions widget; the first one runs the
    // program.
    const QList<Pty *> shells = drawer->sessions()->findChildren<Pty *>();
    ASSERT_FALSE(shells.isEmpty());
    // Ctrl+U drops whatever the tab typed for the user; then a program in the foreground.
    shells.first()->write("\x15sleep 60\r");
    // Waits until the drawer reports sleep as a foreground program; on failure the message lists
    // what it found.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawer->foregroundPrograms().contains(QStringLiteral("sleep")); }, 20'000))
        << drawer->foregroundPrograms().join(QLatin1Char(',')).toStdString();

    QTest::mouseClick(project_picker::restartButton(picker), Qt::LeftButton);
    ASSERT_NE(project_picker::restartAlert(picker), nullptr);
    // The alert names the running program so the user sees what a restart would stop.
    EXPECT_TRUE(project_picker::restartAlert(picker)->message().contains(QStringLiteral("sleep")));
    savePng(window.root.get(), "root_restart_alert");
    EXPECT_EQ(drawer->sessionDirectory(), first);
    QTest::keyClick(project_picker::restartAlert(picker), Qt::Key_Return);   // the default: Cancel
    // Return closes the alert, and the shells stay in the first folder with sleep still running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return project_picker::restartAlert(picker) == nullptr; }, testing_support::kPatienceMs));
    EXPECT_EQ(drawer->sessionDirectory(), first);
    EXPECT_TRUE(drawer->foregroundPrograms().contains(QStringLiteral("sleep")));

    QTest::mouseClick(project_picker::restartButton(picker), Qt::LeftButton);
    ASSERT_NE(project_picker::restartAlert(picker), nullptr);
    // Confirming moves the shells to the second folder and hides the line.
    QTest::mouseClick(project_picker::restartAlert(picker)->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawer->sessionDirectory() == second; }, testing_support::kPatienceMs));
    EXPECT_FALSE(project_picker::restartLine(picker)->isVisible());
}

// A saved item of many lines shows its first two lines whole, not the middle of its lines cut.
TEST(ProjectContextPanel, ASavedItemOfManyLinesShowsItsFirstTwoLinesWhole)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Stores stores(relay.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn());
    QTemporaryDir base;
    stores.app->setTerminalWorkingDirectory(base.path() + "/project");
    // The panel is made on the heap and watched by a QPointer. Deleting through data() at the end
    // does nothing if the panel has already been deleted.
    auto *panel = new ProjectContextView([app = stores.app.get()] { return app->terminalWorkingDirectory(); }, stores.auth->clientSource());
    QPointer<ProjectContextView> alive(panel);
    panel->show();
    ProjectContextStore *store = panel->store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isLoading(); }, 10'000));

    // Types the title, sets the content directly and clicks ADD. It returns true only if the store
    // went idle with at least one item row and was still idle on the second check.
    const auto save = [&](const QString &title, const QString &content) {
        QTest::keyClicks(context_panel::titleField(panel), title);
        context_panel::contentEditor(panel)->setPlainText(content);
        QTest::mouseClick(context_panel::addButton(panel), Qt::LeftButton);
        return QTest::qWaitFor([&] { return !store->isWorking() && context_panel::itemRows(panel).size() >= 1; }, 10'000)
               && QTest::qWaitFor([&] { return !store->isWorking(); }, 10'000);
    };
    ASSERT_TRUE(save(QStringLiteral("two"), QStringLiteral("first line\nsecond line")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::itemRows(panel).size() == 1; }, 10'000));
    // The second item has five lines, three more than the first.
    ASSERT_TRUE(save(QStringLiteral("five"), QStringLiteral("first line\nsecond line\nthird\nfourth\nfifth")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::itemRows(panel).size() == 2; }, 10'000));
    QCoreApplication::processEvents();

    const QList<QLabel *> contents = panel->findChildren<QLabel *>(QStringLiteral("itemContent"));
    ASSERT_EQ(contents.size(), 2);
    // The two-line item's label is the one whose text has exactly one newline; the other belongs
    // to the five-line item.
    QLabel *shortOne = contents[0]->text().count(QLatin1Char('\n')) == 1 ? contents[0] : contents[1];
    QLabel *longOne = shortOne == contents[0] ? contents[1] : contents[0];
    // Both labels get the same size although one holds five lines.
    ASSERT_EQ(shortOne->size(), longOne->size());
    savePng(panel, "context_panel_long_item");
    // Both draw "first line" and "second line" from the top, so both pictures are the same.
    EXPECT_EQ(shortOne->grab().toImage(), longOne->grab().toImage());
    delete alive.data();
}

TEST(ProjectContextPanel, ListsGuidesSyncsSavesMemoriesBuildsCopiesAndDeletes)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Stores stores(relay.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn());
    QTemporaryDir base;
    const QString root = base.path() + "/orvanta-desktop";
    // Character counts include the final newline: this text has 8 + 1 + 51 + 1 = 61.
    ASSERT_TRUE(writeFile(root + "/AGENTS.md", "# Agents\nBuild with cmake and run ctest before every commit.\n"));
    ASSERT_TRUE(writeFile(root + "/README.md", "# Orvanta\nA desktop window for agent approvals.\n"));
    // A guide in a subfolder is found too and listed under its relative path.
    ASSERT_TRUE(writeFile(root + "/docs/architecture.md", "The relay client sends every request.\n"));
    stores.app->setTerminalWorkingDirectory(root);

    auto *panel = new ProjectContextView([app = stores.app.get()] { return app->terminalWorkingDirectory(); },
                                         stores.auth->clientSource());
    QPointer<ProjectContextView> alive(panel);
    panel->show();
    ProjectContextStore *store = panel->store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isLoading(); }, 10'000));
    EXPECT_FALSE(panel->errorCard()->isVisible());
    EXPECT_EQ(context_panel::rootLabel(panel)->toolTip(), root);
    EXPECT_EQ(context_panel::syncedCount(panel)->text(), "0/3 SYNCED");
    // Rows follow the order AGENTS.md, README.md, docs/architecture.md, each as "path · N CHARS ·
    // not synced". README.md has 10 + 38 = 48 characters and docs/architecture.md has 38, counting
    // their final newlines.
    EXPECT_EQ(context_panel::guideRows(panel), (QStringList{"AGENTS.md · 61 CHARS · not synced", "README.md · 48 CHARS · not synced",
                                               "docs/architecture.md · 38 CHARS · not synced"}));
    EXPECT_EQ(context_panel::itemsLabel(panel)->text(), "shared items 0");
    EXPECT_TRUE(context_panel::noItemsText(panel)->isVisible());
    EXPECT_TRUE(context_panel::syncButton(panel)->isEnabled());
    savePng(panel, "context_panel_opened");

    QTest::mouseClick(context_panel::syncButton(panel), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::syncedCount(panel)->text() == "3/3 SYNCED"; }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isWorking(); }, 10'000));
    // The sync saved one item for each of the three guides.
    EXPECT_EQ(context_panel::itemsLabel(panel)->text(), "shared items 3");
    // A synced guide: its path as title and "FILE:" + path as source, in capitals.
    EXPECT_EQ(context_panel::itemRows(panel)[0].mid(0, 2), (QStringList{"AGENTS.MD", "FILE:AGENTS.MD"}));

    // The memory form: both fields must hold something.
    EXPECT_FALSE(context_panel::addButton(panel)->isEnabled());
    // The title alone, padded with spaces, is not enough; neither is content made only of spaces.
    QTest::keyClicks(context_panel::titleField(panel), "  Testing convention ");
    EXPECT_FALSE(context_panel::addButton(panel)->isEnabled());
    context_panel::contentEditor(panel)->setFocus();
    QTest::keyClicks(context_panel::contentEditor(panel), "   ");
    EXPECT_FALSE(context_panel::addButton(panel)->isEnabled());
    QTest::keyClicks(context_panel::contentEditor(panel), "Every build runs ctest.");
    EXPECT_TRUE(context_panel::addButton(panel)->isEnabled());
    // Return in the title field saves nothing (and does not close the panel); only the button does.
    QTest::keyClick(context_panel::titleField(panel), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(store->isWorking());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(store->items().size(), 3);
    // The row widgets are captured so the next step can check they are kept and not rebuilt.
    const QList<QWidget *> itemsBefore = panel->findChildren<QWidget *>("itemRow");
    const QList<QWidget *> guidesBefore = panel->findChildren<QWidget *>("guideRow");
    ASSERT_EQ(itemsBefore.size(), 3);
    QTest::mouseClick(context_panel::addButton(panel), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::itemsLabel(panel)->text() == "shared items 4"; }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isWorking(); }, 10'000));
    // The new item adds its row; the rows already shown keep their widgets.
    const QList<QWidget *> itemsAfter = panel->findChildren<QWidget *>("itemRow");
    EXPECT_EQ(itemsAfter.size(), 4);
    for (QWidget *row : itemsBefore)
        EXPECT_TRUE(itemsAfter.contains(row)) << "an unchanged item row was made anew";
    EXPECT_EQ(panel->findChildren<QWidget *>("guideRow"), guidesBefore) << "the guide rows were made anew";
    EXPECT_EQ(context_panel::titleField(panel)->text(), "");
    EXPECT_EQ(context_panel::contentEditor(panel)->toPlainText(), "");
    // The new row shows the title trimmed and in capitals, an empty source line and the content
    // without its leading spaces.
    EXPECT_EQ(context_panel::itemRows(panel)[3], (QStringList{"TESTING CONVENTION", "", "Every build runs ctest."}));

    // The pack: collapsed at first, the content when expanded, copied as it is.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isWorking(); }, 10'000));
    // The field is cleared first so the query is exactly "build ctest".
    context_panel::queryField(panel)->clear();
    QTest::keyClicks(context_panel::queryField(panel), "build ctest");
    QTest::mouseClick(context_panel::buildButton(panel), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isWorking(); }, 10'000));
    ASSERT_TRUE(context_panel::packRow(panel)->isVisible());
    ASSERT_TRUE(store->pack());
    EXPECT_FALSE(context_panel::packText(panel)->isVisible());
    // The disclosure shows the item count, ITEM for one and ITEMS otherwise, then the character
    // count; with 2 items it reads "2 ITEMS · N CHARS".
    EXPECT_EQ(context_panel::packDisclosure(panel)->text(),
              QStringLiteral("%1 %2 · %3 CHARS")
                  .arg(store->pack()->items.size())
                  .arg(store->pack()->items.size() == 1 ? QStringLiteral("ITEM") : QStringLiteral("ITEMS"))
                  .arg(store->pack()->character_count));
    // The query "build ctest" yields at least two items here.
    EXPECT_GE(store->pack()->items.size(), 2);
    context_panel::packDisclosure(panel)->click();
    EXPECT_TRUE(context_panel::packText(panel)->isVisible());
    // Shown without an empty last line; copied exactly (below).
    EXPECT_EQ(context_panel::packText(panel)->text() + QLatin1Char('\n'), store->pack()->content);
    // The clipboard first gets other text, so a copy must replace it.
    QGuiApplication::clipboard()->setText("something else");
    ASSERT_TRUE(context_panel::copyButton(panel)->isEnabled());
    QTest::mouseClick(context_panel::copyButton(panel), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), store->pack()->content);
    savePng(panel, "context_panel_synced");

    // A query nothing matches: an empty pack cannot be copied.
    context_panel::queryField(panel)->clear();
    QTest::keyClicks(context_panel::queryField(panel), "kubernetes");
    QTest::mouseClick(context_panel::buildButton(panel), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isWorking(); }, 10'000));
    // When nothing matches, the text reads "No matching context." and Copy is disabled.
    EXPECT_EQ(context_panel::packText(panel)->text(), "No matching context.");
    EXPECT_FALSE(context_panel::copyButton(panel)->isEnabled());

    // Deleting asks first; Cancel sends nothing.
    QList<PlainButton *> deletes = context_panel::deleteButtons(panel);
    // Four items: the three synced guides and the new memory.
    ASSERT_EQ(deletes.size(), 4);
    // Each row's DELETE is a dimmed plain button, never disabled.
    for (PlainButton *remove : deletes) {
        EXPECT_EQ(remove->label()->palette().color(QPalette::WindowText), Theme::muted());
        EXPECT_TRUE(remove->isEnabled());
    }
    // The fourth button belongs to the memory, the fourth row.
    QTest::mouseClick(deletes[3], Qt::LeftButton);
    // The alert may appear after the click returns, so both its existence and its visibility are
    // awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::deleteAlert(panel) && context_panel::deleteAlert(panel)->isVisible(); }, testing_support::kPatienceMs));
    EXPECT_EQ(context_panel::deleteAlert(panel)->message(), "This removes the item from the shared project context store.");
    savePng(context_panel::deleteAlert(panel), "context_panel_delete_alert");
    // The alert's buttons are found by object name.
    context_panel::deleteAlert(panel)->findChild<QAbstractButton *>("cancelDelete")->click();
    EXPECT_FALSE(store->pendingDelete());
    EXPECT_EQ(store->items().size(), 4);

    QTest::mouseClick(context_panel::deleteButtons(panel)[3], Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::deleteAlert(panel) && context_panel::deleteAlert(panel)->isVisible(); }, testing_support::kPatienceMs));
    context_panel::deleteAlert(panel)->findChild<QAbstractButton *>("confirmDelete")->click();
    // After confirming, the relay deletes the memory and the list reloads to three items.
    ASSERT_TRUE(QTest::qWaitFor([&] { return context_panel::itemsLabel(panel)->text() == "shared items 3"; }, 10'000));

    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    // The close button deletes the panel, which turns the QPointer null.
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, testing_support::kPatienceMs));
}

TEST(ProjectContextPanel, AnUnreachableRelayStillListsTheGuides)
{
    // Nothing listens on port 1 of the loopback address, so the test never waits for sign-in.
    Stores stores(QUrl("http://127.0.0.1:1/"));
    QTemporaryDir base;
    ASSERT_TRUE(writeFile(base.path() + "/CLAUDE.md", "Claude guide"));
    stores.app->setTerminalWorkingDirectory(base.path());
    ProjectContextView panel([app = stores.app.get()] { return app->terminalWorkingDirectory(); }, stores.auth->clientSource());
    panel.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.store()->isLoading(); }, 10'000));
    // The guide is counted from the disk alone: "Claude guide" has 12 characters.
    EXPECT_EQ(context_panel::guideRows(&panel), QStringList{"CLAUDE.md · 12 CHARS · not synced"});
    EXPECT_TRUE(panel.errorCard()->isVisible());
    // The error card shows its text in capitals.
    EXPECT_EQ(panel.errorCard()->shownText(), panel.errorCard()->shownText().toUpper());
    // Without a project, sync and build are disabled and no pack row shows.
    EXPECT_FALSE(context_panel::syncButton(&panel)->isEnabled());
    EXPECT_FALSE(context_panel::buildButton(&panel)->isEnabled());
    EXPECT_FALSE(context_panel::packRow(&panel)->isVisible());
    savePng(&panel, "context_panel_relay_down");
}

namespace {

/// A relay answering the context panel with the saved items and the pack a test sets.
struct ScriptedContextRelay {
    ScriptedHttpServer server;
    QList<ProjectContextItem> items;
    QString pack;

    ScriptedContextRelay()
    {
        // A registration answers project prj_1 at /src/app. The item list and the pack answer on
        // their paths whatever the method, and the pack lists every item and counts its own
        // characters.
        server.setHandler([this](const RecordedRequest &request) {
            ScriptedResponse response;
            if (request.target == "/v1/projects" && request.method == "POST") {
                response.body = wire::encode(TeskProject{QStringLiteral("prj_1"), QStringLiteral("app"),
                                                         QStringLiteral("/src/app"), QString(), QString()});
            } else if (request.target == "/v1/projects/prj_1/context") {
                response.body = wire::encode(items);
            } else if (request.target == "/v1/projects/prj_1/context/pack") {
                ContextPack answer;
                answer.items = items;
                answer.content = pack;
                answer.character_count = pack.size();
                response.body = wire::encode(answer);
            } else {
                response.status = 404;
                response.body = R"({"error":"not here"})";
            }
            return response;
        });
    }
};

/// The context panel signed in to a scripted relay, opened and loaded.
struct ScriptedPanel {
    std::unique_ptr<AppEnvironment> environment;
    QPointer<ProjectContextView> panel;

    explicit ScriptedPanel(const ScriptedContextRelay &relay)
    {
        environment = testing_support::makeEnvironment({relay.server.baseUrl(), QStringLiteral("tok")});
        AppState *app = environment->app();
        // "/src/app" is the root the relay answers with; the folder is never created.
        app->setTerminalWorkingDirectory(QStringLiteral("/src/app"));
        panel = new ProjectContextView([app] { return app->terminalWorkingDirectory(); }, environment->clientSource());
        panel->show();
    }
    // Through the QPointer the delete does nothing if the panel has already gone.
    ~ScriptedPanel() { delete panel.data(); }

    bool loaded() const
    {
        // Loaded means the load has ended and a pack is present, since the pack comes with the
        // load.
        return QTest::qWaitFor([&] { return !panel->store()->isLoading() && panel->store()->pack(); }, 10'000);
    }
    /// Whether the widget lies within the width the sheet's scrolling column shows.
    bool inView(const QWidget *widget) const
    {
        // The widget's origin is mapped into the viewport. QRect::right() is left + width - 1, so
        // a widget ending exactly at the edge still passes.
        const QWidget *viewport = panel->scrollArea()->viewport();
        const QRect at(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
        return at.left() >= 0 && at.right() < viewport->width();
    }
};

// Appends whole pieces until the length is reached, then cuts: repeated("ab", 5) builds "ababab"
// and truncates it to "ababa". A length of 0 gives "".
QString repeated(const QString &piece, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += piece;
    text.truncate(length);
    return text;
}

} // namespace

// A pack of 300,000 characters expands in the panel, whole, in the sheet's own size.
TEST(ProjectContextPanel, APackOfThreeHundredThousandCharactersShowsWhole)
{
    ScriptedContextRelay relay;
    relay.items = {{QStringLiteral("ctx_1"), QStringLiteral("Guide"), QStringLiteral("Text"), QString(), QString()}};
    relay.pack = repeated(QStringLiteral("## Guide\nBuild with cmake and run ctest before every commit.\n"), 300'000);
    ScriptedPanel shown(relay);
    ASSERT_TRUE(shown.loaded());
    ProjectContextView *panel = shown.panel;
    EXPECT_EQ(context_panel::packDisclosure(panel)->text(), QStringLiteral("1 ITEMS · 300000 CHARS"));
    // The disclosure's label holds the same text, not cut.
    EXPECT_EQ(context_panel::packDisclosure(panel)->findChild<QLabel *>()->text(), context_panel::packDisclosure(panel)->text());

    context_panel::packDisclosure(panel)->click();
    ASSERT_TRUE(context_panel::packText(panel)->isVisible());
    // EXPECT_TRUE on the comparison keeps a failure from printing two 300,000-character strings,
    // which EXPECT_EQ would print.
    EXPECT_TRUE(context_panel::packText(panel)->text() == relay.pack);
    // The panel keeps its own 600 × 660 size however large the pack is.
    EXPECT_EQ(panel->size(), QSize(600, 660));
    // No rule between the header and the column.
    EXPECT_TRUE(panel->findChildren<RuleView *>(Qt::FindDirectChildrenOnly).isEmpty());
    // The copy button stays within the viewport's width after the pack expands.
    EXPECT_TRUE(shown.inView(context_panel::copyButton(panel)));
    QGuiApplication::clipboard()->setText("something else");
    QTest::mouseClick(context_panel::copyButton(panel), Qt::LeftButton);
    EXPECT_TRUE(QGuiApplication::clipboard()->text() == relay.pack);
    savePng(panel, "context_panel_large_pack");
}

// A long unbroken word anywhere in the panel is cut or wrapped: BUILD, COPY PACK and DELETE
// stay within the sheet's width.
TEST(ProjectContextPanel, ALongUnbrokenWordKeepsTheButtonsInTheSheet)
{
    // A word of 30,000 characters with no place to break.
    const QString word = repeated(QStringLiteral("abcdefghij"), 3'000);
    struct Case {
        const char *name;
        ProjectContextItem item;
        QString pack;
    };
    // Each case puts the word in one place and keeps the others short.
    const QList<Case> cases{
        {"in the pack", {"ctx_1", "Guide", "Text", "", ""}, word},
        {"in an item's title", {"ctx_1", word, "Text", "", ""}, "## Guide"},
        {"in an item's text", {"ctx_1", "Guide", word, "", ""}, "## Guide"},
        {"in an item's source", {"ctx_1", "Guide", "Text", "file:" + word, ""}, "## Guide"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedContextRelay relay;
        relay.items = {c.item};
        relay.pack = c.pack;
        ScriptedPanel shown(relay);
        ASSERT_TRUE(shown.loaded());
        ProjectContextView *panel = shown.panel;
        context_panel::packDisclosure(panel)->click();
        QCoreApplication::processEvents();
        // The content is never wider than the viewport, whichever field holds the word.
        EXPECT_LE(panel->content()->width(), panel->scrollArea()->viewport()->width());
        EXPECT_TRUE(shown.inView(context_panel::buildButton(panel)));
        EXPECT_TRUE(shown.inView(context_panel::copyButton(panel)));
        ASSERT_EQ(context_panel::deleteButtons(panel).size(), 1);
        EXPECT_TRUE(shown.inView(context_panel::deleteButtons(panel).first()));
        // The row's first text is the whole title in capitals; any cutting happens in layout and
        // not in the text.
        EXPECT_EQ(context_panel::itemRows(panel).first().first(), Theme::caps(c.item.title));
    }
}

namespace {

RelayStandIn::Options connectedApps()
{
    // Starts the relay with TESK_RELAY_CONNECTED_APPS set to 1 in its environment.
    RelayStandIn::Options options;
    options.extraEnvironment.insert(QStringLiteral("TESK_RELAY_CONNECTED_APPS"), QStringLiteral("1"));
    return options;
}

} // namespace

TEST(IntegrationsScreen, UnconfiguredShowsTheCardAndTheInsights)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Stores stores(relay.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn());
    // The relay here starts without that variable, so connected apps are not configured.
    IntegrationsView view(stores.auth->clientSource());
    view.show();
    // The screen has a fixed 420 × 600 size.
    EXPECT_EQ(view.size(), QSize(420, 600));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.store()->isLoading(); }, 10'000));
    QWidget *content = view.content();
    EXPECT_NE(content->findChild<QWidget *>("notConfiguredCard"), nullptr);
    // The relay's reason, which names what turns them on, not an advice to try again.
    const QLabel *reason = content->findChild<QLabel *>("notConfiguredText");
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().contains("not configured on this relay")) << reason->text().toStdString();
    EXPECT_TRUE(reason->text().contains("TESK_RELAY_CONNECTED_APPS=1")) << reason->text().toStdString();
    EXPECT_FALSE(reason->text().contains("Try again later")) << reason->text().toStdString();
    QWidget *card = content->findChild<QWidget *>("insightsCard");
    ASSERT_NE(card, nullptr);
    // Each metric is found as "metric:" plus its label, with a child named "value". Spend shows
    // dollars with four decimals.
    EXPECT_EQ(card->findChild<QWidget *>("metric:SPEND")->findChild<QLabel *>("value")->text(), "$0.0000");
    EXPECT_EQ(card->findChild<QWidget *>("metric:CONTEXT")->findChild<QLabel *>("value")->text(), "0");
    // With no project registered, the insights suggest registering one.
    EXPECT_NE(card->findChild<QWidget *>("suggestion:register-project"), nullptr);
    EXPECT_EQ(view_testing::errorCardText(&view), QString());
    savePng(&view, "integrations_unconfigured");
}

// A relay that gives no reason (or a blank one) gets the general text.
TEST(IntegrationsScreen, WithoutTheRelaysReasonTheGeneralTextShows)
{
    const QString general = QStringLiteral("Connected apps are not available right now. Try again later.");
    // No reason, or one of only whitespace, gives the general text; any other reason is shown as
    // given.
    EXPECT_EQ(IntegrationsView::notConfiguredText(std::nullopt), general);
    EXPECT_EQ(IntegrationsView::notConfiguredText(QStringLiteral(" ")), general);
    EXPECT_EQ(IntegrationsView::notConfiguredText(QStringLiteral("off here")), "off here");
}

TEST(IntegrationsScreen, ConnectingGoesThroughTheRelaysPageAndEndsConnected)
{
    RelayStandIn relay(connectedApps());
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Stores stores(relay.baseUrl());
    ASSERT_TRUE(stores.waitSignedIn());
    // Something to count in the insights.
    const QString token = *stores.auth->client()->token();
    // One registered project with no context gives the empty-context suggestion checked below.
    relay.request("POST", "v1/projects", R"({"name":"app","root_path":"/src/app"})", token);

    QNetworkAccessManager browser;
    QList<int> pageStatuses;
    IntegrationsView::Options options;
    options.store.refreshDelay = 100ms;
    // Fetches the page synchronously in a nested event loop, which keeps serving the view and its
    // timers meanwhile. Each page's status is recorded and the reply deleted.
    options.openUrl = [&](const QUrl &url) {
        // The browser opens the page while the screen waits for its refresh.
        QNetworkReply *reply = browser.get(QNetworkRequest(url));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        pageStatuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        delete reply;
    };
    IntegrationsView view(stores.auth->clientSource(), options);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.store()->isLoading(); }, 10'000));
    PlainButton *github = integrations::connectButton(&view, "github");
    ASSERT_NE(github, nullptr);
    EXPECT_EQ(github->text(), "CONNECT");
    EXPECT_TRUE(github->isEnabled());
    EXPECT_NE(view.content()->findChild<QWidget *>("suggestion:empty-context"), nullptr);
    savePng(&view, "integrations_configured");
    QPointer<QWidget> insights = view.content()->findChild<QWidget *>("insightsCard");
    ASSERT_TRUE(insights);

    QTest::mouseClick(github, Qt::LeftButton);
    github = integrations::connectButton(&view, "github");
    // While connecting, the button reads "…" and is disabled.
    EXPECT_EQ(github->text(), "…");
    EXPECT_EQ(view.content()->findChild<QWidget *>("insightsCard"), insights.data())
        << "the insights, unchanged, keep their card while the connection starts";
    EXPECT_FALSE(github->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.store()->connectingToolkit(); }, 10'000));
    // The relay's page was opened exactly once and answered 200.
    EXPECT_EQ(pageStatuses, QList<int>{200});
    github = integrations::connectButton(&view, "github");
    EXPECT_EQ(github->text(), "CONNECTED");
    EXPECT_FALSE(github->isEnabled());
    // Another toolkit is left untouched by this connection.
    EXPECT_EQ(integrations::connectButton(&view, "slack")->text(), "CONNECT");
    EXPECT_EQ(view_testing::errorCardText(&view), QString());
    savePng(&view, "integrations_connected");
}

// A toolkit whose name and text are long words with no place to break: CONNECT stays within reach
// and nothing is wider than the sheet.
TEST(IntegrationsScreen, ALongUnbrokenWordKeepsConnectWithinReach)
{
    ScriptedHttpServer server;
    ComposioToolkit toolkit;
    toolkit.slug = QStringLiteral("github");
    toolkit.name = unbroken(QStringLiteral("GITHUBENTERPRISE"), 120);
    toolkit.description = unbroken(QStringLiteral("issuespullrequestsreviews"), 600);
    // serveByPath answers each listed path with its status and body. The status reports one
    // configured toolkit, and there are no connections.
    serveByPath(server, {{"v1/composio/status", {200, R"({"configured":true,"toolkits":["github"]})"}},
                         {"v1/insights", {200, wire::encode(Insights{})}},
                         {"v1/composio/toolkits", {200, wire::encode(QList<ComposioToolkit>{toolkit})}},
                         {"v1/composio/connections", {200, "[]"}}});
    QSettings().clear();
    QSettings().setValue("relayURL", server.baseUrl().toString());
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    AuthStore::Options options;
    // Bootstrap is off and the token is set by hand, so the view has a client with a token without
    // any sign-in requests.
    options.bootstrapOnCreation = false;
    AuthStore auth(options);
    auth.client()->setToken(QStringLiteral("token"));
    IntegrationsView view(auth.clientSource());
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.store()->isLoading(); }, 10'000));
    QCoreApplication::processEvents();
    ASSERT_NE(integrations::connectButton(&view, "github"), nullptr);
    savePng(&view, "integrations_long_word");
    // buttonsOutOfReach names each button outside the viewport, and the failure message lists
    // them.
    const QStringList outOfReach = view_testing::buttonsOutOfReach(view.scrollArea());
    EXPECT_TRUE(outOfReach.isEmpty()) << outOfReach.join(", ").toStdString();
    EXPECT_LE(view.content()->width(), view.scrollArea()->viewport()->width());
}

TEST(IntegrationsScreen, ConnectLabels)
{
    // A connected toolkit reads CONNECTED, even while connecting.
    EXPECT_EQ(IntegrationsView::connectLabel(true, false, QStringLiteral("ACTIVE")), "CONNECTED");
    EXPECT_EQ(IntegrationsView::connectLabel(true, true, QStringLiteral("ACTIVE")), "CONNECTED");
    // Connecting without a connection reads "…".
    EXPECT_EQ(IntegrationsView::connectLabel(false, true, std::nullopt), "…");
    // Any status text without a connection, even lowercase or empty, reads RETRY; only a missing
    // status reads CONNECT.
    EXPECT_EQ(IntegrationsView::connectLabel(false, false, QStringLiteral("active")), "RETRY");
    EXPECT_EQ(IntegrationsView::connectLabel(false, false, QString()), "RETRY");
    EXPECT_EQ(IntegrationsView::connectLabel(false, false, std::nullopt), "CONNECT");
    // Spend has a dollar sign and four decimals: 1.5 becomes "$1.5000".
    EXPECT_EQ(IntegrationsView::spendText(0), "$0.0000");
    EXPECT_EQ(IntegrationsView::spendText(1.5), "$1.5000");
}
