// Whatever bytes a program prints, in whatever pieces the reads cut them into, the terminal keeps
// up: every feed ends within its bound, and the screen stays whole (the cursor on it, no row
// longer than it, no half of a wide character alone). Random bytes, sequences put together from
// the pieces real programs print, control sequences of up to 300 parameters and sub-parameters,
// strings of every kind from empty to 10 MB, status queries, and real recordings mutated, to fresh
// terminals and to one terminal used throughout, resized now and then (to 1x1 and 1000x1000 too);
// and some of them written in slices cut wherever a budget of work runs out, which must draw the
// same as the whole.
//
// ORVANTA_FUZZ_SEED=N runs the inputs of seed N (printed when the test runs and with a failure);
// ORVANTA_FUZZ_SECONDS=S runs for S seconds (3 by default), ORVANTA_FUZZ_INPUTS=N exactly N inputs.

#include "BoundedFeed.h"
#include "terminal/TerminalSurface.h"
#include "terminal/engine/TerminalScreen.h"
#include "terminal/engine/TerminalState.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <random>
#include <string>
#include <vector>

namespace {

// What programs print, and what emulators mishandle: sequences and their parts, numbers at the
// edges of their range, every kind of character, status queries.
const char *const kFragments[] = {
    "\x1b[", "\x1b]", "\x1bP", "\x1b", "\x1b\\", "\x07", ";", ":", "?", ">", "!", "$", "\"", "'", " ", "#",
    "0", "1", "7", "8", "25", "47", "69", "1047", "1048", "1049", "2004", "99999", "2147483647",
    "99999999999999999999", "m", "H", "J", "K", "@", "P", "L", "M", "r", "s", "u", "h", "l", "X", "Z", "I",
    "g", "c", "n", "t", "S", "T", "d", "G", "b", "p", "q", "x", "\x1b[b", "\x1b[5b", "\x1b" "7", "\x1b" "8",
    "\x1b" "c", "\x1b#8", "\x1b#6", "\x1b[s", "\x1b[u", "\x1b[?7l", "\x1b[?7h", "\x1b[?47h", "\x1b[?47l",
    "\x1b[?1049h", "\x1b[?1049l", "\x1b[?69h", "\x1b[2;5s", "\x1b[4h", "\x1b[2;3r", "\x1b(0", "\x1b(B",
    "\x1b]0;title\x07", "\x1b]2;", "\r", "\n", "\t", "\x08", "\x7f", "\x00", "\x18", "\xe4\xb8\xad",
    "\xe6\x96\x87", "\xcc\x81", "\xe2\x80\x8d", "\xef\xb8\x8f", "\xf0\x9f\x98\x80", "\xf0\x9f\x8f\xbd",
    "\xc2\x85", "\xc2\x9b", "\xc2\xa9", "\xc3\xa9", "\xe4", "\xb8", "\xff", "\xfe", "\xf8\x88\x80\x80\x80",
    "\xed\xa0\x80", "\x9b", "lorem ipsum ", "0123456789", "\x1b[5n", "\x1b[6n", "\x1b[?6n", "\x1b[c", "\x1b[>c",
    "\x1b[>q", "\x1bP$qm\x1b\\", "\x1bP$q \x07", "\x1bP$qr\x1b\\", "\x1bP$q\"q\x1b\\", "\x1b[?2004$p", "\x1b[4$p",
    "\x1b]10;?\x07", "\x1b]11;?\x1b\\", "\x1b]10;?;?;?", "\x1b]4;", "\x1b]4;1;?;255;?;999;?\x07", "\x1b[14t",
    "\x1b[18t", "\x1b[?5h", "\x1b[?5l", "\x1b[?1047h", "\x1b[?1047l",
    "\x1b[?1049$p", "\x1b[?6h", "\x1b[?6l", "\x1b[?69l", "\x1b[2;9s", "\x1b[?1h", "\x1b[20h", "\x1b[4l",
    "\x1b)0\x0e", "\x0f", "\x1bN", "\x1bO", "\x1b[3J", "\x1b[?5J", "\x1b[!p", "\x1b[I", "\x1b[Z", "\x1b[3g",
    "\x1bH", "\x1bM", "\x1b" "D", "\x1b" "E", "\x1b[L", "\x1b[M", "\x1b[S", "\x1b[T", "\x1b[X", "\x1b[E", "\x1b[F",
};

// The final bytes of the control sequences the state layer knows, and a few it does not.
const char kFinals[] = "@ABCDEFGHIJKLMPSTXZ`abcdefghlmnpqrstuxy~";

class Fuzzer {
public:
    Fuzzer(quint64 seed, std::vector<QByteArray> recordings) : m_rng(seed), m_recordings(std::move(recordings)) {}

