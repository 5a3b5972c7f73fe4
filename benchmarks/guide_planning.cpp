// Planning a rule against a large guide file: a 10,000-line (about 500 KB) guide, planned and
// written the way the Improve preview does it (read, plan, diff), goal at most 50 ms each.
//
//   guide_planning [--runs N]
//
// Prints the median and the worst of N plans for three cases: the section found in the middle of
// the file, the section missing (appended at the end), and the rule already present near the end
// (the block search reads the whole file). Also the same three with every line holding a
// non-ASCII character, so that each comparison goes through Unicode normalisation.

#include "improveapply/GuideMerge.h"
#include "improveapply/GuideWriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

QString makeGuide(bool accented)
{
    QString text;
    text.reserve(520 * 1024);
    int line = 0;
    for (int section = 0; line < 10000; ++section) {
        text += QStringLiteral("## Section %1\n").arg(section);
        ++line;
        for (int i = 0; i < 48 && line < 10000; ++i, ++line) {
            text += QStringLiteral("- Rule %1.%2: keep code readable, tests %3 quick.\n")
                        .arg(section)
                        .arg(i)
                        .arg(accented ? QStringLiteral("tr\u00e8s") : QStringLiteral("very"));
        }
        if (line < 10000) {
            text += QLatin1Char('\n');
            ++line;
        }
    }
    return text;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Wall time and the thread's own CPU time: on a busy shared machine the wall time mostly
// measures waiting for a core.
void measure(const char *name, int runs, const std::function<void()> &work)
{
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        const double cpuStart = threadCpuMs();
        timer.start();
        work();
        wall.push_back(timer.nsecsElapsed() / 1e6);
        cpu.push_back(threadCpuMs() - cpuStart);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("  %-42s wall median %6.2f ms, worst %6.2f ms | cpu median %6.2f ms, worst %6.2f ms\n", name,
                wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], cpu.back());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 21;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--runs"));
    if (at >= 0 && at + 1 < args.size())
        runs = std::max(1, args.at(at + 1).toInt());

    QTemporaryDir dir;
    for (const bool accented : {false, true}) {
        const QString guide = makeGuide(accented);
        const QString path = dir.path() + QStringLiteral("/CLAUDE.md");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(guide.toUtf8());
        file.close();
        std::printf("guide: %lld lines, %lld bytes%s\n", static_cast<long long>(GuideMerge::splitLines(guide).size()),
                    static_cast<long long>(guide.toUtf8().size()), accented ? ", every line non-ASCII" : "");

        const QString present = QStringLiteral("- Rule 200.10: keep code readable, tests %1 quick.")
                                    .arg(accented ? QStringLiteral("tr\u00e8s") : QStringLiteral("very"));
        measure("plan into a section in the middle", runs, [&] {
            GuideWriter::plan(dir.path(), QStringLiteral("CLAUDE.md"), QStringLiteral("rule"),
                              QStringLiteral("## Section 100"), QStringLiteral("- Use tabs."));
        });
        measure("plan under a missing section", runs, [&] {
            GuideWriter::plan(dir.path(), QStringLiteral("CLAUDE.md"), QStringLiteral("rule"),
                              QStringLiteral("## Missing"), QStringLiteral("- Use tabs."));
        });
        measure("plan a rule already present near the end", runs, [&] {
            GuideWriter::plan(dir.path(), QStringLiteral("CLAUDE.md"), QStringLiteral("rule"),
                              QStringLiteral("## Section 200"), present);
        });
    }
    std::printf("goal: at most 50 ms per plan\n");
    return 0;
}
