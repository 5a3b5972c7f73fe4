// The queue's wire format: snapshots read with converted keys and strict dates, verdicts written
// back in underscore keys, event-stream lines and their framing.

#include "shell/QueueWire.h"
#include "shell/StreamLineFramer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Builds a UTC time from its parts for comparing read dates.
QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// One interrupt in underscore keys; `extra` is spliced into the object.
QByteArray interruptJson(const QByteArray &id, const QByteArray &extra = {})
{
    // Only the required fields, with underscore keys; extra goes after a comma inside the object,
    // so an extra of "detail":5 gives ..."raised_at":"...","detail":5}.
    return R"({"id":")" + id + R"(","run_id":"r1","run_name":"aurora","kind":"approval","prompt":"Delete?",)"
           R"("options":["Approve","Reject"],"raised_at":"2026-01-31T09:15:02Z")"
           + (extra.isEmpty() ? QByteArray() : "," + extra) + "}";
}

QByteArray snapshotJson(const QByteArray &interrupts, const QByteArray &extra = {})
{
    // running 2 and done 5; the interrupts text is pasted verbatim, so callers can join several
    // objects with commas or pass text that does not parse.
    return R"({"running":2,"done":5,"interrupts":[)" + interrupts + "]" + (extra.isEmpty() ? QByteArray() : "," + extra)
           + "}";
}

