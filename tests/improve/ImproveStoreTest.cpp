// The Improve store against the stand-in relay: suggestions mined from captured sessions, the
// preview's plan, apply and undo with the relay's record of each, status changes, rewording, the
// busy lock and undo in another project.

#include "ImproveTestFixture.h"
#include "ScriptedSuggestions.h"

#include "improve/ImproveWriteRecord.h"
#include "improveapply/GuideWriter.h"
#include "support/ClosedPort.h"
#include "support/FileTree.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <sys/stat.h>

using testing_support::await;

namespace {

// The guide's starting text: a Rules section with one bullet, ending in a newline, so an applied
// rule is expected to follow as its own line.
const QByteArray kGuide = "# Project\n\n## Rules\n- Keep answers short.\n";
// The body the tabs suggestion is expected to carry after mining, and the line expected in the
// guide after an apply.
const QString kTabsRule = QStringLiteral("- Use tabs for indentation not spaces.");

/// A relay that lists what the test says and records everything else it is asked (a hostile relay
/// as far as the store can tell).
class ListingRelay {
public:
    // The list is captured by value; GETs of the suggestion list get it back, and every other
    // request is added to asked before it is answered.
    explicit ListingRelay(ImproveSuggestionList list)
    {
        server.setHandler([this, list](const RecordedRequest &request) {
            if (request.method == "GET" && request.target.contains("v1/improve/suggestions"))
                return ScriptedResponse{200, wire::encode(list)};
            asked << request.method + ' ' + request.target;
            // An undo answers with the write marked undone.
            for (const ImproveSuggestion &suggestion : list.suggestions) {
                for (ImproveApplication application : suggestion.applications) {
                    if (request.target.contains(application.id.toUtf8())) {
                        application.undone_at = QStringLiteral("2026-01-01T00:00:00Z");
                        return ScriptedResponse{200, wire::encode(application)};
                    }
                }
            }
            // Anything else gets a 500, but it is still recorded in asked.
            return ScriptedResponse{500, R"({"error":{"message":"no"}})"};
        });
    }

    ScriptedHttpServer server;
    // Method and target of every request except list GETs; tests expect it to stay empty whenever
    // the store must not reach the relay.
    QList<QByteArray> asked;
};

} // namespace

TEST(ImproveTexts, ReadStateAndShortStamp)
{
    // Pending above zero wins and uses the singular for 1; otherwise any read count above zero
    // gives the "All N" form, even for 1, and zero read gives the "not read yet" form; negative
    // pending counts as none.
    const struct {
        qint64 pending;
        qint64 read;
        const char *sentence;
    } states[] = {
        {0, 0, "No conversations read yet."},  {0, 1, "All 1 conversations read."},
        {0, 12, "All 12 conversations read."}, {-3, 4, "All 4 conversations read."},
        {-1, 0, "No conversations read yet."}, {1, 9, "1 conversation not read yet."},
        {2, 0, "2 conversations not read yet."},
    };
    for (const auto &state : states) {
        ImproveProcessing processing;
        processing.sessions_pending = state.pending;
        processing.sessions_processed = state.read;
        EXPECT_EQ(ImproveStore::readState(processing), QString::fromUtf8(state.sentence)) << state.pending;
    }

    // A full date-time is shortened to month-day hour:minute, with or without fractional seconds
    // and an offset; a stamp without minutes and the empty string come back unchanged.
    const struct {
        const char *time;
        const char *shown;
    } stamps[] = {
        {"2025-03-07T14:05:09Z", "03-07 14:05"},
        {"2025-03-07T14:05:09.123456+00:00", "03-07 14:05"},
        {"2025-03-07T14Z", "2025-03-07T14Z"},
        {"", ""},
    };
    for (const auto &stamp : stamps)
        EXPECT_EQ(ImproveStore::shortStamp(QString::fromUtf8(stamp.time)), QString::fromUtf8(stamp.shown)) << stamp.time;
}

// Marking reports clears only the writes that were reported: a file written again since (other
// text, other hash) keeps its report pending, and so does every entry not named.
TEST(ImproveWriteRecord, MarkingReportsClearsOnlyTheSameWrites)
{
    // Each entry's path lies under its id in a temporary folder and its hash covers its inserted
    // text, so two entries for s-3 with different text have different hashes.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ImproveWriteRecord record(folder.filePath(QStringLiteral("improve-writes.json")));
    const auto entry = [&](const QString &id, const QString &text) {
        ImproveWriteRecord::Entry made;
        made.suggestion_id = id;
        made.path = folder.filePath(id + QStringLiteral("/CLAUDE.md"));
        made.inserted_text = text;
        made.content_sha256 = GuideWriter::sha256(text);
        made.agent = QStringLiteral("claude");
        made.report_pending = true;
        return made;
    };
    const ImproveWriteRecord::Entry first = entry(QStringLiteral("s-1"), QStringLiteral("- one"));
    const ImproveWriteRecord::Entry second = entry(QStringLiteral("s-2"), QStringLiteral("- two"));
    const ImproveWriteRecord::Entry third = entry(QStringLiteral("s-3"), QStringLiteral("- three"));
    for (const ImproveWriteRecord::Entry &made : {first, second, third})
        record.add(made);
    // s-3's file was written again after its report was read to be sent.
    record.add(entry(QStringLiteral("s-3"), QStringLiteral("- three, again")));

    // The first s-3 entry, with the old text, is passed in; the newer s-3 entry does not match it
    // and stays pending, as does s-2, which is not named.
    record.markReported({first, third});
    QStringList left;
    for (const ImproveWriteRecord::Entry &kept : record.unreported())
        left << kept.suggestion_id + QLatin1Char(' ') + kept.inserted_text;
    EXPECT_EQ(left, (QStringList{"s-2 - two", "s-3 - three, again"}));
    // Four adds leave three entries, so adding s-3 again replaced its earlier entry; marking only
    // clears the pending flag and removes nothing.
    EXPECT_EQ(record.entries().size(), 3);
}

