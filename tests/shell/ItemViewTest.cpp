// The item screen: what it shows of an interrupt, the answers its buttons and reply field give,
// and the hold on the answer controls while a verdict is on its way.

#include "FakeQueueClient.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include "shell/views/ItemView.h"
#include "ui/BannerView.h"
#include "ui/LabelText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>

#include <gtest/gtest.h>

using namespace view_testing;
using namespace std::chrono_literals;

namespace {

// Every sample has interrupt id "int-1" on run "run-1", offering Approve and Reject unless other
// options are given; reason, requester, action and the other optional fields stay unset.
Interrupt sample(InterruptKind kind, QStringList options = {"Approve", "Reject"})
{
    Interrupt i;
    i.id = QStringLiteral("int-1");
    i.runId = QStringLiteral("run-1");
    i.runName = QStringLiteral("aurora-migrate");
    i.kind = kind;
    i.prompt = QStringLiteral("Delete 4 stale feature branches on origin?");
    i.options = std::move(options);
    i.raisedAt = QDateTime::currentDateTimeUtc();
    return i;
}

/// AppState with a fake queue client, one interrupt selected and the item screen on.
struct Fixture {
    FakeClientFactory fakes;
    std::unique_ptr<AppState> app;
    ItemView *view = nullptr;
    std::unique_ptr<Frame> frame;

    explicit Fixture(const Interrupt &interrupt)
    {
        // Each fixture starts from empty application settings, so nothing an earlier test stored
        // reaches the new AppState.
        QSettings().clear();
        app = std::make_unique<AppState>(AppState::Options{fakes.factory(), 200ms});
        // client() reads the last client the factory made, so it is only usable after this
        // connect.
        app->connect();
        // The snapshot, selection and screen are all set before the view is built, so it opens
        // straight on this interrupt.
        app->setSnapshot(Snapshot{0, 0, {interrupt}, std::nullopt, std::nullopt});
        app->setSelectedInterruptId(interrupt.id);
        app->setScreen(Screen::item);
        view = new ItemView(app.get());
        frame = std::make_unique<Frame>(view);
    }
    FakeQueueClient *client() const { return fakes.made.last(); }
    // The answer controls of the page on show (a page that was replaced is hidden until it goes).
    QList<QAbstractButton *> options() const { return shownChildren<QAbstractButton>(view, "option"); }
    QLineEdit *replyField() const { return shownChild<QLineEdit>(view, "replyField"); }
    QAbstractButton *sendButton() const { return shownChild<QAbstractButton>(view, "sendButton"); }
};

// Looks for any widget with exactly two direct QLabel children whose first text is the caption,
// and returns the second. When no row matches, it records a non-fatal failure and returns null.
QLabel *valueLabel(ItemView *view, const QString &label)
{
    for (QWidget *row : view->findChildren<QWidget *>()) {
        const QList<QLabel *> labels = row->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        if (labels.size() == 2 && labels.first()->text() == label)
            return labels.last();
    }
    ADD_FAILURE() << "no context row " << label.toStdString();
    return nullptr;
}

// Gives an empty string when the row is missing; the failure is already recorded by valueLabel.
QString valueOf(ItemView *view, const QString &label)
{
    QLabel *value = valueLabel(view, label);
    return value ? value->text() : QString();
}

struct OptionCase {
    const char *name;
    QString option;
    VerdictKind kind;
};

// Without this, gtest would print an OptionCase as raw bytes in its messages.
void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << c.name;
}

class OptionAnswer : public ::testing::TestWithParam<OptionCase> {};

// Buttons show the option in capitals. An option equal to "approve" or "reject" regardless of case
// gives that verdict kind, and anything else, "approved" or "approve " with its blank included,
// gives a reply. The reply always carries the option's text unchanged.
TEST_P(OptionAnswer, SendsTheKindAndTheOptionsOwnText)
{
    const OptionCase &c = GetParam();
    Fixture f(sample(InterruptKind::choice, {c.option}));
    ASSERT_EQ(f.options().size(), 1);
    EXPECT_EQ(f.options().first()->text(), c.option.toUpper());
    QTest::mouseClick(f.options().first(), Qt::LeftButton);
    ASSERT_EQ(f.client()->submitted.size(), 1);
    const Verdict &sent = f.client()->submitted.first().second;
    EXPECT_EQ(f.client()->submitted.first().first, "int-1");
    EXPECT_EQ(sent.verdict, c.kind);
    EXPECT_EQ(sent.reply, c.option);
    EXPECT_EQ(sent.source, "desktop");
    // decidedAt must be within two seconds of now, before or after.
    EXPECT_LE(qAbs(sent.decidedAt.secsTo(QDateTime::currentDateTimeUtc())), 2);
}

