// The settings sheet: its bindings into AppState and AuthStore, the Improve automation loaded and
// changed through the relay (a scripted one), the project folder field and sign-out.

#include "support/ViewTesting.h"

#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "auth/views/OnboardingView.h"
#include "improve/ImproveSettingsStore.h"
#include "platform/KeychainBackend.h"
#include "shell/AppState.h"
#include "shell/MockClient.h"
#include "app/MainWindow.h"
#include "shell/views/RootView.h"
#include "providers/ProviderConfigurationStore.h"
#include "providers/views/ProviderEditorView.h"
#include "providers/views/ProviderSetupView.h"
#include "presets/views/ClassifierManagementView.h"
#include "presets/views/PresetManagementView.h"
#include "routing/views/GatewayAccessView.h"
#include "shell/views/SettingsView.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestEnvironment.h"
#include "support/TerminalProbes.h"
#include "support/Patience.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

using namespace view_testing;

namespace {

// Builds the relay's compact JSON answer for the Improve settings, with open_suggestions always 0.
// For example, (true, 6) gives {"automatic":true,"cadence_hours":6,"open_suggestions":0}.
QByteArray improveAnswer(bool automatic, int cadence)
{
    return QJsonDocument(QJsonObject{{"automatic", automatic}, {"cadence_hours", cadence}, {"open_suggestions", 0}})
        .toJson(QJsonDocument::Compact);
}

// Wires one settings sheet to a scripted relay. The sheet is parented to a plain 320 x 480 main
// window that also carries the terminal drawer. automatic and cadence are the relay's stored
// Improve state, and a nonzero failStatus makes every POST fail with that status.
struct Fixture {
    ScriptedHttpServer relay;
    std::unique_ptr<AppEnvironment> environment;
    AppState *app = nullptr;
    AuthStore *auth = nullptr;
    // Made at construction and reset by hand in the destructor, so it goes before mainWindow, the
    // window it is attached to. Declared earlier, it would otherwise outlive mainWindow.
    std::unique_ptr<TerminalDrawerController> drawer = std::make_unique<TerminalDrawerController>();
    std::unique_ptr<QWidget> mainWindow = std::make_unique<QWidget>();
    // A QPointer, so tests can see the sheet become null once a deferred delete has run.
    QPointer<SettingsView> sheet;
    bool automatic = false;
    int cadence = 24;
    int failStatus = 0;

