#include "terminal/TerminalRepresentable.h"

#include "FakeAgents.h"
#include "support/RelayStandIn.h"
#include "terminal/CapturingTerminalView.h"
#include "terminal/engine/TerminalSurface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using AutoRun = TerminalRepresentable::AutoRun;

class CapturingTerminal : public testing::Test {
protected:
    void SetUp() override
    {
        fake_agents::useShell("/bin/sh");
        fake_agents::writeProfile();
        window.resize(460, 300);
        window.show();
    }

    // A pipeline whose session never opens keeps every capture in `pending` to look at.
    static TerminalPipelinePtr localPipeline()
    {
        return TerminalPipeline::create(std::make_shared<RelayClient>(QUrl("http://127.0.0.1:9/"), std::nullopt));
    }

    static QStringList captured(const TerminalPipelinePtr &pipeline, const QString &stream)
    {
        QStringList texts;
        for (const TerminalEventChunk &chunk : pipeline->pending())
            if (chunk.stream == stream)
                texts.append(chunk.data);
        return texts;
    }

    static bool screenShows(TerminalRepresentable *terminal, const QString &text, int ms = 8000)
    {
        return QTest::qWaitFor([&] { return terminal->terminalView()->surface()->screenText().contains(text); }, ms);
    }

    TerminalRepresentable *make(const TerminalPipelinePtr &pipeline, std::optional<AutoRun> autoRun,
                                const QString &folder, bool active = true)
    {
        auto *terminal = new TerminalRepresentable(pipeline, autoRun, folder, active, &window);
        terminal->resize(window.size());
        terminal->show();
        return terminal;
    }

    QWidget window;
    QTemporaryDir folder;
};

TEST_F(CapturingTerminal, RunsTheLoginShellInTheFolderAndTheRelayGetsBothDirections)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), token));

    const QString command = QStringLiteral("echo \"profile=$ORVANTA_PROFILE_READ dir=$(pwd)\"");
    QPointer<TerminalRepresentable> terminal = make(pipeline, AutoRun{command, true}, folder.path());
    ASSERT_TRUE(screenShows(terminal, "profile=yes dir=" + folder.path()))
        << terminal->terminalView()->surface()->screenText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 5000));
    const QString sessionId = *pipeline->sessionId();
    EXPECT_TRUE(terminal->terminalView()->hasFocus()) << "the active terminal in a visible window takes the keyboard";

    delete terminal;   // taken down: last upload, session closed, shell terminated
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->sessionId().has_value(); }, 8000));

    const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + sessionId, {}, token);
    ASSERT_EQ(status, 200);
    const QJsonObject session = QJsonDocument::fromJson(body).object();
    EXPECT_FALSE(session["ended_at"].isNull());
    QStringList inputs;
    QString output;
    qint64 seq = 0;
    for (const QJsonValue &chunk : session["chunks"].toArray()) {
        EXPECT_EQ(chunk["seq"].toInteger(), ++seq);
        if (chunk["stream"].toString() == "input")
            inputs.append(chunk["data"].toString());
        else
            output += chunk["data"].toString();
    }
    EXPECT_EQ(inputs, QStringList{command + "\n"}) << "the typed command is one input chunk";
    EXPECT_TRUE(output.contains("profile=yes dir=" + folder.path()));
}

TEST_F(CapturingTerminal, AnInstallerIsTypedWithoutPressingEnter)
{
    auto pipeline = localPipeline();
    const QString marker = folder.filePath("ran");
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"touch " + marker, false}, folder.path());
    ASSERT_TRUE(screenShows(terminal, "touch " + marker));
    QTest::qWait(800);
    EXPECT_FALSE(QFile::exists(marker)) << "the user reads it and presses Enter";
    EXPECT_EQ(captured(pipeline, "input"), QStringList{"touch " + marker});
    delete terminal;
}

TEST_F(CapturingTerminal, WhatIsTypedAtAPasswordPromptIsNotCaptured)
{
    // bash's line editor reads with echo off too; that typing is captured, the password is not.
    fake_agents::useShell("/bin/bash");
    fake_agents::writeScript("ask-secret", "printf 'Password: '\nstty -echo\nread pw\nstty echo\necho\n"
                                           "echo \"secret length ${#pw}\"\n");
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal = make(pipeline, std::nullopt, folder.path());
    CapturingTerminalView *view = terminal->terminalView();
    TerminalSurface *surface = view->surface();
    ASSERT_TRUE(screenShows(terminal, "$")) << surface->screenText().toStdString();  // trailing blanks are trimmed
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->echoEnabled(); }, 3000))
        << "the line editor reads with echo off; what it reads must still be captured";
    // The command starts at once and turns echo off: the mode that counts is the one the keys met.
    QTest::keyClicks(view, "ask-secret");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screenShows(terminal, "Password:")) << surface->screenText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->echoEnabled(); }, 3000));
    QTest::keyClicks(view, "hunter2");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screenShows(terminal, "secret length 7"));
    view->typeText("echo typed-by-the-program\r");
    ASSERT_TRUE(screenShows(terminal, "typed-by-the-program"));

    const QString inputs = captured(pipeline, "input").join("");
    EXPECT_TRUE(inputs.contains("ask-secret\r")) << inputs.toStdString();
    EXPECT_TRUE(inputs.contains("echo typed-by-the-program\r")) << inputs.toStdString();
    EXPECT_FALSE(inputs.contains("hunter2"));
    for (const QString &key : captured(pipeline, "input"))   // "ask-secret" has none of these keys
        EXPECT_FALSE(QStringList({"h", "u", "n", "2"}).contains(key)) << "not a single key of the password";
    for (const QString &output : captured(pipeline, "output"))
        EXPECT_FALSE(output.contains("hunter2"));
    delete terminal;
}

TEST_F(CapturingTerminal, TheEmulatorsOwnRepliesAreCapturedAsInput)
{
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"printf '\\033[6n'; sleep 1", true}, folder.path());
    const QRegularExpression report("\\x1b\\[\\d+;\\d+R");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const QString &input : captured(pipeline, "input"))
                if (report.match(input).hasMatch())
                    return true;
            return false;
        },
        5000));
    delete terminal;
}

TEST_F(CapturingTerminal, TakenDownBeforeTheCommandIsDueNothingIsTyped)
{
    auto pipeline = localPipeline();
    QPointer<TerminalRepresentable> terminal = make(pipeline, AutoRun{"echo too-late", true}, folder.path());
    QPointer<CapturingTerminalView> view = terminal->terminalView();
    delete terminal;
    EXPECT_FALSE(view);
    QTest::qWait(700);
    EXPECT_TRUE(captured(pipeline, "input").isEmpty());
}

TEST_F(CapturingTerminal, AnInactiveTerminalTypesItsCommandButDoesNotTakeTheKeyboard)
{
    auto pipeline = localPipeline();
    TerminalRepresentable *active = make(localPipeline(), std::nullopt, folder.path(), true);
    TerminalRepresentable *inactive = make(pipeline, AutoRun{"echo inactive-ran", true}, folder.path(), false);
    ASSERT_TRUE(screenShows(inactive, "inactive-ran"));
    EXPECT_FALSE(inactive->terminalView()->hasFocus());
    EXPECT_TRUE(active->terminalView()->hasFocus());

    active->setActive(false);
    inactive->setActive(true);
    EXPECT_TRUE(inactive->terminalView()->hasFocus());
    delete inactive;
    delete active;
}

} // namespace