// The name field also serves as the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionAnswer,
    ::testing::Values(OptionCase{"Approve", "Approve", VerdictKind::approve},
                      OptionCase{"REJECT_in_capitals", "REJECT", VerdictKind::reject},
                      OptionCase{"approved", "approved", VerdictKind::reply},
                      OptionCase{"approve_with_a_blank", "approve ", VerdictKind::reply},
                      OptionCase{"Retry", "Retry", VerdictKind::reply}),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

TEST(ItemView, AReplyIsTrimmedSentAndClearedAtOnce)
{
    // A question with no options has only the reply area, and SEND starts disabled while the field
    // is empty.
    Fixture f(sample(InterruptKind::question, {}));
    ASSERT_NE(f.replyField(), nullptr);
    EXPECT_TRUE(f.options().isEmpty());
    EXPECT_FALSE(f.sendButton()->isEnabled());
    QTest::keyClicks(f.replyField(), "  yes please ");
    // setText is used to add the newline, since a Return key in the field sends nothing. Trimming
    // must remove it along with the blanks, leaving "yes please".
    f.replyField()->setText(f.replyField()->text() + "\n");
    EXPECT_TRUE(f.sendButton()->isEnabled());
    QTest::mouseClick(f.sendButton(), Qt::LeftButton);
    ASSERT_EQ(f.client()->submitted.size(), 1);
    EXPECT_EQ(f.client()->submitted.first().second.verdict, VerdictKind::reply);
    EXPECT_EQ(f.client()->submitted.first().second.reply, QString("yes please"));
    // The field is empty right after the click, before the fake client answers about 20 ms later.
    EXPECT_EQ(f.replyField()->text(), "");
    // The screen kept nothing of it either: the reply area built again for a changed interrupt
    // starts empty.
    QLineEdit *before = f.replyField();
    Interrupt changed = f.app->snapshot().interrupts.first();
    changed.prompt += QStringLiteral(" (edited)");
    // A changed prompt makes the view build a new reply field, a different widget from the one
    // kept above.
    f.app->setSnapshot(Snapshot{0, 0, {changed}, std::nullopt, std::nullopt});
    ASSERT_NE(f.replyField(), nullptr);
    ASSERT_NE(f.replyField(), before);
    EXPECT_EQ(f.replyField()->text(), "");
}

TEST(ItemView, BlanksOnlyKeepSendDisabled)
{
    Fixture f(sample(InterruptKind::choice, {"Batch"}));
    // Text made only of blanks and tabs keeps SEND disabled, and a click on the disabled button
    // submits nothing; replyVerdict likewise gives no verdict for whitespace only.
    f.replyField()->setText(" \t  ");
    EXPECT_FALSE(f.sendButton()->isEnabled());
    QTest::mouseClick(f.sendButton(), Qt::LeftButton);
    EXPECT_TRUE(f.client()->submitted.isEmpty());
    EXPECT_FALSE(ItemView::replyVerdict(" \n\t ", QDateTime::currentDateTimeUtc()).has_value());
}

TEST(ItemView, WhileAVerdictIsOnItsWayTheAnswersAreHeld)
{
    Fixture f(sample(InterruptKind::question, {"Billing", "Ingest"}));
    // A 300 ms answer keeps the first verdict pending while the taps below happen; the server
    // error then makes submitVerdict throw once the wait ends.
    f.client()->answerAfter = 300ms;
    f.client()->outcome = FakeQueueClient::Outcome::serverError; // the screen stays up
    QTest::mouseClick(f.options().first(), Qt::LeftButton);
    // A second tap, on the same or another option or SEND, sends nothing more.
    QTest::mouseClick(f.options().first(), Qt::LeftButton);
    QTest::mouseClick(f.options().last(), Qt::LeftButton);
    f.replyField()->setText("typed");
    // SEND stays disabled while a verdict is pending, even with text in the field.
    EXPECT_FALSE(f.sendButton()->isEnabled());
    QTest::mouseClick(f.sendButton(), Qt::LeftButton);
    EXPECT_EQ(f.client()->submitted.size(), 1);
    for (QAbstractButton *button : f.options())
        EXPECT_FALSE(button->isEnabled());
    savePicture(f.frame->window.get(), "item-sending");

    // After the failure the view shows a try-again toast and enables the options and SEND again,
    // so a second tap on the last option goes out as a second verdict carrying "Ingest".
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.app->sentToast().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*f.app->sentToast(), QStringLiteral("NOT SENT \u2014 TRY AGAIN"));
    EXPECT_TRUE(f.options().first()->isEnabled());
    EXPECT_TRUE(f.sendButton()->isEnabled());
    QTest::mouseClick(f.options().last(), Qt::LeftButton);
    EXPECT_EQ(f.client()->submitted.size(), 2);
    EXPECT_EQ(f.client()->submitted.last().second.reply, QString("Ingest"));
}

