/*
 * Checks the shared drawing widgets one at a time: capital lettering on labels, the caret's
 * triangle, the alert box's enabled state and press action, the status dot's fill and a rule's
 * size inside a layout. Each test builds one widget alone, drives it through its public setters,
 * and reads back its text, geometry or pixels grabbed off screen. The last test lays every widget
 * into one paper-coloured column and saves a picture of it when an environment variable names a
 * folder, so style changes can be checked by eye.
 */
#include "shell/components/AlertBoxView.h"
#include "shell/components/BannerView.h"
#include "shell/components/CaretShape.h"
#include "shell/components/LabelText.h"
#include "shell/components/OutlinedBox.h"
#include "shell/components/RuleView.h"
#include "shell/components/StatusDot.h"
#include "shell/components/Theme.h"

#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

TEST(Components, LabelsShowCapitalsWithTheFullMapping)
{
    LabelText label(QStringLiteral("queue"));
    // QLabel::text() reads the drawn text and skips LabelText's own text(), so it sees the
    // capitals while text() further down returns the stored original.
    EXPECT_EQ(label.QLabel::text(), "QUEUE");
    label.setText(QStringLiteral("straße"));
    // Under full case mapping the sharp s becomes two capitals, so the drawn text is one character
    // longer than the stored one.
    EXPECT_EQ(label.QLabel::text(), "STRASSE");
    EXPECT_EQ(label.text(), "straße");
    EXPECT_EQ(Theme::caps(QStringLiteral("ALREADY")), "ALREADY");
}

TEST(Components, CaretIsADownwardTriangle)
{
    // In an 8 by 8 box the path starts top-left (0, 0), runs to top-right (8, 0) and ends at the
    // bottom middle (4, 8), which makes the triangle point down.
    const QPainterPath path = caretPath(QRectF(0, 0, 8, 8));
    ASSERT_GE(path.elementCount(), 3);
    EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(0, 0));
    EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(8, 0));
    EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(4, 8));
}

TEST(Components, AlertBoxIsDisabledWithoutAnActionAndRunsItOnPress)
{
    AlertBoxView box(QStringLiteral("relay offline"), true);
    box.resize(280, 34);
    // With no action the box is disabled, and setting one enables it; the 34-pixel height set
    // before the press is still there after it.
    EXPECT_FALSE(box.isEnabled());
    int presses = 0;
    box.setAction([&] { ++presses; });
    EXPECT_TRUE(box.isEnabled());
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(box.height(), 34);
}

TEST(Components, StatusDotIsSolidOnlineAndHollowOffline)
{
    StatusDot dot(true);
    dot.resize(dot.sizeHint());
    EXPECT_EQ(dot.word(), "ONLINE");
    // x = 4 at half height falls inside the dot near its left edge: ink there means a filled dot,
    // paper means only an outline.
    QImage on = dot.grab().toImage();
    EXPECT_EQ(on.pixelColor(4, on.height() / 2), Theme::ink());
    dot.setOnline(false);
    EXPECT_EQ(dot.word(), "OFFLINE");
    QImage off = dot.grab().toImage();
    EXPECT_EQ(off.pixelColor(4, off.height() / 2), Theme::paper());
}

TEST(Components, RuleSpansItsColumnOnePixelHigh)
{
    QWidget column;
    auto *layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *rule = new RuleView;
    layout->addWidget(rule);
    layout->addStretch();
    column.resize(200, 50);
    // The layout runs once the column is shown, and only then does the rule take the column's full
    // 200-pixel width at one pixel high, with the stretch below taking the rest.
    column.show();
    EXPECT_EQ(rule->height(), 1);
    EXPECT_EQ(rule->width(), 200);
    // The rule colour is checked by its alpha, about 0.85 within 0.01.
    EXPECT_NEAR(Theme::rule().alphaF(), 0.85, 0.01);
}

TEST(Components, KitRendersAsOneScreen)
{
    // A picture of the kit, for looking at by eye when the style changes.
    QWidget screen;
    // The window is filled with the paper colour so the grabbed picture shows the widgets on their
    // real background and not the default window colour.
    screen.setAutoFillBackground(true);
    QPalette p = screen.palette();
    p.setColor(QPalette::Window, Theme::paper());
    screen.setPalette(p);
    auto *layout = new QVBoxLayout(&screen);
    layout->addWidget(new LabelText(QStringLiteral("queue")));
    layout->addWidget(new RuleView);
    layout->addWidget(new BannerView(QStringLiteral("second factor required")));
    layout->addWidget(new AlertBoxView(QStringLiteral("2 waiting"), true, [] {}));
    layout->addWidget(new AlertBoxView(QStringLiteral("relay unreachable"), false));
    auto *box = new OutlinedBox(new LabelText(QStringLiteral("inside a box")));
    box->contentLayout()->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(box);
    layout->addWidget(new StatusDot(true));
    layout->addWidget(new StatusDot(false));
    layout->addStretch();
    screen.resize(320, 300);
    const QImage image = screen.grab().toImage();
    // The picture is saved only when ORVANTA_SCREENSHOTS is set; otherwise the test only checks
    // that the grab produced an image.
    if (!qEnvironmentVariableIsEmpty("ORVANTA_SCREENSHOTS"))
        image.save(qEnvironmentVariable("ORVANTA_SCREENSHOTS") + "/components.png");
    EXPECT_FALSE(image.isNull());
}

} // namespace
