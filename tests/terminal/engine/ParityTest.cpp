// What the engine draws for real programs' output stays what it drew when the goldens were written:
// each recording is fed in pieces of several sizes (single bytes, random small and large pieces,
// whole stretches), and at each checkpoint every cell (text, width, attributes, colours), the cursor,
// its visibility and the alternate screen are compared with the golden dump beside the recordings.
//
// With ORVANTA_WRITE_GOLDENS=1 the test first writes the goldens again from the engine as it is,
// whole stretches fed between checkpoints; review the diff before committing it.
//
// A golden file, one per recording (goldens/NAME.golden):
//   size ROWS COLS
//   @ OFFSET cursor ROW,COL shown|hidden main|alt     a checkpoint: the screen after OFFSET bytes
//   RR|text                                           row RR's cells, trailing blanks left out
//   RR= COL+LEN:STYLE ...                             the row's stretches of cells not in the default look
// In a row's text a cell is its character (a blank is a space); `{T}` is a wide character and the
// column its right half covers; `\(W:T)` any other cell (width W, text T: combining marks, a half
// alone); `\\`, `\{`, `\}` stand for those characters, and `\u{HEX}` inside braces and
// parentheses for a character that would break the line or the form.
// A style is comma-separated: fN or f#RRGGBB (foreground), gN or g#RRGGBB (background), and the
// letters of its attributes: b bold, i italic, u underline, v inverse, s strike.

#include "terminal/TerminalSurface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

enum Attribute : quint8 { Bold = 1, Italic = 2, Underline = 4, Inverse = 8, Strike = 16 };
constexpr char kAttributeLetters[] = "biuvs";

struct Cell {
    QString text; // empty for a blank: a space and an erased cell look the same
    int width = 1;
    quint8 attrs = 0;
    TerminalColor fg;
    TerminalColor bg;

    bool sameLook(const Cell &o) const { return attrs == o.attrs && fg == o.fg && bg == o.bg; }
    bool operator==(const Cell &o) const { return text == o.text && width == o.width && sameLook(o); }
};

struct Checkpoint {
    qsizetype offset = 0;
    int cursorRow = 0;
    int cursorCol = 0;
    bool cursorVisible = true;
    bool alt = false;
    std::vector<std::vector<Cell>> rows;
};

struct Golden {
    int rows = 24;
    int cols = 80;
    std::vector<Checkpoint> checkpoints;
};

QString goldensDir()
{
    return QStringLiteral(ENGINE_RECORDINGS_DIR "/goldens");
}

