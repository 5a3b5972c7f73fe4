// The floating window's styling and the signals that quit the application normally.

#include "platform/QuitSignals.h"
#include "support/Patience.h"
#include "shell/views/FloatingWindowConfigurator.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(FloatingWindowConfigurator, StylesTheWindowOnTheNextTurnAndHandsItOn)
{
    QWidget window;
    auto *view = new QWidget(&window);
    window.resize(320, 480);
    window.show();
    QList<QWidget *> resolved;
    FloatingWindowConfigurator configurator(view, true, [&](QWidget *w) { resolved.append(w); });
    EXPECT_TRUE(resolved.isEmpty()); // not at once: one turn later
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolved.size() == 1; }, testing_support::kPatienceMs));
    EXPECT_EQ(resolved.first(), &window);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_TRUE(window.isVisible());

    // "Always on top" off: a normal window, still shown, handed on again.
    configurator.setAlwaysOnTop(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolved.size() == 2; }, testing_support::kPatienceMs));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window.isVisible());
    configurator.setAlwaysOnTop(false); // the same again changes nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolved.size() == 3; }, testing_support::kPatienceMs));
    EXPECT_TRUE(window.isVisible());
}

// A press on the background starts no move; the move starts once the held pointer has gone the
// platform's drag distance, and quick clicks never start one.
TEST(FloatingWindowConfigurator, TheWindowMovesOnlyAfterADragPastTheDragDistance)
{
    QWidget window;
    auto *view = new QWidget(&window);
    window.resize(320, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing_support::kPatienceMs));
    int resolved = 0;
    FloatingWindowConfigurator configurator(view, true, [&](QWidget *) { ++resolved; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolved == 1; }, testing_support::kPatienceMs));
    const int distance = QApplication::startDragDistance();
    const QPoint start(40, 40);

    for (int click = 0; click < 5; ++click) {
        QTest::mousePress(&window, Qt::LeftButton, {}, start);
        QTest::mouseRelease(&window, Qt::LeftButton, {}, start);
    }
    EXPECT_EQ(configurator.movesStarted(), 0);

    // Held, but short of the drag distance.
    QTest::mousePress(&window, Qt::LeftButton, {}, start);
    QTest::mouseMove(&window, start + QPoint(distance - 1, 0));
    EXPECT_EQ(configurator.movesStarted(), 0);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, start + QPoint(distance - 1, 0));
    // The button is up: moving on starts nothing.
    QTest::mouseMove(&window, start + QPoint(4 * distance, 0));
    EXPECT_EQ(configurator.movesStarted(), 0);

    QTest::mousePress(&window, Qt::LeftButton, {}, start);
    QTest::mouseMove(&window, start + QPoint(distance, distance));
    EXPECT_EQ(configurator.movesStarted(), 1);
    QTest::mouseMove(&window, start + QPoint(3 * distance, distance));
    EXPECT_EQ(configurator.movesStarted(), 1);   // one move per drag
    QTest::mouseRelease(&window, Qt::LeftButton, {}, start + QPoint(3 * distance, distance));
}

TEST(FloatingWindowConfigurator, TurningAlwaysOnTopOffAndOnKeepsTheNativeWindowAndItsSheet)
{
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(320, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing_support::kPatienceMs));
    int resolved = 0;
    FloatingWindowConfigurator configurator(&window, true, [&](QWidget *) { ++resolved; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolved == 1; }, testing_support::kPatienceMs));

    // A sheet over the window, as the settings sheet is when its switch is flipped.
    auto *sheet = new QDialog(&window);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->resize(260, 200);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, testing_support::kPatienceMs));
    QWindow *const native = window.windowHandle();
    const WId id = window.winId();
    ASSERT_EQ(sheet->windowHandle()->transientParent(), native);

    for (const bool onTop : {false, true, false}) {
        configurator.setAlwaysOnTop(onTop);
        const int expected = resolved + 1;
        ASSERT_TRUE(QTest::qWaitFor([&] { return resolved == expected; }, testing_support::kPatienceMs));
        EXPECT_EQ(window.windowHandle(), native) << "the native window was re-created";
        EXPECT_EQ(window.winId(), id);
        EXPECT_EQ(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        EXPECT_EQ(native->flags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowHandle()->transientParent(), native);
        EXPECT_EQ(QGuiApplication::modalWindow(), sheet->windowHandle());
    }
    QDir().mkpath(QStringLiteral(ORVANTA_SCREENSHOT_DIR));
    QCoreApplication::processEvents();
    QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(ORVANTA_SCREENSHOT_DIR)
                                                         + QStringLiteral("/always-on-top-toggled-with-sheet.png"));
    sheet->reject();
}

class QuitOnSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitOnSignal, EndsTheEventLoopNormally)
{
    const int signalNumber = GetParam();
    struct sigaction before = {};
    ::sigaction(signalNumber, nullptr, &before);
    {
        QuitSignals quitSignals;
        QSignalSpy received(&quitSignals, &QuitSignals::received);
        QTimer::singleShot(0, [signalNumber] { ::raise(signalNumber); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(5000);
        EXPECT_EQ(QCoreApplication::exec(), 0); // ended by the quit, not by the time-out
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received.first().first().toInt(), signalNumber);
        EXPECT_EQ(quitSignals.lastSignal(), signalNumber);
    }
    // The handler that was there before is back.
    struct sigaction after = {};
    ::sigaction(signalNumber, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitOnSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             switch (info.param) {
                             case SIGTERM: return std::string("SIGTERM");
                             case SIGINT: return std::string("SIGINT");
                             default: return std::string("SIGHUP");
                             }
                         });

} // namespace

#include "app/OrvantaDesktopApp.h"

namespace {

struct PlatformCase {
    const char *name;
    const char *wayland;
    const char *display;
    const char *chosen; // QT_QPA_PLATFORM before
    const char *expected;
};

void PrintTo(const PlatformCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlatformChoice : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformChoice, PrefersX11OnlyWhenBothAreThereAndNothingWasChosen)
{
    const PlatformCase &c = GetParam();
    const QByteArray saved[3] = {qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), qgetenv("QT_QPA_PLATFORM")};
    const auto set = [](const char *name, const char *value) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    set("WAYLAND_DISPLAY", c.wayland);
    set("DISPLAY", c.display);
    set("QT_QPA_PLATFORM", c.chosen);
    OrvantaDesktopApp::choosePlatform();
    const QByteArray result = qgetenv("QT_QPA_PLATFORM");
    qputenv("WAYLAND_DISPLAY", saved[0]);
    qputenv("DISPLAY", saved[1]);
    qputenv("QT_QPA_PLATFORM", saved[2]);
    EXPECT_EQ(result, QByteArray(c.expected ? c.expected : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlatformChoice,
    ::testing::Values(PlatformCase{"both_unchosen", "wayland-0", ":0", nullptr, "xcb"},
                      PlatformCase{"user_choice_kept", "wayland-0", ":0", "wayland", "wayland"},
                      PlatformCase{"wayland_only", "wayland-0", nullptr, nullptr, nullptr},
                      PlatformCase{"x11_only", nullptr, ":0", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<PlatformCase> &info) { return std::string(info.param.name); });

} // namespace
