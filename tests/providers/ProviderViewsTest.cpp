// The provider sheet and the lane editor, offscreen: what they show, what their buttons do, and
// pictures of both in the build's screens folder.

#include "Lanes.h"

#include "auth/AuthStore.h"
#include "providers/ProviderFormat.h"
#include "providers/views/ProviderEditorView.h"
#include "providers/views/ProviderSetupView.h"
#include "relay/RelayClient.h"
#include "support/ScriptedHttpServer.h"
#include "support/SheetProbes.h"
#include "support/Quiet.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/DropDown.h"
#include "ui/ElidedText.h"
#include "ui/PlainButton.h"
#include "ui/SegmentedPicker.h"
#include "ui/Sheet.h"
#include "ui/Slider.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QScrollArea>
#include <QSettings>
#include <QTest>

#include <qcoro/qcorotimer.h>

using namespace sheet_probes;

namespace {

/// Counts reads, so a test can see when the keychain is asked.
class CountingKeychain : public InMemoryKeychainBackend {
public:
    // Counts each read before handing it to the in-memory backend; tests reset reads to zero when
    // they start counting.
    Item read(const QString &service, const QString &account) override
    {
        ++reads;
        return InMemoryKeychainBackend::read(service, account);
    }
    int reads = 0;
};

// Clicks in the middle of the button through real mouse events, so a disabled button ignores the
// click just as it would for a user.
void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// Makes the screenshot folder, lets pending layout and painting finish, then grabs the widget into
// <name>.png; a failed write fails the test.
void savePicture(QWidget *widget, const QString &name)
{
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
}

QString shown(QLabel *label)
{
    // Long words get invisible break points; compare what a reader sees.
    return label->text().remove(QChar(0x200B));
}

// Removes the same invisible break points from the error card's text as shown() does.
QString shownError(const QWidget *sheet)
{
    return view_testing::errorCardText(sheet).remove(QChar(0x200B));
}

// Builds one sheet wired to a scripted relay; window is declared after auth, so it is destroyed
// first and takes the sheet with it while the AuthStore still exists.
struct SheetFixture {
    SheetFixture()
        : keychain(std::make_shared<CountingKeychain>())
    {
        // Every keychain call from the code under test goes to the counting backend.
        KeychainHelper::setBackend(keychain);
        AuthStore::Options options;
        options.bootstrapOnCreation = false;
        // The relay URL is set before the AuthStore is created, so its client talks to the
        // scripted relay.
        QSettings().setValue(QStringLiteral("relayURL"), relay.baseUrl().toString());
        auth = std::make_unique<AuthStore>(options);
        // A session token is set directly, so probes go out signed in without a bootstrap.
        auth->client()->setToken(QStringLiteral("session"));
    }

    // Restarts are only counted, and one readiness attempt 1 ms after it is enough against a
    // scripted relay that answers 200.
    ProviderSetupModel::Options modelOptions()
    {
        ProviderSetupModel::Options options;
        options.restartRelay = [this]() -> QCoro::Task<void> {
            ++restarts;
            co_return;
        };
        options.readinessPause = std::chrono::milliseconds(1);
        options.readinessAttempts = 1;
        return options;
    }

    /// Opens the sheet and waits for the keychain's answers about its lanes' credentials.
    ProviderSetupView *openSheet()
    {
        ProviderSetupView *sheet = openSheetWithoutWaiting();
        // The store gives no answer for a credential until the keychain has replied, so this waits
        // until every lane's variable has one.
        EXPECT_TRUE(QTest::qWaitFor([sheet] { return credentialsKnown(sheet); }, 10000));
        return sheet;
    }

    ProviderSetupView *openSheetWithoutWaiting()
    {
        // The sheet is a child of the window, which shows it offscreen; the sheet is later
        // expected to be 600×680 whatever the window's own size.
        auto *sheet = new ProviderSetupView(auth.get(), modelOptions(), &window);
        window.resize(320, 480);
        window.show();
        sheet->show();
        return sheet;
    }

    static bool credentialsKnown(ProviderSetupView *sheet)
    {
        for (const ProviderProfile &profile : sheet->store()->profiles()) {
            if (!sheet->store()->credentialStored(profile.api_key_env))
                return false;
        }
        return true;
    }

    // Saves three lanes: Acme A with its own credential, zero data retention and a priority tier;
    // gpt-4.1 mini on the same variable, saved with no key so that it shares Acme A's; and Other C
    // on its own variable.
    void storeLanes()
    {
        ProviderConfigurationStore store;
        ProviderProfile zdr = wellFormedLane(QStringLiteral("acme/model-a"));
        zdr.display_name = QStringLiteral("Acme A");
        zdr.data_policy = QStringLiteral("zdr");
        zdr.routing_model = QStringLiteral("acme/model");
        zdr.service_tier = QStringLiteral("priority");
        ProviderProfile shared = wellFormedLane(QStringLiteral("acme/model-b"));
        shared.display_name = QStringLiteral("gpt-4.1 mini");
        shared.protocol_name = GatewayProtocol::openAIResponses;
        ProviderProfile keyless = wellFormedLane(QStringLiteral("other/model-c"));
        keyless.display_name = QStringLiteral("Other C");
        keyless.api_key_env = QStringLiteral("OTHER_KEY");
        keyless.protocol_name = GatewayProtocol::anthropicMessages;
        keyless.context_window = 200000;
        keyless.input_cost_per_million = 3;
        keyless.output_cost_per_million = 15;
        store.save(zdr, QStringLiteral("sk-acme"));
        store.save(shared, std::nullopt);
        store.save(keyless, QStringLiteral("sk-other"));
        // Other C's credential is removed after saving, so its lane exists while the keychain has
        // nothing for it.
        KeychainHelper::remove(ProviderConfigurationStore::credentialAccount(QStringLiteral("OTHER_KEY")));
    }

