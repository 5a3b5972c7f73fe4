// Terminal throughput and latency, end to end: a child on a pseudo-terminal, the emulator, the
// screen model and the view (shown offscreen).
//
//   terminal_throughput [--megabytes N] [--rows R] [--cols C] [--kind KIND | --input FILE]
//                       [--hooks | --capture [--relay SERVER.PY] |
//                        --alternate [--slice-megabytes N] [--relay SERVER.PY]]
//   terminal_throughput --engine [--megabytes N] [--rows R] [--cols C] [--rounds N]
//                       [--count-megabytes N] [--kind KIND ... | --input FILE]
//   terminal_throughput --area [--lines N] [--megabytes N]
//   terminal_throughput --paint FRAMES [--lines-per-frame N] [--rows R] [--cols C] [--kind KIND | --input FILE]
//   terminal_throughput --write-input KIND FILE [--megabytes N]
//
// KIND: coloured (the default end to end), short-lines (what `seq` prints), unicode (CJK,
// combining marks, emoji) or mixed (the full-screen sequences of --area). --engine prints, for each kind (all three unless --kind or --input
// says otherwise), the engine alone (emulator, callbacks and screen model, no pty, no view)
// against its floor (libvterm's state layer with no-op callbacks), both per CPU second of the
// thread, and their ratio; then the instructions per MB of each and their ratio, from the processor's
// counter where the machine has one, else from valgrind's callgrind running this program on the
// first --count-megabytes (4 by default) of each input, one side at a time. --area prints what line
// feeds in scroll regions of 10 and 999 rows cost on a 1000-row screen (ours and libvterm's screen
// layer), and a mix of full-screen sequences (10 MB unless --megabytes says otherwise) at 43 x 186
// and 1000 x 1000. End to end also prints the pty read floor: the same `cat` on a
// pseudo-terminal read by a bare loop.
//
// Prints: output throughput of `cat` of a generated file (MB/s), keystroke-to-repaint latency
// (ms), and the resident memory during the run (peak, and at each quarter of the output so that
// growth shows); until cat ended, each thread's time on a CPU, runnable but waiting for one, and
// the GUI thread's idle time (the kernel's scheduler figures), which tell a slower wall clock
// from a slower terminal: a busy machine shows in the waits, a starved view in the idle time, the
// terminal's own work in the time on a CPU. --hooks installs output and input hooks that copy every block, standing in for
// a capture pipeline. --capture runs the real capture pipeline against the stand-in relay
// (cloud_app/src/relay/server.py, started on a free port with a temporary database), wired to
// the terminal as the drawer wires it (flow control included), and reads the relay's session back
// to check that it stored every byte, in order. --relay runs another copy of the relay program.
// --alternate runs the same with capture on and off in alternating slices of one run (2 MB each
// unless --slice-megabytes says otherwise) and
// prints the CPU time per MB of each side (the GUI thread's and the process's), and checks that the
// relay stored exactly what the captured slices held; nothing else is measured then.
// --paint repaints the view FRAMES times, each time after the next screen of the input's lines (or
// --lines-per-frame lines, as many as a flood brings between two frames), and prints the GUI
// thread's CPU time per repaint: the drawing and its flush to the window, without the engine.
// --write-input only writes the generated input of one kind to FILE, so that other terminals can be
// measured on the same bytes (benchmarks/terminal_peers.sh).

#include "BenchProcesses.h"
#include "relay/RelayClient.h"
#include "terminal/TerminalPipeline.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalSurface.h"
#include "terminal/views/TerminalView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPaintEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <vterm.h>

#include <malloc.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

qint64 statusKiB(const QString &path, const char *key)
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

long threadPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// CPU time (user and system) to the microsecond: RUSAGE_THREAD the calling thread's, RUSAGE_SELF
// the whole process's (threads that have ended included).
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    return cpuSeconds(RUSAGE_THREAD);
}

// CPU time (user and system) from a /proc stat file: the clock ticks of fields 14 and 15, which
// follow the parenthesised name (itself free to hold spaces and parentheses).
double statCpuSeconds(const QByteArray &stat)
{
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double processCpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    return file.open(QIODevice::ReadOnly) ? statCpuSeconds(file.readAll()) : 0;
}

// This process's CPU time by thread name (threads of one name summed): what the terminal costs,
// taken apart from the GUI thread, free of what the rest of a busy machine does to the wall clock.
QMap<QString, double> cpuByThread()
{
    QMap<QString, double> seconds;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = tid.toLongLong() == getpid() ? QStringLiteral("GUI") : QString::fromUtf8(comm.readAll().trimmed());
        seconds[name] += statCpuSeconds(stat.readAll());
    }
    return seconds;
}

// The CPU time each thread (by name) spent between two readings; threads that ended between them
// are not seen.
QString cpuSpent(const QMap<QString, double> &before, const QMap<QString, double> &after, double *total)
{
    QStringList parts;
    *total = 0;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const double spent = it.value() - before.value(it.key());
        *total += spent;
        if (spent >= 0.005)
            parts << QStringLiteral("%1 %2").arg(it.key()).arg(spent, 0, 'f', 2);
    }
    return parts.join(QStringLiteral(", "));
}

// A thread's scheduler figures (/proc/.../schedstat): nanoseconds on a CPU, nanoseconds runnable
// but waiting for one (the run queue), and the time slices it ran. What a busy machine does to a
// thread shows in the wait; what is left of the wall clock besides both, the thread was idle.
struct SchedStat {
    double onCpu = 0;
    double waiting = 0;
    qint64 slices = 0;
};

SchedStat schedStat(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 3)
        return {};
    return {fields.at(0).toLongLong() / 1e9, fields.at(1).toLongLong() / 1e9, fields.at(2).toLongLong()};
}

// The latest scheduler figures of each thread of this process called `name`, by thread id: read
// again and again while the threads run, so that one that has ended is still counted.
void sampleSchedStats(const QString &name, QMap<QString, SchedStat> *latest)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll().trimmed()) != name)
            continue;
        const SchedStat now = schedStat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (now.slices > 0)
            (*latest)[tid] = now;
    }
}

// The CPU clock of each of this process's threads called `name`, in nanoseconds summed: read at
// the edges of a slice, to the nanosecond (the /proc counts are in ticks of 10 ms).
double threadsCpuSeconds(const QString &name)
{
    double seconds = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll().trimmed()) != name)
            continue;
        // A thread's own CPU clock (the kernel's per-thread clock id for a thread of this process).
        const clockid_t clock = clockid_t((~clockid_t(tid.toInt())) << 3) | 6;
        timespec ts{};
        if (clock_gettime(clock, &ts) == 0)
            seconds += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    return seconds;
}

// Capture on and off in alternating slices of one run (on, off, off, on, on, off, ...: a steady
// drift of the machine's speed weighs on both alike), after a first slice that counts on neither
// side, so that both see the same machine at the
// same moment: the CPU time of separate runs, seconds apart, moves by a quarter or more on a busy
// machine, far more than capture's share. A slice ends with the block that completes its bytes.
struct AlternatingSlices {
    qint64 sliceBytes = 2 * 1000 * 1000;
    bool on = true;
    // The first slice, captured, counts on neither side: the first frames, the font's glyphs and
    // the relay's first upload would weigh on one side only.
    bool warmingUp = true;
    int slices = 0;
    qint64 sliceStart = 0; // bytes delivered when the slice began
    double guiAt = 0, processAt = 0, uploadsAt = 0, readerAt = 0;
    // Totals by side: bytes, the GUI thread's CPU, the process's CPU less the capture upload thread's.
    qint64 bytes[2] = {0, 0};
    double gui[2] = {0, 0};
    double process[2] = {0, 0};
    double reader[2] = {0, 0}; // the pty reader thread's

    double uploadsAtStart = 0;

    static double guiNow() { return cpuSeconds(RUSAGE_THREAD); }
    void start()
    {
        guiAt = guiNow();
        processAt = cpuSeconds(RUSAGE_SELF);
        uploadsAt = uploadsAtStart = threadsCpuSeconds(QStringLiteral("capture uploads"));
        readerAt = threadsCpuSeconds(QStringLiteral("pty reader"));
    }
    /// After each block: ends the slice when its bytes are through, and says whether the next
    /// block is captured.
    void delivered(qint64 total)
    {
        if (total - sliceStart < sliceBytes)
            return;
        const double guiNowS = guiNow(), processNow = cpuSeconds(RUSAGE_SELF);
        const double uploadsNow = threadsCpuSeconds(QStringLiteral("capture uploads"));
        const double readerNow = threadsCpuSeconds(QStringLiteral("pty reader"));
        const int side = on ? 1 : 0;
        if (!warmingUp) {
            bytes[side] += total - sliceStart;
            gui[side] += guiNowS - guiAt;
            process[side] += (processNow - processAt) - (uploadsNow - uploadsAt);
            // The reader's thread ends with the output, before its last block is taken.
            if (readerNow >= readerAt)
                reader[side] += readerNow - readerAt;
            ++slices;
            // on, off, off, on, on, off, off, on, ...
            if (slices % 2 == 1)
                on = !on;
        }
        warmingUp = false;
        guiAt = guiNowS;
        processAt = processNow;
        uploadsAt = uploadsNow;
        readerAt = readerNow;
        sliceStart = total;
    }
};