QStringList recordingNames()
{
    QStringList names;
    const QDir dir(QStringLiteral(ENGINE_RECORDINGS_DIR));
    for (const QFileInfo &file : dir.entryInfoList({QStringLiteral("*.typescript")}, QDir::Files, QDir::Name))
        names << file.completeBaseName();
    return names;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Cell fromEngine(const TerminalCell &c)
{
    Cell out;
    out.text = c.text == QLatin1String(" ") ? QString() : c.text;
    out.width = c.width;
    out.attrs = quint8((c.bold ? Bold : 0) | (c.italic ? Italic : 0) | (c.underline ? Underline : 0) |
                       (c.inverse ? Inverse : 0) | (c.strike ? Strike : 0));
    out.fg = c.foreground;
    out.bg = c.background;
    return out;
}

Checkpoint snapshot(const TerminalSurface &t, qsizetype offset)
{
    Checkpoint out;
    out.offset = offset;
    out.cursorRow = t.cursor().y();
    out.cursorCol = t.cursor().x();
    out.cursorVisible = t.cursorVisible();
    out.alt = t.altScreen();
    out.rows.resize(size_t(t.rows()));
    for (int row = 0; row < t.rows(); ++row)
        for (int col = 0; col < t.cols(); ++col)
            out.rows[size_t(row)].push_back(fromEngine(t.cellAt(row, col)));
    return out;
}

// --- Writing -------------------------------------------------------------------------------------

QString colorText(TerminalColor color)
{
    if (color.kind() == TerminalColor::Kind::Rgb)
        return QStringLiteral("#%1").arg(color.packed & 0xffffff, 6, 16, QLatin1Char('0'));
    return QString::number(color.index());
}

QString styleText(const Cell &c)
{
    QStringList parts;
    if (!c.fg.isDefault())
        parts << QLatin1Char('f') + colorText(c.fg);
    if (!c.bg.isDefault())
        parts << QLatin1Char('g') + colorText(c.bg);
    QString letters;
    for (int bit = 0; bit < 5; ++bit)
        if (c.attrs & (1 << bit))
            letters += QLatin1Char(kAttributeLetters[bit]);
    if (!letters.isEmpty())
        parts << letters;
    return parts.join(QLatin1Char(','));
}

/// Controls, line separators and the like, which would break the line or hide in it.
bool unprintable(char32_t ch)
{
    return ch < 0x20 || (ch >= 0x7f && ch < 0xa0) || ch == 0x2028 || ch == 0x2029 || ch == 0xfeff ||
           (ch >= 0xd800 && ch < 0xe000) || ch > 0x10ffff;
}

/// A cell's text as it stands inside braces or parentheses.
QString escaped(const QString &text)
{
    QString out;
    for (const char32_t ch : text.toUcs4()) {
        if (unprintable(ch) || ch == '\\' || ch == '{' || ch == '}' || ch == '(' || ch == ')')
            out += QStringLiteral("\\u{%1}").arg(quint32(ch), 0, 16);
        else
            out += QString::fromUcs4(&ch, 1);
    }
    return out;
}

QString rowText(const std::vector<Cell> &cells)
{
    QString out;
    qsizetype kept = 0; // the text up to its last cell that is not a plain blank
    for (size_t col = 0; col < cells.size(); ++col) {
        const Cell &c = cells[col];
        const std::u32string chars = c.text.toStdU32String();
        if (c.width == 1 && chars.empty()) {
            out += QLatin1Char(' ');
            continue;
        }
        if (c.width == 1 && chars.size() == 1 && (chars[0] == '\\' || chars[0] == '{' || chars[0] == '}'))
            out += QLatin1Char('\\') + c.text;
        else if (c.width == 1 && chars.size() == 1 && !unprintable(chars[0]))
            out += c.text;
        else if (c.width == 2 && !chars.empty() && col + 1 < cells.size() && cells[col + 1].width == 0 &&
                 cells[col + 1].text.isEmpty()) {
            out += QLatin1Char('{') + escaped(c.text) + QLatin1Char('}');
            ++col;
        } else
            out += QStringLiteral("\\(%1:%2)").arg(c.width).arg(escaped(c.text));
        kept = out.size();
    }
    out.truncate(kept);
    return out;
}

QString rowStyles(const std::vector<Cell> &cells)
{
    QString out;
    for (size_t col = 0; col < cells.size();) {
        size_t end = col + 1;
        while (end < cells.size() && cells[end].sameLook(cells[col]))
            ++end;
        const QString style = styleText(cells[col]);
        if (!style.isEmpty())
            out += QStringLiteral(" %1+%2:%3").arg(col).arg(end - col).arg(style);
        col = end;
    }
    return out;
}

QByteArray goldenText(const QString &name, const Golden &golden)
{
    QString out = QStringLiteral("# %1.typescript; written by ParityTest with ORVANTA_WRITE_GOLDENS=1\n"
                                 "size %2 %3\n")
                      .arg(name)
                      .arg(golden.rows)
                      .arg(golden.cols);
    for (const Checkpoint &point : golden.checkpoints) {
        out += QStringLiteral("@ %1 cursor %2,%3 %4 %5\n")
                   .arg(point.offset)
                   .arg(point.cursorRow)
                   .arg(point.cursorCol)
                   .arg(point.cursorVisible ? QStringLiteral("shown") : QStringLiteral("hidden"))
                   .arg(point.alt ? QStringLiteral("alt") : QStringLiteral("main"));
        for (size_t row = 0; row < point.rows.size(); ++row) {
            const QString number = QStringLiteral("%1").arg(row, 2, 10, QLatin1Char('0'));
            out += number + QLatin1Char('|') + rowText(point.rows[row]) + QLatin1Char('\n');
            const QString styles = rowStyles(point.rows[row]);
            if (!styles.isEmpty())
                out += number + QLatin1Char('=') + styles + QLatin1Char('\n');
        }
    }
    return out.toUtf8();
}

// --- Reading -------------------------------------------------------------------------------------

struct Reader {
    std::u32string s;
    size_t at = 0;
    bool ok = true;

    bool done() const { return at >= s.size(); }
    char32_t next() { return done() ? (ok = false, U'\0') : s[at++]; }

    /// Text up to `close`, with \u{HEX} escapes.
    QString until(char32_t close)
    {
        std::u32string out;
        for (char32_t ch = next(); ok && ch != close; ch = next()) {
            if (ch == '\\') {
                if (next() != 'u' || next() != '{') {
                    ok = false;
                    break;
                }
                quint32 value = 0;
                for (char32_t digit = next(); ok && digit != '}'; digit = next()) {
                    const int nibble = digit >= '0' && digit <= '9' ? int(digit - '0')
                                       : (digit | 0x20) >= 'a' && (digit | 0x20) <= 'f' ? int((digit | 0x20) - 'a' + 10)
                                                                                      : -1;
                    ok = ok && nibble >= 0 && value < 0x110000;
                    value = value * 16 + quint32(nibble);
                }
                ch = char32_t(value);
            }
            out += ch;
        }
        return QString::fromStdU32String(out);
    }
};

std::vector<Cell> parseRow(const QString &text, const QString &styles, int cols, bool *ok)
{
    std::vector<Cell> cells;
    Reader r{text.toStdU32String()};
    while (r.ok && !r.done()) {
        const char32_t ch = r.next();
        Cell c;
        if (ch == '{') {
            c.text = r.until('}');
            c.width = 2;
            cells.push_back(c);
            c.text.clear();
            c.width = 0;
        } else if (ch == '\\') {
            const char32_t what = r.next();
            if (what == '(') {
                const QString width = r.until(':');
                c.width = width.toInt(&r.ok);
                c.text = r.until(')');
            } else
                c.text = QString::fromUcs4(&what, 1);
        } else if (ch != ' ')
            c.text = QString::fromUcs4(&ch, 1);
        cells.push_back(c);
    }
    *ok = r.ok && int(cells.size()) <= cols;
    cells.resize(size_t(cols));
    for (const QString &run : styles.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // COL+LEN:STYLE
        const qsizetype plus = run.indexOf(QLatin1Char('+')), colon = run.indexOf(QLatin1Char(':'));
        const int first = run.left(plus).toInt();
        const int count = run.mid(plus + 1, colon - plus - 1).toInt();
        if (plus < 0 || colon < plus || first < 0 || count < 1 || first + count > cols) {
            *ok = false;
            break;
        }
        Cell look;
        for (const QString &part : run.mid(colon + 1).split(QLatin1Char(','))) {
            const auto color = [&](const QString &v) {
                return v.startsWith(QLatin1Char('#'))
                           ? TerminalColor{(2u << 24) | v.mid(1).toUInt(nullptr, 16)}
                           : TerminalColor::indexed(v.toInt());
            };
            if (part.startsWith(QLatin1Char('f')))
                look.fg = color(part.mid(1));
            else if (part.startsWith(QLatin1Char('g')))
                look.bg = color(part.mid(1));
            else
                for (const QChar letter : part)
                    if (const char *found = std::strchr(kAttributeLetters, letter.toLatin1()))
                        look.attrs |= quint8(1 << (found - kAttributeLetters));
        }
        for (int col = first; col < first + count; ++col) {
            cells[size_t(col)].attrs = look.attrs;
            cells[size_t(col)].fg = look.fg;
            cells[size_t(col)].bg = look.bg;
        }
    }
    return cells;
}

/// A golden's checkpoints; none when it is malformed (`problem` says where).
Golden parseGolden(const QByteArray &bytes, std::string *problem)
{
    Golden golden;
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    Checkpoint *point = nullptr;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const auto bad = [&] {
            *problem = "line " + std::to_string(i + 1) + " is malformed: " + line.toStdString();
            golden.checkpoints.clear();
            return golden;
        };
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("size "))) {
            const QStringList parts = line.split(QLatin1Char(' '));
            golden.rows = parts.value(1).toInt();
            golden.cols = parts.value(2).toInt();
            if (golden.rows < 1 || golden.cols < 2)
                return bad();
        } else if (line.startsWith(QLatin1String("@ "))) {
            const QStringList parts = line.split(QLatin1Char(' '));
            const QStringList cursor = parts.value(3).split(QLatin1Char(','));
            if (parts.size() != 6 || parts[2] != QLatin1String("cursor") || cursor.size() != 2)
                return bad();
            golden.checkpoints.emplace_back();
            point = &golden.checkpoints.back();
            point->offset = parts[1].toLongLong();
            point->cursorRow = cursor[0].toInt();
            point->cursorCol = cursor[1].toInt();
            point->cursorVisible = parts[4] == QLatin1String("shown");
            point->alt = parts[5] == QLatin1String("alt");
        } else if (const qsizetype bar = line.indexOf(QLatin1Char('|'));
                   point && bar >= 2 && line.left(bar).toInt() == int(point->rows.size())) {
            const QString number = line.left(bar + 1).replace(bar, 1, QLatin1Char('='));
            const QString styles = i + 1 < lines.size() && lines[i + 1].startsWith(number)
                                       ? lines[++i].mid(bar + 1)
                                       : QString();
            bool ok = false;
            point->rows.push_back(parseRow(line.mid(bar + 1), styles, golden.cols, &ok));
            if (!ok)
                return bad();
        } else
            return bad();
    }
    for (const Checkpoint &p : golden.checkpoints)
        if (int(p.rows.size()) != golden.rows) {
            *problem = "a checkpoint at " + std::to_string(p.offset) + " has " + std::to_string(p.rows.size()) + " rows";
            golden.checkpoints.clear();
        }
    return golden;
}