TEST(ItemView, AnApprovalHasNoReplyArea)
{
    Fixture f(sample(InterruptKind::approval));
    // An approval gets no reply field or SEND button, only its two options, and the kind label
    // shows "approval" in lower case.
    EXPECT_EQ(f.replyField(), nullptr);
    EXPECT_EQ(f.sendButton(), nullptr);
    EXPECT_EQ(f.options().size(), 2);
    EXPECT_EQ(child<LabelText>(f.view, "kindLabel")->text(), "approval");
}

TEST(ItemView, ContextRowsShowWhatIsSuppliedAndSayWhatIsNot)
{
    Interrupt i = sample(InterruptKind::choice);
    i.reason = QStringLiteral("needs a human");
    i.affectedResources = QStringList{"feat/old-router", "feat/spike-ui"};
    // An empty list and an empty string count as not supplied, the same as a field left unset.
    i.evidence = QStringList{};
    i.blastRadius = QString("");
    i.expiresAt = QDateTime(QDate(2026, 1, 5), QTime(15, 4, 5), Qt::UTC);
    Fixture f(i);
    // With no requester set, the run name answers who is asking; affected resources are joined one
    // per line.
    EXPECT_EQ(valueOf(f.view, "WHO IS ASKING"), "aurora-migrate"); // no requester: the run
    EXPECT_EQ(valueOf(f.view, "WHY STOPPED"), "needs a human");
    EXPECT_EQ(valueOf(f.view, "PROPOSED ACTION"), "NOT SUPPLIED");
    EXPECT_EQ(valueOf(f.view, "AFFECTED RESOURCES"), "feat/old-router\nfeat/spike-ui");
    EXPECT_EQ(valueOf(f.view, "BLAST RADIUS"), "NOT SUPPLIED");
    EXPECT_EQ(valueOf(f.view, "EVIDENCE"), "NOT SUPPLIED");
    EXPECT_EQ(valueOf(f.view, "DEADLINE"), ItemView::deadlineText(*i.expiresAt));
    EXPECT_EQ(valueOf(f.view, "NO ANSWER"), "NOT SUPPLIED");
    // What is missing is drawn in ink at 45 %, what is there in full ink.
    const std::pair<const char *, double> shades[] = {
        {"WHY STOPPED", 1.0}, {"PROPOSED ACTION", 0.45}, {"BLAST RADIUS", 0.45}, {"DEADLINE", 1.0}};
    for (const auto &[label, alpha] : shades) {
        QLabel *value = valueLabel(f.view, QString::fromLatin1(label));
        ASSERT_NE(value, nullptr);
        // The alpha must be within 0.002 of full ink or 45 %.
        EXPECT_NEAR(value->palette().color(QPalette::WindowText).alphaF(), alpha, 0.002) << label;
    }

    // A requester that is set but empty is kept as the first row's value rather than replaced by
    // the run name.
    Interrupt asked = sample(InterruptKind::choice);
    asked.requester = QString("");
    EXPECT_EQ(ItemView::contextRows(asked).first().value, QString(""));
}

TEST(ItemView, DeadlineTextNamesMonthDayYearAndSeconds)
{
    const QLocale before;
    // The default locale is set to US English only while the text is made, then restored, so later
    // tests format as before.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime local(QDate(2026, 1, 5), QTime(15, 4, 5), Qt::LocalTime);
    // The time is made in local time and passed as UTC, so seeing "3:04:05" means deadlineText
    // converts back to local time on any machine.
    const QString text = ItemView::deadlineText(local.toUTC());
    QLocale::setDefault(before);
    EXPECT_TRUE(text.startsWith("Jan 5, 2026")) << text.toStdString();
    EXPECT_TRUE(text.contains("3:04:05")) << text.toStdString();
}