// Before mining, open() brings an empty list with two sessions pending; mine() then turns both
// into one suggestion seen in two sessions.
TEST_F(ImproveFixture, ListsWhatTheMinerMadeFromTwoConversations)
{
    typeTabsCorrection();
    await(store->open());
    ASSERT_TRUE(store->suggestions());
    EXPECT_FALSE(store->isLoading());
    EXPECT_TRUE(store->suggestions()->suggestions.isEmpty());
    EXPECT_EQ(ImproveStore::readState(store->suggestions()->processing), QStringLiteral("2 conversations not read yet."));

    ASSERT_NO_FATAL_FAILURE(mine());
    const ImproveSuggestionList &list = *store->suggestions();
    ASSERT_EQ(list.suggestions.size(), 1);
    const ImproveSuggestion &suggestion = list.suggestions.first();
    EXPECT_EQ(suggestion.session_count, 2);
    EXPECT_EQ(suggestion.body, kTabsRule);
    EXPECT_EQ(suggestion.targets.first().path, QStringLiteral("CLAUDE.md"));
    // The one open suggestion is the whole active count.
    EXPECT_EQ(ImproveStore::activeCount(list), 1);
    EXPECT_EQ(ImproveStore::readState(list.processing), QStringLiteral("All 2 conversations read."));
    // last_scan_at is set once a scan has run.
    EXPECT_TRUE(list.processing.last_scan_at);
    EXPECT_FALSE(store->errorMessage());
    EXPECT_FALSE(store->isProcessing());
}

TEST_F(ImproveFixture, ApplyWritesTheFileThenTheRelayRecordsItAndUndoRestoresIt)
{
    typeTabsCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));

    // Previewing plans the write without touching the file: the pending entry has the absolute
    // path, a diff adding the rule, and createsFile false because the guide exists.
    await(store->togglePreview(id));
    const ImproveStore::PendingApply *entry = store->pending(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->url, project + QStringLiteral("/CLAUDE.md"));
    EXPECT_FALSE(entry->plan.createsFile);
    EXPECT_TRUE(entry->plan.diff.contains(QStringLiteral("+") + kTabsRule)) << entry->plan.diff.toStdString();
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide) << "a preview writes nothing";
    EXPECT_TRUE(relayApplications(id).isEmpty());

    // Apply writes the file first and then reports to the relay; on success the preview, the
    // pending plan and the busy mark are all cleared.
    await(store->apply(id));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    const QByteArray written = readFile(project + QStringLiteral("/CLAUDE.md"));
    // The rule goes in as its own line at the end, after the existing bullet under Rules.
    EXPECT_EQ(written, kGuide + kTabsRule.toUtf8() + "\n");
    EXPECT_FALSE(store->isPreviewing(id));
    EXPECT_FALSE(store->pending(id));
    EXPECT_FALSE(store->isBusy(id));

    // The relay's record holds the project-relative path and the resolved absolute one, the
    // inserted text, and a hash of the whole file after the write, not of the rule alone.
    const QJsonArray applications = relayApplications(id);
    ASSERT_EQ(applications.size(), 1);
    const QJsonObject application = applications.first().toObject();
    EXPECT_EQ(application.value(QStringLiteral("resolved_path")).toString(), project + QStringLiteral("/CLAUDE.md"));
    EXPECT_EQ(application.value(QStringLiteral("path")).toString(), QStringLiteral("CLAUDE.md"));
    EXPECT_EQ(application.value(QStringLiteral("agent")).toString(), QStringLiteral("claude"));
    EXPECT_EQ(application.value(QStringLiteral("inserted_text")).toString(), kTabsRule);
    EXPECT_EQ(application.value(QStringLiteral("content_sha256")).toString(),
              GuideWriter::sha256(QString::fromUtf8(written)));
    EXPECT_FALSE(application.value(QStringLiteral("created_file")).toBool());
    EXPECT_FALSE(application.contains(QStringLiteral("undone_at")));

    // The reloaded list shows the write with its UNDO.
    const ImproveSuggestion *reloaded = store->suggestion(id);
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->liveApplications().size(), 1);
    const QString applicationId = reloaded->liveApplications().first().id;

    // Undo takes the rule back out and leaves the guide byte for byte as before; the relay marks
    // the application undone, which drops it from liveApplications.
    await(store->undo(id, applicationId));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    EXPECT_TRUE(relayApplications(id).first().toObject().contains(QStringLiteral("undone_at")));
    EXPECT_TRUE(store->suggestion(id)->liveApplications().isEmpty());
}

// With no guide in the project the plan creates the file, the relay is told created_file, and
// undoing that write deletes the file instead of leaving it empty.
TEST_F(ImproveFixture, ApplyStartsAMissingFileAndItsUndoRemovesIt)
{
    typeTabsCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));
    ASSERT_TRUE(store->pending(id));
    EXPECT_TRUE(store->pending(id)->plan.createsFile);
    await(store->apply(id));
    EXPECT_TRUE(relayApplications(id).first().toObject().value(QStringLiteral("created_file")).toBool());
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/CLAUDE.md")));
    await(store->undo(id, store->suggestion(id)->liveApplications().first().id));
    EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/CLAUDE.md")));
}

TEST_F(ImproveFixture, ARelayFailureAfterTheWriteKeepsThePreviewAndApplyAgainReportsTheSameWrite)
{
    typeTabsCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));

    // The store gets its client through a lambda that returns the fixture's client, so swapping it
    // sends later calls to a closed port.
    const RelayClientPtr working = client;
    client = std::make_shared<RelayClient>(closedLoopbackUrl(), token);
    // The file is written before the report fails, so the file keeps the rule, the relay has no
    // record, and the preview stays open for another try.
    await(store->apply(id));
    ASSERT_TRUE(store->errorMessage());
    const QByteArray written = readFile(project + QStringLiteral("/CLAUDE.md"));
    EXPECT_EQ(written, kGuide + kTabsRule.toUtf8() + "\n") << "the file stays written";
    EXPECT_TRUE(store->isPreviewing(id));
    EXPECT_TRUE(store->canApply(id)) << "APPLY is still offered";
    EXPECT_TRUE(relayApplications(id).isEmpty());

    client = working;
    // The second apply leaves the file as it is and reports the same write with the same file
    // hash, so the relay ends with a single application.
    await(store->apply(id));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), written) << "nothing is written twice";
    const QJsonArray applications = relayApplications(id);
    ASSERT_EQ(applications.size(), 1);
    EXPECT_EQ(applications.first().toObject().value(QStringLiteral("content_sha256")).toString(),
              GuideWriter::sha256(QString::fromUtf8(written)));
}

