#pragma once

// Styles the window a view sits in as the application's small floating window (above other
// windows while "always on top" is on, light and white, draggable by its background) and hands
// the window on, so the terminal drawer can dock beside it. The styling runs one turn of the event
// loop after it is asked for, when the view has surely been placed in its window.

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
