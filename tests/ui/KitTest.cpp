// The kit's pieces: the font every screen is set in, the drop-down and slider inside scrolled
// sheets, buttons' disabled and focused looks, the alert's safe default and the rows a form shows.

#include "ui/Alert.h"
#include "ui/AlertBoxView.h"
#include "ui/DropDown.h"
#include "ui/ElidedText.h"
#include "ui/ErrorCard.h"
#include "ui/FormParts.h"
#include "ui/KitStyle.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Sheet.h"
#include "ui/Slider.h"
#include "ui/TabButton.h"
#include "ui/Theme.h"
#include "ui/WrappedText.h"

#include "support/ViewTesting.h"
#include "support/Patience.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QPushButton>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRawFont>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// QFontInfo reports the family the font actually resolved to, not the one requested, so if body or
// small text fell back to the system default these checks would fail even though the family is
// installed.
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
    // QRawFont::fromFont pins the one font file the body font resolves to, and supportsCharacter
    // asks that file alone without any fallback font, so each glyph must exist in the themed
    // family itself; a failure prints the missing code point in hex.
    const QRawFont raw = QRawFont::fromFont(Theme::bodyFont());
    ASSERT_TRUE(raw.isValid());
    for (const char32_t glyph : {U'▸', U'▾', U'−', U'✕', U'…'})
        EXPECT_TRUE(raw.supportsCharacter(glyph)) << std::hex << quint32(glyph);
}

/// A tall column in a scroll area with the control in its middle.
struct Scrolled {
    QScrollArea area;
    // content must be declared before field, because members are initialised in declaration order
    // and field's initialiser passes content as its parent; setWidget later hands content to the
    // area.
    QWidget *content = new QWidget;
    QLineEdit *field = new QLineEdit(content);   // where the focus is while the pointer scrolls
    // The 600 px spacers above and below make the column far taller than the 300 px area, so the
    // control can only be seen by scrolling; focus goes to the field first so the control starts
    // unfocused, and then the area scrolls the control into view.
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
        // Lets the shown area lay out, so that ensureWidgetVisible below scrolls to the control's
        // final position.
        QCoreApplication::processEvents();
        field->setFocus();
        area.ensureWidgetVisible(control);
        QCoreApplication::processEvents();
    }
};

/// A wheel turn over the widget, delivered to it alone; true when it took it.
bool wheel(QWidget *widget)
{
    // Builds a single notch of downward wheel (an angle delta of -120 on the y axis) at the
    // widget's centre.
    const QPointF at = QRectF(widget->rect()).center();
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Starting accepted means a false result can only come from the widget calling ignore, which
    // is how QWidget's default wheel handling passes the event up to the scroll area.
    event.setAccepted(true);
    // QWidget::event is protected, but QObject::event is public and virtual, so the cast still
    // reaches the widget's override; sending it this way skips the application's propagation to
    // parents, so the result reflects this widget alone.
    static_cast<QObject *>(widget)->event(&event);
    return event.isAccepted();
}

TEST(Kit, ADropDownInAScrolledSheetTakesTheWheelOnlyWhenFocused)
{
    auto *dropDown = new DropDown({QStringLiteral("code"), QStringLiteral("vision"), QStringLiteral("chat")},
                                  QStringLiteral("code"), nullptr);
    Scrolled sheet(dropDown);
    ASSERT_FALSE(dropDown->hasFocus());
    // Unfocused, the wheel must be ignored and leave the value at "code"; once focused, the same
    // notch must change the selection.
    EXPECT_FALSE(wheel(dropDown));   // left to the scroll area behind it
    EXPECT_EQ(dropDown->value(), QStringLiteral("code"));

    dropDown->setFocus();
    // Focus changes depend on window activation that arrives through the event loop, so the test
    // waits rather than checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dropDown->hasFocus(); }, testing_support::kPatienceMs));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return slider->hasFocus(); }, testing_support::kPatienceMs));
    wheel(slider);
    EXPECT_NE(slider->value(), 50);
}

// Processes pending events first so queued repaints and layout changes are applied before grab
// renders the widget into an image.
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
        // The buttons have no parent, so this owner deletes each one at the end of its iteration;
        // only a difference between the two pictures is asserted, not what the disabled look is.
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
    // Keyboard focus only takes effect in the active window, so the window is activated and
    // awaited before any button is focused.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing_support::kPatienceMs));
    for (PlainButton *button : {first, second}) {
        // Clearing focus first means the plain picture shows no ring, whatever the previous
        // iteration left focused.
        button->clearFocus();
        const QImage plain = drawn(button);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, testing_support::kPatienceMs));
        EXPECT_NE(drawn(button), plain) << button->text().toStdString();
    }
}

