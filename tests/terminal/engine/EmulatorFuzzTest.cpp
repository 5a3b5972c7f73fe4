// Whatever bytes a program prints, in whatever pieces the reads cut them into, the terminal keeps
// up: every feed ends within its bound, and the screen stays whole (the cursor on it, no row
// longer than it, no half of a wide character alone). Random bytes, sequences put together from
// the pieces real programs print, and real recordings mutated, to fresh terminals and to one
// terminal used throughout.
//
// ORVANTA_FUZZ_SEED=N runs the inputs of seed N (printed when the test runs and with a failure);
// ORVANTA_FUZZ_SECONDS=S runs for S seconds (3 by default), ORVANTA_FUZZ_INPUTS=N exactly N inputs.

#include "BoundedFeed.h"
#include "terminal/engine/TerminalSurface.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// What programs print, and what the emulator underneath mishandled: sequences and their parts,
// numbers at the edges of their range, every kind of character.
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
    "\xed\xa0\x80", "\x9b", "lorem ipsum ", "0123456789",
};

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

    QByteArray input()
    {
        switch (below(4)) {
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

    /// Mostly the few bytes that split sequences and characters, now and then a whole read.
    int pieceSize() { return below(8) == 0 ? 1 + below(4096) : 1 + below(8); }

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
        if (fresh)
            own = std::make_unique<TerminalSurface>(1 + fuzzer.below(40), 1 + fuzzer.below(120));
        TerminalSurface &t = fresh ? *own : used;
        const std::string where = "seed " + std::to_string(seed) + ", input " + std::to_string(count) + " (" +
                                  std::to_string(input.size()) + " bytes" + (fresh ? ", a fresh terminal" : "") + ")";
        watchdog.setContext(where);
        for (qsizetype at = 0; at < input.size();) {
            const int piece = fuzzer.pieceSize();
            watchdog.feed(t, input.mid(at, piece));
            at += piece;
            if (!fresh && fuzzer.below(256) == 0)
                t.resize(1 + fuzzer.below(40), 1 + fuzzer.below(120));
        }
        bytes += input.size();
        const std::string broken = wholeness(t);
        ASSERT_EQ(broken, "") << where << "\ninput: " << input.toPercentEncoding().toStdString();
        if (!fresh && fuzzer.below(64) == 0)
            used.feed("\x1b" "c"); // now and then from the start again
    }
    std::printf("%llu inputs, %lld bytes\n", static_cast<unsigned long long>(count), static_cast<long long>(bytes));
}

} // namespace

