#pragma once

// What a benchmarked process reports about itself: its CPU time so far, its memory, and the
// moment a widget first paints. Shared by the start-up benchmark's application side and its floor
// program, so both measure alike.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QStringList>

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace bench {

/// The process's user + system time so far, every thread, in ms.
inline double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

/// When the start-up benchmark traces (--trace), the moment it started this process, in ms since
/// the epoch; 0 otherwise.
inline qint64 traceStarted()
{
    static const qint64 started = qEnvironmentVariable("ORVANTA_BENCH_T0").toLongLong();
    return started;
}

/// The page faults the process has taken so far (those that found the page in memory and those
/// that read it).
inline long pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

/// With the start-up benchmark's --trace: "stage NAME MS/CPU/FAULTS", the time since the benchmark
/// started this process, the CPU time it has used and its page faults so far.
inline void stage(const char *name)
{
    const qint64 started = traceStarted();
    if (started <= 0)
        return;
    std::printf("stage %s %lld/%.0f/%ld\n", name, static_cast<long long>(QDateTime::currentMSecsSinceEpoch() - started),
                cpuMs(), pageFaults());
    std::fflush(stdout);
}

/// With --trace: "threads NAME MS, ...", the CPU time each thread still running has used (the GUI
/// thread named so; threads that have ended count in the process's CPU time only).
inline void threadStages()
{
    if (traceStarted() <= 0)
        return;
    const QString self = QString::number(getpid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    QStringList parts;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QFile name(tasks.filePath(task) + QStringLiteral("/comm"));
        QFile run(tasks.filePath(task) + QStringLiteral("/schedstat")); // ns on the CPU first
        if (!name.open(QIODevice::ReadOnly) || !run.open(QIODevice::ReadOnly))
            continue;
        const double ms = run.readAll().split(' ').value(0).toDouble() / 1e6;
        const QString label = task == self ? QStringLiteral("GUI") : QString::fromUtf8(name.readAll().trimmed());
        parts << QStringLiteral("%1 %2").arg(label).arg(ms, 0, 'f', 1);
    }
    std::printf("threads %s\n", parts.join(QStringLiteral(", ")).toUtf8().constData());
    std::fflush(stdout);
}

/// "Rss:" and "Pss:" of the whole process, in KiB; -1 where unknown.
inline std::pair<qint64, qint64> memoryKiB()
{
    qint64 rss = -1, pss = -1;
    // ORVANTA_BENCH_SMAPS=FOLDER keeps each measured process's mappings there, for a closer look.
    if (const QString keep = qEnvironmentVariable("ORVANTA_BENCH_SMAPS"); !keep.isEmpty()) {
        QFile smaps(QStringLiteral("/proc/self/smaps"));
        if (smaps.open(QIODevice::ReadOnly)) {
            QFile copy(keep + QStringLiteral("/smaps.%1").arg(getpid()));
            if (copy.open(QIODevice::WriteOnly))
                copy.write(smaps.readAll());
        }
    }
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const auto value = [&] { return line.mid(4).trimmed().split(' ').first().toLongLong(); };
            if (line.startsWith("Rss:"))
                rss = value();
            else if (line.startsWith("Pss:"))
                pss = value();
        }
    }
    return {rss, pss};
}

/// Calls `onPaint` once, when the first paint of a watched object has finished: the paint of a
/// window's frame draws the widget first and its children after it, in one pass, so the moment
/// the widget's paint event arrives nothing of its contents (text, and the fonts it needs) has
/// been drawn yet. The call is posted behind that pass, so it comes once the whole frame is drawn
/// and handed to the window system; it is posted ahead of ordinary posted work, so that what the
/// program itself queues for after its first paint (the work it keeps off the frame) is not
/// counted as part of the frame.
class FirstPaint : public QObject {
public:
    std::function<void()> onPaint;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && onPaint && !m_posted) {
            m_posted = true;
            QCoreApplication::postEvent(this, new QEvent(paintedType()), Qt::HighEventPriority);
        }
        return QObject::eventFilter(watched, event);
    }

protected:
    void customEvent(QEvent *event) override
    {
        if (event->type() == paintedType() && onPaint)
            std::exchange(onPaint, nullptr)();
    }

private:
    bool m_posted = false;
    static QEvent::Type paintedType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
};

} // namespace bench