struct ReturnCase {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // Expected clicked emissions from one key press on the focused button; zero means the key must
    // neither press it nor reach the dialog's default.
    int clicks;   // what the focused button does
};
// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const ReturnCase &c, std::ostream *os) { *os << c.name; }

class ReturnOnAFocusedButton : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ReturnOnAFocusedButton, PressesItAsSpaceDoesAndNeverTheSheetsDefault)
{
    // In a dialog whose Return would otherwise go to its default button.
    const ReturnCase &c = GetParam();
    QDialog sheet;
    auto *layout = new QVBoxLayout(&sheet);
    auto *fallback = new QPushButton(QStringLiteral("Done"), &sheet);
    // A default QPushButton in a QDialog receives Return presses that the focused widget leaves
    // unhandled; the defaults spy below must stay at zero across every button and key.
    fallback->setDefault(true);
    layout->addWidget(fallback);
    // The three Kit factories and AlertBoxView are held through the same KeyButton pointer type,
    // so one loop drives them all; the row is given an empty callback.
    QList<KeyButton *> buttons{Kit::inkButton(QStringLiteral("CREATE GATEWAY KEY"), &sheet),
                               Kit::smallButton(QStringLiteral("COPY"), &sheet),
                               Kit::outlinedButton(QStringLiteral("Done"), &sheet, Theme::bodyFont()),
                               new AlertBoxView(QStringLiteral("2 NEED YOUR INPUT"), true, [] {}, &sheet)};
    for (KeyButton *button : buttons)
        layout->addWidget(button);
    QSignalSpy defaults(fallback, &QAbstractButton::clicked);
    sheet.show();
    QApplication::setActiveWindow(&sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet, testing_support::kPatienceMs));
    for (KeyButton *button : buttons) {
        // A fresh spy for each button, so counts from earlier buttons don't add up.
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, testing_support::kPatienceMs));
        QTest::keyClick(button, c.key, c.modifiers);
        EXPECT_EQ(clicked.size(), c.clicks) << button->metaObject()->className();
    }
    EXPECT_EQ(defaults.size(), 0);
}

// Each case's name becomes the test's name suffix, which must be a valid identifier; hence the
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kit, ReturnOnAFocusedButton,
    ::testing::Values(ReturnCase{"return", Qt::Key_Return, Qt::NoModifier, 1},
                      ReturnCase{"keypad_enter", Qt::Key_Enter, Qt::KeypadModifier, 1},
                      ReturnCase{"space", Qt::Key_Space, Qt::NoModifier, 1},
                      ReturnCase{"shift_return_is_not_a_press", Qt::Key_Return, Qt::ShiftModifier, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Kit, ARowFocusedByTabShowsTheRingAndAClickLeavesTheFocusAlone)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLineEdit(&window);
    auto *row = new AlertBoxView(QStringLiteral("2 NEED YOUR INPUT"), true, [] {}, &window);
    layout->addWidget(field);
    layout->addWidget(row);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing_support::kPatienceMs));
    field->setFocus();
    // Captured while the field has focus, so the row is drawn without a ring.
    const QImage plain = drawn(row);
    // A mouse click on the row must not pull focus away from the field; only Tab moves focus onto
    // the row.
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->hasFocus(); }, testing_support::kPatienceMs));
    EXPECT_TRUE(row->hasKeyboardFocus());
    EXPECT_NE(drawn(row), plain);
}

/// How far down (0 top, 1 bottom) the dark part of a vertical scroll bar's picture is centred.
double darkCentre(QScrollBar *bar)
{
    // Darkness is 255 minus the pixel's grey value, and only pixels darker than 80 count, so the
    // faint track is left out; the result is the darkness-weighted mean row divided by the height.
    // For example, equally dark handle pixels on rows 10 to 19 of a 300 px bar give 14.5 / 300,
    // about 0.05. It returns -1 when no pixel passes the threshold.
    const QImage picture = drawn(bar);
    double weighted = 0;
    double total = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const int darkness = 255 - qGray(picture.pixel(x, y));
            if (darkness > 80) {   // the handle, not the faint track
                weighted += darkness * y;
                total += darkness;
            }
        }
    }
    return total > 0 ? weighted / total / picture.height() : -1;
}

