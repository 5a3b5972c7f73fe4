// The Improve sheet against the stand-in relay (and a scripted relay for long lists and long
// texts), driven through its buttons; each state is also saved as a picture.

#include "ImproveTestFixture.h"
#include "ScriptedSuggestions.h"

#include "improve/views/ImproveView.h"
#include "support/ClosedPort.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"
#include "ui/ActivityIndicator.h"
#include "ui/ElidedText.h"
#include "ui/ErrorCard.h"
#include "ui/LongText.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/Theme.h"
#include "ui/WrappedText.h"

#include <QAbstractButton>
#include <QDir>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

using testing_support::await;

namespace {

// The guide that tests write as CLAUDE.md before mining. After an undo the file must equal it byte
// for byte. One test appends the tabs rule to it, padded with spaces, to check that the rule is
// recognized as already present.
const QByteArray kGuide = "# Project\n\n## Rules\n- Keep answers short.\n";

// Each call records one named state of the sheet as a picture; the tests never read these pictures
// back.
void save(QWidget *widget, const QString &name)
{
    view_testing::savePicture(widget, name);
}

// Matches a substring anywhere in any entry, unlike QStringList::contains, which needs a whole
// entry to match exactly. This allows checks on texts with a variable tail, such as "SNOOZED UNTIL
// …". An empty list gives false.
bool containsText(const QStringList &texts, const QString &wanted)
{
    for (const QString &text : texts) {
        if (text.contains(wanted))
            return true;
    }
    return false;
}

/// Every text under `root`, in tree order: labels, the full text of cut ones, wrapped texts.
QStringList textsOf(const QWidget *root)
{
    // A null root yields an empty list, so the texts of a card that was never made or has already
    // gone compare as empty instead of crashing.
    QStringList texts;
    if (!root)
        return texts;
    // findChildren walks the whole subtree. ElidedText is tested first so that a cut text
    // contributes its fullText() rather than what is on screen. A label with empty text is not
    // added.
    for (QObject *child : root->findChildren<QObject *>()) {
        if (auto *elided = qobject_cast<ElidedText *>(child))
            texts.append(elided->fullText());
        else if (auto *label = qobject_cast<QLabel *>(child); label && !label->text().isEmpty())
            texts.append(label->text());
        else if (auto *wrapped = qobject_cast<WrappedText *>(child))
            texts.append(wrapped->text());
        else if (auto *longText = qobject_cast<LongText *>(child))
            texts.append(longText->text());
    }
    return texts;
}

// Cards are found by their object name "card:<id>". The result is null when the card is not made,
// for example when it is far from the view or its suggestion has left the list.
QWidget *cardOf(const QWidget *sheet, const QString &id)
{
    return sheet->findChild<QWidget *>(QStringLiteral("card:") + id);
}

// Searches only inside the given card, so the same button names on other cards cannot match. A
// null result for a missing card or button lets tests assert that an action is not offered.
QAbstractButton *buttonOf(const QWidget *sheet, const QString &id, const QString &name)
{
    QWidget *card = cardOf(sheet, id);
    return card ? card->findChild<QAbstractButton *>(name) : nullptr;
}

// Puts an ImproveView on top of the base fixture's store and relay, and adds lookups that go
// through the sheet's widget tree.
class ImproveViewFixture : public ImproveFixture {
protected:
    // The sheet keeps a raw pointer to the store. It is deleted here so that it is gone before the
    // fixture's members, the store among them, are destroyed.
    void TearDown() override
    {
        // The QPointer is null if a test already deleted the sheet, so this never deletes it
        // twice.
        if (view)
            delete view.data();
        ImproveFixture::TearDown();
    }

    ImproveView *openSheet()
    {
        // The sheet has no parent and only borrows the store. A test that opens a second sheet
        // deletes the first before calling this again.
        view = new ImproveView(store.get());
        view->show();
        return view.data();
    }

    // QAbstractButton::click does nothing on a disabled button, so without the enabled check a
    // click on a locked button would pass silently. A failed ASSERT returns only from this helper,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void click(QAbstractButton *button)
    {
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        ASSERT_NO_FATAL_FAILURE(button->click());
    }

    /// Waits for the store to settle and the sheet to draw it, its first cards made (a busy
    /// machine may make only one card per turn of the event loop, and a long list takes a while
    /// to load and read).
    bool drawn(const std::function<bool()> &condition)
    {
        // The caller's condition is polled first. refreshNow then makes the sheet draw the store's
        // state at once instead of waiting for its own update. Readiness needs min(count, 3) cards
        // made: an empty list needs 0, while a list of 5000 needs 3. The result is false on
        // timeout.
        return QTest::qWaitFor([&] {
            if (!condition())
                return false;
            view->refreshNow();
            return view->cardList()->made() >= qMin(view->cardList()->count(), 3);
        }, testing_support::kHeavyFixtureWaitMs);
    }