    std::shared_ptr<CountingKeychain> keychain;
    ScriptedHttpServer relay;
    std::unique_ptr<AuthStore> auth;
    QWidget window;
    int restarts = 0;
};

} // namespace

TEST(ProviderSheet, WithoutLanesShowsTheNoteTheEmptyStateAndTheAddButton)
{
    SheetFixture f;
    ProviderSetupView *sheet = f.openSheet();
    // The sheet has its own fixed size and does not take the 320×480 size of its window.
    EXPECT_EQ(sheet->size(), QSize(600, 680));
    EXPECT_TRUE(provider_sheet::securityNote(sheet)->isVisible());
    EXPECT_TRUE(provider_sheet::emptyState(sheet)->isVisible());
    EXPECT_TRUE(provider_sheet::cards(sheet).isEmpty());
    EXPECT_TRUE(provider_sheet::addButton(sheet)->isVisible());
    // With nothing applied or refused, the error card is empty.
    EXPECT_EQ(view_testing::errorCardText(sheet), QString());
    // The progress indicator shows only while an apply runs.
    EXPECT_FALSE(sheet->progress()->isVisible());
    savePicture(sheet, QStringLiteral("provider-sheet-empty"));
}

TEST(ProviderSheet, CardsShowCredentialRouteCostAndZdr)
{
    SheetFixture f;
    f.storeLanes();
    ProviderSetupView *sheet = f.openSheet();
    // The list makes its rows a page at a time on later turns of the event loop (as many as its
    // time allows): the store knowing every lane is not yet a card for each.
    ASSERT_TRUE(QTest::qWaitFor([&] { return provider_sheet::cards(sheet).size() >= 3; }, 10000));
    const QList<provider_sheet::Card> cards = provider_sheet::cards(sheet);
    ASSERT_EQ(cards.size(), 3);
    EXPECT_FALSE(provider_sheet::emptyState(sheet)->isVisible());
    const auto &a = cards.at(0);
    const auto &b = cards.at(1);
    const auto &c = cards.at(2);
    EXPECT_EQ(a.title->text(), QStringLiteral("ACME A"));
    EXPECT_EQ(b.title->text(), QStringLiteral("GPT-4.1 MINI"));   // the whole name in capitals
    // The route reads lane id · routing model · tier · protocol; lane b has no routing model or
    // tier, so its id and DEFAULT are shown there.
    EXPECT_EQ(shown(a.route), QStringLiteral("ACME/MODEL-A · ACME/MODEL · PRIORITY · OPENAI CHAT"));
    EXPECT_EQ(shown(b.route), QStringLiteral("ACME/MODEL-B · ACME/MODEL-B · DEFAULT · OPENAI RESPONSES"));
    // The cost line gives the context window, then the input and output prices per million with
    // three decimals.
    EXPECT_EQ(shown(c.cost), QStringLiteral("200000 CONTEXT · $3.000 / $15.000 PER 1M"));
    EXPECT_TRUE(a.zdr && a.zdr->isVisible());
    // A lane without zero data retention gets no ZDR widget at all, not a hidden one.
    EXPECT_FALSE(b.zdr);
    // Lanes sharing a variable share the mark; a lane without a credential cannot be tested.
    EXPECT_TRUE(a.mark->filled());
    EXPECT_TRUE(b.mark->filled());
    EXPECT_FALSE(c.mark->filled());
    EXPECT_TRUE(a.test->isEnabled());
    // A lane without a credential cannot be tested, but it can still be edited or deleted.
    EXPECT_FALSE(c.test->isEnabled());
    EXPECT_TRUE(c.edit->isEnabled());
    EXPECT_TRUE(c.remove->isEnabled());
    savePicture(sheet, QStringLiteral("provider-sheet-lanes"));
}