qint64 residentKiB()
{
    return statusKiB(QStringLiteral("/proc/self/status"), "VmRSS");
}

// What malloc holds: the bytes in use, and those it keeps from the system (its arenas' heaps and
// the large blocks it maps one by one), which resident memory reflects.
struct HeapFigures {
    qint64 inUseKiB = 0;
    qint64 heldKiB = 0;
};

HeapFigures heapFigures()
{
    const struct mallinfo2 info = mallinfo2();
    return {qint64((info.uordblks + info.hblkhd) / 1024), qint64((info.arena + info.hblkhd) / 1024)};
}

// The stand-in relay as a child process: a free port, a temporary database, local sign-in.
class Relay {
public:
    bool start(const QString &script, const QString &folder)
    {
        QString python = bench::relayInterpreter();
        if (python.isEmpty()) {
            m_error = QStringLiteral("python3 not found");
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), folder + QStringLiteral("/relay.db"));
        env.insert(QStringLiteral("TESK_RELAY_ENV_PATH"), folder + QStringLiteral("/relay.env"));
        env.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), QStringLiteral("1"));
        env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(QFileInfo(script).absolutePath());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel); // the relay's own complaints
        m_process.start(python, {script});
        if (!m_process.waitForStarted(5000)) {
            m_error = m_process.errorString();
            return false;
        }
        if (const std::optional<QUrl> listening = bench::waitForListening(m_process, 15000)) {
            m_baseUrl = *listening;
            return true;
        }
        m_error = QStringLiteral("the relay did not start: ") + QString::fromUtf8(m_process.readAllStandardError());
        return false;
    }

    ~Relay()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
        }
    }

    /// A blocking request, for set-up and read-back only.
    std::pair<int, QByteArray> request(const QByteArray &method, const QString &path, const QByteArray &body,
                                       const QString &token = {})
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(m_baseUrl.resolved(QUrl(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setTransferTimeout(120000);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = method == "GET" ? manager.get(request) : manager.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QByteArray bytes = reply->readAll();
        delete reply;
        return {status, bytes};
    }

    QString localToken()
    {
        const auto [status, body] = request("POST", QStringLiteral("v1/auth/local"), "{}");
        if (status != 200)
            return {};
        return QJsonDocument::fromJson(body).object().value(QStringLiteral("token")).toString();
    }

    QUrl baseUrl() const { return m_baseUrl; }
    QString error() const { return m_error; }
    qint64 pid() const { return m_process.processId(); }
    qint64 peakKiB() const
    {
        return statusKiB(QStringLiteral("/proc/%1/status").arg(m_process.processId()), "VmHWM");
    }

private:
    QProcess m_process;
    QUrl m_baseUrl;
    QString m_error;
};

// Whether the relay stored exactly `expected` for one stream of a session, in seq order with no
// gap; `detail` says what differed, or how much was checked.
bool relayStored(Relay &relay, const QString &token, const QString &sessionId, const QString &stream,
                 const QByteArray &expected, QString *detail)
{
    const auto [status, body] = relay.request("GET", QStringLiteral("v1/terminal/sessions/") + sessionId, {}, token);
    if (status != 200) {
        *detail = QStringLiteral("read-back failed with status %1").arg(status);
        return false;
    }
    const QJsonArray chunks = QJsonDocument::fromJson(body).object().value(QStringLiteral("chunks")).toArray();
    qint64 expectedSeq = 1;
    qint64 offset = 0;
    qint64 count = 0;
    for (const QJsonValue &value : chunks) {
        const QJsonObject chunk = value.toObject();
        if (chunk.value(QStringLiteral("seq")).toInteger() != expectedSeq++) {
            *detail = QStringLiteral("chunk %1 is missing").arg(expectedSeq - 1);
            return false;
        }
        if (chunk.value(QStringLiteral("stream")).toString() != stream)
            continue;
        const QByteArray data = chunk.value(QStringLiteral("data")).toString().toUtf8();
        if (expected.mid(offset, data.size()) != data) {
            *detail = QStringLiteral("the stored bytes differ at offset %1").arg(offset);
            return false;
        }
        offset += data.size();
        ++count;
    }
    if (offset != expected.size()) {
        *detail = QStringLiteral("%1 of %2 bytes stored").arg(offset).arg(expected.size());
        return false;
    }
    *detail = QStringLiteral("%1 %2 chunks, %3 bytes compared").arg(count).arg(stream).arg(offset);
    return true;
}

// How often, and for how long in all, the pipeline held the terminal back.
struct HoldBacks {
    int count = 0;
    double seconds = 0;
    QElapsedTimer since;
};

// Counts the pipeline's hold-backs (the session pauses the terminal's reads for them).
void countHoldBacks(const TerminalPipelinePtr &pipeline, HoldBacks *holds)
{
    QObject::connect(pipeline.get(), &TerminalPipeline::holdingBackChanged, [pipeline, holds] {
        if (pipeline->isHoldingBack()) {
            ++holds->count;
            holds->since.start();
        } else if (holds->since.isValid()) {
            holds->seconds += holds->since.nsecsElapsed() / 1e9;
            holds->since.invalidate();
        }
    });
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Mixed output: plain lines, lines with 16-colour, 256-colour and true-colour runs, and some
// bold and underlined words, all of varying length.
bool writeInput(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    static const char *words[] = {"build", "terminal", "engine", "scroll", "render", "colour", "agent",
                                  "session", "capture", "relay", "queue", "verdict", "drawer", "pty"};
    QByteArray chunk;
    quint32 seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    qint64 written = 0;
    qint64 lineNo = 0;
    while (written < bytes) {
        chunk.clear();
        for (int l = 0; l < 2000; ++l, ++lineNo) {
            const int kind = int(next() % 4);
            const int count = 4 + int(next() % 14);
            chunk += QByteArray::number(lineNo) + ' ';
            for (int w = 0; w < count; ++w) {
                const char *word = words[next() % (sizeof(words) / sizeof(*words))];
                switch (kind) {
                case 0: // plain
                    chunk += word;
                    break;
                case 1:
                    chunk += "\x1b[" + QByteArray::number(31 + int(next() % 7)) + 'm' + word + "\x1b[0m";
                    break;
                case 2:
                    chunk += "\x1b[38;5;" + QByteArray::number(int(next() % 256)) + 'm' + word;
                    if (w % 5 == 0)
                        chunk += "\x1b[1m!\x1b[22m";
                    break;
                default:
                    chunk += "\x1b[38;2;" + QByteArray::number(int(next() % 256)) + ';' +
                             QByteArray::number(int(next() % 256)) + ';' + QByteArray::number(int(next() % 256)) +
                             'm' + word + (w % 3 == 0 ? "\x1b[4m_\x1b[24m" : "");
                    break;
                }
                chunk += ' ';
            }
            chunk += "\x1b[0m\n";
        }
        if (file.write(chunk) != chunk.size())
            return false;
        written += chunk.size();
    }
    return true;
}

// ---- Input kinds -------------------------------------------------------------------------------

enum class InputKind { Coloured, ShortLines, Unicode, Mixed };

const char *kindName(InputKind kind)
{
    switch (kind) {
    case InputKind::Coloured:
        return "coloured";
    case InputKind::ShortLines:
        return "short-lines";
    case InputKind::Unicode:
        return "unicode";
    case InputKind::Mixed:
        return "mixed";
    }
    return "?";
}

std::optional<InputKind> kindFromName(const QString &name)
{
    for (InputKind kind : {InputKind::Coloured, InputKind::ShortLines, InputKind::Unicode, InputKind::Mixed}) {
        if (name == QLatin1String(kindName(kind)))
            return kind;
    }
    return std::nullopt;
}

// What `seq` prints: one number per line.
bool writeShortLines(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    qint64 written = 0;
    qint64 n = 1;
    while (written < bytes) {
        chunk.clear();
        for (int i = 0; i < 20000; ++i, ++n) {
            chunk += QByteArray::number(n);
            chunk += '\n';
        }
        if (file.write(chunk) != chunk.size())
            return false;
        written += chunk.size();
    }
    return true;
}

// Text in several scripts: Latin with accents (precomposed and combining), Greek, Cyrillic, CJK
// (wide), emoji (wide, some with a variation selector or a skin tone, some ZWJ sequences), box
// drawing, with a few colour runs.
bool writeUnicode(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    static const char *pieces[] = {
        "caf\xc3\xa9",                                  // café, precomposed
        "cafe\xcc\x81",                                 // café with a combining acute
        "na\xc3\xafve",                                 // naïve
        "a\xcc\x8a\xcc\xa3",                            // a with two combining marks
        "\xce\xb1\xce\xb2\xce\xb3\xce\xb4",             // αβγδ
        "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", // привет
        "\xe6\xbc\xa2\xe5\xad\x97",                     // 漢字
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",         // 日本語
        "\xed\x95\x9c\xea\xb8\x80",                     // 한글
        "\xf0\x9f\x98\x80",                             // 😀
        "\xf0\x9f\x9a\x80",                             // 🚀
        "\xe2\x9c\x85",                                 // ✅
        "\xe2\x9d\xa4\xef\xb8\x8f",                     // ❤️ (with VS16)
        "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",             // 👍🏽
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", // family
        "\xe2\x94\x80\xe2\x94\x80\xe2\x94\xbc",         // ──┼
        "build", "engine", "scroll", "terminal",
    };
    QByteArray chunk;
    quint32 seed = 4242;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    qint64 written = 0;
    while (written < bytes) {
        chunk.clear();
        for (int l = 0; l < 2000; ++l) {
            const int count = 3 + int(next() % 12);
            int width = 0;
            for (int w = 0; w < count && width < 100; ++w) {
                const char *piece = pieces[next() % (sizeof(pieces) / sizeof(*pieces))];
                if (next() % 6 == 0) {
                    chunk += "\x1b[" + QByteArray::number(31 + int(next() % 7)) + 'm' + piece + "\x1b[0m";
                } else {
                    chunk += piece;
                }
                chunk += ' ';
                width += 10;
            }
            chunk += '\n';
        }
        if (file.write(chunk) != chunk.size())
            return false;
        written += chunk.size();
    }
    return true;
}

// What full-screen programs print, mixed: coloured text, line ends, cursor moves, line and screen
// erases (some on a coloured background), inserted and deleted lines and characters, scroll regions
// with line feeds at their bottom, reverse index at their top, scrolls up and down, and now and then
// the alternate screen. The same bytes whatever the screen's size: the places and margins it names
// are from the top left, or past the bottom right and thus at the screen's edge.
bool writeMixed(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    static const char *words[] = {"build", "terminal", "engine", "scroll", "render", "colour", "agent", "pty"};
    QByteArray chunk;
    quint32 seed = 777;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) & 0x7fff);
    };
    const auto number = [](int n) { return QByteArray::number(n); };
    qint64 written = 0;
    while (written < bytes) {
        chunk.clear();
        for (int op = 0; op < 5000; ++op) {
            const int pick = next() % 1000;
            if (pick < 350) { // a few coloured words
                for (int w = 1 + next() % 4; w > 0; --w)
                    chunk += "\x1b[" + number(31 + next() % 7) + 'm' + words[next() % 8] + "\x1b[0m ";
            } else if (pick < 480) {
                chunk += "\r\n";
            } else if (pick < 560) { // anywhere in the top left
                chunk += "\x1b[" + number(1 + next() % 60) + ';' + number(1 + next() % 200) + 'H';
            } else if (pick < 610) { // line feeds at the bottom of the screen
                chunk += "\x1b[9999;1H";
                for (int n = 1 + next() % 8; n > 0; --n)
                    chunk += words[next() % 8] + QByteArray("\r\n");
            } else if (pick < 670) { // a region from a top row to the bottom, line feeds at its bottom
                chunk += "\x1b[" + number(1 + next() % 10) + "r\x1b[9999;1H";
                for (int n = 1 + next() % 8; n > 0; --n)
                    chunk += words[next() % 8] + QByteArray("\r\n");
                if (next() % 2)
                    chunk += "\x1b[H\x1bM\x1bM"; // reverse index at its top
                chunk += "\x1b[r";
            } else if (pick < 730) { // lines inserted or deleted below the cursor
                chunk += "\x1b[" + number(1 + next() % 3) + (next() % 2 ? 'L' : 'M');
            } else if (pick < 760) {
                chunk += "\x1b[" + number(1 + next() % 3) + (next() % 2 ? 'S' : 'T');
            } else if (pick < 850) { // erase in line, now and then on a colour
                const bool coloured = next() % 4 == 0;
                if (coloured)
                    chunk += "\x1b[4" + number(next() % 8) + 'm';
                chunk += "\x1b[" + number(next() % 3) + 'K';
                if (coloured)
                    chunk += "\x1b[49m";
            } else if (pick < 940) { // characters inserted, deleted, erased
                chunk += "\x1b[" + number(1 + next() % 8) + "@PX"[next() % 3];
            } else if (pick < 990) {
                chunk += "\x1b[" + number(1 + next() % 20) + "ABCD"[next() % 4];
            } else if (pick < 997) { // erase below the cursor
                chunk += "\x1b[J";
            } else if (pick < 999) {
                chunk += "\x1b[H\x1b[2J";
            } else {
                chunk += next() % 2 ? "\x1b[?1049h" : "\x1b[?1049l";
            }
        }
        if (file.write(chunk) != chunk.size())
            return false;
        written += chunk.size();
    }
    return true;
}