TEST(Kit, AScrollBarShowsADarkHandleWhereTheViewIs)
{
    // style is declared before area, so it is destroyed after it and outlives every widget that
    // uses it; the bar is given the style explicitly as well.
    KitStyle style;
    QScrollArea area;
    area.setStyle(&style);
    area.verticalScrollBar()->setStyle(&style);
    auto *tall = new QWidget;
    tall->setFixedSize(100, 4000);
    area.setWidget(tall);
    area.resize(140, 300);
    area.show();
    QScrollBar *bar = area.verticalScrollBar();
    // Until layout runs, the bar has no range and the handle would fill the track, so the test
    // waits for a scrollable maximum.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, testing_support::kPatienceMs));
    // With 4000 px of content in a 300 px view the handle is short, so at the top its centre sits
    // in the top quarter and at the end in the bottom quarter.
    const double atTop = darkCentre(bar);
    bar->setValue(bar->maximum());
    const double atEnd = darkCentre(bar);
    ASSERT_GE(atTop, 0) << "no handle drawn";
    EXPECT_LT(atTop, 0.25);
    EXPECT_GT(atEnd, 0.75);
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert, testing_support::kPatienceMs));
    // Return must finish the dialog as Rejected, and confirmed must never be emitted.
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 1; }, testing_support::kPatienceMs));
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
        // Counts only RuleView widgets that are direct children of the sheet, so rules nested
        // deeper in its content don't count.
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

// A sheet opens at the top of the window it is presented over (their contents start level),
// centred across it, whether it is narrower or wider than the window, and stays on the screen.
TEST(Kit, ASheetOpensAtTheTopOfItsWindow)
{
    QWidget window;
    window.resize(320, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing_support::kPatienceMs));
    const QRect screen = window.screen()->availableGeometry();
    // The cases below need room for a 380 by 560 sheet and a window moved 240 px in, so a smaller
    // screen fails here rather than in a misleading check.
    ASSERT_GE(screen.width(), 800);
    ASSERT_GE(screen.height(), 600);
    const QPoint o = screen.topLeft();
    enum class Fits { yes, atTheLeftEdge, atTheBottom };
    const struct {
        QSize size;
        QPoint windowAt;
        Fits fits;
    } cases[] = {
        {{320, 420}, o + QPoint(240, 0), Fits::yes},
        {{380, 560}, o + QPoint(240, 0), Fits::yes},
        {{380, 560}, o, Fits::atTheLeftEdge},
        {{320, 420}, o + QPoint(240, screen.height() - 300), Fits::atTheBottom},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size.width());
        window.move(c.windowAt);
        QCoreApplication::processEvents();
        auto *sheet = new Sheet(c.size, QStringLiteral("title"), QString(), &window);
        QPointer<Sheet> alive(sheet);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, testing_support::kPatienceMs));
        // geometry() is the client area, so its top is compared with the window's client top to
        // keep their contents level; the edge cases use frameGeometry, since the whole frame must
        // stay on the screen.
        const QRect at = sheet->geometry();
        switch (c.fits) {
        case Fits::yes:
            EXPECT_EQ(at.top(), window.geometry().top());
            EXPECT_EQ(at.left() + at.width() / 2, window.geometry().left() + window.width() / 2);
            break;
        case Fits::atTheLeftEdge:
            EXPECT_EQ(at.top(), window.geometry().top());
            EXPECT_EQ(sheet->frameGeometry().left(), screen.left());
            break;
        case Fits::atTheBottom:
            EXPECT_EQ(at.left() + at.width() / 2, window.geometry().left() + window.width() / 2);
            EXPECT_EQ(sheet->frameGeometry().bottom(), screen.bottom());
            break;
        }
        // The sheet deletes itself once rejected, which the QPointer shows; waiting for that keeps
        // each case's sheet from lingering while the window moves for the next.
        sheet->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, testing_support::kPatienceMs));
    }
}

TEST(Kit, ASheetWithoutScrollOrCloseButtonKeepsItsColumnAndItsFooterInView)
{
    auto *sheet = new Sheet({320, 420}, QStringLiteral("title"), QString(), nullptr,
                            Sheet::NoScroll | Sheet::NoCloseButton);
    QPointer<Sheet> alive(sheet);
    EXPECT_EQ(sheet->scrollArea(), nullptr);
    EXPECT_EQ(sheet->closeButton(), nullptr);
    EXPECT_TRUE(sheet->findChildren<QScrollArea *>().isEmpty());
    auto *first = new QLineEdit(sheet->content());
    sheet->body()->addWidget(first);
    sheet->body()->addStretch(1);
    auto *done = Kit::outlinedButton(QStringLiteral("Done"), sheet, Theme::bodyFont());
    sheet->footer()->addWidget(done, 0, Qt::AlignLeft);
    // Both calls must return the same layout, so the footer is made only on first use.
    EXPECT_EQ(sheet->footer(), sheet->footer());   // made once
    // An error with no control to sit by goes at the end of the column, above its stretch.
    sheet->showError(QStringLiteral("it went wrong"));
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, testing_support::kPatienceMs));
    // With no scroll area, the column's field sits 12 px in from the sheet's left edge, and the
    // point just below the Done button lands 12 px above the 420 px sheet's bottom.
    EXPECT_EQ(first->mapTo(sheet, QPoint(0, 0)).x(), 12);
    EXPECT_EQ(done->mapTo(sheet, QPoint(0, done->height())).y(), 420 - 12);
    EXPECT_EQ(done->mapTo(sheet, QPoint(0, 0)).x(), 12);
    // The error card is shown through the event loop, so the test waits for it; it must then sit
    // below the first field.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->errorCard()->isVisible(); }, testing_support::kPatienceMs));
    EXPECT_GT(sheet->errorCard()->mapTo(sheet, QPoint(0, 0)).y(), first->mapTo(sheet, QPoint(0, 0)).y());
    // Escape closes it and it goes.
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Escape closes the sheet and it is deleted later; flushing deferred deletes here lets the
    // QPointer be checked at once.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
}