TEST(ItemView, TheActionBlockFollowsTheSlugAlone)
{
    Interrupt none = sample(InterruptKind::approval);
    none.actionToolkit = QStringLiteral("github");
    none.target = QStringLiteral("o/r");
    {
        // The fixture is scoped so its window is gone before the next fixture is built.
        Fixture f(none);
        EXPECT_EQ(f.view->findChild<BannerView *>(), nullptr);
        EXPECT_EQ(f.view->findChild<QLabel *>("actionLine"), nullptr);
    }
    Interrupt action = none;
    action.actionSlug = QStringLiteral("repo.delete");
    // With a slug, the line is toolkit · slug. A toolkit that is empty or absent leaves the slug
    // alone.
    EXPECT_EQ(ItemView::actionLine(action), QStringLiteral("github \u00b7 repo.delete"));
    Interrupt emptyToolkit = action;
    emptyToolkit.actionToolkit = QString("");
    EXPECT_EQ(ItemView::actionLine(emptyToolkit), "repo.delete");
    emptyToolkit.actionToolkit.reset();
    EXPECT_EQ(ItemView::actionLine(emptyToolkit), "repo.delete");

    action.detail = QStringLiteral("{\n  \"branches\": [\"feat/old-router\"],\n  \"remote\": \"origin\"\n}");
    Fixture f(action);
    EXPECT_NE(f.view->findChild<BannerView *>(), nullptr);
    EXPECT_EQ(child<QLabel>(f.view, "actionLine")->text(), QStringLiteral("github \u00b7 repo.delete"));
    // The target line is the target after an arrow; the detail text brings in the detail box.
    EXPECT_EQ(child<QLabel>(f.view, "targetLine")->text(), QStringLiteral("\u2192 o/r"));
    EXPECT_NE(f.view->findChild<QWidget *>("detailBox"), nullptr);
    savePicture(f.frame->window.get(), "item-approval-action");

    Interrupt noTarget = action;
    // An empty target and an empty detail leave out the target line and the detail box.
    noTarget.target = QString("");
    noTarget.detail = QString("");
    Fixture g(noTarget);
    EXPECT_EQ(g.view->findChild<QLabel *>("targetLine"), nullptr);
    EXPECT_EQ(g.view->findChild<QWidget *>("detailBox"), nullptr);
}

TEST(ItemView, ANewSnapshotWithoutTheInterruptShowsNothingSelected)
{
    Interrupt i = sample(InterruptKind::question, {"Billing", "Ingest", "Not sure"});
    i.requester = QStringLiteral("triage-bot on behalf of @sam");
    i.reason = QStringLiteral("Two services log the same error id; ownership is unclear.");
    i.evidence = QStringList{"billing: 212 errors", "ingest: 198 errors"};
    Fixture f(i);
    QTest::keyClicks(f.replyField(), "kept while shown");
    savePicture(f.frame->window.get(), "item-question");
    // Unchanged snapshots keep the field as typed.
    f.app->setSnapshot(f.app->snapshot());
    EXPECT_EQ(f.replyField()->text(), "kept while shown");

    // Once the snapshot no longer holds the selected interrupt, the view shows both the "nothing
    // selected" and the "answered elsewhere" labels.
    f.app->setSnapshot(Snapshot{0, 1, {}, std::nullopt, std::nullopt});
    EXPECT_NE(shownChild<QLabel>(f.view, "nothingSelected"), nullptr);
    EXPECT_NE(shownChild<QLabel>(f.view, "answeredElsewhere"), nullptr);
    // Pending events are run so the texts read below are the ones the window now shows.
    QCoreApplication::processEvents();
    const QStringList texts = visibleTexts(f.frame->window.get());
    EXPECT_TRUE(texts.contains("Nothing selected."));
    EXPECT_TRUE(texts.contains("This item was answered elsewhere."));
    savePicture(f.frame->window.get(), "item-nothing-selected");

    // The way back stays.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);   // the item's own page goes
    // The back button is looked up after the old page is deleted, so it is not a button that left
    // with that page.
    auto *back = child<QAbstractButton>(f.view, "backButton");
    EXPECT_TRUE(back->isVisibleTo(f.view));
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(f.app->screen(), Screen::queue);
}