    Fixture()
    {
        // A failing POST returns failStatus and an error body, and leaves the stored state alone,
        // so the reload that follows still sees the old values. Any other POST merges only the
        // keys it carries. Every request, GET or POST, gets the current state back. With automatic
        // true, posting {"cadence_hours":6} answers automatic true, cadence 6.
        relay.setHandler([this](const RecordedRequest &request) {
            ScriptedResponse response;
            if (request.method == "POST" && failStatus) {
                response.status = failStatus;
                response.body = R"({"error":{"message":"improve is paused"}})";
                return response;
            }
            if (request.method == "POST") {
                const QJsonObject body = QJsonDocument::fromJson(request.body).object();
                // The current value is the default, so a body without this key, or with a non-bool
                // value, keeps what was stored.
                automatic = body.value("automatic").toBool(automatic);
                cadence = body.value("cadence_hours").toInt(cadence);
            }
            response.body = improveAnswer(automatic, cadence);
            return response;
        });
        // The token "tok" here is what the tests later expect to see as the "Bearer tok"
        // authorization header.
        environment = testing_support::makeEnvironment({relay.baseUrl(), QStringLiteral("tok")});
        app = environment->app();
        auth = environment->auth();
        environment->setDrawer(drawer.get());
        mainWindow->resize(320, 480);
        mainWindow->show();
        drawer->attach(mainWindow.get());
        // The sheet is parented to mainWindow, so it would also die with it. The destructor still
        // deletes it first, before the drawer goes.
        sheet = makeSheet();
    }
    /// The sheet as the root view makes it.
    SettingsView *makeSheet() const
    {
        // Each call makes a new, unshown sheet. The caller stores it in sheet or deletes it.
        return new SettingsView(app, auth, environment->improveSettings(), environment->relayProcess(),
                                mainWindow.get());
    }
    // Deleting a QPointer's data when it is already null does nothing, so a test may delete the
    // sheet itself beforehand.
    ~Fixture()
    {
        delete sheet.data();
        drawer.reset();
    }
    // The store belongs to the environment, not to any sheet, so its state survives a sheet being
    // deleted.
    ImproveSettingsStore *improve() const { return environment->improveSettings(); }
    /// A part of the sheet by its object name.
    template<class T = QWidget>
    T *part(const QString &name) const
    {
        // A missing part records a test failure but still returns null. Callers that dereference
        // the result crash after that failure rather than stopping cleanly.
        return child<T>(sheet.data(), name);
    }
    // The spy exists before open() so the settled signal from the load that open() starts is
    // counted. Returns false if no settle arrives within kPatienceMs.
    bool showAndLoad()
    {
        QSignalSpy settled(improve(), &ImproveSettingsStore::settled);
        sheet->open();
        return settled.wait(testing_support::kPatienceMs);
    }
    // Parses every recorded POST body in the order sent. Tests compare these with exact objects,
    // so any extra key in a body fails them.
    QList<QJsonObject> posted() const
    {
        QList<QJsonObject> bodies;
        for (const RecordedRequest &r : relay.requests()) {
            if (r.method == "POST")
                bodies.append(QJsonDocument::fromJson(r.body).object());
        }
        return bodies;
    }
    // Each GET to the relay is one Improve load, so this is the load count.
    int gets() const
    {
        int n = 0;
        for (const RecordedRequest &r : relay.requests())
            n += r.method == "GET" ? 1 : 0;
        return n;
    }
};

// Opening the sheet sends one GET to /v1/improve/settings with the session token. With the
// fixture's defaults (automatic off), the switch is unchecked but enabled, the cadence box is
// hidden, and no error shows.
TEST(SettingsView, ShowsEverySectionAndLoadsImproveOnShow)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    // The load is the first thing that reaches the relay; nothing is sent before the sheet opens.
    EXPECT_EQ(f.relay.requests().first().target, "/v1/improve/settings");
    EXPECT_EQ(f.relay.requests().first().headers.value("authorization"), "Bearer tok");
    ASSERT_TRUE(f.improve()->settings());
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isChecked());
    EXPECT_TRUE(f.part<QCheckBox>("improveAutomatic")->isEnabled());
    EXPECT_FALSE(f.part<QComboBox>("improveCadence")->isVisibleTo(f.sheet));
    EXPECT_FALSE(f.part<QLabel>("improveError")->isVisibleTo(f.sheet));
    EXPECT_EQ(f.part<QLineEdit>("relayURL")->text(), f.relay.baseUrl().toString());
    ASSERT_NE(f.part<QLabel>("relayEnvPath"), nullptr);
    EXPECT_EQ(f.part<QLabel>("relayEnvPath")->text(),
              QDir(f.environment->relayProcess()->applicationSupportURL().toLocalFile()).filePath("relay.env"));
    EXPECT_TRUE(f.part("hostedRelay")->isVisibleTo(f.sheet));
    EXPECT_TRUE(f.part<QCheckBox>("alwaysOnTop")->isChecked());
    EXPECT_EQ(f.part<QLineEdit>("workingDirectory")->text(), f.app->terminalWorkingDirectory());
    // The sheet keeps 380 x 560 even though its parent window is only 320 x 480.
    EXPECT_EQ(f.sheet->size(), QSize(380, 560));
    savePicture(f.sheet, "settings");
}

