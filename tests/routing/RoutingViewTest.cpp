// The console sheet offscreen against the stand-in relay: what it shows after a real load, the
// preview and budget buttons, the error card; a picture of it for review.

#include "RouterRelay.h"

#include "routing/views/RoutingView.h"
#include "support/ScriptedHttpServer.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"
#include "ui/ActivityIndicator.h"
#include "ui/InkButton.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace routing_test;
using view_testing::errorCardText;
using view_testing::shownTexts;

namespace {

// The console's parts, by name.
InkButton *previewButton(const QWidget *view)
{
    // Both buttons are found by object name, so renaming either one in the view breaks these
    // tests.
    return view_testing::child<InkButton>(view, "previewButton");
}
QAbstractButton *budgetButton(const QWidget *view)
{
    return view_testing::child<QAbstractButton>(view, "budgetButton");
}

/// Until the scroll column has taken the height its rows need (new rows lay out over a few turns
/// of the event loop).
void settle(RoutingView *view)
{
    // heightForWidth gives the height the rows need at the current width. EXPECT rather than
    // ASSERT lets the caller still take its picture after a timeout.
    QWidget *content = view->scrollArea()->widget();
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->height() >= content->heightForWidth(content->width()); }, testing_support::kPatienceMs));
}

void saveScreenshot(QWidget *widget, const QString &name)
{
    // The folder comes from a compile-time define and is created on first use. A failed save is
    // reported but does not stop the test.
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    EXPECT_TRUE(widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}

/// The whole scroll column, as tall as it needs to be, painted into one picture.
void saveFullScreenshot(RoutingView *view, const QString &name)
{
    QWidget *content = view->scrollArea()->widget();
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    // Grabbing the scroll content instead of the view includes the rows scrolled out of the
    // viewport.
    EXPECT_TRUE(content->grab(QRect(QPoint(0, 0), content->size())).save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}

} // namespace

TEST(RoutingView, ShowsTilesLanesLedgerAndBudgetsFromTheRelay)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    // With the cost strategy and fallbacks on, each completion goes to the cheap failing lane
    // first, so both runs below fall back to the demo lane.
    relay.call("POST", QStringLiteral("v1/router/policy"),
               R"({"strategy": "cost", "fallback_enabled": true, "max_fallbacks": 2, "allowed_providers": []})");
    relay.call("POST", QStringLiteral("v1/router/budgets"), R"({"period": "monthly", "limit_usd": 25})");
    for (int i = 0; i < 2; ++i)
        relay.complete(QStringLiteral("Draft the release notes, part %1").arg(i));
    // A daily budget that today's spend has nearly used up.
    const double spent = relay.call("GET", QStringLiteral("v1/router/usage"))[QStringLiteral("spend_usd")].toDouble();
    // The daily limit is today's spend divided by 0.9, so that budget reads about 90% used and
    // passes the 0.8 near-limit threshold. For example, a spend of 0.009 gives a limit of 0.01.
    // Seventeen significant digits carry the limit into the JSON without loss.
    relay.call("POST", QStringLiteral("v1/router/budgets"),
               QStringLiteral(R"({"period": "daily", "limit_usd": %1})").arg(spent / 0.9, 0, 'g', 17).toUtf8());

    // The view is made with new because reject() is expected to delete it. The QPointer turns null
    // when that happens, which the last wait checks.
    auto *view = new RoutingView([client = relay.client] { return client; });
    QPointer<RoutingView> guard(view);
    view->show();
    // The progress indicator shows, and preview stays off, until the store stops loading.
    EXPECT_EQ(view->size(), QSize(600, 720));
    EXPECT_TRUE(view->progress()->isVisible());
    EXPECT_FALSE(previewButton(view)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->store()->isLoading(); }, 30'000));
    EXPECT_FALSE(view->progress()->isVisible());
    EXPECT_TRUE(previewButton(view)->isEnabled());
    EXPECT_EQ(errorCardText(view), QString());

    const QStringList texts = shownTexts(view);
    // Texts are matched exactly as shown, which is uppercased. A miss prints the whole list.
    for (const QString &expected : {QStringLiteral("REQUESTS"), QStringLiteral("2"), QStringLiteral("100%"),
                                    QStringLiteral("EXECUTION LANES 2/4"), QStringLiteral("OFFLINE DEMO"),
                                    QStringLiteral("OFFLINE · DEFAULT · ZDR · 3 PARAMS"),
                                    QStringLiteral("OFFLINE-DEMO · REASON"), QStringLiteral("MONTHLY · ACCOUNT"),
                                    QStringLiteral("DAILY · ACCOUNT"), QStringLiteral("SMART SUGGESTIONS"),
                                    QStringLiteral("PROMPTS AND OUTPUTS ARE NEVER STORED IN THIS LEDGER."),
                                    QStringLiteral("SET LIMIT")})
        EXPECT_TRUE(texts.contains(expected)) << expected.toStdString() << "\n" << texts.join(QLatin1Char('\n')).toStdString();
    // Only the prefix is checked, because the percentage comes from the relay's floating-point
    // spend divided back through the limit.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString &t) {
        return t.startsWith(QStringLiteral("THE DAILY ACCOUNT BUDGET IS "));
    })) << texts.join(QLatin1Char('\n')).toStdString();
    // Pictures are taken only once the layout has settled, so the column is not cut short.
    settle(view);
    saveScreenshot(view, QStringLiteral("routing-console"));
    saveFullScreenshot(view, QStringLiteral("routing-console-full"));

    // A preview from the button: the decision shows, the catalog reloads.
    QTest::mouseClick(previewButton(view), Qt::LeftButton);
    // The button's label changes while the preview runs. The decision then shows a PRIMARY lane
    // and a count of rejected lanes.
    EXPECT_EQ(previewButton(view)->shownText(), QStringLiteral("ROUTING…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->store()->isPreviewing(); }, 30'000));
    EXPECT_EQ(errorCardText(view), QString());
    const QStringList afterPreview = shownTexts(view);
    EXPECT_TRUE(afterPreview.contains(QStringLiteral("PRIMARY")));
    EXPECT_TRUE(afterPreview.contains(QStringLiteral("OFFLINE DEMO")));
    EXPECT_TRUE(std::any_of(afterPreview.begin(), afterPreview.end(), [](const QString &t) {
        return t.endsWith(QStringLiteral("REJECTED LANE(S)"));
    }));
    settle(view);
    saveFullScreenshot(view, QStringLiteral("routing-console-decision"));

    // A failed check shows in the error card, uppercased.
    auto *limit = view->findChild<QLineEdit *>(QStringLiteral("budgetLimit"));
    // "ten" is no dollar amount, so the click puts the check's message in the card, uppercased.
    limit->clear();
    QTest::keyClicks(limit, QStringLiteral("ten"));
    QTest::mouseClick(budgetButton(view), Qt::LeftButton);
    EXPECT_EQ(errorCardText(view), QStringLiteral("BUDGET MUST BE A POSITIVE DOLLAR AMOUNT."));
    // Below the budget form that caused it, and in view, not at the bottom of the console.
    auto *card = view->findChild<QWidget *>(QStringLiteral("errorCard"));
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_testing::inView(card, view->scrollArea()); }, testing_support::kPatienceMs));
    // Comparing positions in the content's coordinates shows the card sits above the preview
    // button, not at the end of the column.
    EXPECT_LT(card->mapTo(view->content(), QPoint(0, 0)).y(),
              previewButton(view)->mapTo(view->content(), QPoint(0, 0)).y());
    settle(view);
    saveFullScreenshot(view, QStringLiteral("routing-console-error"));

    // Closing the dialog must delete it, and the wait proves the view is gone.
    view->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, testing_support::kPatienceMs));
}