// The application quits after the write and before the relay answered its report: the write is
// in this application's record, reported again at the next opening, and shown applied with its
// UNDO, which takes it out.
TEST_F(ImproveFixture, AQuitBetweenTheWriteAndItsReportIsReportedAtTheNextOpeningWithItsUndo)
{
    typeTabsCorrection();
    const QString guide = project + QStringLiteral("/CLAUDE.md");
    writeFile(guide, kGuide);
    mine();
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));
    ASSERT_TRUE(store->canApply(id));

    // This server takes the report's request and never answers, so the apply stays between its
    // write and its report.
    ScriptedHttpServer silent;
    ScriptedResponse never;
    never.stall = true;
    silent.respond(never);
    const RelayClientPtr working = client;
    client = std::make_shared<RelayClient>(silent.baseUrl(), token);
    store->apply(id);
    const QByteArray written = kGuide + kTabsRule.toUtf8() + "\n";
    // The report is only sent after the write, so once its request has arrived the file already
    // holds the rule.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.requests().size() == 1; }, 10000));
    EXPECT_EQ(readFile(guide), written);
    // Destroying the store mid-report leaves the relay with nothing and the write in this
    // application's record with its report still pending.
    store.reset();   // the quit
    EXPECT_TRUE(relayApplications(id).isEmpty());
    ASSERT_EQ(ImproveWriteRecord(ImproveWriteRecord::standardFile()).unreported().size(), 1);

    client = working;
    // A new store reads the same record on open() and reports the pending write with the path,
    // agent, text and hash stored when it was made.
    store = std::make_unique<ImproveStore>([this] { return client; }, [this] { return folder; });
    await(store->open());
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    const QJsonArray applications = relayApplications(id);
    ASSERT_EQ(applications.size(), 1);
    const QJsonObject application = applications.first().toObject();
    EXPECT_EQ(application.value(QStringLiteral("resolved_path")).toString(), guide);
    EXPECT_EQ(application.value(QStringLiteral("agent")).toString(), QStringLiteral("claude"));
    EXPECT_EQ(application.value(QStringLiteral("inserted_text")).toString(), kTabsRule);
    EXPECT_EQ(application.value(QStringLiteral("content_sha256")).toString(), GuideWriter::sha256(QString::fromUtf8(written)));
    ASSERT_TRUE(store->suggestion(id));
    ASSERT_EQ(store->suggestion(id)->liveApplications().size(), 1);
    const ImproveApplication shown = store->suggestion(id)->liveApplications().first();
    // Undo is offered because the write is in this application's own record.
    EXPECT_TRUE(store->canUndo(id, shown));
    // The record is marked reported after the relay's answer; the wait lets that marking land
    // after open() has returned.
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return ImproveWriteRecord(ImproveWriteRecord::standardFile()).unreported().isEmpty(); }, 10000));

    // Opened once more: nothing is reported twice.
    await(store->open());
    EXPECT_EQ(relayApplications(id).size(), 1);
    await(store->undo(id, shown.id));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(readFile(guide), kGuide);
}

