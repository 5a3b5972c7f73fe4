/*
 * Tests how loginShell picks the shell to run and how the password-entry rules classify a
 * terminal's state. The first two tests set SHELL through fake_agents::useShell and expect an
 * executable regular file named there to win, otherwise this account's passwd shell if it is an
 * executable file, otherwise /bin/sh. Two parameterised tables then check isPasswordEntry over
 * echo, line mode and the text before the cursor, and endsWithPasswordPrompt over sample prompts.
 */
#include "platform/LoginShell.h"
#include "terminal/PasswordEntry.h"

#include "support/FakeAgents.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace {

QString passwdShell()
{
    // Returns an empty string when the account has no passwd entry or no shell field. QFileInfo
    // then finds it not executable, so the test expects /bin/sh.
    const passwd *entry = getpwuid(getuid());
    return entry && entry->pw_shell ? QString::fromLocal8Bit(entry->pw_shell) : QString();
}

TEST(LoginShell, AnExecutableShellVariableWins)
{
    const QString script = fake_agents::writeScript("my-shell", "exit 0\n");
    fake_agents::useShell(script);
    EXPECT_EQ(loginShell(), script);
}

TEST(LoginShell, OtherwiseThePasswdShellThenBinSh)
{
    const QString fromPasswd = passwdShell();
    // The expectation is derived from this machine's passwd entry, so the test holds whatever
    // shell the account has.
    const QString expected = QFileInfo(fromPasswd).isExecutable() && QFileInfo(fromPasswd).isFile()
        ? fromPasswd
        : QStringLiteral("/bin/sh");
    // In turn: a path that does not exist, a bare name (the test expects it not to be looked up on
    // PATH), an empty value, and a directory.
    for (const QString &unusable : {QStringLiteral("/nonexistent/zsh"), QStringLiteral("zsh"), QString(),
                                    fake_agents::home()}) {
        fake_agents::useShell(unusable);
        EXPECT_EQ(loginShell(), expected) << unusable.toStdString();
    }
    // A regular file made without execute permission, so it must be rejected even though it exists
    // and is a file.
    QFile plain(fake_agents::home() + "/not-executable");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    fake_agents::useShell(plain.fileName());
    EXPECT_EQ(loginShell(), expected);
    // With SHELL unset entirely, the same fallback applies.
    qunsetenv("SHELL");
    EXPECT_EQ(loginShell(), expected);
}

struct SecretCase {
    const char *name;
    bool echo;
    // std::nullopt stands for a line mode that cannot be told.
    std::optional<bool> canonical;
    bool secret;
    QString beforeCursor = QStringLiteral("$ ");
};
// Makes gtest show the case's name, not its bytes, in test names and failures.
void PrintTo(const SecretCase &c, std::ostream *os) { *os << c.name; }

class PasswordEntryRule : public testing::TestWithParam<SecretCase> {};

TEST_P(PasswordEntryRule, OnlyEchoOffLineInputIsSecret)
{
    EXPECT_EQ(isPasswordEntry(GetParam().echo, GetParam().canonical, GetParam().beforeCursor), GetParam().secret);
}

// Secret means echo is off and either line input is on or unknown, or the text before the cursor
// ends in a password prompt. For example, echo off and raw after "Password: ***" is secret, but
// echo off and raw after a shell line is not.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordEntryRule,
                         testing::Values(SecretCase{"cooked_line_input", true, true, false},
                                         SecretCase{"password_prompt", false, true, true},
                                         SecretCase{"line_editor_or_full_screen_program", false, false, false},
                                         SecretCase{"raw_with_echo", true, false, false},
                                         SecretCase{"line_mode_unknown_echo_off", false, std::nullopt, true},
                                         SecretCase{"line_mode_unknown_echo_on", true, std::nullopt, false},
                                         SecretCase{"starred_prompt_key_by_key", false, false, true, "Password: ***"},
                                         SecretCase{"prompt_with_echo_on_is_not", true, false, false, "Password:"},
                                         SecretCase{"line_editor_after_its_prompt", false, false, false,
                                                    "ann@host:~$ echo hello"}));

struct PromptCase {
    const char *name;
    QString beforeCursor;
    bool prompt;
};
void PrintTo(const PromptCase &c, std::ostream *os) { *os << c.name; }

class PasswordPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(PasswordPrompt, IsRecognisedByTheTextBeforeTheCursor)
{
    EXPECT_EQ(endsWithPasswordPrompt(GetParam().beforeCursor), GetParam().prompt);
}

// A prompt is one of the words password, passphrase, PIN or passcode, in any case and as a whole
// word (so "Spinning:" fails), ending in ":" or "?". Only mask characters such as stars or bullets
// may follow it, so "Password: hunter2" is not a prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordPrompt,
    testing::Values(PromptCase{"plain", "Password:", true},
                    PromptCase{"sudo", "[sudo] password for ann:", true},
                    PromptCase{"sudo_with_stars_typed", "[sudo] password for ann: ******", true},
                    PromptCase{"passphrase", "Enter passphrase for key '/home/ann/.ssh/id_ed25519':", true},
                    PromptCase{"pin_upper_case", "Enter PIN: \u2022\u2022", true},
                    PromptCase{"password_upper_case", "PASSWORD:", true},
                    PromptCase{"again", "Password (again):", true},
                    PromptCase{"question", "Passcode?", true},
                    PromptCase{"shell_prompt", "ann@host:~$", false},
                    PromptCase{"typed_after_the_colon", "Password: hunter2", false},
                    PromptCase{"word_inside_another", "Spinning:", false},
                    PromptCase{"mentioned_in_a_sentence", "password changed. Continue", false},
                    PromptCase{"empty", "", false}));

} // namespace