/// The golden of a recording; no checkpoints when it is missing or malformed.
Golden readGolden(const QString &name, std::string *problem)
{
    const QByteArray bytes = readFile(goldensDir() + QLatin1Char('/') + name + QStringLiteral(".golden"));
    if (bytes.isEmpty()) {
        *problem = "no golden";
        return Golden();
    }
    return parseGolden(bytes, problem);
}

// --- Comparing -----------------------------------------------------------------------------------

std::string describe(const Cell &c)
{
    std::string out = "\"" + escaped(c.text).toStdString() + "\"";
    if (!c.text.isEmpty()) {
        out += " (";
        for (const char32_t ch : c.text.toUcs4()) {
            char code[16];
            std::snprintf(code, sizeof code, "%sU+%04X", out.back() == '(' ? "" : " ", unsigned(ch));
            out += code;
        }
        out += ")";
    }
    const QString style = styleText(c);
    return out + " width " + std::to_string(c.width) + ", look " + (style.isEmpty() ? "default" : style.toStdString());
}

std::string cursorText(const Checkpoint &p)
{
    return std::to_string(p.cursorRow) + "," + std::to_string(p.cursorCol) + (p.cursorVisible ? " shown" : " hidden") +
           (p.alt ? ", alternate screen" : ", main screen");
}