// Writes whose reports never arrived are all reported at the next opening: each once, the ones
// after a report the relay refused too, and only the refused one stays for the opening after.
TEST_F(ImproveFixture, PendingReportsAreAllSentOnceAndARefusedOneStaysForTheNextOpening)
{
    ImproveWriteRecord record(ImproveWriteRecord::standardFile());
    // Each entry carries every field a report needs; only those made with pending set wait to be
    // reported.
    const auto entry = [&](const QString &id, bool pending) {
        ImproveWriteRecord::Entry made;
        made.suggestion_id = id;
        made.root = project;
        made.path = project + QStringLiteral("/CLAUDE.md");
        made.relative_path = QStringLiteral("CLAUDE.md");
        made.artifact = QStringLiteral("rule");
        made.section = QStringLiteral("Rules");
        made.inserted_text = QStringLiteral("- Rule of ") + id;
        made.content_sha256 = GuideWriter::sha256(made.inserted_text);
        made.written_at = QStringLiteral("2026-03-07T14:05:09Z");
        made.agent = QStringLiteral("claude");
        made.resolved_path = made.path;
        if (pending)
            made.report_pending = true;
        return made;
    };
    // s-5 records a rule that was already in the file and s-6 has no agent; neither is ever sent,
    // and both stay unreported across every opening.
    ImproveWriteRecord::Entry presentBefore = entry(QStringLiteral("s-5"), true);
    presentBefore.already_present = true;
    ImproveWriteRecord::Entry withoutAgent = entry(QStringLiteral("s-6"), true);
    withoutAgent.agent.reset();
    for (const ImproveWriteRecord::Entry &made :
         {entry(QStringLiteral("s-1"), true), entry(QStringLiteral("s-2"), true), entry(QStringLiteral("s-3"), true),
          entry(QStringLiteral("s-4"), false), presentBefore, withoutAgent})
        record.add(made);

    // The relay refuses the report of s-2 until told otherwise.
    bool refuse = true;
    QList<QString> sent;
    QList<QJsonObject> bodies;
    ScriptedHttpServer relayStandIn;
    // Each apply POST is counted and its body kept; s-2 gets a 500 while refuse is true, other ids
    // get a suggestion with their id, and any other request gets an empty list.
    relayStandIn.setHandler([&](const RecordedRequest &request) {
        static const QRegularExpression apply(QStringLiteral("suggestions/([^/]+)/apply$"));
        const QRegularExpressionMatch match = apply.match(QString::fromUtf8(request.target));
        if (request.method == "POST" && match.hasMatch()) {
            const QString id = match.captured(1);
            sent << id;
            bodies << QJsonDocument::fromJson(request.body).object();
            if (refuse && id == QLatin1String("s-2"))
                return ScriptedResponse{500, R"({"error":{"message":"not now"}})"};
            ImproveSuggestion answer = scriptedSuggestion(0);
            answer.id = id;
            return ScriptedResponse{200, wire::encode(answer)};
        }
        return ScriptedResponse{200, wire::encode(ImproveSuggestionList{})};
    });
    client = std::make_shared<RelayClient>(relayStandIn.baseUrl(), token);

    const auto unreported = [] {
        QStringList ids;
        for (const ImproveWriteRecord::Entry &left : ImproveWriteRecord(ImproveWriteRecord::standardFile()).unreported())
            ids << left.suggestion_id;
        return ids;
    };

    await(store->open());
    // The refused s-2 does not stop the loop, so s-3 after it is still sent, while s-4, never
    // pending, is not.
    EXPECT_EQ(sent, (QList<QString>{"s-1", "s-2", "s-3"}));
    ASSERT_EQ(bodies.size(), 3);
    const QJsonObject first = bodies.first();
    EXPECT_EQ(first.value(QStringLiteral("agent")).toString(), QStringLiteral("claude"));
    EXPECT_EQ(first.value(QStringLiteral("path")).toString(), QStringLiteral("CLAUDE.md"));
    EXPECT_EQ(first.value(QStringLiteral("resolved_path")).toString(), project + QStringLiteral("/CLAUDE.md"));
    EXPECT_EQ(first.value(QStringLiteral("inserted_text")).toString(), QStringLiteral("- Rule of s-1"));
    EXPECT_EQ(first.value(QStringLiteral("content_sha256")).toString(), GuideWriter::sha256(QStringLiteral("- Rule of s-1")));
    EXPECT_FALSE(first.value(QStringLiteral("created_file")).toBool());
    // Only the refused report is left pending, next to the two that are never sent.
    EXPECT_EQ(unreported(), (QStringList{"s-2", "s-5", "s-6"}));
    EXPECT_EQ(record.entries().size(), 6) << "reporting keeps every entry";

    refuse = false;
    sent.clear();
    await(store->open());
    // Once the relay takes it, the next opening sends only s-2, and the opening after that has
    // nothing to send.
    EXPECT_EQ(sent, (QList<QString>{"s-2"}));
    EXPECT_EQ(unreported(), (QStringList{"s-5", "s-6"}));

    sent.clear();
    await(store->open());
    EXPECT_TRUE(sent.isEmpty());
}

// A record cut short is kept aside under a name of its own, the message names this computer's
// record (not the relay), and a fresh record takes the next write, which can be undone.
TEST_F(ImproveFixture, AnUnreadableRecordIsKeptAsideAndAFreshOneStarted)
{
    const QString recordFile = ImproveWriteRecord::standardFile();
    // A record cut off in the middle of a string, which cannot be parsed as JSON.
    const QByteArray truncated = R"([{"suggestion_id": "s-1", "root": "/tmp/pro)";
    writeFile(recordFile, truncated);
    typeTabsCorrection();
    const QString guide = project + QStringLiteral("/CLAUDE.md");
    writeFile(guide, kGuide);
    mine();
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));
    // The apply still writes and reports; the store's message names the record file and where the
    // unreadable copy was moved, and does not mention the relay.
    await(store->apply(id));

    ASSERT_TRUE(store->errorMessage());
    const QString message = *store->errorMessage();
    EXPECT_TRUE(message.contains(QStringLiteral("record of its writes on this computer (") + recordFile))
        << message.toStdString();
    EXPECT_FALSE(message.contains(QStringLiteral("relay"), Qt::CaseInsensitive)) << message.toStdString();
    // The unreadable record is renamed beside itself with an ".unreadable-" suffix; exactly one
    // such file exists and it holds the cut-off bytes unchanged.
    const QStringList aside = QDir(QFileInfo(recordFile).absolutePath())
                                  .entryList({QFileInfo(recordFile).fileName() + QStringLiteral(".unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    const QString keptAs = QFileInfo(recordFile).absolutePath() + QLatin1Char('/') + aside.first();
    EXPECT_TRUE(message.contains(keptAs)) << message.toStdString();
    EXPECT_EQ(readFile(keptAs), truncated);

    EXPECT_EQ(readFile(guide), kGuide + kTabsRule.toUtf8() + "\n");
    ASSERT_EQ(relayApplications(id).size(), 1);
    // The fresh record holds only the new write, which is what lets the undo below find it.
    EXPECT_EQ(ImproveWriteRecord(recordFile).entries().size(), 1);
    await(store->undo(id, store->suggestion(id)->liveApplications().first().id));
    EXPECT_EQ(readFile(guide), kGuide);
}

TEST_F(ImproveFixture, UndoActsOnTheFileWrittenAndRefusesWhileAnotherProjectIsCurrent)
{
    typeTabsCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));
    await(store->apply(id));
    const QByteArray written = readFile(project + QStringLiteral("/CLAUDE.md"));
    const QString applicationId = store->suggestion(id)->liveApplications().first().id;

    // The other project holds the same rule: it is not the one that was written, so it stays too.
    ASSERT_TRUE(writeFile(otherProject + QStringLiteral("/CLAUDE.md"), written));
    // folder is what the store's folder lambda returns, so the other project is now the current
    // one.
    folder = otherProject;
    // The undo refuses with a message naming the written file, changes neither file and sends
    // nothing, so the relay's record has no undone_at.
    await(store->undo(id, applicationId));
    ASSERT_TRUE(store->errorMessage());
    EXPECT_EQ(*store->errorMessage(), ImproveStore::otherProjectText(project + QStringLiteral("/CLAUDE.md")));
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), written);
    EXPECT_EQ(readFile(otherProject + QStringLiteral("/CLAUDE.md")), written);
    EXPECT_FALSE(relayApplications(id).first().toObject().contains(QStringLiteral("undone_at")));
    EXPECT_FALSE(store->isBusy(id));

    // A trailing slash on the project path still counts as the same project, so this undo goes
    // ahead.
    folder = project + QStringLiteral("/");
    await(store->undo(id, applicationId));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    EXPECT_EQ(readFile(otherProject + QStringLiteral("/CLAUDE.md")), written);
    EXPECT_TRUE(relayApplications(id).first().toObject().contains(QStringLiteral("undone_at")));
}