    QWidget *cardFor(const QString &id) const { return cardOf(view, id); }
    QAbstractButton *cardButton(const QString &id, const QString &name) const { return buttonOf(view, id, name); }
    QStringList cardTexts(const QString &id) const { return textsOf(cardFor(id)); }
    QStringList sheetTexts() const { return textsOf(view->content()); }
    // Null when the sheet shows no PROCESS NOW button, as after a failed first load.
    QAbstractButton *processButton() const { return view->findChild<QAbstractButton *>(QStringLiteral("process")); }
    QAbstractButton *dismissedToggle() const
    {
        return view->findChild<QAbstractButton *>(QStringLiteral("dismissedToggle"));
    }
    QString errorText() const { return view_testing::errorCardText(view); }

    // A guarded pointer, so it becomes null when the sheet is deleted by a test or by TearDown.
    QPointer<ImproveView> view;
};

} // namespace

TEST_F(ImproveViewFixture, OpensWithTheListTheMinerMakesAfterProcessNow)
{
    // The sessions are typed but not mined, so the sheet first shows two unread conversations and
    // no suggestions.
    typeTabsCorrection();
    openSheet();
    EXPECT_EQ(view->size(), QSize(420, 600));
    EXPECT_TRUE(view->progress()->isVisible()) << "the header's spinner turns while the list loads";
    // One turn of the event loop lays the sheet out; the relay has not answered by then.
    QCoreApplication::processEvents();
    // Whether the relay has already answered after one event-loop turn depends on timing, so the
    // loading picture is taken only if loading is still under way.
    if (store->isLoading())
        save(view, QStringLiteral("improve_loading"));

    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    QStringList texts = sheetTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("2 conversations not read yet."))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("AUTOMATIC PROCESSING NOT ENABLED")));
    EXPECT_TRUE(containsText(texts, QStringLiteral("Nothing recurring yet.")));
    save(view, QStringLiteral("improve_empty"));
    // PROCESS NOW is filled, in the sheet's 10-point semibold text.
    auto *process = qobject_cast<PlainButton *>(processButton());
    ASSERT_NE(process, nullptr);
    // The button's label must use the caption pixel size and the small font's weight, drawn in the
    // paper colour on the filled button.
    EXPECT_EQ(process->label()->font().pixelSize(), Theme::FontSize::caption);
    EXPECT_EQ(process->label()->font().weight(), Theme::smallFont().weight());
    EXPECT_EQ(process->label()->palette().color(QPalette::WindowText), Theme::paper());

    ASSERT_NO_FATAL_FAILURE(click(processButton()));
    // Forces the sheet to show the processing state at once, so the disabled button is checked
    // while the relay is still reading.
    view->refreshNow();
    EXPECT_FALSE(processButton()->isEnabled()) << "READING… while the relay reads";
    save(view, QStringLiteral("improve_reading"));
    ASSERT_TRUE(drawn([&] { return !store->isProcessing(); }));
    // The same correction typed in two conversations becomes exactly one suggestion.
    ASSERT_EQ(store->suggestions()->suggestions.size(), 1);
    const QString id = store->suggestions()->suggestions.first().id;
    ASSERT_TRUE(cardFor(id));
    const QStringList card = cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("2 CONVOS"))) << card.join(u'|').toStdString();
    EXPECT_TRUE(card.contains(QStringLiteral("CLAUDE.md")));
    EXPECT_TRUE(card.contains(QStringLiteral("AGENTS.md")));
    EXPECT_TRUE(card.contains(QStringLiteral("~ RULE")));
    EXPECT_TRUE(card.contains(QStringLiteral("+ SKILL")));
    EXPECT_TRUE(card.contains(QStringLiteral("CODEX")));
    // Evidence stays hidden until the preview is opened; the next test finds it once the card is
    // open.
    EXPECT_FALSE(containsText(card, QStringLiteral("FROM YOUR OWN MESSAGES"))) << "no evidence while closed";
    texts = sheetTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("All 2 conversations read.")));
    EXPECT_TRUE(containsText(texts, QStringLiteral("\u00b7 LAST READ ")));
    save(view, QStringLiteral("improve_list"));
}

