// What the terminal sends a program besides keys: pasted text, which no content may turn into
// commands or sequences, and the mouse and focus reports programs ask for.

#include "terminal/engine/TerminalSurface.h"
#include "support/Patience.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace {

QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

std::string shown(const QByteArray &bytes)
{
    return bytes.toPercentEncoding(" ~[];<>").toStdString();
}

// ---- Pasted text --------------------------------------------------------------------------------

struct PasteCase {
    const char *name;
    QString text;
    QByteArray expected; // what is sent without brackets
};

TEST(Paste, KeepsTextTabsAndLineEndsAndDropsEveryOtherControl)
{
    const PasteCase cases[] = {
        {"plain text", "ls -l", "ls -l"},
        {"line feeds become carriage returns", "a\nb\r\nc\rd", "a\rb\rc\rd"},
        {"tabs stay", "a\tb", "a\tb"},
        {"unicode stays", QString::fromUtf8("\xc3\xa9\xe4\xb8\xad\xf0\x9f\xa7\xaa"), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\xa7\xaa"},
        {"NBSP and soft hyphen are text", QString::fromUtf8("a\xc2\xa0" "b\xc2\xad"), "a\xc2\xa0" "b\xc2\xad"},
        {"escape", "a\x1b" "b", "ab"},
        {"closing bracket", "a\x1b[201~b", "a[201~b"},
        {"closing bracket joined by a removal", "note\x1b[20\x1b[201~1~\x15touch F\n", "note[20[201~1~touch F\r"},
        {"opening bracket", "\x1b[200~x", "[200~x"},
        {"NUL", QString(QChar(0)) + "x", "x"},
        {"every other C0 control", "<\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                                   "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f>",
         "<>"},
        {"DEL", "ab\x7f\x7f" "c", "abc"},
        {"C1 controls", QString::fromUtf8("<\xc2\x80\xc2\x85\xc2\x8d\xc2\x90\xc2\x9b\xc2\x9c\xc2\x9d\xc2\x9f>"), "<>"},
        {"C1 CSI from Latin-1", QString::fromLatin1("\x9b" "201~x"), "201~x"},
        {"a control between CR and LF", "a\r\x01\nb", "a\r\rb"},
        {"only controls", "\x1b\x03\x7f", ""},
    };
    for (const PasteCase &c : cases) {
        TerminalSurface t(3, 20);
        QByteArray input;
        t.inputHook = [&](const QByteArray &b) { input += b; };
        t.paste(c.text);
        EXPECT_EQ(input, c.expected) << c.name << ": sent " << shown(input);
        input.clear();
        t.feed("\x1b[?2004h"_b);
        t.paste(c.text);
        EXPECT_EQ(input, "\x1b[200~" + c.expected + "\x1b[201~") << c.name << " (bracketed): sent " << shown(input);
    }
}

// A real bash, which turns bracketed paste on itself, is given hostile pastes; none may run
// anything. Each would create its own file if it did. Once bash has shown what was pasted, the
// line is cancelled and a command typed: when its output shows, bash has read everything pasted
// before it.
TEST(Paste, NoPasteRunsACommandInARealBash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.filePath("home");
    ASSERT_TRUE(QDir().mkpath(home));
    TerminalSurface t(40, 200);
    QByteArray out;
    t.outputHook = [&](const QByteArray &b) { out += b; };
    const QStringList env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home, "INPUTRC=/dev/null",
                          "HISTFILE=/dev/null", "PS1=$ "};
    ASSERT_TRUE(t.start("/bin/bash", {"--noprofile", "--norc", "-i"}, env, dir.path()));
    const auto everything = [&] { return t.scrollbackLines().join('\n') + '\n' + t.screenText(); };
    const auto waitFor = [&](const QString &text) {
        return QTest::qWaitFor([&] { return everything().contains(text); }, testing_support::kPatienceMs);
    };
    // Readline turns bracketed paste on each time it starts reading a line.
    const auto reading = [&](const QByteArray &after = {}) {
        return QTest::qWaitFor([&] { return out.indexOf("\x1b[?2004h", std::max<qsizetype>(0, out.indexOf(after))) >= 0; },
                               testing_support::kPatienceMs);
    };
    ASSERT_TRUE(reading());
    out.clear();
    t.sendText("bind -v | grep bracketed\r");
    ASSERT_TRUE(waitFor("enable-bracketed-paste on")) << everything().toStdString();
    ASSERT_TRUE(reading("enable-bracketed-paste on"));

    const QString hostile[] = {
        "note\x1b[20\x1b[201~1~\x15touch FILE\n",
        "\x1b[201~touch FILE\n",
        "\x1b[201~\x15touch FILE\r",
        "\x1b[2\x1b[201~01~touch FILE\n",
        "\x1b[20\x1b[20\x1b[201~1~1~touch FILE\n",
        "\x1b\x1b[201~[201~touch FILE\n",
        "x\x1b[201~\x1b[201~\x1b[201~touch FILE\n",
        QString::fromUtf8("\xc2\x9b" "201~touch FILE\n"),
        QString::fromLatin1("\x9b" "201~\x15touch FILE\n"),
        "\x15touch FILE\n",
        "\x03touch FILE\n",
        "x\x1b\rtouch FILE\n",
        "\x1b" "Ptouch\x1b\\\x1b[20\x1b[201~1~touch FILE\n",
        "\x1b[20\x1b[201~1~\x0f\x0ftouch FILE\n", // operate-and-get-next
        "\x1b[20\x1b[201~1~\x04touch FILE",        // ends the shell at an empty line
        "echo one\ntouch FILE\n\x1b[201~\n",
    };
    for (int i = 0; i < int(std::size(hostile)); ++i) {
        const QString file = QStringLiteral("made%1").arg(i);
        t.paste(QString(hostile[i]).replace("FILE", file));
        // Cancelling before bash has read the paste would let the terminal throw it away.
        ASSERT_TRUE(waitFor("touch " + file)) << "case " << i << ":\n" << everything().toStdString();
        out.clear();
        t.send("\x03"_b);
        ASSERT_TRUE(reading()) << "case " << i;
        out.clear();
        const QString mark = QStringLiteral("mark-%1-done").arg(i);
        t.sendText(QStringLiteral("printf 'mark-%s-done\\n' %1\r").arg(i));
        ASSERT_TRUE(waitFor(mark)) << "case " << i << ": the shell ended or hangs:\n"
                                   << everything().toStdString() << "\nand "
                                   << (QFile::exists(QDir(dir.path()).filePath(file)) ? "ran" : "did not run")
                                   << " the command";
        EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(file)))
            << "case " << i << " ran a command: " << shown(hostile[i].toUtf8());
        ASSERT_TRUE(reading(mark.toUtf8())) << "case " << i;
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
    t.terminate();
}

} // namespace
