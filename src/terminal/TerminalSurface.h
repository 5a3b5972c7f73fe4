#pragma once

// A terminal without a view: the emulator (our parser and xterm state layer, TerminalState)
// drawing into our own screen model, optionally with a child on a pseudo-terminal. Everything happens on the thread
// that owns it (the GUI thread).
//
// The child's output is processed a bounded amount of work per turn of the event loop (about
// kCellsPerTurn cells touched), so that keys and paints are served between the slices of a block
// however costly its sequences are (an alignment test or a coloured erase of a huge screen
// touches every cell); while a block waits to be processed, reading from the child pauses, so
// memory stays bounded and the child blocks on its writes as on any slow terminal.
//
// Hooks (plain std::function members, empty by default):
//   outputHook(block) — each block the child wrote, called after the block has been processed
//                       into the screen (all of it: once, after its last slice); also for
//                       blocks given to feed().
//   inputHook(bytes)  — every byte sent to the child, after it was queued for writing:
//                       send()/sendText(), keys, pastes, mouse and focus reports and the
//                       emulator's own replies to the child's queries (DA, DSR/CPR ...). Called
//                       even when no child runs.
// Signals: damaged() once per processed block or slice that changed the screen (a view coalesces
// them); finished(exitCode, signal) once when the child has ended and its output has been processed.

#include "terminal/Pty.h"
#include "terminal/engine/TerminalCell.h"
#include "terminal/engine/TerminalMouse.h"
#include "terminal/engine/TerminalScreen.h"
#include "terminal/engine/TerminalState.h"

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

class QTimer;

class TerminalSurface : public QObject {
    Q_OBJECT
public:
    explicit TerminalSurface(int rows = 24, int cols = 80, QObject *parent = nullptr);
    /// Terminates a child that still runs (SIGTERM).
    ~TerminalSurface() override;

    /// Starts the child at the given size (the screen is resized to it). `environment` absent
    /// means Pty::defaultEnvironment(). False when no pseudo-terminal could be had or a child
    /// was already started.
    bool start(const QString &program, const QStringList &arguments,
               const std::optional<QStringList> &environment, const QString &workingDirectory, int rows,
               int cols);
    /// Same, at the current size.
    bool start(const QString &program, const QStringList &arguments,
               const std::optional<QStringList> &environment = std::nullopt,
               const QString &workingDirectory = QString());

    /// Processes bytes as if the child had written them, then calls outputHook: at once, all of
    /// them (after whatever of the child's output still waited).
    void feed(const QByteArray &bytes);
    /// Bytes to the child, as if typed: through inputHook.
    void send(const QByteArray &bytes);
    /// UTF-8 of the text, as if typed.
    void sendText(const QString &text);
    /// A key as the keyboard gives it (Qt key code, modifiers, the text it types); encoded the
    /// way the program asked for (application cursor keys, keypad mode). False when the key
    /// means nothing to a terminal.
    bool sendKey(int key, Qt::KeyboardModifiers modifiers, const QString &text = QString());
    /// Pasted text: line feeds become carriage returns, and it is bracketed when the program
    /// turned bracketed paste on.
    void paste(const QString &text);
    /// What a paste of `text` sends inside the brackets: the text without any control but tab
    /// and carriage return (line feeds and CR LF become carriage returns; ESC, the other C0
    /// controls, DEL and the C1 controls are left out), so it can never end the bracket, start a
    /// sequence or act as a key.
    static QByteArray pasteBytes(const QString &text);
    /// Whether the program asked for the mouse: a view then reports presses, releases, motion
    /// and the wheel with sendMouse() instead of selecting and scrolling.
    bool reportsMouse() const { return m_state.mouseMode() != 0; }
    /// Reports a mouse event the way the program asked for it (TerminalMouse); false when its
    /// mode does not report the event.
    bool sendMouse(const TerminalMouseEvent &event);
    /// Tells a program that asked for focus events that the terminal gained or lost the keyboard.
    void sendFocus(bool focused);

