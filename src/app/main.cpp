#include "platform/QuitSignals.h"
#include "app/OrvantaDesktopApp.h"

#include <QApplication>
#include <QSettings>

int main(int argc, char *argv[])
{
    OrvantaDesktopApp::choosePlatform();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvanta"));
    OrvantaDesktopApp::applyLightAppearance();

    // SIGTERM, SIGINT and SIGHUP quit like the window's close button, so the quit hooks run.
    QuitSignals quitSignals;
    OrvantaDesktopApp desktop;
    desktop.show();
    application.exec();
    return 0;
}
