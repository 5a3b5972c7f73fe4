// The floor of the start-up benchmark (shell_startup): the least a Qt program must do to show the
// signed-in window's face. A bare 320 x 480 window in the same style and colours, showing the
// same labels (text, font, place, read from the file in ORVANTA_BENCH_LABELS, one JSON object a
// line, as shell_startup writes them), and nothing else: no stores, no relay, no network, no
// keychain. It links Qt Widgets alone, so its start pays for no library of the application.
//
//   startup_floor                 prints "painted CPU_MS" once its first frame (the labels
//                                 with it) is drawn, then ends
//   startup_floor --settle S      prints "painted CPU_MS", waits S seconds, prints
//                                 "memory RSS_KIB PSS_KIB", then ends
//
// CPU_MS is the process's user + system time so far (every thread).

#include "BenchProbes.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    bench::stage("main");
    QApplication application(argc, argv);
    bench::stage("qapplication");
    const QStringList args = QApplication::arguments();
    const qsizetype settleAt = args.indexOf(QStringLiteral("--settle"));
    const int settleSeconds = settleAt > 0 ? args.value(settleAt + 1).toInt() : -1;

    // The application's look: Fusion, black on white.
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    QPalette palette = QApplication::style()->standardPalette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, Qt::white);
        palette.setColor(group, QPalette::WindowText, Qt::black);
    }
    QApplication::setPalette(palette);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvanta"));
    window.setFixedSize(320, 480);
    window.setAutoFillBackground(true);
    QFile labels(qEnvironmentVariable("ORVANTA_BENCH_LABELS"));
    if (labels.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : labels.readAll().split('\n')) {
            const QJsonObject item = QJsonDocument::fromJson(line).object();
            if (item.isEmpty())
                continue;
            auto *label = new QLabel(item.value(QStringLiteral("text")).toString(), &window);
            QFont font;
            font.fromString(item.value(QStringLiteral("font")).toString());
            label->setFont(font);
            label->setWordWrap(item.value(QStringLiteral("wrap")).toBool());
            label->setGeometry(item.value(QStringLiteral("x")).toInt(), item.value(QStringLiteral("y")).toInt(),
                               item.value(QStringLiteral("w")).toInt(), item.value(QStringLiteral("h")).toInt());
        }
    }
    bench::FirstPaint paint;
    paint.onPaint = [settleSeconds] {
        bench::stage("firstPaint");
        std::printf("painted %.1f\n", bench::cpuMs());
        std::fflush(stdout);
        if (settleSeconds < 0) {
            QCoreApplication::exit(0);
            return;
        }
        QTimer::singleShot(settleSeconds * 1000, [] {
            const auto [rss, pss] = bench::memoryKiB();
            std::printf("memory %lld %lld\n", static_cast<long long>(rss), static_cast<long long>(pss));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    };
    window.installEventFilter(&paint);
    bench::stage("constructed");
    window.show();
    return QApplication::exec();
}
