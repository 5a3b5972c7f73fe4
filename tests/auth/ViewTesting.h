#pragma once

// Small helpers for the screen tests: finding widgets by name, clicking, saving pictures.

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

template<class T = QWidget>
T *child(const QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no child named " << name;
    return found;
}

inline void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

/// Saves a picture of the widget as it is drawn now into the build's screens folder.
inline void savePicture(QWidget *widget, const QString &name)
{
    const QString folder = QStringLiteral(ORVANTA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
}
