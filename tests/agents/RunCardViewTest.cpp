// A run card with large output: lines far longer than the view's paragraph cap are shown in
// bounded paragraphs, and whatever is copied (COPY OUTPUT, a selection) is the output exactly.

#include "agents/views/RunCardView.h"
#include "support/SheetProbes.h"
#include "support/Patience.h"
#include "ui/ClippedText.h"
#include "ui/ElidedText.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include "ui/Disclosure.h"
#include "ui/PlainButton.h"
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace sheet_probes;

namespace {

AgentRun runWith(const QString &output, AgentRunStatus status = AgentRunStatus::completed)
{
    AgentRun run;
    run.id = QUuid::createUuid();
    run.prompt = QStringLiteral("Print a lot");
    run.status = status;
    if (status == AgentRunStatus::completed)
        run.exitCode = 0;
    run.output = output;
    return run;
}

/// A card in a window as wide as the orchestrator's run list.
struct CardWindow {
    QWidget window;
    RunCardView *card;
    explicit CardWindow(const AgentRun &run)
    {
        auto *layout = new QVBoxLayout(&window);
        card = new RunCardView(run, &window);
        layout->addWidget(card);
        layout->addStretch(1);
        window.resize(470, 620);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, testing_support::kPatienceMs));
    }
    QPlainTextEdit *text() const { return run_card::outputText(card); }

    qsizetype longestParagraph() const
    {
        qsizetype longest = 0;
        for (QTextBlock block = text()->document()->begin(); block.isValid(); block = block.next())
            longest = std::max<qsizetype>(longest, block.length() - 1);
        return longest;
    }
    /// Selects the whole output view and copies it the way Ctrl+C does.
    QString copySelectionOfAll() const
    {
        text()->selectAll();
        QGuiApplication::clipboard()->clear();
        text()->copy();
        return QGuiApplication::clipboard()->text();
    }
    QString copyButtonText() const
    {
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        QTest::mouseClick(run_card::copyButton(card), Qt::LeftButton);
        return QGuiApplication::clipboard()->text();
    }
};

QString repeated(const QString &piece, qsizetype length)
{
    QString text;
    text.reserve(length + piece.size());
    while (text.size() < length)
        text += piece;
    text.truncate(length);
    return text;
}

TEST(RunCardOutput, TwoMillionCharactersOnOneLineExpandAndCopyExactly)
{
    // The run store's cap, on one line without a single space: the case that froze the window.
    const QString output = repeated(QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz"), 2'000'000);
    CardWindow shown(runWith(output));

    QTest::mouseClick(run_card::outputToggle(shown.card), Qt::LeftButton);
    ASSERT_TRUE(run_card::outputToggle(shown.card)->isOpen());
    ASSERT_TRUE(shown.text()->isVisibleTo(shown.card));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.text(), testing_support::kPatienceMs));
    shown.text()->viewport()->repaint();   // a full paint of the expanded card
    QApplication::processEvents();

    EXPECT_LE(shown.longestParagraph(), RunCardView::maxShownLineLength);
    EXPECT_EQ(shown.text()->document()->blockCount(), (2'000'000 + RunCardView::maxShownLineLength - 1)
                                                          / RunCardView::maxShownLineLength);
    EXPECT_TRUE(shown.copyButtonText() == output);
    EXPECT_TRUE(shown.copySelectionOfAll() == output);
}

struct OutputCase {
    const char *name;
    QString output;
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

const qsizetype cap = RunCardView::maxShownLineLength;
const QString emoji = QStringLiteral("\U0001F600");

class RunCardOutputShapes : public ::testing::TestWithParam<OutputCase> {};

// Shown whole and at once, or arriving in pieces that cut lines, CR LF pairs and surrogate pairs:
// either way no shown paragraph passes the cap, no character is split, and copying gives the
// output back exactly.
TEST_P(RunCardOutputShapes, ShowBoundedParagraphsAndCopyExactly)
{
    const QString output = GetParam().output;
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        AgentRun run = runWith(streamed ? QString() : output, streamed ? AgentRunStatus::running : AgentRunStatus::completed);
        CardWindow shown(run);
        if (streamed) {
            shown.card->setOutputExpanded(true);
            for (qsizetype at = 0; at < output.size(); at += 777) {
                run.output = output.left(at + 777);
                shown.card->setRun(run);
            }
        } else {
            QTest::mouseClick(run_card::outputToggle(shown.card), Qt::LeftButton);
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.text(), testing_support::kPatienceMs));

