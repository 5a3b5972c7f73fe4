// A drawer terminal whose user signs out while its output streams, for the test of what a run
// killed just after a sign-out leaves: it captures a line every few milliseconds, prints each line
// once it is captured ("SHOWN <line>"), signs out after the first few ("SIGNED-OUT"), goes on
// capturing, and waits to be killed.
//
// Arguments: the spool folder, the relay's URL, the session token and its user's id.

#include "relay/RelayClient.h"
#include "terminal/TerminalPipeline.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace std::chrono_literals;

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 5)
        return 2;
    const QString token = QString::fromLocal8Bit(argv[3]);
    TerminalPipeline::noteAccount(token, QString::fromLocal8Bit(argv[4]));
    TerminalPipeline::Options options;
    options.spoolFolder = QString::fromLocal8Bit(argv[1]);
    options.memoryBytes = 0;   // every chunk is written at once
    auto client = std::make_shared<RelayClient>(QUrl(QString::fromLocal8Bit(argv[2])), token);
    auto pipeline = TerminalPipeline::create(client, options);
    pipeline->start();

    int line = 0;
    QTimer stream;
    QObject::connect(&stream, &QTimer::timeout, [&] {
        if (!pipeline->sessionId() && line == 0)
            return;
        const QByteArray text = "line " + QByteArray::number(++line) + "\r\n";
        pipeline->capture(QStringLiteral("output"), text);
        std::printf("SHOWN %s", text.constData());
        if (line == 5) {
            // The sign-out as the application makes it: the session is closed under its token,
            // and the shared client has none from then on.
            pipeline->closeSession();
            client->setToken(std::nullopt);
            std::printf("SIGNED-OUT\n");
        }
        std::fflush(stdout);
    });
    stream.start(5);
    return application.exec();
}
