// A run card with large output: lines far longer than the view's paragraph cap are shown in
// bounded paragraphs, and whatever is copied (COPY OUTPUT, a selection) is the output exactly.

#include "agents/views/RunCardView.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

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
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QPlainTextEdit *text() const { return card->outputText(); }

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
        QTest::mouseClick(card->copyButton(), Qt::LeftButton);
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

    QTest::mouseClick(shown.card->outputToggle(), Qt::LeftButton);
    ASSERT_TRUE(shown.card->isOutputExpanded());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.text()));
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
            QTest::mouseClick(shown.card->outputToggle(), Qt::LeftButton);
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.text()));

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
