#include "CaptureFixtures.h"
#include "agents/AgentLocator.h"
#include "relay/RelayClient.h"
#include "terminal/TerminalShell.h"
#include "terminal/views/TerminalRepresentable.h"

#include "support/FakeAgents.h"
#include "support/Quiet.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"
#include "terminal/TerminalSession.h"
#include "terminal/views/CapturingTerminalView.h"
#include "terminal/views/SyncBadge.h"
#include "terminal/TerminalSurface.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using AutoRun = TerminalShell::AutoRun;
using capture_fixtures::captured;
using capture_fixtures::localPipeline;

class CapturingTerminal : public testing::Test {
protected:
    void SetUp() override
    {
        fake_agents::useShell("/bin/sh");
        fake_agents::writeProfile();
        window.resize(460, 300);
        window.show();
    }

    static bool screenShows(TerminalRepresentable *terminal, const QString &text, int ms = testing_support::kPatienceMs)
    {
        return QTest::qWaitFor([&] { return terminal->terminalView()->surface()->screenText().contains(text); }, ms);
    }

    TerminalRepresentable *make(const TerminalPipelinePtr &pipeline, std::optional<AutoRun> autoRun,
                                const QString &folder, bool active = true)
    {
        // The shell goes with its view here: taking the view down ends it.
        auto *shell = new TerminalShell(pipeline, AgentLocator::shared().interactiveShell(), folder, autoRun);
        auto *terminal = new TerminalRepresentable(shell, active, &window);
        shell->setParent(terminal);
        terminal->resize(window.size());
        terminal->show();
        return terminal;
    }

    /// A file of numbered lines, far more than a terminal buffers; gives what the terminal shows
    /// of it (each line feed as CR LF).
    QString writeFlood(const QString &name, QByteArray *asPrinted)
    {
        QByteArray content;
        for (int i = 0; i < 100000; ++i)
            content += "line " + QByteArray::number(i).rightJustified(6, '0') + " of the flood to capture\n";
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        *asPrinted = content.replace("\n", "\r\n");
        return name;
    }

    /// Small marks, so that a few megabytes are a flood (though above the largest block the
    /// terminal hands on, a few hundred kilobytes).
    static TerminalPipeline::Options smallMarks()
    {
        TerminalPipeline::Options options;
        options.highWaterBytes = 1024 * 1024;
        options.lowWaterBytes = 512 * 1024;
        options.maxBatchBytes = 64 * 1024;
        options.maxPendingBytes = 2 * 1024 * 1024;
        return options;
    }
    /// The largest block the terminal hands on at once, with room to spare.
    static constexpr qint64 kLargestBlock = 512 * 1024;

    QWidget window;
    QTemporaryDir folder;
};

// The flood is printed by a command that ends by printing DONE-42 (the typed line shows the sum
// unworked), so the screen tells when the shell got to the end.
const QString kFloodThenDone = QStringLiteral("; echo DONE-$((6*7))");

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
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));
    const QString sessionId = *pipeline->sessionId();
    EXPECT_TRUE(terminal->terminalView()->hasFocus()) << "the active terminal in a visible window takes the keyboard";

    delete terminal;   // taken down: last upload, session closed, shell terminated
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));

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

// Reads from the terminal end wherever the pseudo-terminal's buffer did, often in the middle of a
// character: the relay must still hold the text exactly as printed.
TEST_F(CapturingTerminal, NonAsciiOutputIsStoredByTheRelayExactlyAsPrinted)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), token));

    // CJK (3 bytes), emoji (4 bytes), combining marks and accented Latin (2 bytes), so every way
    // of cutting a character comes up.
    const QByteArray pieces[] = {"\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "e\xCC\x81", "\xC3\xA9",
                                 "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xED\x95\x9C", "a\xCC\x8A\xCC\xA3"};
    QByteArray content;
    for (int line = 0; content.size() < 2 * 1024 * 1024; ++line) {
        content += QByteArray::number(line) + ' ';
        for (int i = 0; i < 20 + line % 17; ++i)
            content += pieces[(line + i) % std::size(pieces)];
        content += '\n';
    }
    QFile file(folder.filePath("unicode.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    const QByteArray printed = QByteArray(content).replace("\n", "\r\n");

    TerminalRepresentable *terminal = make(pipeline, AutoRun{"cat unicode.txt" + kFloodThenDone, true}, folder.path());
    ASSERT_TRUE(screenShows(terminal, "DONE-42", 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));
    const QString sessionId = *pipeline->sessionId();
    delete terminal;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->sessionId().has_value(); }, 20000));

    const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + sessionId, {}, token);
    ASSERT_EQ(status, 200);
    QByteArray output;
    for (const QJsonValue &chunk : QJsonDocument::fromJson(body).object()["chunks"].toArray())
        if (chunk["stream"].toString() == "output")
            output += chunk["data"].toString().toUtf8();
    EXPECT_FALSE(output.contains("\xEF\xBF\xBD")) << "no character was cut in two";
    EXPECT_TRUE(output.contains(printed)) << "the whole file, byte for byte";
}

