// The gateway key sheet offscreen against the stand-in relay: the key list's texts, creating a
// key with the button, the one-time secret and its copy, revocation through the alert; pictures
// of the list, the form and the secret for review.

#include "RouterRelay.h"

#include "routing/views/GatewayAccessView.h"
#include "support/Quiet.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"
#include "ui/Alert.h"
#include "ui/ElidedText.h"
#include "ui/InkButton.h"
#include "ui/PlainButton.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace routing_test;
using view_testing::child;
using view_testing::click;
using view_testing::errorCardText;
using view_testing::shownTexts;

namespace {

// The sheet's parts, by name.
InkButton *createButton(const QWidget *view)
{
    return child<InkButton>(view, "createButton");
}
PlainButton *guardrailToggle(const QWidget *view)
{
    return child<PlainButton>(view, "guardrailToggle");
}
/// A choice in the sheet's grids, by its text.
QCheckBox *checkBox(const QWidget *view, const char *label)
{
    // findChildren searches the whole tree under the view, so a box in any grid is found; the
    // first box whose text equals the label exactly wins, and the labels are the upper-case texts
    // the grids show, such as "FLAKY".
    for (QCheckBox *candidate : view->findChildren<QCheckBox *>()) {
        if (candidate->text() == QLatin1String(label))
            return candidate;
    }
    // No match gives null, which callers check with ASSERT_NE before they click.
    return nullptr;
}
/// The revoke alert while it shows.
Alert *revokeAlert(const QWidget *view)
{
    // Looked up by object name each time rather than kept; the tests wait for this to turn null
    // again once the alert has closed.
    return view->findChild<Alert *>("revokeAlert");
}

ClientSource sourceFor(RelayClientPtr client)
{
    // The client is captured by value, so each call of the source hands back the relay's one
    // client for as long as the view keeps the source.
    return [client] { return client; };
}

void settle(GatewayAccessView *view)
{
    // The scroll column's content widget, whose height is checked against the height its layout
    // asks for at its present width.
    QWidget *content = view->scrollArea()->widget();
    // Layout runs on later events: a grab taken before the content is at least as tall as
    // heightForWidth asks would cut off the lower part of the column.
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->height() >= content->heightForWidth(content->width()); }, testing_support::kPatienceMs));
}

