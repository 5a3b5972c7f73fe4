// The terminal session without any view: a real child on a pseudo-terminal, its screen model and
// the capture pipeline, driven only through the session.

#include "terminal/TerminalSession.h"

#include "CaptureFixtures.h"

#include "relay/RelayClient.h"
#include "support/Quiet.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"
#include "terminal/TerminalSurface.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The whole environment each child in this file starts with, through startShell: PATH so that sh
// finds cat and stty, TERM, and a UTF-8 locale.
const QStringList kEnvironment{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("TERM=xterm-256color"),
                               QStringLiteral("LANG=C.UTF-8")};

using capture_fixtures::captured;
using capture_fixtures::localPipeline;

// Polls the session's screen until it contains the text, up to ms; false on time-out, so callers
// can assert and print the screen.
bool screenShows(const TerminalSession &session, const QString &text, int ms = testing_support::kPatienceMs)
{
    // qWaitFor runs the event loop while it waits, which is what lets the session read the child
    // and update the surface at all.
    return QTest::qWaitFor([&] { return session.surface()->screenText().contains(text); }, ms);
}

// Runs the script through /bin/sh -c; the folder is handed to start() as given, a null string by
// default.
bool startShell(TerminalSession &session, const QString &script, const QString &folder = QString())
{
    return session.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, kEnvironment, folder);
}

// Gone, or a zombie nobody will run again.
bool processGone(qint64 pid)
{
    // A pid with no entry under /proc is taken as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The line reads "pid (name) state ...", and the name may itself hold ')' or spaces, so the
    // last ')' is looked for and the state is two bytes on: in "123 (cat) Z 1", ')' is at 8 and
    // 'Z' at 10.
    const qsizetype afterName = line.lastIndexOf(')');
    // A line without any ')' also counts as gone.
    return afterName < 0 || line.mid(afterName + 2, 1) == "Z";
}

TEST(TerminalSession, TheChildsOutputReachesTheScreenAndBothDirectionsAreCaptured)
{
    const TerminalPipelinePtr pipeline = localPipeline();
    TerminalSession session(pipeline);
    // The shell prints "printf" between bold on and bold off, then exec makes cat the child, which
    // copies every line it reads back to the terminal.
    ASSERT_TRUE(startShell(session, "printf 'from-\\033[1mprintf\\033[0m\\n'; exec cat"));
    ASSERT_TRUE(screenShows(session, "from-printf")) << session.surface()->screenText().toStdString();
    // Column 5 is the 'p' of "printf", just after the five cells of "from-".
    EXPECT_TRUE(session.surface()->cellAt(0, 5).bold) << "drawn, not just passed on";

    // A carriage return, as the Enter key sends; the terminal turns it into a newline for cat.
    session.typeText("typed-line\r");
    // The terminal's echo, then cat's copy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.surface()->screenText().count("typed-line") == 2; }, testing_support::kPatienceMs))
        << session.surface()->screenText().toStdString();

    // The input stream holds what was typed: one entry for the one call, carriage return included.
    EXPECT_EQ(captured(pipeline, "input"), QStringList{"typed-line\r"});
    // Output is captured in chunks of no fixed size, so they are joined before the two copies are
    // counted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return captured(pipeline, "output").join(QString()).count("typed-line") == 2; }, testing_support::kPatienceMs));
    // The terminal turned printf's "\n" into "\r\n" before the capture saw it.
    EXPECT_TRUE(captured(pipeline, "output").join(QString()).startsWith(QStringLiteral("from-\x1b[1mprintf\x1b[0m\r\n")))
        << "the bytes as the child wrote them, escapes and all";
}

