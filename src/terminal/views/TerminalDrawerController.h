#pragma once

// Owns the terminal drawer: a borderless, resizable, white window 460 px wide docked against the
// left edge of the main window, as tall as it, following it when it moves or changes size; and the
// drawer's terminals (TerminalDrawerSessions), which its content shows. Hiding the drawer keeps its
// content and its terminals running; discarding drops both.

#include "terminal/TerminalDrawerSessions.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class TerminalDrawerWindow;

class TerminalDrawerController : public QObject {
    Q_OBJECT
public:
    using ContentBuilder = std::function<QWidget *()>;
    static constexpr int kWidth = 460;

    explicit TerminalDrawerController(QObject *parent = nullptr);
    ~TerminalDrawerController() override;

    /// True while this controller shows the drawer.
    bool isOpen() const { return m_isOpen; }

    /// The folder the root view recorded for the drawer's terminals.
    const std::optional<QString> &sessionDirectory() const { return m_sessionDirectory; }
    void setSessionDirectory(std::optional<QString> folder);

    /// The main window to dock beside (held weakly; replaces an earlier one).
    void attach(QWidget *mainWindow);

    /// Whether an opening makes the drawer the active window: only when the user asked for it;
    /// an opening of the application's own leaves the keyboard where the user is typing.
    enum class Focus { take, leave };

    /// Shows the drawer docked beside the main window; builds the window and its content (one
    /// call of `buildContent`) only when there is none. Does nothing without a main window.
    void open(const ContentBuilder &buildContent, Focus focus = Focus::take);
    /// Hides an open drawer, else opens it (taking the focus: the user asked).
    void toggle(const ContentBuilder &buildContent);
    /// Hides the drawer; its window and content stay.
    void hide();
    /// Hides the drawer and drops its window with its content and its terminals (ending them),
    /// clears `sessionDirectory`.
    void discardSessions();

    /// Starts the drawer's terminals, ending any earlier ones, for the content to show; they stay
    /// until they are discarded or the controller goes.
    TerminalDrawerSessions *startSessions(TerminalDrawerSessions::Setup setup);
    /// The drawer's terminals; none before startSessions() and after discardSessions().
    TerminalDrawerSessions *sessions() const { return m_sessions.get(); }

    /// For quitting: takes in the output the terminals have already printed, takes them down,
    /// and runs the event loop until every terminal's pipeline has uploaded what it holds and
    /// ended its session, or until `limit` has passed.
    void finishForQuit(std::chrono::milliseconds limit = std::chrono::seconds(4));

    /// The programs the drawer's shells run in the foreground (vim, an agent, ...), by name: what
    /// discarding the sessions would end besides idle shells.
    QStringList foregroundPrograms() const;

    /// Where the drawer goes: right edge against the main window's left edge, top and bottom
    /// aligned with it, but never starting left of the visible screen area. Without a screen the
    /// visible area is the main window's own frame.
    static QRect dockedFrame(const QRect &mainFrame, const std::optional<QRect> &visibleArea);

Q_SIGNALS:
    void isOpenChanged();
    void sessionDirectoryChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setIsOpen(bool open);
    void dock(QWidget *mainWindow);
    void dropSessions();

    bool m_isOpen = false;
    std::optional<QString> m_sessionDirectory;
    QPointer<QWidget> m_mainWindow;
    QPointer<TerminalDrawerWindow> m_panel;
    std::unique_ptr<TerminalDrawerSessions> m_sessions;
    QPointer<QWidget> m_observedWindow;   // the main window whose moves are followed; set once
    bool m_observing = false;
    bool m_redockQueued = false;
};