TEST(ItemView, ReturnInTheReplyFieldSendsNothingButSendIsReachedFromTheKeyboard)
{
    // Tab from the field reaches SEND, and Space or Return on it sends; Return in the field itself
    // sends nothing, as a verdict cannot be taken back.
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
        // A fresh fixture for each key means the first pass's verdict cannot affect the second.
        SCOPED_TRACE(key == Qt::Key_Space ? "space" : "return");
        Fixture f(sample(InterruptKind::question, {}));
        f.frame->window->activateWindow();
        f.replyField()->setFocus(Qt::OtherFocusReason);
        // Focus arrives through the window system, so the test waits for it instead of assuming
        // it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.replyField()->hasFocus(); }, testing_support::kPatienceMs));
        QTest::keyClicks(f.replyField(), " on it ");
        QTest::keyClick(f.replyField(), Qt::Key_Return);
        QTest::keyClick(f.replyField(), Qt::Key_Enter);
        QCoreApplication::processEvents();
        EXPECT_TRUE(f.client()->submitted.isEmpty());
        // Neither Return nor Enter submits anything, and the field keeps its text, blanks
        // included.
        EXPECT_EQ(f.replyField()->text(), " on it ");

        QTest::keyClick(f.replyField(), Qt::Key_Tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.sendButton()->hasFocus(); }, testing_support::kPatienceMs));
        QTest::keyClick(f.sendButton(), key);
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.client()->submitted.size() == 1; }, testing_support::kPatienceMs));
        // The verdict sent from SEND is trimmed, " on it " becoming "on it".
        EXPECT_EQ(f.client()->submitted.first().second.reply, QString("on it"));
    }
}

struct EscapeCase {
    const char *name;
    bool answeredElsewhere;
};
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class EscapeOnItem : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeOnItem, GoesBackToTheQueue)
{
    Fixture f(sample(InterruptKind::question, {}));
    // When the item was answered elsewhere, the reply field is gone, so Escape goes to whatever
    // has focus.
    if (GetParam().answeredElsewhere)
        f.app->setSnapshot(Snapshot{0, 1, {}, std::nullopt, std::nullopt});
    f.frame->window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.frame->window.get(), testing_support::kPatienceMs));
    if (f.replyField())
        f.replyField()->setFocus();
    // With no focused widget, the key is sent to the window.
    QWidget *focused = QApplication::focusWidget() ? QApplication::focusWidget() : f.frame->window.get();
    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_EQ(f.app->screen(), Screen::queue);
}