TEST(SettingsView, IsAKitSheetOfItsSizeWithItsSectionsInAScrollingColumnAndDoneUnder)
{
    Fixture f;
    Sheet *sheet = f.sheet.data();
    EXPECT_EQ(sheet->size(), QSize(380, 560));
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("settings"));
    // "Done" closes it; the header has no button of its own.
    EXPECT_EQ(sheet->closeButton(), nullptr);
    ASSERT_TRUE(f.showAndLoad());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, testing_support::kPatienceMs));

    // The five sections, in order, in the scrolling column, 12 below its top and 16 apart.
    QScrollArea *scroll = sheet->scrollArea();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QList<QLabel *> titles;
    // Titles are searched only among LabelText widgets inside the scrolling column. If a title
    // appeared twice, the last match would win.
    for (const char *title : {"relay", "interrupt queue", "window", "improve loop", "cli"}) {
        QLabel *found = nullptr;
        for (auto *label : scroll->widget()->findChildren<LabelText *>())
            if (label->text() == QLatin1String(title))
                found = label;
        ASSERT_NE(found, nullptr) << title;
        titles << found;
    }
    // Maps into the column widget's coordinates, so the depth of nested layouts does not change
    // the measured top.
    const auto top = [&](QWidget *w) { return w->mapTo(scroll->widget(), QPoint(0, 0)).y(); };
    EXPECT_EQ(top(titles.first()), 12);
    for (int i = 1; i < titles.size(); ++i)
        EXPECT_GT(top(titles[i]), top(titles[i - 1])) << i;
    // Climbs from each title to the column's direct child, its section box, so the 16 px gap is
    // measured between sections and not between titles.
    QWidget *firstSection = titles[0]->parentWidget();
    while (firstSection->parentWidget() != scroll->widget())
        firstSection = firstSection->parentWidget();
    QWidget *secondSection = titles[1]->parentWidget();
    while (secondSection->parentWidget() != scroll->widget())
        secondSection = secondSection->parentWidget();
    EXPECT_EQ(top(secondSection) - (top(firstSection) + firstSection->height()), 16);

    // "Done" stays in view under the column, 10 below it, at the leading edge.
    auto *done = f.part<QAbstractButton>("done");
    // Kept outside the scroll area, so scrolling never hides it.
    EXPECT_FALSE(scroll->isAncestorOf(done));
    const int scrollBottom = scroll->mapTo(sheet, QPoint(0, scroll->height())).y();
    EXPECT_EQ(done->mapTo(sheet, QPoint(0, 0)).y() - scrollBottom, 10);
    EXPECT_EQ(done->mapTo(sheet, QPoint(0, 0)).x(), 12);
    // The bottom of Done sits at 548, which is 560 minus the 12 px margin.
    EXPECT_EQ(done->mapTo(sheet, QPoint(0, done->height())).y(), 560 - 12);
}

// Escape closes the sheet and still applies the folder typed without Return. The sheet is then
// scheduled for deletion.
TEST(SettingsView, EscapeClosesTheSheetWhichGoesTakingThePendingFolder)
{
    Fixture f;
    f.sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.sheet.data(), testing_support::kPatienceMs));
    const QString folder = QDir::homePath() + "/work/escaped";
    f.part<QLineEdit>("workingDirectory")->selectAll();
    QTest::keyClicks(f.part<QLineEdit>("workingDirectory"), folder);
    QTest::keyClick(f.sheet.data(), Qt::Key_Escape);
    EXPECT_EQ(f.app->terminalWorkingDirectory(), folder);
    // Runs pending deleteLater calls now, so the QPointer turns null if closing scheduled the
    // sheet's deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(f.sheet.isNull());
}

// "Open Configuration Folder" on a desktop with no program to open folders says so and names the
// folder.
TEST(SettingsView, OpeningTheConfigurationFolderWithoutALauncherSaysSo)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    auto *open = child<QAbstractButton>(f.sheet.data(), "openConfigurationFolder");
    auto *failed = child<QLabel>(f.sheet.data(), "openFolderFailed");
    // The failure label stays hidden until an open has been tried.
    EXPECT_FALSE(failed->isVisibleTo(f.sheet.data()));

    // The offscreen platform has no launcher: opening fails.
    click(open);
    EXPECT_TRUE(failed->isVisibleTo(f.sheet.data()));
    EXPECT_TRUE(failed->text().contains(f.environment->relayProcess()->applicationSupportURL().toLocalFile()))
        << failed->text().toStdString();
}

// On Linux the texts name the desktop keyring and "this computer", never macOS things.
struct LinuxTextsCase {
    // Used only as the test name suffix and in failure messages.
    const char *name;
    // Returns either the fixture's own sheet or a new one parented to mainWindow. The test deletes
    // only the latter.
    std::function<QWidget *(Fixture &)> open;
    // Must appear somewhere among the sheet's label texts.
    QString names;   // a text the sheet shows in their place
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const LinuxTextsCase &c, std::ostream *os) { *os << c.name; }

class LinuxTexts : public testing::TestWithParam<LinuxTextsCase> {};

TEST_P(LinuxTexts, NameNoMacOSThings)
{
    Fixture f;
    // Each case builds its sheet against the same kind of fixture, so they share the relay and
    // environment setup.
    QWidget *sheet = GetParam().open(f);
    ASSERT_NE(sheet, nullptr);
    sheet->show();
    QCoreApplication::processEvents();
    QStringList texts;   // shown now or on expanding a section
    // findChildren ignores visibility, so text in collapsed sections is checked as well.
    for (QLabel *label : sheet->findChildren<QLabel *>())
        texts << label->text();
    const QString all = texts.join(QLatin1Char('\n'));
    for (const char *mac : {"macOS", "Keychain", "this Mac", "app bundle", "Finder"})
        EXPECT_FALSE(all.contains(QLatin1String(mac))) << mac << " in " << GetParam().name;
    EXPECT_TRUE(all.contains(GetParam().names)) << all.toStdString();
    // The fixture's own sheet is left to the fixture's destructor, which deletes it.
    if (sheet != f.sheet.data())
        delete sheet;
}