TEST(RoutingView, BeforeTheFirstAnswerTheTilesWaitAndAFailedLoadShowsItsCard)
{
    ScriptedHttpServer server;
    // The scripted server answers with a 500 and an error message, so the first load fails.
    server.respond(500, R"({"error": {"message": "catalog unavailable"}})");
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"));
    // A stack object here, since this view is never rejected and is destroyed when the test ends.
    RoutingView view([client] { return client; });
    const QStringList first = shownTexts(&view);
    // Before any answer, five places show a dash each, and the lanes and ledger show their empty
    // texts.
    EXPECT_EQ(first.count(QStringLiteral("—")), 5);
    EXPECT_TRUE(first.contains(QStringLiteral("EXECUTION LANES 0/0")));
    EXPECT_TRUE(first.contains(QStringLiteral("NO API GENERATIONS RECORDED")));
    view.show();
    // SET LIMIT stays on during the load, and after it failed: a budget needs nothing loaded.
    ASSERT_TRUE(view.store()->isLoading());
    EXPECT_TRUE(budgetButton(&view)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.store()->isLoading(); }, 30'000));
    // The relay's message shows uppercased. Preview stays off because nothing loaded.
    EXPECT_EQ(errorCardText(&view), QStringLiteral("CATALOG UNAVAILABLE"));
    EXPECT_FALSE(previewButton(&view)->isEnabled());
    EXPECT_TRUE(budgetButton(&view)->isEnabled());
    saveScreenshot(&view, QStringLiteral("routing-console-failed-load"));
}

