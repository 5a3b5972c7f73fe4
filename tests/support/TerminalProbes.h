#pragma once

// What the terminal drawer's tests look for: its window ("terminalDrawer"), a top-level window of
// its own beside the main window.

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace terminal_probes {

/// The drawer's window while there is one, shown or hidden; none before the drawer first opens.
/// A discarded drawer's window goes at the next turn of the event loop.
inline QWidget *drawerWindow()
{
    QWidget *found = nullptr;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() != QLatin1String("terminalDrawer"))
            continue;
        EXPECT_EQ(found, nullptr) << "more than one drawer window";
        found = window;
    }
    return found;
}

} // namespace terminal_probes