TEST_F(ImproveFixture, AnEditedSkillIsNotUndoneAndTheRelayIsNotTold)
{
    typeTabsCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    // The tabs suggestion's third target is expected to be a skill.
    const ImproveTarget skill = store->suggestion(id)->targets.at(2);
    ASSERT_EQ(skill.artifact, QStringLiteral("skill"));
    // The skill as this application would have written and recorded it, then changed by hand.
    const QString path = project + QLatin1Char('/') + skill.path;
    ASSERT_TRUE(writeFile(path, "# Tabs\n"));
    // A record entry made by hand as if this application had created the skill file, with its hash
    // taken over the file's text at write time.
    ImproveWriteRecord::Entry written;
    written.suggestion_id = id;
    written.root = project;
    written.path = path;
    written.relative_path = skill.path;
    written.artifact = skill.artifact;
    written.inserted_text = QStringLiteral("# Tabs");
    written.content_sha256 = GuideWriter::sha256(QStringLiteral("# Tabs\n"));
    written.created_file = true;
    ImproveWriteRecord(ImproveWriteRecord::standardFile()).add(written);
    // The relay is told of the same write directly, so the reloaded suggestion shows a live
    // application to undo.
    call("POST", QStringLiteral("v1/improve/suggestions/%1/apply").arg(id),
         {{QStringLiteral("agent"), skill.agent}, {QStringLiteral("path"), skill.path},
          {QStringLiteral("resolved_path"), path}, {QStringLiteral("inserted_text"), QStringLiteral("# Tabs")},
          {QStringLiteral("content_sha256"), GuideWriter::sha256(QStringLiteral("# Tabs\n"))},
          {QStringLiteral("created_file"), true}});
    // A hand edit after the write, so the file's hash no longer matches the record.
    ASSERT_TRUE(writeFile(path, "# Tabs\nmine\n"));
    await(store->loadSuggestions());
    const QString applicationId = store->suggestion(id)->liveApplications().first().id;

    // Undo refuses with a "has changed" message, keeps the hand edit and sends no undo to the
    // relay.
    await(store->undo(id, applicationId));
    ASSERT_TRUE(store->errorMessage());
    EXPECT_TRUE(store->errorMessage()->contains(QStringLiteral("has changed since this was written")));
    EXPECT_EQ(readFile(path), QByteArray("# Tabs\nmine\n"));
    EXPECT_FALSE(relayApplications(id).first().toObject().contains(QStringLiteral("undone_at")));
}

