// The shell's own figures, against a stand-in relay that is already running (this program starts
// it on a free port, with local sign-in, before measuring):
//
//   shell_startup [--runs N] [--interrupts N] [--pending 0,10,200,1000] [--idle-seconds S]
//                 [--platforms offscreen,xcb] [--keychain-delay-ms MS] [--only startup] [--trace]
//                 [--memory-rounds N] [--settle-seconds S]
//
// Prints:
// - start to first painted signed-in window: from starting the program to the end of the first paint
//   (the frame drawn, text and all, and handed to the window system) of the
//   signed-in content, over N fresh starts, each with its own empty home folder; against its
//   floor, startup_floor (built beside this program, linking Qt Widgets alone), which shows a bare
//   320 x 480 window with the same labels (texts, fonts, places, read from the signed-in window
//   itself) in the same toolkit and style. Wall time and CPU time (user + system of the process
//   until its first paint), medians and the median of per-round ratios (goal: 1.25 at most).
//   Starts of the two alternate and the order turns each round, so load on the machine hits both
//   alike. Per platform: offscreen, and X11 (the DISPLAY given, or else an Xvfb of this program's
//   own with a window manager when one is installed);
// - memory (RSS and PSS) after S seconds of settling (default 10), signed in with the drawer as
//   the first start leaves it (from its opening), against the floor S seconds after its first
//   paint; interleaved rounds;
// - with a keychain that answers only after MS (default 6000) ms, as a keyring showing its unlock
//   prompt does: start to the first painted window, and to signed in with the stored token;
// - interrupt raised at the relay to the queue screen's count painted, with 0, 10, 200 and 1,000
//   interrupts already pending (goal p95 <= 20 ms at 1,000): p50, p95, p99 and the worst over N
//   interrupts, each answered again before the next, so the queue stays at its level; and the
//   time to fill the queue to each level, one interrupt after another (first and last tenth);
// - resident memory after S seconds idle, signed in, with the terminal drawer closed (limit 80 MB).
//
// Each figure of the application comes from a child process of this same program running the real
// application; the floor's from startup_floor.
// There is no session bus, so every start signs in afresh, except in the slow keychain run, which
// stands an in-memory keychain in for it. "No session bus" is an address with nothing behind it:
// without any address, the D-Bus libraries would start a bus of their own on the X display
// (dbus-launch), a cost no desktop session pays, in the floor and the application alike. Each
// child's home holds the relay URL before it starts, as an installation's settings do, so the
// start does not pay for writing it, and says whether a session token was kept: a first start's
// does not (as an empty home would not), so its start never loads the keychain; a returning
// user's does, so the keychain module is loaded and read (and, without a bus, answers at once).

