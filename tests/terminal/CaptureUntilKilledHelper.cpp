// A drawer terminal's capture that runs until it is killed, for the crash test: it captures the
// endless text of capture_stream in blocks of random sizes (cut anywhere, inside a character too),
// a few megabytes a second, with the spool of the drawer's own options, and after each block
// prints "shown <bytes>", how much of the text it has captured.
//
// Arguments: the spool folder, the relay's URL, its token and a seed for the block sizes.

#include "relay/RelayClient.h"
#include "terminal/TerminalPipeline.h"

#include "CaptureStream.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <random>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 5)
        return 2;
    TerminalPipeline::Options options = TerminalPipeline::drawerOptions();
    options.spoolFolder = QString::fromLocal8Bit(argv[1]);
    const QUrl relay(QString::fromLocal8Bit(argv[2]));
    auto pipeline =
        TerminalPipeline::create(std::make_shared<RelayClient>(relay, QString::fromLocal8Bit(argv[3])), options);
    pipeline->start();

    std::mt19937 random(std::strtoul(argv[4], nullptr, 10));
    capture_stream::Text text;
    qint64 shown = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        for (int i = 0; i < 2; ++i) {
            // Mostly terminal-sized reads, now and then a single byte or a large one.
            const int roll = int(random() % 100);
            const qint64 size = roll < 3 ? 1 : roll < 98 ? 1 + qint64(random() % 4096) : 16384 + qint64(random() % 65536);
            pipeline->capture(QStringLiteral("output"), text.take(size));
            shown += size;
        }
        std::printf("shown %lld\n", static_cast<long long>(shown));
        std::fflush(stdout);
    });
    tick.start(2);
    return application.exec();
}