// A lane's name of about 90 characters with no place to break, and a long upstream model: the
// card's EDIT, TEST and DELETE stay within reach, the name cut with the whole of it in a tooltip.
TEST(ProviderSheet, ALongLaneNameKeepsTheCardsButtonsWithinReach)
{
    SheetFixture f;
    {
        ProviderConfigurationStore store;
        ProviderProfile lane = wellFormedLane(QStringLiteral("acme/model-a"));
        // A 30-character word repeated three times makes a 90-character name with nowhere to
        // break; the upstream model is a 13-character piece repeated eight times.
        lane.display_name = QStringLiteral("ANTHROPICCLAUDEOPUSLONGCONTEXT").repeated(3);
        lane.upstream_model = QStringLiteral("model-a-2026-").repeated(8);
        store.save(lane, QStringLiteral("sk-acme"));
    }
    ProviderSetupView *sheet = f.openSheet();
    ASSERT_EQ(provider_sheet::cards(sheet).size(), 1);
    // Lets the layout settle before the button positions are checked.
    QCoreApplication::processEvents();
    const provider_sheet::Card card = provider_sheet::cards(sheet).at(0);
    for (QAbstractButton *button : {static_cast<QAbstractButton *>(card.edit), static_cast<QAbstractButton *>(card.test),
                                    static_cast<QAbstractButton *>(card.remove)})
        EXPECT_TRUE(button->isVisible());
    // Lists any buttons that the scroll area cannot bring into view, and prints them on failure.
    const QStringList outOfReach = view_testing::buttonsOutOfReach(sheet->scrollArea());
    EXPECT_TRUE(outOfReach.isEmpty()) << outOfReach.join(QStringLiteral(", ")).toStdString();
    // The tooltip holds the whole name, not the cut one.
    EXPECT_EQ(card.title->toolTip(), QStringLiteral("ANTHROPICCLAUDEOPUSLONGCONTEXT").repeated(3));
    savePicture(sheet, QStringLiteral("provider-sheet-long-lane"));
}

TEST(ProviderSheet, TheKeychainIsReadOncePerCredentialWithoutHoldingTheWindow)
{
    SheetFixture f;
    f.storeLanes();
    // The probe answer is ready from the start, so only the keychain can delay anything.
    f.relay.respond(200, R"({"ok":true,"generation_id":"g","model":"acme/model-a","provider":"acme","latency_ms":412,"cost_usd":0.000012})");
    f.keychain->reads = 0;
    // A locked keyring: nothing answers until the user unlocks it, and the sheet is up meanwhile.
    f.keychain->setHeld(true, 5000);
    ProviderSetupView *sheet = f.openSheetWithoutWaiting();
    // All three cards are there at once, although the keychain has not answered yet: opening the
    // sheet does not wait for it.
    ASSERT_EQ(provider_sheet::cards(sheet).size(), 3);
    // No read has reached the counting backend yet.
    EXPECT_EQ(f.keychain->reads, 0);
    // Until the keychain answers, the lane looks as if it had no credential and cannot be tested.
    EXPECT_FALSE(provider_sheet::cards(sheet).at(0).mark->filled());
    EXPECT_FALSE(provider_sheet::cards(sheet).at(0).test->isEnabled());
    f.keychain->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return SheetFixture::credentialsKnown(sheet); }, 10000));
    // Two lanes share one variable: two reads for three cards.
    EXPECT_EQ(f.keychain->reads, 2);
    EXPECT_TRUE(provider_sheet::cards(sheet).at(0).mark->filled());
    EXPECT_TRUE(provider_sheet::cards(sheet).at(0).test->isEnabled());
    // Repaints and a probe do not ask the keychain again: the count is still two afterwards.
    for (int i = 0; i < 5; ++i)
        sheet->grab();
    sheet->model()->test(sheet->store()->profiles().at(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->probingModel(); }, 10000));
    sheet->grab();
    EXPECT_EQ(f.keychain->reads, 2);
}

TEST(ProviderSheet, TestingALaneShowsTestingThenItsResult)
{
    SheetFixture f;
    f.storeLanes();
    bool answer = false;
    // While answer is false, every reply is stalled; it is never set, so the probe stays open and
    // the testing state can be checked.
    f.relay.setHandler([&](const RecordedRequest &) {
        ScriptedResponse response{200, R"({"ok":true,"generation_id":"g","model":"acme/model-a","provider":"acme","latency_ms":412,"cost_usd":0.000012})"};
        response.stall = !answer;
        return response;
    });
    ProviderSetupView *sheet = f.openSheet();
    auto card = [&](int i) { return provider_sheet::cards(sheet).at(i); };
    click(card(0).test);
    // The TEST button of the lane being probed reads TESTING… and is disabled.
    EXPECT_EQ(card(0).test->text(), QStringLiteral("TESTING…"));
    EXPECT_FALSE(card(0).test->isEnabled());
    EXPECT_FALSE(card(1).test->isEnabled());   // one probe at a time
    EXPECT_FALSE(card(0).result->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.relay.requests().size() == 1; }, 10000));
    const RecordedRequest request = f.relay.requests().at(0);
    EXPECT_EQ(request.target, QByteArray("/v1/router/probe"));
    // The probe request carries only the lane's id.
    EXPECT_EQ(request.body, QByteArray(R"({"model_id":"acme/model-a"})"));
    savePicture(sheet, QStringLiteral("provider-sheet-testing"));
}

