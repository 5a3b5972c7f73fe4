// The application with one sheet open, for the test that closes its main window the way a window
// manager does. Arguments: the relay URL to use (one that does not answer, so nothing is launched)
// and the sheet: "orchestrator", "settings" or "onboarding". Prints "READY <window id>" once the
// window and the sheet are on screen, then runs until the application quits.

#include "agents/views/OrchestratorView.h"
#include "app/OrvantaDesktopApp.h"
#include "auth/views/OnboardingView.h"
#include "shell/views/RootView.h"
#include "shell/views/SettingsView.h"

#include <QApplication>
#include <QDialog>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    if (argc < 3)
        return 2;
    QSettings().setValue(QStringLiteral("relayURL"), QString::fromLocal8Bit(argv[1]));
    const QString sheetName = QString::fromLocal8Bit(argv[2]);

    OrvantaDesktopApp desktop;
    desktop.show();
    RootView *root = desktop.window();
    if (sheetName == QLatin1String("orchestrator"))
        root->showOrchestrator();
    else if (sheetName == QLatin1String("settings"))
        root->showSettings();
    else
        root->showOnboarding();
    const auto sheet = [&]() -> QDialog * {
        if (sheetName == QLatin1String("orchestrator"))
            return root->findChild<OrchestratorView *>();
        if (sheetName == QLatin1String("settings"))
            return root->findChild<SettingsView *>();
        return root->findChild<OnboardingView *>();
    };

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, &ready, [&] {
        QDialog *open = sheet();
        if (!open || !open->windowHandle() || !open->windowHandle()->isExposed() || !root->windowHandle()
            || !root->windowHandle()->isExposed())
            return;
        ready.stop();
        std::printf("READY %llu\n", static_cast<unsigned long long>(root->winId()));
        std::fflush(stdout);
    });
    ready.start(20);
    return application.exec();
}