    int below(int n) { return int(m_rng() % quint64(n)); }

    QByteArray fragment()
    {
        const char *f = kFragments[below(int(std::size(kFragments)))];
        return f[0] ? QByteArray(f) : QByteArray(1, '\0');
    }

    QByteArray randomBytes()
    {
        QByteArray out;
        const int size = 1 + below(2000);
        for (int i = 0; i < size; ++i) {
            switch (below(5)) {
            case 0:
            case 1:
                out += char(0x20 + below(0x5f));
                break;
            case 2:
                out += "\x1b[;0123456789?"[below(14)];
                break;
            case 3:
                out += char(0x80 + below(0x80));
                break;
            default:
                out += char(below(256));
                break;
            }
        }
        return out;
    }

    QByteArray fragments()
    {
        QByteArray out;
        for (int i = below(120); i >= 0; --i)
            out += fragment();
        return out;
    }

    QByteArray mutatedRecording()
    {
        QByteArray out = m_recordings[size_t(below(int(m_recordings.size())))];
        if (below(4) == 0)
            out += m_recordings[size_t(below(int(m_recordings.size())))];
        for (int i = below(12); i >= 0 && !out.isEmpty(); --i) {
            const int at = below(int(out.size()));
            switch (below(6)) {
            case 0:
                out[at] = char(out[at] ^ (1 << below(8)));
                break;
            case 1:
                out.insert(at, fragment());
                break;
            case 2:
                out.remove(at, 1 + below(64));
                break;
            case 3:
                out.insert(at, out.mid(below(int(out.size())), 1 + below(256)));
                break;
            case 4:
                out[at] = '\x1b';
                break;
            default:
                out.truncate(at);
                break;
            }
        }
        return out;
    }

    /// A control sequence with 0 to 300 parameters and sub-parameters, any of them empty or past the
    /// number range, with or without a leader and intermediates.
    QByteArray controlSequence()
    {
        QByteArray out = "\x1b[";
        if (below(3) == 0)
            out += "?>=<"[below(4)];
        const int params = below(4) == 0 ? below(301) : below(24);
        for (int i = 0; i < params; ++i) {
            if (i > 0)
                out += below(3) == 0 ? ':' : ';';
            switch (below(6)) {
            case 0:
                break; // empty
            case 1:
                out += QByteArray::number(m_rng() % 100000000000ull);
                break;
            case 2:
                out += QByteArray::number(below(256));
                break;
            default:
                out += QByteArray::number(below(40));
                break;
            }
        }
        if (below(4) == 0)
            out += " !\"$#'"[below(6)];
        out += kFinals[below(int(std::size(kFinals)) - 1)];
        return out;
    }

    /// An OSC, DCS, APC, PM or SOS string, from empty to 10 MB (the large ones rarely), ended in any
    /// of the ways a string ends or not at all.
    QByteArray controlString()
    {
        static const char *const starts[] = {"\x1b]", "\x1b]0;", "\x1b]2;", "\x1bP", "\x1bP$q", "\x1b_", "\x1b^", "\x1bX"};
        QByteArray out = starts[below(int(std::size(starts)))];
        const int roll = below(1000);
        const int size = roll == 0 ? below(10 << 20) : roll < 20 ? 4000 + below(200) : roll < 100 ? below(70000) : below(100);
        const qsizetype at = out.size();
        out.resize(at + size);
        for (qsizetype i = at; i < out.size(); ++i)
            out[i] = char(below(16) == 0 ? below(256) : 0x20 + below(0x5f));
        static const char *const ends[] = {"\x07", "\x1b\\", "\x1b[m", "\x18", "\x1a", ""};
        return out + ends[below(int(std::size(ends)))];
    }

    QByteArray input()
    {
        switch (below(7)) {
        case 4:
        case 5: {
            QByteArray out;
            for (int i = below(20); i >= 0; --i)
                out += below(3) == 0 ? fragment() : controlSequence();
            return out + "text";
        }
        case 6:
            return controlString() + "text";
        case 0:
            return randomBytes();
        case 1:
            return fragments();
        case 2:
            return m_recordings[size_t(below(int(m_recordings.size())))];
        default:
            return mutatedRecording();
        }
    }

    /// Mostly the few bytes that split sequences and characters, now and then a whole read; for a
    /// large input mostly large pieces.
    int pieceSize(qsizetype inputSize)
    {
        if (inputSize > (1 << 20) && below(16) != 0)
            return 1 + below(1 << 20);
        return below(8) == 0 ? 1 + below(4096) : 1 + below(8);
    }