// The tail of a burst reaches the relay while the terminal sits idle: no later capture and no end
// of the session is needed to send what was captured while an upload was under way.
TEST_F(CapturingTerminal, ABurstsTailReachesTheRelayWhileTheTerminalIsIdle)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), token));
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"seq 1 200000; echo MA''RK", true}, folder.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10000));
    const QString sessionId = *pipeline->sessionId();

    QByteArray output;
    const auto stored = [&] {
        const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + sessionId, {}, token);
        output.clear();
        for (const QJsonValue &chunk : QJsonDocument::fromJson(body).object()["chunks"].toArray())
            if (chunk["stream"].toString() == "output")
                output += chunk["data"].toString().toUtf8();
        return status == 200 && output.contains("MARK\r\n");
    };
    EXPECT_TRUE(QTest::qWaitFor(stored, 60000)) << "the marker never reached the relay";
    ASSERT_TRUE(pipeline->sessionId().has_value()) << "the session is still open";
    QByteArray lines;
    for (int n = 1; n <= 200000; ++n)
        lines += QByteArray::number(n) + "\r\n";
    EXPECT_TRUE(output.contains(lines + "MARK\r\n")) << "every line, in order, then the marker";
    delete terminal;
}

TEST_F(CapturingTerminal, KeysTypedAfterTheShellExitedAreNotCapturedAsInput)
{
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"exit", true}, folder.path());
    CapturingTerminalView *view = terminal->terminalView();
    QSignalSpy finished(view->surface(), &TerminalSurface::finished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, testing_support::kPatienceMs));
    ASSERT_FALSE(view->surface()->isRunning());

    QTest::keyClicks(view, "ls");
    QTest::keyClick(view, Qt::Key_Return);
    view->typeText("echo never-written\r");
    EXPECT_EQ(captured(pipeline, "input"), QStringList{"exit\n"}) << "only what the shell was sent";
    delete terminal;
}