TEST(ProviderSheet, AProbeResultAndAnOkFalseAnswerAreShown)
{
    SheetFixture f;
    f.storeLanes();
    // The handler uses body by reference, so the edit further down changes the answers that follow
    // it.
    QByteArray body = R"({"ok":true,"generation_id":"g","model":"m","provider":"p","latency_ms":412,"cost_usd":0.000012})";
    f.relay.setHandler([&](const RecordedRequest &) { return ScriptedResponse{200, body}; });
    ProviderSetupView *sheet = f.openSheet();
    click(provider_sheet::cards(sheet).at(0).test);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->probingModel(); }, 10000));
    EXPECT_TRUE(provider_sheet::cards(sheet).at(0).result->isVisible());
    // The result is shown in capitals: status, latency and cost from the relay's answer.
    EXPECT_EQ(shown(provider_sheet::cards(sheet).at(0).result), QStringLiteral("CONNECTED · 412MS · $0.000012"));
    // Once the result is in, the button reads TEST 1 TOKEN again and is enabled.
    EXPECT_EQ(provider_sheet::cards(sheet).at(0).test->text(), QStringLiteral("TEST 1 TOKEN"));
    EXPECT_TRUE(provider_sheet::cards(sheet).at(0).test->isEnabled());
    savePicture(sheet, QStringLiteral("provider-sheet-result"));

    // An answer with ok false is shown as PROBE FAILED, with the same latency and cost.
    body.replace("\"ok\":true", "\"ok\":false");
    click(provider_sheet::cards(sheet).at(1).test);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->probingModel(); }, 10000));
    EXPECT_EQ(shown(provider_sheet::cards(sheet).at(1).result), QStringLiteral("PROBE FAILED · 412MS · $0.000012"));

    // An error status shows the relay's error message, in capitals.
    f.relay.setHandler([&](const RecordedRequest &) {
        return ScriptedResponse{502, R"({"error":{"message":"acme answered 401: Incorrect API key provided: ****"}})"};
    });
    click(provider_sheet::cards(sheet).at(0).test);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->probingModel(); }, 10000));
    EXPECT_EQ(shown(provider_sheet::cards(sheet).at(0).result), QStringLiteral("ACME ANSWERED 401: INCORRECT API KEY PROVIDED: ****"));
}

TEST(ProviderSheet, DeletingALaneDropsItsCardAndApplies)
{
    SheetFixture f;
    f.storeLanes();
    // Every request gets 200, so the readiness check after each restart passes.
    f.relay.respond(200, "{}");
    ProviderSetupView *sheet = f.openSheet();
    click(provider_sheet::cards(sheet).at(0).remove);
    // The click starts the apply at once: the restart has already run by the time the click
    // returns.
    EXPECT_EQ(f.restarts, 1);
    ASSERT_EQ(provider_sheet::cards(sheet).size(), 2);
    // The lane that shared the credential still uses it, so the credential and the mark stay.
    EXPECT_TRUE(provider_sheet::cards(sheet).at(0).mark->filled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->isApplying(); }, 10000));
    // The success message is shown in the error card, in capitals.
    EXPECT_EQ(shownError(sheet), QStringLiteral("PROVIDER INVENTORY APPLIED TO THE MANAGED RELAY."));
    // The shared lane is at index 0 now; deleting it removes the last lane on ACME_API_KEY, so
    // that credential is deleted as well.
    click(provider_sheet::cards(sheet).at(0).remove);
    ASSERT_EQ(provider_sheet::cards(sheet).size(), 1);
    EXPECT_FALSE(KeychainHelper::get(ProviderConfigurationStore::credentialAccount(QStringLiteral("ACME_API_KEY"))));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->isApplying(); }, 10000));
}

TEST(ProviderSheet, AChangedLaneRemakesOnlyItsCardAndTheFocusStays)
{
    SheetFixture f;
    f.storeLanes();
    f.relay.respond(200, "{}");
    ProviderSetupView *sheet = f.openSheet();
    QList<provider_sheet::Card> before = provider_sheet::cards(sheet);
    ASSERT_EQ(before.size(), 3);
    // Each QPointer turns null once its card is deleted, which shows which cards were made again.
    QPointer<QWidget> first = before.at(0).box, second = before.at(1).box, third = before.at(2).box;
    sheet->activateWindow();
    before.at(2).edit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->focusWidget() == before.at(2).edit; }, testing_support::kPatienceMs));

    // The second lane renamed: its card alone is made anew.
    ProviderProfile renamed = sheet->store()->profiles().at(1);
    renamed.display_name = QStringLiteral("Mid B");   // keeps its place in the name order
    // Saving the renamed lane rebuilds only its card; the cards before and after it are the same
    // widgets.
    sheet->store()->save(renamed, std::nullopt);
    QList<provider_sheet::Card> after = provider_sheet::cards(sheet);
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after.at(0).box, first.data());
    EXPECT_EQ(after.at(2).box, third.data());
    EXPECT_TRUE(second.isNull());
    // The title is an ElidedText whose full text is the new name in capitals.
    EXPECT_EQ(static_cast<ElidedText *>(after.at(1).title)->fullText(), QStringLiteral("MID B"));
    EXPECT_EQ(sheet->focusWidget(), before.at(2).edit) << "the focus stays on the untouched card's EDIT";

    // The first lane deleted (from elsewhere, so the focus stays where it is): the others keep
    // their cards.
    sheet->model()->deleteProfile(sheet->store()->profiles().at(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return provider_sheet::cards(sheet).size() == 2; }, testing_support::kPatienceMs));
    after = provider_sheet::cards(sheet);
    EXPECT_TRUE(first.isNull());
    // With the first card gone, the third card moves up to index 1 and is still the same widget.
    EXPECT_EQ(after.at(1).box, third.data());
    EXPECT_EQ(sheet->focusWidget(), before.at(2).edit);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->isApplying(); }, 10000));
}