// Where the start's time and the idle memory go (an 8-vCPU virtual machine without hardware
// counters, whose page faults and system calls are dear, shared with other builds: CPU time from
// getrusage, stages, page faults and each thread's CPU time from --trace, instruction counts from callgrind,
// mappings from ORVANTA_BENCH_SMAPS; ratios are medians of per-round ratios of interleaved runs):
// - The floor draws each text in the font the window draws it in. Until now the header's glyph
//   buttons and the usage rows were recorded in their widgets' default font, which they never draw
//   with (the kit's buttons show their text in a label of their own; the usage rows paint theirs
//   in the kit's fonts), so the floor also loaded a sans-serif family and its symbol fallbacks,
//   which the window never does: 10-14 ms of CPU (the floor started with either set of labels,
//   alternately) and 1 MB more than the window needs. Against
//   that fairer floor the ratios rose (this step's application, one run each, load 2-3): offscreen
//   first start CPU 1.23 -> 1.36, idle RSS 1.31 -> 1.36 (floor 27.1 -> 26.1 MB).
// - Before and after this step, both against the fairer floor (16 rounds, the two runs back to
//   back on a quiet machine, load 1.2-1.3), first start / returning user:
//   offscreen CPU 1.29 / 1.40 -> 1.32 / 1.44 (76 / 81 ms -> 73 / 79, floor 58 -> 56), wall
//   1.28 / 1.34 -> 1.30 / 1.39; under X CPU 1.27 / 1.21 -> 1.22 / 1.32 (97 / 103 ms, floor 81),
//   wall 1.26 / 1.20 -> 1.23 / 1.29. The start-up goal (1.25) is not met offscreen, and the
//   run-to-run spread of these ratios (0.05-0.1) is larger than what this step changed before the
//   paint. Against the earlier floor, the same run of this step's build gave offscreen
//   1.23 / 1.29 CPU and 1.19 / 1.25 wall, under X 1.17 / 1.25 CPU.
// - By stage (ms of CPU, offscreen, application / floor): before main() 52 / 46 (Qt Network with
//   Kerberos and libproxy, which Qt Network itself needs: libQt6Network names libgssapi_krb5 and
//   libproxy, and these bring libkrb5, k5crypto, krb5support, keyutils, com_err and resolv; QCoro
//   and libvterm, the only other libraries the program names besides Qt, libstdc++ and libxcb,
//   which the platform plugins load anyway; libvterm is needed only once the drawer opens);
//   QApplication 8 / 8; the theme 17 (its font lookup initialises fontconfig and the font
//   database, which the floor pays at its paint: the floor takes 27 from its window to its
//   painted frame, the application 17 + about 10); the stores and the window 15; from the window
//   to signed in 7 (two health probes, which the bootstrap makes by design, and the local
//   sign-in: loopback round trips on Qt's network thread). What remains above the floor is
//   before main() (6), the stores and the window (15) and the sign-in (7).
// - A returning user's start: loading the keychain module (orvanta-keychain.so and qtkeychain;
//   Qt D-Bus and libdbus are already loaded by the platform plugin) costs 1.5-2 ms of CPU on its
//   worker thread, mostly the loader's symbol lookups through the program's 60 libraries (about
//   850 of them); it overlaps the window's construction. Its read then asked Qt's D-Bus module
//   whether there is a session bus, which started Qt's D-Bus connection thread: 2.5-3 ms on the
//   GUI thread, and the thread stayed for good. The module now asks libdbus itself on a private
//   connection it closes at once: 0.3 ms, no thread. Without a bus nothing else is loaded
//   (libsecret and its GLib stack come only with a bus). With a bus the module is still loaded
//   and read as before: a desktop's keyring must be asked. Not loading the module at all when
//   there is no bus (asking before the load) would save its 1.5-2 ms and 0.2-0.3 MB here, but
//   only here: it was not done, so this figure keeps the cost a desktop pays.
// - Instructions for one offscreen start (callgrind, first start): 129.8 M, as before (under
//   valgrind the sign-in outlasts the window's 120 ms grace, so these counts also hold the
//   sign-in screen, 14 M, that a normal start does not build). The theme's font lookup is 50 M
//   of them (38 %), showing the signed-in window 22 M, preparing it 10 M, the rest of the
//   construction 7.5 M.
// - Idle memory (RSS after 10 s settling, drawer open as the first start leaves it, same runs):
//   offscreen 36.9 -> 35.7 MB against 26.1 (1.40 -> 1.37); under X 39.3 -> 39.0 against 29.3
//   (1.34 -> 1.33; under X the platform plugin starts Qt's D-Bus thread in the floor and the
//   application alike). Against the earlier floor: offscreen 1.36 -> 1.31, under X 1.30 -> 1.28.
//   The goal (1.3) is met under X only against the earlier floor. Above the floor:
//   the program's own code 2.1-2.7 MB (72 % of its 2.9 MB text was resident: startup code was
//   spread through it, and the kernel maps 64 KiB around each fault; --gc-sections takes 2 % off
//   the text and nothing off the resident part; see below for the code laid out by use); Qt Network
//   1.45 MB and its Kerberos and proxy libraries 0.7; more of Qt Widgets, Gui and Core 1.5; the
//   drawer's window (0.87 MB) and the onboarding sheet (0.53 MB), each a window of its own with its
//   own backing store; the keychain module, qtkeychain and libdbus 0.3 (the first sign-in's token
//   is kept); QCoro, libvterm and the terminal's font 0.35; malloc arenas of the worker threads
//   0.45. 6 threads while idle (before 9): the GUI thread, two pty readers, the capture upload and
//   the two network managers' threads.
// - Taken out of idle memory in this step: Qt's D-Bus connection thread and the pages of Qt D-Bus
//   it ran (0.45 MB; see above); the password prompt check compiled its expression to machine
//   code the first time the drawer's shell was typed into (PCRE2's JIT compiler: 0.5 MB of its
//   code and an executable page); now only a line holding one of its words reaches the
//   expression. Qt's pool and the queue stream's decoding pool end their threads after 2 s
//   without work instead of 30 s (one or two threads, their stacks).
// - The program's code is laid out by use: every function has a section of its own, and lld puts
//   the functions a start and an idle window run (generated/code-order.txt, which
//   benchmarks/code_order.py writes from callgrind and from the page faults of real runs) side
//   by side at the head of the text, their outlined cold parts after them. The program's
//   resident code (pages present in /proc/PID/pagemap, drawer open, after settling) went from
//   2.0-2.4 MB in 32 runs of 64 KiB to 0.5-0.6 MB in 10; what is left of it besides is the
//   relocation table the loader reads once (170 KB), read-only data (124 KB), the exception
//   tables (56 KB) and the relocated vtables (60 KB). Idle RSS (12 rounds of starts and 3 of
//   memory, load 4 -> 0.4): offscreen 35.5 -> 34.2 MB against 26.1 (1.36 -> 1.31), under X
//   38.6 -> 37.2 against 29.3 (1.32 -> 1.27). The start's CPU time did not move beyond the noise:
//   the 20-odd faults it saves are a fraction of a millisecond.
// - The first paint is marked by an event posted ahead of ordinary posted work. The application
//   queues the work it keeps off its first frame (the held preference writes, a lock file and a
//   settings file each synced to disk; the login shell that finds the agents) behind that frame's
//   paint, and the mark, queued behind the same pass after it, was taken once that work was done.
//   Same runs: offscreen first start / returning user CPU 1.37 / 1.44 (77 / 83 ms against 57),
//   wall 1.30 / 1.32; under X CPU 1.27 / 1.26 (102 / 105 against 83), wall 1.19 / 1.19.
// - Tried and not kept: fewer malloc arenas (MALLOC_ARENA_MAX=2: 0.25 MB less, but the pty readers
//   and the upload would then share arenas under load); --gc-sections with function and data
//   sections (no change in resident memory, nor in CPU beyond the noise); -O1,
//   -fvisibility-inlines-hidden (earlier: within the noise); -fno-plt would bind every call at the
//   start instead of lazily. malloc_trim changes nothing: the main heap is the floor's size. The
//   pty reader allocating nothing on its own thread while output is small (its read buffer made
//   before the thread starts, room for the next output left by the taker), so that an idle
//   terminal's thread gets no malloc arena: 34.0-34.1 MB either way. Opening the queue stream
//   after the first paint (medians of 10 alternating starts: 1.5 ms less CPU from signed in to
//   the paint, 0.9 ms less on the network thread): the header's status dot would then show
//   offline in every first frame and turn a moment later.
// - The network thread (--trace prints each thread's CPU time at the first paint): Qt's HTTP
//   thread has used 5-7 ms by then, for four requests (the two health probes, the local sign-in
//   and the opening of the queue stream); the floor makes none. Most of it goes per request:
//   Qt 6.4 reads an answer's status line and headers from an unbuffered socket, one system call
//   per byte (about 180 for each of the relay's answers), 0.6 ms of CPU per request here (a bare
//   program making 20 requests to the relay).
// - Left: the capture upload has a thread of its own, so that a flood of terminal output on the
//   GUI thread does not hold its body back; it sends on sockets of its own, with no network
//   manager (nor Qt's network thread behind one). Ending the upload thread a few seconds after
//   its last work was tried while it still had a manager: the threads went, idle RSS did not move
//   (35.0 and 35.2 MB; their malloc arenas stay with the process).
// - Page faults (--trace prints the process's count with each stage): a fault costs 25-30 us of
//   system time on this machine, and a bare Qt Widgets program takes 750 of them before main()
//   (23 ms of CPU, against 2 ms for a bare C program). The application reaches main() with 845,
//   the floor with 706, and from there to the first paint they take about as many (728 / 699):
//   the 140 more before main() (4-5 ms) are the libraries only the application names (Qt Network
//   with Kerberos and the proxy library 80, libvterm and QCoro 10) and the program itself (40: the
//   relocated tables, the data and its static initialisers). After main() the difference is the
//   application's own work, not faults.
// - The theme looked its monospace family up with QFontDatabase::hasFamily(), which first resolves
//   the name as an alias through fontconfig's substitution rules; the list of installed families
//   answers the same without them (0.3 ms; the font database itself is loaded either way, the
//   floor loads it at its paint). The code order written again after the upload's transport
//   changed: resident code of the idle window 744 -> 616 KB.
// - Where the faults fall (one start of each, faults up to the first paint, by the mapping they
//   touch): application 1,585, floor 1,406. The heap takes as many in both (337 / 341); the 179 more
//   are Qt Network (38: 23 reads, 15 writes of its relocated data), the Kerberos libraries and
//   libproxy it names (52, 37 of them relocation writes), the program's own file (42: 24 writes of
//   its relocated tables and data, 18 reads), libvterm and QCoro (10) and other anonymous memory
//   (24: the network thread's stack and malloc arena). The loader's own work differs little
//   (LD_DEBUG=statistics: 4.8-5.7 M cycles against 4.2-5.2 M). On this virtual machine the first
//   touch of a page is what is dear: 4,096 fresh anonymous pages take 46-50 ms of CPU (MAP_POPULATE
//   halves that, 2 MB pages take a quarter off it with 8 faults in place of 4,096: the cost is the
//   memory's first touch, not the number of faults), and mapping a 7 MB library already in the page
//   cache takes 114 faults and 2.7-4.8 ms. The 1,400-1,600 faults of a start are about a third of
//   its CPU time, the floor's and the application's alike; the 4-5 ms the application adds in faults
//   follow from the libraries it loads.
// - Qt's network thread, traced: the four requests before the paint share one connection (the
//   relay keeps it open); about 780 of the thread's reads in a start take one byte each: the
//   answers' heads.