bool writeKind(InputKind kind, const QString &path, qint64 bytes)
{
    switch (kind) {
    case InputKind::Coloured:
        return writeInput(path, bytes);
    case InputKind::ShortLines:
        return writeShortLines(path, bytes);
    case InputKind::Unicode:
        return writeUnicode(path, bytes);
    case InputKind::Mixed:
        return writeMixed(path, bytes);
    }
    return false;
}

// ---- The engine alone and its floor ------------------------------------------------------------

// CPU time of the calling thread: what the work cost, whatever else the machine does.
double threadCpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The file in the blocks a terminal would hand over, line ends as a terminal makes them.
QList<QByteArray> terminalBlocks(const QString &path)
{
    QList<QByteArray> blocks;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return blocks;
    while (!file.atEnd()) {
        QByteArray block = file.read(64 * 1024);
        block.replace("\n", "\r\n");
        blocks << block;
    }
    return blocks;
}

// The floor: libvterm's parser and state layer with callbacks that do nothing.
struct NoOpCallbacks {
    static int putglyph(VTermGlyphInfo *, VTermPos, void *) { return 1; }
    static int movecursor(VTermPos, VTermPos, int, void *) { return 1; }
    static int scrollrect(VTermRect, int, int, void *) { return 1; }
    static int moverect(VTermRect, VTermRect, void *) { return 1; }
    static int erase(VTermRect, int, void *) { return 1; }
    static int initpen(void *) { return 1; }
    static int setpenattr(VTermAttr, VTermValue *, void *) { return 1; }
    static int settermprop(VTermProp, VTermValue *, void *) { return 1; }
    static int bell(void *) { return 1; }
    static int resize(int, int, VTermPos *, void *) { return 1; }
    static int setlineinfo(int, const VTermLineInfo *, const VTermLineInfo *, void *) { return 1; }
    static void output(const char *, size_t, void *) {}
};

// libvterm fed the bytes: its parser and state layer with callbacks that do nothing (the engine's
// floor), or with its own screen layer as well (the reference the region figures are set against).
class Libvterm {
public:
    enum class Layer { State, Screen };
    Libvterm(int rows, int cols, Layer layer)
    {
        static const VTermStateCallbacks table = {
            &NoOpCallbacks::putglyph,   &NoOpCallbacks::movecursor,  &NoOpCallbacks::scrollrect,
            &NoOpCallbacks::moverect,   &NoOpCallbacks::erase,       &NoOpCallbacks::initpen,
            &NoOpCallbacks::setpenattr, &NoOpCallbacks::settermprop, &NoOpCallbacks::bell,
            &NoOpCallbacks::resize,     &NoOpCallbacks::setlineinfo,
        };
        m_vt = vterm_new(rows, cols);
        vterm_set_utf8(m_vt, 1);
        vterm_output_set_callback(m_vt, &NoOpCallbacks::output, nullptr);
        if (layer == Layer::Screen) {
            VTermScreen *screen = vterm_obtain_screen(m_vt);
            vterm_screen_enable_altscreen(screen, 1);
            vterm_screen_reset(screen, 1);
        } else {
            VTermState *state = vterm_obtain_state(m_vt);
            vterm_state_set_callbacks(state, &table, nullptr);
            vterm_state_reset(state, 1);
        }
    }
    ~Libvterm() { vterm_free(m_vt); }
    Libvterm(const Libvterm &) = delete;
    Libvterm &operator=(const Libvterm &) = delete;
    void feed(const QByteArray &block) { vterm_input_write(m_vt, block.constData(), size_t(block.size())); }

private:
    VTerm *m_vt = nullptr;
};

struct BareState : Libvterm {
    BareState(int rows, int cols) : Libvterm(rows, cols, Layer::State) {}
};

// ---- Instructions ------------------------------------------------------------------------------