TEST(ProviderSheet, AnUnusableInventoryIsReportedWithItsPath)
{
    SheetFixture f;
    // The inventory file holds broken JSON, so the sheet loads no lanes and reports an error.
    ASSERT_TRUE(writeFile(inventoryPath(), "[{]"));
    ProviderSetupView *sheet = f.openSheet();
    EXPECT_TRUE(provider_sheet::emptyState(sheet)->isVisible());
    // The message names the file; the card shows the message in capitals, but the quoted path as it is
    // on disk, so that it can be found.
    EXPECT_TRUE(shownError(sheet).contains(inventoryPath())) << shownError(sheet).toStdString();
    savePicture(sheet, QStringLiteral("provider-sheet-unusable"));
}

TEST(ProviderSheet, AddingALaneThroughTheEditorSavesClosesAndApplies)
{
    SheetFixture f;
    f.relay.respond(200, "{}");
    ProviderSetupView *sheet = f.openSheet();
    click(provider_sheet::addButton(sheet));
    ProviderEditorView *editor = provider_sheet::editor(sheet);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor, testing_support::kPatienceMs));
    // The fields are filled by typing keys into them, as a user would.
    QTest::keyClicks(provider_editor::laneId(editor), QStringLiteral("acme/model-a"));
    QTest::keyClicks(provider_editor::clientModel(editor), QStringLiteral("acme/model"));
    QTest::keyClicks(provider_editor::provider(editor), QStringLiteral("acme"));
    QTest::keyClicks(provider_editor::displayName(editor), QStringLiteral("Acme A"));
    QTest::keyClicks(provider_editor::upstreamModel(editor), QStringLiteral("model-a"));
    QTest::keyClicks(provider_editor::apiKey(editor), QStringLiteral("sk-typed"));
    // Return in a field saves nothing.
    QTest::keyClick(provider_editor::apiKey(editor), Qt::Key_Return);
    EXPECT_TRUE(sheet->store()->profiles().isEmpty());
    // The editor is still open.
    EXPECT_EQ(provider_sheet::editor(sheet), editor);

    // SAVE stores the lane and closes the editor; the apply that follows is counted as one
    // restart.
    click(provider_editor::saveButton(editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !provider_sheet::editor(sheet); }, testing_support::kPatienceMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.restarts == 1; }, testing_support::kPatienceMs));
    ASSERT_EQ(provider_sheet::cards(sheet).size(), 1);
    EXPECT_TRUE(provider_sheet::cards(sheet).at(0).mark->filled());
    const ProviderProfile saved = sheet->store()->profiles().at(0);
    // The typed key is stored under the credential variable of the new lane.
    EXPECT_EQ(KeychainHelper::get(ProviderConfigurationStore::credentialAccount(saved.api_key_env)), QStringLiteral("sk-typed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->isApplying(); }, 10000));
}

TEST(ProviderEditor, ANewLaneStartsFromTheDefaults)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    // With no lane passed in, the editor is set up for a new lane.
    ProviderEditorView editor(&store, std::nullopt);
    editor.show();
    // The editor has its own fixed size.
    EXPECT_EQ(editor.size(), QSize(600, 720));
    EXPECT_TRUE(provider_editor::laneId(&editor)->isEnabled());
    EXPECT_EQ(provider_editor::tierPicker(&editor)->currentText(), QStringLiteral("DEFAULT"));
    SegmentedPicker *protocol = provider_editor::protocolPicker(&editor);
    EXPECT_EQ(protocol->value(), QStringLiteral("openai_responses"));
    EXPECT_EQ(protocol->labels(), (QStringList{"OPENAI RESPONSES", "OPENAI CHAT", "ANTHROPIC MESSAGES"}));
    EXPECT_EQ(provider_editor::endpoint(&editor)->text(), QStringLiteral("https://api.openai.com/v1/responses"));
    EXPECT_EQ(provider_editor::contextWindow(&editor)->text(), QStringLiteral("128000"));
    EXPECT_EQ(provider_editor::latency(&editor)->text(), QStringLiteral("1000"));
    EXPECT_EQ(provider_editor::inputCost(&editor)->text(), QStringLiteral("0"));
    EXPECT_EQ(provider_editor::quality(&editor)->value(), 80);
    EXPECT_EQ(provider_editor::qualityLabel(&editor)->text(), QStringLiteral("QUALITY SCORE 80"));
    EXPECT_TRUE(provider_editor::capability(&editor, QStringLiteral("reasoning"))->isChecked());
    EXPECT_TRUE(provider_editor::capability(&editor, QStringLiteral("long_context"))->isChecked());
    EXPECT_FALSE(provider_editor::capability(&editor, QStringLiteral("tools"))->isChecked());
    EXPECT_FALSE(provider_editor::zdrBox(&editor)->isChecked());
    EXPECT_EQ(provider_editor::apiKey(&editor)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(provider_editor::apiKey(&editor)->placeholderText(), QStringLiteral("required"));
    // A new lane gets a made-up credential variable with the application's prefix.
    EXPECT_TRUE(editor.credentialEnvironment().startsWith(QStringLiteral("ORVANTA_PROVIDER_")));
    savePicture(&editor, QStringLiteral("provider-editor-new"));

    // A new lane follows the picked protocol's endpoint, replacing what was typed.
    provider_editor::endpoint(&editor)->setText(QStringLiteral("https://typed.example/v1"));
    QTest::mouseClick(protocol, Qt::LeftButton, {}, protocol->segmentRect(1).center());
    EXPECT_EQ(provider_editor::endpoint(&editor)->text(), QStringLiteral("https://api.openai.com/v1/chat/completions"));
    QTest::mouseClick(protocol, Qt::LeftButton, {}, protocol->segmentRect(2).center());
    EXPECT_EQ(provider_editor::endpoint(&editor)->text(), QStringLiteral("https://api.anthropic.com/v1/messages"));
}

TEST(ProviderEditor, SaveRefusalsKeepTheFormAndTheTypedKey)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    // This lane already uses the acme/model-a id, which the form takes up further down.
    store.save(wellFormedLane(), QStringLiteral("sk-existing"));
    ProviderEditorView editor(&store, std::nullopt);
    editor.show();
    int saves = 0;
    QObject::connect(&editor, &ProviderEditorView::saved, [&] { ++saves; });

    // The typed key has to survive every refusal below.
    provider_editor::apiKey(&editor)->setText(QStringLiteral("sk-new"));
    editor.save();
    // The error card shows the same message in capitals.
    EXPECT_EQ(editor.errorMessage(), QStringLiteral("Lane id, client model, provider, display name, and upstream model are required."));
    EXPECT_EQ(shownError(&editor), QStringLiteral("LANE ID, CLIENT MODEL, PROVIDER, DISPLAY NAME, AND UPSTREAM MODEL ARE REQUIRED."));

    provider_editor::laneId(&editor)->setText(QStringLiteral("acme/model-a"));
    provider_editor::provider(&editor)->setText(QStringLiteral("acme"));
    provider_editor::displayName(&editor)->setText(QStringLiteral("Acme"));
    provider_editor::upstreamModel(&editor)->setText(QStringLiteral("a"));
    // An empty client model is saved as empty, not absent: the lane id does not stand in.
    editor.save();
    EXPECT_EQ(editor.errorMessage(), QStringLiteral("Lane id, client model, provider, display name, and upstream model are required."));
    provider_editor::clientModel(&editor)->setText(QStringLiteral("acme/model"));

    // Each bad number is tried alone — a leading space, a space inside, a comma as the decimal
    // mark, an empty field — and the old text is put back after each, so only one field is wrong
    // at a time.
    for (const auto &[field, typed] : {std::pair{provider_editor::contextWindow(&editor), QStringLiteral(" 128000")},
                                       std::pair{provider_editor::latency(&editor), QStringLiteral("1 000")},
                                       std::pair{provider_editor::inputCost(&editor), QStringLiteral("0,5")},
                                       std::pair{provider_editor::outputCost(&editor), QStringLiteral("")}}) {
        const QString before = field->text();
        field->setText(typed);
        editor.save();
        EXPECT_EQ(editor.errorMessage(), QStringLiteral("Context, latency, and prices must be numeric.")) << typed.toStdString();
        field->setText(before);
    }

    // A new lane may not take an existing lane's id.
    editor.save();
    EXPECT_EQ(editor.errorMessage(), QStringLiteral("A lane with this id already exists; edit that lane instead."));
    // After all these refusals the key is still in its field, nothing was saved, and the store and
    // keychain hold what they had before.
    EXPECT_EQ(provider_editor::apiKey(&editor)->text(), QStringLiteral("sk-new"));
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(store.profiles(), QList<ProviderProfile>{wellFormedLane()});
    EXPECT_EQ(KeychainHelper::get(ProviderConfigurationStore::credentialAccount(QStringLiteral("ACME_API_KEY"))),
              QStringLiteral("sk-existing"));
    // The error stands right above SAVE, and both are in view.
    auto *card = editor.findChild<QWidget *>(QStringLiteral("errorCard"));
    ASSERT_NE(card, nullptr);
    EXPECT_NE(shownError(&editor), QString());
    // The error card and SAVE share a parent; the check below compares their heights in it.
    EXPECT_EQ(card->parentWidget(), provider_editor::saveButton(&editor)->parentWidget());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_testing::inView(card, editor.scrollArea()); }, testing_support::kPatienceMs));
    EXPECT_GT(card->y(), provider_editor::saveButton(&editor)->y());
    savePicture(&editor, QStringLiteral("provider-editor-error"));
}

