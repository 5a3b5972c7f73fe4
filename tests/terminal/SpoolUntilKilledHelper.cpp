// A drawer terminal's capture whose relay takes no chunks, for the test of what a killed run
// leaves: it spools every block (spool_blocks) to the folder given, prints "SPOOLED" once all of
// it is on disk, and waits to be killed.
//
// Arguments: the spool folder, and the id the relay answers the session's opening with ("-": the
// opening is never answered).

#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/TerminalPipeline.h"

#include "SpoolBlocks.h"
#include "support/ScriptedHttpServer.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

qint64 spooledBytes(const QString &folder)
{
    qint64 size = 0;
    QDirIterator it(folder, {QStringLiteral("*.spool")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        size += QFileInfo(it.next()).size();
    return size;
}

bool sessionNoted(const QString &folder)
{
    return QDirIterator(folder, {QStringLiteral("*.session")}, QDir::Files, QDirIterator::Subdirectories).hasNext();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 3)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QByteArray session = argv[2] == QByteArray("-") ? QByteArray() : QByteArray(argv[2]);
    ScriptedHttpServer relay;
    relay.setHandler([&](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions") {
            ScriptedResponse answer{201, R"({"id":")" + session + R"(","started_at":"2026-01-01T00:00:00Z","chunk_frames":")"
                                             + QByteArray(TerminalPipeline::kChunkFramesType) + "\"}"};
            answer.stall = session.isEmpty();
            return answer;
        }
        return ScriptedResponse{503, R"({"error":"relay away"})"};
    });
    TerminalPipeline::Options options;
    options.spoolFolder = folder;
    options.memoryBytes = 0;         // every chunk is written at once
    options.spoolFileBytes = 50000;  // several files
    options.retryPause = 10min;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")), options);
    pipeline->start();

    qint64 framed = 0;
    bool captured = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!captured && (session.isEmpty() || pipeline->sessionId())) {
            captured = true;
            for (int n = 1; n <= spool_blocks::kCount; ++n) {
                const QByteArray block = spool_blocks::block(n);
                pipeline->capture(QStringLiteral("output"), block);
                framed += block.size()
                          + CaptureSpool::frameHeader(n, QStringLiteral("output"), TerminalPipeline::timestampNow(), block.size()).size();
            }
        }
        if (captured && spooledBytes(folder) >= framed && (session.isEmpty() || sessionNoted(folder))) {
            poll.stop();
            std::printf("SPOOLED\n");
            std::fflush(stdout);
        }
    });
    poll.start(10);
    return application.exec();
}