// The generator turns each case's name into the test name suffix. gtest accepts only letters,
// digits and underscores there, hence "provider_editor".
INSTANTIATE_TEST_SUITE_P(
    Sheets, LinuxTexts,
    testing::Values(
        LinuxTextsCase{"settings", [](Fixture &f) -> QWidget * { return f.sheet.data(); },
                       QStringLiteral("outside the installed program")},
        LinuxTextsCase{"providers",
                       [](Fixture &f) -> QWidget * { return new ProviderSetupView(f.auth, f.mainWindow.get()); },
                       QStringLiteral("desktop keyring (Secret Service)")},
        LinuxTextsCase{"provider_editor",
                       [](Fixture &f) -> QWidget * {
                           // The store is parented to the main window, so it is freed with the
                           // window and not with the editor.
                           auto *store = new ProviderConfigurationStore(f.mainWindow.get());
                           return new ProviderEditorView(store, std::nullopt, f.mainWindow.get());
                       },
                       QStringLiteral("Stored in the desktop keyring")},
        LinuxTextsCase{"gateway_keys",
                       [](Fixture &f) -> QWidget * {
                           return new GatewayAccessView(f.auth->clientSource(), f.mainWindow.get());
                       },
                       QStringLiteral("stays on this computer")}),
    [](const auto &info) { return std::string(info.param.name); });

// A click posts only {"automatic": true}. Until the relay answers, the switch keeps showing the
// old state and is disabled. The answer then checks it and reveals the cadence box at the
// fixture's 24 hours, "once a day".
TEST(SettingsView, TheSwitchSendsOnlyAutomaticAndShowsTheRelaysAnswer)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    QSignalSpy settled(f.improve(), &ImproveSettingsStore::settled);
    f.part<QCheckBox>("improveAutomatic")->click();
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isChecked()); // shows the relay's state until it answers
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isEnabled());
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    ASSERT_EQ(f.posted().size(), 1);
    EXPECT_EQ(f.posted().first(), QJsonObject({{"automatic", true}}));
    EXPECT_TRUE(f.part<QCheckBox>("improveAutomatic")->isChecked());
    ASSERT_TRUE(f.part<QComboBox>("improveCadence")->isVisibleTo(f.sheet));
    EXPECT_EQ(f.part<QComboBox>("improveCadence")->currentText(), "once a day");
    savePicture(f.sheet, "settings-improve-on");

    // setCurrentIndex does not emit activated, which Qt sends only on a user's choice. The test
    // emits it by hand because the sheet sends the change on activated.
    f.part<QComboBox>("improveCadence")->setCurrentIndex(1);
    Q_EMIT f.part<QComboBox>("improveCadence")->activated(1);
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    ASSERT_EQ(f.posted().size(), 2);
    // Only the cadence is sent. Index 1 stands for 6 hours, which the relay echoes back and the
    // box then shows.
    EXPECT_EQ(f.posted().last(), QJsonObject({{"cadence_hours", 6}}));
    EXPECT_EQ(f.part<QComboBox>("improveCadence")->currentText(), "every 6 hours");
}

// The relay reports automatic on with 5 hours, which is not one of the choices. The box is shown
// because automatic is on, but it selects no entry (index -1).
TEST(SettingsView, AnUnlistedCadenceSelectsNothing)
{
    Fixture f;
    f.automatic = true;
    f.cadence = 5;
    ASSERT_TRUE(f.showAndLoad());
    EXPECT_TRUE(f.part<QComboBox>("improveCadence")->isVisibleTo(f.sheet));
    EXPECT_EQ(f.part<QComboBox>("improveCadence")->currentIndex(), -1);
}