// One answer to the keyring's prompt; name becomes the test name.
struct KeyringAnswerCase {
    const char *name;
    bool accepts;   // the user answered the desktop's prompt (else cancelled it)
};
// Lets the test framework print a failing case by its name.
void PrintTo(const KeyringAnswerCase &c, std::ostream *os) { *os << c.name; }

class KeyringPrompt : public ::testing::TestWithParam<KeyringAnswerCase> {};

TEST_P(KeyringPrompt, IsWaitedForWithProgressAndOnlyItsAnswerDecides)
{
    // The desktop's prompt ("Choose password for new keyring") stays open longer than any bound
    // a keychain call would wait: the keyring holds the call until the user answers.
    MemoryKeychain keychain;
    // The keyring holds calls until answerHeld; 50 is the bound that the editor's wait has to
    // outlast.
    keychain.backend->setHeld(true, 50);
    ProviderConfigurationStore store;
    ProviderEditorView editor(&store, std::nullopt);
    editor.show();
    int saves = 0;
    QObject::connect(&editor, &ProviderEditorView::saved, [&] { ++saves; });
    const ProviderProfile lane = wellFormedLane(QStringLiteral("acme/model-k"));
    provider_editor::laneId(&editor)->setText(lane.id);
    provider_editor::clientModel(&editor)->setText(QStringLiteral("acme/model"));
    provider_editor::provider(&editor)->setText(QStringLiteral("acme"));
    provider_editor::displayName(&editor)->setText(QStringLiteral("Acme K"));
    provider_editor::upstreamModel(&editor)->setText(QStringLiteral("k"));
    provider_editor::apiKey(&editor)->setText(QStringLiteral("sk-new"));
    editor.save();

    // Well past the bound: still waiting, progress shown, no verdict yet, SAVE held.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return editor.isWaitingForKeyring(); }, 300));
    EXPECT_TRUE(editor.findChild<QWidget *>(QStringLiteral("progress"))->isVisible());
    EXPECT_FALSE(provider_editor::saveButton(&editor)->isEnabled());
    EXPECT_EQ(editor.errorMessage(), std::nullopt);
    EXPECT_EQ(shownError(&editor), QString());
    EXPECT_EQ(saves, 0);

    // The answer is decided only now: failure (with this reason) if the prompt was cancelled, and
    // the held call is then released.
    keychain.backend->setFailAll(!GetParam().accepts);
    keychain.backend->setFailureReason(QStringLiteral("it is locked, and its unlock prompt was dismissed"));
    keychain.backend->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.isWaitingForKeyring(); }, testing_support::kPatienceMs));
    EXPECT_FALSE(editor.findChild<QWidget *>(QStringLiteral("progress"))->isVisible());
    EXPECT_TRUE(provider_editor::saveButton(&editor)->isEnabled());
    if (GetParam().accepts) {
        EXPECT_EQ(saves, 1);
        EXPECT_EQ(editor.errorMessage(), std::nullopt);
        EXPECT_EQ(store.profiles().size(), 1);
        // A save that was accepted puts the key under the editor's credential variable.
        EXPECT_EQ(keychain.credential(editor.credentialEnvironment()), QStringLiteral("sk-new"));
    } else {
        EXPECT_EQ(saves, 0);
        // A refusal shows the store refusal text with the keyring's reason, saves nothing, and
        // leaves the typed key in place.
        EXPECT_EQ(editor.errorMessage(),
                  ProviderConfigurationStore::keyringRefusal(QStringLiteral("store"),
                                                             QStringLiteral("it is locked, and its unlock prompt was dismissed")));
        EXPECT_TRUE(store.profiles().isEmpty());
        EXPECT_EQ(provider_editor::apiKey(&editor)->text(), QStringLiteral("sk-new"));
    }
}