/// Empty when the screen is the golden's, else where and how it differs first.
std::string difference(const Checkpoint &want, const Checkpoint &got)
{
    if (want.rows.size() != got.rows.size() || (!want.rows.empty() && want.rows[0].size() != got.rows[0].size()))
        return "the screen's size";
    for (size_t row = 0; row < want.rows.size(); ++row)
        for (size_t col = 0; col < want.rows[row].size(); ++col)
            if (!(want.rows[row][col] == got.rows[row][col]))
                return "row " + std::to_string(row) + ", column " + std::to_string(col) + ":\n  golden: " +
                       describe(want.rows[row][col]) + "\n  engine: " + describe(got.rows[row][col]) +
                       "\n  golden row: " + rowText(want.rows[row]).toStdString() +
                       "\n  engine row: " + rowText(got.rows[row]).toStdString();
    if (want.cursorRow != got.cursorRow || want.cursorCol != got.cursorCol || want.cursorVisible != got.cursorVisible ||
        want.alt != got.alt)
        return "the cursor: golden " + cursorText(want) + ", engine " + cursorText(got);
    return {};
}

/// How a recording is cut: single bytes, random pieces of 1 to `most` bytes, or (most 0) whole
/// stretches between checkpoints.
struct Pieces {
    const char *name;
    int most;
    quint64 seed;
};
constexpr Pieces kPieces[] = {
    {"whole", 0, 0},          {"single bytes", 1, 0},   {"1-64 bytes", 64, 1},
    {"1-64 bytes", 64, 2},    {"1-4096 bytes", 4096, 3}, {"1-4096 bytes", 4096, 4},
};