// The application's locale variables for the length of a test.
class LocaleVariables {
public:
    LocaleVariables()
    {
        for (const char *name : kNames)
            m_saved.append(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    }
    ~LocaleVariables()
    {
        for (int i = 0; i < 3; ++i)
            set(kNames[i], m_saved.at(i));
    }
    static void set(const char *name, const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    static constexpr const char *kNames[3] = {"LC_ALL", "LC_CTYPE", "LANG"};

private:
    QList<std::optional<QByteArray>> m_saved;
};

// Locale names as `locale -a` lists them: the codeset lower case and without its hyphen.
QString normalisedLocale(const QString &name)
{
    const qsizetype dot = name.indexOf(u'.');
    return dot < 0 ? name : name.left(dot) + name.mid(dot).toLower().remove(u'-');
}

QStringList installedLocales()
{
    QProcess list;
    list.start("locale", {"-a"});
    list.waitForFinished(10000);
    return QString::fromLocal8Bit(list.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

struct LocaleCase {
    const char *name;
    std::optional<QByteArray> lcAll, lcCtype, lang;
    QString expected;   // empty: the user's LANG as set here
};
void PrintTo(const LocaleCase &c, std::ostream *os) { *os << c.name; }

class ChildLocale : public testing::TestWithParam<LocaleCase> {};

TEST_P(ChildLocale, IsAUtf8LocaleInstalledHereTheUsersOwnWhenItIsOne)
{
    LocaleVariables restore;
    const LocaleCase &c = GetParam();
    LocaleVariables::set("LC_ALL", c.lcAll);
    LocaleVariables::set("LC_CTYPE", c.lcCtype);
    LocaleVariables::set("LANG", c.lang);
    const QString chosen = Pty::childLocale();
    EXPECT_EQ(chosen, c.expected);
    EXPECT_TRUE(installedLocales().contains(normalisedLocale(chosen)))
        << chosen.toStdString() << " is not in locale -a: " << installedLocales().join(' ').toStdString();
    EXPECT_TRUE(Pty::defaultEnvironment().contains("LANG=" + chosen));
}

// This machine has C.utf8 only (Debian's default images have no en_US.UTF-8).
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildLocale,
    testing::Values(LocaleCase{"missing_locale_falls_back", std::nullopt, std::nullopt, "en_US.UTF-8", "C.UTF-8"},
                    LocaleCase{"users_own_kept", std::nullopt, std::nullopt, "C.utf8", "C.utf8"},
                    LocaleCase{"not_utf8", std::nullopt, std::nullopt, "POSIX", "C.UTF-8"},
                    LocaleCase{"nothing_set", std::nullopt, std::nullopt, std::nullopt, "C.UTF-8"},
                    LocaleCase{"lc_all_first", "C", std::nullopt, "C.utf8", "C.UTF-8"},
                    LocaleCase{"lc_ctype_before_lang", std::nullopt, "C.UTF-8", "de_DE.UTF-8", "C.UTF-8"},
                    LocaleCase{"misspelt", std::nullopt, std::nullopt, "C.UTF-9", "C.UTF-8"}),
    [](const testing::TestParamInfo<LocaleCase> &info) { return std::string(info.param.name); });

// The user's character type reaches the terminal's child under its own name, LC_CTYPE, when it is
// one the terminal speaks.
TEST(ChildEnvironment, CarriesTheUsersCharacterTypeWhenItIsUtf8)
{
    LocaleVariables restore;
    const auto ctypeEntries = [] {
        return Pty::defaultEnvironment().filter(QRegularExpression(QStringLiteral("^LC_C?TYPE=")));
    };
    qputenv("LC_CTYPE", "C.UTF-8");
    EXPECT_EQ(ctypeEntries(), QStringList{QStringLiteral("LC_CTYPE=C.UTF-8")});
    qputenv("LC_CTYPE", "POSIX");
    EXPECT_EQ(ctypeEntries(), QStringList{}) << "the terminal speaks UTF-8 only";
}

// Where the application's own locale is not installed, the shell still reads typed UTF-8 as
// characters (in the C locale readline took its bytes as Meta keys and ran something else).
TEST_F(CapturingTerminal, TypedNonAsciiRunsAsTypedWhereTheUsersLocaleIsNotInstalled)
{
    LocaleVariables restore;
    qunsetenv("LC_ALL");
    qunsetenv("LC_CTYPE");
    qputenv("LANG", "en_US.UTF-8");
    ASSERT_FALSE(installedLocales().contains("en_US.utf8")) << "this test needs a machine without en_US.UTF-8";
    fake_agents::useShell("/bin/bash");
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal = make(pipeline, std::nullopt, folder.path());
    CapturingTerminalView *view = terminal->terminalView();
    TerminalSurface *surface = view->surface();
    ASSERT_TRUE(screenShows(terminal, "$")) << surface->screenText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->echoEnabled(); }, testing_support::kPatienceMs)) << "bash's line editor";
    for (const QString &key : {QStringLiteral("e"), QStringLiteral("c"), QStringLiteral("h"), QStringLiteral("o"),
                               QStringLiteral(" "), QStringLiteral("h"), QString::fromUtf8("\xC3\xA9"),
                               QStringLiteral("l"), QStringLiteral("l"), QStringLiteral("o"),
                               QStringLiteral("-"), QStringLiteral("\u4E2D")})
        view->typeText(key);
    view->typeText("\r");
    ASSERT_TRUE(screenShows(terminal, QString::fromUtf8("\nh\xC3\xA9llo-\xE4\xB8\xAD"))) << surface->screenText().toStdString();
    view->typeText("echo \"[$LANG]\"\r");
    ASSERT_TRUE(screenShows(terminal, "\n[C.UTF-8]")) << surface->screenText().toStdString();
    delete terminal;
}