#include "BenchProbes.h"
#include "BenchProcesses.h"
#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "platform/KeychainBackend.h"
#include "shell/AppState.h"
#include "app/OrvantaDesktopApp.h"
#include "shell/views/RootView.h"
#include "shell/views/UsageRow.h"
#include "ui/LabelText.h"
#include "ui/Theme.h"
#include "terminal/views/TerminalDrawerController.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QAbstractButton>
#include <QLabel>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

using bench::cpuMs;
using bench::memoryKiB;
using bench::FirstPaint;

/// Runs the event loop until `done` holds or the time is up. (QTest::qWaitFor sleeps 10 ms between
/// its rounds, which would show up in every figure.)
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// --- child side: the real application, offscreen ----------------------------------------------

using bench::stage;

/// Raises an interrupt with one write on a fresh connection with Nagle off, so the measurement
/// starts when the whole request is on its way.
class RawRaise : public QObject {
public:
    QTcpSocket socket;
    QByteArray answer;
    bool done = false;
    void send(const QUrl &base, const QString &token, const QByteArray &body)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, this, [this] {
            answer += socket.readAll();
            const qsizetype end = answer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = answer.left(end).toLower();
                const qsizetype at = head.indexOf("content-length:");
                const int length = at >= 0 ? head.mid(at + 15).split('\r').first().trimmed().toInt() : 0;
                if (answer.size() >= end + 4 + length) {
                    answer = answer.mid(end + 4, length);
                    done = true;
                    socket.disconnectFromHost();
                }
            }
        });
        socket.connectToHost(base.host(), quint16(base.port()));
        socket.waitForConnected(5000);
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The relay answers only requests addressed to it: its loopback name and its own port.
        socket.write("POST /v1/interrupts HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(base.port())
                     + "\r\nContent-Type: application/json\r\n"
                     "Authorization: Bearer " + token.toUtf8() + "\r\nContent-Length: " + QByteArray::number(body.size())
                     + "\r\nConnection: close\r\n\r\n" + body);
        socket.flush();
    }
};

struct RelayCalls {
    QUrl base;
    QString token;
    QNetworkAccessManager manager;