TEST_F(ImproveFixture, UndoTrustsOnlyThisAppsOwnRecordNeverTheRelays)
{
    typeTabsCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    const QByteArray source = "int main(void) { return 0; }\n";
    ASSERT_TRUE(writeFile(project + QStringLiteral("/src/main.c"), source));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));
    await(store->apply(id));
    ASSERT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    const QByteArray written = readFile(project + QStringLiteral("/CLAUDE.md"));
    ASSERT_EQ(written, kGuide + kTabsRule.toUtf8() + "\n");
    const QList<ImproveWriteRecord::Entry> kept = ImproveWriteRecord(ImproveWriteRecord::standardFile()).entries();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.first().path, project + QStringLiteral("/CLAUDE.md"));
    EXPECT_EQ(kept.first().content_sha256, GuideWriter::sha256(QString::fromUtf8(written)));
    // The record file can be read and written only by its owner.
    EXPECT_EQ(QFileInfo(ImproveWriteRecord::standardFile()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    // A relay that names src/main.c as a skill with that file's very hash, and one that names the
    // guide this app did write, with the user's own heading as the text to take out and the
    // skill handling.
    ImproveSuggestionList list = *store->suggestions();
    // The tabs suggestion is looked up in a copy of the list so its applications can be rewritten
    // before serving.
    ImproveSuggestion *suggestion = nullptr;
    for (ImproveSuggestion &candidate : list.suggestions) {
        if (candidate.id == id)
            suggestion = &candidate;
    }
    ASSERT_TRUE(suggestion);
    // main claims a skill write at src/main.c whose hash matches that file as it is now, so an
    // undo that checked the hash alone would delete it.
    ImproveApplication main = suggestion->applications.first();
    main.id = QStringLiteral("app_forged_main");
    main.artifact = QStringLiteral("skill");
    main.path = QStringLiteral("src/main.c");
    main.resolved_path = project + QStringLiteral("/src/main.c");
    main.inserted_text = QString::fromUtf8(source).trimmed();
    main.content_sha256 = GuideWriter::sha256(QString::fromUtf8(source));
    // guide keeps the real application's id and path but names a heading as its inserted text, so
    // an undo going by the relay's text would cut the user's heading out.
    ImproveApplication guide = suggestion->applications.first();
    guide.artifact = QStringLiteral("skill");
    guide.inserted_text = QStringLiteral("## Rules");
    suggestion->targets.prepend(ImproveTarget{QStringLiteral("claude"), QStringLiteral("src/main.c"), QStringLiteral("skill")});
    suggestion->applications = {main, guide};
    ListingRelay hostile(list);
    client = std::make_shared<RelayClient>(hostile.server.baseUrl(), token);
    await(store->loadSuggestions());

    // No record entry exists for src/main.c, so the undo refuses, the file and its folder stay,
    // and no request reaches the relay.
    await(store->undo(id, main.id));
    ASSERT_TRUE(store->errorMessage());
    EXPECT_EQ(*store->errorMessage(), ImproveStore::notWrittenHereText(project + QStringLiteral("/src/main.c")));
    EXPECT_EQ(readFile(project + QStringLiteral("/src/main.c")), source);
    EXPECT_TRUE(QDir(project + QStringLiteral("/src")).exists());
    EXPECT_TRUE(hostile.asked.isEmpty()) << "the relay is not told of an undo that did not happen";

    // The guide: what this app put in comes out, by its own record; the heading stays.
    await(store->undo(id, guide.id));
    EXPECT_FALSE(store->errorMessage()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    ASSERT_EQ(hostile.asked.size(), 1);
    EXPECT_TRUE(hostile.asked.first().endsWith("/undo"));
    // The undone write's entry leaves the record; the wait lets this finish after undo() returns.
    ASSERT_TRUE(QTest::qWaitFor([] { return ImproveWriteRecord(ImproveWriteRecord::standardFile()).entries().isEmpty(); }, 10000))
        << "the undone write is forgotten";

    // Nor is a hostile first target planned.
    await(store->togglePreview(id));
    EXPECT_EQ(store->planError(id), ImproveStore::notAnImproveTargetText(QStringLiteral("src/main.c")));
    EXPECT_FALSE(store->pending(id));
}

TEST_F(ImproveFixture, HostileTargetsAreNeitherPlannedNorWritten)
{
    typeTabsCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    ASSERT_TRUE(writeFile(project + QStringLiteral("/src/main.c"), "int main(void) { return 0; }\n"));
    ASSERT_TRUE(writeFile(project + QStringLiteral("/.git/hooks/pre-commit"), "#!/bin/sh\n"));
    // A folder inside the project is made a link to a folder outside it.
    QDir().mkpath(folders.path() + QStringLiteral("/elsewhere"));
    ASSERT_TRUE(QFile::link(folders.path() + QStringLiteral("/elsewhere"), project + QStringLiteral("/.claude")));

    const QString notOurs = QStringLiteral("is not one of the guide files or skills Improve writes");
    // Each case is a target path and artifact kind with part of the expected plan error: names
    // outside the known guides and skills, home-relative, parent-relative with either slash,
    // absolute, climbing out through "..", and a proper skill path that leads out through the
    // link.
    const struct {
        QString path;
        QString artifact;
        QString error;   // part of the plan error
    } cases[] = {
        {QStringLiteral("src/main.c"), QStringLiteral("skill"), notOurs},
        {QStringLiteral(".git/hooks/pre-commit"), QStringLiteral("rule"), notOurs},
        {QStringLiteral("~/tilde.md"), QStringLiteral("rule"), notOurs},
        {QStringLiteral("..\\outside\\bs.md"), QStringLiteral("rule"), notOurs},
        {QStringLiteral("../outside.md"), QStringLiteral("rule"), notOurs},
        {folders.path() + QStringLiteral("/outside.md"), QStringLiteral("rule"), notOurs},
        {QStringLiteral(".claude/skills/../../src/main.c"), QStringLiteral("skill"), notOurs},
        // A name Improve writes, behind a link that leads out of the project.
        {QStringLiteral(".claude/skills/tabs/SKILL.md"), QStringLiteral("skill"),
         QStringLiteral("would be written outside the project")},
    };
    ImproveSuggestionList list = *store->suggestions();
    // A copy of every file under the test folders, compared at the end to show that no case wrote
    // anything.
    const QMap<QString, QByteArray> before = testing_support::filesBelow(folders.path());
    // Each case narrows the suggestion to one target, serves the list from a fresh relay, then
    // previews, applies and toggles again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        for (ImproveSuggestion &suggestion : list.suggestions) {
            if (suggestion.id == id)
                suggestion.targets = {ImproveTarget{QStringLiteral("claude"), c.path, c.artifact}};
        }
        ListingRelay hostile(list);
        client = std::make_shared<RelayClient>(hostile.server.baseUrl(), token);
        await(store->loadSuggestions());
        await(store->togglePreview(id));
        ASSERT_TRUE(settle(id));
        ASSERT_TRUE(store->planError(id));
        EXPECT_TRUE(store->planError(id)->contains(c.error)) << store->planError(id)->toStdString();
        EXPECT_FALSE(store->pending(id));
        EXPECT_FALSE(store->canApply(id));
        // Apply with no plan does nothing and sends nothing to the relay.
        await(store->apply(id));
        await(store->togglePreview(id));
        EXPECT_TRUE(hostile.asked.isEmpty());
    }
    EXPECT_EQ(testing_support::filesBelow(folders.path()), before);
}

