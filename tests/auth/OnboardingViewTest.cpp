#include "auth/AuthStore.h"
#include "ui/DotMark.h"
#include "ui/LabelText.h"
#include "platform/KeychainHelper.h"
#include "auth/views/OnboardingView.h"
#include "ui/PlainButton.h"
#include "platform/KeychainBackend.h"
#include "agents/AgentLocator.h"
#include "agents/CLIStatusStore.h"

#include "Printers.h"
#include "support/Await.h"
#include "support/FileTree.h"
#include "support/RelayStandIn.h"
#include "support/TestEnvironment.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include <QFile>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace view_testing;

namespace {

// One table row: `name` labels the case, `info` is the reading (nullopt meaning none yet), and
// `text` and `filled` are the expected outputs.
struct StatusCase {
    const char *name;
    std::optional<CLIInfo> info;
    QString text;
    bool filled;
};

// Lets gtest print a failing parameter by its name rather than as the raw bytes of the struct.
void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class AgentStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(AgentStatus, ReadsAsTheTableSays)
{
    // Both mappings are static, so they are checked without building a view.
    EXPECT_EQ(OnboardingView::statusText(GetParam().info), GetParam().text);
    EXPECT_EQ(OnboardingView::isConnected(GetParam().info), GetParam().filled);
}

// The cases read the first `CLIInfo` field as installed and the second as signed in. The last case
// shows that not installed wins: {false, true} still reads NOT INSTALLED with an empty dot.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentStatus,
    ::testing::Values(StatusCase{"unknown", std::nullopt, QStringLiteral("…"), false},
                      StatusCase{"connected", CLIInfo{true, true, 0, 0}, QStringLiteral("CONNECTED"), true},
                      StatusCase{"signed_out", CLIInfo{true, false, 0, 0}, QStringLiteral("NOT CONNECTED"), false},
                      StatusCase{"missing", CLIInfo{false, false, 0, 0}, QStringLiteral("NOT INSTALLED"), false},
                      StatusCase{"missing_but_flagged", CLIInfo{false, true, 0, 0}, QStringLiteral("NOT INSTALLED"),
                                 false}));

// Finds the row by object name, then the label named "status" inside it.
QString rowStatus(QWidget *view, const char *row)
{
    return child<QWidget>(view, row)->findChild<QLabel *>(QStringLiteral("status"))->text();
}

bool rowFilled(QWidget *view, const char *row)
{
    // The dot's filled state is what `isConnected` drives, so this mirrors the `filled` column of
    // the table.
    return child<QWidget>(view, row)->findChild<DotMark *>()->filled();
}

QString refreshText(QWidget *view)
{
    // The button's caption lives in a child label, so the text is read from its first QLabel
    // rather than from the button itself.
    return child<QWidget>(view, "refreshButton")->findChildren<QLabel *>().front()->text();
}

// A relay that finds `claude` signed in and `codex` installed but signed out.
class OnboardingViewTest : public ::testing::Test {
protected:
    // An agent's stored sign-in, which the relay looks for.
    ::testing::AssertionResult writeCredentials(const QString &relative, const QByteArray &content)
    {
        // Returns an AssertionResult so callers can wrap it in ASSERT_TRUE and see why a write
        // failed; `relative` starts with a slash.
        return testing_support::writeFile(agents.path() + relative, content);
    }

