// The main() of every test executable: each process gets its own HOME and XDG folders, so tests
// running in parallel never share settings, configuration folders or the developer's own files.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

/// Every path below a folder, hidden ones included, without following links.
QSet<QString> pathsBelow(const QString &root)
{
    QSet<QString> paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.insert(it.next());
    return paths;
}

/// Takes away what a test added to HOME, so every test starts from the HOME the process began
/// with, also when several run in one process (a ~/.claude made by one test would otherwise mark
/// the agent signed in for the next).
class HomeRestorer : public ::testing::EmptyTestEventListener {
public:
    explicit HomeRestorer(QString home)
        : m_home(std::move(home))
    {}

    void OnTestStart(const ::testing::TestInfo &) override { m_before = pathsBelow(m_home); }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        QStringList added = pathsBelow(m_home).subtract(m_before).values();
        // Shortest first: a new folder goes with everything in it.
        std::sort(added.begin(), added.end(), [](const QString &a, const QString &b) { return a.size() < b.size(); });
        for (const QString &path : std::as_const(added)) {
            const QFileInfo info(path);
            if (!info.exists() && !info.isSymLink())
                continue;
            if (info.isDir() && !info.isSymLink())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
    }

private:
    QString m_home;
    QSet<QString> m_before;
};

/// Whether a child of this process (of any of its threads) is still there.
bool hasChildren()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty())
            return true;
    }
    return false;
}

} // namespace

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
    ::testing::UnitTest::GetInstance()->listeners().Append(new HomeRestorer(home));
    const int result = RUN_ALL_TESTS();
    // What the last test left to the event loop (a deleteLater, a resumption posted at once, a
    // reply whose peer has closed) runs before the application goes, as it would have in a next
    // test; each pass may post a little more.
    const auto runWhatIsLeft = [] {
        for (int pass = 0; pass < 8; ++pass) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    };
    runWhatIsLeft();
    // So does a program the last test started and left running (the shared agent locator still
    // reading the user's shell, say): the work waiting on it finishes and frees what it holds, and
    // what that work starts next is seen, as it starts on its resumption. The locator stops each
    // shell after a few seconds.
    const QDeadlineTimer patience(30'000);
    while (hasChildren() && !patience.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        runWhatIsLeft();
    }
    QDir(home).removeRecursively();
    return result;
}
