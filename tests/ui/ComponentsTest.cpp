/*
 * Tests for the UI kit's components, written with GoogleTest over Qt widgets. They cover text
 * rules (Theme::caps capitalises prose but keeps some quoted or bracketed tokens, and ErrorText
 * shortens long errors and adds break places), the geometry of the caret and the rule, the
 * behaviour of AlertBoxView and StatusDot, and exact pixel colours on a grabbed screen of the
 * whole kit. Each parameterised suite pairs a case struct with a PrintTo overload, so a failure
 * names its case, and a name generator that turns that name into the test's suffix. Grabbed
 * pictures are saved under screenshotFolder() so they can be looked at.
 */
#include "ui/AlertBoxView.h"
#include "ui/BannerView.h"
#include "ui/CaretShape.h"
#include "ui/ErrorText.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/RuleView.h"
#include "ui/StatusDot.h"
#include "ui/Theme.h"

#include "support/ViewTesting.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QFontInfo>
#include <QRawFont>
#include <QFontDatabase>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using view_testing::screenshotFolder;

namespace {

TEST(Components, LabelsShowCapitalsWithTheFullMapping)
{
    // LabelText stores the text it is given but displays its capitals: QLabel::text() reads the
    // displayed string, while LabelText::text() returns the stored one.
    LabelText label(QStringLiteral("queue"));
    EXPECT_EQ(label.QLabel::text(), "QUEUE");
    // Full case mapping turns "ß" into the two letters "SS", so the shown text is one character
    // longer than the stored text; mapping each character to one upper-case character could not
    // produce this.
    label.setText(QStringLiteral("straße"));
    EXPECT_EQ(label.QLabel::text(), "STRASSE");
    EXPECT_EQ(label.text(), "straße");
    EXPECT_EQ(Theme::caps(QStringLiteral("ALREADY")), "ALREADY");
}

// Capitals take the whole text, names included: addresses, paths, slugs and file names; ids and the
// names a message quotes keep their letters, so they match the relay's.
struct CapsCase {
    // Printed by PrintTo and used as the generated test-name suffix, so it must be a valid
    // test-name identifier.
    const char *name;
    QString text;
    // Expected result of Theme::caps for text.
    QString shown;
};
// GoogleTest finds this overload by argument-dependent lookup in this namespace and prints the
// case name instead of the struct's raw bytes.
void PrintTo(const CapsCase &c, std::ostream *os) { *os << c.name; }

class CapsText : public testing::TestWithParam<CapsCase> {};

TEST_P(CapsText, WordsAreCapitalisedNamesAndIdsKept)
{
    EXPECT_EQ(Theme::caps(GetParam().text), GetParam().shown);
}

// The cases mark the boundary. Text inside single, double, back or typographic quotes keeps its
// letters, and so does a parenthesised token with an underscore, even with a zero-width space
// inside it. An underscored word outside brackets, a plain word in parentheses, apostrophes,
// unclosed quotes and empty quotes are all capitalised as prose. Blanks and line breaks pass
// through as they are.
INSTANTIATE_TEST_SUITE_P(
    Texts, CapsText,
    testing::Values(
        CapsCase{"prose", "relay returned 502", "RELAY RETURNED 502"},
        CapsCase{"email", "Code sent to Dev@Example.com.", "CODE SENT TO DEV@EXAMPLE.COM."},
        CapsCase{"path_in_error", "The provider inventory /home/ann/.local/share/Orvanta/providers.json could not be written.",
                 "THE PROVIDER INVENTORY /HOME/ANN/.LOCAL/SHARE/ORVANTA/PROVIDERS.JSON COULD NOT BE WRITTEN."},
        CapsCase{"request_id", "Preset not found (req_9fA2c)", "PRESET NOT FOUND (req_9fA2c)"},
        CapsCase{"request_id_with_break_places", "bad (req_15bb\u200B4dc)", "BAD (req_15bb\u200B4dc)"},
        CapsCase{"field_key", "field 'audience' must be a string", "FIELD 'audience' MUST BE A STRING"},
        CapsCase{"unquoted_word_with_underscore", "unknown field max_tokens.", "UNKNOWN FIELD MAX_TOKENS."},
        CapsCase{"path_with_underscore", "in /tmp/test_x/a_b (not here)", "IN /TMP/TEST_X/A_B (NOT HERE)"},
        CapsCase{"bracketed_word_without_underscore", "relay returned 502 (gateway)", "RELAY RETURNED 502 (GATEWAY)"},
        CapsCase{"double_quoted_path", "object does not exist at path \"/org/x/login\"",
                 "OBJECT DOES NOT EXIST AT PATH \"/org/x/login\""},
        CapsCase{"backticks_and_typographic", "run `codex login` or \u2018x\u2019 or \u201Cy\u201D",
                 "RUN `codex login` OR \u2018x\u2019 OR \u201Cy\u201D"},
        CapsCase{"apostrophe_is_prose", "the app's keys aren't set", "THE APP'S KEYS AREN'T SET"},
        CapsCase{"unclosed_quote_is_prose", "it's 'open", "IT'S 'OPEN"},
        CapsCase{"empty_quotes_are_prose", "a '' b", "A '' B"},
        CapsCase{"badge", "not syncing \u2014 unknown terminal session (req_506d1e)",
                 "NOT SYNCING \u2014 UNKNOWN TERMINAL SESSION (req_506d1e)"},
        CapsCase{"preset_slug", "@preset/My-Agent · v3", "@PRESET/MY-AGENT · V3"},
        CapsCase{"file_name", "Write AGENTS.md or CLAUDE.md first", "WRITE AGENTS.MD OR CLAUDE.MD FIRST"},
        CapsCase{"sentence_end_is_prose", "done.", "DONE."},
        CapsCase{"blanks_kept", " two  words\n", " TWO  WORDS\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Components, CaretIsADownwardTriangle)
{
    // caretPath fills its rect starting at the top-left, running to the top-right and ending at
    // the bottom centre; for an 8×8 rect that is (0,0), (8,0), (4,8). ASSERT_GE stops the test
    // before elementAt can read past the path's end.
    const QPainterPath path = caretPath(QRectF(0, 0, 8, 8));
    ASSERT_GE(path.elementCount(), 3);
    EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(0, 0));
    EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(8, 0));
    EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(4, 8));
}

TEST(Components, AlertBoxIsDisabledWithoutAnActionAndRunsItOnPress)
{
    // With no action passed, the box starts disabled.
    AlertBoxView box(QStringLiteral("relay offline"), true);
    box.resize(280, 34);
    EXPECT_FALSE(box.isEnabled());
    int presses = 0;
    // Setting an action is what enables the box; one left click then runs it exactly once.
    box.setAction([&] { ++presses; });
    EXPECT_TRUE(box.isEnabled());
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(box.height(), 34);
}

TEST(Components, StatusDotIsSolidOnlineAndHollowOffline)
{
    StatusDot dot(true);
    // At its size hint the dot's pixel at x=4 on the middle row lies inside the dot: ink when it
    // is filled, paper when only the ring is drawn.
    dot.resize(dot.sizeHint());
    EXPECT_EQ(dot.word(), "ONLINE");
    QImage on = dot.grab().toImage();
    EXPECT_EQ(on.pixelColor(4, on.height() / 2), Theme::ink());
    dot.setOnline(false);
    EXPECT_EQ(dot.word(), "OFFLINE");
    QImage off = dot.grab().toImage();
    EXPECT_EQ(off.pixelColor(4, off.height() / 2), Theme::paper());
}

TEST(Components, RuleSpansItsColumnOnePixelHigh)
{
    QWidget column;
    auto *layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    // After addWidget the column owns the rule; the stretch below takes the spare height, so the
    // rule keeps its own one-pixel height.
    auto *rule = new RuleView;
    layout->addWidget(rule);
    layout->addStretch();
    column.resize(200, 50);
    // show() activates the layout, so the rule's geometry is set before it is read.
    column.show();
    EXPECT_EQ(rule->height(), 1);
    EXPECT_EQ(rule->width(), 200);
    // The rule colour is translucent, at about 85 % opacity.
    EXPECT_NEAR(Theme::rule().alphaF(), 0.85, 0.01);
}

/// The widget drawn on its own at its current size.
QImage drawn(QWidget &widget)
{
    // grab() paints the widget into a pixmap; converting to RGB32 drops alpha, so pixelColor
    // yields plain colours and two grabs compare equal by content.
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(Components, KitRendersAsOneScreen)
{
    // Each component drawn in its place on one white screen, checked where its look is fixed:
    // the ink fills, the outlines, the paper inside them. The picture is kept for the eye.
    QWidget screen;
    // Filling with paper gives translucent parts such as the rule a known colour to blend over.
    screen.setAutoFillBackground(true);
    QPalette p = screen.palette();
    p.setColor(QPalette::Window, Theme::paper());
    screen.setPalette(p);
    auto *layout = new QVBoxLayout(&screen);
    auto *label = new LabelText(QStringLiteral("queue"));
    layout->addWidget(label);
    auto *rule = new RuleView;
    layout->addWidget(rule);
    auto *banner = new BannerView(QStringLiteral("second factor required"));
    layout->addWidget(banner);
    // The third argument is the action, so this box is enabled; the next box gets none.
    auto *waiting = new AlertBoxView(QStringLiteral("2 waiting"), true, [] {});
    layout->addWidget(waiting);
    auto *unreachable = new AlertBoxView(QStringLiteral("relay unreachable"), false);
    layout->addWidget(unreachable);
    auto *box = new OutlinedBox(new LabelText(QStringLiteral("inside a box")));
    // The content margins keep the inner label off the pixel sampled at (3,3) inside the frame.
    box->contentLayout()->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(box);
    auto *online = new StatusDot(true);
    layout->addWidget(online);
    auto *offline = new StatusDot(false);
    layout->addWidget(offline);
    layout->addStretch();
    screen.resize(320, 300);
    screen.show();
    // Lets pending layout and paint events run before the grab.
    QCoreApplication::processEvents();
    const QImage image = drawn(screen);
    ASSERT_TRUE(image.save(screenshotFolder() + QStringLiteral("/components.png")));

    // The whole screen is one image, so each widget-local point is mapped into screen coordinates
    // before it is sampled.
    const auto at = [&](QWidget *w, int x, int y) { return image.pixelColor(w->mapTo(&screen, QPoint(x, y))); };
    const QColor ink = Theme::ink();
    const QColor paper = Theme::paper();
    // The rule: one row of black at 85 % over white, the rows around it white.
    EXPECT_EQ(rule->height(), 1);
    // Black at 85 % over white leaves 255 × 0.15 ≈ 38 in each channel, hence red near 38 with a
    // tolerance of 2.
    EXPECT_NEAR(at(rule, rule->width() / 2, 0).red(), 38, 2);
    // The banner spans the column on ink, padded 10 px before its text.
    EXPECT_EQ(banner->width(), rule->width());
    EXPECT_EQ(at(banner, 3, 3), ink);
    EXPECT_EQ(at(banner, banner->width() - 3, banner->height() - 3), ink);
    // Alert boxes: an ink badge 30 px wide, then the outlined body, paper inside.
    for (AlertBoxView *alert : {waiting, unreachable}) {
        EXPECT_EQ(alert->height(), 34);
        EXPECT_EQ(at(alert, 2, 2), ink);
        // Column 31 lies past the 30 px badge and the column after it, inside the body, where
        // paper is expected.
        EXPECT_EQ(at(alert, 31, 17), paper);
        EXPECT_EQ(at(alert, alert->width() / 2, 0), ink) << "top outline";
        EXPECT_EQ(at(alert, alert->width() / 2, 33), ink) << "bottom outline";
        EXPECT_EQ(at(alert, alert->width() - 1, 17), ink) << "right outline";
        // Fourteen pixels in from the right and five down lies inside the body but outside the
        // caret's triangle.
        EXPECT_EQ(at(alert, alert->width() - 14, 5), paper);
    }
    // The caret only where asked: its point sits on the middle row of an 8 px square.
    EXPECT_EQ(at(waiting, waiting->width() - 1 - 10 - 4, 17 - 3), ink);
    // The same spot on a box drawn without a caret is plain paper.
    EXPECT_EQ(at(unreachable, unreachable->width() - 1 - 10 - 4, 17 - 3), paper);
    // The outlined box: a 1 px ink frame around paper.
    EXPECT_EQ(at(box, 0, box->height() / 2), ink);
    EXPECT_EQ(at(box, box->width() - 1, box->height() / 2), ink);
    EXPECT_EQ(at(box, box->width() / 2, 0), ink);
    EXPECT_EQ(at(box, box->width() / 2, box->height() - 1), ink);
    // (3,3) is inside the 1 px frame and within the 8 px content margin, so neither the frame nor
    // the label covers it.
    EXPECT_EQ(at(box, 3, 3), paper);
    // A solid dot online, a ring offline.
    EXPECT_EQ(at(online, 4, online->height() / 2), ink);
    EXPECT_EQ(at(offline, 4, offline->height() / 2), paper);
    // The left edge at x=0 is dark while x=4 is paper, so offline draws a ring rather than
    // nothing.
    EXPECT_LT(qGray(at(offline, 0, offline->height() / 2).rgb()), 128) << "the ring's left edge";
}

/// Draws a component made with some text at a fixed size.
using Maker = std::function<QWidget *(const QString &text)>;

struct CapitalsCase {
    const char *name;
    // Returns a new widget with no parent; the caller owns it, and picture() holds it in a
    // unique_ptr.
    Maker make;
};
void PrintTo(const CapitalsCase &c, std::ostream *os) { *os << c.name; }

class DrawnInCapitals : public testing::TestWithParam<CapitalsCase> {};

TEST_P(DrawnInCapitals, LowerCaseTextIsDrawnAsItsCapitals)
{
    // The picture of lower-case text equals the picture of the same text in capitals (and the
    // picture does show the text: another text gives another picture).
    const auto picture = [&](const QString &text) {
        std::unique_ptr<QWidget> widget(GetParam().make(text));
        // A fixed width of 300 and the hint's height give all three pictures one size; images of
        // different sizes never compare equal.
        widget->resize(300, widget->sizeHint().height());
        return drawn(*widget);
    };
    const QImage lower = picture(QStringLiteral("straße for sam"));
    // "straße for sam" capitalises to "STRASSE FOR SAM", so the two pictures must match pixel for
    // pixel.
    EXPECT_EQ(lower, picture(QStringLiteral("STRASSE FOR SAM")));
    // Changing one letter must change the picture, which proves the text is drawn at all.
    EXPECT_NE(lower, picture(QStringLiteral("STRASSE FOR SAL")));
}

INSTANTIATE_TEST_SUITE_P(
    Components, DrawnInCapitals,
    testing::Values(CapitalsCase{"banner", [](const QString &t) -> QWidget * { return new BannerView(t); }},
                    CapitalsCase{"label", [](const QString &t) -> QWidget * { return new LabelText(t); }},
                    CapitalsCase{"alert_box",
                                 [](const QString &t) -> QWidget * { return new AlertBoxView(t, true, [] {}); }}),
    [](const auto &info) { return std::string(info.param.name); });

struct WrapCase {
    const char *name;
    QString text;
    int width;
    // Expected number of entries in drawnLines().
    int lines;
    // Whether the last drawn line ends in an ellipsis (U+2026).
    bool cut;
};
void PrintTo(const WrapCase &c, std::ostream *os) { *os << c.name; }

class AlertBoxWrap : public testing::TestWithParam<WrapCase> {};

TEST_P(AlertBoxWrap, WrapsOntoTheLinesTheBoxHoldsBeforeCutting)
{
    const WrapCase &c = GetParam();
    QWidget holder;
    holder.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *box = new AlertBoxView(c.text, true, [] {});
    layout->addWidget(box);
    layout->addStretch();
    // Zero margins make the holder's width the box's width; the 60 px height leaves spare room,
    // yet the box must stay 34 px high.
    holder.resize(c.width, 60);
    holder.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(box->height(), 34);
    const QStringList lines = box->drawnLines();
    EXPECT_EQ(lines.size(), c.lines) << lines.join(" | ").toStdString();
    const QString joined = lines.join(QLatin1Char(' '));
    EXPECT_EQ(joined.endsWith(QChar(0x2026)), c.cut) << joined.toStdString();
    if (!c.cut) {
        // Without a cut, the lines joined by spaces equal the capitalised text with its whitespace
        // collapsed, so wrapping drops no words.
        EXPECT_EQ(joined, Theme::caps(c.text).simplified());
    }
    // Every line fits beside the badge, the padding and the caret.
    const QFontMetrics metrics(box->font());
    for (const QString &line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), c.width - 30 - 20 - 16) << line.toStdString();
    box->grab().save(screenshotFolder() + QStringLiteral("/alert-") + QString::fromLatin1(c.name) + ".png");
}

INSTANTIATE_TEST_SUITE_P(
    Components, AlertBoxWrap,
    testing::Values(
        WrapCase{"one_line", QStringLiteral("2 need input"), 296, 1, false},
        // The home screen's connect prompt at the main window's width.
        WrapCase{"connect_prompt", QStringLiteral("connect claude & codex to see usage"), 296, 2, false},
        WrapCase{"too_long_for_two_lines",
                 QStringLiteral("connect claude & codex to see usage, and then look again at the figures"), 296, 2,
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Components, TheConnectPromptWrapsInEveryInstalledMonospace)
{
    // The setup installs both; with either alone as the theme's font the prompt reads whole.
    for (const QString &family : {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono")}) {
        // Fails outright if a family is missing, instead of silently testing a fallback font.
        ASSERT_TRUE(QFontDatabase::families().contains(family)) << family.toStdString();
        QFont font = Theme::bodyFont();
        font.setFamily(family);
        AlertBoxView box(QStringLiteral("connect claude & codex to see usage"), true, [] {});
        box.setFont(font);
        // Only resized, never shown; drawnLines() and the grab below work from this size.
        box.resize(296, 34);
        const QStringList lines = box.drawnLines();
        EXPECT_EQ(lines.size(), 2) << family.toStdString();
        EXPECT_EQ(lines.join(QLatin1Char(' ')), QStringLiteral("CONNECT CLAUDE & CODEX TO SEE USAGE")) << family.toStdString();
        // Both lines are drawn inside the box, the second below the first.
        const QImage picture = drawn(box);
        // Scans rows 1 to height − 2, which skips the outlines, and columns 40 to 239, past the
        // badge, recording the first and last rows that hold a dark pixel.
        int firstInk = -1, lastInk = -1;
        for (int y = 1; y < picture.height() - 1; ++y) {
            for (int x = 40; x < 240; ++x) {
                if (qGray(picture.pixel(x, y)) < 128) {
                    firstInk = firstInk < 0 ? y : firstInk;
                    lastInk = y;
                    break;
                }
            }
        }
        // More than 14 rows between the first and last dark rows means the text spans two lines,
        // not one.
        EXPECT_GT(lastInk - firstInk, 14) << family.toStdString() << " draws one line";
    }
}

TEST(Components, TheHeaderGlyphsComeFromOneFontThatHasThemAll)
{
    // QRawFont::fromFont resolves the font actually used, so supportsCharacter checks that font
    // itself and not fallback fonts.
    const QRawFont raw = QRawFont::fromFont(Theme::glyphFont());
    for (const QChar glyph : Theme::headerGlyphs())
        EXPECT_TRUE(raw.supportsCharacter(glyph)) << QString(glyph).toStdString();
    // The glyph font must have the body font's pixel size, so header glyphs sit at text size.
    EXPECT_EQ(QFontInfo(Theme::glyphFont()).pixelSize(), QFontInfo(Theme::bodyFont()).pixelSize());
}

struct ErrorCase {
    const char *name;
    QString text;
    QString shown;   // empty: the text itself
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class ReadableError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadableError, LongTextsAreCutToTheirBeginning)
{
    const ErrorCase &c = GetParam();
    const QString shown = ErrorText::shortened(c.text);
    // A null expected value means the text must come back unchanged.
    EXPECT_EQ(shown, c.shown.isNull() ? c.text : c.shown);
    // The +1 leaves room for the ellipsis after maxCharacters kept characters.
    EXPECT_LE(shown.size(), ErrorText::maxCharacters + 1);
    // maxLines lines contain at most maxLines − 1 line breaks.
    EXPECT_LE(shown.count(QLatin1Char('\n')), ErrorText::maxLines - 1);
}

// The cases show a limit of 300 characters and six lines. "boom " plus 295 z's makes 300 kept
// characters. Blanks just before the cut are dropped before the ellipsis. 299 a's plus a two-unit
// emoji would make 301 units, so the emoji goes whole. Lines after the sixth are replaced by the
// ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Components, ReadableError,
    testing::Values(
        ErrorCase{"short", QStringLiteral("invalid code (req_12)"), QString()},
        ErrorCase{"exactly_the_limit", QString(300, QLatin1Char('a')), QString()},
        ErrorCase{"one_over", QString(301, QLatin1Char('a')), QString(300, QLatin1Char('a')) + QChar(0x2026)},
        ErrorCase{"a_megabyte", QStringLiteral("boom ") + QString(1 << 20, QLatin1Char('z')),
                  QStringLiteral("boom ") + QString(295, QLatin1Char('z')) + QChar(0x2026)},
        ErrorCase{"trailing_blank_at_the_cut", QString(299, QLatin1Char('a')) + QStringLiteral("  tail"),
                  QString(299, QLatin1Char('a')) + QChar(0x2026)},
        // An emoji across the cut is left out whole, never halved.
        ErrorCase{"surrogate_pair_at_the_cut", QString(299, QLatin1Char('a')) + QStringLiteral("\U0001F600 more"),
                  QString(299, QLatin1Char('a')) + QChar(0x2026)},
        ErrorCase{"six_lines_kept", QStringLiteral("1\n2\n3\n4\n5\n6"), QString()},
        ErrorCase{"many_lines", QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8"), QStringLiteral("1\n2\n3\n4\n5\n6") + QChar(0x2026)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Components, AReadableErrorBreaksWordsTooLongForALine)
{
    // A long word (a token, a URL) gets zero-width places to break, so the label wraps it.
    const QString word(100, QLatin1Char('x'));
    const QString shown = ErrorText::readable(QStringLiteral("bad token ") + word);
    // readable only inserts U+200B, so removing every one restores the input exactly.
    EXPECT_EQ(QString(shown).remove(QChar(0x200B)), QStringLiteral("bad token ") + word);
    // Split on spaces and then on zero-width spaces, no run exceeds 32 characters, so the 100 x's
    // need at least three break places.
    for (const QString &piece : shown.split(QLatin1Char(' ')))
        for (const QString &part : piece.split(QChar(0x200B)))
            EXPECT_LE(part.size(), 32);
    // Text with no long word comes back unchanged.
    EXPECT_EQ(ErrorText::readable(QStringLiteral("invalid code (req_12)")), QStringLiteral("invalid code (req_12)"));
    // Never between the halves of a character.
    const QString emoji = QString(31, QLatin1Char('a')) + QStringLiteral("\U0001F600\U0001F600");
    const QString broken = ErrorText::readable(emoji);
    for (qsizetype i = 0; i < broken.size(); ++i)
        if (broken.at(i) == QChar(0x200B)) {
            // No break place is ever followed by a low surrogate, so none splits a surrogate pair.
            EXPECT_FALSE(i + 1 < broken.size() && broken.at(i + 1).isLowSurrogate());
        }

    QLabel label;
    label.setWordWrap(true);
    // Even a megabyte-long word must let the wrapping label shrink below 320 px; without break
    // places its minimum width would be the whole word's width.
    label.setText(ErrorText::readable(QStringLiteral("code rejected: ") + QString(1 << 20, QLatin1Char('x'))));
    EXPECT_LT(label.minimumSizeHint().width(), 320);
}

} // namespace