INSTANTIATE_TEST_SUITE_P(States, EscapeOnItem,
                         testing::Values(EscapeCase{"shown", false}, EscapeCase{"answered_elsewhere", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ItemView, BackGoesToTheQueueAndKeepsTheSelection)
{
    Fixture f(sample(InterruptKind::approval));
    QTest::mouseClick(child<QAbstractButton>(f.view, "backButton"), Qt::LeftButton);
    EXPECT_EQ(f.app->screen(), Screen::queue);
    // Going back changes only the screen: "int-1" stays selected.
    EXPECT_EQ(f.app->selectedInterruptId(), QString("int-1"));
}

struct PromptCase {
    const char *name;
    int length;
    InterruptKind kind;
    bool action;
    bool detail;
};
void PrintTo(const PromptCase &c, std::ostream *os) { *os << c.name; }

/// Words of prose up to the given length.
QString promptOfLength(int length)
{
    static const QString words = QStringLiteral(
        "Delete the stale feature branches feat/old-router, feat/legacy-auth and fix/tmp-cache on origin, "
        "then prune the remote tracking refs and close the two pull requests that still point at them. ");
    QString text;
    while (text.size() < length)
        text += words;
    text.truncate(length - 1);
    return text.trimmed() + QLatin1Char('?');
}

class PromptHeight : public testing::TestWithParam<PromptCase> {};

TEST_P(PromptHeight, ThePromptIsDrawnAtTheHeightItNeeds)
{
    const PromptCase &c = GetParam();
    // Non-approval cases get two named options, so every case has exactly two answer buttons.
    Interrupt i = sample(c.kind, c.kind == InterruptKind::approval ? QStringList{"Approve", "Reject"}
                                                                    : QStringList{"Billing", "Ingest"});
    i.prompt = promptOfLength(c.length);
    i.reason = QStringLiteral("Branch cleanup touches a shared remote.");
    if (c.action) {
        i.actionSlug = QStringLiteral("repo.delete_branches");
        i.actionToolkit = QStringLiteral("github");
        i.target = QStringLiteral("acme/aurora");
    }
    if (c.detail)
        i.detail = QStringLiteral("{\n  \"branches\": 3,\n  \"remote\": \"origin\"\n}");
    Fixture f(i);
    QCoreApplication::processEvents();
    auto *prompt = child<QLabel>(f.view, "prompt");
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), i.prompt);
    EXPECT_GT(prompt->width(), 200);
    // Equal to heightForWidth means the label got every wrapped line it needs and is not cut.
    EXPECT_EQ(prompt->height(), prompt->heightForWidth(prompt->width())) << "prompt cut";
    // The boxes keep their caps, and every answer control is there at its full height.
    EXPECT_LE(child<QWidget>(f.view, "contextBox")->height(), 160 + 2);
    if (c.detail) {
        EXPECT_LE(child<QWidget>(f.view, "detailBox")->height(), 96 + 2);
    }
    const QList<QAbstractButton *> options = f.view->findChildren<QAbstractButton *>("option");
    ASSERT_EQ(options.size(), 2);
    for (QAbstractButton *option : options)
        EXPECT_EQ(option->height(), option->sizeHint().height());
    if (c.kind != InterruptKind::approval) {
        EXPECT_GE(f.replyField()->height(), f.replyField()->sizeHint().height());
    }
    // Nothing of the page is squeezed: its content is at least as tall as it needs.
    QWidget *page = child<QWidget>(f.view, "page");
    auto *scroll = qobject_cast<QScrollArea *>(page);
    ASSERT_NE(scroll, nullptr);
    // The scrolled content must be at least as tall as its width calls for, so nothing inside it
    // was squeezed.
    EXPECT_GE(scroll->widget()->height(), scroll->widget()->heightForWidth(scroll->widget()->width()));
    savePicture(f.frame->window.get(), QStringLiteral("item-prompt-") + QString::fromLatin1(c.name));
    savePicture(scroll->widget(),
                QStringLiteral("item-prompt-") + QString::fromLatin1(c.name) + QStringLiteral("-whole"));
}

