// The escape sequence parser on its own: the events it gives for byte strings (read whole, a byte
// at a time, in pieces, with and without its fast paths for parameters and string bodies), and
// the bounds on parameters, intermediates and strings. Built with the engine library alone.

#include "terminal/engine/TerminalParser.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The length is passed in, so literals holding NUL or bytes such as \x1b or \xc3 keep every byte.
// The QByteArray(const char *) constructor would stop at the first NUL.
QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

// Feeds the parser as the state layer does: ground bytes are text (an ESC hands what follows to
// the parser), and each event is written down as a line such as "CSI ?25l" or "OSC 0;title BEL".
class Recorder {
public:
    // `fast`: string bodies and parameters are taken with the parser's bulk calls where it can.
    explicit Recorder(bool fast) : m_fast(fast) {}

    // The work is shared three ways. Ground bytes are handled here, and an ESC moves the parser
    // out of ground. Bulk calls take whole runs when they can. Everything else goes through step()
    // one byte at a time. Because of this, events depend only on the parser's state and not on
    // where the input was split.
    void feed(const QByteArray &bytes)
    {
        const char *at = bytes.constData();
        const char *const end = at + bytes.size();
        while (at < end) {
            if (m_parser.inGround()) {
                if (*at == '\x1b')
                    m_parser.startEscape();
                else
                    text(*at);
                ++at;
                continue;
            }
            // A bulk call that returns `at` unchanged took nothing. The byte then falls through to
            // step(), so the loop always makes progress.
            if (m_fast && m_parser.inStringBody()) {
                const char *next = m_parser.takeStringBody(at, end);
                if (next != at) {
                    at = next;
                    continue;
                }
            }
            if (m_fast && m_parser.inCsiParams()) {
                const char *next = m_parser.takeCsiParams(at, end);
                if (next != at) {
                    at = next;
                    continue;
                }
            }
            // step() may clear `consumed`. In that case `at` stays put and the same byte goes
            // round the loop again, against whatever state step() left the parser in.
            bool consumed = true;
            record(m_parser.step(static_cast<unsigned char>(*at), consumed));
            if (consumed)
                ++at;
        }
    }

    const std::vector<std::string> &events() const { return m_events; }
    const TerminalParser &parser() const { return m_parser; }
    void reset() { m_parser.reset(); }

private:
    void text(char c)
    {
        // rfind with position 0 is a prefix test. Consecutive ground bytes join one "TEXT " line,
        // so "a", a CSI and then "b" give three lines rather than one.
        if (m_events.empty() || m_events.back().rfind("TEXT ", 0) != 0)
            m_events.push_back("TEXT ");
        m_events.back() += c;
    }

    std::string intermediates() const
    {
        std::string out;
        for (int i = 0; i < m_parser.intermediateCount(); ++i)
            out += m_parser.intermediate(i);
        return out;
    }

    // Each event becomes one line, and the tables in the tests below compare against these lines.
    // For example, LF inside a sequence gives "C0 0a".
    void record(TerminalParser::Event event)
    {
        char hex[8];
        switch (event) {
        case TerminalParser::Event::None:
            return;
        case TerminalParser::Event::Control:
            std::snprintf(hex, sizeof hex, "%02x", m_parser.control());
            m_events.push_back(std::string("C0 ") + hex);
            return;
        case TerminalParser::Event::Escape:
            m_events.push_back("ESC " + intermediates() + m_parser.final());
            return;
        case TerminalParser::Event::Csi: {
            std::string line = "CSI ";
            if (m_parser.leader())
                line += m_parser.leader();
            // Each separator is chosen from the previous parameter's sub flag, and a kDefault
            // value prints as nothing. "38:2::10" therefore comes back as written, with the empty
            // third value kept.
            for (int i = 0; i < m_parser.paramCount(); ++i) {
                if (i > 0)
                    line += m_parser.hasSub(i - 1) ? ':' : ';';
                if (m_parser.param(i) != TerminalParser::kDefault)
                    line += std::to_string(m_parser.param(i));
            }
            m_events.push_back(line + intermediates() + m_parser.final());
            return;
        }
        case TerminalParser::Event::String: {
            // The table is indexed by int(stringKind()), so its order must match the values that
            // call returns.
            static const char *const kinds[] = {"OSC", "DCS", "APC", "PM", "SOS"};
            m_events.push_back(std::string(kinds[int(m_parser.stringKind())]) + ' ' +
                               std::string(m_parser.string(), size_t(m_parser.stringSize())) +
                               (m_parser.stringEndedByBel() ? " BEL" : " ST"));
            return;
        }
        }
    }

    TerminalParser m_parser;
    bool m_fast;
    std::vector<std::string> m_events;
};