TEST_F(ImproveViewFixture, PreviewShowsTheDiffApplyWritesAndUndoRestores)
{
    typeTabsCorrection();
    // A real CLAUDE.md is written so that the plan adds to an existing file and undo has content
    // to restore.
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    const QString id = store->suggestions()->suggestions.first().id;

    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("preview"))));
    // A non-null pending entry means the plan has arrived and the card can show its diff.
    ASSERT_TRUE(drawn([&] { return store->pending(id) != nullptr; }));
    QStringList card = cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("WOULD ADD TO"))) << card.join(u'|').toStdString();
    EXPECT_TRUE(card.contains(project + QStringLiteral("/CLAUDE.md")));
    EXPECT_TRUE(containsText(card, QStringLiteral("+- Use tabs for indentation not spaces.")));
    EXPECT_TRUE(card.contains(QStringLiteral("FROM YOUR OWN MESSAGES")));
    EXPECT_TRUE(card.contains(QStringLiteral("no, use tabs for indentation not spaces")));
    EXPECT_EQ(cardButton(id, QStringLiteral("preview"))->text(), QStringLiteral("\u25c9 HIDE"));
    save(view, QStringLiteral("improve_preview"));

    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("reword"))));
    // Rewording finishes when drafting stops and the pending plan carries a draft. Checking the
    // draft alone could see the earlier plan.
    ASSERT_TRUE(drawn([&] { return !store->isDrafting(id) && store->pending(id) && store->pending(id)->draft; }));
    card = cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("REDRAFTED WORDING"))) << card.join(u'|').toStdString();
    EXPECT_EQ(cardButton(id, QStringLiteral("reword"))->text(), QStringLiteral("\u270e REWORD AGAIN"));
    save(view, QStringLiteral("improve_reworded"));

    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("apply"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_NE(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    // The relay keeps one application record per apply. Its id names the card's undo button,
    // "undo:<id>".
    const QJsonArray applications = relayApplications(id);
    ASSERT_EQ(applications.size(), 1);
    const QString applicationId = applications.first().toObject().value(QStringLiteral("id")).toString();
    card = cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("\u2713 APPLIED"))) << card.join(u'|').toStdString();
    EXPECT_FALSE(card.contains(QStringLiteral("WOULD ADD TO"))) << "the preview closed";
    save(view, QStringLiteral("improve_applied"));

    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("undo:") + applicationId)));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
    // Undo must restore the file exactly, not just remove the added line.
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    EXPECT_TRUE(relayApplications(id).first().toObject().contains(QStringLiteral("undone_at")));
    // The undo button disappears once the relay marks the application undone.
    EXPECT_FALSE(cardButton(id, QStringLiteral("undo:") + applicationId));
}

TEST_F(ImproveViewFixture, TheBusyLockDisablesEveryCardButtonOfEverySuggestionButNeverThePreviewToggle)
{
    typeTabsCorrection();
    typeLinterCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    const QString tabs = idWhere(QStringLiteral("tabs"));
    const QString lint = idWhere(QStringLiteral("linter"));
    ASSERT_NO_FATAL_FAILURE(click(cardButton(tabs, QStringLiteral("preview"))));
    ASSERT_NO_FATAL_FAILURE(click(cardButton(lint, QStringLiteral("preview"))));
    // Both previews must be open so that each card offers apply and reword before the lock is
    // tested.
    ASSERT_TRUE(drawn([&] { return store->pending(tabs) && store->pending(lint); }));

    ASSERT_NO_FATAL_FAILURE(click(cardButton(tabs, QStringLiteral("apply"))));
    // No wait after the click: the buttons are checked while the apply on the tabs card is still
    // in flight.
    view->refreshNow();
    EXPECT_FALSE(cardButton(lint, QStringLiteral("apply"))->isEnabled());
    EXPECT_FALSE(cardButton(lint, QStringLiteral("reword"))->isEnabled());
    for (const QString &id : {tabs, lint}) {
        EXPECT_FALSE(cardButton(id, QStringLiteral("dismiss"))->isEnabled());
        EXPECT_FALSE(cardButton(id, QStringLiteral("snooze"))->isEnabled());
    }
    // Previews only show or hide local state, so they stay clickable during the lock.
    EXPECT_TRUE(cardButton(tabs, QStringLiteral("preview"))->isEnabled());
    EXPECT_TRUE(cardButton(lint, QStringLiteral("preview"))->isEnabled());
    EXPECT_TRUE(cardFor(tabs)->findChild<QWidget *>(QStringLiteral("busy")));
    save(view, QStringLiteral("improve_busy"));

    // Once the tabs apply settles, the other card's buttons come back.
    ASSERT_TRUE(drawn([&] { return !store->isBusy(tabs); }));
    EXPECT_TRUE(cardButton(lint, QStringLiteral("apply"))->isEnabled());
    EXPECT_TRUE(cardButton(lint, QStringLiteral("dismiss"))->isEnabled());
}

