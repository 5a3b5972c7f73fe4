#pragma once

// A terminal without a view: the emulator (libvterm's parser and state) drawing into our own
// screen model, optionally with a child on a pseudo-terminal. Everything happens on the thread
// that owns it (the GUI thread).
//
// Hooks (plain std::function members, empty by default):
//   outputHook(block) — each block the child wrote, called after the block has been processed
//                       into the screen; also for blocks given to feed().
//   inputHook(bytes)  — every byte sent to the child, after it was queued for writing:
//                       send()/sendText(), keys, pastes and the emulator's own replies to the
//                       child's queries (DA, DSR/CPR ...). Called even when no child runs.
// Signals: damaged() once per processed block that changed the screen (a view coalesces them);
// finished(exitCode, signal) once when the child has ended and its output has been processed.

#include "terminal/engine/Pty.h"
#include "terminal/engine/TerminalCell.h"
#include "terminal/engine/TerminalScreen.h"

#include <QByteArray>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

struct VTerm;
struct VTermState;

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

    /// Processes bytes as if the child had written them, then calls outputHook.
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

    void resize(int rows, int cols);
    void terminate();
    /// Stops reading the child's output, or starts again (flow control for whoever consumes the
    /// output hook): the child blocks on its next write once the terminal's buffer is full and
    /// loses nothing. May be set before the child starts; input is sent either way.
    void setReadingPaused(bool paused);
    bool isReadingPaused() const { return m_readingPaused; }
    /// Whether more of the child's output has been read and waits to be processed: the terminal
    /// is behind its child (a flood).
    bool outputWaiting() const;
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
    QPoint cursor() const { return QPoint(m_cursor.col, m_cursor.row); } // x = column, y = row
    bool cursorVisible() const { return m_cursorVisible != 0; }
    QString title() const { return m_title; }
    bool altScreen() const { return m_screen.altScreen(); }
    bool bracketedPaste() const;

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
    friend struct TerminalSurfaceCallbacks;
    friend struct TerminalSurfaceGuards;
    struct EmulatorTables;
    void process(const QByteArray &bytes);
    /// Hands bytes to the emulator: a UTF-8 character cut at the end of a block waits for the
    /// rest (the emulator would show it as two invalid characters); see writeWhole() for the rest.
    void writeToEmulator(const char *data, qsizetype size);
    void writeWhole(const char *data, qsizetype size);
    /// The bytes with the parameters of every control sequence past the emulator's room left out
    /// (see ParameterBound): `data` itself when nothing had to go, else a copy.
    const char *boundParameters(const char *data, qsizetype &size);
    void writeWithoutC1(const char *data, qsizetype size);
    void writeEndedByNul(const char *data, qsizetype size);
    /// The emulator's own hooks for what it mishandles (see TerminalSurfaceGuards).
    void installGuards();
    void flushReplies();
    /// Takes the cursor's place from the emulator, after whatever may have moved it.
    void readCursor();
    void onChildData(const QByteArray &block);

    VTerm *m_vt = nullptr;
    VTermState *m_state = nullptr;
    // The emulator's callback tables, ours to change: while what was drawn last has no width the
    // first glyph after it takes a path that notes it (REP repeats only a glyph with a width), and
    // with autowrap off text takes a path that keeps a wide character at the last column from
    // wrapping. Neither costs the common case anything.
    std::unique_ptr<EmulatorTables> m_tables;
    bool m_nothingToRepeat = true; // no glyph yet, or the last one had no width
    int m_repeatedWidth = 1;
    // A wide character takes two columns; the emulator would hand one over that does not fit a
    // single one.
    static constexpr int kMinCols = 2;
    bool m_cursorSaved = false; // DECSC (or CSI s, or mode 1048/1049) since the last full reset
    bool m_autowrap = true;
    bool m_leftRightMarginMode = false; // mode 69: CSI s sets the margins then, not the cursor
    char m_heldUtf8[4] = {}; // the start of a character cut at the end of the last block
    qsizetype m_heldUtf8Size = 0;
    std::vector<char> m_emulatorInput; // kept, so that writing the end of a block allocates nothing
    // Where the bytes written so far left off in a control sequence (CSI), across blocks: the
    // emulator keeps 16 parameters and writes a 17th past its room.
    struct ParameterBound {
        enum class State : quint8 { Ground, Escape, Parameters } state = State::Ground;
        quint8 separators = 0; // ';' and ':' kept in the sequence open
        bool over = false;     // the sequence's parameters past the room are being left out
    };
    ParameterBound m_parameterBound;
    std::vector<char> m_boundedInput;
    TerminalScreen m_screen;
    TerminalScreen::Cell m_pen; // the colours and attributes new glyphs are drawn with
    // Each attribute's value as the emulator last gave it, the first word of it (kUnknownPenValue
    // once the pen is set otherwise): the same word again changes nothing.
    static constexpr quint32 kUnknownPenValue = ~0u; // no boolean, number or colour the emulator gives
    static constexpr int kPenValues = 16; // as many as the emulator has attributes, and more
    quint32 m_penValues[kPenValues];
    void forgetPenValues() { std::fill(std::begin(m_penValues), std::end(m_penValues), kUnknownPenValue); }
    Pty *m_pty = nullptr;
    QByteArray m_replies; // what the emulator answered while processing; sent as one block
    struct CursorPlace {
        int row = 0;
        int col = 0;
    };
    CursorPlace m_cursor; // laid out as the emulator's own, so that reading it is one copy
    int m_cursorVisible = 1; // as the emulator gives it (0: hidden)
    QString m_title;
    bool m_titlePending = false;
    bool m_bellPending = false;
    QPoint m_reportedCursor;
    bool m_started = false;
    bool m_readingPaused = false;
};
