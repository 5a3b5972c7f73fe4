// Project screens figures, offscreen, with no relay:
//
//   project_screens [--runs R]
//
// Guide detection of the seven guide files at 100 KB each (mixed text with combining marks), with
// their character counts (goal at most 50 ms), and the time from opening the project picker's
// menu with 1,000 projects until it shows its list (goal at most 100 ms), and the time to show an
// expanded context pack of 300,000 characters in the project context panel's pack view, painted
// once, beside a wrapped label of the same text for comparison. Each figure is the median of R
// runs, with the slowest. Prints figures only; asserts nothing.

#include "BenchProcesses.h"
#include "project/GuideDetection.h"
#include "project/ProjectStore.h"
#include "project/views/ProjectPicker.h"
#include "shell/AppState.h"
#include "ui/LongText.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <cstdio>

namespace {

QString figure(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return QStringLiteral("median %1 ms, slowest %2 ms")
        .arg(samples[samples.size() / 2], 0, 'f', 1)
        .arg(samples.last(), 0, 'f', 1);
}

QByteArray guideText(qsizetype bytes)
{
    // Prose with accented letters written as letter + combining mark, and a few emoji.
    const QByteArray line = QString::fromUtf8("Build with cmake; run ctest before commits. Cafe\u0301 re\u0301sume\u0301 "
                                              "\U0001F680 nai\u0308ve.\n")
                                .toUtf8();
    QByteArray text;
    while (text.size() + line.size() <= bytes)
        text += line;
    text += QByteArray(bytes - text.size(), 'x');
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    bench::useOwnHome(home);
    QApplication application(argc, argv);
    int runs = 15;
    const QStringList arguments = application.arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--runs"));
    if (at >= 0 && at + 1 < arguments.size())
        runs = std::max(1, arguments[at + 1].toInt());

    QTemporaryDir project;
    for (const QString &path : GuideDetection::guidePaths()) {
        const QString file = project.path() + QLatin1Char('/') + path;
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(guideText(100'000));
    }
    QList<double> detection;
    qsizetype characters = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        const QList<LocalGuide> guides = GuideDetection::detectGuides(project.path());
        detection.append(clock.nsecsElapsed() / 1e6);
        characters = 0;
        for (const LocalGuide &guide : guides)
            characters += guide.characterCount;
    }
    std::printf("guide detection, 7 files of 100 KB (%lld characters): %s\n", static_cast<long long>(characters),
                qPrintable(figure(detection)));

    AppState app;
    app.setTerminalWorkingDirectory(project.path() + QStringLiteral("/p500"));
    ProjectStore store;
    QList<TeskProject> projects;
    for (int i = 0; i < 1000; ++i) {
        const QString root = project.path() + QStringLiteral("/p%1").arg(i);
        projects.append(TeskProject{QStringLiteral("id%1").arg(i), QStringLiteral("project-%1").arg(i, 4, 10, QLatin1Char('0')),
                                    root, QStringLiteral("t"), QStringLiteral("t")});
    }
    store.setProjects(projects);
    ProjectPicker::WorkingFolder folder{[&app] { return app.terminalWorkingDirectory(); },
                                        [&app](const QString &path) { app.setTerminalWorkingDirectory(path); }};
    ProjectPicker picker(std::move(folder), ClientSource(), &store, nullptr, [] {}, 8);
    picker.resize(296, 40);
    picker.show();
    QCoreApplication::processEvents();
    QMenu *menu = picker.findChild<QMenu *>(QStringLiteral("projectMenu"));
    // The project rows, once the menu is built.
    const auto list = [&picker] { return picker.findChild<QListWidget *>(QStringLiteral("projectList")); };
    QList<double> opening;
    int rows = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        menu->popup(picker.mapToGlobal(QPoint(0, 20)));
        while (!menu->isVisible() || !list() || !list()->isVisible())
            QCoreApplication::processEvents();
        // Painted once: the grab draws the menu as the screen would.
        menu->grab();
        opening.append(clock.nsecsElapsed() / 1e6);
        rows = list()->count();
        menu->close();
        QCoreApplication::processEvents();
    }
    std::printf("project picker menu, %d projects: %s\n", rows, qPrintable(figure(opening)));

    // The pack as the panel shows it: the long text view at the sheet's column width.
    const QString line = QStringLiteral("Build with cmake and run ctest before every commit; the relay owns its tables. ");
    QString pack;
    while (pack.size() < 300'000)
        pack += (pack.size() % 2400 < line.size()) ? QStringLiteral("\n## Guide\n") : line;
    pack.truncate(300'000);
    const auto showPack = [&](QWidget &view, const std::function<void()> &fill) {
        QElapsedTimer clock;
        clock.start();
        fill();
        view.show();
        QCoreApplication::processEvents();
        view.grab();
        const double ms = clock.nsecsElapsed() / 1e6;
        view.hide();
        return ms;
    };
    QList<double> longText;
    for (int run = 0; run < runs; ++run) {
        LongText view;
        view.setFont(Theme::mono(11, QFont::Normal));
        view.resize(632, view.height());
        longText.append(showPack(view, [&] { view.setText(pack); }));
    }
    std::printf("context pack of 300000 characters, long text view: %s\n", qPrintable(figure(longText)));
    QList<double> label;
    for (int run = 0; run < std::min(runs, 3); ++run) {
        QLabel view;
        view.setFont(Theme::mono(11, QFont::Normal));
        view.setWordWrap(true);
        view.setFixedWidth(632);
        label.append(showPack(view, [&] { view.setText(pack); }));
    }
    std::printf("context pack of 300000 characters, wrapped label (for comparison): %s\n", qPrintable(figure(label)));
    return 0;
}