TEST_F(ImproveViewFixture, DismissedCardsAreCountedShownOnRequestAndDimmed)
{
    typeTabsCorrection();
    typeLinterCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString tabs = idWhere(QStringLiteral("tabs"));
    const QString lint = idWhere(QStringLiteral("linter"));
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));

    ASSERT_NO_FATAL_FAILURE(click(cardButton(tabs, QStringLiteral("dismiss"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(tabs); }));
    // A dismissed suggestion leaves the default list, and only a count remains on the toggle.
    EXPECT_FALSE(cardFor(tabs));
    ASSERT_TRUE(dismissedToggle());
    EXPECT_EQ(dismissedToggle()->text(), QStringLiteral("1 DISMISSED"));

    ASSERT_NO_FATAL_FAILURE(click(dismissedToggle()));
    // Showing dismissed reloads the list with dismissed suggestions included. The tabs suggestion
    // being back in the store marks the end of that reload.
    ASSERT_TRUE(drawn([&] { return store->suggestion(tabs) != nullptr; }));
    EXPECT_EQ(dismissedToggle()->text(), QStringLiteral("HIDE DISMISSED"));
    ASSERT_TRUE(cardFor(tabs));
    EXPECT_TRUE(cardTexts(tabs).contains(QStringLiteral("DISMISSED")));
    EXPECT_TRUE(cardButton(tabs, QStringLiteral("reopen")));
    EXPECT_FALSE(cardButton(tabs, QStringLiteral("dismiss")));
    // Dismissed cards are dimmed through an "opacity" property; open cards keep 1.0.
    EXPECT_DOUBLE_EQ(cardFor(tabs)->property("opacity").toDouble(), 0.55);
    EXPECT_DOUBLE_EQ(cardFor(lint)->property("opacity").toDouble(), 1.0);

    ASSERT_NO_FATAL_FAILURE(click(cardButton(lint, QStringLiteral("snooze"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(lint) && store->suggestion(lint)->status == QLatin1String("snoozed"); }));
    EXPECT_TRUE(containsText(cardTexts(lint), QStringLiteral("SNOOZED UNTIL ")));
    save(view, QStringLiteral("improve_dismissed_and_snoozed"));

    ASSERT_NO_FATAL_FAILURE(click(cardButton(tabs, QStringLiteral("reopen"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(tabs) && store->suggestion(tabs)->status == QLatin1String("open"); }));
    // With zero dismissed the toggle is removed altogether, not just relabelled.
    EXPECT_FALSE(dismissedToggle()) << "no dismissed count, no toggle";
}

TEST_F(ImproveViewFixture, ErrorsShowInTheErrorLineAndPlanningErrorsInTheCard)
{
    typeTabsCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    // A directory is made where CLAUDE.md would be, so planning the rule fails with an error shown
    // in the card.
    QDir().mkpath(project + QStringLiteral("/CLAUDE.md"));
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("preview"))));
    ASSERT_TRUE(drawn([&] { return store->planError(id).has_value(); }));
    // Long words wrap anywhere in the card (zero-width spaces are breaks some texts carry).
    const QString shown = cardTexts(id).join(u'|').remove(QChar(0x200b));
    EXPECT_TRUE(shown.contains(Theme::caps(project + QStringLiteral("/CLAUDE.md is a directory, not a file."))))
        << shown.toStdString();
    EXPECT_FALSE(cardButton(id, QStringLiteral("apply")));
    save(view, QStringLiteral("improve_plan_error"));

    // The store asks the fixture for its client on every call, so swapping in a client aimed at a
    // closed port makes the next relay call fail.
    client = std::make_shared<RelayClient>(closedLoopbackUrl(), token);
    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("dismiss"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
    // The error line shows the store's message in capitals, as Theme::caps makes it.
    EXPECT_EQ(errorText().remove(QChar(0x200b)), Theme::caps(*store->errorMessage()));
    // Next to the card whose button caused it.
    EXPECT_TRUE(cardFor(id)->parentWidget()->isAncestorOf(view->errorCard()));
    save(view, QStringLiteral("improve_error_line"));
}

TEST_F(ImproveViewFixture, AFirstLoadThatFailsShowsOnlyTheError)
{
    // The client is broken before the sheet opens, so the first load fails.
    client = std::make_shared<RelayClient>(closedLoopbackUrl(), token);
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    EXPECT_FALSE(errorText().isEmpty());
    // After a failed first load only the error shows, with no PROCESS NOW button.
    EXPECT_FALSE(processButton());
    save(view, QStringLiteral("improve_first_load_failed"));

    // Closing ends the screen; the next opening starts afresh.
    view->close();
    // Closing clears the store's error, so the next opening starts without it.
    EXPECT_FALSE(store->errorMessage());
}

TEST_F(ImproveViewFixture, ARuleAlreadyInTheFileOffersNoApply)
{
    typeTabsCorrection();
    // The rule line has leading and trailing spaces, so the match must ignore that whitespace.
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide + "  - Use tabs for indentation not spaces.  \n"));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    openSheet();
    ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
    ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("preview"))));
    ASSERT_TRUE(drawn([&] { return store->pending(id) != nullptr; }));
    const QStringList card = cardTexts(id);
    EXPECT_TRUE(card.contains(QStringLiteral("NOTHING TO ADD TO"))) << card.join(u'|').toStdString();
    EXPECT_TRUE(containsText(card, QStringLiteral("ALREADY THERE \u2014 THIS FILE ALREADY SAYS THIS")));
    EXPECT_FALSE(cardButton(id, QStringLiteral("apply")));
    // The search covers the whole sheet: no diff widget may exist at all.
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("diff")));
    EXPECT_TRUE(cardButton(id, QStringLiteral("reword"))) << "a rule can still be reworded";
    save(view, QStringLiteral("improve_already_there"));
}

