// The kit's pieces: the font every screen is set in, the drop-down and slider inside scrolled
// sheets, buttons' disabled and focused looks, the alert's safe default and the rows a form shows.

#include "ui/Alert.h"
#include "ui/DropDown.h"
#include "ui/FormParts.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Sheet.h"
#include "ui/Slider.h"
#include "ui/Theme.h"

#include "support/ViewTesting.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QRawFont>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

TEST(Kit, TheThemeFontIsTheInstalledNamedMonospaceWhateverTheSystemDefault)
{
    // The setup installs two monospace families; the system may default to either.
    ASSERT_TRUE(QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans Mono")));
    EXPECT_EQ(Theme::monoFamily(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(QFontInfo(Theme::bodyFont()).family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(QFontInfo(Theme::smallFont()).family(), QStringLiteral("DejaVu Sans Mono"));
}

TEST(Kit, TheThemeFontDrawsTheDisclosureAndMinusGlyphs)
{
    const QRawFont raw = QRawFont::fromFont(Theme::bodyFont());
    ASSERT_TRUE(raw.isValid());
    for (const char32_t glyph : {U'▸', U'▾', U'−', U'✕', U'…'})
        EXPECT_TRUE(raw.supportsCharacter(glyph)) << std::hex << quint32(glyph);
}

/// A tall column in a scroll area with the control in its middle.
struct Scrolled {
    QScrollArea area;
    QWidget *content = new QWidget;
    QLineEdit *field = new QLineEdit(content);   // where the focus is while the pointer scrolls
    explicit Scrolled(QWidget *control)
    {
        auto *column = new QVBoxLayout(content);
        column->addWidget(field);
        column->addSpacing(600);
        column->addWidget(control);
        column->addSpacing(600);
        area.setWidget(content);
        area.setWidgetResizable(true);
        area.resize(300, 300);
        area.show();
        QCoreApplication::processEvents();
        field->setFocus();
        area.ensureWidgetVisible(control);
        QCoreApplication::processEvents();
    }
};

/// A wheel turn over the widget, delivered to it alone; true when it took it.
bool wheel(QWidget *widget)
{
    const QPointF at = QRectF(widget->rect()).center();
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    event.setAccepted(true);
    static_cast<QObject *>(widget)->event(&event);
    return event.isAccepted();
}

TEST(Kit, ADropDownInAScrolledSheetTakesTheWheelOnlyWhenFocused)
{
    auto *dropDown = new DropDown({QStringLiteral("code"), QStringLiteral("vision"), QStringLiteral("chat")},
                                  QStringLiteral("code"), nullptr);
    Scrolled sheet(dropDown);
    ASSERT_FALSE(dropDown->hasFocus());
    EXPECT_FALSE(wheel(dropDown));   // left to the scroll area behind it
    EXPECT_EQ(dropDown->value(), QStringLiteral("code"));

    dropDown->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dropDown->hasFocus(); }, 2000));
    wheel(dropDown);
    EXPECT_NE(dropDown->value(), QStringLiteral("code"));
}

TEST(Kit, ASliderInAScrolledSheetTakesTheWheelOnlyWhenFocused)
{
    auto *slider = new Slider;
    slider->setRange(0, 100);
    slider->setValue(50);
    Scrolled sheet(slider);
    ASSERT_FALSE(slider->hasFocus());
    EXPECT_FALSE(wheel(slider));
    EXPECT_EQ(slider->value(), 50);
    slider->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return slider->hasFocus(); }, 2000));
    wheel(slider);
    EXPECT_NE(slider->value(), 50);
}

QImage drawn(QWidget *widget)
{
    QCoreApplication::processEvents();
    return widget->grab().toImage();
}

TEST(Kit, DisabledButtonsLookDisabled)
{
    for (PlainButton *button : {Kit::inkButton(QStringLiteral("CREATE"), nullptr),
                                Kit::smallButton(QStringLiteral("EDIT"), nullptr),
                                Kit::outlinedButton(QStringLiteral("Done"), nullptr, Theme::bodyFont())}) {
        std::unique_ptr<PlainButton> owner(button);
        button->resize(button->sizeHint());
        button->show();
        const QImage enabled = drawn(button);
        button->setEnabled(false);
        EXPECT_NE(drawn(button), enabled) << button->text().toStdString();
    }
}

TEST(Kit, AButtonFocusedByTabShowsAFocusRing)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *first = Kit::smallButton(QStringLiteral("EDIT"), &window);
    auto *second = Kit::inkButton(QStringLiteral("DELETE"), &window);
    layout->addWidget(first);
    layout->addWidget(second);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (PlainButton *button : {first, second}) {
        button->clearFocus();
        const QImage plain = drawn(button);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, 2000));
        EXPECT_NE(drawn(button), plain) << button->text().toStdString();
    }
}

TEST(Kit, ReturnInADestructiveAlertTakesTheSafeChoice)
{
    QWidget window;
    window.resize(320, 480);
    window.show();
    auto *alert = new Alert(QStringLiteral("Revoke API key?"), QStringLiteral("Clients lose access."),
                            QStringLiteral("Revoke"), QStringLiteral("Cancel"), &window);
    QSignalSpy confirmed(alert, &Alert::confirmed);
    QSignalSpy finished(alert, &QDialog::finished);
    alert->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 1; }, 2000));
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    EXPECT_EQ(confirmed.size(), 0);
}

// The sheet frame is the size its screen gives, with the rule under its header unless it asks
// for none.
TEST(Kit, ASheetTakesItsScreensSizeAndDrawsItsHeaderRuleUnlessToldNot)
{
    struct Case {
        QSize size;
        Sheet::Options options;
        qsizetype rules;
    };
    for (const Case &c : {Case{{640, 760}, Sheet::NoOptions, 1}, Case{{600, 660}, Sheet::NoRule, 0},
                          Case{{820, 620}, Sheet::Panes, 1}}) {
        auto *sheet = new Sheet(c.size, QStringLiteral("title"), QString(), nullptr, c.options);
        sheet->show();
        EXPECT_EQ(sheet->size(), c.size);
        EXPECT_EQ(sheet->findChildren<RuleView *>(Qt::FindDirectChildrenOnly).size(), c.rules);
        sheet->close();
    }
}

TEST(Kit, ShowingNewRowsNeverShowsADropDownsPopup)
{
    QWidget sheet;
    auto *column = new QVBoxLayout(&sheet);
    sheet.show();
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    for (int i = 0; i < 5; ++i) {
        column->addWidget(new DropDown({QStringLiteral("block"), QStringLiteral("redact")}, QStringLiteral("block"),
                                       &sheet));
        Form::showNew(&sheet);
    }
    QCoreApplication::processEvents();
    int shownWindows = 0;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top != &sheet)
            ++shownWindows;
    }
    EXPECT_EQ(shownWindows, 0);
    EXPECT_GE(QApplication::topLevelWidgets().size(), windowsBefore);
    for (DropDown *dropDown : sheet.findChildren<DropDown *>())
        EXPECT_TRUE(dropDown->isVisible());
}

} // namespace
