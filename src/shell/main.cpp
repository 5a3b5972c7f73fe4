/*
 * Starts the Qt application with its organization and application names set, then shows one empty
 * 320 by 480 window until the event loop ends.
 */
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvanta"));
    window.resize(320, 480);
    window.show();
    return app.exec();
}