namespace {

/// The sheet against a scripted relay answering with `count` suggestions.
class LongListFixture : public ImproveViewFixture {
protected:
    // Called before the sheet opens. Replacing the client makes the store read from the scripted
    // relay, and replacing the unique_ptr destroys any earlier scripted relay.
    void useScripted(int count)
    {
        scripted = std::make_unique<ScriptedSuggestions>(count);
        client = std::make_shared<RelayClient>(scripted->baseUrl(), token);
    }

    /// Opens the sheet and waits until the list shows.
    void openLoaded()
    {
        openSheet();
        ASSERT_TRUE(drawn([&] { return !store->isLoading(); }));
        // A failed load would leave no suggestions, so the tests stop here instead of failing
        // later on null cards.
        ASSERT_TRUE(store->suggestions());
    }

    // The lazily built list of cards: count() is all rows, made() the cards built so far, live()
    // those currently present, and rowAt() null for a row whose card is not present.
    RowList *list() const { return view->cardList(); }

    std::unique_ptr<ScriptedSuggestions> scripted;
};

/// Every button of the sheet's content lies within the width of the scroll area's viewport.
void expectButtonsWithinWidth(ImproveView *view, const std::string &what)
{
    // Each visible button's top-left corner is mapped into viewport coordinates and paired with
    // its size, so both edges can be checked against the viewport's width.
    QWidget *viewport = view->scrollArea()->viewport();
    int checked = 0;
    for (QAbstractButton *button : view->content()->findChildren<QAbstractButton *>()) {
        // Buttons not shown to the sheet have no meaningful place on screen and are skipped.
        if (!button->isVisibleTo(view))
            continue;
        const QRect at(button->mapTo(viewport, QPoint(0, 0)), button->size());
        EXPECT_GE(at.left(), 0) << what << ": " << button->objectName().toStdString();
        EXPECT_LE(at.right(), viewport->width()) << what << ": " << button->objectName().toStdString();
        ++checked;
    }
    // At least three buttons must be checked, so the width test cannot pass with nothing visible.
    EXPECT_GE(checked, 3) << what;
    EXPECT_LE(view->content()->width(), viewport->width()) << what;
}

} // namespace