INSTANTIATE_TEST_SUITE_P(ProviderEditor, KeyringPrompt,
                         ::testing::Values(KeyringAnswerCase{"answered", true}, KeyringAnswerCase{"cancelled", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProviderEditor, ANewLaneIsBuiltFromTheForm)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    ProviderEditorView editor(&store, std::nullopt);
    editor.show();
    int saves = 0;
    QObject::connect(&editor, &ProviderEditorView::saved, [&] { ++saves; });
    // The spaces around the id are trimmed when it is saved.
    provider_editor::laneId(&editor)->setText(QStringLiteral("  acme/model-a-flex "));
    provider_editor::clientModel(&editor)->setText(QStringLiteral("acme/model-a"));
    // Index 1 of the tier picker is flex.
    provider_editor::tierPicker(&editor)->setCurrentIndex(1);
    provider_editor::provider(&editor)->setText(QStringLiteral("acme"));
    provider_editor::displayName(&editor)->setText(QStringLiteral("Acme A flex"));
    provider_editor::upstreamModel(&editor)->setText(QStringLiteral("model-a"));
    // "+200000" and "1e-3" are read as 200000 and 0.001; latency is left at its default of 1000.
    provider_editor::contextWindow(&editor)->setText(QStringLiteral("+200000"));
    provider_editor::inputCost(&editor)->setText(QStringLiteral("1e-3"));
    provider_editor::outputCost(&editor)->setText(QStringLiteral("2.5"));
    provider_editor::quality(&editor)->setValue(91);
    // All capability options are checked; they are saved as a sorted list of six.
    for (const QString &name : ProviderEditorView::capabilityOptions())
        provider_editor::capability(&editor, name)->setChecked(true);
    provider_editor::zdrBox(&editor)->setChecked(true);
    // The key is trimmed before it is stored, and the field is cleared after a successful save.
    provider_editor::apiKey(&editor)->setText(QStringLiteral(" sk-flex "));
    editor.save();
    ASSERT_EQ(saves, 1) << editor.errorMessage().value_or(QString()).toStdString();
    EXPECT_TRUE(provider_editor::apiKey(&editor)->text().isEmpty());

    ASSERT_EQ(store.profiles().size(), 1);
    const ProviderProfile lane = store.profiles().at(0);
    EXPECT_EQ(lane.id, QStringLiteral("acme/model-a-flex"));
    EXPECT_EQ(lane.routing_model, QStringLiteral("acme/model-a"));
    EXPECT_EQ(lane.service_tier, QStringLiteral("flex"));
    EXPECT_EQ(lane.context_window, 200000);
    EXPECT_EQ(lane.latency_ms, 1000);
    EXPECT_EQ(lane.input_cost_per_million, 0.001);
    EXPECT_EQ(lane.output_cost_per_million, 2.5);
    EXPECT_EQ(lane.quality, 91);
    EXPECT_EQ(lane.capabilities, (QList<QString>{"audio", "long_context", "reasoning", "structured_output", "tools", "vision"}));
    EXPECT_EQ(lane.data_policy, QStringLiteral("zdr"));
    EXPECT_EQ(lane.protocol_name, GatewayProtocol::openAIResponses);
    // The endpoint is the default for the default protocol.
    EXPECT_EQ(lane.endpoint, QStringLiteral("https://api.openai.com/v1/responses"));
    EXPECT_EQ(lane.api_key_env, editor.credentialEnvironment());
    // A new lane has no supported parameters and is available.
    EXPECT_TRUE(lane.supported_parameters.isEmpty());
    EXPECT_TRUE(lane.available);
    EXPECT_EQ(KeychainHelper::get(ProviderConfigurationStore::credentialAccount(lane.api_key_env)), QStringLiteral("sk-flex"));
}

TEST(ProviderEditor, AnExistingLaneKeepsItsIdEndpointParametersAndAvailability)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    ProviderProfile lane = wellFormedLane();
    lane.input_cost_per_million = 0;
    lane.output_cost_per_million = 15;
    // A custom tag, given twice, is kept once, and the saved list is sorted.
    lane.capabilities = {QStringLiteral("reasoning"), QStringLiteral("custom_tag"), QStringLiteral("custom_tag")};
    lane.supported_parameters = {QStringLiteral("response_format")};
    lane.available = false;
    store.save(lane, QStringLiteral("sk"));
    ProviderEditorView editor(&store, lane);
    editor.show();
    int saves = 0;
    QObject::connect(&editor, &ProviderEditorView::saved, [&] { ++saves; });
    EXPECT_FALSE(provider_editor::laneId(&editor)->isEnabled());
    EXPECT_EQ(provider_editor::clientModel(&editor)->text(), lane.id);   // no client model: the id stands in
    // Prices are shown with one decimal.
    EXPECT_EQ(provider_editor::inputCost(&editor)->text(), QStringLiteral("0.0"));
    EXPECT_EQ(provider_editor::outputCost(&editor)->text(), QStringLiteral("15.0"));
    // For an existing lane the key may be left blank.
    EXPECT_EQ(provider_editor::apiKey(&editor)->placeholderText(), QStringLiteral("leave blank to keep existing"));
    // The editor keeps the lane's own credential variable.
    EXPECT_EQ(editor.credentialEnvironment(), QStringLiteral("ACME_API_KEY"));
    SegmentedPicker *protocol = provider_editor::protocolPicker(&editor);
    // For an existing lane, picking another protocol leaves the endpoint as it was.
    QTest::mouseClick(protocol, Qt::LeftButton, {}, protocol->segmentRect(2).center());
    EXPECT_EQ(protocol->value(), QStringLiteral("anthropic_messages"));
    EXPECT_EQ(provider_editor::endpoint(&editor)->text(), lane.endpoint);
    savePicture(&editor, QStringLiteral("provider-editor-edit"));

    editor.save();
    ASSERT_EQ(saves, 1) << editor.errorMessage().value_or(QString()).toStdString();
    const ProviderProfile saved = store.profiles().at(0);
    // The client model field was showing the id, so the id is saved as the routing model.
    EXPECT_EQ(saved.routing_model, lane.id);
    EXPECT_EQ(saved.service_tier, QStringLiteral("default"));
    EXPECT_EQ(saved.capabilities, (QList<QString>{"custom_tag", "reasoning"}));
    EXPECT_EQ(saved.input_cost_per_million, 0.0);
    EXPECT_EQ(saved.output_cost_per_million, 15.0);
    EXPECT_EQ(saved.supported_parameters, QList<QString>{QStringLiteral("response_format")});
    EXPECT_FALSE(saved.available);
    EXPECT_EQ(saved.protocol_name, GatewayProtocol::anthropicMessages);
    // A blank key leaves the stored credential as it was.
    EXPECT_EQ(KeychainHelper::get(ProviderConfigurationStore::credentialAccount(QStringLiteral("ACME_API_KEY"))), QStringLiteral("sk"));
}