// The calling thread's instructions in user space, from the processor's counter (perf_event_open).
// Where the machine gives no such counter (a virtual machine often does not), error() says why and
// the figures come from running this program under callgrind instead (see countUnderCallgrind()).
class InstructionCounter {
public:
    InstructionCounter()
    {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        m_fd = int(::syscall(SYS_perf_event_open, &attr, 0 /* this thread */, -1 /* any CPU */, -1, 0));
        if (m_fd < 0)
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~InstructionCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InstructionCounter(const InstructionCounter &) = delete;
    InstructionCounter &operator=(const InstructionCounter &) = delete;

    bool available() const { return m_fd >= 0; }
    QString error() const { return m_error; }
    void start()
    {
        ::ioctl(m_fd, PERF_EVENT_IOC_RESET, 0);
        ::ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    /// Instructions since start().
    quint64 stop()
    {
        ::ioctl(m_fd, PERF_EVENT_IOC_DISABLE, 0);
        quint64 count = 0;
        if (::read(m_fd, &count, sizeof count) != ssize_t(sizeof count))
            return 0;
        return count;
    }

private:
    int m_fd = -1;
    QString m_error;
};

// The side whose feeding callgrind counts (--toggle-collect names this function): everything the
// engine or its floor does for the blocks, and nothing of reading the file or making the terminal.
extern "C" Q_NEVER_INLINE void orvantaCountedFeed(const QList<QByteArray> &blocks, TerminalSurface *surface,
                                                   BareState *bare)
{
    for (const QByteArray &block : blocks) {
        if (surface)
            surface->feed(block);
        else
            bare->feed(block);
    }
}

// --count-side: feeds one side the file once, for callgrind to count.
int runCountedSide(const QString &side, const QString &path, int rows, int cols)
{
    const QList<QByteArray> blocks = terminalBlocks(path);
    if (side == QLatin1String("engine")) {
        TerminalSurface surface(rows, cols);
        orvantaCountedFeed(blocks, &surface, nullptr);
    } else {
        BareState bare(rows, cols);
        orvantaCountedFeed(blocks, nullptr, &bare);
    }
    return 0;
}

// Instructions callgrind counted in orvantaCountedFeed for one side fed the file, or -1 (with why).
qint64 countUnderCallgrind(const QString &side, const QString &path, int rows, int cols, const QString &outDir,
                           QString *error)
{
    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (valgrind.isEmpty()) {
        *error = QStringLiteral("valgrind is not installed");
        return -1;
    }
    const QString out = outDir + QStringLiteral("/callgrind.") + side;
    QProcess child;
    child.start(valgrind, {QStringLiteral("--tool=callgrind"), QStringLiteral("--quiet"), QStringLiteral("--callgrind-out-file=") + out,
                           QStringLiteral("--collect-atstart=no"), QStringLiteral("--toggle-collect=orvantaCountedFeed"),
                           QCoreApplication::applicationFilePath(), QStringLiteral("--count-side"), side,
                           QStringLiteral("--input"), path, QStringLiteral("--rows"), QString::number(rows),
                           QStringLiteral("--cols"), QString::number(cols)});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        *error = QStringLiteral("valgrind --tool=callgrind failed: ") +
                 QString::fromLocal8Bit(child.readAllStandardError()).trimmed().right(300);
        return -1;
    }
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no callgrind output");
        return -1;
    }
    // "summary: N" (or "totals: N"): the events counted, here instructions alone.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("summary:") || line.startsWith("totals:"))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').first().toLongLong();
    }
    *error = QStringLiteral("no summary in the callgrind output");
    return -1;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct EngineFigures {
    double engineMBps = 0;
    double floorMBps = 0;
    // Each round's engine ÷ floor from the same alternated slices: the machine's swings hit both
    // sides of one round alike, so the median of these holds better than the ratio of two medians.
    double ratioMedian = 0;
    double ratioLow = 0;
    double ratioHigh = 0;
    // Instructions per MB of each side (the processor's counter, median of the rounds); 0 where
    // the machine has no counter.
    double engineInstructionsPerMB = 0;
    double floorInstructionsPerMB = 0;
};

// The engine and its floor take turns a megabyte at a time, so that both see the same machine: on
// a busy one, the CPU time of the same work varies by half from one second to the next.
EngineFigures measureEngine(const QString &path, int rows, int cols, int rounds)
{
    const QList<QByteArray> blocks = terminalBlocks(path);
    const double mb = QFileInfo(path).size() / 1e6; // the child's bytes, as end to end
    constexpr qsizetype kSlice = 16; // blocks of 64 KiB
    std::vector<double> engine, floor, ratios, engineInstructions, floorInstructions;
    InstructionCounter counter;
    for (int round = 0; round < rounds; ++round) {
        TerminalSurface surface(rows, cols);
        BareState bare(rows, cols);
        double engineSeconds = 0, floorSeconds = 0;
        quint64 engineCount = 0, floorCount = 0;
        for (qsizetype first = 0; first < blocks.size(); first += kSlice) {
            const qsizetype last = std::min(blocks.size(), first + kSlice);
            // (The counter's calls around each side cost a few hundred instructions a megabyte.)
            if (counter.available())
                counter.start();
            double start = threadCpuNow();
            for (qsizetype i = first; i < last; ++i)
                bare.feed(blocks[i]);
            double end = threadCpuNow();
            if (counter.available()) {
                floorCount += counter.stop();
                counter.start();
            }
            floorSeconds += end - start;
            start = threadCpuNow();
            for (qsizetype i = first; i < last; ++i)
                surface.feed(blocks[i]);
            engineSeconds += threadCpuNow() - start;
            if (counter.available())
                engineCount += counter.stop();
        }
        if (counter.available()) {
            engineInstructions.push_back(engineCount / mb);
            floorInstructions.push_back(floorCount / mb);
        }
        floor.push_back(mb / floorSeconds);
        engine.push_back(mb / engineSeconds);
        ratios.push_back(engineSeconds > 0 ? floorSeconds / engineSeconds : 0.0);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return {median(engine), median(floor), median(ratios), ratios.empty() ? 0.0 : *low,
            ratios.empty() ? 0.0 : *high, median(engineInstructions), median(floorInstructions)};
}

// ---- The pty read floor ------------------------------------------------------------------------

// Wall seconds for `cat path` on a pseudo-terminal read as fast as it gives, nothing else done:
// how fast output can come out of a terminal at all.
double ptyReadSeconds(const QString &path, int rows, int cols, qint64 *bytesRead)
{
    winsize ws{};
    ws.ws_row = ushort(rows);
    ws.ws_col = ushort(cols);
    const QByteArray file = QFile::encodeName(path);
    QElapsedTimer clock;
    clock.start();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buffer(64 * 1024);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n > 0) {
            total += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EIO: the child side is closed
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    *bytesRead = total;
    return seconds;
}

// Instructions per MB of the engine and of its floor for one input: from the processor's counter
// (`measured`, taken while the times were) where the machine has one, else each side counted once by
// callgrind on the first `countMegabytes` of the input.
struct InstructionFigures {
    double engine = 0, floor = 0; // per MB; 0: not counted
    QString error;
};

InstructionFigures instructionsPerMB(const EngineFigures &measured, const QString &path, int rows, int cols,
                                     double countMegabytes, const QString &workDir)
{
    InstructionFigures figures;
    if (measured.engineInstructionsPerMB > 0) {
        figures.engine = measured.engineInstructionsPerMB;
        figures.floor = measured.floorInstructionsPerMB;
        return figures;
    }
    if (countMegabytes <= 0)
        return figures;
    QString counted = path;
    QFile input(path);
    if (input.size() > countMegabytes * 1e6) {
        // The input's first lines, whole.
        if (!input.open(QIODevice::ReadOnly)) {
            figures.error = QStringLiteral("could not read the input");
            return figures;
        }
        QByteArray head = input.read(qint64(countMegabytes * 1e6));
        head.truncate(head.lastIndexOf('\n') + 1);
        counted = workDir + QStringLiteral("/counted.txt");
        QFile out(counted);
        if (!out.open(QIODevice::WriteOnly) || out.write(head) != head.size()) {
            figures.error = QStringLiteral("could not write the counted input");
            return figures;
        }
    }
    const double mb = QFileInfo(counted).size() / 1e6;
    const qint64 engine = countUnderCallgrind(QStringLiteral("engine"), counted, rows, cols, workDir, &figures.error);
    const qint64 floor = engine < 0 ? -1 : countUnderCallgrind(QStringLiteral("floor"), counted, rows, cols, workDir, &figures.error);
    if (engine > 0 && floor > 0) {
        figures.engine = engine / mb;
        figures.floor = floor / mb;
    }
    if (counted != path)
        QFile::remove(counted);
    return figures;
}

int runEngineBenchmark(const QList<InputKind> &kinds, const QString &inputFile, qint64 megabytes, int rows,
                       int cols, int rounds, double countMegabytes)
{
    QTemporaryDir dir;
    const InstructionCounter probe;
    if (probe.available())
        std::printf("instructions: the processor's counter (perf_event_open, user space, this thread)\n");
    else if (countMegabytes > 0)
        std::printf("instructions: no processor counter here (perf_event_open: %s); each side counted by valgrind "
                    "--tool=callgrind on the first %.1f MB of each input\n",
                    qPrintable(probe.error()), countMegabytes);
    else
        std::printf("instructions: no processor counter here (perf_event_open: %s), and --count-megabytes 0: not "
                    "counted\n",
                    qPrintable(probe.error()));
    std::printf("engine alone (emulator, callbacks and screen model; no pty, no view) against its floor "
                "(libvterm's parser and state layer with no-op callbacks), %d x %d, MB/s per CPU second of the "
                "thread, median of %d rounds; ratio: the median of each round's engine / floor (its range after it), "
                "the ratio of the two medians beside it; then instructions per MB of each and engine / floor (lower "
                "is better)\n",
                rows, cols, rounds);
    std::printf("%-14s %10s %10s %10s %8s %15s %10s %14s %14s %12s\n", "input", "size MB", "engine", "floor", "ratio",
                "range", "of medians", "engine inst/MB", "floor inst/MB", "inst ratio");
    const auto report = [&](const char *name, const QString &path) {
        const EngineFigures figures = measureEngine(path, rows, cols, rounds);
        const InstructionFigures instructions = instructionsPerMB(figures, path, rows, cols, countMegabytes, dir.path());
        std::printf("%-14s %10.1f %10.1f %10.1f %8.3f %7.3f-%-7.3f %10.3f", name, QFileInfo(path).size() / 1e6,
                    figures.engineMBps, figures.floorMBps, figures.ratioMedian, figures.ratioLow, figures.ratioHigh,
                    figures.floorMBps > 0 ? figures.engineMBps / figures.floorMBps : 0.0);
        if (instructions.engine > 0 && instructions.floor > 0)
            std::printf(" %14.0f %14.0f %12.3f\n", instructions.engine, instructions.floor,
                        instructions.engine / instructions.floor);
        else
            std::printf(" %14s %14s %12s%s%s\n", "-", "-", "-", instructions.error.isEmpty() ? "" : "  ",
                        qPrintable(instructions.error));
        std::fflush(stdout);
    };
    if (!inputFile.isEmpty()) {
        if (!QFileInfo(inputFile).isFile()) {
            std::fprintf(stderr, "no such file: %s\n", qPrintable(inputFile));
            return 1;
        }
        report(qPrintable(QFileInfo(inputFile).fileName()), inputFile);
        return 0;
    }
    for (InputKind kind : kinds) {
        const QString path = dir.filePath(QLatin1String(kindName(kind)) + QStringLiteral(".txt"));
        if (!writeKind(kind, path, megabytes * 1000 * 1000)) {
            std::fprintf(stderr, "could not write the input file\n");
            return 1;
        }
        report(kindName(kind), path);
        QFile::remove(path);
    }
    return 0;
}

// ---- Cost against the screen's size ------------------------------------------------------------

// libvterm's own screen layer (its parser, state and screen model, no scrollback kept): the
// reference the region figures are set against.
struct LibvtermScreen : Libvterm {
    LibvtermScreen(int rows, int cols) : Libvterm(rows, cols, Layer::Screen) {}
};

// Thread CPU seconds for feeding the blocks to a fresh terminal (ours, or libvterm's screen layer).
template <typename Terminal>
double secondsToFeed(const QList<QByteArray> &blocks, int rows, int cols)
{
    Terminal terminal(rows, cols);
    const double start = threadCpuNow();
    for (const QByteArray &block : blocks)
        terminal.feed(block);
    return threadCpuNow() - start;
}

QList<QByteArray> inBlocks(const QByteArray &bytes)
{
    QList<QByteArray> blocks;
    for (qsizetype at = 0; at < bytes.size(); at += 64 * 1024)
        blocks << bytes.mid(at, 64 * 1024);
    return blocks;
}

// --area: what a line feed in a scroll region and a mix of full-screen sequences cost as the
// screen grows; ours should cost the same per byte whatever the size.
int runAreaBenchmark(int lines, qint64 mixedMegabytes)
{
    constexpr int kRows = 1000, kCols = 100;
    std::printf("line feeds in a scroll region: %d lines on a %d x %d screen, thread CPU seconds (ours: the engine "
                "and its screen model; libvterm: its own screen layer)\n",
                lines, kRows, kCols);
    std::printf("%-28s %10s %10s\n", "margins", "ours", "libvterm");
    const struct {
        const char *name;
        QByteArray margins;
        int bottom; // the region's bottom row, where the line feeds are
    } regions[] = {
        {"none", {}, kRows},
        {"\\e[1;10r (10 rows)", "\x1b[1;10r", 10},
        {"\\e[1;999r (999 rows)", "\x1b[1;999r", 999},
        {"\\e[2;11r (10 rows)", "\x1b[2;11r", 11},
        {"\\e[2;1000r (999 rows)", "\x1b[2;1000r", 1000},
    };
    for (const auto &region : regions) {
        QByteArray bytes = region.margins + "\x1b[" + QByteArray::number(region.bottom) + ";1H";
        for (int i = 0; i < lines; ++i)
            bytes += "line " + QByteArray::number(i) + " of the output in a region\r\n";
        const QList<QByteArray> blocks = inBlocks(bytes);
        std::printf("%-28s %10.3f %10.3f\n", region.name, secondsToFeed<TerminalSurface>(blocks, kRows, kCols),
                    secondsToFeed<LibvtermScreen>(blocks, kRows, kCols));
        std::fflush(stdout);
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mixed.txt"));
    if (!writeMixed(path, mixedMegabytes * 1000 * 1000)) {
        std::fprintf(stderr, "could not write the mixed input\n");
        return 1;
    }
    const QList<QByteArray> blocks = terminalBlocks(path);
    const double mb = QFileInfo(path).size() / 1e6;
    std::printf("mixed full-screen sequences: %.1f MB, thread CPU seconds by screen size: ours (the engine and its "
                "screen model) and its floor (libvterm's parser and state layer with no-op callbacks)\n",
                mb);
    std::printf("%-12s %10s %10s %10s %10s\n", "size", "ours s", "ours MB/s", "floor s", "floor MB/s");
    double seconds[2] = {}, floorSeconds[2] = {};
    const int sizes[2][2] = {{43, 186}, {1000, 1000}};
    for (int i = 0; i < 2; ++i) {
        seconds[i] = secondsToFeed<TerminalSurface>(blocks, sizes[i][0], sizes[i][1]);
        floorSeconds[i] = secondsToFeed<BareState>(blocks, sizes[i][0], sizes[i][1]);
        std::printf("%-12s %10.3f %10.1f %10.3f %10.1f\n",
                    qPrintable(QStringLiteral("%1 x %2").arg(sizes[i][0]).arg(sizes[i][1])), seconds[i],
                    mb / seconds[i], floorSeconds[i], mb / floorSeconds[i]);
        std::fflush(stdout);
    }
    std::printf("1000 x 1000 / 43 x 186 (the screen has %.0f times the cells): ours %.2f, its floor %.2f\n",
                1000.0 * 1000.0 / (43.0 * 186.0), seconds[1] / seconds[0], floorSeconds[1] / floorSeconds[0]);
    return 0;
}

class TimedView : public TerminalView {
public:
    using TerminalView::TerminalView;
    int paints = 0;
    qint64 paintNs = 0;
    int frames = 0;
    double frameCpuSeconds = 0; // the GUI thread's CPU time in frames: painting and the flush to the window
    double paintCpuSeconds = 0; // of which painting
    std::function<void()> afterPaint;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::UpdateRequest)
            return TerminalView::event(event);
        const double before = threadCpuNow();
        const bool handled = TerminalView::event(event);
        frameCpuSeconds += threadCpuNow() - before;
        ++frames;
        return handled;
    }
    void paintEvent(QPaintEvent *event) override
    {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuNow();
        TerminalView::paintEvent(event);
        paintCpuSeconds += threadCpuNow() - cpuBefore;
        paintNs += timer.nsecsElapsed();
        ++paints;
        if (afterPaint)
            afterPaint();
    }
};