TEST_F(CapturingTerminal, AnInstallerIsTypedWithoutPressingEnter)
{
    auto pipeline = localPipeline();
    const QString marker = folder.filePath("ran");
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"touch " + marker, false}, folder.path());
    // A witness started alongside, whose command is run: once its output shows, a shell given
    // the installer's line with Enter would have run it as well.
    TerminalRepresentable *witness = make(localPipeline(), AutoRun{"echo witness-$((6*7))", true}, folder.path());
    ASSERT_TRUE(screenShows(terminal, "touch " + marker));
    ASSERT_TRUE(screenShows(witness, "witness-42"));
    EXPECT_FALSE(QFile::exists(marker)) << "the user reads it and presses Enter";
    EXPECT_EQ(captured(pipeline, "input"), QStringList{"touch " + marker});
    delete witness;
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->echoEnabled(); }, testing_support::kPatienceMs))
        << "the line editor reads with echo off; what it reads must still be captured";
    // The command starts at once and turns echo off: the mode that counts is the one the keys met.
    QTest::keyClicks(view, "ask-secret");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screenShows(terminal, "Password:")) << surface->screenText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->echoEnabled(); }, testing_support::kPatienceMs));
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

// A prompt that reads key by key with echo off and writes a star for each key, as sudo with
// password feedback does.
const QByteArray kStarredPrompt = "exec python3 -c '\n"
                                  "import os, sys, termios\n"
                                  "old = termios.tcgetattr(0)\n"
                                  "new = termios.tcgetattr(0)\n"
                                  "new[3] &= ~(termios.ECHO | termios.ICANON)\n"
                                  "termios.tcsetattr(0, termios.TCSANOW, new)\n"
                                  "os.write(1, sys.argv[1].encode())\n"
                                  "pw = b\"\"\n"
                                  "while True:\n"
                                  "    c = os.read(0, 1)\n"
                                  "    if c in (b\"\\r\", b\"\\n\"):\n"
                                  "        break\n"
                                  "    pw += c\n"
                                  "    os.write(1, b\"*\")\n"
                                  "termios.tcsetattr(0, termios.TCSANOW, old)\n"
                                  "print()\n"
                                  "print(\"secret length\", len(pw))\n"
                                  "' \"$@\"\n";

struct SecretPromptCase {
    const char *name;
    QString command;   // typed at bash's prompt
    QString prompt;    // what the screen shows when the secret is asked for
};
void PrintTo(const SecretPromptCase &c, std::ostream *os) { *os << c.name; }

class SecretPrompt : public CapturingTerminal, public testing::WithParamInterface<SecretPromptCase> {};

TEST_P(SecretPrompt, WhatIsTypedThereIsNotCapturedAndTheLineEditorStillIs)
{
    fake_agents::useShell("/bin/bash");
    fake_agents::writeScript("starred", kStarredPrompt);
    fake_agents::writeScript("ask-getpass", "exec python3 -c 'import getpass; pw = getpass.getpass(\"Password: \"); "
                                            "print(\"secret length\", len(pw))'\n");
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal = make(pipeline, std::nullopt, folder.path());
    CapturingTerminalView *view = terminal->terminalView();
    TerminalSurface *surface = view->surface();
    ASSERT_TRUE(screenShows(terminal, "$")) << surface->screenText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->echoEnabled(); }, testing_support::kPatienceMs)) << "bash's line editor";

    view->typeText(GetParam().command + "\r");
    // The prompt on the cursor's line (the command line that asked for it shows its text too).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !surface->echoEnabled() && surface->rowText(surface->cursor().y()) == GetParam().prompt; }, testing_support::kPatienceMs))
        << surface->screenText().toStdString();
    QTest::keyClicks(view, "9w9w9");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screenShows(terminal, "secret length 5")) << surface->screenText().toStdString();
    // Back at bash's line editor, which reads key by key with echo off: its keys are captured.
    QTest::keyClicks(view, "echo typed-keys");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screenShows(terminal, "\ntyped-keys"));

    const QStringList inputs = captured(pipeline, "input");
    const QString all = inputs.join("");
    EXPECT_TRUE(all.contains(GetParam().command + "\r")) << all.toStdString();
    EXPECT_TRUE(all.contains("echo typed-keys\r")) << all.toStdString();
    EXPECT_FALSE(inputs.contains("9")) << all.toStdString();
    EXPECT_FALSE(inputs.contains("w")) << all.toStdString();
    EXPECT_EQ(all.count("\r"), 2) << "the Return that ends the secret is part of it";
    delete terminal;
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, SecretPrompt,
    testing::Values(SecretPromptCase{"read_s", "read -s -p 'Password: ' pw; echo; echo \"secret length ${#pw}\"",
                                     "Password:"},
                    SecretPromptCase{"python_getpass", "ask-getpass", "Password:"},
                    SecretPromptCase{"sudo_style_with_feedback", "starred '[sudo] password for tester: '",
                                     "[sudo] password for tester:"},
                    SecretPromptCase{"starred_passphrase", "starred 'Enter passphrase for key /tmp/k: '",
                                     "Enter passphrase for key /tmp/k:"}),
    [](const testing::TestParamInfo<SecretPromptCase> &info) { return std::string(info.param.name); });