TEST_F(LongListFixture, ChangingOneOfAThousandSuggestionsRebuildsOnlyItsCard)
{
    useScripted(1000);
    ASSERT_NO_FATAL_FAILURE(openLoaded());
    // In the middle of the list: the cards near the view are live, those far above went.
    list()->makeUpTo(500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list()->rowAt(0) && list()->rowAt(499); },
                                testing_support::kHeavyFixtureWaitMs));
    view->refreshNow();
    QHash<int, QPointer<QWidget>> before;
    // Records every card that is present, keyed by row, as a guarded pointer so that a rebuilt
    // card shows up as a different widget.
    for (int i = 0; i < 1000; ++i) {
        if (list()->rowAt(i)) {
            before[i] = cardFor(QStringLiteral("s-%1").arg(i));
            ASSERT_TRUE(before[i]) << i;
        }
    }
    ASSERT_TRUE(before.contains(500));
    ASSERT_TRUE(before.contains(499));
    // Every recorded card that is still present, except the changed one, must be the very same
    // widget; otherwise the reload rebuilt it.
    const auto expectKept = [&](int changed) {
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (it.key() != changed && list()->rowAt(it.key())) {
                ASSERT_EQ(cardFor(QStringLiteral("s-%1").arg(it.key())), it.value().data()) << "card " << it.key() << " was rebuilt";
            }
        }
    };
    // The sheet's scroll position before the change, which must survive the reload.
    const int scrolled = view->scrollArea()->verticalScrollBar()->value();

    // A status change on the relay, after which the whole list is loaded again.
    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-500"), QStringLiteral("snooze"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(QStringLiteral("s-500")); }));
    ASSERT_EQ(store->suggestion(QStringLiteral("s-500"))->status, QStringLiteral("snoozed"));
    // The snooze time comes from the scripted relay's answer.
    EXPECT_TRUE(containsText(cardTexts(QStringLiteral("s-500")), QStringLiteral("SNOOZED UNTIL 03-14 14:05")));
    EXPECT_NE(cardFor(QStringLiteral("s-500")), before.value(500).data()) << "the changed card is made anew";
    ASSERT_NO_FATAL_FAILURE(expectKept(500));
    EXPECT_EQ(view->scrollArea()->verticalScrollBar()->value(), scrolled);

    // A change of the screen's own state (a preview opens) touches only that card too.
    before[500] = cardFor(QStringLiteral("s-500"));
    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-499"), QStringLiteral("preview"))));
    ASSERT_TRUE(drawn([&] { return store->pending(QStringLiteral("s-499")) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(expectKept(499));
    EXPECT_TRUE(containsText(cardTexts(QStringLiteral("s-499")), QStringLiteral("WOULD CREATE")));
}

/// A rule of 2,000 lines: its diff is far taller than the box that shows it.
static QString longRule()
{
    // Two thousand distinct lines, so the diff needs its own scrolling.
    QStringList lines;
    for (int i = 0; i < 2000; ++i)
        lines << QStringLiteral("- line %1 of a long rule").arg(i);
    return lines.join(u'\n');
}

TEST_F(LongListFixture, AnOpenDiffStaysOpenAndKeepsItsScrollAcrossAnUnrelatedChange)
{
    useScripted(30);
    // Suggestion 0 gets the long body before loading, so its preview's diff is tall.
    scripted->list.suggestions[0].body = longRule();
    ASSERT_NO_FATAL_FAILURE(openLoaded());
    list()->makeUpTo(9);   // the cards below are scrolled to
    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-0"), QStringLiteral("preview"))));
    ASSERT_TRUE(drawn([&] { return store->pending(QStringLiteral("s-0")) != nullptr; }));
    QPointer<LongText> diff = cardFor(QStringLiteral("s-0"))->findChild<LongText *>(QStringLiteral("diff"));
    ASSERT_TRUE(diff);
    // The diff box stays shorter than 400 pixels and scrolls inside itself.
    EXPECT_LT(diff->height(), 400) << "the diff scrolls inside its box";
    // The diff's scroll range is known only after layout, so the test waits before scrolling it to
    // 100.
    ASSERT_TRUE(QTest::qWaitFor([&] { return diff->verticalScrollBar()->maximum() > 100; }, testing_support::kPatienceMs));
    diff->verticalScrollBar()->setValue(100);
    QPointer<QWidget> opened = cardFor(QStringLiteral("s-0"));
    save(view, QStringLiteral("improve_long_diff"));

    QScrollBar *sheetBar = view->scrollArea()->verticalScrollBar();
    // The sheet must be tall enough to scroll to 120, or the check on keeping its position would
    // prove nothing.
    ASSERT_GT(sheetBar->maximum(), 120);
    sheetBar->setValue(120);

    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-7"), QStringLiteral("dismiss"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(QStringLiteral("s-7")); }));
    EXPECT_FALSE(cardFor(QStringLiteral("s-7"))) << "a dismissed suggestion leaves the list";
    EXPECT_EQ(sheetBar->value(), 120) << "the sheet keeps its scroll position";
    // The guarded pointer is still non-null, so the open diff's widget was not deleted by the
    // reload.
    ASSERT_TRUE(diff) << "the open diff was kept";
    EXPECT_EQ(cardFor(QStringLiteral("s-0")), opened.data());
    EXPECT_EQ(diff->verticalScrollBar()->value(), 100);
    EXPECT_TRUE(store->isPreviewing(QStringLiteral("s-0")));

    // Down to s-9 (now ninth, s-7 gone): the open diff is kept while it is out of view.
    list()->makeUpTo(8);
    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-9"), QStringLiteral("snooze"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(QStringLiteral("s-9")); }));
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->verticalScrollBar()->value(), 100);
}

TEST_F(LongListFixture, ASuggestionLeavingTheListTakesOnlyItsRowAndTheFocusStays)
{
    useScripted(30);
    ASSERT_NO_FATAL_FAILURE(openLoaded());
    list()->makeUpTo(12);
    // Rows 3 and 12 must both be present before they are recorded and focused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list()->rowAt(12) && list()->rowAt(3); }, testing_support::kHeavyFixtureWaitMs));
    // The window is activated so that setFocus can take effect; the test then waits until the
    // focus has actually moved.
    view->activateWindow();
    QAbstractButton *preview = cardButton(QStringLiteral("s-3"), QStringLiteral("preview"));
    ASSERT_TRUE(preview);
    preview->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->focusWidget() == preview; }, testing_support::kPatienceMs));
    // Guarded pointers to rows 0 to 12, so a deleted row reads as null afterwards.
    QList<QPointer<QWidget>> rows;
    for (int i = 0; i <= 12; ++i)
        rows << list()->rowAt(i);
    QScrollBar *sheetBar = view->scrollArea()->verticalScrollBar();
    sheetBar->setValue(sheetBar->maximum() / 3);
    const int scrolled = sheetBar->value();

    // Dismissed from elsewhere (the focus stays where it is), then the list is read again.
    store->dismiss(QStringLiteral("s-7"));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(QStringLiteral("s-7")) && list()->count() == 29; }));
    EXPECT_FALSE(cardFor(QStringLiteral("s-7")));
    EXPECT_TRUE(rows.at(7).isNull()) << "the dismissed suggestion's row went";
    for (int i = 0; i <= 12; ++i) {
        if (i == 7)
            continue;
        // Rows after the removed one move up by one. For example, s-10 was at row 10 and is now at
        // row 9, and its widget must be the same.
        const int now = i < 7 ? i : i - 1;
        EXPECT_EQ(list()->rowAt(now), rows.at(i).data()) << "the row of s-" << i << " was made anew";
    }
    EXPECT_EQ(view->focusWidget(), preview) << "the focused button kept the focus";
    EXPECT_EQ(sheetBar->value(), scrolled);

    // Shown again (reopened on the relay): one row comes back in its place.
    scripted->find(QStringLiteral("s-7"))->status = QStringLiteral("open");
    store->loadSuggestions();
    ASSERT_TRUE(drawn([&] { return list()->count() == 30; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cardFor(QStringLiteral("s-7")) != nullptr; }, testing_support::kPatienceMs));
    // s-7 fills row 7 again, so s-8 is back at row 8; the rows on both sides keep their widgets.
    EXPECT_EQ(list()->rowAt(8), rows.at(8).data());
    EXPECT_EQ(list()->rowAt(6), rows.at(6).data());
    EXPECT_EQ(view->focusWidget(), preview);
}

