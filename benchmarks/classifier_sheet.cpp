// The classifier sheet with 8 classifiers and about 500 activity rows (made through real
// completions on the stand-in relay's offline demo lane, each sampled by every classifier).
// Prints, over 10 openings of a new sheet, the time until the three requests are answered and
// applied, and until the first full paint.
//
//     build/benchmarks/classifier_sheet [completions]

#include "BenchProcesses.h"

#include "relay/RelayClient.h"
#include "presets/views/ClassifierManagementView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// Awaits the task and moves its value into *out; a thrown std::exception is printed and leaves
// *out empty. Either way the loop is told to quit, which is what lets wait return.
template<class T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::optional<T> *out, QEventLoop *loop)
{
    try {
        T value = co_await task;
        *out = std::move(value);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "classifier_sheet: %s\n", error.what());
    }
    loop->quit();
}

template<class T>
std::optional<T> wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> out;
    keep(std::move(task), &out, &loop);
    // When the task finished before keep returned, the value is already in out and the loop is not
    // entered.
    if (!out)
        loop.exec();
    return out;
}

// Sorts a copy and picks index fraction*(n-1) rounded to nearest: with 10 values, 0.5 gives
// 4.5+0.5, index 5, and 1.0 gives index 9, the largest.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int completions = argc > 1 ? std::atoi(argv[1]) : 63;   // 8 classifiers: 504 activity rows
    const QString root = QStringLiteral(ORVANTA_SOURCE_ROOT);

    QTemporaryDir folder;
    QProcess relay;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Port 0 lets the relay pick a free port, which waitForListening then reads from the relay's
    // output; the database lives in the temporary folder, so every run starts empty.
    env.insert(QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), folder.filePath(QStringLiteral("relay.db")));
    env.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), QStringLiteral("1"));
    env.insert(QStringLiteral("TESK_RELAY_DEMO_LANE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    env.remove(QStringLiteral("ROUTER_MODELS_JSON"));
    relay.setProcessEnvironment(env);
    relay.start(QStringLiteral(ORVANTA_PYTHON), {root + QStringLiteral("/cloud_app/src/relay/server.py")});
    relay.waitForStarted();
    const std::optional<QUrl> url = bench::waitForListening(relay, 15'000);
    if (!url) {
        std::fprintf(stderr, "classifier_sheet: the relay did not start\n");
        return 1;
    }
    // The client starts with no token; the one from the local sign-in must be set before the
    // classifier and completion calls below.
    auto client = std::make_shared<RelayClient>(*url, std::nullopt);
    const std::optional<AuthResponse> signedIn = wait(client->signInLocally());
    if (!signedIn)
        return 1;
    client->setToken(signedIn->token);

    for (int i = 0; i < 8; ++i) {
        ClassifierInput input;
        input.name = QStringLiteral("Classifier %1").arg(i);
        input.model = QStringLiteral("offline-demo");
        // A sampling rate of 1.0 has every classifier sample every completion, so each completion
        // should yield eight activity rows.
        input.sampling_rate = 1.0;
        input.prompt = QStringLiteral("Classify.");
        input.active = true;
        input.dimensions = {ClassifierDimension{QStringLiteral("difficulty_tier"), QStringLiteral("Difficulty"),
                                                {QStringLiteral("trivial"), QStringLiteral("standard"), QStringLiteral("expert")}},
                            ClassifierDimension{QStringLiteral("task_family"), QStringLiteral("Task family"),
                                                {QStringLiteral("coding"), QStringLiteral("analysis"), QStringLiteral("planning")}}};
        if (!wait(client->saveUsageClassifier(std::nullopt, input)))
            return 1;
    }
    for (int i = 0; i < completions; ++i) {
        GatewayCompletionInput body;
        body.task = QStringLiteral("reason");
        body.input = QStringLiteral("request %1").arg(i);
        body.max_output_tokens = 20;
        if (!wait(client->complete(body)))
            return 1;
    }
    qsizetype rows = 0;
    // Polls up to 600 times with 50 ms pauses until at least eight rows per completion exist and
    // none is pending; if that never happens the run goes on and prints whatever count it last
    // saw.
    for (int attempt = 0; attempt < 600; ++attempt) {
        const auto activity = wait(client->classificationActivity());
        rows = activity ? activity->size() : 0;
        if (activity && rows >= completions * 8
            && std::none_of(activity->begin(), activity->end(),
                            [](const ClassificationActivity &a) { return a.status == QStringLiteral("pending"); }))
            break;
        // A short event loop rather than a sleep, so relay replies and timers keep being handled
        // during the pause.
        QEventLoop pause;
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        pause.exec();
    }
    std::printf("activity: %lld rows across 8 classifiers\n", static_cast<long long>(rows));

    std::vector<double> loaded, painted;
    // Eleven openings, the first discarded by the check below, so ten figures feed each
    // percentile.
    for (int run = 0; run < 11; ++run) {
        QElapsedTimer clock;
        clock.start();
        auto *view = new ClassifierManagementView([client] { return client; });
        view->show();
        // Only waits when requests are still out after show; if the model had already settled,
        // changed might not fire again and the loop would never quit.
        if (view->model()->working()) {
            QEventLoop loop;
            QObject::connect(view->model(), &presets::ClassifierSheetModel::changed, &loop, [&] {
                if (!view->model()->working())
                    loop.quit();
            });
            loop.exec();
        }
        const double loadMs = clock.nsecsElapsed() / 1e6;
        // Delivers posted work such as pending layouts before the grab, so the paint time covers
        // it.
        QCoreApplication::sendPostedEvents();
        const QImage frame = view->grab().toImage();
        const double paintMs = clock.nsecsElapsed() / 1e6;
        if (run > 0) {   // the first opening warms caches (fonts, styles)
            loaded.push_back(loadMs);
            painted.push_back(paintMs);
        }
        if (view->model()->errorMessage())
            std::fprintf(stderr, "classifier_sheet: %s\n", qPrintable(*view->model()->errorMessage()));
        // A missing frame or a card count other than the eight classifiers ends the benchmark with
        // status 1.
        if (frame.isNull() || view->findChildren<QWidget *>(QStringLiteral("classifierCard")).size() != 8)
            return 1;
        delete view;
    }
    std::printf("classifier sheet opening, relay answered and applied: p50 %6.1f ms  max %6.1f ms\n",
                percentile(loaded, 0.5), percentile(loaded, 1.0));
    std::printf("classifier sheet opening to first full paint:         p50 %6.1f ms  max %6.1f ms\n",
                percentile(painted, 0.5), percentile(painted, 1.0));
    // Asks the relay to end and waits up to 5 s.
    relay.terminate();
    relay.waitForFinished(5'000);
    return 0;
}