// reads tells whether readSnapshot must succeed; check runs only on success and may be empty.
struct ReadCase {
    const char *name;
    QByteArray json;
    bool reads;
    std::function<void(const Snapshot &)> check;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class SnapshotReading : public ::testing::TestWithParam<ReadCase> {};

/// Reads a line with the reader and applies what it tells to `current`, as the application does;
/// the snapshot that gives, or none when the line did not read (`current` then stays).
std::optional<Snapshot> applied(QueueWire::LineReader &reader, const QByteArray &line, Snapshot &current)
{
    // nullopt when the line does not read; current is then left untouched.
    std::optional<QueueUpdate> update = reader.read(line);
    if (!update)
        return std::nullopt;
    // The update is applied to current, which holds what earlier lines built, so a second read of
    // a line builds on the first.
    std::move(*update).applyTo(current);
    return current;
}

TEST_P(SnapshotReading, ReadsOrFailsAsAWhole)
{
    const ReadCase &c = GetParam();
    if (!c.reads) {
        // A failing case must throw JsonDecodeError itself, not some other exception.
        EXPECT_THROW(QueueWire::readSnapshot(c.json), wire::JsonDecodeError) << c.json.constData();
        return;
    }
    Snapshot snapshot;
    ASSERT_NO_THROW(snapshot = QueueWire::readSnapshot(c.json)) << c.json.constData();
    if (c.check) {
        // Stops the test if an ASSERT inside the check failed.
        ASSERT_NO_FATAL_FAILURE(c.check(snapshot));
    }
}

// The line reader reads every line of the table as the whole-line reading does: cold, and again
// with every interrupt of the line already known.
TEST_P(SnapshotReading, LineReaderReadsTheSame)
{
    const ReadCase &c = GetParam();
    const QByteArray line = "data: " + c.json;
    const std::optional<Snapshot> whole = QueueWire::snapshotFromLine(QString::fromUtf8(line));
    QueueWire::LineReader reader;
    Snapshot current;
    // The same line read twice, cold then warm, must give the whole-line result both times; a
    // failing line gives nullopt both times.
    EXPECT_EQ(applied(reader, line, current), whole);
    EXPECT_EQ(applied(reader, line, current), whole);
    if (whole) {
        // On the second read every interrupt's text is already known, so none is parsed again.
        EXPECT_EQ(reader.lastDecoded(), 0);
    }
}

// The cases cover both key styles, null as absent, exact kind spelling, dates with whole seconds
// and an explicit zone with a colon, required nulls and wrong types failing, and one bad interrupt
// failing the whole snapshot.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotReading,
    ::testing::Values(
        ReadCase{"underscore_keys", snapshotJson(interruptJson("a", R"("action_slug":"GITHUB_X","action_toolkit":"github")")),
                 true,
                 [](const Snapshot &s) {
                     EXPECT_EQ(s.running, 2);
                     EXPECT_EQ(s.done, 5);
                     ASSERT_EQ(s.interrupts.size(), 1);
                     const Interrupt &i = s.interrupts.first();
                     EXPECT_EQ(i.id, "a");
                     EXPECT_EQ(i.runId, "r1");
                     EXPECT_EQ(i.runName, "aurora");
                     EXPECT_EQ(i.kind, InterruptKind::approval);
                     EXPECT_EQ(i.options, QStringList({"Approve", "Reject"}));
                     // "Z" means UTC, so 09:15:02 stays 09:15:02.
                     EXPECT_EQ(i.raisedAt, utc(2026, 1, 31, 9, 15, 2));
                     EXPECT_EQ(i.actionSlug, QString("GITHUB_X"));
                     EXPECT_EQ(i.actionToolkit, QString("github"));
                     EXPECT_FALSE(i.detail);
                     EXPECT_FALSE(s.usage);
                     EXPECT_FALSE(s.openSuggestions);
                 }},
        ReadCase{"field_name_keys_read_the_same",
                 R"({"running":2,"done":5,"openSuggestions":3,"interrupts":[{"id":"a","runId":"r1","runName":"aurora",)"
                 R"("kind":"approval","prompt":"Delete?","options":["Approve","Reject"],"raisedAt":"2026-01-31T09:15:02Z"}]})",
                 true,
                 [](const Snapshot &s) {
                     EXPECT_EQ(s.openSuggestions, 3);
                     // Field-name keys and underscore keys read to equal snapshots.
                     EXPECT_EQ(s, QueueWire::readSnapshot(snapshotJson(interruptJson("a"), R"("open_suggestions":3)")));
                 }},
        ReadCase{"usage_and_suggestions_null_are_absent", snapshotJson({}, R"("usage":null,"open_suggestions":null)"),
                 true,
                 [](const Snapshot &s) {
                     EXPECT_FALSE(s.usage);
                     EXPECT_FALSE(s.openSuggestions);
                     // null in an optional field reads the same as leaving it out.
                     EXPECT_EQ(s, Snapshot({2, 5, {}, std::nullopt, std::nullopt}));
                 }},
        ReadCase{"usage_keys_converted", snapshotJson({}, R"("usage":{"limit_pct":72,"spend_delta_pct":-4,"tokens_today":812000})"),
                 true,
                 [](const Snapshot &s) { EXPECT_EQ(s.usage, (Usage{72, -4, 812000})); }},
        ReadCase{"usage_missing_field_fails", snapshotJson({}, R"("usage":{"limit_pct":72,"tokens_today":1})"), false, {}},
        ReadCase{"optional_text_null_is_absent", snapshotJson(interruptJson("a", R"("detail":null,"target":"o/r")")), true,
                 [](const Snapshot &s) {
                     EXPECT_FALSE(s.interrupts.first().detail);
                     EXPECT_EQ(s.interrupts.first().target, QString("o/r"));
                 }},
        ReadCase{"lists_and_deadline",
                 snapshotJson(interruptJson(
                     "a", R"("affected_resources":["x","y"],"evidence":[],"expires_at":"2026-02-01T10:00:00+02:00")")),
                 true,
                 [](const Snapshot &s) {
                     const Interrupt &i = s.interrupts.first();
                     EXPECT_EQ(i.affectedResources, QStringList({"x", "y"}));
                     EXPECT_EQ(i.evidence, QStringList());
                     // 10:00 at +02:00 is 08:00 UTC.
                     EXPECT_EQ(i.expiresAt, utc(2026, 2, 1, 8, 0, 0));
                 }},
        ReadCase{"negative_offset", snapshotJson(interruptJson("a", R"("expires_at":"2026-02-01T10:00:00-05:30")")), true,
                 [](const Snapshot &s) { EXPECT_EQ(s.interrupts.first().expiresAt, utc(2026, 2, 1, 15, 30, 0)); }},
        ReadCase{"empty_options_valid", snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"question",)"
                                                     R"("prompt":"?","options":[],"raised_at":"2026-01-31T09:15:02Z"})"),
                 true, [](const Snapshot &s) { EXPECT_TRUE(s.interrupts.first().options.isEmpty()); }},
        ReadCase{"missing_options_fails", snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"question",)"
                                                       R"("prompt":"?","raised_at":"2026-01-31T09:15:02Z"})"),
                 false, {}},
        ReadCase{"unknown_keys_ignored", snapshotJson(interruptJson("a", R"("colour":"red","nested":{"x_y":1})"), R"("extra":true)"),
                 true, [](const Snapshot &s) { EXPECT_EQ(s.interrupts.size(), 1); }},
        ReadCase{"kind_with_trailing_space_fails",
                 snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"approval ","prompt":"?","options":[],)"
                              R"("raised_at":"2026-01-31T09:15:02Z"})"),
                 false, {}},
        ReadCase{"kind_in_capitals_fails",
                 snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"Choice","prompt":"?","options":[],)"
                              R"("raised_at":"2026-01-31T09:15:02Z"})"),
                 false, {}},
        ReadCase{"fractional_seconds_fail",
                 snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"choice","prompt":"?","options":[],)"
                              R"("raised_at":"2026-01-31T09:15:02.250Z"})"),
                 false, {}},
        ReadCase{"date_without_zone_fails",
                 snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"choice","prompt":"?","options":[],)"
                              R"("raised_at":"2026-01-31T09:15:02"})"),
                 false, {}},
        ReadCase{"offset_without_colon_fails", snapshotJson(interruptJson("a", R"("expires_at":"2026-02-01T10:00:00+0200")")),
                 false, {}},
        ReadCase{"impossible_date_fails",
                 snapshotJson(R"({"id":"a","run_id":"r","run_name":"n","kind":"choice","prompt":"?","options":[],)"
                              R"("raised_at":"2026-02-30T09:15:02Z"})"),
                 false, {}},
        ReadCase{"date_only_fails", snapshotJson(interruptJson("a", R"("expires_at":"2026-02-01")")), false, {}},
        ReadCase{"required_null_fails",
                 snapshotJson(R"({"id":"a","run_id":"r","run_name":null,"kind":"choice","prompt":"?","options":[],)"
                              R"("raised_at":"2026-01-31T09:15:02Z"})"),
                 false, {}},
        ReadCase{"wrong_type_of_optional_fails", snapshotJson(interruptJson("a", R"("detail":5)")), false, {}},
        ReadCase{"fractional_count_fails", R"({"running":1.5,"done":0,"interrupts":[]})", false, {}},
        ReadCase{"one_bad_interrupt_fails_the_snapshot",
                 snapshotJson(interruptJson("a") + "," + interruptJson("b", R"("evidence":"not a list")")), false, {}},
        ReadCase{"leading_underscore_key_is_not_the_field",
                 snapshotJson(R"({"id":"a","_run_id":"r","run_name":"n","kind":"choice","prompt":"?","options":[],)"
                              R"("raised_at":"2026-01-31T09:15:02Z"})"),
                 false, {}},
        ReadCase{"not_an_object_fails", "[1,2]", false, {}},
        ReadCase{"missing_interrupts_fails", R"({"running":1,"done":0})", false, {}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(QueueWire, KeyConversionFromUnderscores)
{
    // An underscore before a letter capitalises it; leading and trailing underscores stay
    // ("_run_id" to "_runId"); inner runs collapse ("a__b" to "aB"); all-capital words are lowered
    // ("URL_path" to "urlPath"); camel keys pass unchanged.
    const QList<std::pair<QString, QString>> cases{
        {"run_id", "runId"},       {"open_suggestions", "openSuggestions"}, {"runId", "runId"},
        {"_run_id", "_runId"},     {"run_id_", "runId_"},                   {"__x_y__", "__xY__"},
        {"a__b", "aB"},            {"RUN_ID", "runId"},                     {"__", "__"},
        {"x", "x"},                {"", ""},                                 {"URL_path", "urlPath"},
        {"tokens_today", "tokensToday"},
    };
    for (const auto &[key, expected] : cases)
        EXPECT_EQ(QueueWire::keyFromSnakeCase(key), expected) << key.toStdString();
}

TEST(QueueWire, CountsInterruptsByKind)
{
    Snapshot snapshot;
    for (const InterruptKind kind : {InterruptKind::approval, InterruptKind::choice, InterruptKind::approval}) {
        Interrupt i;
        i.kind = kind;
        snapshot.interrupts.append(i);
    }
    // Two approvals and one choice in the list give these counts.
    EXPECT_EQ(snapshot.count(InterruptKind::approval), 2);
    EXPECT_EQ(snapshot.count(InterruptKind::choice), 1);
    EXPECT_EQ(snapshot.count(InterruptKind::question), 0);
    // An empty snapshot counts zero for every kind.
    for (const InterruptKind kind : kAllInterruptKinds)
        EXPECT_EQ(Snapshot().count(kind), 0);
}

QJsonObject written(const Verdict &verdict)
{
    const QByteArray bytes = QueueWire::writeVerdict(verdict);
    // The written verdict must hold no line break.
    EXPECT_FALSE(bytes.contains('\n'));
    // Bytes that are not JSON give an empty object, which the key checks would then catch.
    return QJsonDocument::fromJson(bytes).object();
}

TEST(QueueWire, WritesVerdictsInUnderscoreKeys)
{
    // 05:06:07.890 at +01:00 should be written as 04:06:07Z: shifted to UTC, milliseconds dropped.
    const QDateTime decided(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::OffsetFromUTC, 3600);
    const QJsonObject approve = written(Verdict{VerdictKind::approve, QStringLiteral("Approve"), "desktop", decided});
    // QJsonObject keeps keys sorted, so this asserts exactly these four and no others.
    EXPECT_EQ(approve.keys(), QStringList({"decided_at", "reply", "source", "verdict"}));
    EXPECT_EQ(approve.value("verdict").toString(), "approve");
    EXPECT_EQ(approve.value("reply").toString(), "Approve");
    EXPECT_EQ(approve.value("source").toString(), "desktop");
    // In UTC, whole seconds, "Z".
    EXPECT_EQ(approve.value("decided_at").toString(), "2026-03-04T04:06:07Z");

    const QJsonObject noReply = written(Verdict{VerdictKind::reject, std::nullopt, "desktop", decided});
    // A missing reply leaves the key out altogether.
    EXPECT_FALSE(noReply.contains("reply"));
    EXPECT_EQ(noReply.value("verdict").toString(), "reject");

    const QJsonObject emptyReply = written(Verdict{VerdictKind::reply, QString(""), "desktop", decided});
    // An empty reply is kept as an empty string, not dropped.
    ASSERT_TRUE(emptyReply.contains("reply"));
    EXPECT_TRUE(emptyReply.value("reply").isString());
    EXPECT_EQ(emptyReply.value("reply").toString(), "");
}

TEST(QueueWire, AWrittenVerdictReadsBack)
{
    // Quotes, a slash and a non-ASCII letter must survive the round trip.
    const Verdict verdict{VerdictKind::reply, QStringLiteral("yes \"please\" / \u00e9"), "desktop", utc(2026, 1, 2, 3, 4, 5)};
    QJsonObject object = written(verdict);
    // The same rules read it back once its keys are converted.
    object.insert("decidedAt", object.take("decided_at"));
    EXPECT_EQ(wire::fromJson<Verdict>(object), verdict);
}

TEST(QueueWire, StreamLines)
{
    const QString snapshot = QStringLiteral(R"({"running":1,"done":2,"interrupts":[]})");
    const Snapshot expected{1, 2, {}, std::nullopt, std::nullopt};
    // After "data:" any spaces or tabs are skipped, and trailing blanks are ignored.
    EXPECT_EQ(QueueWire::snapshotFromLine("data:" + snapshot), expected);
    EXPECT_EQ(QueueWire::snapshotFromLine("data:    " + snapshot + "   "), expected);
    EXPECT_EQ(QueueWire::snapshotFromLine("data:\t" + snapshot + "\t "), expected);
    // Leading space, other letter case, comment lines, empty lines, other fields, cut-off JSON and
    // a snapshot lacking interrupts all give nothing.
    EXPECT_FALSE(QueueWire::snapshotFromLine(" data:" + snapshot));
    EXPECT_FALSE(QueueWire::snapshotFromLine("DATA:" + snapshot));
    EXPECT_FALSE(QueueWire::snapshotFromLine("Data: " + snapshot));
    EXPECT_FALSE(QueueWire::snapshotFromLine(": keep-alive"));
    EXPECT_FALSE(QueueWire::snapshotFromLine(""));
    EXPECT_FALSE(QueueWire::snapshotFromLine("event: snapshot"));
    EXPECT_FALSE(QueueWire::snapshotFromLine(R"(data: {"running":1,)"));
    EXPECT_FALSE(QueueWire::snapshotFromLine(R"(data: {"running":1,"done":2})"));
}

TEST(QueueWire, LineReaderDecodesOnlyWhatChanged)
{
    // One stream's lines as the relay sends them: each change sends the whole queue again.
    const QByteArray a = interruptJson("a"), b = interruptJson("b"), c = interruptJson("c");
    // The same id as b with different text, so it counts as a changed interrupt.
    const QByteArray bChanged = interruptJson("b", R"("detail":"now with detail")");
    // decoded is how many interrupts the reader must parse for that line.
    struct Step {
        QByteArray line;
        qsizetype decoded;
    };
    // Only interrupts absent from the previous line are parsed: a, then b, then c; dropping b or
    // changing usage parses none; b returning after step four is parsed again, as is a after the
    // empty line, so the reader remembers only the latest line's interrupts.
    const QList<Step> steps{
        {"data: " + snapshotJson(a), 1},
        {"data: " + snapshotJson(a + "," + b), 1},                 // one raised
        {"data: " + snapshotJson(a + "," + b + "," + c), 1},
        {"data: " + snapshotJson(a + "," + c), 0},                 // one answered
        {"data: " + snapshotJson(a + "," + c, R"("usage":{"limit_pct":1,"spend_delta_pct":2,"tokens_today":3})"), 0},
        {"data:\t" + snapshotJson(a + " , " + c + ",\n" + b) + "  ", 1},   // blanks between
        {"data: " + snapshotJson(a + "," + c + "," + bChanged), 1},        // one changed
        {"data: " + snapshotJson(a + "," + a + "," + bChanged), 0},        // the same text twice
        {"data: " + snapshotJson({}), 0},
        {"data: " + snapshotJson(a), 1},                            // gone, so decoded again
    };
    QueueWire::LineReader reader;
    Snapshot current;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        const std::optional<Snapshot> read = applied(reader, step.line, current);
        ASSERT_TRUE(read) << i;
        // Each applied result equals reading the line whole.
        EXPECT_EQ(read, QueueWire::snapshotFromLine(QString::fromUtf8(step.line))) << i;
        EXPECT_EQ(reader.lastDecoded(), step.decoded) << i;
    }
}