TEST(Kit, AWrappedTextBreaksARunLongerThanItsLineAndGrowsToShowItWhole)
{
    QWidget column;
    column.setFixedWidth(200);
    auto *layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    // A path with a 120-character run and no spaces, so word wrapping alone can't break it to fit
    // 200 px.
    const QString path = QStringLiteral("/home/someone/") + QString(120, QLatin1Char('x')) + QStringLiteral("/end.txt");
    QLabel *text = Kit::wrapped(path, Theme::smallFont(), Theme::ink(), &column);
    layout->addWidget(text);
    layout->addStretch(1);
    column.resize(200, 600);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column, testing_support::kPatienceMs));
    // Its text as given, no wider than the column, as tall as the lines the unbroken run needs.
    EXPECT_EQ(text->text(), path);
    EXPECT_LE(text->width(), 200);
    const int lineSpacing = QFontMetrics(Theme::smallFont()).lineSpacing();
    // A lower bound on the lines needed: for example, a 1000 px advance gives 1000 / 200 + 1 = 6
    // lines.
    const int lines = QFontMetrics(Theme::smallFont()).horizontalAdvance(path) / 200 + 1;
    EXPECT_GE(text->height(), lines * lineSpacing);
    // The label's height must match what it reports for its own width, so the layout really asked
    // it for a width-dependent height.
    EXPECT_EQ(text->height(), text->heightForWidth(text->width()));
    // A short text takes one line again.
    const int longHeight = text->height();
    text->setText(QStringLiteral("short"));
    // After the short text, the height must shrink back to one line, allowing a pixel for
    // rounding.
    EXPECT_TRUE(QTest::qWaitFor([&] { return text->height() < longHeight; }, testing_support::kPatienceMs)) << text->height();
    EXPECT_LE(text->height(), lineSpacing + 1);
}

namespace {

void drag(QWidget *widget, QPoint from, QPoint to)
{
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    // The move is sent with the left button held in its buttons state, so the widget sees a drag
    // between the press and the release.
    QMouseEvent move(QEvent::MouseMove, to, widget->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to);
}

} // namespace

TEST(Kit, ASelectableWrappedTextIsSelectedAcrossItsLinesAndCopiedAsGiven)
{
    QWidget column;
    auto *layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    const QString path = QStringLiteral("/home/someone/") + QString(80, QLatin1Char('x')) + QStringLiteral("/end.txt");
    auto *text = new WrappedText(path, Theme::smallFont(), Theme::ink(), &column, WrappedText::Selection::Yes);
    layout->addWidget(text);
    layout->addStretch(1);
    column.resize(160, 400);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column, testing_support::kPatienceMs));
    const int lineSpacing = QFontMetrics(Theme::smallFont()).lineSpacing();
    // At least three lines are needed, so the second drag below starts on a line that is neither
    // the first nor the last.
    ASSERT_GE(text->height(), 3 * lineSpacing);

    // From before the first character to past the last one: all of it, with no break put in.
    drag(text, QPoint(0, 1), QPoint(text->width() - 1, text->height() - 1));
    EXPECT_EQ(text->selectedText(), path);
    // Clearing first means a stale clipboard holding the same path can't make the copy check pass.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), path);

    // From the start of the second line down: the text after the first line, to its end.
    drag(text, QPoint(0, lineSpacing + 1), QPoint(text->width() - 1, text->height() - 1));
    const QString rest = text->selectedText();
    EXPECT_FALSE(rest.isEmpty());
    EXPECT_LT(rest.size(), path.size());
    // A selection starting on the second line must be a proper, non-empty suffix of the path.
    EXPECT_TRUE(path.endsWith(rest)) << rest.toStdString();

    // A new text drops the selection; select-all takes it whole.
    text->setText(QStringLiteral("another text"));
    EXPECT_TRUE(text->selectedText().isEmpty());
    QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(text->selectedText(), QStringLiteral("another text"));
}

