// The cost of one change to the review queue with 100 and 1,000 interrupts pending: the relay sends
// the whole queue again on every change (one raised, one answered), and the application reads the
// stream's line and brings the queue screen up to date.
//
//   queue_change [--pending 100,1000] [--changes N]
//
// Prints, per level, medians over N changes: reading the line whole (every interrupt decoded),
// reading it with the stream's line reader (only what changed decoded), and applying the snapshot
// to the state and the queue screen (offscreen, shown, painted).

#include "BenchProcesses.h"
#include "shell/AppState.h"
#include "shell/QueueWire.h"
#include "shell/views/QueueView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

/// One interrupt as the relay stores and sends it: compact, underscore keys.
QByteArray interruptText(int n)
{
    return QStringLiteral(R"({"id":"int_%1","run_id":"run_%1","run_name":"agent run %1","kind":"approval",)"
                          R"("prompt":"Run the migration on the staging database?","options":["Approve","Reject"],)"
                          R"("raised_at":"2026-01-31T09:%2:%3Z","detail":"psql -f migrate.sql","target":"staging",)"
                          R"("affected_resources":["db/staging"],"reversibility":"reversible"})")
        .arg(n)
        .arg((n / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(n % 60, 2, 10, QLatin1Char('0'))
        .toUtf8();
}

/// The stream's line for the interrupts numbered [first, first + count).
QByteArray line(int first, int count)
{
    QByteArray records;
    for (int i = first; i < first + count; ++i)
        records += (i > first ? "," : "") + interruptText(i);
    return R"(data: {"running":3,"done":)" + QByteArray::number(first) + R"(,"interrupts":[)" + records
           + R"(],"usage":{"limit_pct":40,"spend_delta_pct":2,"tokens_today":81000},"open_suggestions":2})";
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values.at(values.size() / 2);
}

double elapsedMs(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    // The state reads and writes its preferences in a home of its own.
    QTemporaryDir home;
    bench::useOwnHome(home);
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    const int changes = argument(args, QStringLiteral("--changes"), QStringLiteral("200")).toInt();
    const QStringList levels = argument(args, QStringLiteral("--pending"), QStringLiteral("100,1000")).split(QLatin1Char(','));

    for (const QString &level : levels) {
        const int pending = level.toInt();
        // The lines of a queue that moves on by one each change: the oldest answered, or one raised.
        std::vector<QByteArray> lines;
        for (int i = 0; i < changes; ++i)
            lines.push_back(i % 2 == 0 ? line(i / 2, pending + 1) : line(i / 2 + 1, pending));

        std::vector<double> whole;
        for (const QByteArray &text : lines) {
            QElapsedTimer clock;
            clock.start();
            const std::optional<Snapshot> snapshot = QueueWire::snapshotFromLine(QString::fromUtf8(text));
            whole.push_back(elapsedMs(clock));
            if (!snapshot)
                std::printf("a line did not read\n");
        }

        QueueWire::LineReader reader;
        reader.read(line(0, pending));
        std::vector<double> incremental;
        std::vector<QueueUpdate> updates;
        qsizetype decoded = 0;
        for (const QByteArray &text : lines) {
            QElapsedTimer clock;
            clock.start();
            std::optional<QueueUpdate> update = reader.read(text);
            incremental.push_back(elapsedMs(clock));
            decoded += reader.lastDecoded();
            if (update)
                updates.push_back(std::move(*update));
        }

        AppState::Options options;
        options.makeClient = [](bool, QUrl, QString) { return std::shared_ptr<TeskClient>(); };
        AppState state(options);
        state.setScreen(Screen::queue);
        state.setSnapshot(*QueueWire::snapshotFromLine(QString::fromUtf8(line(0, pending))));
        QueueView view(&state);
        view.resize(296, 360);
        view.show();
        QApplication::processEvents();
        std::vector<double> applied;
        for (QueueUpdate &update : updates) {
            QElapsedTimer clock;
            clock.start();
            state.applyUpdate(std::move(update));
            view.repaint();
            applied.push_back(elapsedMs(clock));
        }

        std::printf("pending %5d: one change (one raised or answered), medians over %d: read whole %.3f ms; "
                    "line reader %.3f ms (%.1f interrupts decoded per change); applied to the state and queue "
                    "screen %.3f ms\n",
                    pending, changes, median(whole), median(incremental), double(decoded) / double(lines.size()),
                    median(applied));
        std::fflush(stdout);
    }
    return 0;
}