    void SetUp() override
    {
        const QString bin = agents.path() + QStringLiteral("/bin");
        QDir().mkpath(bin);
        // Only Claude gets credentials here, so the relay reads `claude` as signed in and `codex`
        // as signed out. Tests that need Codex signed in write its auth.json themselves.
        ASSERT_TRUE(writeCredentials(QStringLiteral("/home/.claude/.credentials.json"),
                         R"({"claudeAiOauth":{"accessToken":"test-token"}})"));
        // Each stub is a shell script that exits 0, enough for the relay to find the agent as
        // installed.
        for (const QString &name : {QStringLiteral("claude"), QStringLiteral("codex")}) {
            QFile file(bin + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nexit 0\n");
            file.close();
            // Without the owner execute bit, a PATH lookup would not treat the stub as runnable.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        RelayStandIn::Options options;
        // The stub directory comes first so the stubs are found before any real install; /usr/bin
        // and /bin keep `sh` reachable for the shebang.
        options.extraEnvironment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        // HOME inside the temporary tree makes every credential and configuration lookup land in
        // files this fixture writes.
        options.extraEnvironment.insert(QStringLiteral("HOME"), agents.path() + QStringLiteral("/home"));
        relay = std::make_unique<RelayStandIn>(options);
        ASSERT_TRUE(relay->start()) << relay->error().toStdString();

        // The environment is built from the relay's URL and local token, so `auth` and `cli` below
        // are bound to this relay.
        environment = testing_support::makeEnvironment({relay->baseUrl(), relay->localToken()});
        auth = environment->auth();
        cli = environment->cli();
    }

    // Removed with its contents when the fixture is destroyed, so each test starts from the SetUp
    // state.
    QTemporaryDir agents;
    std::unique_ptr<RelayStandIn> relay;
    std::unique_ptr<AppEnvironment> environment;
    AuthStore *auth = nullptr;
    CLIStatusStore *cli = nullptr;
};

/// A sheet as its presenters make it: on the heap, deleting itself when it closes; deleted at the
/// end of the test when it is still there.
struct OwnedSheet {
    // QPointer nulls itself once the sheet deletes itself, so the destructor's delete then acts on
    // null and does nothing.
    QPointer<OnboardingView> view;
    explicit OwnedSheet(OnboardingView *made) : view(made) {}
    ~OwnedSheet() { delete view.data(); }
    OnboardingView *operator->() const { return view.data(); }
    OnboardingView *get() const { return view.data(); }
    /// True once the closed sheet is gone.
    bool deleted() const
    {
        // A closing sheet schedules its deletion as a posted DeferredDelete event; flushing those
        // events here makes the deletion happen now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.isNull();
    }
};

TEST_F(OnboardingViewTest, IsAKitSheetOfItsSizeWithItsContentInOrder)
{
    // The lambda is the open-terminal callback, unused in this test.
    OwnedSheet view(new OnboardingView(environment->cli(), environment->auth(), [] {}));
    Sheet *sheet = view.get();
    EXPECT_EQ(sheet->size(), QSize(320, 420));
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("connect your clis"));
    ASSERT_NE(sheet->closeButton(), nullptr);
    EXPECT_EQ(sheet->closeButton()->text(), QStringLiteral("\u2715"));
    // The column fits the sheet: nothing scrolls.
    EXPECT_EQ(sheet->scrollArea(), nullptr);
    EXPECT_TRUE(view->findChildren<QScrollArea *>().isEmpty());
    view->show();
    // Widget geometry is only settled once the window is exposed, so the layout checks wait for
    // it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), testing_support::kPatienceMs));

    // Top to bottom: the intro, the two rows, the open button, the refresh button, 16 apart.
    QLabel *intro = nullptr;
    // The intro label is found by the start of its text.
    for (QLabel *label : view->findChildren<QLabel *>())
        if (label->text().startsWith(QStringLiteral("Orvanta reads your Claude Code and Codex usage directly from each "
                                                     "CLI. Both run in the terminal drawer and log in the same way "
                                                     "they would in any other terminal.")))
            intro = label;
    ASSERT_NE(intro, nullptr);
    const QList<QWidget *> column{intro, child<QWidget>(view.get(), "claudeRow"), child<QWidget>(view.get(), "codexRow"),
                                  child<QWidget>(view.get(), "openTerminalButton"),
                                  child<QWidget>(view.get(), "refreshButton")};
    // Maps each widget's origin into sheet coordinates, so widgets nested at different depths
    // compare directly.
    const auto top = [&](QWidget *w) { return w->mapTo(view.get(), QPoint(0, 0)).y(); };
    const auto bottom = [&](QWidget *w) { return top(w) + w->height(); };
    // For example, i = 1 requires the top of `claudeRow` to sit exactly 16 px below the bottom of
    // the intro.
    for (int i = 1; i < column.size(); ++i)
        EXPECT_EQ(top(column[i]) - bottom(column[i - 1]), 16) << i;
    // The whole intro shows, from its first line down; the rows span the column, inside 12 px.
    EXPECT_GE(intro->height(), intro->heightForWidth(intro->width()));
    // A 12 px margin on each side leaves 320 − 24 = 296 px for the rows.
    EXPECT_EQ(column[1]->mapTo(view.get(), QPoint(0, 0)).x(), 12);
    EXPECT_EQ(column[1]->width(), 320 - 24);
    // The content starts under the rule: the title's header, the rule 8 below, the column 4 below.
    EXPECT_GT(top(intro), bottom(sheet->titleLabel()) + 8);
    // The last button must end above 408, keeping a 12 px bottom margin.
    EXPECT_LT(bottom(column.last()), 420 - 12);
}

TEST_F(OnboardingViewTest, EscapeClosesTheSheetWhichGoes)
{
    int calls = 0;
    OwnedSheet view(new OnboardingView(environment->cli(), environment->auth(), [&] { ++calls; }));
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), testing_support::kPatienceMs));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    // Escape closes the sheet without running the open-terminal callback.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(view.deleted());
}