TEST(SettingsView, AFailedChangeShowsTheErrorAndReloads)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    // Set only after the first load, so the load succeeds and just the change fails.
    f.failStatus = 503;
    QSignalSpy settled(f.improve(), &ImproveSettingsStore::settled);
    f.part<QCheckBox>("improveAutomatic")->click();
    // The reload settles first, then the change itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.improve()->isBusy() && settled.size() >= 2; }, testing_support::kPatienceMs));
    EXPECT_EQ(f.improve()->error(), QString("improve is paused"));
    EXPECT_TRUE(f.part<QLabel>("improveError")->isVisibleTo(f.sheet));
    // The store keeps the relay's message as sent; the label shows it in capitals.
    EXPECT_EQ(f.part<QLabel>("improveError")->text(), "IMPROVE IS PAUSED");
    // One GET for the first load and one for the reload after the failure.
    EXPECT_EQ(f.gets(), 2);
    // The reload brought back automatic off, because the failing POST did not touch the stored
    // state.
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isChecked());
    EXPECT_TRUE(f.part<QCheckBox>("improveAutomatic")->isEnabled());
    savePicture(f.sheet, "settings-improve-error");
}

// A new sheet clears the store's settings and error as it is built, leaves the switch disabled
// until a load arrives, and loads exactly once more on open.
TEST(SettingsView, PresentingTheSheetAgainStartsOverAndLoadsAgain)
{
    // The Improve settings outlive the sheet in their store; a new sheet still starts from nothing
    // known and no error.
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    f.failStatus = 503;
    QSignalSpy settled(f.improve(), &ImproveSettingsStore::settled);
    f.part<QCheckBox>("improveAutomatic")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.improve()->isBusy() && settled.size() >= 2; }, testing_support::kPatienceMs));
    ASSERT_TRUE(f.improve()->error());
    // Deleted directly, so the store still holds the error at this point; the new sheet's
    // constructor is what clears it.
    delete f.sheet.data();

    f.sheet = f.makeSheet();
    EXPECT_FALSE(f.improve()->settings());
    EXPECT_FALSE(f.improve()->error());
    EXPECT_FALSE(f.part<QLabel>("improveError")->isVisibleTo(f.sheet));
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isEnabled());
    const int loadsBefore = f.gets();
    ASSERT_TRUE(f.showAndLoad());
    EXPECT_EQ(f.gets(), loadsBefore + 1);
    ASSERT_TRUE(f.improve()->settings());
    EXPECT_TRUE(f.part<QCheckBox>("improveAutomatic")->isEnabled());
    EXPECT_FALSE(f.part<QLabel>("improveError")->isVisibleTo(f.sheet));
}

// When the relay answers 500 to the load, settled still arrives but no settings are kept. The
// switch stays off and disabled, and, unlike a failed change, no error label shows.
TEST(SettingsView, AFailedLoadLeavesTheSwitchOffAndDisabled)
{
    Fixture f;
    f.relay.respond(500, "{}");
    ASSERT_TRUE(f.showAndLoad());
    EXPECT_FALSE(f.improve()->settings());
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isChecked());
    EXPECT_FALSE(f.part<QCheckBox>("improveAutomatic")->isEnabled());
    EXPECT_FALSE(f.part<QComboBox>("improveCadence")->isVisibleTo(f.sheet));
    EXPECT_FALSE(f.part<QLabel>("improveError")->isVisibleTo(f.sheet));
}

TEST(SettingsView, QueueFieldsBindToAppState)
{
    Fixture f;
    f.sheet->open();
    // Each keystroke goes straight into AppState and QSettings. The "x" lands after the field's
    // existing text.
    QTest::keyClicks(f.part<QLineEdit>("baseURL"), "x");
    EXPECT_EQ(f.app->baseURLString(), "http://127.0.0.1:8787/x");
    EXPECT_EQ(QSettings().value("baseURL").toString(), "http://127.0.0.1:8787/x");
    // Editing does not connect; client stays null until Reconnect is pressed.
    EXPECT_EQ(f.app->client(), nullptr); // editing does not reconnect
    f.part<QLineEdit>("baseURL")->selectAll();
    // Replaces the field with the scripted relay's URL, so Reconnect targets a live server.
    QTest::keyClicks(f.part<QLineEdit>("baseURL"), f.relay.baseUrl().toString());
    QTest::keyClicks(f.part<QLineEdit>("token"), "secret");
    EXPECT_EQ(f.app->token(), "secret");
    // The token field masks what is typed.
    EXPECT_EQ(f.part<QLineEdit>("token")->echoMode(), QLineEdit::Password);
    QTest::mouseClick(f.part<QAbstractButton>("reconnect"), Qt::LeftButton);
    ASSERT_NE(f.app->client(), nullptr);

    // Demo mode hides the hosted-relay fields and connects the demo queue.
    f.part<QCheckBox>("useMock")->click();
    EXPECT_TRUE(f.app->useMock());
    EXPECT_NE(dynamic_cast<MockClient *>(f.app->client()), nullptr);
    EXPECT_FALSE(f.part("hostedRelay")->isVisibleTo(f.sheet));
    // alwaysOnTop starts checked (see the first test), so one click turns it off.
    f.part<QCheckBox>("alwaysOnTop")->click();
    EXPECT_FALSE(f.app->alwaysOnTop());
}

