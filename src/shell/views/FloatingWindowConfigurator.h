#pragma once

// Styles the window a view sits in as the application's small floating window (above other
// windows while "always on top" is on, on every desktop, light and white, draggable by its
// background) and hands the window on, so the terminal drawer can dock beside it. The styling runs
// one turn of the event loop after it is asked for, when the view has surely been placed in its
// window.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class FloatingWindowConfigurator : public QObject {
    Q_OBJECT
public:
    using Resolve = std::function<void(QWidget *window)>;

    FloatingWindowConfigurator(QWidget *view, bool alwaysOnTop, Resolve onResolve, QObject *parent = nullptr);

    bool alwaysOnTop() const { return m_alwaysOnTop; }
    /// Takes the new setting and styles the window again on the next turn.
    void setAlwaysOnTop(bool alwaysOnTop);
    /// Styles the window on the next turn of the event loop.
    void scheduleConfiguration();

    /// The styling itself; every step runs every time, and setting what is already set changes
    /// nothing on screen.
    static void configure(QWidget *window, bool alwaysOnTop);

    /// Asks the window manager to show the window on every desktop (on X11; elsewhere nothing
    /// happens). Asked again each time the window is shown, as a window manager reads the wish
    /// when it takes a window on.
    static void showOnAllDesktops(QWidget *window);
    /// Puts `to` on the desktops `from` is on as the window manager says now: every desktop
    /// exactly when `from` is on every one (on X11; elsewhere nothing happens).
    static void copyDesktops(const QWidget *from, QWidget *to);

    /// How many drags on the window's background have handed the window to the window manager to
    /// move (one per drag, once the pointer has gone the drag distance).
    int movesStarted() const { return m_movesStarted; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void configureNow();

    QPointer<QWidget> m_view;
    bool m_alwaysOnTop;
    Resolve m_onResolve;
    QPointer<QWidget> m_dragWindow;
    std::optional<QPoint> m_pressedAt;   // a left press on the background, not yet a drag
    int m_movesStarted = 0;
};