// The mode that counts is the one the bytes met: a program that switches to a password prompt as
// soon as it has read a line must not make that line (read before the switch) a secret.
TEST_F(CapturingTerminal, ThePasswordCheckIsMadeBeforeTheBytesAreWritten)
{
    fake_agents::writeScript("ask-name", "exec python3 -c 'import getpass; input(\"Name: \"); "
                                         "getpass.getpass(\"Password: \")'\n");
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"ask-name", true}, folder.path());
    CapturingTerminalView *view = terminal->terminalView();
    TerminalSurface *surface = view->surface();
    ASSERT_TRUE(screenShows(terminal, "Name:")) << surface->screenText().toStdString();
    ASSERT_TRUE(surface->echoEnabled());

    // Each block reaches the capture only once the program has taken it and, for the line's end,
    // switched to its password prompt: a check made now would find echo off and whole lines.
    TerminalSession *session = terminal->shell()->session();
    const auto capture = session->onInput;
    session->onInput = [&](const QByteArray &bytes) {
        if (bytes == "\r") {
            QElapsedTimer waited;
            waited.start();
            while (surface->echoEnabled() && waited.elapsed() < testing_support::kPatienceMs)
                QThread::usleep(1000);
            EXPECT_FALSE(surface->echoEnabled()) << "the program switched after reading the line";
        }
        capture(bytes);
    };
    QTest::keyClicks(view, "ann");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screenShows(terminal, "Password:"));
    EXPECT_EQ(captured(pipeline, "input"), (QStringList{"ask-name\n", "a", "n", "n", "\r"}));
    session->onInput = capture;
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
        }, testing_support::kPatienceMs));
    delete terminal;
}

TEST_F(CapturingTerminal, MouseAndFocusReportsAreCapturedAsInput)
{
    auto pipeline = localPipeline();
    TerminalRepresentable *terminal =
        make(pipeline, AutoRun{"printf '\\033[?1000h\\033[?1006h\\033[?1004h'; sleep 30", true}, folder.path());
    CapturingTerminalView *view = terminal->terminalView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->surface()->reportsMouse(); }, testing_support::kPatienceMs));
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
    view->clearFocus();
    const auto capturedAll = [&] { return captured(pipeline, "input").join(""); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return capturedAll().contains("\x1b[<0;1;1M\x1b[<0;1;1m\x1b[O"); },
                                testing_support::kPatienceMs))
        << capturedAll().toStdString();
    delete terminal;
}

TEST_F(CapturingTerminal, TakenDownBeforeTheCommandIsDueNothingIsTyped)
{
    auto pipeline = localPipeline();
    QPointer<TerminalRepresentable> terminal = make(pipeline, AutoRun{"echo too-late", true}, folder.path());
    // A witness made just after with the same delay: once it has typed, the other's command was due.
    auto witnessPipeline = localPipeline();
    TerminalRepresentable *witness = make(witnessPipeline, AutoRun{"echo witness", true}, folder.path());
    QPointer<CapturingTerminalView> view = terminal->terminalView();
    delete terminal;
    EXPECT_FALSE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return captured(witnessPipeline, "input").contains("echo witness\n"); }, 10000));
    EXPECT_TRUE(captured(pipeline, "input").isEmpty());
    delete witness;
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

