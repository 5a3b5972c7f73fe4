#pragma once

// Helpers for the offscreen screen tests: a 320 x 480 window with the root view's 12 px inset to
// hold one screen, PNG grabs into the build folder, and finding children by name.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace screen_testing {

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

/// Saves a grab of the widget as <build>/tests/shell/screens/<name>.png; true when written.
inline bool savePng(QWidget *widget, const QString &name)
{
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(SHELL_SCREENS_DIR);
    QDir().mkpath(folder);
    return widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

template<class T>
T *child(QWidget *root, const QString &name)
{
    T *found = root->findChild<T *>(name);
    EXPECT_NE(found, nullptr) << "no child named " << name.toStdString();
    return found;
}

inline QStringList visibleTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->isVisibleTo(root) && !label->text().isEmpty())
            texts.append(label->text());
    }
    return texts;
}

} // namespace screen_testing
