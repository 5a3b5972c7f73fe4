/*
 * Runs the relay's Python server as a child process for tests and talks to it over HTTP on
 * loopback. The constructor fixes the database folder, either the one given in the options or a
 * "relay" path inside a temporary folder that lives as long as the object. start() must come
 * before the other calls: it passes the port, database path, env-file path and local-auth switch
 * through the environment, then reads standard output until the server names the port it listens
 * on. baseUrl(), request() and localToken() use that port. stop(), which the destructor also runs,
 * ends the process and drops it.
 */
#include "support/RelayStandIn.h"

#include "platform/ParentDeath.h"
#include "support/Patience.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

RelayStandIn::RelayStandIn()
    : RelayStandIn(Options{})
{}

RelayStandIn::RelayStandIn(Options options)
    : m_options(std::move(options))
{
    // With no folder given, a fresh temporary folder holds the database and is removed with the
    // object; only the "relay" path inside it is named here, and nothing creates it at this point.
    if (m_options.databaseFolder.isEmpty()) {
        m_dir = std::make_unique<QTemporaryDir>();
        m_folder = m_dir->path() + QStringLiteral("/relay");
    } else {
        m_folder = m_options.databaseFolder;
    }
}

RelayStandIn::~RelayStandIn()
{
    stop();
}

QString RelayStandIn::scriptPath()
{
    // The script's location comes from a path fixed when the tests are built, not from the working
    // folder.
    return QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay/server.py");
}

QString RelayStandIn::interpreter()
{
    return QStringLiteral(ORVANTA_PYTHON);
}

QString RelayStandIn::databaseFolder() const
{
    return m_folder;
}

QString RelayStandIn::databasePath() const
{
    return m_folder + QStringLiteral("/relay.db");
}

bool RelayStandIn::start()
{
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The port actually used is read back from the server's output below, not taken from this
    // option.
    env.insert(QStringLiteral("TESK_RELAY_PORT"), QString::number(m_options.port));
    env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), databasePath());
    env.insert(QStringLiteral("TESK_RELAY_ENV_PATH"), m_folder + QStringLiteral("/relay.env"));
    env.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), m_options.localAuth ? QStringLiteral("1") : QStringLiteral("0"));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Unbuffered output makes the "listening on" line reach the pipe as soon as it is printed;
    // otherwise the loop below could wait on a line still held in the interpreter's buffer.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    // These are inserted last, so a key given here replaces any of the values set above.
    for (const QString &key : m_options.extraEnvironment.keys())
        env.insert(key, m_options.extraEnvironment.value(key));
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay"));
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // A test process that dies (a crash, a kill, a sanitizer's abort) takes its relay with it; the
    // relay's own children end when their input from it closes.
    m_process->setChildProcessModifier([parent = ::getpid()] {
        parent_death::signalChildWhenParentDies(parent, SIGKILL);
    });
    m_process->start(interpreter(), {scriptPath()});
    if (!m_process->waitForStarted(testing_support::kPatienceMs)) {
        m_error = QStringLiteral("relay did not start: ") + m_process->errorString();
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray output;
    QDeadlineTimer deadline(15000);
    // The loop polls for up to 15 s, waiting at most 100 ms for output on each pass. Output piles
    // up across passes, so a line split over two reads still matches once it is whole. A process
    // that has ended fails at once, with its standard error as the reason.
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            m_error = QStringLiteral("relay exited: ") + QString::fromUtf8(m_process->readAllStandardError());
            return false;
        }
        m_process->waitForReadyRead(100);
        output += m_process->readAllStandardOutput();
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            m_port = match.captured(1).toUShort();
            return true;
        }
    }
    // Reached when 15 s pass without the line; the reason carries whatever the server wrote to
    // standard error.
    m_error = QStringLiteral("relay did not report its port: ") + QString::fromUtf8(m_process->readAllStandardError());
    return false;
}

void RelayStandIn::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Terminate gets 5 s to work; after that the process is killed and given 2 s more before
        // the QProcess is dropped.
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    m_process.reset();
}

qint64 RelayStandIn::processId() const
{
    // Gives 0 before start() and after stop(), since both leave no process.
    return m_process ? m_process->processId() : 0;
}

bool RelayStandIn::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QUrl RelayStandIn::baseUrl() const
{
    // m_port stays 0 until start() has read the port, so a URL built earlier points at port 0.
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_port));
}

std::pair<int, QByteArray> RelayStandIn::request(const QByteArray &method, const QString &path, const QByteArray &body,
                                                 const QString &token)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(baseUrl().resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // Only a GET with a null body goes out without one; every other request carries the body, even
    // an empty one.
    QNetworkReply *reply = body.isNull() && method == "GET" ? manager.sendCustomRequest(request, method)
                                                            : manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If 15 s pass before the reply finishes, the status attribute is absent and reads as 0, and
    // the bytes are whatever had arrived.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    delete reply;
    return {status, bytes};
}

QString RelayStandIn::localToken()
{
    // Any status other than 200 gives an empty token, as does a 200 answer whose JSON has no
    // "token" string.
    const auto [status, body] = request("POST", QStringLiteral("v1/auth/local"), "{}");
    if (status != 200)
        return {};
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("token")).toString();
}