TEST(TerminalSession, WhatIsTypedAtAPasswordPromptOrAfterTheChildEndedIsNotCaptured)
{
    const TerminalPipelinePtr pipeline = localPipeline();
    TerminalSession session(pipeline);
    // Echo goes off before the prompt and back on once the password is read; only its length is
    // printed, so the secret never reaches the screen, and a second read then takes a plain line.
    ASSERT_TRUE(startShell(session, "stty -echo; printf 'Password: '; read pw; stty echo; echo;"
                                    "echo \"secret length ${#pw}\"; read line; echo \"got $line\""));
    ASSERT_TRUE(screenShows(session, "Password:"));
    // The password goes in only once the surface itself reports echo off, not merely once the
    // prompt is on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session.surface()->echoEnabled(); }, testing_support::kPatienceMs));
    session.typeText("hunter2\r");
    ASSERT_TRUE(screenShows(session, "secret length 7")) << session.surface()->screenText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.surface()->echoEnabled(); }, testing_support::kPatienceMs));
    // Set up before the last line is typed: the script ends right after printing "got plain", and
    // a finished signal emitted before the spy existed would be missed.
    QSignalSpy finished(session.surface(), &TerminalSurface::finished);
    session.typeText("plain\r");
    ASSERT_TRUE(screenShows(session, "got plain"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, testing_support::kPatienceMs));

    // Typed after finished: no child is left to read it.
    session.typeText("after-the-end\r");
    // Neither the password, typed with echo off, nor the line typed after the end is in the
    // capture.
    EXPECT_EQ(captured(pipeline, "input"), QStringList{"plain\r"});
}

TEST(TerminalSession, EndingItClosesTheRelaySessionAndTerminatesTheChild)
{
    // A local relay for the pipeline to upload to; its token is also what the test reads the
    // stored session back with.
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    const TerminalPipelinePtr pipeline =
        TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), token));
    // Kept outside the block so the child can be looked for after the session is destroyed.
    qint64 pid = 0;
    {
        TerminalSession session(pipeline);
        // Printed before the relay session exists: kept until it does.
        ASSERT_TRUE(startShell(session, "echo first-words; exec cat"));
        pid = session.surface()->pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(screenShows(session, "first-words"));
        // The relay session must exist before the session is destroyed, so that destroying it has
        // one to close.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));
    }   // gone: ended as end() ends it
    // The pipeline, still held by the test, still knows the session id and reports that it is
    // ending.
    const QString sessionId = *pipeline->sessionId();
    EXPECT_TRUE(pipeline->isEnding());
    // processGone also accepts a zombie, so this holds whether or not the child has been reaped
    // yet.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, testing_support::kPatienceMs)) << "the child was terminated";
    // The id is cleared once the relay session has been closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));

    const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + sessionId, {}, token);
    ASSERT_EQ(status, 200);
    const QJsonObject stored = QJsonDocument::fromJson(body).object();
    EXPECT_FALSE(stored["ended_at"].isNull());
    QString output;
    // Only output chunks count; cat got no input, so the only output is the first echo.
    for (const QJsonValue &chunk : stored["chunks"].toArray())
        if (chunk["stream"].toString() == "output")
            output += chunk["data"].toString();
    // Exactly the line printed before the relay session existed, with the terminal's "\r\n".
    EXPECT_EQ(output, "first-words\r\n");
}