TEST_F(ImproveFixture, ANamedPipeAtTheTargetFailsAtOnceAndTheStoreGoesWithoutWaiting)
{
    typeTabsCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    // A FIFO at the guide's path: opening it to read would block until something opens it to
    // write.
    ASSERT_EQ(::mkfifo(QFile::encodeName(project + QStringLiteral("/CLAUDE.md")).constData(), 0600), 0);

    store->togglePreview(id);
    // Planning must fail by seeing that the path is not a regular file, within 20 s, and not block
    // on opening it.
    ASSERT_TRUE(settle(id, 20'000)) << "planning waited on the named pipe";
    ASSERT_TRUE(store->planError(id));
    EXPECT_EQ(*store->planError(id), project + QStringLiteral("/CLAUDE.md is not a regular file (a named pipe or a "
                                                              "device stands there), so it was left alone."));
    EXPECT_FALSE(store->pending(id));

    // The store goes while its file work may still be under way: nothing waits for that work, and
    // the work touches nothing of the store when it ends.
    store->togglePreview(id);
    store->togglePreview(id);
    store.reset();
    // fileWorkUnderWay() is static, so it can be polled after the store is gone; it reaches zero
    // once every piece of file work has ended.
    ASSERT_TRUE(QTest::qWaitFor([] { return ImproveStore::fileWorkUnderWay() == 0; }, 20'000));
    // The work's ends are delivered to the gone store's coroutines: nothing of the store is touched.
    QCoreApplication::processEvents();
}

TEST_F(ImproveFixture, DismissSnoozeReopenAndTheDismissedToggle)
{
    typeTabsCorrection();
    typeLinterCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString tabs = idWhere(QStringLiteral("tabs"));
    const QString lint = idWhere(QStringLiteral("linter"));
    ASSERT_FALSE(tabs.isEmpty());
    ASSERT_FALSE(lint.isEmpty());

    // Dismissing hides the suggestion and the relay records the status; the counts then split the
    // list one dismissed and one active.
    await(store->dismiss(tabs));
    EXPECT_FALSE(store->suggestion(tabs)) << "dismissed ones are hidden";
    EXPECT_EQ(ImproveStore::dismissedCount(*store->suggestions()), 1);
    EXPECT_EQ(ImproveStore::activeCount(*store->suggestions()), 1);
    EXPECT_EQ(relaySuggestion(tabs).value(QStringLiteral("status")).toString(), QStringLiteral("dismissed"));

    // Showing dismissed ones brings the card back with its status, while the active count still
    // leaves it out.
    await(store->toggleDismissed());
    EXPECT_TRUE(store->showDismissed());
    ASSERT_TRUE(store->suggestion(tabs));
    EXPECT_EQ(store->suggestion(tabs)->status, QStringLiteral("dismissed"));
    EXPECT_EQ(ImproveStore::activeCount(*store->suggestions()), 1) << "the active count leaves dismissed ones out";

    // Reopening turns dismissed back into open.
    await(store->reopen(tabs));
    EXPECT_EQ(store->suggestion(tabs)->status, QStringLiteral("open"));
    EXPECT_EQ(ImproveStore::dismissedCount(*store->suggestions()), 0);
    EXPECT_TRUE(store->showDismissed()) << "the toggle stays on for this opening";

    const QDateTime before = QDateTime::currentDateTimeUtc();
    await(store->snooze(tabs));
    const ImproveSuggestion *snoozed = store->suggestion(tabs);
    ASSERT_TRUE(snoozed);
    EXPECT_EQ(snoozed->status, QStringLiteral("snoozed"));
    ASSERT_TRUE(snoozed->snoozed_until);
    const QDateTime until = QDateTime::fromString(*snoozed->snoozed_until, Qt::ISODate);
    // Snoozing sets snoozed_until about seven days ahead, within two minutes, and snoozed
    // suggestions still count as active, giving 2.
    EXPECT_NEAR(before.secsTo(until), 7 * 86400, 120) << "snoozed for seven days";
    EXPECT_EQ(ImproveStore::activeCount(*store->suggestions()), 2);

    // A failing relay leaves the card as it was and shows why.
    client = std::make_shared<RelayClient>(closedLoopbackUrl(), token);
    await(store->dismiss(lint));
    EXPECT_TRUE(store->errorMessage());
    // After the failure the card keeps its open status and is not left busy.
    EXPECT_EQ(store->suggestion(lint)->status, QStringLiteral("open"));
    EXPECT_FALSE(store->isBusy(lint));
}

TEST_F(ImproveFixture, WhileOneSuggestionActsEveryCardButtonOfEverySuggestionWaits)
{
    typeTabsCorrection();
    typeLinterCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString tabs = idWhere(QStringLiteral("tabs"));
    const QString lint = idWhere(QStringLiteral("linter"));
    await(store->togglePreview(tabs));
    await(store->togglePreview(lint));
    ASSERT_TRUE(store->canApply(tabs));
    ASSERT_TRUE(store->canApply(lint));
    // Both previews aim at the same guide file, so one file lock covers them both.
    ASSERT_EQ(store->pending(tabs)->url, store->pending(lint)->url);

    // The apply runs until its file work has started on the worker thread.
    store->apply(tabs);
    // Not awaited: the apply has started its file work, so tabs is busy, the file is marked busy,
    // and every suggestion's buttons wait.
    EXPECT_TRUE(store->isBusy(tabs));
    EXPECT_TRUE(store->isFileBusy(project + QStringLiteral("/CLAUDE.md")));
    EXPECT_TRUE(store->isAnyBusy());
    EXPECT_FALSE(store->canApply(lint));
    EXPECT_FALSE(store->canReword(lint));
    EXPECT_FALSE(store->canChangeStatus(tabs)) << "the busy suggestion itself";
    EXPECT_FALSE(store->canChangeStatus(lint)) << "another suggestion waits too";
    // A press on another suggestion does nothing meanwhile.
    await(store->apply(lint));
    await(store->dismiss(lint));
    EXPECT_FALSE(store->isBusy(lint));
    EXPECT_EQ(store->suggestion(lint)->status, QStringLiteral("open"));

    ASSERT_TRUE(settle(tabs));
    EXPECT_FALSE(store->isFileBusy(project + QStringLiteral("/CLAUDE.md")));
    EXPECT_FALSE(store->isAnyBusy());
    EXPECT_TRUE(store->canApply(lint));
    EXPECT_TRUE(store->canChangeStatus(lint));

    // A snooze, which writes no file, holds every other suggestion's buttons as well.
    store->snooze(lint);
    EXPECT_TRUE(store->isBusy(lint));
    EXPECT_FALSE(store->canChangeStatus(tabs));
    EXPECT_FALSE(store->canUndo(tabs, store->suggestion(tabs)->liveApplications().first()));
    // Once the snooze ends the lock lifts; lint is still listed and can apply, and the relay still
    // shows only tabs applied.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isAnyBusy(); }, testing_support::kPatienceMs));
    EXPECT_TRUE(store->canUndo(tabs, store->suggestion(tabs)->liveApplications().first()));
    ASSERT_TRUE(store->suggestion(lint));
    ASSERT_TRUE(store->canApply(lint));
    EXPECT_EQ(relayApplications(tabs).size(), 1);
    EXPECT_TRUE(relayApplications(lint).isEmpty());

    // An undo holds the file the same way, and the lock outlives a new opening of the screen.
    const ImproveApplication written = store->suggestion(tabs)->liveApplications().first();
    store->undo(tabs, written.id);
    EXPECT_FALSE(store->canApply(lint));
    // The store's reset clears the screen's state, but the undo goes on: the file stays busy until
    // it ends, then the guide is back as before and the relay marks the write undone.
    store->reset();
    EXPECT_TRUE(store->isFileBusy(project + QStringLiteral("/CLAUDE.md")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isFileBusy(project + QStringLiteral("/CLAUDE.md")); }, testing_support::kPatienceMs));
    EXPECT_EQ(readFile(project + QStringLiteral("/CLAUDE.md")), kGuide);
    EXPECT_TRUE(relayApplications(tabs).first().toObject().contains(QStringLiteral("undone_at")))
        << "work started before the screen closed runs to its end";
}

TEST_F(ImproveFixture, RewordingReplansTheOpenPreviewAndIsDroppedOnceThePreviewClosedOrWasApplied)
{
    typeTabsCorrection();
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), kGuide));
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));
    await(store->togglePreview(id));

    // Rewording fetches a draft and replans, so the pending plan inserts the draft's body in place
    // of the suggestion's.
    await(store->reword(id));
    ASSERT_TRUE(store->pending(id));
    ASSERT_TRUE(store->pending(id)->draft);
    const ImproveDraft draft = *store->pending(id)->draft;
    EXPECT_TRUE(store->pending(id)->plan.diff.contains(QStringLiteral("+") + draft.body));
    EXPECT_EQ(store->pending(id)->plan.insertedText, draft.body);

    // Closed while the relay rewords: the answer is dropped, and the next preview plans the
    // suggestion's own body.
    store->reword(id);
    EXPECT_TRUE(store->isDrafting(id));
    await(store->togglePreview(id));
    ASSERT_TRUE(settle(id));
    EXPECT_FALSE(store->isPreviewing(id));
    EXPECT_FALSE(store->pending(id));
    await(store->togglePreview(id));
    ASSERT_TRUE(store->pending(id));
    EXPECT_FALSE(store->pending(id)->draft);
    EXPECT_EQ(store->pending(id)->plan.insertedText, kTabsRule);

    // Applied while the relay rewords: the applied preview is gone and stays gone.
    store->reword(id);
    await(store->apply(id));
    ASSERT_TRUE(settle(id));
    EXPECT_FALSE(store->isPreviewing(id));
    EXPECT_FALSE(store->pending(id));
    EXPECT_FALSE(store->planError(id));
    EXPECT_EQ(relayApplications(id).first().toObject().value(QStringLiteral("inserted_text")).toString(), kTabsRule);
}

