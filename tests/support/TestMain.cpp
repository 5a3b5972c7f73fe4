// The main() of every test executable: each process gets its own HOME and XDG folders, so tests
// running in parallel never share settings, configuration folders or the developer's own files.

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char *argv[])
{
    char pattern[] = "/tmp/orvanta-test-XXXXXX";
    const char *root = mkdtemp(pattern);
    if (!root)
        return 2;
    const QString home = QString::fromLocal8Bit(root);
    const auto set = [&](const char *name, const QString &sub) {
        const QString path = home + sub;
        QDir().mkpath(path);
        qputenv(name, path.toLocal8Bit());
    };
    set("HOME", QString());
    set("XDG_CONFIG_HOME", QStringLiteral("/.config"));
    set("XDG_DATA_HOME", QStringLiteral("/.local/share"));
    set("XDG_CACHE_HOME", QStringLiteral("/.cache"));
    set("XDG_STATE_HOME", QStringLiteral("/.local/state"));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(home).removeRecursively();
    return result;
}