    void resize(int rows, int cols);
    void terminate();
    /// Stops reading the child's output, or starts again (flow control for whoever consumes the
    /// output hook): the child blocks on its next write once the terminal's buffer is full and
    /// loses nothing. May be set before the child starts; input is sent either way.
    void setReadingPaused(bool paused);
    bool isReadingPaused() const { return m_readingPaused; }
    /// Whether more of the child's output has been read and waits to be processed: the terminal
    /// is behind its child (a flood), or a block is processed over several turns.
    bool outputWaiting() const;
    /// Cells the sequences of the child's output may touch in one turn of the event loop.
    static constexpr quint64 kCellsPerTurn = 2 * 1024 * 1024;
    bool isRunning() const;
    /// False while the child's terminal does not echo (a password prompt); true with no child.
    bool echoEnabled() const;
    /// Whether the child's terminal reads whole lines; absent with no child.
    std::optional<bool> canonicalInput() const;
    qint64 pid() const;
    /// Whether the child started here is the terminal's foreground process group (see Pty).
    bool childIsForeground() const;

    int rows() const { return m_screen.rows(); }
    int cols() const { return m_screen.cols(); }

    /// A visible row's text, trailing blanks trimmed ("" outside the screen).
    QString rowText(int row) const;
    /// The visible rows joined by "\n".
    QString screenText() const;
    /// Scrollback lines, oldest first, trailing blanks trimmed.
    QStringList scrollbackLines() const;
    TerminalCell cellAt(int row, int col) const;
    QPoint cursor() const { return QPoint(m_state.cursorCol(), m_state.cursorRow()); } // x = column, y = row
    bool cursorVisible() const { return m_state.cursorVisible(); }
    QString title() const { return m_state.title(); }
    bool altScreen() const { return m_screen.altScreen(); }
    bool bracketedPaste() const { return m_state.bracketedPaste(); }
    /// The program asked for the screen in reverse (DECSCNM): the default colours swap.
    bool reverseScreen() const { return m_state.reverseScreen(); }

    /// What programs that ask are told: the default text and background colours the view draws
    /// with, and a cell's size in pixels (a size in pixels is not answered until it is known).
    void setReportedColors(const QColor &text, const QColor &background)
    {
        m_state.setReportedColors(text.rgb() & 0xffffff, background.rgb() & 0xffffff);
    }
    void setCellPixelSize(const QSize &size) { m_state.setCellPixelSize(size.width(), size.height()); }

    int scrollbackLimit() const { return m_screen.scrollbackLimit(); }
    void setScrollbackLimit(int lines) { m_screen.setScrollbackLimit(lines); }

    /// The model, for painting; damage is taken from it by the view.
    const TerminalScreen &screen() const { return m_screen; }
    TerminalScreen &screen() { return m_screen; }

    std::function<void(const QByteArray &)> outputHook;
    std::function<void(const QByteArray &)> inputHook;

Q_SIGNALS:
    void damaged();
    void finished(int exitCode, int signal);
    void titleChanged(const QString &title);
    void bell();

private:
    /// Processes what waits, up to `budget` cells; false when the surface was destroyed meanwhile.
    bool processPending(quint64 budget);
    /// What follows a slice: replies, title, bell, damage. False when the surface was destroyed.
    bool afterSlice();
    void flushReplies();
    void onChildData(const QByteArray &block);
    void onChildFinished(int exitCode, int signal);
    void continueOutput();
    void updateReading();

    // A wide character takes two columns: a terminal is at least that wide.
    static constexpr int kMinCols = 2;
    TerminalScreen m_screen;
    TerminalState m_state;
    Pty *m_pty = nullptr;
    QPoint m_reportedCursor;
    bool m_started = false;
    bool m_readingPaused = false;
    // Blocks read and not yet wholly processed, oldest first; the first is done up to m_doneBytes.
    std::deque<QByteArray> m_pending;
    qsizetype m_doneBytes = 0;
    QTimer *m_continueTimer = nullptr;
    // The child's end, held back until its output has been processed.
    std::optional<std::pair<int, int>> m_finished;
};