namespace {

TEST_F(CapturingTerminal, ARelayThatLagsHoldsTheShellBackAndEveryByteArrivesInOrder)
{
    ScriptedHttpServer relay;
    capture_fixtures::lagFirstUpload(relay);
    const TerminalPipeline::Options options = smallMarks();
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")),
                                             options);
    qint64 largestBacklog = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        largestBacklog = std::max(largestBacklog, pipeline->backlogBytes());
    });
    sampler.start(1);

    QByteArray printed;
    const QString flood = writeFlood("flood.txt", &printed);
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"cat " + flood + kFloodThenDone, true}, folder.path());
    TerminalSurface *surface = terminal->terminalView()->surface();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isHoldingBack(); }, 10000));
    EXPECT_TRUE(surface->isReadingPaused());
    const qint64 heldAt = pipeline->backlogBytes();
    // Watched for a while within the first upload's 4 seconds.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return pipeline->isHoldingBack() && pipeline->backlogBytes() == heldAt; }, 500))
        << "nothing is read while the terminal is held back";
    EXPECT_FALSE(surface->screenText().contains("DONE-42")) << "cat waits on its writes";

    ASSERT_TRUE(screenShows(terminal, "DONE-42", 30000)) << surface->screenText().toStdString();
    delete terminal;   // taken down: the rest is sent, the session closed
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->sessionId().has_value(); }, 10000));
    sampler.stop();

    EXPECT_EQ(pipeline->droppedBytes(), 0);
    EXPECT_FALSE(pipeline->lastError());
    EXPECT_LE(largestBacklog, options.highWaterBytes + kLargestBlock) << "memory stays bounded";
    QString output;
    qint64 seq = 0;
    for (const RecordedRequest &request : relay.requests()) {
        if (!request.target.endsWith("/events"))
            continue;
        const QJsonArray chunks = QJsonDocument::fromJson(request.body).object().value("chunks").toArray();
        for (const QJsonValue &chunk : chunks) {
            EXPECT_EQ(chunk["seq"].toInteger(), ++seq) << "every chunk once, in order";
            if (chunk["stream"].toString() == "output")
                output += chunk["data"].toString();
        }
    }
    EXPECT_TRUE(output.contains(QString::fromUtf8(printed))) << "the whole file, as printed, in one piece";
}

TEST_F(CapturingTerminal, AFailingRelayDoesNotHoldTheShellBackAndTheLossIsShown)
{
    ScriptedHttpServer relay;
    relay.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions")
            return ScriptedResponse{201, R"({"id":"s1","started_at":"2026-01-01T00:00:00Z"})"};
        return ScriptedResponse{503, R"({"error":{"message":"relay busy"}})"};
    });
    TerminalPipeline::Options options = smallMarks();
    options.maxPendingBytes = 1024 * 1024;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")),
                                             options);
    QByteArray printed;
    const QString flood = writeFlood("flood.txt", &printed);
    TerminalRepresentable *terminal = make(pipeline, AutoRun{"cat " + flood + kFloodThenDone, true}, folder.path());
    TerminalSurface *surface = terminal->terminalView()->surface();

    ASSERT_TRUE(screenShows(terminal, "DONE-42", 30000)) << "the shell runs to the end while the relay fails";
    EXPECT_FALSE(pipeline->isHoldingBack());
    EXPECT_FALSE(surface->isReadingPaused());
    EXPECT_EQ(pipeline->lastError(), QStringLiteral("relay busy"));
    EXPECT_GT(pipeline->droppedBytes(), 0);
    // The queue is bounded; an upload under way carries at most one batch (or one larger block)
    // besides.
    EXPECT_LE(pipeline->backlogBytes(), options.maxPendingBytes + std::max(options.maxBatchBytes, kLargestBlock));
    const QString badge = SyncBadge::textFor(pipeline->sessionId(), pipeline->lastError(), pipeline->droppedBytes());
    EXPECT_TRUE(badge.startsWith("NOT SYNCING (")) << badge.toStdString();
    EXPECT_TRUE(badge.contains("DROPPED")) << badge.toStdString();
    delete terminal;
}

} // namespace