/// The whole scroll column, as tall as it needs to be, and the sheet as it shows.
void savePictures(GatewayAccessView *view, const QString &name)
{
    settle(view);
    // The folder comes from a build-time macro; mkpath makes it with any missing parents and
    // succeeds if it exists already.
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QWidget *content = view->scrollArea()->widget();
    // Grabbing the content widget from its own origin takes the whole column, the part scrolled
    // out of view too; "gateway-list" gives gateway-list-column.png here and gateway-list.png for
    // the view below.
    EXPECT_TRUE(content->grab(QRect(QPoint(0, 0), content->size()))
                    .save(folder + QLatin1Char('/') + name + QStringLiteral("-column.png")));
    EXPECT_TRUE(view->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}

bool loaded(GatewayAccessView *view)
{
    return QTest::qWaitFor([view] { return !view->store()->isLoading(); }, 20'000);
}

} // namespace

TEST(GatewayAccessView, ListsTheRelaysKeysWithTheirLines)
{
    // The relay runs for the length of the test; if it failed to start, its error is printed and
    // the test stops.
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    // Keys are made straight through the relay's API, not the sheet; the reply carries the full
    // secret in "key", which only creation returns.
    const QJsonObject limited = relay.call(
        "POST", QStringLiteral("v1/router/api-keys"),
        R"({"name": "ci", "limit_usd": 25, "reset_interval": "monthly", "requests_per_minute": 60,
            "tokens_per_minute": 100000, "allowed_models": ["offline-demo"], "allowed_providers": [],
            "content_filters": [{"name": "Secrets", "pattern": "secret_[A-Za-z0-9]+", "action": "block"}],
            "enforce_zdr_anthropic": true, "enforce_zdr_xai": true})");
    relay.call("POST", QStringLiteral("v1/router/api-keys"),
               R"({"name": "open", "reset_interval": "lifetime", "allowed_models": [], "allowed_providers": [],
                   "content_filters": []})");
    // Used once and blocked once through the gateway, so its spend, last use and audit are real.
    const QString secret = limited["key"].toString();
    // Sent with the new secret, so spend and last use land on "ci" alone.
    relay.standIn.request("POST", QStringLiteral("v1/chat/completions"),
                          R"({"model": "auto", "messages": [{"role": "user", "content": "hello"}], "max_tokens": 20})",
                          secret);
    // This content matches the filter's pattern secret_[A-Za-z0-9]+, so the relay blocks it and
    // the audit counts one block.
    relay.standIn.request("POST", QStringLiteral("v1/chat/completions"),
                          R"({"model": "auto", "messages": [{"role": "user", "content": "secret_abc"}]})", secret);
    // Read with the relay's own token to learn the real spend, which the sheet's line must then
    // show.
    const QJsonArray keys = QJsonDocument::fromJson(relay.standIn.request("GET", QStringLiteral("v1/router/api-keys"),
                                                                          {}, relay.token).second).array();
    ASSERT_EQ(keys.size(), 2);
    // The spend is read from keys[1], taken here as the "ci" key: the ASSERT_GT only holds if the
    // key that was used is listed second.
    const double spent = keys[1].toObject()["spent_usd"].toDouble();
    ASSERT_GT(spent, 0);

    auto *view = new GatewayAccessView(sourceFor(relay.client));
    view->show();
    // The sheet opens at 640 by 760 without being resized.
    EXPECT_EQ(view->size(), QSize(640, 760));
    // Before loading ends the count reads 0 and the empty-state text stays hidden, so a slow load
    // does not flash it.
    EXPECT_TRUE(shownTexts(view).contains(QStringLiteral("KEYS 0")));
    EXPECT_FALSE(shownTexts(view).contains(QStringLiteral("NO GATEWAY KEYS YET")));   // not while loading
    ASSERT_TRUE(loaded(view));
    const QStringList texts = shownTexts(view);
    EXPECT_TRUE(texts.contains(QStringLiteral("KEYS 2")));
    EXPECT_TRUE(texts.contains(QStringLiteral("CI")));
    EXPECT_TRUE(texts.contains(QStringLiteral("ACTIVE")));
    // Both amounts print with four decimals and equal the spend read above, since the key spent
    // only in this period; a spend of 0.0012 would give "MONTHLY $0.0012 / $25.0000 · $0.0012
    // LIFETIME".
    EXPECT_TRUE(texts.contains(QString::asprintf("MONTHLY $%.4f / $25.0000 · $%.4f LIFETIME", spent, spent)));
    // The default locale groups the thousands, "100,000" under US English, so the expected text is
    // built with that same locale.
    EXPECT_TRUE(texts.contains(QStringLiteral("60 RPM · ") + QLocale().toString(100000) + QStringLiteral(" TPM")));
    EXPECT_TRUE(texts.contains(QStringLiteral("1 MODELS · ALL PROVIDERS · ZDR ANTHROPIC, XAI · 1 CONTENT FILTERS")));
    EXPECT_TRUE(texts.contains(QStringLiteral("AUDIT · 1 BLOCK · 0 REDACT")));
    // The time of last use depends on the clock, so only the start of the line is checked.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString &t) { return t.startsWith("LAST USED "); }));
    // These three lines belong to the "open" key, which has no limits and was never used.
    EXPECT_TRUE(texts.contains(QStringLiteral("$0.0000 LIFETIME · NO KEY LIMIT")));
    EXPECT_TRUE(texts.contains(QStringLiteral("UNLIMITED RPM · UNLIMITED TPM")));
    EXPECT_TRUE(texts.contains(QStringLiteral("NEVER USED")));
    // baseUrl ends in a slash, so this is the relay's root with "v1" after it.
    EXPECT_TRUE(texts.contains(relay.standIn.baseUrl().toString() + QStringLiteral("v1")));
    // One revoke button per active key, and both keys are active.
    EXPECT_EQ(view->findChildren<QAbstractButton *>(QStringLiteral("revokeButton")).size(), 2);
    savePictures(view, QStringLiteral("gateway-list"));

    // The prefix reads "ovk_" with its underscore drawn: the same line with a space looks otherwise.
    QWidget *row = view->findChildren<QWidget *>(QStringLiteral("keyRow")).value(0);
    ASSERT_NE(row, nullptr);
    // A picture of the first row alone, saved beside the others for review.
    EXPECT_TRUE(row->grab().save(QStringLiteral(ORVANTA_SCREENSHOT_DIR "/gateway-key-row.png")));
    // The row shows the key's prefix followed by an ellipsis, never the secret; keys[0] is taken
    // to be the key in the first row.
    const QString prefix = keys[0].toObject()["prefix"].toString() + QStringLiteral("…");
    ASSERT_TRUE(prefix.startsWith(QStringLiteral("ovk_")));
    ElidedText *prefixLine = nullptr;
    for (ElidedText *line : row->findChildren<ElidedText *>()) {
        if (line->fullText() == prefix)
            prefixLine = line;
    }
    ASSERT_NE(prefixLine, nullptr) << prefix.toStdString();
    // The drawn prefix is compared with the same text where a space replaces the underscore; if
    // the underscore were clipped off, both pictures would match.
    const QImage shown = prefixLine->grab().toImage();
    prefixLine->setFullText(QString(prefix).replace(u'_', u' '));
    EXPECT_NE(prefixLine->grab().toImage(), shown) << "the underscore of the prefix is not drawn";
    delete view;
}