/// Feeds `bytes` up to each offset in turn and calls `at(offset, terminal)` there.
template <typename At>
void feedTo(TerminalSurface &t, const QByteArray &bytes, const std::vector<qsizetype> &offsets, const Pieces &pieces,
            At at)
{
    std::mt19937_64 rng(pieces.seed);
    qsizetype fed = 0;
    for (const qsizetype offset : offsets) {
        while (fed < offset) {
            qsizetype piece = offset - fed;
            if (pieces.most > 0)
                piece = std::min<qsizetype>(piece, 1 + qsizetype(rng() % quint64(pieces.most)));
            t.feed(bytes.mid(fed, piece));
            fed += piece;
        }
        if (!at(offset, t))
            return;
    }
}

/// Offsets spread over the recording, each moved on to where no sequence or character is open
/// (before an escape, or after a line feed), and the end.
std::vector<qsizetype> spreadCheckpoints(const QByteArray &bytes)
{
    constexpr int kSpread = 14;
    std::vector<qsizetype> offsets;
    for (int i = 1; i < kSpread; ++i) {
        qsizetype at = bytes.size() * i / kSpread;
        while (at < bytes.size() && bytes[at] != '\x1b' && bytes[at - 1] != '\n')
            ++at;
        if (at < bytes.size() && (offsets.empty() || offsets.back() < at))
            offsets.push_back(at);
    }
    offsets.push_back(bytes.size());
    return offsets;
}