// The cases grow the prompt from 43 to 1000 characters across all three kinds, with and without
// action and detail.
INSTANTIATE_TEST_SUITE_P(
    ItemView, PromptHeight,
    testing::Values(PromptCase{"short_approval", 43, InterruptKind::approval, false, false},
                    PromptCase{"approval_149_with_action", 149, InterruptKind::approval, true, false},
                    PromptCase{"approval_400_with_action_and_detail", 400, InterruptKind::approval, true, true},
                    PromptCase{"question_149", 149, InterruptKind::question, false, false},
                    PromptCase{"question_400_with_action", 400, InterruptKind::question, true, true},
                    PromptCase{"choice_1000", 1000, InterruptKind::choice, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

struct LongTextCase {
    const char *name;
    InterruptKind kind;
    QString prompt;
    QStringList options;
};
void PrintTo(const LongTextCase &c, std::ostream *os) { *os << c.name; }

class LongTexts : public testing::TestWithParam<LongTextCase> {};

TEST_P(LongTexts, WrapWithinTheScreenAndTheHeaderStaysWhole)
{
    const LongTextCase &c = GetParam();
    Interrupt i = sample(c.kind, c.options);
    i.prompt = c.prompt;
    i.actionSlug = QStringLiteral("files.delete");
    // The target is "/srv/" followed by 120 unbroken 't' characters, 125 in all, with no place to
    // break.
    i.target = QStringLiteral("/srv/") + QString(120, QLatin1Char('t'));
    Fixture f(i);
    auto *scroll = qobject_cast<QScrollArea *>(child<QWidget>(f.view, "page"));
    ASSERT_NE(scroll, nullptr);
    QWidget *column = scroll->widget();
    // The test waits until the column's layout has caught up with its width before measuring.
    ASSERT_TRUE(QTest::qWaitFor([&] { return column->height() >= column->heightForWidth(column->width()); }, testing_support::kPatienceMs));
    const int viewWidth = scroll->viewport()->width();
    // Nothing is wider than the view: no text runs off its right edge.
    EXPECT_LE(column->width(), viewWidth);
    // The kind label sits whole inside the view, at the right.
    auto *kind = child<LabelText>(f.view, "kindLabel");
    // The kind label's rectangle is mapped into the viewport's coordinates, and it must lie inside
    // the viewport's own rectangle.
    const QRect kindPlace(kind->mapTo(scroll->viewport(), QPoint(0, 0)), kind->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(kindPlace)) << kindPlace.x() << "+" << kindPlace.width();
    EXPECT_GE(kind->width(), kind->sizeHint().width());
    // Every text is given the height its wrapped lines need at its width, the prompt's path and
    // the option labels included.
    QList<QLabel *> texts{child<QLabel>(f.view, "prompt"), child<QLabel>(f.view, "targetLine")};
    for (QAbstractButton *option : f.options())
        texts << option->findChild<QLabel *>();
    for (QLabel *text : texts) {
        ASSERT_NE(text, nullptr);
        EXPECT_LE(text->width(), viewWidth);
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->text().toStdString();
        // Needing more than one line's spacing shows the long text actually wraps instead of
        // running past the edge on one line.
        EXPECT_GT(text->heightForWidth(text->width()), text->fontMetrics().lineSpacing())
            << "a long text on one line: " << text->text().left(40).toStdString();
    }
    EXPECT_EQ(child<QLabel>(f.view, "prompt")->text(), c.prompt) << "the text stays as given";
    for (QAbstractButton *option : f.options())
        EXPECT_GE(option->height(), option->findChild<QLabel *>()->height());
    savePicture(f.frame->window.get(), QStringLiteral("item-long-") + QString::fromLatin1(c.name));
}

// A long question puts the reply field below the fold: what is typed there scrolls it into
// view, so nobody sends a reply they could not see.
TEST(ItemView, TypingAReplyBelowTheFoldBringsTheFieldIntoView)
{
    Interrupt i = sample(InterruptKind::question, {});
    // 600 unbroken characters after the question make the prompt tall enough to push the reply
    // field below the visible area.
    i.prompt = QStringLiteral("Which folder should I delete? ") + QString(600, QLatin1Char('p'));
    Fixture f(i);
    auto *scroll = qobject_cast<QScrollArea *>(child<QWidget>(f.view, "page"));
    ASSERT_NE(scroll, nullptr);
    QLineEdit *field = f.replyField();
    ASSERT_NE(field, nullptr);
    f.frame->window->activateWindow();
    // No focus is set here: the field has to take focus itself once the window is active.
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }, testing_support::kPatienceMs));
    // A scroll bar maximum above zero means the page overflows the viewport.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->verticalScrollBar()->maximum() > 0; }, testing_support::kPatienceMs))
        << "the fixture's prompt fits: it shows nothing";
    const auto fieldInView = [&] {
        const QRect place(field->mapTo(scroll->viewport(), QPoint(0, 0)), field->size());
        return scroll->viewport()->rect().contains(place);
    };
    // The field starts out of view, so only typing into it can bring it into view.
    ASSERT_FALSE(fieldInView());
    QTest::keyClicks(field, QStringLiteral("yes"));
    EXPECT_EQ(field->text(), QStringLiteral("yes"));
    EXPECT_TRUE(QTest::qWaitFor(fieldInView, testing_support::kPatienceMs));
}

// One case puts an unbroken path in the prompt next to a long option label; the other gives a
// choice whose only option is unbroken.
INSTANTIATE_TEST_SUITE_P(
    ItemView, LongTexts,
    testing::Values(
        LongTextCase{"approval_with_an_unbroken_path", InterruptKind::approval,
                     QStringLiteral("Delete /home/sam/projects/") + QString(160, QLatin1Char('x')) + QStringLiteral("/build?"),
                     {QStringLiteral("Approve with a very long option label that goes on past the edge"),
                      QStringLiteral("Reject")}},
        LongTextCase{"choice_with_an_unbroken_option", InterruptKind::choice,
                     QStringLiteral("Which branch?") + QString(80, QLatin1Char('b')),
                     {QStringLiteral("origin/") + QString(90, QLatin1Char('f'))}}),
    [](const auto &info) { return std::string(info.param.name); });
