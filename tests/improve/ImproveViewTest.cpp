// The Improve sheet against the stand-in relay, driven through its buttons; each state is also
// saved as a picture.

#include "ImproveTestFixture.h"

#include "improve/views/ImproveView.h"
#include "support/ClosedPort.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>

using testing_support::await;

namespace {

const QByteArray kGuide = "# Project\n\n## Rules\n- Keep answers short.\n";

void save(QWidget *widget, const QString &name)
{
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool containsText(const QStringList &texts, const QString &wanted)
{
    for (const QString &text : texts) {
        if (text.contains(wanted))
            return true;
    }
    return false;
}

class ImproveViewFixture : public ImproveFixture {
protected:
    void TearDown() override
    {
        if (view)
            delete view.data();
        ImproveFixture::TearDown();
    }

    ImproveView *openSheet()
    {
        view = new ImproveView(store.get());
        view->show();
        return view.data();
    }

    void click(QAbstractButton *button)
    {
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        button->click();
    }

    /// Waits for the store to settle and the sheet to draw it.
    bool drawn(const std::function<bool()> &condition)
    {
        return QTest::qWaitFor([&] {
            if (!condition())
                return false;
            view->refreshNow();
            return true;
        });
    }

    QPointer<ImproveView> view;
};

} // namespace

TEST_F(ImproveViewFixture, OpensWithTheListTheMinerMakesAfterProcessNow)
{
    typeTabsCorrection();
    openSheet();
    EXPECT_TRUE(view->findChild<QWidget *>(QStringLiteral("loading")));
    // One turn of the event loop lays the sheet out; the relay has not answered by then.
    QCoreApplication::processEvents();
    if (store->isLoading())
        save(view, QStringLiteral("improve_loading"));

    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    QStringList texts = view->texts();
    EXPECT_TRUE(texts.contains(QStringLiteral("2 conversations not read yet."))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("AUTOMATIC PROCESSING NOT ENABLED")));
    EXPECT_TRUE(containsText(texts, QStringLiteral("Nothing recurring yet.")));
    save(view, QStringLiteral("improve_empty"));

    click(view->processButton());
    view->refreshNow();
    EXPECT_FALSE(view->processButton()->isEnabled()) << "READING… while the relay reads";
    save(view, QStringLiteral("improve_reading"));
    ASSERT_TRUE(drawn([&] { return !store->isProcessing(); }));
    ASSERT_EQ(store->suggestions()->suggestions.size(), 1);
    const QString id = store->suggestions()->suggestions.first().id;
    ASSERT_TRUE(view->card(id));
    const QStringList card = view->cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("2 CONVOS"))) << card.join(u'|').toStdString();
    EXPECT_TRUE(card.contains(QStringLiteral("CLAUDE.md")));
    EXPECT_TRUE(card.contains(QStringLiteral("AGENTS.md")));
    EXPECT_TRUE(card.contains(QStringLiteral("~ RULE")));
    EXPECT_TRUE(card.contains(QStringLiteral("+ SKILL")));
    EXPECT_TRUE(card.contains(QStringLiteral("CODEX")));
    EXPECT_FALSE(containsText(card, QStringLiteral("FROM YOUR OWN MESSAGES"))) << "no evidence while closed";
    texts = view->texts();
    EXPECT_TRUE(texts.contains(QStringLiteral("All 2 conversations read.")));
    EXPECT_TRUE(containsText(texts, QStringLiteral("\u00b7 LAST READ ")));
    save(view, QStringLiteral("improve_list"));
}

