#pragma once

// Helpers for the offscreen screen tests: finding children by name, clicking, the texts a screen
// shows, a window that holds one screen as the signed-in window does, and pictures saved as PNG
// into the test folder's screens folder (ORVANTA_SCREENSHOT_DIR, set by each test target that
// saves pictures).

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace view_testing {

/// The child of that name; a failed expectation when there is none.
template<class T = QWidget>
T *child(const QWidget *root, const QString &name)
{
    T *found = root->findChild<T *>(name);
    EXPECT_NE(found, nullptr) << "no child named " << name.toStdString();
    return found;
}

/// A left click in the middle of the button.
inline void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

/// The texts of the labels under `root` that it shows.
inline QStringList visibleTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->isVisibleTo(root) && !label->text().isEmpty())
            texts.append(label->text());
    }
    return texts;
}

/// Shown, or about to be: rows made after a sheet showed appear at the next turn of the event
/// loop, so only a widget hidden on purpose (or under one) counts as not shown.
inline bool shownIn(const QWidget *widget, const QWidget *top)
{
    for (; widget && widget != top; widget = widget->parentWidget()) {
        if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    }
    return true;
}

/// The children of that type (and name, when one is given) under `root` that show or are about
/// to (see shownIn), in tree order: a part that was replaced is hidden until it goes.
template<class T = QWidget>
QList<T *> shownChildren(const QWidget *root, const QString &name = QString())
{
    QList<T *> shown;
    for (T *found : root->findChildren<T *>(name)) {
        if (shownIn(found, root))
            shown << found;
    }
    return shown;
}

/// The first of them; none when there is none.
template<class T = QWidget>
T *shownChild(const QWidget *root, const QString &name = QString())
{
    return shownChildren<T>(root, name).value(0, nullptr);
}

/// What the sheet's error card ("errorCard", its text "errorCardText") reads now; empty while
/// it is hidden.
inline QString errorCardText(const QWidget *sheet)
{
    const auto *label = sheet->findChild<QLabel *>(QStringLiteral("errorCardText"));
    return label && shownIn(label, sheet) ? label->text() : QString();
}

/// Every text a sheet shows now in its scrolling content ("sheetContent"; the whole sheet when
/// it has none), labels first, then buttons, each in tree order.
inline QStringList shownTexts(const QWidget *sheet)
{
    const QWidget *content = sheet->findChild<QWidget *>(QStringLiteral("sheetContent"));
    if (!content)
        content = sheet;
    QStringList texts;
    for (QLabel *label : content->findChildren<QLabel *>()) {
        if (shownIn(label, sheet) && !label->text().isEmpty())
            texts << label->text();
    }
    for (QAbstractButton *button : content->findChildren<QAbstractButton *>()) {
        if (shownIn(button, sheet) && !button->text().isEmpty())
            texts << button->text();
    }
    return texts;
}

/// True when the whole widget lies in the scroll area's visible part.
inline bool inView(const QWidget *widget, const QScrollArea *scroll)
{
    const QWidget *viewport = scroll->viewport();
    return viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()));
}

/// The buttons of a scroll area's column that scrolling cannot bring into view (their object
/// names, else their texts): pushed past the viewport's right edge by a wide row, or wider than
/// it. Each shown button is scrolled to in turn.
inline QStringList buttonsOutOfReach(QScrollArea *scroll)
{
    QStringList outOfReach;
    QWidget *column = scroll->widget();
    for (QAbstractButton *button : column->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(column))
            continue;
        scroll->ensureWidgetVisible(button, 0, 0);
        QCoreApplication::processEvents();
        if (!inView(button, scroll))
            outOfReach << (button->objectName().isEmpty() ? button->text() : button->objectName());
    }
    return outOfReach;
}

/// Holds a screen the way the signed-in window does (12 px inset) at the main window's size.
struct Frame {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    explicit Frame(QWidget *screen, QSize size = QSize(320, 480 - 12 - 30))
    {
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, Qt::white);
        window->setPalette(palette);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(12, 12, 12, 12);
        layout->addWidget(screen);
        window->resize(size);
        window->show();
        QCoreApplication::processEvents();
    }
};

#ifdef ORVANTA_SCREENSHOT_DIR
/// The folder pictures are saved in, made when missing.
inline QString screenshotFolder()
{
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return folder;
}

/// Saves a picture of the widget as it is drawn now as <screens folder>/<name>.png; true when written.
inline bool savePicture(QWidget *widget, const QString &name)
{
    QCoreApplication::processEvents();
    return widget->grab().save(screenshotFolder() + QLatin1Char('/') + name + QStringLiteral(".png"));
}
#endif

} // namespace view_testing