        EXPECT_LE(shown.longestParagraph(), cap);
        for (QTextBlock block = shown.text()->document()->begin(); block.isValid(); block = block.next())
            ASSERT_TRUE(block.text().isValidUtf16()) << "paragraph " << block.blockNumber();
        EXPECT_TRUE(shown.copySelectionOfAll() == output);
        EXPECT_TRUE(shown.copyButtonText() == output);

        // A selection across added breaks and a CR LF copies just that part of the output.
        const QTextCursor from = shown.text()->document()->find(QStringLiteral("<<"));
        const QTextCursor to = shown.text()->document()->find(QStringLiteral(">>"));
        if (!from.isNull() && !to.isNull()) {
            QTextCursor selection(shown.text()->document());
            selection.setPosition(from.selectionStart());
            selection.setPosition(to.selectionEnd(), QTextCursor::KeepAnchor);
            shown.text()->setTextCursor(selection);
            shown.text()->copy();
            const qsizetype start = output.indexOf(QStringLiteral("<<"));
            EXPECT_TRUE(QGuiApplication::clipboard()->text()
                        == output.mid(start, output.indexOf(QStringLiteral(">>")) + 2 - start));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunCardOutputShapes,
    ::testing::Values(
        OutputCase{"short_lines", QStringLiteral("first line\nsecond line\n\nlast")},
        OutputCase{"exactly_the_cap", repeated(QStringLiteral("x"), cap) + QStringLiteral("\n")
                                          + repeated(QStringLiteral("y"), cap)},
        OutputCase{"long_lines_with_a_selection_across_breaks",
                   repeated(QStringLiteral("ab "), cap - 10) + QStringLiteral("<<") + repeated(QStringLiteral("c"), 3 * cap)
                       + QStringLiteral("\r\n") + repeated(QStringLiteral("d"), cap + 5) + QStringLiteral(">>tail")},
        OutputCase{"crlf_and_lone_cr", QStringLiteral("one\r\ntwo\rthree\r\n") + repeated(QStringLiteral("e\r\n"), 3000)
                                           + QStringLiteral("<<x\r\n") + repeated(QStringLiteral("z"), 2 * cap) + QStringLiteral(">>")},
        OutputCase{"surrogate_pairs_across_the_cap", QStringLiteral("x") + repeated(emoji, 6 * cap + 2)},
        OutputCase{"paragraph_separators", repeated(QStringLiteral("p"), cap + 1) + QChar(QChar::ParagraphSeparator)
                                               + repeated(QStringLiteral("q"), 2 * cap + 3)}),
    [](const ::testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

/// Whether `widget` lies within the card's width, with room around it.
bool insideCard(const RunCardView *card, const QWidget *widget)
{
    const QRect at(widget->mapTo(card, QPoint(0, 0)), widget->size());
    return at.left() >= 0 && at.right() < card->width();
}

} // namespace

// A long task, a long unbroken word or a long preset slug: the texts are cut (whole in their
// tooltips) and the status and CANCEL stay inside the card, apart from each other.
TEST(RunCardHeader, LongTextsAreCutAndTheButtonsStayInTheCard)
{
    const QString word = repeated(QStringLiteral("abcdefghij"), 400);
    struct Case {
        const char *name;
        QString task;
        std::optional<QString> preset;
    };
    const QList<Case> cases{
        {"short", QStringLiteral("Review the diff"), std::nullopt},
        {"long task", repeated(QStringLiteral("review every file of the module and say what breaks "), 900),
         std::nullopt},
        {"unbroken word", word, std::nullopt},
        {"64-character slug", QStringLiteral("Review"), repeated(QStringLiteral("code-reviewer-"), 64)},
        {"all of them", word, word},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun run = runWith(QString(), AgentRunStatus::running);
        run.task = c.task;
        run.preset = c.preset;
        CardWindow shown(run);
        QApplication::processEvents();
        RunCardView *card = shown.card;
        EXPECT_LE(card->width(), shown.window.width());
        ASSERT_TRUE(run_card::cancelButton(card)->isVisible());
        EXPECT_TRUE(insideCard(card, run_card::cancelButton(card)));
        EXPECT_TRUE(insideCard(card, run_card::statusLabel(card)));
        // The status ends before CANCEL begins.
        EXPECT_LT(run_card::statusLabel(card)->geometry().right(), run_card::cancelButton(card)->geometry().left());
        EXPECT_EQ(run_card::promptText(card)->toolTip(), c.task);
        EXPECT_LE(run_card::promptText(card)->text().count(QLatin1Char('\n')), 1);
        if (c.preset) {
            EXPECT_TRUE(insideCard(card, run_card::presetLabel(card)));
            EXPECT_EQ(run_card::presetLabel(card)->toolTip(), Theme::caps(QStringLiteral("@preset/") + *c.preset));
        }
    }
}