// Unlike the project folder, the relay URL is written to AuthStore and QSettings on every
// keystroke.
TEST(SettingsView, TheRelayURLFollowsEveryEdit)
{
    Fixture f;
    f.sheet->open();
    f.part<QLineEdit>("relayURL")->selectAll();
    QTest::keyClicks(f.part<QLineEdit>("relayURL"), "http://127.0.0.1:1/");
    EXPECT_EQ(f.auth->relayURLString(), "http://127.0.0.1:1/");
    EXPECT_EQ(QSettings().value("relayURL").toString(), "http://127.0.0.1:1/");
}

// Typing neither applies the folder nor creates anything. Return applies it, creates the directory
// and stores it in QSettings, and Done applies an edit that is still pending.
TEST(SettingsView, TheProjectFolderIsTakenWhenTheEditIsFinished)
{
    Fixture f;
    f.sheet->open();
    const QString target = QDir::homePath() + "/work/alpha";
    f.part<QLineEdit>("workingDirectory")->selectAll();
    QTest::keyClicks(f.part<QLineEdit>("workingDirectory"), target);
    // No half-typed folder was created on the way.
    EXPECT_FALSE(QDir(QDir::homePath() + "/w").exists());
    EXPECT_FALSE(QDir(QDir::homePath() + "/work/alph").exists());
    EXPECT_NE(f.app->terminalWorkingDirectory(), target);
    QTest::keyClick(f.part<QLineEdit>("workingDirectory"), Qt::Key_Return);
    EXPECT_EQ(f.app->terminalWorkingDirectory(), target);
    EXPECT_TRUE(QDir(target).exists());
    EXPECT_EQ(QSettings().value("terminalWorkingDirectory").toString(), target);

    // Closing the sheet takes a pending edit too.
    const QString other = QDir::homePath() + "/work/beta";
    f.part<QLineEdit>("workingDirectory")->selectAll();
    QTest::keyClicks(f.part<QLineEdit>("workingDirectory"), other);
    QTest::mouseClick(f.part<QAbstractButton>("done"), Qt::LeftButton);
    EXPECT_EQ(f.app->terminalWorkingDirectory(), other);
}

// The fixture's sheet is deleted first, so findChild finds only the one the root view makes. The
// helper returns false, rather than failing, when onboarding is not shown over the settings sheet
// or has no terminal button.
TEST(SettingsView, ConnectCLIsOpensOnboardingWhoseTerminalButtonOpensTheDrawerOnce)
{
    // The sheet as the root view presents it: the onboarding sheet is the root view's, shown over
    // the settings sheet.
    Fixture f;
    delete f.sheet.data();
    const std::unique_ptr<RootView> mainView = makeMainWindow(f.environment.get());
    RootView &root = *mainView;
    root.resize(320, 480);
    root.show();
    root.showSettings();
    f.sheet = root.findChild<SettingsView *>();
    ASSERT_NE(f.sheet, nullptr);
    // "Connect CLIs", then the onboarding sheet's terminal button (which closes that sheet).
    const auto openTerminal = [&] {
        // Flushes deferred deletes, so an onboarding sheet closed in an earlier round is gone
        // before findChild looks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::mouseClick(f.part<QAbstractButton>("connectCLIs"), Qt::LeftButton);
        QDialog *onboarding = root.findChild<OnboardingView *>();
        // Onboarding must be visible and parented to the settings sheet, not to the root view
        // itself.
        if (!onboarding || !onboarding->isVisible() || onboarding->parentWidget() != f.sheet.data())
            return false;
        auto *button = onboarding->findChild<QAbstractButton *>(QStringLiteral("openTerminalButton"));
        if (!button)
            return false;
        button->click();
        return true;
    };
    ASSERT_TRUE(openTerminal());
    ASSERT_TRUE(f.drawer->isOpen());
    // The folder recorded is the one the drawer's shells were started in.
    const QString folder = f.environment->app()->terminalWorkingDirectory();
    EXPECT_EQ(f.drawer->sessionDirectory(), folder);
    // Remembered so later rounds can show that the same drawer window is reused.
    QWidget *window = terminal_probes::drawerWindow();
    // A second request while the drawer is open changes nothing.
    ASSERT_TRUE(openTerminal()); // already open: nothing
    EXPECT_EQ(terminal_probes::drawerWindow(), window);
    f.drawer->hide();
    // After hide, the drawer opens again with the same window and the same session folder.
    ASSERT_TRUE(openTerminal()); // shown again with the same terminals
    EXPECT_TRUE(f.drawer->isOpen());
    EXPECT_EQ(terminal_probes::drawerWindow(), window);
    EXPECT_EQ(f.drawer->sessionDirectory(), folder);
}