namespace {

/// The row (or tile) showing a label with exactly `text`, or null.
QWidget *rowShowing(const QWidget *view, const QString &text)
{
    // Returns the parent of the first label, in findChildren order, whose text matches exactly. A
    // tile or row is therefore identified by the widget that holds the label.
    for (QLabel *label : view->findChildren<QLabel *>()) {
        if (label->text() == text)
            return label->parentWidget();
    }
    return nullptr;
}

} // namespace

// Saving a budget must update the console in place, keeping every widget whose data did not
// change.
TEST(RoutingView, ANewBudgetAddsItsRowAndLeavesTheOtherRowsAndTilesAlone)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    relay.call("POST", QStringLiteral("v1/router/budgets"), R"({"period": "monthly", "limit_usd": 25})");
    auto *view = new RoutingView([client = relay.client] { return client; });
    QPointer<RoutingView> guard(view);
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->store()->isLoading() && rowShowing(view, QStringLiteral("MONTHLY · ACCOUNT")); },
                                30'000));
    // QPointer turns null if its widget is deleted. A rebuilt row then makes the comparisons below
    // fail instead of comparing a dangling address.
    QPointer<QWidget> monthly = rowShowing(view, QStringLiteral("MONTHLY · ACCOUNT"));
    QPointer<QWidget> lanesTile = rowShowing(view, QStringLiteral("API LANES"));
    QPointer<QWidget> noRuns = rowShowing(view, QStringLiteral("NO API GENERATIONS RECORDED"));
    ASSERT_TRUE(monthly && lanesTile && noRuns);
    EXPECT_FALSE(rowShowing(view, QStringLiteral("DAILY · ACCOUNT")));

    // SET LIMIT for a daily budget: the budgets and the usage are read again.
    view->store()->setBudgetPeriod(QStringLiteral("daily"));
    // The store's fields are set directly instead of typing into the form, and then the button
    // saves.
    view->store()->setBudgetLimit(QStringLiteral("5"));
    QTest::mouseClick(budgetButton(view), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowShowing(view, QStringLiteral("DAILY · ACCOUNT")) != nullptr; }, 30'000));
    // The new row can appear before the save and the reload end, so the identity checks wait for
    // both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->store()->isSavingBudget() && !view->store()->isLoading(); }, 30'000));
    EXPECT_EQ(errorCardText(view), QString());
    // The same pointer means the row survived the reload; a rebuilt row would be a new widget.
    EXPECT_EQ(rowShowing(view, QStringLiteral("MONTHLY · ACCOUNT")), monthly.data()) << "the unchanged budget keeps its row";
    EXPECT_EQ(rowShowing(view, QStringLiteral("API LANES")), lanesTile.data()) << "an unchanged tile keeps its widget";
    EXPECT_EQ(rowShowing(view, QStringLiteral("NO API GENERATIONS RECORDED")), noRuns.data());
    EXPECT_TRUE(rowShowing(view, QStringLiteral("DAILY · ACCOUNT"))->isVisible());

    view->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, testing_support::kPatienceMs));
}
