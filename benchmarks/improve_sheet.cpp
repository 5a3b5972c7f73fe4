// The Improve sheet with long lists and long diffs, against a loopback server that answers the
// list with N suggestions (whatever limit is asked). Prints:
//  - the time to decode the answer, for 1,000 / 5,000 / 15,000 suggestions (15,000 is about as many as the 16 MiB answer cap lets through);
//  - the longest block of the event loop from opening the sheet until the list shows, and while
//    scrolling to the end of the first 1,000 cards;
//  - the time one change takes to draw with 1,000 cards made (one card changes);
//  - the longest block while a diff of 8,000 / 20,000 lines opens, and the time an unrelated
//    change takes to draw while it is open.
//
//     build/benchmarks/improve_sheet [quick]

#include "improve/ImproveStore.h"
#include "improve/views/ImproveView.h"
#include "relay/ImproveRecords.h"
#include "relay/RelayClient.h"
#include "ui/LongText.h"
#include "ui/RowList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

ImproveSuggestion suggestionAt(int index)
{
    ImproveSuggestion suggestion;
    suggestion.id = QStringLiteral("s-%1").arg(index);
    suggestion.kind = QStringLiteral("correction");
    suggestion.artifact = QStringLiteral("rule");
    suggestion.title = QStringLiteral("Keep rule number %1 in mind when you work here").arg(index);
    suggestion.detail = QStringLiteral("Said in 2 conversations, most recently this week.");
    suggestion.body = QStringLiteral("- Keep rule number %1 in mind.").arg(index);
    suggestion.slug = QStringLiteral("rule-%1").arg(index);
    suggestion.targets = {ImproveTarget{QStringLiteral("claude"), QStringLiteral("CLAUDE.md"), QStringLiteral("rule")}};
    ImproveEvidence evidence;
    evidence.session_id = QStringLiteral("session-%1").arg(index);
    evidence.agent = QStringLiteral("claude");
    evidence.kinds = {QStringLiteral("correction")};
    evidence.excerpt = QStringLiteral("no, keep rule number %1 in mind").arg(index);
    evidence.observed_at = QStringLiteral("2026-03-07T14:05:09Z");
    suggestion.evidence = {evidence, evidence};
    suggestion.session_count = 2;
    suggestion.status = QStringLiteral("open");
    suggestion.stored_status = QStringLiteral("open");
    suggestion.created_at = QStringLiteral("2026-03-07T14:05:09Z");
    suggestion.updated_at = suggestion.created_at;
    suggestion.last_seen_at = suggestion.created_at;
    return suggestion;
}

QByteArray listOf(int count, const QString &firstBody = QString())
{
    ImproveSuggestionList list;
    for (int i = 0; i < count; ++i)
        list.suggestions.append(suggestionAt(i));
    if (!firstBody.isEmpty() && count > 0)
        list.suggestions[0].body = firstBody;
    list.counts = {{QStringLiteral("open"), count}};
    list.total = count;
    list.processing.sessions = 4;
    list.processing.sessions_processed = 4;
    return wire::encode(list);
}

/// Answers every request with the same JSON body, from a thread of its own (so that writing a
/// large answer is not counted as the sheet's work).
class FixedServer {
public:
    FixedServer()
    {
        m_thread.start();
        m_server = new QTcpServer;
        m_server->moveToThread(&m_thread);
        QMetaObject::invokeMethod(m_server, [this] {
            m_server->listen(QHostAddress::LocalHost, 0);
            QObject::connect(m_server, &QTcpServer::newConnection, m_server, [this] {
                while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                        if (!socket->readAll().contains("\r\n\r\n"))
                            return;
                        const QByteArray answer = body();
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                      + QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
                        socket->disconnectFromHost();
                    });
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                }
            });
            m_port = m_server->serverPort();
        }, Qt::BlockingQueuedConnection);
    }
    ~FixedServer()
    {
        QMetaObject::invokeMethod(m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_port)); }
    void setBody(QByteArray body)
    {
        QMutexLocker lock(&m_mutex);
        m_body = std::move(body);
    }

private:
    QByteArray body()
    {
        QMutexLocker lock(&m_mutex);
        return m_body;
    }

    QThread m_thread;
    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QMutex m_mutex;
    QByteArray m_body;
};

/// The longest time the event loop went without running a 1 ms timer, while `until` is false.
double longestBlock(const std::function<bool()> &until, int timeoutMs = 120'000)
{
    QElapsedTimer clock, total;
    clock.start();
    total.start();
    double longest = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.nsecsElapsed() / 1e6);
        clock.restart();
    });
    tick.start();
    while (!until() && total.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    longest = std::max(longest, clock.nsecsElapsed() / 1e6);
    return longest;
}

double timed(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());

    for (const int count : {1000, 5000, 15000}) {
        const QByteArray bytes = listOf(count);
        ImproveSuggestionList decoded;
        const double ms = timed([&] { decoded = wire::decode<ImproveSuggestionList>(bytes); });
        std::printf("decode %6d suggestions (%5.1f MB): %7.1f ms\n", count, bytes.size() / 1e6, ms);
    }

    FixedServer server;
    auto client = std::make_shared<RelayClient>(server.url(), QStringLiteral("token"));
    QTemporaryDir project;
    ImproveStore store([client] { return client; }, [&] { return project.path(); });

    // "quick": only the list of 1,000.
    const bool quick = argc > 1 && QByteArray(argv[1]) == "quick";
    for (const int count : {1000, 5000, 15000}) {
        if (quick && count > 1000)
            break;
        server.setBody(listOf(count));
        auto *view = new ImproveView(&store);
        view->show();
        const double block = longestBlock([&] { return store.suggestions() && view->cardList()->made() > 0; });
        std::printf("open with %6d suggestions: longest block %6.1f ms, %d cards made\n", count, block,
                    view->cardList()->made());
        if (count == 1000) {
            QScrollBar *bar = view->scrollArea()->verticalScrollBar();
            const double scrolling = longestBlock([&] {
                bar->setValue(bar->maximum());
                return view->cardList()->made() >= 1000;
            });
            std::printf("scrolling through 1,000 cards: longest block %6.1f ms\n", scrolling);
            QCoreApplication::processEvents();
            // One card's state changes (its preview opens); the sheet draws the change.
            const QString id = QStringLiteral("s-500");
            store.togglePreview(id);
            const double change = timed([&] { view->refreshNow(); });
            std::printf("one change with 1,000 cards made: %6.1f ms\n", change);
            store.togglePreview(id);
            view->refreshNow();
        }
        delete view;
    }

    for (const int lines : {8000, 20000}) {
        if (quick)
            break;
        QStringList body;
        for (int i = 0; i < lines; ++i)
            body << QStringLiteral("- line %1 of a long rule").arg(i);
        server.setBody(listOf(200, body.join(u'\n')));
        auto *view = new ImproveView(&store);
        view->show();
        longestBlock([&] { return store.suggestions().has_value(); });
        store.togglePreview(QStringLiteral("s-0"));
        const double opening = longestBlock([&] { return view->findChild<LongText *>(QStringLiteral("diff")) != nullptr; }, 20'000);
        QCoreApplication::processEvents();
        store.togglePreview(QStringLiteral("s-1"));
        const double change = timed([&] { view->refreshNow(); });
        std::printf("diff of %5d lines open: longest block while it opens %6.1f ms, an unrelated change %6.1f ms\n",
                    lines, opening, change);
        delete view;
    }
    return 0;
}