// Signing out returns the auth state to needsEmail, clears the client's token, and closes the
// sheet.
TEST(SettingsView, SignOutSignsOutAndCloses)
{
    Fixture f;
    f.sheet->open();
    QPointer<SettingsView> sheet = f.sheet.data();
    QTest::mouseClick(f.part<QAbstractButton>("signOut"), Qt::LeftButton);
    EXPECT_EQ(f.auth->state().kind, AuthStore::State::Kind::needsEmail);
    EXPECT_FALSE(f.auth->client()->token());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The sheet may either be deleted or only hidden; both count as closed.
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
}

} // namespace

TEST(SettingsView, ConfigureAPIProvidersOpensTheProviderSheetOverTheSettings)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    QAbstractButton *button = f.part<QAbstractButton>("configureProviders");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Configure API Providers…"));
    button->click();
    // Found as a child of the settings sheet, which is what places the provider sheet over the
    // settings.
    QPointer<QDialog> providers = f.sheet->findChild<ProviderSetupView *>();
    ASSERT_TRUE(providers);
    EXPECT_EQ(providers->objectName(), QStringLiteral("providerSetupSheet"));
    EXPECT_EQ(providers->parentWidget(), f.sheet.data());
    EXPECT_TRUE(providers->isVisible());
    providers->reject();
    // A QPointer clears only on destruction, so this checks that rejecting frees the sheet and
    // does not just hide it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !providers; }, testing_support::kPatienceMs));
    EXPECT_FALSE(f.sheet->findChild<ProviderSetupView *>());
}

// Each click makes a new gateway key sheet that loads through the shared client with the session
// token. After the first is closed and destroyed, the second starts with no keys.
TEST(SettingsView, ManageGatewayKeysPresentsANewKeySheetEachTime)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    QAbstractButton *button = f.part<QAbstractButton>("manageGatewayKeys");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Manage Gateway API Keys…"));
    click(button);
    // The sheet may appear only after events run, so this polls instead of looking once.
    ASSERT_TRUE(QTest::qWaitFor([&f] { return f.sheet->findChild<GatewayAccessView *>() != nullptr; }, testing_support::kPatienceMs));
    QPointer<GatewayAccessView> first = f.sheet->findChild<GatewayAccessView *>();
    // Its load goes through the shared client, with the session token.
    ASSERT_TRUE(QTest::qWaitFor(
        [&f] {
            for (const RecordedRequest &r : f.relay.requests()) {
                if (r.target == "/v1/router/api-keys" && r.headers.value("authorization") == "Bearer tok")
                    return true;
            }
            return false;
        }, testing_support::kPatienceMs));
    first->close();
    // The second click must not find the first sheet still alive.
    ASSERT_TRUE(QTest::qWaitFor([&first] { return first.isNull(); }, testing_support::kPatienceMs));
    click(button);
    ASSERT_TRUE(QTest::qWaitFor([&f] { return f.sheet->findChild<GatewayAccessView *>() != nullptr; }, testing_support::kPatienceMs));
    EXPECT_TRUE(f.sheet->findChild<GatewayAccessView *>()->store()->keys().isEmpty());
}

TEST(SettingsView, PresetAndClassifierButtonsOpenTheirSheetsOverTheSettings)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    // Each row holds a button, its label, a finder for the sheet it opens, and that sheet's object
    // name.
    const struct {
        QAbstractButton *button;
        QString title;
        std::function<QDialog *()> sheet;
        QString name;
    } cases[] = {
        {f.part<QAbstractButton>("managePresets"), QStringLiteral("Manage Agent Presets…"),
         [&] { return f.sheet->findChild<PresetManagementView *>(); }, QStringLiteral("presetSheet")},
        {f.part<QAbstractButton>("manageClassifiers"), QStringLiteral("Manage Usage Classifiers…"),
         [&] { return f.sheet->findChild<ClassifierManagementView *>(); }, QStringLiteral("classifierSheet")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_TRUE(c.button);
        EXPECT_EQ(c.button->text(), c.title);
        c.button->click();
        QPointer<QDialog> opened = c.sheet();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->objectName(), c.name);
        EXPECT_EQ(opened->parentWidget(), f.sheet.data());
        EXPECT_TRUE(opened->isVisible());
        opened->reject();
        // Waits for destruction so the next case's finder cannot return this sheet.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !opened; }, testing_support::kPatienceMs));
    }
}