// The events for `input` fed whole, a byte at a time and in pieces of 1 to 7 bytes, each with and
// without the fast paths; every way must give the same, which is returned.
std::vector<std::string> eventsEveryWay(const QByteArray &input, QRandomGenerator &random)
{
    // This is the reference: the whole input in one call, with the fast paths on. The four other
    // feeds must reproduce its lines.
    Recorder whole(true);
    whole.feed(input);
    for (bool fast : {false, true}) {
        Recorder byByte(fast);
        for (char c : input)
            byByte.feed(QByteArray(1, c));
        EXPECT_EQ(byByte.events(), whole.events()) << "a byte at a time, fast " << fast;
        Recorder inPieces(fast);
        for (qsizetype at = 0; at < input.size();) {
            // random.bounded(1, 8) gives 1 to 7. The last piece is clipped to what is left of the
            // input.
            const qsizetype n = std::min<qsizetype>(input.size() - at, random.bounded(1, 8));
            inPieces.feed(input.mid(at, n));
            at += n;
        }
        EXPECT_EQ(inPieces.events(), whole.events()) << "in pieces, fast " << fast;
    }
    return whole.events();
}

struct Case {
    const char *name;
    QByteArray input;
    std::vector<std::string> events;
};

TEST(ParserEvents, ByteStringsGiveTheirEvents)
{
    // The string holds exactly kMaxString bytes. The cases below check that a body of exactly that
    // size is kept, and that one byte more drops the string whole, whether it ends with BEL or ST.
    const std::string big(TerminalParser::kMaxString, 'x');
    const std::vector<Case> cases = {
        {"text around a sequence", "a\x1b[1;2Hb"_b, {"TEXT a", "CSI 1;2H", "TEXT b"}},
        {"a private leader", "\x1b[?25l"_b, {"CSI ?25l"}},
        {"every leader", "\x1b[<1M\x1b[=c\x1b[>0c"_b, {"CSI <1M", "CSI =c", "CSI >0c"}},
        {"empty parameters stay empty", "\x1b[;5H\x1b[m"_b, {"CSI ;5H", "CSI m"}},
        {"sub-parameters", "\x1b[38:2::10:20:30;1m"_b, {"CSI 38:2::10:20:30;1m"}},
        {"an intermediate", "\x1b[2 q\x1b[!p"_b, {"CSI 2 q", "CSI !p"}},
        {"escape sequences", "\x1b(B\x1b" "7\x1b#8\x1b!#F"_b, {"ESC (B", "ESC 7", "ESC #8", "ESC !#F"}},
        {"a control inside a sequence acts at once", "\x1b[1\n2H"_b, {"C0 0a", "CSI 12H"}},
        {"a control inside an escape", "\x1b\r(0"_b, {"C0 0d", "ESC (0"}},
        {"DEL inside a sequence is ignored", "\x1b[1\x7f;2H"_b, {"CSI 1;2H"}},
        {"CAN and SUB abort", "\x1b[1\x18" "A\x1b]0;t\x1a" "B"_b, {"TEXT AB"}},
        {"ESC starts over", "\x1b[1\x1b[2J"_b, {"CSI 2J"}},
        {"OSC ended by BEL", "\x1b]0;title\x07"_b, {"OSC 0;title BEL"}},
        {"OSC ended by ST", "\x1b]2;t\x1b\\"_b, {"OSC 2;t ST"}},
        {"a string ended by another sequence", "\x1b]0;a\x1b[1m"_b, {"OSC 0;a ST", "CSI 1m"}},
        {"controls inside a string are dropped", "\x1b]0;a\nb\x07"_b, {"OSC 0;ab BEL"}},
        {"every string kind", "\x1bPq#0\x1b\\\x1b_a\x1b\\\x1b^b\x1b\\\x1bXc\x07"_b,
         {"DCS q#0 ST", "APC a ST", "PM b ST", "SOS c BEL"}},
        {"UTF-8 inside a string stays", "\x1b]2;\xc3\xa9\x07"_b, {"OSC 2;\xc3\xa9 BEL"}},
        {"three intermediates drop a sequence", "\x1b[1!!!p\x1b!!!F" "x"_b, {"TEXT x"}},
        {"a parameter after an intermediate drops it", "\x1b[1 2q" "x"_b, {"TEXT x"}},
        {"a leader after a parameter drops it", "\x1b[1?h" "x"_b, {"TEXT x"}},
        {"a high byte drops a control sequence", "\x1b[1\xc3h" "x"_b, {"TEXT x"}},
        {"a huge parameter is taken as the largest", "\x1b[99999999999;65536m"_b, {"CSI 65535;65535m"}},
        {"a string that fills its room is kept", "\x1b]" + QByteArray::fromStdString(big) + "\x07",
         {"OSC " + big + " BEL"}},
        {"a string past its room is dropped whole",
         "\x1b]" + QByteArray::fromStdString(big) + "y\x07\x1b[m"_b, {"CSI m"}},
        {"a string past its room, ended by ST", "\x1bP" + QByteArray::fromStdString(big) + "yz\x1b\\x"_b,
         {"TEXT x"}},
    };
    // A fixed seed makes the random splits repeat from run to run, so a failure can be reproduced.
    QRandomGenerator random(79);
    for (const Case &c : cases)
        EXPECT_EQ(eventsEveryWay(c.input, random), c.events) << c.name;
}