TEST_F(OnboardingViewTest, ShowsTheStatusReadWhenItAppearsAndOnRefresh)
{
    OwnedSheet sheet(new OnboardingView(environment->cli(), environment->auth(), [] {}));
    OnboardingView &view = *sheet.get();
    EXPECT_EQ(view.size(), QSize(320, 420));
    // Before the sheet appears there is no reading, so both rows show the placeholder with an
    // empty dot.
    EXPECT_EQ(rowStatus(&view, "claudeRow"), QStringLiteral("…"));
    EXPECT_EQ(rowStatus(&view, "codexRow"), QStringLiteral("…"));
    EXPECT_FALSE(rowFilled(&view, "claudeRow"));
    EXPECT_TRUE(savePicture(&view, QStringLiteral("onboarding-unknown")));

    view.show();
    // The read started by appearing does not enter the refreshing state, so the button keeps its
    // caption and stays enabled.
    EXPECT_FALSE(view.isRefreshing());   // the appearance's own read leaves the button alone
    EXPECT_TRUE(child<QWidget>(&view, "refreshButton")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return cli->status().has_value(); }, 10000));

    EXPECT_EQ(rowStatus(&view, "claudeRow"), QStringLiteral("CONNECTED"));
    EXPECT_TRUE(rowFilled(&view, "claudeRow"));
    EXPECT_EQ(rowStatus(&view, "codexRow"), QStringLiteral("NOT CONNECTED"));
    EXPECT_FALSE(rowFilled(&view, "codexRow"));
    EXPECT_TRUE(savePicture(&view, QStringLiteral("onboarding-status")));

    // Codex signs in; a refresh shows it, and reads the user's shell again on the way (an agent
    // installed, or a key exported, since the last reading).
    ASSERT_TRUE(writeCredentials(QStringLiteral("/home/.codex/auth.json"), R"({"tokens":{"access_token":"test-token"}})"));
    // A zero age forces the locator to resolve now and waits for it, so any earlier resolution has
    // finished before the spy below starts counting.
    testing_support::await(AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds::zero()), 15'000);
    QSignalSpy shellRead(&AgentLocator::shared(), &AgentLocator::resolved);
    auto *refresh = child<PlainButton>(&view, "refreshButton");
    click(refresh);
    // A click puts the sheet into the refreshing state at once: the button is disabled and its
    // caption changes until the read ends.
    EXPECT_TRUE(view.isRefreshing());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_EQ(refreshText(&view), QStringLiteral("REFRESHING…"));
    EXPECT_TRUE(savePicture(&view, QStringLiteral("onboarding-refreshing")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isRefreshing(); }, 10000));
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(refreshText(&view), QStringLiteral("REFRESH STATUS"));
    EXPECT_EQ(rowStatus(&view, "codexRow"), QStringLiteral("CONNECTED"));
    EXPECT_TRUE(rowFilled(&view, "codexRow"));
    // Exactly one `resolved` emission shows that the refresh read the shell again.
    EXPECT_EQ(shellRead.count(), 1);
}