    QNetworkReply *post(const QString &path, const QJsonObject &body)
    {
        QNetworkRequest request(base.resolved(QUrl(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        return manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    QJsonObject postAndWait(const QString &path, const QJsonObject &body)
    {
        QNetworkReply *reply = post(path, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }
};

bool waitSignedIn(OrvantaDesktopApp &desktop)
{
    const QWidget *signedIn = desktop.window()->findChild<QWidget *>(QStringLiteral("signedIn"));
    return runUntil([&] { return signedIn->isVisible() && desktop.app()->online(); }, 30'000);
}

int childStartup(OrvantaDesktopApp &desktop)
{
    QWidget *signedIn = desktop.window()->findChild<QWidget *>(QStringLiteral("signedIn"));
    FirstPaint paint;
    paint.onPaint = [] {
        say(QStringLiteral("painted %1").arg(cpuMs(), 0, 'f', 1).toUtf8());
        QCoreApplication::exit(0);
    };
    signedIn->installEventFilter(&paint);
    QTimer::singleShot(30'000, [] {
        say("timeout");
        QCoreApplication::exit(1);
    });
    FirstPaint anyPaint;
    anyPaint.onPaint = [] {
        stage("firstPaint");
        bench::threadStages();
    };
    qApp->installEventFilter(&anyPaint);
    desktop.show();
    stage("shown");
    return QApplication::exec();
}

/// Sees the queue screen's count painted with a given text.
class CountPaints : public QObject {
public:
    QString awaited;
    std::function<void()> onPaint;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && onPaint) {
            auto *label = qobject_cast<LabelText *>(watched);
            if (label && label->QLabel::text() == awaited) {
                auto done = std::move(onPaint);
                onPaint = nullptr;
                done();
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

QByteArray interruptBody(const QString &run)
{
    return QJsonDocument(QJsonObject{{"run_id", run}, {"run_name", run}, {"kind", "approval"},
                                     {"prompt", "Go?"}, {"options", QJsonArray{"Approve", "Reject"}}})
        .toJson(QJsonDocument::Compact);
}

/// The signed-in window's texts as JSON lines: the floor shows the same.
int childLabels(OrvantaDesktopApp &desktop)
{
    desktop.show();
    if (!waitSignedIn(desktop)) {
        say("timeout");
        return 1;
    }
    QWidget *window = desktop.window();
    QWidget *signedIn = window->findChild<QWidget *>(QStringLiteral("signedIn"));
    QApplication::processEvents();
    const auto record = [](const QString &text, const QFont &font, const QRect &place, bool wrap) {
        const QJsonObject line{{"text", text},
                               {"font", font.toString()},
                               {"x", place.x()}, {"y", place.y()}, {"w", place.width()}, {"h", place.height()},
                               {"wrap", wrap}};
        say("label " + QJsonDocument(line).toJson(QJsonDocument::Compact));
    };
    for (QWidget *widget : signedIn->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window))
            continue;
        const QRect place(widget->mapTo(window, QPoint(0, 0)), widget->size());
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (!label->text().isEmpty())
                record(label->text(), label->font(), place, label->wordWrap());
        } else if (auto *row = qobject_cast<UsageRow *>(widget)) {
            // It draws its name and its status itself, in the kit's fonts, not in its own.
            const UsageRow::TextPlaces places = row->textPlaces();
            record(row->name(), Theme::bodyFont(), places.name.translated(place.topLeft()), false);
            if (!row->status().isEmpty())
                record(row->status(), Theme::smallFont(), places.status.translated(place.topLeft()), false);
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            // The kit's buttons show their text in a label of their own, recorded as a label: the
            // button's own font never draws it.
            const QList<QLabel *> labels = button->findChildren<QLabel *>();
            const bool shownByLabel = std::any_of(labels.cbegin(), labels.cend(),
                                                  [&](const QLabel *label) { return label->text() == button->text(); });
            if (!button->text().isEmpty() && !shownByLabel)
                record(button->text(), button->font(), place, false);
        }
    }
    say("labels done");
    return 0;
}

/// A keychain that answers late: the window must paint long before, and the stored token still
/// signs in once it comes.
int childSlowKeychain(OrvantaDesktopApp &desktop, const std::shared_ptr<InMemoryKeychainBackend> &keychain,
                      int delayMs)
{
    // The first paint of any widget: covered parents get none.
    FirstPaint paint;
    paint.onPaint = [] { say("window painted"); };
    qApp->installEventFilter(&paint);
    QTimer::singleShot(delayMs, [keychain] { keychain->answerHeld(); });
    desktop.show();
    if (!waitSignedIn(desktop)) {
        say("timeout");
        return 1;
    }
    say(desktop.auth()->client()->token() == qEnvironmentVariable("ORVANTA_BENCH_TOKEN") ? "signed in stored"
                                                                                        : "signed in afresh");
    return 0;
}

int childLatency(OrvantaDesktopApp &desktop, int count, int pending)
{
    desktop.show();
    if (!waitSignedIn(desktop)) {
        say("timeout");
        return 1;
    }
    desktop.app()->setScreen(Screen::queue);
    RelayCalls relay;
    relay.base = QUrl(qEnvironmentVariable("ORVANTA_BENCH_RELAY"));
    relay.token = relay.postAndWait(QStringLiteral("v1/auth/local"), {}).value("token").toString();

    // Fill the queue to its level, one interrupt after another, as agents would raise them.
    std::vector<double> fills;
    for (int i = 0; i < pending; ++i) {
        const QString run = QStringLiteral("waiting-%1").arg(i);
        QElapsedTimer clock;
        clock.start();
        relay.postAndWait(QStringLiteral("v1/interrupts"), QJsonDocument::fromJson(interruptBody(run)).object());
        fills.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    if (!runUntil([&] { return desktop.app()->snapshot().interrupts.size() == pending; }, 60'000)) {
        say("timeout");
        return 1;
    }
    if (!fills.empty()) {
        const size_t tenth = std::max<size_t>(1, fills.size() / 10);
        double first = 0, last = 0, total = 0;
        for (size_t i = 0; i < tenth; ++i) {
            first += fills.at(i);
            last += fills.at(fills.size() - 1 - i);
        }
        for (double ms : fills)
            total += ms;
        say(QStringLiteral("fill %1 %2 %3").arg(total, 0, 'f', 0).arg(first / tenth, 0, 'f', 2).arg(last / tenth, 0, 'f', 2).toUtf8());
    }

    CountPaints paints;
    qApp->installEventFilter(&paints);
    std::vector<double> latencies;
    const QString oneMore = QStringLiteral("NEEDS INPUT %1").arg(pending + 1);
    for (int i = 0; i < count; ++i) {
        const QString run = QStringLiteral("bench-%1").arg(i);
        bool painted = false;
        QElapsedTimer clock;
        paints.awaited = oneMore;
        paints.onPaint = [&] {
            latencies.push_back(double(clock.nsecsElapsed()) / 1e6);
            painted = true;
        };
        RawRaise raised;
        const QByteArray body = interruptBody(run);
        clock.start();
        raised.send(relay.base, relay.token, body);
        if (!runUntil([&] { return painted && raised.done; }, 10'000)) {
            say("timeout");
            return 1;
        }
        // Answered again at once, so the next one is raised at the same level.
        const QString id = QJsonDocument::fromJson(raised.answer).object().value("id").toString();
        relay.postAndWait(QStringLiteral("v1/interrupts/%1/verdict").arg(id),
                          QJsonObject{{"verdict", "approve"}, {"source", "bench"}, {"decided_at", "2026-01-01T00:00:00Z"}});
        if (!runUntil([&] { return desktop.app()->snapshot().interrupts.size() == pending; }, 10'000)) {
            say("timeout");
            return 1;
        }
        QCoreApplication::processEvents();
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies.at(std::min(latencies.size() - 1, size_t(q * latencies.size()))); };
    say(QStringLiteral("latency %1 %2 %3 %4")
            .arg(at(0.5), 0, 'f', 2)
            .arg(at(0.95), 0, 'f', 2)
            .arg(at(0.99), 0, 'f', 2)
            .arg(latencies.back(), 0, 'f', 2)
            .toUtf8());
    return 0;
}

/// Memory after `idleSeconds` signed in: with the drawer as the first start leaves it (open, its
/// shell running), or closed by the user (`closeDrawer`).
int childMemory(OrvantaDesktopApp &desktop, int idleSeconds, bool closeDrawer)
{
    desktop.show();
    if (!waitSignedIn(desktop)) {
        say("timeout");
        return 1;
    }
    // The first sign-in opens the drawer.
    [[maybe_unused]] const bool opened = runUntil([&] { return desktop.drawer()->isOpen(); }, 10'000);
    if (closeDrawer)
        desktop.drawer()->hide();
    QEventLoop idle;
    QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const auto [rss, pss] = memoryKiB();
    say(QStringLiteral("memory %1 %2").arg(rss).arg(pss).toUtf8());
    return 0;
}

int child(int argc, char *argv[], const QString &mode, const QStringList &args)
{
    stage("main");
    OrvantaDesktopApp::choosePlatform();
    QApplication application(argc, argv);
    stage("qapplication");
    QApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QApplication::setApplicationName(QStringLiteral("OrvantaDesktop"));
    OrvantaDesktopApp::applyLightAppearance();
    stage("application");
    const QString relayURL = qEnvironmentVariable("ORVANTA_BENCH_RELAY");
    std::shared_ptr<InMemoryKeychainBackend> keychain;
    if (mode == QLatin1String("slowkeychain")) {
        // A token the relay accepts, behind a keychain that has not answered yet.
        keychain = std::make_shared<InMemoryKeychainBackend>();
        RelayCalls relay;
        relay.base = QUrl(relayURL);
        const QString token = relay.postAndWait(QStringLiteral("v1/auth/local"), {}).value("token").toString();
        keychain->write(QString::fromLatin1(KeychainHelper::service), AuthStore::tokenAccount(relayURL),
                        token.toUtf8());
        qputenv("ORVANTA_BENCH_TOKEN", token.toUtf8());
        keychain->setHeld(true, 5000);
        KeychainHelper::setBackend(keychain);
    }
    OrvantaDesktopApp desktop;
    stage("constructed");
    QObject::connect(desktop.auth(), &AuthStore::stateChanged, [&desktop] {
        if (desktop.auth()->state().kind == AuthStore::State::Kind::signedIn)
            stage("signedIn");
    });
    if (mode == QLatin1String("startup") || mode == QLatin1String("returning"))
        return childStartup(desktop);
    if (mode == QLatin1String("labels"))
        return childLabels(desktop);
    if (mode == QLatin1String("slowkeychain"))
        return childSlowKeychain(desktop, keychain, argument(args, QStringLiteral("--keychain-delay-ms"),
                                                             QStringLiteral("6000")).toInt());
    if (mode == QLatin1String("latency"))
        return childLatency(desktop, argument(args, QStringLiteral("--interrupts"), QStringLiteral("200")).toInt(),
                            argument(args, QStringLiteral("--pending"), QStringLiteral("0")).toInt());
    return childMemory(desktop, argument(args, QStringLiteral("--idle-seconds"), QStringLiteral("60")).toInt(),
                       argument(args, QStringLiteral("--drawer"), QStringLiteral("closed")) == QLatin1String("closed"));
}

// --- parent side --------------------------------------------------------------------------------

struct Relay {
    QTemporaryDir folder;
    QProcess process;
    QUrl url;

    bool start()
    {
        QString python = bench::relayInterpreter();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), folder.filePath(QStringLiteral("relay.db")));
        env.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), QStringLiteral("1"));
        env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
        process.setProcessEnvironment(env);
        process.start(python, {QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay/server.py")});
        if (!process.waitForStarted(5000))
            return false;
        const std::optional<QUrl> listening = bench::waitForListening(process, 15'000);
        if (listening)
            url = *listening;
        return listening.has_value();
    }
    ~Relay()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

/// Whether a child's settings say a session token was kept in the keychain: a returning user's
/// do; a first start's (which has no settings at all) does not.
bool keepsToken(const QString &mode)
{
    return mode == QLatin1String("returning") || mode == QLatin1String("slowkeychain");
}

/// The environment of a child with its own home: the relay URL already stored there, whether a
/// token was kept in the keychain, and a session bus address that leads nowhere.
QProcessEnvironment preparedChildEnvironment(const QTemporaryDir &home, const QString &platform, const QUrl &relay,
                                             const QString &mode)
{
    QProcessEnvironment env = bench::childEnvironment(home, platform, relay);
    QSettings stored(home.filePath(QStringLiteral(".config/Orvanta/OrvantaDesktop.conf")), QSettings::IniFormat);
    stored.setValue(QStringLiteral("relayURL"), relay.toString());
    stored.setValue(AuthStore::tokenKeptKey, keepsToken(mode));
    stored.sync();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus")));
    return env;
}

/// Runs this program in a child mode with its own empty home; gives the time until `line` was
/// printed (ms) and the line itself.
std::pair<double, QString> runChild(const QString &mode, const QStringList &extra, const QUrl &relay,
                                    const QString &line, int timeoutMs, QByteArray *printedOut = nullptr)
{
    QTemporaryDir home;
    QProcessEnvironment env = preparedChildEnvironment(home, QStringLiteral("offscreen"), relay, mode);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child"), mode} + extra);
    QByteArray output;
    while (clock.elapsed() < timeoutMs) {
        process.waitForReadyRead(20);
        output += process.readAllStandardOutput();
        for (const QByteArray &printed : output.split('\n')) {
            if (printed.startsWith(line.toUtf8())) {
                const double ms = double(clock.nsecsElapsed()) / 1e6;
                if (printedOut)
                    *printedOut = output;
                process.terminate();
                process.waitForFinished(10'000);
                return {ms, QString::fromUtf8(printed)};
            }
            if (printed.startsWith("timeout"))
                return {-1, QString()};
        }
        if (process.state() == QProcess::NotRunning && !process.bytesAvailable())
            break;
    }
    process.kill();
    process.waitForFinished(5000);
    return {-1, QString()};
}

bool tracing = false;

/// The floor program, built beside this one.
QString floorProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/startup_floor");
}

/// Runs this program in a child mode on a platform, with its own empty home; gives every line it
/// printed, each with the time since the start (ms), up to and with the first line that starts
/// with `last`. Empty when it timed out or failed.
QList<std::pair<double, QString>> runChildLines(const QString &mode, const QStringList &extra, const QUrl &relay,
                                                const QString &platform, const QString &last, int timeoutMs,
                                                const QMap<QString, QString> &moreEnv = {})
{
    QTemporaryDir home;
    QProcessEnvironment env = preparedChildEnvironment(home, platform, relay, mode);
    for (auto it = moreEnv.cbegin(); it != moreEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    if (tracing)
        env.insert(QStringLiteral("ORVANTA_BENCH_T0"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    // The floor is a program of its own; every other mode is this program's child side.
    if (mode == QLatin1String("floor"))
        process.start(floorProgram(), extra);
    else
        process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child"), mode} + extra);
    QList<std::pair<double, QString>> lines;
    QByteArray pending;
    while (clock.elapsed() < timeoutMs) {
        process.waitForReadyRead(20);
        pending += process.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString printed = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            lines.append({double(clock.nsecsElapsed()) / 1e6, printed});
            if (printed.startsWith(QLatin1String("timeout")))
                break;
            if (printed.startsWith(last)) {
                process.terminate();
                process.waitForFinished(10'000);
                return lines;
            }
        }
        if (process.state() == QProcess::NotRunning && !process.bytesAvailable())
            break;
    }
    process.kill();
    process.waitForFinished(5000);
    return {};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values.at(values.size() / 2);
}

/// The median of the ratios within each round: load that comes and goes hits both of a round
/// alike.
double medianRatio(const std::vector<double> &ours, const std::vector<double> &floors)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(ours.size(), floors.size()); ++i) {
        if (ours.at(i) > 0 && floors.at(i) > 0)
            ratios.push_back(ours.at(i) / floors.at(i));
    }
    return median(ratios);
}

/// The labels the floor shows: those of the signed-in window on this platform, written to `path`;
/// how many, or -1.
int writeFloorLabels(const QUrl &relay, const QString &platform, const QString &path)
{
    const auto labelLines = runChildLines(QStringLiteral("labels"), {}, relay, platform, QStringLiteral("labels done"),
                                          60'000);
    QFile labels(path);
    if (labelLines.isEmpty() || !labels.open(QIODevice::WriteOnly))
        return -1;
    int count = 0;
    for (const auto &[ms, line] : labelLines) {
        if (line.startsWith(QLatin1String("label {"))) {
            labels.write(line.mid(6).toUtf8() + '\n');
            ++count;
        }
    }
    return count;
}

/// One start of the application or the floor: wall time to its "painted" line and the CPU time it
/// reported there; both -1 when it failed.
std::pair<double, double> oneStart(const QString &mode, const QUrl &relay, const QString &platform,
                                   const QString &labelsPath)
{
    const auto lines = runChildLines(mode, {}, relay, platform, QStringLiteral("painted"), 60'000,
                                     {{QStringLiteral("ORVANTA_BENCH_LABELS"), labelsPath}});
    if (lines.isEmpty())
        return {-1, -1};
    if (tracing) {
        QStringList stages;
        QString threads;
        for (const auto &[ms, line] : lines) {
            if (line.startsWith(QLatin1String("stage ")))
                stages << line.mid(6);
            else if (line.startsWith(QLatin1String("threads ")))
                threads = QStringLiteral("; CPU by thread at the first paint: ") + line.mid(8);
        }
        std::printf("  %s %s: %s, painted %.0f%s\n", platform.toUtf8().constData(), mode.toUtf8().constData(),
                    stages.join(QStringLiteral(", ")).toUtf8().constData(), lines.last().first,
                    threads.toUtf8().constData());
    }
    return {lines.last().first, lines.last().second.section(QLatin1Char(' '), 1, 1).toDouble()};
}

/// Start to first painted signed-in window against the floor, on one platform: rounds of one
/// first start, one returning user's start and one start of the floor, the order turning each round.
void measureStartup(const QUrl &relay, const QString &platform, int runs)
{
    QTemporaryDir folder;
    const QString labelsPath = folder.filePath(QStringLiteral("labels.jsonl"));
    const int count = writeFloorLabels(relay, platform, labelsPath);
    if (count < 0) {
        std::printf("%s: the signed-in window's labels could not be read\n", platform.toUtf8().constData());
        return;
    }

    const QStringList modes{QStringLiteral("startup"), QStringLiteral("returning"), QStringLiteral("floor")};
    std::vector<double> wall[3], cpu[3];
    for (int i = 0; i < runs; ++i) {
        std::pair<double, double> round[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (i + k) % 3;
            round[which] = oneStart(modes.at(which), relay, platform, labelsPath);
        }
        if (round[0].first < 0 || round[1].first < 0 || round[2].first < 0)
            continue;
        for (int which = 0; which < 3; ++which) {
            wall[which].push_back(round[which].first);
            cpu[which].push_back(round[which].second);
        }
    }
    if (wall[2].empty()) {
        std::printf("%s: start to first painted signed-in window: no result\n", platform.toUtf8().constData());
        return;
    }
    const auto best = [](const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); };
    const auto worst = [](const std::vector<double> &values) { return *std::max_element(values.begin(), values.end()); };
    std::printf("%s: start to first painted signed-in window, over %zu interleaved rounds (floor: startup_floor, "
                "a bare window with the same %d labels):\n"
                "  first start (no token kept; the keychain is not loaded before the paint):\n"
                "    wall: median %.0f ms (best %.0f, worst %.0f), floor %.0f ms (best %.0f); ratio %.2f\n"
                "    CPU (user+sys until the paint): median %.0f ms, floor %.0f ms; ratio %.2f\n"
                "  returning user (a token kept: the keychain module loaded and read, no Secret Service here):\n"
                "    wall: median %.0f ms (best %.0f, worst %.0f); ratio %.2f\n"
                "    CPU: median %.0f ms; ratio %.2f\n"
                "  (ratios are medians of per-round ratios; goal 1.25 at most)\n",
                platform.toUtf8().constData(), wall[2].size(), count, median(wall[0]), best(wall[0]), worst(wall[0]),
                median(wall[2]), best(wall[2]), medianRatio(wall[0], wall[2]), median(cpu[0]), median(cpu[2]),
                medianRatio(cpu[0], cpu[2]), median(wall[1]), best(wall[1]), worst(wall[1]),
                medianRatio(wall[1], wall[2]), median(cpu[1]), medianRatio(cpu[1], cpu[2]));
    std::fflush(stdout);
}

/// Memory after settling, signed in with the drawer as the first start leaves it, against the floor
/// after the same wait, on one platform: rounds of one of each, the order turning each round.
void measureIdleMemory(const QUrl &relay, const QString &platform, int rounds, int settleSeconds)
{
    QTemporaryDir folder;
    const QString labelsPath = folder.filePath(QStringLiteral("labels.jsonl"));
    if (writeFloorLabels(relay, platform, labelsPath) < 0) {
        std::printf("%s: the signed-in window's labels could not be read\n", platform.toUtf8().constData());
        return;
    }
    const QString settle = QString::number(settleSeconds);
    const auto one = [&](bool floor) -> std::pair<double, double> {
        const auto lines = floor ? runChildLines(QStringLiteral("floor"), {QStringLiteral("--settle"), settle}, relay,
                                                 platform, QStringLiteral("memory"), (settleSeconds + 60) * 1000,
                                                 {{QStringLiteral("ORVANTA_BENCH_LABELS"), labelsPath}})
                                 : runChildLines(QStringLiteral("memory"),
                                                 {QStringLiteral("--idle-seconds"), settle, QStringLiteral("--drawer"),
                                                  QStringLiteral("open")},
                                                 relay, platform, QStringLiteral("memory"), (settleSeconds + 60) * 1000);
        if (lines.isEmpty())
            return {-1, -1};
        const QStringList figures = lines.last().second.split(QLatin1Char(' '));
        return {figures.value(1).toDouble() / 1024.0, figures.value(2).toDouble() / 1024.0};
    };
    std::vector<double> rss, pss, floorRss, floorPss;
    for (int i = 0; i < rounds; ++i) {
        std::pair<double, double> ours, bare;
        if (i % 2 == 0) {
            ours = one(false);
            bare = one(true);
        } else {
            bare = one(true);
            ours = one(false);
        }
        if (ours.first < 0 || bare.first < 0)
            continue;
        rss.push_back(ours.first);
        pss.push_back(ours.second);
        floorRss.push_back(bare.first);
        floorPss.push_back(bare.second);
    }
    if (rss.empty()) {
        std::printf("%s: idle memory: no result\n", platform.toUtf8().constData());
        return;
    }
    std::printf("%s: memory after %d s settling (the floor from its first paint, the application from its drawer "
                "opening), signed in, drawer as the first start leaves it, over %zu "
                "interleaved rounds:\n"
                "  RSS median %.1f MB, floor %.1f MB; ratio %.2f\n"
                "  PSS median %.1f MB, floor %.1f MB; ratio %.2f (goal 1.3 at most)\n",
                platform.toUtf8().constData(), settleSeconds, rss.size(), median(rss), median(floorRss),
                medianRatio(rss, floorRss), median(pss), median(floorPss), medianRatio(pss, floorPss));
    std::fflush(stdout);
}

/// Start with a keychain that answers only after `delayMs`.
void measureSlowKeychain(const QUrl &relay, const QString &platform, int delayMs)
{
    const auto lines = runChildLines(QStringLiteral("slowkeychain"),
                                     {QStringLiteral("--keychain-delay-ms"), QString::number(delayMs)}, relay,
                                     platform, QStringLiteral("signed in"), delayMs + 60'000);
    double painted = -1;
    for (const auto &[ms, line] : lines) {
        if (line == QLatin1String("window painted") && painted < 0)
            painted = ms;
    }
    if (lines.isEmpty() || painted < 0) {
        std::printf("%s: keychain answering after %d ms: no result\n", platform.toUtf8().constData(), delayMs);
        return;
    }
    std::printf("%s: keychain answering after %d ms: window painted at %.0f ms, signed in at %.0f ms (%s)\n",
                platform.toUtf8().constData(), delayMs, painted, lines.last().first,
                lines.last().second == QLatin1String("signed in stored") ? "with the stored token"
                                                                          : "NOT with the stored token");
    std::fflush(stdout);
}

/// An X server of the benchmark's own when none is set (Xvfb, with a window manager when one is
/// installed, as a desktop has one), so the start is measured under X as well as offscreen.
struct OwnXServer {
    QProcess server;
    QProcess windowManager;

    bool start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return false;
        // The server prints its display number on the descriptor -displayfd names: here its output.
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1920x1200x24"), QStringLiteral("-dpi"),
                            QStringLiteral("96"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray display;
        QElapsedTimer clock;
        clock.start();
        while (!display.contains('\n') && clock.elapsed() < 15'000 && server.state() != QProcess::NotRunning) {
            server.waitForReadyRead(100);
            display += server.readAllStandardOutput();
        }
        if (!display.contains('\n'))
            return false;
        qputenv("DISPLAY", ":" + display.trimmed());
        for (const char *name : {"openbox", "xfwm4", "fluxbox", "icewm", "twm"}) {
            const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
            if (program.isEmpty())
                continue;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            windowManager.setProcessEnvironment(env);
            windowManager.start(program, {});
            windowManager.waitForStarted(5000);
            std::printf("X server of its own: Xvfb at DISPLAY=:%s with %s\n", display.trimmed().constData(), name);
            // The manager takes the screen within a moment; a window shown before it does would be
            // placed unmanaged.
            QEventLoop settle;
            QTimer::singleShot(1000, &settle, &QEventLoop::quit);
            settle.exec();
            return true;
        }
        std::printf("X server of its own: Xvfb at DISPLAY=:%s, no window manager installed\n",
                    display.trimmed().constData());
        return true;
    }
    ~OwnXServer()
    {
        for (QProcess *process : {&windowManager, &server}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                process->waitForFinished(5000);
            }
        }
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    if (args.value(0) == QLatin1String("--child"))
        return child(argc, argv, args.value(1), args);

    QCoreApplication application(argc, argv);
    const int runs = argument(args, QStringLiteral("--runs"), QStringLiteral("10")).toInt();
    tracing = args.contains(QStringLiteral("--trace"));
    const QString interrupts = argument(args, QStringLiteral("--interrupts"), QStringLiteral("200"));
    const QString idle = argument(args, QStringLiteral("--idle-seconds"), QStringLiteral("60"));
    const QStringList pendingLevels =
        argument(args, QStringLiteral("--pending"), QStringLiteral("0,10,200,1000")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    QByteArray childOutput;

    QStringList platforms;
    Relay relay;
    if (!relay.start()) {
        std::fprintf(stderr, "the stand-in relay did not start\n");
        return 1;
    }
    std::printf("stand-in relay at %s\n", relay.url.toString().toUtf8().constData());

    platforms = argument(args, QStringLiteral("--platforms"), QStringLiteral("offscreen,xcb")).split(',');
    OwnXServer ownX;
    if (platforms.contains(QStringLiteral("xcb")) && qEnvironmentVariableIsEmpty("DISPLAY") && !ownX.start()) {
        std::printf("no X server (DISPLAY is not set and Xvfb is missing): offscreen only\n");
        platforms.removeAll(QStringLiteral("xcb"));
    }
    for (const QString &platform : platforms)
        measureStartup(relay.url, platform, runs);
    const int settle = argument(args, QStringLiteral("--settle-seconds"), QStringLiteral("10")).toInt();
    const int memoryRounds = argument(args, QStringLiteral("--memory-rounds"), QStringLiteral("3")).toInt();
    for (const QString &platform : platforms)
        measureIdleMemory(relay.url, platform, memoryRounds, settle);
    const int keychainDelay = argument(args, QStringLiteral("--keychain-delay-ms"), QStringLiteral("6000")).toInt();
    for (const QString &platform : platforms)
        measureSlowKeychain(relay.url, platform, keychainDelay);
    if (argument(args, QStringLiteral("--only"), QString()) == QLatin1String("startup"))
        return 0;

    for (const QString &level : pendingLevels) {
        // A relay of its own for each level: the local user's queue starts empty.
        Relay levelRelay;
        if (!levelRelay.start()) {
            std::printf("pending %s: the stand-in relay did not start\n", qPrintable(level));
            continue;
        }
        const auto [latencyMs, latency] =
            runChild(QStringLiteral("latency"), {QStringLiteral("--interrupts"), interrupts, QStringLiteral("--pending"), level},
                     levelRelay.url, QStringLiteral("latency"), 900'000, &childOutput);
        for (const QByteArray &printed : childOutput.split('\n')) {
            if (!printed.startsWith("fill "))
                continue;
            const QList<QByteArray> fill = printed.split(' ');
            std::printf("filling the queue to %s, one after another: %s ms in all, %s ms each for the first tenth, "
                        "%s ms each for the last tenth\n",
                        qPrintable(level), fill.value(1).constData(), fill.value(2).constData(), fill.value(3).constData());
        }
        if (latencyMs >= 0) {
            const QStringList figures = latency.split(' ');
            std::printf("pending %4s: interrupt raised to count painted: p50 %s ms, p95 %s ms, p99 %s ms, worst %s ms over "
                        "%s interrupts (goal p95 <= 20 ms)\n",
                        qPrintable(level), qPrintable(figures.value(1)), qPrintable(figures.value(2)),
                        qPrintable(figures.value(3)), qPrintable(figures.value(4)), qPrintable(interrupts));
        } else {
            std::printf("pending %4s: interrupt raised to count painted: no result\n", qPrintable(level));
        }
        std::fflush(stdout);
    }

    const auto [memoryMs, memory] = runChild(QStringLiteral("memory"), {QStringLiteral("--idle-seconds"), idle},
                                             relay.url, QStringLiteral("memory"), (idle.toInt() + 120) * 1000);
    if (memoryMs >= 0) {
        const double kib = memory.split(' ').value(1).toDouble();
        std::printf("resident memory after %s s idle, signed in, drawer closed: %.1f MB (limit 80 MB)\n",
                    idle.toUtf8().constData(), kib / 1024.0);
    } else {
        std::printf("resident memory: no result\n");
    }
    return 0;
}
