#pragma once

// What the main window's tests look for in its widget tree: whether the signed-in page is the one
// on show, the screen it shows now, the sign-in screen, the parts of its header, and the queue's
// rows as the list lays them out.

#include "support/ViewTesting.h"

#include "auth/views/LoginView.h"
#include "shell/views/QueueRow.h"

#include <QStackedWidget>

#include <algorithm>

namespace shell_probes {

/// The signed-in page ("signedIn": the header, the project line and the screens).
inline QWidget *signedInPage(const QWidget *root)
{
    return view_testing::child<QWidget>(root, QStringLiteral("signedIn"));
}

/// True when the signed-in page is the root's current page (whether the window shows yet or not).
inline bool signedInShown(const QWidget *root)
{
    QWidget *page = root->findChild<QWidget *>(QStringLiteral("signedIn"));
    const auto *pages = page ? qobject_cast<QStackedWidget *>(page->parentWidget()) : nullptr;
    return pages && pages->currentWidget() == page;
}

/// The screen of that type the signed-in page holds now (home, queue or item); none when it holds
/// another. A screen that was replaced is hidden until it goes.
template<class T>
T *screen(const QWidget *root)
{
    QWidget *page = root->findChild<QWidget *>(QStringLiteral("signedIn"));
    return page ? view_testing::shownChild<T>(page) : nullptr;
}

/// The sign-in screen while the root has one; none while signed in.
inline LoginView *loginView(const QWidget *root)
{
    return view_testing::shownChild<LoginView>(root);
}

/// A button of the signed-in header by name ("terminalToggle", "routerButton", "settingsButton"…).
/// Looked for in the signed-in page only: the sign-in screen has a settings button of its own.
template<class T = QAbstractButton>
T *headerPart(const QWidget *root, const QString &name)
{
    QWidget *page = signedInPage(root);
    return page ? view_testing::child<T>(page, name) : nullptr;
}

/// The queue's rows laid out now (those in and around the visible part of the list), top to
/// bottom. Rows kept spare for later are hidden and not counted.
inline QList<QueueRow *> queueRows(const QWidget *queue)
{
    QList<QueueRow *> rows = view_testing::shownChildren<QueueRow>(queue);
    std::sort(rows.begin(), rows.end(), [](const QueueRow *a, const QueueRow *b) { return a->y() < b->y(); });
    return rows;
}

} // namespace shell_probes