// While the relay stores more slowly than the child prints, the child waits on its writes; once
// the relay has caught up it goes on, and the relay gets every byte once, in order.
TEST(TerminalSession, ARelayThatLagsPausesTheChildsOutputAndItResumes)
{
    ScriptedHttpServer relay;
    capture_fixtures::lagFirstUpload(relay);
    // The flood below is 100000 lines of 36 bytes, about 3.6 MB, well past every size set here.
    TerminalPipeline::Options options;
    options.highWaterBytes = 1024 * 1024;
    options.lowWaterBytes = 512 * 1024;
    options.maxBatchBytes = 64 * 1024;
    options.maxPendingBytes = 2 * 1024 * 1024;
    const TerminalPipelinePtr pipeline =
        TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")), options);

    QTemporaryDir folder;
    QByteArray content;
    // Numbers padded to six digits keep every line the same 36 bytes long.
    for (int i = 0; i < 100000; ++i)
        content += "line " + QByteArray::number(i).rightJustified(6, '0') + " of the flood to capture\n";
    QFile file(folder.filePath("flood.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    TerminalSession session(pipeline);
    TerminalSurface *surface = session.surface();
    QList<bool> pauses;
    // Notes, at each change of the pipeline's hold, whether the surface's reading is paused at
    // that moment.
    QObject::connect(pipeline.get(), &TerminalPipeline::holdingBackChanged,
                     [&] { pauses.append(surface->isReadingPaused()); });
    // The marker's number is computed by the shell and printed only once cat has written the whole
    // file.
    ASSERT_TRUE(startShell(session, "cat flood.txt; echo DONE-$((6*7))", folder.path()));

    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isHoldingBack(); }, 10000));
    EXPECT_TRUE(surface->isReadingPaused());
    // The backlog at the moment of holding back: it must not grow while held.
    const qint64 heldAt = pipeline->backlogBytes();
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return pipeline->isHoldingBack() && pipeline->backlogBytes() == heldAt; }, 500))
        << "nothing is read while the terminal is held back";
    EXPECT_FALSE(surface->screenText().contains("DONE-42")) << "cat waits on its writes";

    // Up to 30 seconds: every byte of the flood has to pass through the lagging relay first.
    ASSERT_TRUE(screenShows(session, "DONE-42", 30000)) << surface->screenText().toStdString();
    // The last blocks may have filled the backlog again: reads resume once it has drained.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isHoldingBack(); }, 30000));
    EXPECT_FALSE(surface->isReadingPaused());
    // At least one hold and one release.
    ASSERT_GE(pauses.size(), 2);
    for (qsizetype i = 0; i < pauses.size(); ++i)
        EXPECT_EQ(pauses[i], i % 2 == 0) << "reads follow the pipeline: paused, resumed, ...";

    // Ending the session closes the relay session, after which its id is cleared.
    session.end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->sessionId().has_value(); }, 10000));
    // Not a byte was dropped, though the flood is larger than maxPendingBytes.
    EXPECT_EQ(pipeline->droppedBytes(), 0);
    QString output;
    qint64 seq = 0;
    // Rebuilds the output from every events upload; seq numbers run on from 1 across all uploads.
    for (const RecordedRequest &request : relay.requests()) {
        if (!request.target.endsWith("/events"))
            continue;
        for (const QJsonValue &chunk : QJsonDocument::fromJson(request.body).object().value("chunks").toArray()) {
            EXPECT_EQ(chunk["seq"].toInteger(), ++seq) << "every chunk once, in order";
            output += chunk["data"].toString();
        }
    }
    // replace turns content's line ends into the terminal's "\r\n" in place; contains rather than
    // equals because the marker line follows the file.
    EXPECT_TRUE(output.contains(QString::fromUtf8(content.replace("\n", "\r\n")))) << "the whole file, in one piece";
}

TEST(TerminalSession, WithoutAPipelineItRunsAndHandsTheBytesOnlyToItsCallbacks)
{
    // No pipeline: the callbacks are the only place the bytes go.
    TerminalSession session(nullptr);
    QByteArray output;
    QByteArray input;
    session.onOutput = [&](const QByteArray &block) { output += block; };
    session.onInput = [&](const QByteArray &bytes) { input += bytes; };
    ASSERT_TRUE(startShell(session, "exec cat"));
    session.typeText("alone\r");
    // Two copies: the terminal's echo and cat's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return output.count("alone") == 2; }, testing_support::kPatienceMs)) << output.toStdString();
    EXPECT_EQ(input, "alone\r");
    // Without a pipeline nothing holds reading back.
    EXPECT_FALSE(session.surface()->isReadingPaused());
}

} // namespace