TEST_F(ImproveViewFixture, PreviewShowsTheDiffApplyWritesAndUndoRestores)
{
    typeTabsCorrection();
    writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide);
    mine();
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    const QString id = store->suggestions()->suggestions.first().id;

    click(view->cardButton(id, QStringLiteral("preview")));
    ASSERT_TRUE(drawn([&] { return store->pending(id) != nullptr; }));
    QStringList card = view->cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("WOULD ADD TO"))) << card.join(u'|').toStdString();
    EXPECT_TRUE(card.contains(project + QStringLiteral("/CLAUDE.md")));
    EXPECT_TRUE(containsText(card, QStringLiteral("+- Use tabs for indentation not spaces.")));
    EXPECT_TRUE(card.contains(QStringLiteral("FROM YOUR OWN MESSAGES")));
    EXPECT_TRUE(card.contains(QStringLiteral("no, use tabs for indentation not spaces")));
    EXPECT_EQ(view->cardButton(id, QStringLiteral("preview"))->text(), QStringLiteral("\u25c9 HIDE"));
    save(view, QStringLiteral("improve_preview"));

    click(view->cardButton(id, QStringLiteral("reword")));
    ASSERT_TRUE(drawn([&] { return !store->isDrafting(id) && store->pending(id) && store->pending(id)->draft; }));
    card = view->cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("REDRAFTED WORDING"))) << card.join(u'|').toStdString();
    EXPECT_EQ(view->cardButton(id, QStringLiteral("reword"))->text(), QStringLiteral("\u270e REWORD AGAIN"));
    save(view, QStringLiteral("improve_reworded"));

    click(view->cardButton(id, QStringLiteral("apply")));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_NE(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    const QJsonArray applications = relayApplications(id);
    ASSERT_EQ(applications.size(), 1);
    const QString applicationId = applications.first().toObject().value(QStringLiteral("id")).toString();
    card = view->cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("\u2713 APPLIED"))) << card.join(u'|').toStdString();
    EXPECT_FALSE(card.contains(QStringLiteral("WOULD ADD TO"))) << "the preview closed";
    save(view, QStringLiteral("improve_applied"));

    click(view->cardButton(id, QStringLiteral("undo:") + applicationId));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    EXPECT_TRUE(relayApplications(id).first().toObject().contains(QStringLiteral("undone_at")));
    EXPECT_FALSE(view->cardButton(id, QStringLiteral("undo:") + applicationId));
}

TEST_F(ImproveViewFixture, TheBusyLockDisablesWhatWouldActOnTheSameFileButNeverThePreviewToggle)
{
    typeTabsCorrection();
    typeLinterCorrection();
    writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide);
    mine();
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    const QString tabs = idWhere(QStringLiteral("tabs"));
    const QString lint = idWhere(QStringLiteral("linter"));
    click(view->cardButton(tabs, QStringLiteral("preview")));
    click(view->cardButton(lint, QStringLiteral("preview")));
    ASSERT_TRUE(drawn([&] { return store->pending(tabs) && store->pending(lint); }));

    click(view->cardButton(tabs, QStringLiteral("apply")));
    view->refreshNow();
    EXPECT_FALSE(view->cardButton(lint, QStringLiteral("apply"))->isEnabled());
    EXPECT_FALSE(view->cardButton(lint, QStringLiteral("reword"))->isEnabled());
    EXPECT_TRUE(view->cardButton(lint, QStringLiteral("dismiss"))->isEnabled());
    EXPECT_FALSE(view->cardButton(tabs, QStringLiteral("dismiss"))->isEnabled());
    EXPECT_TRUE(view->cardButton(tabs, QStringLiteral("preview"))->isEnabled());
    EXPECT_TRUE(view->cardButton(lint, QStringLiteral("preview"))->isEnabled());
    EXPECT_TRUE(view->card(tabs)->findChild<QWidget *>(QStringLiteral("busy")));
    save(view, QStringLiteral("improve_busy"));

    ASSERT_TRUE(drawn([&] { return !store->isBusy(tabs); }));
    EXPECT_TRUE(view->cardButton(lint, QStringLiteral("apply"))->isEnabled());
}