TEST(Kit, AWrappedTextThatIsNotSelectableLetsThePointerThrough)
{
    QWidget column;
    auto *layout = new QVBoxLayout(&column);
    auto *text = new WrappedText(QStringLiteral("a label"), Theme::smallFont(), Theme::ink(), &column);
    layout->addWidget(text);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column, testing_support::kPatienceMs));
    // Without Selection::Yes a drag selects nothing, the widget never takes focus, and an
    // unaccepted press goes on to the widget beneath it.
    drag(text, QPoint(0, 1), QPoint(text->width() - 1, text->height() - 1));
    EXPECT_TRUE(text->selectedText().isEmpty());
    EXPECT_EQ(text->focusPolicy(), Qt::NoFocus);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), text->mapToGlobal(QPointF(1, 1)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(text, &press);
    EXPECT_FALSE(press.isAccepted());
}

TEST(Kit, ShowingNewRowsNeverShowsADropDownsPopup)
{
    QWidget sheet;
    auto *column = new QVBoxLayout(&sheet);
    sheet.show();
    // The number of top-level widgets may grow, since a drop-down can create a hidden popup
    // window, but none besides the sheet may be visible.
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    for (int i = 0; i < 5; ++i) {
        column->addWidget(new DropDown({QStringLiteral("block"), QStringLiteral("redact")}, QStringLiteral("block"),
                                       &sheet));
        // Called after each new drop-down is added to an already-shown sheet, five times in a row,
        // to check that repeated showing opens no popup.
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

// A tab turns paper on ink when selected and back, and a click reaches its owner (which decides
// the selection); nothing else of the header moves when it changes.
TEST(Kit, ATabShowsItsSelectionInPaperOnInkAndKeepsItsSize)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *tab = new TabButton(QStringLiteral("claude"), &window);
    layout->addWidget(tab);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing_support::kPatienceMs));
    EXPECT_EQ(tab->label()->text(), QStringLiteral("CLAUDE"));
    const QSize size = tab->sizeHint();

    // Samples a pixel 2 px from the left at mid-height, which is inside the tab's background but
    // clear of its label.
    const auto centre = [tab] { return tab->grab().toImage().pixelColor(2, tab->height() / 2); };
    // Unselected, the tab shows whatever it sits on.
    const QColor behind = window.palette().color(QPalette::Window);
    EXPECT_EQ(centre(), behind);
    tab->setSelected(true);
    EXPECT_TRUE(tab->isSelected());
    EXPECT_EQ(centre(), Theme::ink());
    // When selected, the label's text colour turns to paper on the ink background, and the size
    // hint stays the same so nothing else in the header moves.
    EXPECT_EQ(tab->label()->palette().color(QPalette::WindowText), Theme::paper());
    EXPECT_EQ(tab->sizeHint(), size);
    tab->setSelected(false);
    EXPECT_EQ(centre(), behind);

    QSignalSpy clicks(tab, &QAbstractButton::clicked);
    QTest::mouseClick(tab, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
    // A click emits clicked exactly once but leaves the tab unselected; selecting it is up to the
    // owner that receives the click.
    EXPECT_FALSE(tab->isSelected());
}

// The underscore, which sits lowest in a line, is drawn at every size the screens use, cut line
// or not: at small sizes it lies in the row below the descent the font metrics round down to.
TEST(Kit, ElidedTextDrawsTheUnderscore)
{
    // Each font is tried at its natural width (0) and cut to 40 px. The two texts differ only by
    // an underscore versus a space, and the fonts are monospace, so both labels get the same size;
    // equal pictures would mean the underscore was not drawn.
    for (const QFont &font : {Theme::smallFont(), Theme::mono(11, QFont::Normal), Theme::bodyFont()}) {
        for (const int width : {0, 40}) {   // 0: as wide as it asks
            ElidedText line(QStringLiteral("ovk_cb0c1234abcd"), font, Qt::black);
            ElidedText spaced(QStringLiteral("ovk cb0c1234abcd"), font, Qt::black);
            for (ElidedText *label : {&line, &spaced})
                label->resize(width ? width : label->sizeHint().width(), label->sizeHint().height());
            EXPECT_NE(drawn(&line), drawn(&spaced))
                << "the underscore is not drawn at " << font.pixelSize() << " px, width " << width;
        }
    }
}