    /// Now and then the smallest and a very large screen, else any of a few dozen rows and columns.
    std::pair<int, int> screenSize()
    {
        switch (below(64)) {
        case 0:
            return {1, 1};
        case 1:
            return {1000, 1000};
        default:
            return {1 + below(40), 1 + below(120)};
        }
    }

private:
    std::mt19937_64 m_rng;
    std::vector<QByteArray> m_recordings;
};

std::vector<QByteArray> recordings()
{
    std::vector<QByteArray> out;
    const QDir dir(QStringLiteral(ENGINE_RECORDINGS_DIR));
    for (const QString &name : dir.entryList({QStringLiteral("*.typescript")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            out.push_back(file.readAll());
    }
    return out;
}

// What no input may break; empty when whole.
std::string wholeness(const TerminalSurface &t)
{
    const QPoint cursor = t.cursor();
    if (cursor.x() < 0 || cursor.x() >= t.cols() || cursor.y() < 0 || cursor.y() >= t.rows())
        return "the cursor is off the screen at " + std::to_string(cursor.y()) + "," + std::to_string(cursor.x());
    for (int row = 0; row < t.rows(); ++row) {
        if (t.screen().line(row).size() > size_t(t.cols()))
            return "row " + std::to_string(row) + " is longer than the screen";
        for (int col = 0; col < t.cols(); ++col) {
            const int width = t.cellAt(row, col).width;
            if ((width == 0 && (col == 0 || t.cellAt(row, col - 1).width != 2)) ||
                (width == 2 && (col + 1 >= t.cols() || t.cellAt(row, col + 1).width != 0)))
                return "half of a wide character alone at " + std::to_string(row) + "," + std::to_string(col);
        }
    }
    t.screenText();
    t.scrollbackLines();
    return {};
}

// What a fresh terminal of that size shows after the input, written at once or in as many
// budgeted writes as it takes (each stopping where its budget of cells runs out).
std::string drawnWith(const QByteArray &input, int rows, int cols, quint64 budget)
{
    TerminalScreen screen(rows, cols);
    TerminalState state(screen);
    for (qsizetype at = 0; at < input.size();) {
        const qsizetype taken = state.write(input.constData() + at, input.size() - at, budget);
        if (taken <= 0)
            return "no progress at byte " + std::to_string(at);
        at += taken;
    }
    std::string out = std::to_string(state.cursorRow()) + ',' + std::to_string(state.cursorCol()) + ' ' +
                      state.takeReplies().toStdString() + '\n';
    for (int line = -screen.scrollbackCount(); line < screen.rows(); ++line) {
        const TerminalScreen::Line &cells = screen.line(line);
        for (const TerminalScreen::Cell &c : cells)
            out += std::to_string(quint32(c.ch)) + '/' + std::to_string(c.fg.toRgb(0x000000)) + '/' +
                   std::to_string(c.bg.toRgb(0xffffff)) + '/' + std::to_string(c.attrs) + ' ';
        out += '\n';
    }
    return out;
}

quint64 envNumber(const char *name, quint64 otherwise)
{
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : otherwise;
}

TEST(EmulatorFuzz, AnyBytesInAnyPiecesKeepTheTerminalResponsiveAndWhole)
{
    const quint64 seed = envNumber("ORVANTA_FUZZ_SEED", std::random_device{}());
    const quint64 inputs = envNumber("ORVANTA_FUZZ_INPUTS", 0);
    const qint64 milliseconds = qint64(envNumber("ORVANTA_FUZZ_SECONDS", 3) * 1000);
    std::printf("fuzz seed %llu (ORVANTA_FUZZ_SEED=%llu runs it again)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    const std::vector<QByteArray> recorded = recordings();
    ASSERT_GE(recorded.size(), 5u) << "the recordings in " << ENGINE_RECORDINGS_DIR;

    Fuzzer fuzzer(seed, recorded);
    FeedWatchdog watchdog;
    TerminalSurface used(24, 80);
    used.setScrollbackLimit(200);
    QElapsedTimer clock;
    clock.start();
    quint64 count = 0;
    qint64 bytes = 0;
    for (; inputs ? count < inputs : clock.elapsed() < milliseconds; ++count) {
        const QByteArray input = fuzzer.input();
        const bool fresh = fuzzer.below(2) == 0;
        std::unique_ptr<TerminalSurface> own;
        if (fresh) {
            const auto [rows, cols] = fuzzer.screenSize();
            own = std::make_unique<TerminalSurface>(rows, cols);
        }
        TerminalSurface &t = fresh ? *own : used;
        const std::string where = "seed " + std::to_string(seed) + ", input " + std::to_string(count) + " (" +
                                  std::to_string(input.size()) + " bytes" + (fresh ? ", a fresh terminal" : "") + ")";
        watchdog.setContext(where);
        for (qsizetype at = 0; at < input.size();) {
            const int piece = fuzzer.pieceSize(input.size());
            watchdog.feed(t, input.mid(at, piece));
            at += piece;
            if (fuzzer.below(256) == 0) {
                const auto [rows, cols] = fuzzer.screenSize();
                t.resize(rows, cols);
            }
        }
        bytes += input.size();
        const std::string broken = wholeness(t);
        ASSERT_EQ(broken, "") << where << "\ninput: " << input.toPercentEncoding().toStdString();
        if (fuzzer.below(8) == 0 && input.size() <= 64 * 1024) {
            // Stopped by a budget anywhere and resumed, the terminal draws what it draws at once.
            const int rows = 1 + fuzzer.below(60), cols = 2 + fuzzer.below(200);
            const quint64 budget = 1 + quint64(fuzzer.below(5000));
            ASSERT_EQ(drawnWith(input, rows, cols, budget), drawnWith(input, rows, cols, TerminalState::kUnbounded))
                << where << ", " << rows << "x" << cols << ", budget " << budget
                << "\ninput: " << input.toPercentEncoding().toStdString();
        }
        if (!fresh && fuzzer.below(64) == 0)
            used.feed("\x1b" "c"); // now and then from the start again
        if (!fresh && used.rows() * used.cols() > 100000)
            used.resize(24, 80); // a very large screen for one input, not for the rest
    }
    std::printf("%llu inputs, %lld bytes\n", static_cast<unsigned long long>(count), static_cast<long long>(bytes));
}

// Whatever text is pasted, what the paste sends holds no control but tab and carriage return,
// is UTF-8, and keeps every character of the text that is not a control.
TEST(EmulatorFuzz, APasteOfAnyTextSendsNoControl)
{
    const quint64 seed = envNumber("ORVANTA_FUZZ_SEED", std::random_device{}());
    const quint64 inputs = envNumber("ORVANTA_FUZZ_INPUTS", 0);
    const qint64 milliseconds = qint64(envNumber("ORVANTA_FUZZ_SECONDS", 3) * 1000) / 3;
    std::printf("fuzz seed %llu (ORVANTA_FUZZ_SEED=%llu runs it again)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    const std::vector<QByteArray> recorded = recordings();
    ASSERT_FALSE(recorded.empty());
    Fuzzer fuzzer(seed, recorded);
    const auto isControl = [](char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    TerminalSurface t(3, 20);
    t.feed("\x1b[?2004h");
    QByteArray sent;
    t.inputHook = [&](const QByteArray &b) { sent += b; };
    QElapsedTimer clock;
    clock.start();
    quint64 count = 0;
    for (; inputs ? count < inputs : clock.elapsed() < milliseconds; ++count) {
        QString text;
        switch (fuzzer.below(4)) {
        case 0: // any UTF-16 units, lone surrogates too
            for (int i = fuzzer.below(300); i >= 0; --i)
                text += QChar(char16_t(fuzzer.below(4) == 0 ? fuzzer.below(0x10000) : fuzzer.below(0x100)));
            break;
        case 1:
            text = QString::fromLatin1(fuzzer.input().left(20000));
            break;
        default:
            text = QString::fromUtf8(fuzzer.input().left(20000));
            break;
        }
        const std::string where = "seed " + std::to_string(seed) + ", input " + std::to_string(count) +
                                  "\ntext: " + text.toUtf8().toPercentEncoding().toStdString();
        sent.clear();
        t.paste(text);
        ASSERT_TRUE(sent.startsWith("\x1b[200~") && sent.endsWith("\x1b[201~")) << where;
        const QByteArray body = sent.mid(6, sent.size() - 12);
        const QString decoded = QString::fromUtf8(body);
        ASSERT_EQ(decoded.toUtf8(), body) << where << "\nnot UTF-8";
        const QList<uint> got = decoded.toUcs4();
        for (const uint c : got)
            ASSERT_TRUE(!isControl(c) || c == '\t' || c == '\r') << where << "\nsent the control " << c;
        // Nothing but controls is lost (line ends aside, which become one CR each), and a broken
        // surrogate pair stays broken (U+FFFD).
        QList<uint> expected;
        for (const uint c : text.toUcs4())
            if (!isControl(c) || c == '\t')
                expected << c;
        QList<uint> kept;
        for (const uint c : got)
            if (c != '\r')
                kept << c;
        qsizetype differ = 0;
        while (differ < std::min(kept.size(), expected.size()) && kept[differ] == expected[differ])
            ++differ;
        ASSERT_EQ(kept, expected) << where << "\nfrom character " << differ << ": "
                                  << (differ < kept.size() ? kept[differ] : 0) << " for "
                                  << (differ < expected.size() ? expected[differ] : 0);
    }
    std::printf("%llu pastes\n", static_cast<unsigned long long>(count));
}

} // namespace

