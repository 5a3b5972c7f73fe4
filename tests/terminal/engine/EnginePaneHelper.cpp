// A program run with our terminal engine as its terminal, for recording what it prints when our
// engine, not another terminal, answers its questions: a TerminalSurface of 24 x 80 that reports
// the drawer's colours (black text on white) and a cell size, copying every byte the program
// prints, unchanged, to the recording. record_screens.py drives it with lines on standard input:
//   key NAME      a key: Enter, Tab, Escape, Up, Down, Left, Right, Backspace, or C-x (Ctrl+letter)
//   text HEX      text typed (UTF-8, in hex)
//   screen?       answered with "screen JSON-STRING", the screen's text
//   quit          ends the helper (and the program, if it still runs)
// and tells of what happens on standard output: "out" after each block the program printed has
// been drawn, "ended CODE SIGNAL" once the program ended and all it printed has been drawn.
//
//     engine_pane_helper RECORDING -- PROGRAM [ARGUMENTS...]

#include "terminal/TerminalSurface.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kRows = 24;
constexpr int kCols = 80;
// A cell of the drawer's monospace font at its usual size.
constexpr QSize kCellPixels(9, 18);

void say(const QByteArray &line)
{
    QByteArray bytes = line + '\n';
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(1, at, size_t(left));
        if (n <= 0)
            return;
        at += n;
        left -= n;
    }
}

bool sendNamedKey(TerminalSurface &surface, const QByteArray &name)
{
    static const QHash<QByteArray, int> keys{{"Enter", Qt::Key_Return}, {"Tab", Qt::Key_Tab},
                                              {"Escape", Qt::Key_Escape}, {"Up", Qt::Key_Up},
                                              {"Down", Qt::Key_Down}, {"Left", Qt::Key_Left},
                                              {"Right", Qt::Key_Right}, {"Backspace", Qt::Key_Backspace}};
    if (const auto it = keys.find(name); it != keys.end())
        return surface.sendKey(*it, Qt::NoModifier);
    if (name.size() == 3 && name.startsWith("C-") && name[2] >= 'a' && name[2] <= 'z')
        return surface.sendKey(Qt::Key_A + (name[2] - 'a'), Qt::ControlModifier);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || args[2] != QLatin1String("--")) {
        std::fprintf(stderr, "usage: %s RECORDING -- PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    QFile recording(args[1]);
    if (!recording.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[1]));
        return 1;
    }

    TerminalSurface surface(kRows, kCols);
    surface.setReportedColors(Qt::black, Qt::white);
    surface.setCellPixelSize(kCellPixels);
    surface.outputHook = [&](const QByteArray &block) {
        recording.write(block);
        recording.flush();
        say("out");
    };
    QObject::connect(&surface, &TerminalSurface::finished, [](int code, int signal) {
        say("ended " + QByteArray::number(code) + ' ' + QByteArray::number(signal));
    });
    if (!surface.start(args[3], args.mid(4), QProcessEnvironment::systemEnvironment().toStringList(),
                       QString(), kRows, kCols)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(args[3]));
        return 1;
    }

    QByteArray input;
    QSocketNotifier commands(0, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false);
            app.quit();
            return;
        }
        input.append(buffer, n);
        for (qsizetype end; (end = input.indexOf('\n')) >= 0;) {
            const QByteArray line = input.left(end);
            input.remove(0, end + 1);
            if (line == "screen?") {
                const QByteArray text = QJsonDocument(QJsonArray{surface.screenText()}).toJson(QJsonDocument::Compact);
                say("screen " + text.mid(1, text.size() - 2));
            } else if (line.startsWith("key ")) {
                if (!sendNamedKey(surface, line.mid(4)))
                    std::fprintf(stderr, "no such key: %s\n", line.mid(4).constData());
            } else if (line.startsWith("text ")) {
                surface.send(QByteArray::fromHex(line.mid(5)));
            } else if (line == "quit") {
                app.quit();
            }
        }
    });
    return app.exec();
}
