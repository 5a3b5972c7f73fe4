#pragma once

// Helpers for the offscreen screen tests: finding children by name, clicking, the texts a screen
// shows, a window that holds one screen as the signed-in window does, and pictures saved as PNG
// into the test folder's screens folder (ORVANTA_SCREENSHOT_DIR, set by each test target that
// saves pictures).

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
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