TEST(GatewayAccessView, RevokeAsksFirstAndCancelSendsNothing)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    // One active key with no guardrails, so exactly one revoke button shows.
    relay.call("POST", QStringLiteral("v1/router/api-keys"),
               R"({"name": "ci", "reset_interval": "daily", "allowed_models": [], "allowed_providers": [],
                   "content_filters": []})");
    auto *view = new GatewayAccessView(sourceFor(relay.client));
    view->show();
    ASSERT_TRUE(loaded(view));
    // Looked up afresh on each call, since after the revoke the button is gone.
    auto revokeButton = [view] { return view->findChild<QAbstractButton *>(QStringLiteral("revokeButton")); };
    ASSERT_NE(revokeButton(), nullptr);
    click(revokeButton());
    // The alert opens after the click's events run, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([view] { return revokeAlert(view) != nullptr; }, testing_support::kPatienceMs));
    EXPECT_EQ(revokeAlert(view)->message(), QStringLiteral("Clients using this key will lose access immediately."));
    EXPECT_EQ(revokeAlert(view)->windowTitle(), QStringLiteral("Revoke API key?"));
    // reject is the alert's cancel.
    revokeAlert(view)->reject();
    ASSERT_TRUE(QTest::qWaitFor([view] { return revokeAlert(view) == nullptr; }, testing_support::kPatienceMs));
    // Cancelling revokes nothing: the key stays active while the sheet keeps running.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [view] { return view->store()->keys().first().status == QStringLiteral("active"); }, 200));

    // Return takes the safe default: nothing is revoked.
    click(revokeButton());
    ASSERT_TRUE(QTest::qWaitFor([view] { return revokeAlert(view) != nullptr; }, testing_support::kPatienceMs));
    QTest::keyClick(revokeAlert(view), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([view] { return revokeAlert(view) == nullptr; }, testing_support::kPatienceMs));
    EXPECT_TRUE(testing_support::holdsThroughout(
        [view] { return view->store()->keys().first().status == QStringLiteral("active"); }, 200));

    // Only the alert's confirmRevoke button sends the revoke; the REVOKED badge follows the
    // relay's answer, within 20 seconds.
    click(revokeButton());
    ASSERT_TRUE(QTest::qWaitFor([view] { return revokeAlert(view) != nullptr; }, testing_support::kPatienceMs));
    click(revokeAlert(view)->findChild<QAbstractButton *>(QStringLiteral("confirmRevoke")));
    ASSERT_TRUE(QTest::qWaitFor([view] { return shownTexts(view).contains(QStringLiteral("REVOKED")); }, 20'000));
    EXPECT_EQ(revokeButton(), nullptr);   // no REVOKE for a key that is no longer active
    delete view;
}

TEST(GatewayAccessView, CreatesAKeyAndShowsItsSecretOnceMarkedForClipboardManagers)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    auto *view = new GatewayAccessView(sourceFor(relay.client));
    view->show();
    // Focus only moves inside the active window, and the Tab checks below need it.
    QApplication::setActiveWindow(view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(view, testing_support::kPatienceMs));
    ASSERT_TRUE(loaded(view));
    // A relay with no keys shows the empty state once loading ends.
    EXPECT_TRUE(shownTexts(view).contains(QStringLiteral("NO GATEWAY KEYS YET")));

    // The form with its guardrails open and one filter row, as the user fills it.
    click(guardrailToggle(view));
    // addFilter makes one filter row; its fields appear after the click's events run.
    click(child<QAbstractButton>(view, "addFilter"));
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->findChild<QLineEdit *>(QStringLiteral("filterName")); }, testing_support::kPatienceMs));
    QTest::keyClicks(view->findChild<QLineEdit *>(QStringLiteral("filterName")), QStringLiteral("Secrets"));
    QTest::keyClicks(view->findChild<QLineEdit *>(QStringLiteral("filterPattern")), QStringLiteral("secret_[A-Za-z0-9]+"));
    QLineEdit *name = view->findChild<QLineEdit *>(QStringLiteral("nameField"));
    // Selecting first makes the typing replace the name already in the field.
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("CI runner"));
    // One content filter is one rule; the relay's models give two API lanes, as the eligibility
    // line in the next test shows too.
    EXPECT_TRUE(guardrailToggle(view)->text().endsWith(QStringLiteral("KEY GUARDRAILS · 1 RULES · 2 LANES")));
    savePictures(view, QStringLiteral("gateway-form"));

    click(createButton(view));
    // On timeout the error card's text is printed, which tells the check or request that failed.
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->store()->createdSecret().has_value(); }, 20'000))
        << errorCardText(view).toStdString();
    // The secret can arrive before creating ends; waiting here lets the form reset and the list
    // refresh before the texts are read.
    ASSERT_TRUE(QTest::qWaitFor([view] { return !view->store()->isCreating(); }, 20'000));
    const QString secret = *view->store()->createdSecret();
    const QStringList texts = shownTexts(view);
    EXPECT_TRUE(texts.contains(QStringLiteral("COPY THIS KEY NOW")));
    EXPECT_TRUE(texts.contains(QStringLiteral("THE FULL SECRET WILL NOT BE SHOWN AGAIN.")));
    EXPECT_TRUE(texts.contains(secret));
    EXPECT_TRUE(texts.contains(QStringLiteral("CI RUNNER")));
    // After a creation the name field goes back to its initial text.
    EXPECT_EQ(view->findChild<QLineEdit *>(QStringLiteral("nameField"))->text(), QStringLiteral("Local SDK"));
    // The list shows only the prefix.
    EXPECT_EQ(texts.filter(secret).size(), 1);
    savePictures(view, QStringLiteral("gateway-secret"));

    // The keyboard is on the new key's COPY, and Tab goes on to I HAVE SAVED IT, back to the
    // endpoint's COPY: the new key's controls come before the create form.
    auto *newCopy = view->findChild<QAbstractButton *>(QStringLiteral("newKeyCopy"));
    // On failure the widget that holds the focus is printed instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return newCopy->hasFocus(); }, testing_support::kPatienceMs)) << QApplication::focusWidget();
    // Tab from the new key's COPY lands on I HAVE SAVED IT; two Backtabs then go back through COPY
    // to the endpoint's COPY, so that button comes just before the new key's.
    QTest::keyClick(newCopy, Qt::Key_Tab);
    EXPECT_TRUE(view->findChild<QAbstractButton *>(QStringLiteral("savedButton"))->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_TRUE(view->findChild<QAbstractButton *>(QStringLiteral("baseURLCopy"))->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(newCopy->hasFocus());

    // Return on the focused COPY copies the key.
    QApplication::clipboard()->setText(QStringLiteral("something else"));
    QTest::keyClick(newCopy, Qt::Key_Return);
    EXPECT_EQ(QApplication::clipboard()->text(), secret);

    QApplication::clipboard()->setText(QStringLiteral("something else"));
    // The same button clicked again, this time to read the whole MIME data it puts on the
    // clipboard.
    click(view->findChild<QAbstractButton *>(QStringLiteral("newKeyCopy")));
    const QMimeData *copied = QApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->text(), secret);
    // The copy carries the password-manager hint "secret", which clipboard managers that read it
    // use to keep the key out of their history.
    EXPECT_EQ(copied->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    // The base URL is no secret.
    click(view->findChild<QAbstractButton *>(QStringLiteral("baseURLCopy")));
    EXPECT_EQ(QApplication::clipboard()->text(), relay.standIn.baseUrl().toString() + QStringLiteral("v1"));
    EXPECT_FALSE(QApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("x-kde-passwordManagerHint")));
    // The OpenAI client is given the base URL, the Anthropic client (which adds "/v1/messages") the relay's root.
    const QString root = relay.standIn.baseUrl().toString().chopped(1);
    EXPECT_TRUE(view->findChild<QLabel *>(QStringLiteral("openAISnippet"))
                    ->text()
                    .contains(QStringLiteral("base_url=\"%1/v1\",").arg(root)));
    EXPECT_TRUE(view->findChild<QLabel *>(QStringLiteral("anthropicSnippet"))
                    ->text()
                    .contains(QStringLiteral("base_url=\"%1\",").arg(root)));

    // I HAVE SAVED IT drops the secret from the store, and the card goes with it.
    click(view->findChild<QAbstractButton *>(QStringLiteral("savedButton")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shownTexts(view).contains(secret); }, testing_support::kPatienceMs));
    EXPECT_FALSE(view->store()->createdSecret());
    EXPECT_FALSE(shownTexts(view).contains(QStringLiteral("COPY THIS KEY NOW")));
    delete view;
}

TEST(GatewayAccessView, AFormErrorShowsInTheCardAndTheButtonFollowsTheGuardrails)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    auto *view = new GatewayAccessView(sourceFor(relay.client));
    view->show();
    ASSERT_TRUE(loaded(view));
    QLineEdit *requests = view->findChild<QLineEdit *>(QStringLiteral("requestsField"));
    requests->selectAll();
    // "1e3" is no whole number, so the requests check fails on create.
    QTest::keyClicks(requests, QStringLiteral("1e3"));
    // Scrolled to the top first, so the check below proves the sheet brings the card into view
    // itself.
    view->scrollArea()->verticalScrollBar()->setValue(0);
    click(createButton(view));
    // The card shows the form's own message upper-cased.
    EXPECT_EQ(errorCardText(view), routing::gatewayMessages::requests.toUpper());
    // Beside the button that caused it, below the key list's top, and scrolled into view.
    auto *card = view->findChild<QWidget *>(QStringLiteral("errorCard"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->parentWidget(), createButton(view)->parentWidget());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_testing::inView(card, view->scrollArea()); }, testing_support::kPatienceMs));
    // Within the same parent the card sits below the button.
    EXPECT_GT(card->y(), createButton(view)->y());

    // Guardrails that leave no API lane disable the button: the flaky lane alone, and zero data
    // retention for its group ("other"), which its standard adapter does not give.
    click(guardrailToggle(view));
    // Boxes are found again by their text each time rather than kept.
    auto box = [view](const char *label) { return checkBox(view, label); };
    ASSERT_NE(box("FLAKY"), nullptr);
    // Allowing only the FLAKY model leaves one of the two lanes, so the button stays on.
    box("FLAKY")->click();
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->store()->selection().selectedModels.size() == 1; }, testing_support::kPatienceMs));
    EXPECT_TRUE(createButton(view)->isEnabled());
    EXPECT_TRUE(shownTexts(view).contains(QStringLiteral("ELIGIBILITY PREVIEW · 1 OF 2 API LANES")));
    // Dimmed, the line's text starts at the column's edge, as the note under it does.
    const auto textLeft = [view](const QString &start) {
        for (QLabel *label : view->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text().startsWith(start))
                return label->mapTo(view, label->contentsRect().topLeft()).x();
        }
        return -1;
    };
    EXPECT_GE(textLeft(QStringLiteral("ELIGIBILITY PREVIEW")), 0);
    EXPECT_EQ(textLeft(QStringLiteral("ELIGIBILITY PREVIEW")), textLeft(QStringLiteral("ALLOWLISTS INTERSECT")));
    ASSERT_NE(box("OTHER"), nullptr);
    // Asking zero data retention for the "other" group drops the last lane, and the create button
    // turns off.
    box("OTHER")->click();
    ASSERT_TRUE(QTest::qWaitFor([view] { return !createButton(view)->isEnabled(); }, testing_support::kPatienceMs));
    EXPECT_TRUE(shownTexts(view).contains(QStringLiteral("ELIGIBILITY PREVIEW · 0 OF 2 API LANES")));
    savePictures(view, QStringLiteral("gateway-no-lane"));
    // Unticking brings the lane back and the button with it.
    box("OTHER")->click();
    ASSERT_TRUE(QTest::qWaitFor([view] { return createButton(view)->isEnabled(); }, testing_support::kPatienceMs));
    QLineEdit *name = view->findChild<QLineEdit *>(QStringLiteral("nameField"));
    name->selectAll();
    // A name of spaces only is blank once trimmed, so the button turns off at once, with no wait.
    QTest::keyClicks(name, QStringLiteral("   "));
    EXPECT_FALSE(createButton(view)->isEnabled());
    delete view;
}