/// Writes each recording's golden from the engine as it is, whole stretches fed between checkpoints.
void writeGoldens()
{
    ASSERT_TRUE(QDir().mkpath(goldensDir()));
    int total = 0;
    for (const QString &name : recordingNames()) {
        const QByteArray bytes = readFile(QStringLiteral(ENGINE_RECORDINGS_DIR "/") + name + QStringLiteral(".typescript"));
        std::string ignored;
        Golden golden = readGolden(name, &ignored); // keeps a recording's size
        golden.checkpoints.clear();
        TerminalSurface t(golden.rows, golden.cols);
        feedTo(t, bytes, spreadCheckpoints(bytes), kPieces[0], [&](qsizetype offset, TerminalSurface &surface) {
            golden.checkpoints.push_back(snapshot(surface, offset));
            return true;
        });
        QFile file(goldensDir() + QLatin1Char('/') + name + QStringLiteral(".golden"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.fileName().toStdString();
        file.write(goldenText(name, golden));
        total += int(golden.checkpoints.size());
        std::printf("%s: %zu checkpoints\n", qPrintable(name), golden.checkpoints.size());
    }
    std::printf("%d checkpoints in all\n", total);
}

TEST(Parity, EveryRecordingIsDrawnAsTheGoldenSaysInAnyPieces)
{
    if (qEnvironmentVariableIntValue("ORVANTA_WRITE_GOLDENS") == 1)
        writeGoldens(); // and then read back and compared, as always
    int compared = 0;
    for (const QString &name : recordingNames()) {
        std::string problem;
        const Golden golden = readGolden(name, &problem);
        if (golden.checkpoints.empty())
            continue; // EveryRecordingHasAWellFormedGolden says why
        const QByteArray bytes = readFile(QStringLiteral(ENGINE_RECORDINGS_DIR "/") + name + QStringLiteral(".typescript"));
        std::vector<qsizetype> offsets;
        for (const Checkpoint &p : golden.checkpoints)
            offsets.push_back(std::min(p.offset, bytes.size()));
        for (const Pieces &pieces : kPieces) {
            TerminalSurface t(golden.rows, golden.cols);
            size_t index = 0;
            feedTo(t, bytes, offsets, pieces, [&](qsizetype offset, TerminalSurface &surface) {
                const Checkpoint &want = golden.checkpoints[index++];
                const std::string differs = difference(want, snapshot(surface, offset));
                ++compared;
                if (differs.empty())
                    return true;
                ADD_FAILURE() << name.toStdString() << ".typescript fed in " << pieces.name << " (seed " << pieces.seed
                              << "), checkpoint " << index << " of " << golden.checkpoints.size() << " at byte "
                              << offset << ", " << differs;
                return false; // what follows differs too
            });
        }
    }
    EXPECT_GE(compared, 100);
}

TEST(Parity, EveryRecordingHasAWellFormedGolden)
{
    const QStringList names = recordingNames();
    ASSERT_GE(names.size(), 12) << "the recordings in " ENGINE_RECORDINGS_DIR;
    for (const QString &name : names) {
        std::string problem;
        const Golden golden = readGolden(name, &problem);
        EXPECT_FALSE(golden.checkpoints.empty()) << name.toStdString() << ": " << problem;
        const qsizetype size = readFile(QStringLiteral(ENGINE_RECORDINGS_DIR "/") + name + QStringLiteral(".typescript")).size();
        if (!golden.checkpoints.empty()) {
            EXPECT_EQ(golden.checkpoints.back().offset, size)
                << name.toStdString() << ": the golden's last checkpoint is not the recording's end";
        }
    }
    for (const QFileInfo &file : QDir(goldensDir()).entryInfoList({QStringLiteral("*.golden")}, QDir::Files))
        EXPECT_TRUE(names.contains(file.completeBaseName())) << file.fileName().toStdString() << " has no recording";
}

TEST(Parity, TheGoldenFormReadsBackWhatItWrote)
{
    // Cells the recordings rarely show: wide and combined characters, the form's own characters,
    // true and indexed colours with every attribute; and, set by hand, what no engine should
    // draw but a golden must still say: a right half alone, a control, the form's closing marks.
    TerminalSurface t(3, 12);
    t.feed(QByteArrayLiteral("\\{}() \xe4\xb8\x96" "e\xcc\x81" "\x1b[1;3;4;7;9;38;2;1;2;3;48;5;200mX\x1b[m\r\n"
                             "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "\x1b[41m \x1b[m\x1b[2;12H\xe4\xb8\x96"));
    Checkpoint point = snapshot(t, 42);
    point.rows[2][5].width = 0;
    point.rows[2][6].text = QStringLiteral("a\u0007)}\\");
    point.rows[2][8].text = QStringLiteral("\u2028");
    Golden golden;
    golden.rows = 3;
    golden.cols = 12;
    golden.checkpoints = {point};
    const QByteArray text = goldenText(QStringLiteral("form"), golden);
    std::string problem;
    const Golden back = parseGolden(text, &problem);
    ASSERT_EQ(back.checkpoints.size(), 1u) << problem << "\n" << text.toStdString();
    EXPECT_EQ(back.checkpoints[0].offset, 42);
    EXPECT_EQ(difference(point, back.checkpoints[0]), "") << text.toStdString();
    EXPECT_TRUE(text.contains("\\\\\\{\\}() {\xe4\xb8\x96}\\(1:e\xcc\x81)")) << text.toStdString();
    EXPECT_TRUE(text.contains("02|{\xe4\xb8\x96}   \\(0:)\\(1:a\\u{7}\\u{29}\\u{7d}\\u{5c}) \\(1:\\u{2028})\n"))
        << text.toStdString();
}

TEST(Parity, AMalformedGoldenIsRefusedWithWhereItBreaks)
{
    const QByteArray head = "size 3 4\n@ 7 cursor 0,0 shown main\n";
    std::string problem;
    ASSERT_EQ(parseGolden(head + "00|ab\n00= 0+2:f1,b\n01|{x}\n02|\n", &problem).checkpoints.size(), 1u) << problem;
    const char *const broken[] = {
        "00|abcde\n01|\n02|\n",          // longer than the screen
        "00|{ab\n01|\n02|\n",            // a wide character not closed
        "00|\\(x:a)\n01|\n02|\n",      // a width that is no number
        "00|{\\u{zz}}\n01|\n02|\n",    // an escape that is no number
        "00|a\n00= 3+2:f1\n01|\n02|\n", // a look past the screen's edge
        "00|a\n01|\n",                  // a row missing
        "00|a\n02|\n01|\n",            // rows out of order
        "00|a\nhello\n01|\n02|\n",      // a line of no kind
    };
    for (const char *rows : broken) {
        problem.clear();
        EXPECT_TRUE(parseGolden(head + rows, &problem).checkpoints.empty()) << rows;
        EXPECT_FALSE(problem.empty()) << rows;
    }
}

} // namespace
