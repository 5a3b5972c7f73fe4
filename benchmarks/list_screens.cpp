// Every list screen with N records (default 20,000): a loopback server on a thread of its own
// answers each screen's requests with N records (the provider lanes come from providers.json,
// which holds N lanes), the sheet opens, is scrolled to its end and closed. Prints per screen the
// time to the first rows, the time to scroll to the end (every row made; at most
// LIST_SCREENS_SCROLL_SECONDS, default 120, after which the rows made so far are printed), the rows
// live at the end of the scrolling (those near the view; the others were dropped), the
// time to close, the longest block while the sheet is open and the longest over the whole run (a timer ticking every
// 2 ms records the largest gap between its ticks).
//
// Also printed: the longest single event while open and while closing, with what received it
// (LIST_SCREENS_TRACE=N prints, for each gap over N ms between the meter's ticks, the events it
// held; LIST_SCREENS_GRAB=folder saves a picture of each sheet scrolled back to its middle).
//
// The suggestions screen, scrolled to its end, also previews its last suggestion against a project
// guide of 20,000 lines and scrolls the diff and the sheet (its longest block printed likewise).
//
// The keys screen, scrolled to its end, also creates a key (CREATE GATEWAY KEY with the form as
// it opens): printed are its time until the secret shows and the list read again holds the new
// key, and the longest block during it (counted in the longest while open too).
//
// Each screen is measured LIST_SCREENS_RUNS times (default 5); after its runs a summary line gives
// the longest block of each run and the worst of them, against the 100 ms a block may take. The
// machine's load average is printed at the start and after each screen.
//
//     build/benchmarks/list_screens [records] [screen...]
//     screens: keys classifiers presets integrations catalog lanes suggestions

#include "BenchLanes.h"
#include "BenchProcesses.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "improve/ImproveStore.h"
#include "improve/views/ImproveView.h"
#include "platform/KeychainBackend.h"
#include "presets/views/ClassifierManagementView.h"
#include "presets/views/PresetManagementView.h"
#include "project/views/IntegrationsView.h"
#include "providers/ProviderConfigurationStore.h"
#include "providers/views/ProviderSetupView.h"
#include "relay/ClassifierRecords.h"
#include "relay/ConnectedAppsRecords.h"
#include "relay/GatewayRecords.h"
#include "relay/ImproveRecords.h"
#include "relay/OffThreadDecode.h"
#include "relay/PresetRecords.h"
#include "relay/RouterCatalogRecords.h"
#include "relay/RouterUsageRecords.h"
#include "routing/views/GatewayAccessView.h"
#include "routing/views/RoutingView.h"
#include "ui/LongText.h"
#include "ui/RowList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaEnum>
#include <QMutex>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

/// Answers GETs by path (without the query) from a table the benchmark sets per screen; 404
/// otherwise. Lives on its own thread, so serving megabytes never counts as the window's time.
class ListServer : public QObject {
public:
    void setRoutes(QMap<QByteArray, QByteArray> routes)
    {
        const QMutexLocker lock(&m_mutex);
        m_routes = std::move(routes);
    }