TEST(QueueWire, LineReaderTellsTheRowsThatChanged)
{
    const auto line = [](const QList<QByteArray> &ids) {
        QList<QByteArray> texts;
        for (const QByteArray &id : ids)
            texts.append(interruptJson(id));
        return "data: " + snapshotJson(texts.join(','));
    };
    // A splice of the row list: at index from, remove removed rows and insert inserted new ones.
    struct Change {
        QList<QByteArray> ids;
        qsizetype from, removed, inserted;
    };
    // For example, [a,b,c,d] to [a,b,c,d,e] is from 4, nothing removed, one inserted; swapping a
    // and c is from 0, two removed, two inserted; an unchanged line is from 5, the list length,
    // with nothing removed or inserted.
    const QList<Change> changes{
        {{"a", "b", "c", "d"}, 0, 0, 0},   // the first line is whole
        {{"a", "b", "c", "d", "e"}, 4, 0, 1},
        {{"a", "c", "d", "e"}, 1, 1, 0},
        {{"a", "c", "x", "d", "e"}, 2, 0, 1},
        {{"c", "a", "x", "d", "e"}, 0, 2, 2},   // two swapped: both known, none decoded
        {{"c", "a", "x", "d", "e"}, 5, 0, 0},   // nothing changed
        {{}, 0, 5, 0},
        {{"a"}, 0, 0, 1},
    };
    QueueWire::LineReader reader;
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const Change &c = changes.at(i);
        const std::optional<QueueUpdate> update = reader.read(line(c.ids));
        ASSERT_TRUE(update) << i;
        // Only the first line reads as whole.
        EXPECT_EQ(update->whole, i == 0) << i;
        if (i == 0)
            continue;
        EXPECT_EQ(update->from, c.from) << i;
        EXPECT_EQ(update->removed, c.removed) << i;
        EXPECT_EQ(update->inserted.size(), c.inserted) << i;
        // A splice update carries no interrupts in its snapshot field; new rows arrive only
        // through inserted.
        EXPECT_TRUE(update->snapshot.interrupts.isEmpty()) << i;
    }
    // A line that fails tells nothing and leaves the reader where it was.
    EXPECT_FALSE(reader.read("data: " + snapshotJson(interruptJson("a") + "," + interruptJson("b", R"("detail":5)"))));
    // Compared with the last accepted line [a, b, c, d, e]'s successor [a], not the failed one, so
    // b is inserted at index 1.
    const std::optional<QueueUpdate> next = reader.read(line({"a", "b"}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->from, 1);
    EXPECT_EQ(next->removed, 0);
    EXPECT_EQ(next->inserted.size(), 1);
}

