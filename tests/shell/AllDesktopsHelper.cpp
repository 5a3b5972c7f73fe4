// The application on an X server, for the test of the desktops its windows are on. Argument: the
// relay URL to use (one that does not answer, so nothing is launched). Prints "MAIN <window id>"
// once the main window is on screen. Each line "drawer" on standard input hides the terminal drawer
// and opens it again, then prints "DRAWER <window id>" once it is on screen.

#include "app/OrvantaDesktopApp.h"
#include "shell/views/RootView.h"
#include "terminal/views/TerminalDrawerController.h"

#include <QApplication>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

/// Prints "<what> <id>" once the window is on screen.
void announceWhenExposed(QWidget *window, const char *what)
{
    auto *poll = new QTimer(window);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, window, what] {
        if (!window->windowHandle() || !window->windowHandle()->isExposed())
            return;
        poll->deleteLater();
        std::printf("%s %llu\n", what, static_cast<unsigned long long>(window->winId()));
        std::fflush(stdout);
    });
    poll->start(20);
}

QWidget *drawerWindow()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String("terminalDrawer"))
            return window;
    }
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    if (argc < 2)
        return 2;
    QSettings().setValue(QStringLiteral("relayURL"), QString::fromLocal8Bit(argv[1]));

    OrvantaDesktopApp desktop;
    desktop.show();
    announceWhenExposed(desktop.window(), "MAIN");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        pending.append(buffer, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            if (pending.compare(0, end, "drawer") != 0)
                continue;
            desktop.drawer()->hide();
            desktop.drawer()->open([] { return new QWidget; }, TerminalDrawerController::Focus::leave);
            if (QWidget *drawer = drawerWindow())
                announceWhenExposed(drawer, "DRAWER");
        }
    });
    return application.exec();
}