// Codex signed in by its stored credentials but refusing its configuration is not connected, and
// its row says why in Codex's words; the row of an agent the relay gives no reason for says nothing.
TEST_F(OnboardingViewTest, ARefusedConfigurationShowsNotConnectedWithTheAgentsReason)
{
    ASSERT_TRUE(writeCredentials(QStringLiteral("/home/.codex/auth.json"), R"({"tokens":{"access_token":"test-token"}})"));
    // A configuration naming a provider Codex does not know makes the relay report a reason, even
    // though the credentials are present.
    ASSERT_TRUE(writeCredentials(QStringLiteral("/home/.codex/config.toml"), "model_provider = \"oss\"\n"));
    OwnedSheet sheet(new OnboardingView(environment->cli(), environment->auth(), [] {}));
    OnboardingView &view = *sheet.get();
    // The reason labels are looked up before showing, so their visibility can be compared after
    // the reading arrives.
    auto *codexReason = child<QWidget>(&view, "codexRow")->findChild<QLabel *>(QStringLiteral("reason"));
    auto *claudeReason = child<QWidget>(&view, "claudeRow")->findChild<QLabel *>(QStringLiteral("reason"));
    ASSERT_TRUE(codexReason && claudeReason);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cli->status().has_value(); }, 10000));

    EXPECT_EQ(cli->status()->codex.reason, QStringLiteral("Model provider `oss` not found"));
    EXPECT_EQ(cli->status()->claude.reason, std::nullopt);
    EXPECT_EQ(rowStatus(&view, "codexRow"), QStringLiteral("NOT CONNECTED"));
    EXPECT_FALSE(rowFilled(&view, "codexRow"));
    EXPECT_TRUE(codexReason->isVisible());
    EXPECT_EQ(codexReason->text(), QStringLiteral("Model provider `oss` not found"));
    // Claude's reason is nullopt, so its label stays hidden.
    EXPECT_FALSE(claudeReason->isVisible());
    EXPECT_TRUE(savePicture(&view, QStringLiteral("onboarding-refused-configuration")));

    // Once Codex loads its configuration, it is connected and the reason goes.
    ASSERT_TRUE(writeCredentials(QStringLiteral("/home/.codex/config.toml"), "model_provider = \"openai\"\n"));
    // Rewriting the configuration has no effect until a refresh reads it again.
    click(child<PlainButton>(&view, "refreshButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStatus(&view, "codexRow") == QStringLiteral("CONNECTED"); }, 10000));
    EXPECT_FALSE(codexReason->isVisible());
}

TEST_F(OnboardingViewTest, AFailedReadFallsBackToUnknown)
{
    // Seeds the store with both agents connected.
    cli->setStatus(CLIStatusResponse{CLIInfo{true, true, 0, 0}, CLIInfo{true, true, 0, 0}});
    // With a token that is not a session, the sheet's read from the relay fails.
    auth->client()->setToken(QStringLiteral("not-a-session"));
    OwnedSheet view(new OnboardingView(environment->cli(), environment->auth(), [] {}));
    // Before the sheet appears, the rows reflect the seeded status.
    EXPECT_EQ(rowStatus(view.get(), "codexRow"), QStringLiteral("CONNECTED"));

    view->show();
    // The failed read clears the stored status, and the rows fall back to the placeholder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cli->status().has_value(); }, 10000));
    EXPECT_EQ(rowStatus(view.get(), "claudeRow"), QStringLiteral("…"));
    EXPECT_EQ(rowStatus(view.get(), "codexRow"), QStringLiteral("…"));
    EXPECT_FALSE(rowFilled(view.get(), "claudeRow"));
}

TEST_F(OnboardingViewTest, OpenTerminalCallsBackThenCloses)
{
    // Records whether the sheet was still visible during the callback, which shows that the
    // callback runs before the sheet closes.
    bool openWhileCalled = false;
    int calls = 0;
    // The lambda needs the pointer, but it can only be set after construction; the callback runs
    // only on click, after that assignment.
    OnboardingView *viewPointer = nullptr;
    OwnedSheet view(new OnboardingView(environment->cli(), environment->auth(), [&] {
        ++calls;
        openWhileCalled = viewPointer->isVisible();
    }));
    viewPointer = view.get();
    QSignalSpy finished(view.get(), &QDialog::finished);
    view->show();

    click(child<QAbstractButton>(view.get(), "openTerminalButton"));

    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(openWhileCalled);
    ASSERT_EQ(finished.size(), 1);
    // The open-terminal path ends the dialog as accepted, and then the sheet deletes itself.
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    EXPECT_TRUE(view.deleted());
}

TEST_F(OnboardingViewTest, TheCloseButtonOnlyCloses)
{
    int calls = 0;
    OwnedSheet view(new OnboardingView(environment->cli(), environment->auth(), [&] { ++calls; }));
    view->show();
    // The close button ends the sheet without running the open-terminal callback.
    click(view->closeButton());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(view.deleted());
}

} // namespace