TEST_F(LongListFixture, ACardScrolledFarAwayAndBackLooksAsItDid)
{
    useScripted(300);
    scripted->list.suggestions[2].body = longRule();
    ASSERT_NO_FATAL_FAILURE(openLoaded());
    // One card with its diff open and scrolled (the sheet's state), one snoozed further down
    // (the relay's).
    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-2"), QStringLiteral("preview"))));
    ASSERT_TRUE(drawn([&] { return store->pending(QStringLiteral("s-2")) != nullptr; }));
    QPointer<LongText> diff = cardFor(QStringLiteral("s-2"))->findChild<LongText *>(QStringLiteral("diff"));
    ASSERT_TRUE(diff);
    ASSERT_TRUE(QTest::qWaitFor([&] { return diff->verticalScrollBar()->maximum() > 100; }, testing_support::kPatienceMs));
    diff->verticalScrollBar()->setValue(100);
    // Moving down to row 120 makes its card, which is then snoozed, so it carries relay state.
    list()->makeUpTo(120);
    ASSERT_NO_FATAL_FAILURE(click(cardButton(QStringLiteral("s-120"), QStringLiteral("snooze"))));
    ASSERT_TRUE(drawn([&] { return !store->isBusy(QStringLiteral("s-120")); }));
    const QStringList snoozed = cardTexts(QStringLiteral("s-120"));
    ASSERT_TRUE(containsText(snoozed, QStringLiteral("SNOOZED UNTIL")));
    QPointer<QWidget> snoozedCard = cardFor(QStringLiteral("s-120"));

    // Far down: the cards up there go, but for the one with the open diff.
    list()->makeUpTo(280);
    // Scrolling far down releases distant cards, the snoozed one among them, within ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return snoozedCard.isNull(); }, 10'000));
    EXPECT_FALSE(list()->rowAt(120));
    // Fewer than half of the 300 cards may be present at once.
    EXPECT_LT(list()->live(), 150);
    ASSERT_TRUE(diff) << "the open diff is kept";

    // Back up: the snoozed card is made again from the store, the diff is where it was.
    list()->makeUpTo(120);
    ASSERT_TRUE(cardFor(QStringLiteral("s-120")));
    // The remade card must show exactly the same texts, rebuilt from the store's record.
    EXPECT_EQ(cardTexts(QStringLiteral("s-120")), snoozed);
    view->scrollArea()->verticalScrollBar()->setValue(0);
    QWidget *viewport = view->scrollArea()->viewport();
    // After scrolling back to the top, the test waits until the diff is shown and its top-left
    // corner lies inside the viewport.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return diff && diff->isVisibleTo(view) && viewport->rect().contains(diff->mapTo(viewport, QPoint(0, 0)));
    }, 10'000));
    // The diff's own scroll value is kept while its card is out of view.
    EXPECT_EQ(diff->verticalScrollBar()->value(), 100);
    EXPECT_EQ(cardButton(QStringLiteral("s-2"), QStringLiteral("preview"))->text(), QStringLiteral("\u25c9 HIDE"));
    save(view, QStringLiteral("improve_scrolled_back"));
}

TEST_F(LongListFixture, FiveThousandSuggestionsShowTheFirstCardsAndTheRestComeAsScrolled)
{
    useScripted(5000);
    ASSERT_NO_FATAL_FAILURE(openLoaded());
    EXPECT_EQ(list()->count(), 5000);
    EXPECT_GT(list()->made(), 0);
    // Only cards near the view are built, fewer than 200 of the 5000.
    EXPECT_LT(list()->made(), 200) << "only what is near the view is made";
    QWidget *first = cardFor(QStringLiteral("s-0"));
    ASSERT_TRUE(first);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view_testing::inView(first, view->scrollArea()) || first->isVisibleTo(view));
    // A "moreRows" label tells the user that further cards exist below.
    const QLabel *more = view->findChild<QLabel *>(QStringLiteral("moreRows"));
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->isVisibleTo(view));
    save(view, QStringLiteral("improve_5000"));

    const int madeBefore = list()->made();
    QScrollBar *bar = view->scrollArea()->verticalScrollBar();
    // The user keeps scrolling to the end of what is there.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        bar->setValue(bar->maximum());
        return list()->made() >= madeBefore + 100;
    }, testing_support::kHeavyFixtureWaitMs));
    EXPECT_GE(list()->made(), madeBefore + 100) << "scrolling down makes the next cards";
    EXPECT_TRUE(cardFor(QStringLiteral("s-%1").arg(list()->made() - 1)));
    // The last of the 5000 is not made by this much scrolling.
    EXPECT_FALSE(cardFor(QStringLiteral("s-4999")));
}