TEST_F(ImproveFixture, PlanningErrorsStayInTheCardAndPlanningALargeGuideLeavesTheWindowFree)
{
    typeTabsCorrection();
    ASSERT_NO_FATAL_FAILURE(mine());
    const QString id = idWhere(QStringLiteral("tabs"));

    // A folder where the guide should be.
    QDir().mkpath(project + QStringLiteral("/CLAUDE.md"));
    await(store->togglePreview(id));
    EXPECT_FALSE(store->pending(id));
    ASSERT_TRUE(store->planError(id));
    EXPECT_EQ(*store->planError(id), project + QStringLiteral("/CLAUDE.md is a directory, not a file."));
    EXPECT_FALSE(store->canApply(id));
    // Closing the preview clears the plan error.
    await(store->togglePreview(id));
    EXPECT_FALSE(store->planError(id));

    // A guide of 40 MB: the toggle returns before the file has been read.
    QDir(project + QStringLiteral("/CLAUDE.md")).removeRecursively();
    // About 40 MB of bullet lines under a Rules heading, far larger than any guide in the other
    // tests.
    QByteArray large = "## Rules\n";
    while (large.size() < 40 * 1024 * 1024)
        large += "- Keep every line of this guide short and to the point, like this one.\n";
    ASSERT_TRUE(writeFile(project + QStringLiteral("/CLAUDE.md"), large));
    // The toggle returns while the file is still being read: the card shows planning with no plan
    // yet, and within 60 s a plan arrives that does not find the rule already present.
    store->togglePreview(id);
    EXPECT_TRUE(store->isPlanning(id));
    EXPECT_FALSE(store->pending(id));
    ASSERT_TRUE(settle(id, 60'000));
    ASSERT_TRUE(store->pending(id));
    EXPECT_FALSE(store->pending(id)->plan.alreadyPresent);
}

TEST_F(ImproveFixture, AListOfAnyLengthIsReadAndABrokenAnswerIsAnErrorThatKeepsTheOldList)
{
    // Far more than asked for: the list is taken as the relay sends it.
    ScriptedSuggestions scripted(5000);
    // All 5000 suggestions are read in order, and the last one's id and title follow the numbering
    // of the scripted list.
    client = std::make_shared<RelayClient>(scripted.baseUrl(), token);
    await(store->open());
    ASSERT_TRUE(store->suggestions()) << store->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(store->suggestions()->suggestions.size(), 5000);
    EXPECT_EQ(store->suggestions()->suggestions.last().id, QStringLiteral("s-4999"));
    EXPECT_EQ(store->suggestions()->suggestions.last().title, QStringLiteral("Keep rule number 4999 in mind"));

    ScriptedHttpServer broken;
    // A cut-off JSON body gives a "not valid JSON" error, and the earlier list of 5000 stays.
    broken.respond(200, "{\"suggestions\": [");
    client = std::make_shared<RelayClient>(broken.baseUrl(), token);
    await(store->loadSuggestions());
    ASSERT_TRUE(store->errorMessage());
    EXPECT_TRUE(store->errorMessage()->contains(QStringLiteral("not valid JSON"))) << store->errorMessage()->toStdString();
    ASSERT_TRUE(store->suggestions());
    EXPECT_EQ(store->suggestions()->suggestions.size(), 5000) << "a failed load keeps the old list";

    // Valid JSON without counts is refused as well, with the missing field named.
    broken.respond(200, "{\"suggestions\": []}");
    await(store->loadSuggestions());
    EXPECT_TRUE(store->errorMessage()->contains(QStringLiteral("\"counts\" is missing"))) << store->errorMessage()->toStdString();
}
