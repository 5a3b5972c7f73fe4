#include "XServer.h"

#include <QStandardPaths>
#include <QTest>

namespace x_test {

bool XServer::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty())
        return false;
    // The server picks a display nobody holds (taking its lock as it does) and says which on its
    // output once clients can connect: tests that start servers at the same moment never share
    // one, as they could by looking for a free display first and starting a server on it after.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1280x800x24")});
    if (!m_process.waitForStarted(5000))
        return false;
    QByteArray said;
    const bool ready = QTest::qWaitFor([&] {
        said += m_process.readAllStandardOutput();
        return said.contains('\n') || m_process.state() == QProcess::NotRunning;
    }, 30'000);
    bool number = false;
    const int display = said.trimmed().toInt(&number);
    if (!ready || !number || m_process.state() != QProcess::Running)
        return false;
    m_display = QStringLiteral(":%1").arg(display);
    return true;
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