TEST_F(ImproveViewFixture, DismissedCardsAreCountedShownOnRequestAndDimmed)
{
    typeTabsCorrection();
    typeLinterCorrection();
    mine();
    const QString tabs = idWhere(QStringLiteral("tabs"));
    const QString lint = idWhere(QStringLiteral("linter"));
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));

    click(view->cardButton(tabs, QStringLiteral("dismiss")));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(tabs); }));
    EXPECT_FALSE(view->card(tabs));
    ASSERT_TRUE(view->dismissedToggle());
    EXPECT_EQ(view->dismissedToggle()->text(), QStringLiteral("1 DISMISSED"));

    click(view->dismissedToggle());
    ASSERT_TRUE(drawn([&] { return store->suggestion(tabs) != nullptr; }));
    EXPECT_EQ(view->dismissedToggle()->text(), QStringLiteral("HIDE DISMISSED"));
    ASSERT_TRUE(view->card(tabs));
    EXPECT_TRUE(view->cardTexts(tabs).contains(QStringLiteral("DISMISSED")));
    EXPECT_TRUE(view->cardButton(tabs, QStringLiteral("reopen")));
    EXPECT_FALSE(view->cardButton(tabs, QStringLiteral("dismiss")));
    EXPECT_DOUBLE_EQ(view->card(tabs)->property("opacity").toDouble(), 0.55);
    EXPECT_DOUBLE_EQ(view->card(lint)->property("opacity").toDouble(), 1.0);

    click(view->cardButton(lint, QStringLiteral("snooze")));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(lint) && store->suggestion(lint)->status == QLatin1String("snoozed"); }));
    EXPECT_TRUE(containsText(view->cardTexts(lint), QStringLiteral("SNOOZED UNTIL ")));
    save(view, QStringLiteral("improve_dismissed_and_snoozed"));

    click(view->cardButton(tabs, QStringLiteral("reopen")));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(tabs) && store->suggestion(tabs)->status == QLatin1String("open"); }));
    EXPECT_FALSE(view->dismissedToggle()) << "no dismissed count, no toggle";
}

TEST_F(ImproveViewFixture, ErrorsShowInTheErrorLineAndPlanningErrorsInTheCard)
{
    typeTabsCorrection();
    mine();
    const QString id = idWhere(QStringLiteral("tabs"));
    QDir().mkpath(project + QStringLiteral("/CLAUDE.md"));
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    click(view->cardButton(id, QStringLiteral("preview")));
    ASSERT_TRUE(drawn([&] { return store->planError(id).has_value(); }));
    // Long words get places to break (zero-width spaces) where they are shown.
    const QString shown = view->cardTexts(id).join(u'|').remove(QChar(0x200b));
    EXPECT_TRUE(shown.contains(Theme::caps(project + QStringLiteral("/CLAUDE.md is a directory, not a file."))))
        << shown.toStdString();
    EXPECT_FALSE(view->cardButton(id, QStringLiteral("apply")));
    save(view, QStringLiteral("improve_plan_error"));

    client = std::make_shared<RelayClient>(closedLoopbackUrl(), token);
    click(view->cardButton(id, QStringLiteral("dismiss")));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
    ASSERT_TRUE(view->errorLine());
    EXPECT_EQ(view->errorLine()->text(), Theme::caps(*store->errorMessage()));
    save(view, QStringLiteral("improve_error_line"));
}

TEST_F(ImproveViewFixture, AFirstLoadThatFailsShowsOnlyTheError)
{
    client = std::make_shared<RelayClient>(closedLoopbackUrl(), token);
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    ASSERT_TRUE(view->errorLine());
    EXPECT_FALSE(view->processButton());
    save(view, QStringLiteral("improve_first_load_failed"));

    // Closing ends the screen; the next opening starts afresh.
    view->close();
    EXPECT_FALSE(store->errorMessage());
}

TEST_F(ImproveViewFixture, ARuleAlreadyInTheFileOffersNoApply)
{
    typeTabsCorrection();
    writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide + "  - Use tabs for indentation not spaces.  \n");
    mine();
    const QString id = idWhere(QStringLiteral("tabs"));
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    click(view->cardButton(id, QStringLiteral("preview")));
    ASSERT_TRUE(drawn([&] { return store->pending(id) != nullptr; }));
    const QStringList card = view->cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("NOTHING TO ADD TO"))) << card.join(u'|').toStdString();
    EXPECT_TRUE(containsText(card, QStringLiteral("ALREADY THERE \u2014 THIS FILE ALREADY SAYS THIS")));
    EXPECT_FALSE(view->cardButton(id, QStringLiteral("apply")));
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("diff")));
    EXPECT_TRUE(view->cardButton(id, QStringLiteral("reword"))) << "a rule can still be reworded";
    save(view, QStringLiteral("improve_already_there"));
}