    /// Called on the server's thread.
    quint16 start()
    {
        m_server = new QTcpServer(this);
        m_server->listen(QHostAddress::LocalHost, 0);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    m_pending.remove(socket);
                    socket->deleteLater();
                });
            }
        });
        return m_server->serverPort();
    }

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        for (qsizetype end = pending.indexOf("\r\n\r\n"); end >= 0; end = pending.indexOf("\r\n\r\n")) {
            const QByteArray head = pending.left(end);
            // A request's body (a create) is read whole and not looked at.
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (pending.size() < end + 4 + length)
                return;
            pending.remove(0, end + 4 + length);
            const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
            QByteArray path = words.value(1).mid(1);
            path = path.left(path.indexOf('?') >= 0 ? path.indexOf('?') : path.size());
            // Other methods than GET are routed as "METHOD path"; a route "then METHOD path"
            // becomes the GET answer of the path once that request was served (the list after a
            // create).
            const QByteArray method = words.value(0);
            const QByteArray route = method == "GET" ? path : method + ' ' + path;
            QByteArray body;
            bool found = false;
            {
                const QMutexLocker lock(&m_mutex);
                found = m_routes.contains(route);
                body = m_routes.value(route, QByteArrayLiteral("{\"error\":\"not found\"}"));
                if (found && m_routes.contains("then " + route))
                    m_routes.insert(path, m_routes.value("then " + route));
            }
            socket->write((found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
                          + QByteArrayLiteral("Content-Type: application/json\r\nContent-Length: ")
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    QTcpServer *m_server = nullptr;
    QMutex m_mutex;
    QMap<QByteArray, QByteArray> m_routes;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

/// The largest gap between the ticks of a 2 ms timer on the GUI thread since the last reset.
class BlockMeter : public QObject {
public:
    BlockMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            if (onTick)
                onTick(now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    void reset()
    {
        m_last = m_clock.nsecsElapsed();
        m_longest = 0;
    }
    void keepAtLeast(double ms) { m_longest = std::max(m_longest, qint64(ms * 1e6)); }
    double longestMs() const { return m_longest / 1e6; }
    std::function<void(qint64)> onTick;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

/// Times every event the GUI thread hands out (outermost only): the longest since the last reset,
/// with what received it, names what blocked the window.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        // Every thread's events pass here (the server's, the pool's): only the window's are
        // timed, as the figures below are not shared between threads.
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        // Nested events count within the outermost; a nested event loop starts a new outermost.
        const int level = QThread::currentThread()->loopLevel();
        if (m_depth[level]++ > 0) {
            const Leave leave{m_depth[level]};
            return QApplication::notify(receiver, event);
        }
        const Leave leave{m_depth[level]};
        QElapsedTimer clock;
        clock.start();
        const char *type = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
        const QString what = QString::fromLatin1(receiver->metaObject()->className()) + u' '
                             + (receiver->objectName().isEmpty() ? QString() : receiver->objectName() + u' ')
                             + QString::fromLatin1(type ? type : "?");
        const bool done = QApplication::notify(receiver, event);
        const qint64 took = clock.nsecsElapsed();
        if (took > m_longest) {
            m_longest = took;
            m_longestWhat = what;
        }
        if (m_traceNs > 0 && took > 1'000'000)
            m_sinceTick.append(QStringLiteral("%1 ms %2").arg(took / 1e6, 6, 'f', 1).arg(what));
        return done;
    }
    /// LIST_SCREENS_TRACE=ms: at a tick of the block meter after a longer gap, the events over a
    /// millisecond that the gap held.
    void tick(qint64 gapNs)
    {
        if (m_traceNs > 0 && gapNs > m_traceNs) {
            std::fprintf(stderr, "gap of %.1f ms:\n", gapNs / 1e6);
            for (const QString &line : std::as_const(m_sinceTick))
                std::fprintf(stderr, "    %s\n", qPrintable(line));
        }
        m_sinceTick.clear();
    }
    void resetLongest()
    {
        m_longest = 0;
        m_longestWhat.clear();
    }
    QString longestEvent() const { return QStringLiteral("%1 ms: %2").arg(m_longest / 1e6, 0, 'f', 1).arg(m_longestWhat); }

private:
    struct Leave {
        int &depth;
        ~Leave() { --depth; }
    };
    QHash<int, int> m_depth;   // by event loop level
    QStringList m_sinceTick;
    qint64 m_traceNs = qEnvironmentVariableIntValue("LIST_SCREENS_TRACE") * 1'000'000LL;
    qint64 m_longest = 0;
    QString m_longestWhat;
};

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

template<class T>
QByteArray json(const T &value)
{
    return wire::encode(value);
}

template<class T>
QByteArray dataJson(const T &value)
{
    return wire::encode(wire::DataEnvelope<T>{value});
}

RouterModel model(int i)
{
    RouterModel m;
    m.id = QStringLiteral("vendor-%1/model-%2").arg(i % 7).arg(i);
    m.routing_model = m.id;
    m.service_tier = QStringLiteral("default");
    m.endpoint_slug = m.id + QStringLiteral("-endpoint");
    m.provider = QStringLiteral("vendor-%1").arg(i % 7);
    m.display_name = QStringLiteral("Model %1").arg(i);
    m.channel = i % 5 ? QStringLiteral("api") : QStringLiteral("cli");
    m.available = i % 11 != 0;
    return m;
}

QByteArray catalog(int models)
{
    RouterCatalog catalog;
    for (int i = 0; i < models; ++i)
        catalog.models.append(model(i));
    catalog.policy.strategy = QStringLiteral("balanced");
    return json(catalog);
}

QByteArray keys(int count)
{
    QList<GatewayAPIKey> keys;
    for (int i = 0; i < count; ++i) {
        GatewayAPIKey key;
        key.id = QStringLiteral("key-%1").arg(i);
        key.name = QStringLiteral("Build agent %1").arg(i);
        key.prefix = QStringLiteral("tk_%1").arg(i, 6, 16, QLatin1Char('0'));
        key.reset_interval = QStringLiteral("monthly");
        key.status = i % 9 ? QStringLiteral("active") : QStringLiteral("revoked");
        key.allowed_models = {QStringLiteral("vendor-1/model-1")};
        keys.append(key);
    }
    return json(keys);
}

/// The key a create makes, as the relay answers it and as the list then shows it (first).
GatewayAPIKeyCreated createdKey()
{
    GatewayAPIKeyCreated created;
    created.id = QStringLiteral("key-new");
    created.name = QStringLiteral("Local SDK");
    created.prefix = QStringLiteral("tk_new");
    created.reset_interval = QStringLiteral("monthly");
    created.status = QStringLiteral("active");
    created.key = QStringLiteral("tk_new_0123456789abcdef0123456789abcdef");
    return created;
}

QByteArray keysAfterCreate(int count)
{
    QList<GatewayAPIKey> list = wire::decode<QList<GatewayAPIKey>>(keys(count));
    list.prepend(createdKey());
    return json(list);
}

QByteArray classifiers(int count)
{
    QList<UsageClassifier> list;
    for (int i = 0; i < count; ++i) {
        UsageClassifier classifier;
        classifier.id = QStringLiteral("classifier-%1").arg(i);
        classifier.name = QStringLiteral("Task family %1").arg(i);
        classifier.model = QStringLiteral("vendor-1/model-1");
        classifier.sampling_rate = 0.25;
        classifier.active = i % 3 != 0;
        ClassifierDimension dimension;
        dimension.key = QStringLiteral("family");
        dimension.label = QStringLiteral("Family");
        dimension.values = {QStringLiteral("code"), QStringLiteral("chat")};
        classifier.dimensions = {dimension};
        list.append(classifier);
    }
    return dataJson(list);
}

QByteArray activity(int count, int classifiers)
{
    QList<ClassificationActivity> list;
    for (int i = 0; i < count; ++i) {
        ClassificationActivity row;
        row.id = QStringLiteral("activity-%1").arg(i);
        row.generation_id = QStringLiteral("generation-%1").arg(i);
        row.classifier_id = QStringLiteral("classifier-%1").arg(i % classifiers);
        row.classifier_name = QStringLiteral("Task family %1").arg(i % classifiers);
        row.status = QStringLiteral("tagged");
        row.tags = {{QStringLiteral("family"), QStringLiteral("code")}};
        row.model_id = QStringLiteral("vendor-1/model-1");
        list.append(row);
    }
    return json(list);
}

QByteArray presetList(int count)
{
    QList<InferencePreset> list;
    for (int i = 0; i < count; ++i) {
        InferencePreset preset;
        preset.id = QStringLiteral("preset-%1").arg(i);
        preset.name = QStringLiteral("Reviewer %1").arg(i);
        preset.slug = QStringLiteral("reviewer-%1").arg(i);
        preset.status = QStringLiteral("active");
        for (int v = 1; v <= 2; ++v) {
            PresetVersion version;
            version.id = preset.id + QStringLiteral("-v%1").arg(v);
            version.version = v;
            version.system_prompt = QStringLiteral("Review the change for correctness and tests.");
            version.config.model = QStringLiteral("vendor-1/model-1");
            preset.versions.append(version);
        }
        preset.designated_version = preset.versions.last();
        preset.designated_version_id = preset.designated_version.id;
        list.append(preset);
    }
    return dataJson(list);
}

QByteArray toolkits(int count)
{
    QList<ComposioToolkit> list;
    for (int i = 0; i < count; ++i) {
        ComposioToolkit toolkit;
        toolkit.slug = QStringLiteral("toolkit-%1").arg(i);
        toolkit.name = QStringLiteral("Toolkit %1").arg(i);
        toolkit.description = QStringLiteral("Issues, pull requests and reviews of toolkit %1.").arg(i);
        list.append(toolkit);
    }
    return json(list);
}

QByteArray suggestions(int count)
{
    ImproveSuggestionList list;
    for (int i = 0; i < count; ++i) {
        ImproveSuggestion suggestion;
        suggestion.id = QStringLiteral("suggestion-%1").arg(i);
        suggestion.title = QStringLiteral("Run the tests before committing (%1)").arg(i);
        suggestion.status = QStringLiteral("open");
        suggestion.kind = QStringLiteral("guide");
        suggestion.detail = QStringLiteral("The agents ran the tests after committing in several sessions.");
        list.suggestions.append(suggestion);
    }
    // The last one (in view at the end of the scrolling) is previewed against the long guide.
    if (count > 0) {
        ImproveSuggestion &last = list.suggestions.last();
        last.artifact = QStringLiteral("rule");
        last.body = QStringLiteral("- Run the tests before committing.");
        last.section = QStringLiteral("Rules");
        last.targets = {ImproveTarget{QStringLiteral("claude"), QStringLiteral("CLAUDE.md"), QStringLiteral("rule")}};
    }
    list.total = count;
    list.window_days = 30;
    return json(list);
}

/// A project folder whose CLAUDE.md has `lines` lines (and a Rules section near its end).
QString writeGuide(const QString &folder, int lines)
{
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/CLAUDE.md"));
    if (file.open(QIODevice::WriteOnly)) {
        QByteArray text = "# Project\n\n## Notes\n";
        for (int i = 0; i < lines - 6; ++i)
            text += "- Note " + QByteArray::number(i) + " on how this project is built, tested and released.\n";
        text += "\n## Rules\n- Keep answers short.\n";
        file.write(text);
    }
    return folder;
}

/// A few turns of the event loop, so what a step asked for is laid out and painted.
void turns(int count)
{
    int done = 0;
    waitFor([&] { return ++done > count; }, 1'000);
}

void writeLanes(int count)
{
    QList<ProviderProfile> lanes;
    for (int i = 0; i < count; ++i) {
        ProviderProfile l = bench::lane(i);
        // No zero-data-retention badges: the rows all cost the same.
        l.data_policy = QStringLiteral("standard");
        lanes.append(l);
    }
    const QString path = ProviderConfigurationStore::profilesPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(ProviderConfigurationStore::encodeInventoryFile(lanes));
}

struct Screen {
    const char *name;
    std::function<QMap<QByteArray, QByteArray>(int)> routes;
    std::function<QDialog *()> open;
    /// An action done on the open sheet scrolled to its end, with its name; returns whether it
    /// was done (awaited to its end).
    const char *actionName = nullptr;
    std::function<bool(QDialog *)> act = {};
};

struct Figures {
    double firstRowsMs = -1;
    double endMs = -1;
    double closeMs = -1;
    double longestMs = 0;
    double longestOpenMs = 0;   // while open and scrolled, before the close
    qsizetype rows = 0;
    qsizetype live = 0;         // rows live at the end of the scrolling (those near the view)
    QString longestOpenEvent;   // the longest event while open, and what received it
    QString longestCloseEvent;
    double actionMs = -1;          // the screen's action, to its end
    double longestActionMs = 0;    // the longest block during it
    QString longestActionEvent;
};

/// The screen's longest list.
const RowList *longestList(QDialog *sheet)
{
    const RowList *longest = nullptr;
    for (const RowList *list : sheet->findChildren<RowList *>()) {
        if (!longest || list->count() > longest->count())
            longest = list;
    }
    return longest;
}

/// The rows the screen has made so far and the rows it has in all (its longest list).
std::pair<int, int> rowsOf(QDialog *sheet)
{
    const RowList *list = longestList(sheet);
    return list ? std::pair<int, int>{list->made(), list->count()} : std::pair<int, int>{0, 0};
}

int scrollLimitMs()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("LIST_SCREENS_SCROLL_SECONDS", &ok);
    return (ok && seconds > 0 ? seconds : 120) * 1000;
}

Figures measure(QDialog *sheet, const Screen &screen, BlockMeter &meter, TimedApplication &app)
{
    Figures figures;
    QElapsedTimer clock;
    clock.start();
    meter.reset();
    QPointer<QDialog> alive(sheet);
    sheet->show();
    // First rows: a list with rows made, or (a screen without a row list) its records in a layout.
    const bool first = waitFor([&] { return rowsOf(sheet).first > 0 || (rowsOf(sheet).second == 0 && clock.elapsed() > 20'000); }, 120'000);
    figures.firstRowsMs = first ? clock.nsecsElapsed() / 1e6 : -1;
    QScrollArea *area = sheet->findChild<QScrollArea *>();
    int stable = 0;
    int lastMaximum = -1;
    waitFor([&] {
        QScrollBar *bar = area->verticalScrollBar();
        bar->setValue(bar->maximum());
        const auto [made, count] = rowsOf(sheet);
        stable = (made >= count && bar->maximum() == lastMaximum) ? stable + 1 : 0;
        lastMaximum = bar->maximum();
        return stable >= 10;
    }, scrollLimitMs());
    figures.endMs = clock.nsecsElapsed() / 1e6;
    figures.rows = rowsOf(sheet).first;
    // The rows dropped far above are gone a page per turn: a few turns after the end is reached.
    waitFor([&] { return false; }, 200);
    figures.live = longestList(sheet) ? longestList(sheet)->live() : 0;
    figures.longestOpenMs = meter.longestMs();
    figures.longestOpenEvent = app.longestEvent();
    if (screen.act) {
        // The action's own longest block, on top of what opening and scrolling took.
        const double before = meter.longestMs();
        meter.reset();
        app.resetLongest();
        QElapsedTimer acting;
        acting.start();
        if (screen.act(sheet))
            figures.actionMs = acting.nsecsElapsed() / 1e6;
        figures.longestActionMs = meter.longestMs();
        figures.longestActionEvent = app.longestEvent();
        figures.longestOpenMs = std::max(before, figures.longestActionMs);
        meter.keepAtLeast(figures.longestOpenMs);
    }
    // LIST_SCREENS_GRAB=folder: a picture of the sheet scrolled back to the middle of what was
    // made (rows dropped on the way down and made again), to look at.
    if (const QString folder = qEnvironmentVariable("LIST_SCREENS_GRAB"); !folder.isEmpty()) {
        QScrollBar *bar = area->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        waitFor([&] { return false; }, 500);
        sheet->grab().save(folder + u'/' + sheet->objectName() + QStringLiteral("_middle.png"));
    }
    app.resetLongest();
    QElapsedTimer closing;
    closing.start();
    sheet->close();
    waitFor([&] { return alive.isNull(); }, 120'000);
    figures.closeMs = closing.nsecsElapsed() / 1e6;
    // A few more ticks, so a block at the very end is counted too.
    waitFor([&] { return closing.elapsed() > figures.closeMs + 30; }, 1'000);
    figures.longestMs = meter.longestMs();
    figures.longestCloseEvent = app.longestEvent();
    return figures;
}

/// The first three fields of /proc/loadavg (1, 5 and 15 minutes) and the number of processors.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    QString load = QStringLiteral("unknown");
    if (file.open(QIODevice::ReadOnly))
        load = QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
    return load + QStringLiteral(" on %1 processors").arg(QThread::idealThreadCount());
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    bench::useOwnHome(home);
    TimedApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktopBench"));
    const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20'000;
    QStringList only;
    for (int i = 2; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);

    QThread serverThread;
    ListServer server;
    server.moveToThread(&serverThread);
    serverThread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(&server, [&] { return server.start(); }, Qt::BlockingQueuedConnection, &port);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(port));

    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    QSettings().setValue(QStringLiteral("relayURL"), url.toString());
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    authOptions.startRelay = [] {};
    AuthStore auth(authOptions);
    auth.client()->setToken(QStringLiteral("bench-token"));
    const RelayClientPtr client = auth.client();
    const auto source = [client] { return client; };

    // The project the suggestions are previewed against: its guide has 20,000 lines.
    const QString guide = writeGuide(home.path() + QStringLiteral("/project"), 20'000);
    const QByteArray smallCatalog = catalog(12);
    const QByteArray empty = QByteArrayLiteral("[]");
    const QList<Screen> screens = {
        {"keys",
         [&](int n) {
             return QMap<QByteArray, QByteArray>{{"v1/router/api-keys", keys(n)},
                                                 {"v1/router/catalog", smallCatalog},
                                                 {"POST v1/router/api-keys", json(createdKey())},
                                                 {"then POST v1/router/api-keys", keysAfterCreate(n)}};
         },
         [&] { return new GatewayAccessView(source); }, "create key",
         [](QDialog *sheet) {
             // CREATE GATEWAY KEY with the form as it opens: the secret shows and the list, read
             // again, holds the new key.
             auto *view = static_cast<GatewayAccessView *>(sheet);
             view->findChild<QAbstractButton *>(QStringLiteral("createButton"))->click();
             return waitFor([view] {
                 return view->store()->createdSecret() && !view->store()->isCreating() && !view->store()->isLoading()
                        && !view->store()->keys().isEmpty() && view->store()->keys().first().id == QLatin1String("key-new");
             }, 60'000);
         }},
        {"classifiers",
         [&](int n) {
             return QMap<QByteArray, QByteArray>{{"v1/classifiers", classifiers(n)},
                                                 {"v1/classifiers/activity", activity(n, n)},
                                                 {"v1/router/catalog", smallCatalog}};
         },
         [&] { return new ClassifierManagementView(source); }},
        {"presets",
         [&](int n) { return QMap<QByteArray, QByteArray>{{"v1/presets", presetList(n)}, {"v1/router/catalog", smallCatalog}}; },
         [&] { return new PresetManagementView(source); }},
        {"integrations",
         [&](int n) {
             return QMap<QByteArray, QByteArray>{{"v1/composio/status", QByteArrayLiteral("{\"configured\":true,\"toolkits\":[]}")},
                                                 {"v1/insights", json(Insights{})},
                                                 {"v1/composio/toolkits", toolkits(n)},
                                                 {"v1/composio/connections", empty}};
         },
         [&] { return new IntegrationsView(auth.clientSource()); }},
        {"catalog",
         [&](int n) {
             return QMap<QByteArray, QByteArray>{{"v1/router/catalog", catalog(n)},
                                                 {"v1/router/usage", json(RouterUsage{})},
                                                 {"v1/router/budgets", empty},
                                                 {"v1/router/generations", empty}};
         },
         [&] { return new RoutingView(source); }},
        {"lanes",
         [&](int n) {
             writeLanes(n);
             return QMap<QByteArray, QByteArray>{};
         },
         [&] { return new ProviderSetupView(&auth); }},
        {"suggestions",
         [&](int n) { return QMap<QByteArray, QByteArray>{{"v1/improve/suggestions", suggestions(n)}}; },
         [&] { return new ImproveView(new ImproveStore(source, [guide] { return guide; }, qApp)); }, "preview a 20,000-line guide and scroll",
         [](QDialog *sheet) {
             // PREVIEW on the last card; once the diff shows, it is scrolled to its end and back,
             // and the sheet up a few screens and down again.
             auto *view = static_cast<ImproveView *>(sheet);
             const QString last = QStringLiteral("suggestion-%1").arg(view->cardList()->count() - 1);
             QWidget *card = view->findChild<QWidget *>(QStringLiteral("card:") + last);
             auto *preview = card ? card->findChild<QAbstractButton *>(QStringLiteral("preview")) : nullptr;
             if (!preview)
                 return false;
             preview->click();
             LongText *diff = nullptr;
             if (!waitFor([&] { return (diff = view->findChild<LongText *>(QStringLiteral("diff"))) != nullptr; }, 60'000))
                 return false;
             turns(5);
             QScrollBar *diffBar = diff->verticalScrollBar();
             for (int step = 0; step <= 20; ++step) {
                 diffBar->setValue(diffBar->maximum() * step / 20);
                 turns(2);
             }
             for (int step = 20; step >= 0; --step) {
                 diffBar->setValue(diffBar->maximum() * step / 20);
                 turns(2);
             }
             QScrollBar *sheetBar = view->scrollArea()->verticalScrollBar();
             const int page = view->scrollArea()->viewport()->height();
             const int end = sheetBar->value();
             for (int step = 1; step <= 12; ++step) {
                 sheetBar->setValue(end - page * step / 4);
                 turns(2);
             }
             for (int step = 12; step >= 0; --step) {
                 sheetBar->setValue(end - page * step / 4);
                 turns(2);
             }
             return view->store()->pending(last) != nullptr;
         }},
    };

    // What reading each long answer would cost the window on its thread (the stores read them on a
    // pool thread).
    const auto timeDecode = [](const char *what, const QByteArray &bytes, const std::function<void()> &decode) {
        QElapsedTimer clock;
        clock.start();
        decode();
        std::printf("reading %-28s %6.1f MB in %7.1f ms\n", what, bytes.size() / 1e6, clock.nsecsElapsed() / 1e6);
    };
    if (only.isEmpty()) {
        const QByteArray keyBytes = keys(records), classifierBytes = classifiers(records), presetBytes = presetList(records),
                         toolkitBytes = toolkits(records), catalogBytes = catalog(records);
        timeDecode("the keys", keyBytes, [&] { wire::decode<QList<GatewayAPIKey>>(keyBytes); });
        timeDecode("the classifiers", classifierBytes,
                   [&] { wire::decode<wire::DataEnvelope<QList<UsageClassifier>>>(classifierBytes); });
        timeDecode("the presets", presetBytes, [&] { wire::decode<wire::DataEnvelope<QList<InferencePreset>>>(presetBytes); });
        timeDecode("the toolkits", toolkitBytes, [&] { wire::decode<QList<ComposioToolkit>>(toolkitBytes); });
        timeDecode("the catalog", catalogBytes, [&] { wire::decode<RouterCatalog>(catalogBytes); });
    }

    BlockMeter meter;
    meter.onTick = [&app](qint64 gapNs) { app.tick(gapNs); };
    std::printf("%d records per screen; times in ms\n", records);
    std::printf("%-12s %8s %6s %12s %14s %10s %18s %14s\n", "screen", "rows", "live", "first rows", "scrolled to end",
                "close", "longest while open", "longest block");
    bool ok = false;
    const int runs = std::max(1, qEnvironmentVariableIntValue("LIST_SCREENS_RUNS", &ok));
    const int runCount = ok ? runs : 5;
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));
    QStringList summaries;
    for (const Screen &screen : screens) {
        if (!only.isEmpty() && !only.contains(QString::fromLatin1(screen.name)))
            continue;
        server.setRoutes(screen.routes(records));
        QList<double> longest;
        for (int run = 0; run < runCount; ++run) {
            app.resetLongest();
            if (run > 0 && screen.act)
                server.setRoutes(screen.routes(records));   // the list as before the action
            const Figures f = measure(screen.open(), screen, meter, app);
            std::printf("%-12s %8lld %6lld %12.1f %14.1f %10.1f %18.1f %14.1f\n", screen.name,
                        static_cast<long long>(f.rows), static_cast<long long>(f.live), f.firstRowsMs, f.endMs,
                        f.closeMs, f.longestOpenMs, f.longestMs);
            std::printf("%12s longest event while open %s; closing %s\n", "", qPrintable(f.longestOpenEvent),
                        qPrintable(f.longestCloseEvent));
            if (screen.act)
                std::printf("%12s %s: %.1f ms, longest block during it %.1f ms (%s)\n", "", screen.actionName, f.actionMs,
                            f.longestActionMs, qPrintable(f.longestActionEvent));
            std::fflush(stdout);
            longest << f.longestMs;
        }
        QStringList each;
        for (double ms : std::as_const(longest))
            each << QString::number(ms, 'f', 1);
        const double worst = *std::max_element(longest.cbegin(), longest.cend());
        QList<double> sorted = longest;
        std::sort(sorted.begin(), sorted.end());
        const QString summary = QStringLiteral("%1 longest block over %2 runs: %3 ms (median %4; runs %5) %6; load %7")
                                    .arg(QString::fromLatin1(screen.name), QString::number(runCount),
                                         QString::number(worst, 'f', 1), QString::number(sorted.at(sorted.size() / 2), 'f', 1),
                                         each.join(QStringLiteral(" ")),
                                         worst < 100 ? QStringLiteral("under 100 ms") : QStringLiteral("OVER 100 ms"),
                                         loadAverage());
        summaries << summary;
        std::printf("%s\n", qPrintable(summary));
        std::fflush(stdout);
    }
    std::printf("\nsummary (%d records per screen)\n", records);
    for (const QString &summary : std::as_const(summaries))
        std::printf("  %s\n", qPrintable(summary));
    serverThread.quit();
    serverThread.wait();
    return 0;
}