TEST(ParserEvents, ParametersPastTheRoomAreDropped)
{
    QByteArray input = "\x1b["_b;
    // This builds "1:2;3:4;..." through kMaxParams + 8. Value i sits at index i - 1, which is why
    // the last kept parameter equals kMaxParams. Index 0 is followed by ':' and index 1 by ';',
    // which is what the hasSub checks below rely on.
    for (int i = 1; i <= TerminalParser::kMaxParams + 8; ++i)
        input += QByteArray::number(i) + (i % 2 ? ":" : ";");
    input += "m";
    for (bool fast : {false, true}) {
        Recorder r(fast);
        r.feed(input);
        ASSERT_EQ(r.events().size(), 1u);
        const TerminalParser &p = r.parser();
        EXPECT_EQ(p.paramCount(), TerminalParser::kMaxParams);
        const int past = p.paramCount();
        EXPECT_EQ(p.param(past - 1), TerminalParser::kMaxParams);
        EXPECT_EQ(p.param(past), TerminalParser::kDefault) << "none past the count";
        // Past the count, the second argument of param() is what comes back.
        EXPECT_EQ(p.param(past, 7), 7);
        EXPECT_TRUE(p.hasSub(0));
        EXPECT_FALSE(p.hasSub(1));
        EXPECT_FALSE(p.hasSub(past)) << "no sub-parameter past the count";
    }
}

TEST(ParserEvents, CountsAndIntermediatesReadAsTheStateLayerReadsThem)
{
    Recorder r(true);
    // The parameters are 0, empty and 3, followed by the intermediates ' ' and '!'.
    r.feed("\x1b[0;;3 !p"_b);
    ASSERT_EQ(r.events(), std::vector<std::string>{"CSI 0;;3 !p"});
    const TerminalParser &p = r.parser();
    EXPECT_EQ(p.count(0), 1) << "a count of 0 is 1";
    EXPECT_EQ(p.count(1), 1) << "an empty count is 1";
    EXPECT_EQ(p.count(2), 3);
    EXPECT_EQ(p.param(1, 9), 9);
    // The first intermediate sits in the low byte and the second is shifted up by 8. Since <<
    // binds tighter than |, this is 0x20 | 0x2100 = 0x2120.
    EXPECT_EQ(p.intermediates(), ' ' | '!' << 8);
}

TEST(ParserEvents, ResetLeavesWhateverWasOpen)
{
    Recorder r(true);
    // The OSC is left unfinished. After reset() the parser is back in ground, so 'x' is text and
    // the half string gives no event.
    r.feed("\x1b]0;half"_b);
    EXPECT_TRUE(r.parser().inStringBody());
    r.reset();
    r.feed("x\x1b[1m"_b);
    EXPECT_EQ(r.events(), (std::vector<std::string>{"TEXT x", "CSI 1m"}));
}

// Random and mutated sequences: however the bytes are split, and with or without the fast paths,
// the events are the same, and every value read stays within its bounds. A fixed number of
// rounds keeps it bounded in time.
TEST(ParserEvents, RandomBytesGiveTheSameEventsHoweverSplit)
{
    // The pieces are the bytes the parser treats specially: ESC, introducers, both string ends,
    // separators, a leader, a value past 65535, intermediates, CAN, DEL, a high byte, a final, LF,
    // plain text and a complete SGR. A quarter of the slots take a random byte instead.
    const QByteArray pieces[] = {"\x1b"_b, "["_b, "]"_b, "P"_b, "\x07"_b, "\x1b\\"_b, ";"_b, ":"_b, "?"_b,
                                 "1"_b, "65536"_b, " "_b, "!"_b, "\x18"_b, "\x7f"_b, "\xc3"_b, "m"_b,
                                 "\n"_b, "a"_b, "\x1b[38:2:1:2:3m"_b};
    QRandomGenerator random(2026);
    for (int round = 0; round < 400; ++round) {
        QByteArray input;
        const int length = random.bounded(1, 60);
        for (int i = 0; i < length; ++i)
            input += random.bounded(4) == 0 ? QByteArray(1, char(random.bounded(256)))
                                            : pieces[random.bounded(int(std::size(pieces)))];
        const std::vector<std::string> events = eventsEveryWay(input, random);
        for (const std::string &e : events)
            ASSERT_LE(e.size(), size_t(input.size()) * 8 + 16) << "an event larger than its input";
        // On the first failing round, the input is printed percent-encoded so it can be replayed,
        // and the test stops there instead of repeating the same failure over the remaining
        // rounds.
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "input: " << input.toPercentEncoding().toStdString();
            return;
        }
    }
}

} // namespace