// "Sign out" is drawn in ink at 60 %, beside the full-ink buttons of the sheet.
TEST(SettingsView, SignOutIsDrawnInSixtyPercentInk)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    const struct {
        const char *button;
        double alpha;
    } cases[] = {{"signOut", 0.6}, {"chooseFolder", 1.0}, {"connectCLIs", 1.0}};
    for (const auto &c : cases) {
        auto *button = f.part<PlainButton>(QString::fromLatin1(c.button));
        ASSERT_NE(button, nullptr) << c.button;
        // Reads the colour from the button's label and not from the button. The 0.002 tolerance
        // allows for the alpha being stored in integer steps.
        EXPECT_NEAR(button->label()->palette().color(QPalette::WindowText).alphaF(), c.alpha, 0.002) << c.button;
    }
}

// The empty-state boxes of the sheets the settings open, and the gateway's BASE URL row, are as
// tall as their text and their inset: not the height of their text laid out narrow.
TEST(SettingsView, TheBoxesOfItsSheetsAreAsTallAsTheirText)
{
    Fixture f;
    ASSERT_TRUE(f.showAndLoad());
    const struct {
        const char *button;
        const char *box;
        int inset;   // around the text; 0: a row whose own layout is checked
    } cases[] = {
        {"configureProviders", "emptyState", 12},
        {"managePresets", "emptyState", 12},
        {"manageClassifiers", "emptyState", 12},
        {"manageGatewayKeys", "baseURL", 0},
    };
    // For each button: open its sheet, find the named box, wait until it is visible, measure it,
    // save a picture, then reject the sheet and wait until it is destroyed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        click(f.part<QAbstractButton>(QString::fromLatin1(c.button)));
        QPointer<QDialog> opened;
        QWidget *box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Only direct child dialogs of the settings sheet count, and the first one is
                // taken. That is why each case must destroy its dialog before the next case
                // starts.
                const auto dialogs = f.sheet->findChildren<QDialog *>(QString(), Qt::FindDirectChildrenOnly);
                opened = dialogs.isEmpty() ? nullptr : dialogs.constFirst();
                box = opened ? opened->findChild<QWidget *>(QString::fromLatin1(c.box)) : nullptr;
                return box && box->isVisible();
            },
            10'000));
        // Flushes posted events, such as layout requests, so the geometry has settled before it is
        // measured.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (c.inset > 0) {
            auto *text = box->findChild<QLabel *>();
            ASSERT_NE(text, nullptr);
            // A wrapped label sized to its text has exactly its heightForWidth at its actual
            // width.
            EXPECT_EQ(text->height(), text->heightForWidth(text->width()));
            EXPECT_LE(text->height(), 3 * text->fontMetrics().lineSpacing()) << "one to three lines";
            // For example, a 34 px label with an inset of 12 gives a 58 px box.
            EXPECT_EQ(box->height(), text->height() + 2 * c.inset);
            EXPECT_EQ(text->mapTo(box, QPoint(0, 0)), QPoint(c.inset, c.inset));
        } else {
            // The value label is named after the box plus "Value", here "baseURLValue".
            auto *value = box->findChild<QLabel *>(QString::fromLatin1(c.box) + QStringLiteral("Value"));
            ASSERT_NE(value, nullptr);
            EXPECT_LE(value->height(), 2 * value->fontMetrics().lineSpacing() + 2);
            // The row must be exactly as tall as its layout needs at its width; the 70 px cap
            // rules out a narrow, many-line layout.
            EXPECT_EQ(box->height(), box->layout()->totalHeightForWidth(box->width()));
            EXPECT_LT(box->height(), 70);
        }
        savePicture(opened, QStringLiteral("settings-opened-") + QString::fromLatin1(c.button));
        // Closing each sheet before the next case keeps the direct-child search unambiguous.
        opened->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return opened.isNull(); }, testing_support::kPatienceMs));
    }
}
