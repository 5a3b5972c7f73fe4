#include "XServer.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

namespace x_test {

bool XServer::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty())
        return false;
    for (int display = 200 + getpid() % 500, tries = 0; tries < 20; ++display, ++tries) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display);
        if (QFile::exists(socket) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
            continue;
        m_process.start(program, {QStringLiteral(":%1").arg(display), QStringLiteral("-nolisten"),
                                  QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                  QStringLiteral("1280x800x24")});
        if (!m_process.waitForStarted(5000))
            return false;
        if (QTest::qWaitFor([&] { return QFile::exists(socket) || m_process.state() == QProcess::NotRunning; },
                            10'000)
            && m_process.state() == QProcess::Running) {
            m_display = QStringLiteral(":%1").arg(display);
            return true;
        }
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    return false;
}

XServer::~XServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QProcessEnvironment XServer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

} // namespace x_test