TEST_F(LongListFixture, LongTextsWrapOrAreCutAndTheButtonsStayInView)
{
    const QString word = QString(180, QLatin1Char('w'));
    const QString path = QStringLiteral("docs/") + QString(160, QLatin1Char('p')) + QStringLiteral("/CLAUDE.md");
    // Each case names a change to one suggestion's text, whether to open its preview first, and an
    // optional error for the scripted relay to return on a status change.
    struct Case {
        const char *name;
        std::function<void(ImproveSuggestion &)> change;
        bool preview;
        std::optional<QString> statusError;
    };
    const QList<Case> cases = {
        {"title", [&](ImproveSuggestion &s) { s.title = word; }, false, std::nullopt},
        {"detail", [&](ImproveSuggestion &s) { s.detail = QStringLiteral("see ") + word; }, false, std::nullopt},
        {"target path", [&](ImproveSuggestion &s) { s.targets.first().path = path; }, true, std::nullopt},
        {"agent", [&](ImproveSuggestion &s) { s.targets.first().agent = word; }, false, std::nullopt},
        {"applied path",
         [&](ImproveSuggestion &s) {
             // An applied record with a long resolved path, so the card's applied row must handle
             // it.
             ImproveApplication application;
             application.id = QStringLiteral("a-1");
             application.suggestion_id = s.id;
             application.agent = QStringLiteral("claude");
             application.artifact = QStringLiteral("rule");
             application.path = QStringLiteral("CLAUDE.md");
             application.resolved_path = QStringLiteral("/") + path;
             application.applied_at = QStringLiteral("2026-03-07T14:05:09Z");
             s.applications = {application};
         },
         false, std::nullopt},
        {"evidence and plan", [&](ImproveSuggestion &s) { s.evidence.first().excerpt = word; s.body = word; }, true,
         std::nullopt},
        {"relay error", [&](ImproveSuggestion &) {}, false, QStringLiteral("refused: ") + word},
    };
    // Each case starts from a fresh sheet and a fresh scripted relay of three, and changes the
    // middle suggestion, s-1.
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (view)
            delete view.data();
        useScripted(3);
        testCase.change(scripted->list.suggestions[1]);
        ASSERT_NO_FATAL_FAILURE(openLoaded());
        const QString id = QStringLiteral("s-1");
        ASSERT_TRUE(cardFor(id));
        if (testCase.preview) {
            ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("preview"))));
            // A preview ends either with a plan or with a plan error; either leaves the card in a
            // state that can be measured.
            ASSERT_TRUE(drawn([&] { return !store->isPlanning(id) && (store->pending(id) || store->planError(id)); }));
        }
        if (testCase.statusError) {
            // The next status change on the scripted relay fails with this long message, which
            // then shows in the error card.
            scripted->statusError = testCase.statusError;
            ASSERT_NO_FATAL_FAILURE(click(cardButton(id, QStringLiteral("dismiss"))));
            ASSERT_TRUE(drawn([&] { return !store->isBusy(id); }));
            EXPECT_FALSE(errorText().isEmpty());
            EXPECT_TRUE(cardFor(id)->parentWidget()->isAncestorOf(view->errorCard()));
            // The error card must scroll into view by itself, as a user would otherwise not see
            // it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return view_testing::inView(view->errorCard(), view->scrollArea()); }, testing_support::kPatienceMs))
                << "the error scrolls into view";
        }
        // Pending events are processed and the layout activated, so the widths measured are
        // current.
        QCoreApplication::processEvents();
        view->content()->layout()->activate();
        expectButtonsWithinWidth(view, testCase.name);
        // The long text is all there, cut or wrapped, never dropped.
        const QStringList shown = textsOf(cardFor(id));
        // In the relay-error case the long text is in the error card, which is outside the card's
        // subtree, so that case is skipped.
        if (std::string(testCase.name) != "relay error") {
            // The match ignores case because texts may be shown in capitals. The path is checked
            // by substring, as it can appear inside a longer text.
            EXPECT_TRUE(shown.join(u'|').contains(word, Qt::CaseInsensitive) || containsText(shown, path))
                << shown.join(u'|').toStdString();
        }
        // Spaces in the case name become underscores in the picture's name, so "target path" gives
        // "improve_long_target_path".
        save(view, QStringLiteral("improve_long_%1").arg(QString::fromLatin1(testCase.name).replace(u' ', u'_')));
    }
}