// A full frame of the input's first screens: the first paint (nothing drawn yet) and the median
// of repaints of the same screen.
struct FrameFigures {
    double firstMs = -1;
    double medianMs = -1;
    int frames = 0;
};

FrameFigures measureFullFrame(const QString &input, int rows, int cols)
{
    FrameFigures figures;
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly))
        return figures;
    QByteArray start = file.read(qint64(rows) * cols * 8);
    start.truncate(start.lastIndexOf('\n') + 1);
    start.replace("\n", "\r\n");
    TimedView view;
    view.resize(view.cellSize().width() * cols, view.cellSize().height() * rows);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return figures;
    view.surface()->feed(start);
    std::vector<double> ms;
    for (int i = 0; i < 41; ++i) {
        const qint64 before = view.paintNs;
        view.repaint();
        ms.push_back((view.paintNs - before) / 1e6);
    }
    figures.firstMs = ms.front();
    ms.erase(ms.begin());
    std::sort(ms.begin(), ms.end());
    figures.medianMs = ms[ms.size() / 2];
    figures.frames = int(ms.size());
    return figures;
}

// Full frames of new text, one screen after the other, as a flood shows them: each repaint (the
// drawing and the flush to the window) after the next `linesPerFrame` lines of the input, which
// also leave the caches as cold as the engine's work between a flood's frames leaves them. The
// GUI thread's CPU time per repaint: what the view's drawing of each kind of text costs.
int runPaintBenchmark(const QString &input, int frameCount, int linesPerFrame, int rows, int cols)
{
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "could not read %s\n", qPrintable(input));
        return 1;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    TimedView view;
    view.resize(view.cellSize().width() * cols, view.cellSize().height() * rows);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        std::fprintf(stderr, "warning: the view was not exposed\n");
    std::vector<double> ms;
    qsizetype next = 0;
    const auto feedScreen = [&] {
        QByteArray screen;
        for (int r = 0; r < linesPerFrame; ++r, ++next)
            screen += lines.at(next % lines.size()) + "\r\n";
        view.surface()->feed(screen);
    };
    // The first frames load the fonts and fill the glyph caches: not counted.
    for (int i = 0; i < 20; ++i) {
        feedScreen();
        view.repaint();
    }
    for (int i = 0; i < frameCount; ++i) {
        feedScreen();
        const double before = threadCpuNow();
        view.repaint();
        ms.push_back((threadCpuNow() - before) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double each : ms)
        sum += each;
    std::printf("paint of full frames of new text (%d x %d, %s, %d lines fed before each): %d frames, GUI thread CPU "
                "per frame median %.3f ms, mean %.3f ms\n",
                rows, cols, qPrintable(input), linesPerFrame, frameCount, ms[ms.size() / 2], sum / ms.size());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    qint64 megabytes = 100;
    int rows = 40, cols = 120;
    bool hooks = false;
    bool capture = false;
    bool alternate = false;
    AlternatingSlices slices;
    bool engineOnly = false;
    bool area = false;
    int areaLines = 25000;
    double countMegabytes = 4;
    QString countSide;
    int rounds = 3;
    int paintFrames = 0;
    int paintLines = 0; // lines fed before each painted frame; a screen's worth unless given
    bool megabytesGiven = false;
    QList<InputKind> kinds;
    QString inputFile;
    QString writeInputFile;
    QString relayScript = QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay/server.py");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--megabytes") && i + 1 < args.size()) {
            megabytes = args[++i].toLongLong();
            megabytesGiven = true;
        } else if (args[i] == QLatin1String("--engine"))
            engineOnly = true;
        else if (args[i] == QLatin1String("--area"))
            area = true;
        else if (args[i] == QLatin1String("--lines") && i + 1 < args.size())
            areaLines = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--count-megabytes") && i + 1 < args.size())
            countMegabytes = std::max(0.0, args[++i].toDouble());
        else if (args[i] == QLatin1String("--count-side") && i + 1 < args.size())
            countSide = args[++i];
        else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--paint") && i + 1 < args.size())
            paintFrames = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--lines-per-frame") && i + 1 < args.size())
            paintLines = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--input") && i + 1 < args.size())
            inputFile = args[++i];
        else if (args[i] == QLatin1String("--kind") && i + 1 < args.size() && kindFromName(args[i + 1]))
            kinds << *kindFromName(args[++i]);
        else if (args[i] == QLatin1String("--write-input") && i + 2 < args.size() && kindFromName(args[i + 1])) {
            kinds = {*kindFromName(args[++i])};
            writeInputFile = args[++i];
        }
        else if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--cols") && i + 1 < args.size())
            cols = args[++i].toInt();
        else if (args[i] == QLatin1String("--hooks"))
            hooks = true;
        else if (args[i] == QLatin1String("--capture"))
            capture = true;
        else if (args[i] == QLatin1String("--alternate")) {
            capture = true;
            alternate = true;
        } else if (args[i] == QLatin1String("--slice-megabytes") && i + 1 < args.size())
            slices.sliceBytes = std::max<qint64>(1, args[++i].toDouble() * 1e6);
        else if (args[i] == QLatin1String("--relay") && i + 1 < args.size())
            relayScript = args[++i];
        else {
            std::fprintf(stderr,
                         "usage: terminal_throughput [--megabytes N] [--rows R] [--cols C] [--kind KIND | --input "
                         "FILE] [--hooks | --capture [--relay SERVER.PY] | --alternate [--slice-megabytes N] [--relay SERVER.PY]]\n"
                         "       terminal_throughput --engine [--megabytes N] [--rows R] [--cols C] [--rounds N] "
                         "[--count-megabytes N] [--kind KIND ... | --input FILE]\n"
                         "       terminal_throughput --area [--lines N] [--megabytes N]\n"
                         "       terminal_throughput --paint FRAMES [--lines-per-frame N] [--rows R] [--cols C] [--kind KIND | --input "
                         "FILE]\n"
                         "       terminal_throughput --write-input KIND FILE [--megabytes N]\n"
                         "KIND: coloured, short-lines, unicode or mixed\n");
            return 2;
        }
    }
    if (hooks && capture) {
        std::fprintf(stderr, "--hooks excludes --capture and --alternate\n");
        return 2;
    }
    if (!writeInputFile.isEmpty()) {
        if (!writeKind(kinds.first(), writeInputFile, megabytes * 1000 * 1000)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(writeInputFile));
            return 1;
        }
        return 0;
    }
    if (!countSide.isEmpty())
        return runCountedSide(countSide, inputFile, rows, cols);
    if (area)
        return runAreaBenchmark(areaLines, megabytesGiven ? megabytes : 10);
    if (engineOnly) {
        if (kinds.isEmpty())
            kinds = {InputKind::Coloured, InputKind::ShortLines, InputKind::Unicode};
        return runEngineBenchmark(kinds, inputFile, megabytesGiven ? megabytes : 30, rows, cols, rounds,
                                  countMegabytes);
    }

    QTemporaryDir dir;
    const InputKind kind = kinds.isEmpty() ? InputKind::Coloured : kinds.first();
    if (paintFrames > 0) {
        const QString paintInput = inputFile.isEmpty() ? dir.filePath(QStringLiteral("screens.txt")) : inputFile;
        if (inputFile.isEmpty() && !writeKind(kind, paintInput, 2 * 1000 * 1000)) {
            std::fprintf(stderr, "could not write the input file\n");
            return 1;
        }
        return runPaintBenchmark(paintInput, paintFrames, paintLines > 0 ? paintLines : rows, rows, cols);
    }
    const QString input = inputFile.isEmpty() ? dir.filePath(QStringLiteral("output.txt")) : inputFile;
    if (inputFile.isEmpty() && !writeKind(kind, input, megabytes * 1000 * 1000)) {
        std::fprintf(stderr, "could not write the input file\n");
        return 1;
    }
    const qint64 inputSize = QFileInfo(input).size();
    const QStringList env{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8")};

    // ---- The stand-in relay (--capture) -------------------------------------------------------
    std::unique_ptr<Relay> relay;
    QString token;
    RelayClientPtr client;
    if (capture) {
        relay = std::make_unique<Relay>();
        if (!relay->start(relayScript, dir.path())) {
            std::fprintf(stderr, "%s\n", qPrintable(relay->error()));
            return 1;
        }
        token = relay->localToken();
        if (token.isEmpty()) {
            std::fprintf(stderr, "could not sign in to the relay\n");
            return 1;
        }
        client = std::make_shared<RelayClient>(relay->baseUrl(), token);
    }
    const auto openPipeline = [&]() -> TerminalPipelinePtr {
        // As the drawer makes it, with the spool in the temporary folder.
        TerminalPipeline::Options options = TerminalPipeline::drawerOptions();
        options.spoolFolder = dir.filePath(QStringLiteral("capture-spool"));
        TerminalPipelinePtr pipeline = TerminalPipeline::create(client, options);
        pipeline->start();
        if (!waitFor([&] { return pipeline->sessionId() || pipeline->lastError(); }, 15000) || !pipeline->sessionId()) {
            std::fprintf(stderr, "no relay session: %s\n", qPrintable(pipeline->lastError().value_or(QString())));
            return nullptr;
        }
        return pipeline;
    };

    // ---- Throughput -----------------------------------------------------------------------
    qint64 peakKiB = 0;
    HeapFigures peakHeap;
    std::vector<qint64> quarterKiB;
    qint64 delivered = 0;
    qint64 blocks = 0;
    QElapsedTimer elapsed;
    double seconds = 0;
    int paints = 0;
    double paintSeconds = 0;
    int frames = 0;
    double frameCpuSeconds = 0;
    double paintCpuSeconds = 0;
    double storedSeconds = 0;
    qint64 hwmKiB = 0;
    HoldBacks holds;
    double guiCpuSeconds = 0;
    SchedStat guiSched, readerSchedSum, relaySched; // until cat ended
    double firstOutputSeconds = 0; // when the first block of output reached the engine, from cat's start
    double lastOutputSeconds = 0;  // when the last one did
    long guiPageFaults = 0;
    QString threadCpu;          // by thread, until cat ended
    double processCpu = 0;      // the whole process, until cat ended
    double processCpuStored = 0; // the whole process, until the relay had stored everything
    double relayCpu = 0;        // the relay process, until it had stored everything
    QString outputSession;
    QList<std::pair<qint64, qint64>> capturedRanges; // --alternate: the output handed to the capture, [from, to)
    double uploadsCpu = 0;          // --alternate: the capture upload thread, until all was stored
    qint64 outputDropped = 0;
    std::optional<QString> outputError;
    const qint64 startKiB = residentKiB();
    {
        // The terminal as the drawer wires it: both directions captured, reads paused while the
        // pipeline holds the terminal back.
        TerminalPipelinePtr pipeline;
        if (capture) {
            pipeline = openPipeline();
            if (!pipeline)
                return 1;
            outputSession = *pipeline->sessionId();
            countHoldBacks(pipeline, &holds);
        }
        QList<QByteArray> captured;
        qint64 capturedBytes = 0;
        TerminalSession session(pipeline);
        TerminalSurface *surface = session.surface();
        TimedView view(surface);
        view.resize(view.cellSize().width() * cols, view.cellSize().height() * rows);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            std::fprintf(stderr, "warning: the view was not exposed\n");
        const auto toPipeline = session.onOutput;
        session.onOutput = [&, toPipeline](const QByteArray &block) {
            if (alternate) {
                if (slices.on) {
                    toPipeline(block);
                    // Where the captured bytes are, not a copy: copying them here would be this
                    // benchmark's work in the captured slices.
                    if (!capturedRanges.isEmpty() && capturedRanges.last().second == delivered)
                        capturedRanges.last().second += block.size();
                    else
                        capturedRanges.append({delivered, delivered + block.size()});
                }
            } else if (toPipeline) {
                toPipeline(block);
            }
            if (delivered == 0)
                firstOutputSeconds = elapsed.nsecsElapsed() / 1e9;
            lastOutputSeconds = elapsed.nsecsElapsed() / 1e9;
            delivered += block.size();
            if (alternate)
                slices.delivered(delivered);
            ++blocks;
            if (hooks) {
                captured << block;
                capturedBytes += block.size();
                if (capturedBytes > (1 << 20)) { // a pipeline would upload and drop them
                    captured.clear();
                    capturedBytes = 0;
                }
            }
            if (quarterKiB.size() < 4 && delivered >= inputSize * qint64(quarterKiB.size() + 1) / 4)
                quarterKiB.push_back(residentKiB());
        };
        if (hooks)
            session.onInput = [&](const QByteArray &bytes) { captured << bytes; };
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const qint64 now = residentKiB();
            if (now > peakKiB) {
                peakKiB = now;
                peakHeap = heapFigures();
            }
        });
        sampler.start(50);
        // The pty reader's scheduler figures, followed while it runs (it ends with the output).
        QMap<QString, SchedStat> readerSched;
        QTimer schedSampler;
        QObject::connect(&schedSampler, &QTimer::timeout,
                         [&] { sampleSchedStats(QStringLiteral("pty reader"), &readerSched); });
        schedSampler.start(20);
        bool done = false;
        QObject::connect(surface, &TerminalSurface::finished, [&] { done = true; });
        elapsed.start();
        const double cpuAtStart = threadCpuSeconds();
        const long faultsAtStart = threadPageFaults();
        const QMap<QString, double> threadsAtStart = cpuByThread();
        const double processAtStart = cpuSeconds(RUSAGE_SELF);
        const double relayAtStart = relay ? processCpuSeconds(relay->pid()) : 0;
        const QString relaySchedPath = relay ? QStringLiteral("/proc/%1/schedstat").arg(relay->pid()) : QString();
        const SchedStat guiSchedAtStart = schedStat(QStringLiteral("/proc/thread-self/schedstat"));
        const SchedStat relaySchedAtStart = relay ? schedStat(relaySchedPath) : SchedStat{};
        if (alternate)
            slices.start();
        if (!session.start(QStringLiteral("/bin/cat"), {input}, env)) {
            std::fprintf(stderr, "could not start cat\n");
            return 1;
        }
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        seconds = elapsed.nsecsElapsed() / 1e9;
        guiCpuSeconds = threadCpuSeconds() - cpuAtStart;
        {
            const SchedStat gui = schedStat(QStringLiteral("/proc/thread-self/schedstat"));
            guiSched = {gui.onCpu - guiSchedAtStart.onCpu, gui.waiting - guiSchedAtStart.waiting,
                        gui.slices - guiSchedAtStart.slices};
            sampleSchedStats(QStringLiteral("pty reader"), &readerSched);
            for (const SchedStat &each : std::as_const(readerSched)) {
                readerSchedSum.onCpu += each.onCpu;
                readerSchedSum.waiting += each.waiting;
                readerSchedSum.slices += each.slices;
            }
            if (relay) {
                const SchedStat main = schedStat(relaySchedPath);
                relaySched = {main.onCpu - relaySchedAtStart.onCpu, main.waiting - relaySchedAtStart.waiting,
                              main.slices - relaySchedAtStart.slices};
            }
        }
        schedSampler.stop();
        guiPageFaults = threadPageFaults() - faultsAtStart;
        // The process's figure from getrusage, as the GUI thread's: /proc counts in clock ticks,
        // which leaves a percent or more of doubt on a run of a second.
        processCpu = cpuSeconds(RUSAGE_SELF) - processAtStart;
        double byThreads = 0;
        threadCpu = cpuSpent(threadsAtStart, cpuByThread(), &byThreads);
        processCpuStored = processCpu;
        if (pipeline) {
            // As when the terminal is closed: the pipeline sends what is still queued and closes
            // the relay session.
            session.end();
            if (!waitFor([&] { return !pipeline->isEnding(); }, 300000))
                std::fprintf(stderr, "warning: the session did not end\n");
            storedSeconds = elapsed.nsecsElapsed() / 1e9;
            processCpuStored = cpuSeconds(RUSAGE_SELF) - processAtStart;
            relayCpu = processCpuSeconds(relay->pid()) - relayAtStart;
            uploadsCpu = threadsCpuSeconds(QStringLiteral("capture uploads")) - slices.uploadsAtStart;
            if (pipeline->backlogBytes() != 0)
                std::fprintf(stderr, "warning: %lld captured bytes were not stored\n",
                             (long long)pipeline->backlogBytes());
            outputDropped = pipeline->droppedBytes();
            outputError = pipeline->lastError();
        }
        hwmKiB = statusKiB(QStringLiteral("/proc/self/status"), "VmHWM");
        QTest::qWait(50); // the last repaint
        paints = view.paints;
        paintSeconds = view.paintNs / 1e9;
        frames = view.frames;
        frameCpuSeconds = view.frameCpuSeconds;
        paintCpuSeconds = view.paintCpuSeconds;
        peakKiB = std::max(peakKiB, residentKiB());
        sampler.stop();
    }

    // ---- Read-back (--capture): the relay holds the output exactly, in order -------------------
    bool outputStored = false;
    QString outputCheck;
    if (capture) {
        QFile file(input);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        QByteArray expected = file.readAll();
        expected.replace("\n", "\r\n"); // what the terminal makes of the child's line ends
        if (alternate) {
            QByteArray captured;
            for (const auto &[from, to] : std::as_const(capturedRanges))
                captured += expected.mid(from, to - from);
            expected = captured;
        }
        // The relay keeps text: the bytes as printed, whatever their characters and however the
        // reads cut them, with only really ill-formed sequences (if the input has any) as U+FFFD.
        if (!expected.isValidUtf8())
            expected = TerminalPipeline::decodeRepairingUtf8(expected).toUtf8();
        outputStored = relayStored(*relay, token, outputSession, QStringLiteral("output"), expected, &outputCheck);
    }

    if (alternate) {
        // Only the figures of the slices: the rest is the same as --capture's.
        const double mbOn = slices.bytes[1] / 1e6, mbOff = slices.bytes[0] / 1e6;
        const double guiOn = mbOn > 0 ? slices.gui[1] * 1e3 / mbOn : 0, guiOff = mbOff > 0 ? slices.gui[0] * 1e3 / mbOff : 0;
        // The upload thread and the relay worked on everything captured: the first slice and the
        // last, shorter one too.
        qint64 capturedBytes = 0;
        for (const auto &[from, to] : std::as_const(capturedRanges))
            capturedBytes += to - from;
        const double mbCaptured = capturedBytes / 1e6;
        const double uploads = mbCaptured > 0 ? uploadsCpu * 1e3 / mbCaptured : 0;
        const double processOn = mbOn > 0 ? slices.process[1] * 1e3 / mbOn + uploads : 0;
        const double processOff = mbOff > 0 ? slices.process[0] * 1e3 / mbOff : 0;
        std::printf("input: %s\n", inputFile.isEmpty() ? kindName(kind) : qPrintable(inputFile));
        std::printf("terminal: %d x %d, platform %s; capture on and off in alternating slices of one run: %d slices "
                    "of %.1f MB (on, off, off, on, on, ...), %.1f MB captured, %.1f MB not; cat ended after %.2f s\n",
                    rows, cols, qPrintable(QGuiApplication::platformName()), slices.slices, slices.sliceBytes / 1e6,
                    mbOn, mbOff, seconds);
        std::printf("capture: output stored by the relay exactly and in order: %s (%s); dropped %lld bytes; "
                    "upload error: %s; the terminal was held back %d times, %.2f s in all\n",
                    outputStored ? "yes" : "NO", qPrintable(outputCheck), (long long)outputDropped,
                    outputError ? qPrintable(*outputError) : "none", holds.count, holds.seconds);
        std::printf("capture on / off in alternating slices, GUI thread: %.2f / %.2f ms per MB, ratio %.3f\n", guiOn,
                    guiOff, guiOff > 0 ? guiOn / guiOff : 0.0);
        std::printf("capture on / off in alternating slices, whole process: %.2f / %.2f ms per MB, ratio %.3f (with "
                    "capture on, the capture upload thread's %.2f ms per MB captured until the relay had stored "
                    "everything; the relay's own process %.2f ms per MB captured)\n",
                    processOn, processOff, processOff > 0 ? processOn / processOff : 0.0, uploads,
                    mbCaptured > 0 ? relayCpu * 1e3 / mbCaptured : 0.0);
        std::printf("capture on / off in alternating slices, the pty reader thread: %.2f / %.2f ms per MB\n",
                    mbOn > 0 ? slices.reader[1] * 1e3 / mbOn : 0.0, mbOff > 0 ? slices.reader[0] * 1e3 / mbOff : 0.0);
        return outputStored && outputDropped == 0 ? 0 : 1;
    }

    // ---- The engine alone: the same bytes fed to a headless surface ---------------------------
    const EngineFigures engine = measureEngine(input, rows, cols, 1);

    // ---- A full frame of the input ------------------------------------------------------------
    const FrameFigures frame = measureFullFrame(input, rows, cols);

    // ---- The pty read floor: the same cat, its terminal read by a bare loop --------------------
    qint64 ptyBytes = 0;
    const double ptySeconds = ptyReadSeconds(input, rows, cols, &ptyBytes);

    // ---- Keystroke to repaint ---------------------------------------------------------------
    std::vector<double> latencies;
    double echoMedian = -1;
    QString typingSession;
    QByteArray typed;
    {
        TerminalPipelinePtr pipeline;
        if (capture) {
            pipeline = openPipeline();
            if (!pipeline)
                return 1;
            typingSession = *pipeline->sessionId();
        }
        TerminalSession session(pipeline);
        TerminalSurface *surface = session.surface();
        if (capture) {
            const auto toPipeline = session.onInput;
            session.onInput = [toPipeline, &typed](const QByteArray &bytes) {
                typed += bytes;
                toPipeline(bytes);
            };
        }
        TimedView view(surface);
        view.resize(view.cellSize().width() * cols, view.cellSize().height() * rows);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            std::fprintf(stderr, "warning: the view was not exposed\n");
        view.setFocus();
        // cat echoes through the terminal's own echo: the key comes back as output.
        session.start(QStringLiteral("/bin/cat"), {}, env);
        QTest::qWait(200);
        QElapsedTimer clock;
        bool waiting = false;
        int expectedCol = 0;
        double latency = 0;
        view.afterPaint = [&] {
            if (waiting && surface->cursor().x() == expectedCol) {
                latency = clock.nsecsElapsed() / 1e6;
                waiting = false;
            }
        };
        double echoAt = 0;
        const auto toPipeline = session.onOutput;
        session.onOutput = [&, toPipeline](const QByteArray &block) {
            if (waiting && echoAt == 0)
                echoAt = clock.nsecsElapsed() / 1e6;
            if (toPipeline)
                toPipeline(block);
        };
        QEventLoop loop;
        view.afterPaint = [&] {
            if (waiting && surface->cursor().x() == expectedCol) {
                latency = clock.nsecsElapsed() / 1e6;
                waiting = false;
                loop.quit();
            }
        };
        std::vector<double> echoes;
        for (int i = 0; i < 60; ++i) {
            const QChar c = QLatin1Char(char('a' + i % 26));
            if (surface->cursor().x() > cols - 5) {
                QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
                QApplication::sendEvent(&view, &enter);
                QTest::qWait(60);
            }
            expectedCol = surface->cursor().x() + 1;
            QKeyEvent key(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, QString(c));
            waiting = true;
            echoAt = 0;
            clock.start();
            QApplication::sendEvent(&view, &key);
            QTimer::singleShot(2000, &loop, &QEventLoop::quit);
            loop.exec();
            if (!waiting) {
                latencies.push_back(latency);
                echoes.push_back(echoAt);
            }
            waiting = false;
            QTest::qWait(20);
        }
        std::sort(echoes.begin(), echoes.end());
        if (!echoes.empty())
            echoMedian = echoes[echoes.size() / 2];
        session.end();
        if (pipeline)
            waitFor([&] { return !pipeline->isEnding(); }, 30000);
    }
    bool typingStored = false;
    QString typingCheck;
    if (capture)
        typingStored = relayStored(*relay, token, typingSession, QStringLiteral("input"), typed, &typingCheck);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty() ? -1.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
    };

    std::printf("input: %s\n", inputFile.isEmpty() ? kindName(kind) : qPrintable(inputFile));
    // The view's font, so that other terminals can be measured with the same one.
    const QFontInfo font(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    std::printf("terminal: %d x %d, scrollback %d lines, hooks %s, font %s %g pt (%d px), platform %s\n", rows, cols,
                TerminalScreen::kDefaultScrollback,
                capture ? "capture pipeline to the stand-in relay" : hooks ? "copying" : "none",
                qPrintable(font.family()), font.pointSizeF(), font.pixelSize(),
                qPrintable(QGuiApplication::platformName()));
    if (capture) {
        std::printf("output throughput with capture: %.1f MB/s end to end (%.1f MB through cat, the pty, the engine, "
                    "the view, the capture pipeline and the relay: the relay had stored the last byte and closed the "
                    "session %.2f s after cat started; cat itself ended after %.2f s, %.1f MB/s; %d paints took %.2f s)\n",
                    inputSize / 1e6 / storedSeconds, inputSize / 1e6, storedSeconds, seconds,
                    inputSize / 1e6 / seconds, paints, paintSeconds);
        std::printf("capture: output stored by the relay exactly and in order: %s (%s); dropped %lld bytes; "
                    "upload error: %s; the terminal was held back %d times, %.2f s in all\n",
                    outputStored ? "yes" : "NO", qPrintable(outputCheck), (long long)outputDropped,
                    outputError ? qPrintable(*outputError) : "none", holds.count, holds.seconds);
        std::printf("capture: typed input stored by the relay exactly and in order: %s (%s)\n",
                    typingStored ? "yes" : "NO", qPrintable(typingCheck));
        std::printf("relay process: %s, peak resident memory %.1f MB (read-back included)\n",
                    qPrintable(relayScript), relay->peakKiB() / 1024.0);
    } else {
        std::printf("output throughput: %.1f MB/s (%.1f MB through cat, the pty, the engine and the view in %.2f s; "
                    "%lld bytes delivered; %d paints took %.2f s)\n",
                    inputSize / 1e6 / seconds, inputSize / 1e6, seconds, (long long)delivered, paints, paintSeconds);
    }
    std::printf("GUI thread busy %.2f s of the %.2f s until cat ended (%.1f ms per MB, %ld page faults); %lld blocks "
                "read from the terminal, %.0f bytes each on average\n",
                guiCpuSeconds, seconds, guiCpuSeconds * 1e3 / (inputSize / 1e6), guiPageFaults, (long long)blocks,
                blocks ? double(delivered) / blocks : 0.0);
    std::printf("until cat ended, on a CPU / waiting for one while runnable / time slices: GUI thread %.3f / %.3f s / "
                "%lld; pty reader %.3f / %.3f s / %lld; relay's main thread %.3f / %.3f s / %lld; the GUI thread idle "
                "(nothing to do: waiting for output) %.3f s of %.3f s; the first output reached the engine %.3f s after cat "
                "started, the last %.3f s before the end was seen\n",
                guiSched.onCpu, guiSched.waiting, (long long)guiSched.slices, readerSchedSum.onCpu,
                readerSchedSum.waiting, (long long)readerSchedSum.slices, relaySched.onCpu, relaySched.waiting,
                (long long)relaySched.slices, std::max(0.0, seconds - guiSched.onCpu - guiSched.waiting), seconds,
                firstOutputSeconds, seconds - lastOutputSeconds);
    std::printf("frames during the output: %d, the GUI thread's CPU time in them (painting, the flush to the window) "
                "%.3f s, %.2f ms per frame, %.2f ms per MB; painting alone %.2f ms per frame\n",
                frames, frameCpuSeconds, frames ? frameCpuSeconds * 1e3 / frames : 0.0,
                frameCpuSeconds * 1e3 / (inputSize / 1e6), frames ? paintCpuSeconds * 1e3 / frames : 0.0);
    std::printf("CPU time until cat ended: %.2f s in this process (%.1f ms per MB; by thread: %s)\n", processCpu,
                processCpu * 1e3 / (inputSize / 1e6), qPrintable(threadCpu));
    if (capture)
        std::printf("CPU time until the relay had stored everything: %.2f s in this process, %.2f s in the relay "
                    "(%.1f and %.1f ms per MB)\n",
                    processCpuStored, relayCpu, processCpuStored * 1e3 / (inputSize / 1e6), relayCpu * 1e3 / (inputSize / 1e6));
    std::printf("full frame of the input (%d x %d): first paint %.2f ms, then %.2f ms at the median of %d repaints; "
                "%.2f ms per paint during the output\n",
                rows, cols, frame.firstMs, frame.medianMs, frame.frames, paints ? paintSeconds * 1e3 / paints : 0.0);
    std::printf("pty read floor: %.1f MB/s (cat on a pseudo-terminal read by a bare loop); end to end / floor: "
                "%.2f\n",
                inputSize / 1e6 / ptySeconds, ptySeconds / seconds);
    std::printf("engine alone (emulator and screen model, no pty, no view): %.1f MB/s per CPU second; its floor "
                "(libvterm's state layer, no-op callbacks) %.1f MB/s; ratio %.2f\n",
                engine.engineMBps, engine.floorMBps, engine.floorMBps > 0 ? engine.engineMBps / engine.floorMBps : 0.0);
    std::printf("keystroke-to-repaint latency: median %.2f ms, p95 %.2f ms, max %.2f ms (%zu keys; the echo "
                "reaches the engine after %.2f ms)\n",
                percentile(0.5), percentile(0.95), latencies.empty() ? -1.0 : latencies.back(), latencies.size(),
                echoMedian);
    std::printf("resident memory: %.1f MB before, peak %.1f MB during output (sampled every 50 ms; high-water mark "
                "%.1f MB at the end of the output; getrusage max %.1f MB over the whole program, read-back "
                "included)\n",
                startKiB / 1024.0, peakKiB / 1024.0, hwmKiB / 1024.0, usage.ru_maxrss / 1024.0);
    std::printf("heap at the resident peak: %.1f MB in use, %.1f MB held by malloc\n", peakHeap.inUseKiB / 1024.0,
                peakHeap.heldKiB / 1024.0);
    std::printf("resident memory at each quarter of the output:");
    for (qint64 kib : quarterKiB)
        std::printf(" %.1f MB", kib / 1024.0);
    std::printf("\n");
    return capture && !(outputStored && typingStored && outputDropped == 0) ? 1 : 0;
}