TEST(GatewayAccessView, ATickedChoiceAndAnEditedFilterKeepTheirWidgetsAndTheFocus)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    auto *view = new GatewayAccessView(sourceFor(relay.client));
    view->show();
    view->activateWindow();
    ASSERT_TRUE(loaded(view));
    click(guardrailToggle(view));
    auto box = [view](const char *label) { return checkBox(view, label); };
    // QPointer goes null if the box is deleted, so a rebuilt grid shows as a null or changed
    // pointer.
    QPointer<QCheckBox> flaky = box("FLAKY");
    QPointer<QCheckBox> other = box("OTHER");
    ASSERT_TRUE(flaky && other);

    // Ticked from the keyboard: the store takes it, the grids follow, the box keeps the focus.
    flaky->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->focusWidget() == flaky; }, testing_support::kPatienceMs));
    // Space on the focused box ticks it.
    QTest::keyClick(flaky, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->store()->selection().selectedModels.size() == 1; }, testing_support::kPatienceMs));
    // Lets any queued rebuild run before the widgets are compared.
    QCoreApplication::processEvents();
    ASSERT_EQ(box("FLAKY"), flaky.data()) << "the ticked box was made anew";
    EXPECT_EQ(box("OTHER"), other.data());
    EXPECT_TRUE(flaky->isChecked());
    EXPECT_EQ(view->focusWidget(), flaky.data());

    // A filter typed into keeps its row and field while the store follows the text.
    click(view->findChild<QAbstractButton *>(QStringLiteral("addFilter")));
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->findChild<QLineEdit *>(QStringLiteral("filterName")) != nullptr; }, testing_support::kPatienceMs));
    QPointer<QLineEdit> name = view->findChild<QLineEdit *>(QStringLiteral("filterName"));
    // filterRow is the widget that holds the filter's fields.
    QPointer<QWidget> row = view->findChild<QWidget *>(QStringLiteral("filterRow"));
    name->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(name, QStringLiteral("Secrets"));
    // Runs the queued updates that carry the typed text to the store.
    QCoreApplication::processEvents();
    ASSERT_EQ(view->store()->selection().contentFilters.size(), 1);
    EXPECT_EQ(view->store()->selection().contentFilters.first().name, QStringLiteral("Secrets"));
    EXPECT_EQ(view->findChild<QWidget *>(QStringLiteral("filterRow")), row.data());
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), QStringLiteral("Secrets"));
    // The field still has the focus, so typing could go on.
    EXPECT_EQ(view->focusWidget(), name.data());
    // Ticking a choice leaves the filter row alone too.
    other->click();
    // OTHER ticks zero data retention for one group, adding it to enforceZDRGroups.
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->store()->selection().enforceZDRGroups.size() == 1; }, testing_support::kPatienceMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->findChild<QWidget *>(QStringLiteral("filterRow")), row.data());
    EXPECT_EQ(box("FLAKY"), flaky.data());
    delete view;
}