TEST(QueueWire, LineReaderAgreesOnOddLines)
{
    // Lines the byte scan gives up on or refuses, each read after a line that made its interrupts
    // known: the outcome is always that of reading the line whole.
    const QByteArray a = interruptJson("a"), b = interruptJson("b");
    // Duplicate keys, escaped key names, brackets inside strings, bad types, bad UTF-8 and
    // trailing text: lines where a byte-level scan could go wrong.
    const QList<QByteArray> lines{
        snapshotJson(a) + " x",                                                       // trailing garbage
        R"({"running":2,"done":5,"interrupts":[)" + a + "] " + b + "}",                // no separator
        R"({"running":2,"done":5,"interrupts":[)" + a + ",]}",                         // dangling comma
        R"({"running":2,"done":5,"interrupts":[)" + a + "," + b,                       // cut short
        R"({"running":2,"done":5,"interrupts":[)" + a + R"(],"interrupts":[]})",       // the later key holds
        R"({"running":2,"done":5,"interrupts":[],"interrupts":[)" + a + "]}",
        R"({"running":2,"done":5,"interrupt\u0073":[)" + a + "]}",                     // an escaped key
        R"({"running":2,"done":5,"interrupts":[)" + a + ",1]}",                        // not an object
        R"({"running":2,"done":5,"interrupts":[)" + a + R"(,["x"]]})",
        snapshotJson(interruptJson("a\"],[{\"")),                                      // brackets in a string
        snapshotJson(interruptJson("q", R"("detail":"\"}]")")),
        snapshotJson(a, R"("running":"two")"),                                        // a later wrong field
        R"({"running":2,"done":5,"interrupts":null})",
        "{}",
        " { } ",
        "[]",
        snapshotJson(interruptJson("\xff\xfe")),                                      // not UTF-8
        snapshotJson(a) + "\n",
        snapshotJson(a + "," + b),
    };
    for (const QByteArray &json : lines) {
        QueueWire::LineReader reader;
        Snapshot current;
        // Primes the reader so a and b are already known.
        ASSERT_TRUE(applied(reader, "data: " + snapshotJson(a + "," + b), current));
        const QByteArray line = "data: " + json;
        // Whatever the line, the outcome equals the whole-line reading, read or not.
        EXPECT_EQ(applied(reader, line, current), QueueWire::snapshotFromLine(QString::fromUtf8(line)))
            << json.constData();
        // And the line after it reads right, whatever that one did.
        const QByteArray after = "data: " + snapshotJson(b + "," + a);
        // A failed or odd line must not spoil the next one.
        EXPECT_EQ(applied(reader, after, current), QueueWire::snapshotFromLine(QString::fromUtf8(after)))
            << json.constData();
    }
}

// reads are fed in order; lines is everything expected out, including what finish flushes.
struct FramingCase {
    const char *name;
    QList<QByteArray> reads;
    QList<QByteArray> lines;
};

void PrintTo(const FramingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, SplitsLinesWhateverTheReads)
{
    StreamLineFramer framer;
    QList<QByteArray> lines;
    for (const QByteArray &read : GetParam().reads)
        lines += framer.feed(read);
    // finish flushes a last line that has no end.
    lines += framer.finish();
    EXPECT_EQ(lines, GetParam().lines);
}

TEST(FramingCap, ALineUpToTheCapPassesOneBeyondStopsTheFramer)
{
    // Lines may be at most 8 bytes long.
    StreamLineFramer framer(8);
    // Exactly 8 bytes pass; "1234" is held for the next read.
    EXPECT_EQ(framer.feed("12345678\n1234"), QList<QByteArray>({"12345678"}));
    EXPECT_FALSE(framer.overflowed());
    // The line goes past the cap across reads, with no line end anywhere.
    EXPECT_TRUE(framer.feed("5678").isEmpty());
    EXPECT_FALSE(framer.overflowed());
    // The ninth byte without a line end overflows.
    EXPECT_TRUE(framer.feed("9").isEmpty());
    EXPECT_TRUE(framer.overflowed());
    // Nothing more comes out of that stream, not even complete lines.
    EXPECT_TRUE(framer.feed("\nok\n").isEmpty());
    EXPECT_TRUE(framer.finish().isEmpty());
    // reset clears both the overflow and the held bytes.
    framer.reset();
    EXPECT_FALSE(framer.overflowed());
    EXPECT_EQ(framer.feed("ok\r\n"), QList<QByteArray>({"ok"}));
}

TEST(FramingCap, AnEndlessLineInLargeReadsIsCaughtAtTheCap)
{
    // 16 reads of 64 KiB make exactly 1 MiB, still within the cap; the 17th goes past it.
    StreamLineFramer framer(1024 * 1024);
    const QByteArray block(64 * 1024, 'x');
    int reads = 0;
    // The 1000-read guard ends the loop if overflow is never reported.
    while (!framer.overflowed() && reads < 1000) {
        EXPECT_TRUE(framer.feed(block).isEmpty());
        ++reads;
    }
    EXPECT_TRUE(framer.overflowed());
    EXPECT_EQ(reads, 17);
}

// A lone CR, a lone LF and CRLF each end one line, even with CRLF split across reads; CR followed
// by CR is an empty line, and blank lines are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(FramingCase{"line_feeds", {"a\nb\n"}, {"a", "b"}},
                      FramingCase{"carriage_returns", {"a\rb\r"}, {"a", "b"}},
                      FramingCase{"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
                      FramingCase{"crlf_split_across_reads", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
                      FramingCase{"cr_then_cr_is_an_empty_line", {"a\r", "\rb"}, {"a", "", "b"}},
                      FramingCase{"line_split_in_pieces", {"da", "ta: {", "}\n"}, {"data: {}"}},
                      FramingCase{"blank_lines_kept", {"a\n\nb\n"}, {"a", "", "b"}},
                      FramingCase{"last_line_without_end", {"a\nb"}, {"a", "b"}},
                      FramingCase{"mixed_endings", {"a\nb\r\nc\rd\n"}, {"a", "b", "c", "d"}},
                      FramingCase{"byte_by_byte", {"x", "\r", "\n", "y", "\n"}, {"x", "y"}}),
    [](const ::testing::TestParamInfo<FramingCase> &info) { return std::string(info.param.name); });

} // namespace
