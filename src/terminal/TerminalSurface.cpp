/*
 * Runs a child on a pseudo-terminal and draws its output into a screen model. Output blocks wait
 * in m_pending and are drawn in slices of limited work, each slice chained to the next through a
 * zero-interval timer. Each block goes to outputHook once it is fully drawn, and after each slice
 * the queued replies, title, bell and damage go out. Reading from the child pauses while output
 * waits or the owner asks for a pause, and the child's exit is reported only after its last output
 * is drawn. Keys, pastes, mouse and focus reports are encoded for the child and pass through
 * send(), which writes them and then calls inputHook.
 */
#include "terminal/TerminalSurface.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <string>

// Rows are clamped to at least 1 and columns to at least kMinCols, the same limits resize()
// applies.
TerminalSurface::TerminalSurface(int rows, int cols, QObject *parent)
    : QObject(parent), m_screen(std::max(1, rows), std::max(kMinCols, cols)), m_state(m_screen)
{
    // The rest of a costly block comes in the next turn, after the keys and paints that wait.
    m_continueTimer = new QTimer(this);
    m_continueTimer->setSingleShot(true);
    m_continueTimer->setInterval(0);
    connect(m_continueTimer, &QTimer::timeout, this, &TerminalSurface::continueOutput);
}

TerminalSurface::~TerminalSurface()
{
    // Disconnected before the delete, so nothing the pty emits while it goes down reaches
    // onChildData or onChildFinished in a surface that is being destroyed.
    if (m_pty) {
        disconnect(m_pty, nullptr, this, nullptr);
        delete m_pty; // terminates and reaps a child that still runs
        m_pty = nullptr;
    }
}

bool TerminalSurface::start(const QString &program, const QStringList &arguments,
                            const std::optional<QStringList> &environment, const QString &workingDirectory,
                            int rows, int cols)
{
    // Only one child per surface. m_started is set only on success, so a failed start may be tried
    // again.
    if (m_started)
        return false;
    // Resized before the pty exists, so the child is created with the size the screen has.
    if (rows != m_screen.rows() || cols != m_screen.cols())
        resize(rows, cols);
    Pty::Options options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.rows = m_screen.rows();
    options.cols = m_screen.cols();
    auto *pty = new Pty(this);
    // Same rule as updateReading(): output still queued keeps the new child from being read.
    pty->setReadingPaused(m_readingPaused || !m_pending.empty());
    connect(pty, &Pty::dataReceived, this, &TerminalSurface::onChildData);
    connect(pty, &Pty::finished, this, &TerminalSurface::onChildFinished);
    // On failure m_pty stays null: isRunning() is false and send() writes nowhere but still calls
    // inputHook.
    if (!pty->start(options)) {
        delete pty;
        return false;
    }
    m_pty = pty;
    m_started = true;
    return true;
}

bool TerminalSurface::start(const QString &program, const QStringList &arguments,
                            const std::optional<QStringList> &environment, const QString &workingDirectory)
{
    // Uses the current size, so the resize step in the full overload does nothing.
    return start(program, arguments, environment, workingDirectory, m_screen.rows(), m_screen.cols());
}

void TerminalSurface::onChildData(const QByteArray &block)
{
    if (block.isEmpty())
        return;
    m_pending.push_back(block);
    if (!m_continueTimer->isActive()) // else the next slice takes it in turn
        continueOutput();
}

// One slice of at most kCellsPerTurn of work. A false result means a hook or slot destroyed the
// surface, and nothing may be touched after it. Because finished is held back until the queue is
// empty, it always follows the last block's outputHook call.
void TerminalSurface::continueOutput()
{
    if (!processPending(kCellsPerTurn))
        return;
    if (!m_pending.empty())
        m_continueTimer->start();
    updateReading();
    if (m_pending.empty() && m_finished) {
        const auto [exitCode, signal] = *std::exchange(m_finished, std::nullopt);
        Q_EMIT finished(exitCode, signal);
    }
}

void TerminalSurface::onChildFinished(int exitCode, int signal)
{
    // With output still queued, the exit is kept in m_finished until continueOutput() or feed()
    // drains the queue.
    if (m_pending.empty())
        Q_EMIT finished(exitCode, signal);
    else
        m_finished = std::pair{exitCode, signal};
}

void TerminalSurface::updateReading()
{
    // Output that waits holds the child back: nothing more is read until it has been processed.
    if (m_pty)
        m_pty->setReadingPaused(m_readingPaused || !m_pending.empty());
}

bool TerminalSurface::outputWaiting() const
{
    // True for output queued here as well as for output the pty has not yet handed over.
    return !m_pending.empty() || (m_pty && m_pty->outputWaiting());
}

// Bytes are queued behind any pending child output, so order is kept, and everything is drawn at
// once with no budget. The timer is stopped because no slice is left to continue.
void TerminalSurface::feed(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    m_pending.push_back(bytes);
    m_continueTimer->stop();
    if (!processPending(TerminalState::kUnbounded))
        return;
    updateReading();
    if (m_finished) {
        const auto [exitCode, signal] = *std::exchange(m_finished, std::nullopt);
        Q_EMIT finished(exitCode, signal);
    }
}

// m_doneBytes is how far into the front block drawing has got, carried from one slice to the next.
// Each write gets what is left of the budget: with a budget of 4096 and 3000 spent on the first
// block, the next write gets 1096. If it stops partway, the offset stays and the block stays
// queued.
bool TerminalSurface::processPending(quint64 budget)
{
    QPointer<TerminalSurface> self(this);
    const quint64 start = m_state.workDone();
    while (!m_pending.empty()) {
        const quint64 spent = m_state.workDone() - start;
        if (budget != TerminalState::kUnbounded && spent >= budget)
            break;
        const QByteArray &block = m_pending.front();
        m_doneBytes += m_state.write(block.constData() + m_doneBytes, block.size() - m_doneBytes,
                                     budget == TerminalState::kUnbounded ? budget : budget - spent);
        if (m_doneBytes < block.size())
            break; // the budget is spent
        // The block is taken out of the queue before the hook runs, so anything the hook sets off
        // finds the queue without it.
        const QByteArray done = std::move(m_pending.front());
        m_pending.pop_front();
        m_doneBytes = 0;
        if (outputHook) {
            outputHook(done);
            if (!self)
                return false;
        }
    }
    return afterSlice();
}

// Replies go to the child before any signal. Every emit may run a slot that deletes this surface,
// so each one is followed by a check.
bool TerminalSurface::afterSlice()
{
    QPointer<TerminalSurface> self(this);
    flushReplies();
    if (!self)
        return false;
    if (m_state.takeTitleChanged()) {
        Q_EMIT titleChanged(m_state.title());
        if (!self)
            return false;
    }
    if (m_state.takeBell()) {
        Q_EMIT bell();
        if (!self)
            return false;
    }
    const QPoint now = cursor();
    // Cursor movement alone also counts as damage, so a view repaints the cursor even when no cell
    // changed.
    if (m_screen.hasDamage() || now != m_reportedCursor) {
        m_reportedCursor = now;
        Q_EMIT damaged();
        if (!self)
            return false;
    }
    return true;
}

void TerminalSurface::flushReplies()
{
    send(m_state.takeReplies());
}

// The hook runs after the write and also without a child. TerminalSession's hook drops input once
// the child is no longer running.
void TerminalSurface::send(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_pty)
        m_pty->write(bytes);
    if (inputHook)
        inputHook(bytes);
}

void TerminalSurface::sendText(const QString &text)
{
    // Sent as UTF-8 without the filtering or bracketing that paste() applies.
    send(text.toUtf8());
}

namespace {

// The keys a terminal encodes itself, as xterm (and the programs' terminfo) expect them.
enum class KeyKind { Literal, Enter, Tab, Cursor, Tilde, Ss3 };
// Together with number, final is enough to build any of the sequences encodeKey() produces.
struct KeyCode {
    KeyKind kind;
    char final; // the character (Literal, Enter, Tab) or the sequence's final byte
    int number = 0; // Tilde: the number before the ~
};

// Returns nullopt for keys that are sent as text or as Ctrl codes. F1 to F4 map to the final bytes
// P to S. F5 to F12 index the table by key minus F5, so F7 gets 18.
std::optional<KeyCode> keyCode(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: // the keypad's Enter is a carriage return too, as in xterm
        return KeyCode{KeyKind::Enter, '\r'};
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return KeyCode{KeyKind::Tab, '\t'};
    case Qt::Key_Backspace:
        return KeyCode{KeyKind::Literal, '\x7f'};
    case Qt::Key_Escape:
        return KeyCode{KeyKind::Literal, '\x1b'};
    case Qt::Key_Up:
        return KeyCode{KeyKind::Cursor, 'A'};
    case Qt::Key_Down:
        return KeyCode{KeyKind::Cursor, 'B'};
    case Qt::Key_Right:
        return KeyCode{KeyKind::Cursor, 'C'};
    case Qt::Key_Left:
        return KeyCode{KeyKind::Cursor, 'D'};
    case Qt::Key_Home:
        return KeyCode{KeyKind::Cursor, 'H'};
    case Qt::Key_End:
        return KeyCode{KeyKind::Cursor, 'F'};
    case Qt::Key_Insert:
        return KeyCode{KeyKind::Tilde, '~', 2};
    case Qt::Key_Delete:
        return KeyCode{KeyKind::Tilde, '~', 3};
    case Qt::Key_PageUp:
        return KeyCode{KeyKind::Tilde, '~', 5};
    case Qt::Key_PageDown:
        return KeyCode{KeyKind::Tilde, '~', 6};
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F4)
        return KeyCode{KeyKind::Ss3, char('P' + (key - Qt::Key_F1))};
    static constexpr int kFunctionNumbers[] = {15, 17, 18, 19, 20, 21, 23, 24}; // F5 to F12
    if (key >= Qt::Key_F5 && key <= Qt::Key_F12)
        return KeyCode{KeyKind::Tilde, '~', kFunctionNumbers[key - Qt::Key_F5]};
    return std::nullopt;
}

// xterm's modifier parameter less one: Shift 1, Alt 2, Ctrl 4.
int modifierBits(Qt::KeyboardModifiers modifiers)
{
    // Shift with Ctrl gives 5, and the parameter sent is 6.
    return (modifiers & Qt::ShiftModifier ? 1 : 0) | (modifiers & Qt::AltModifier ? 2 : 0) |
           (modifiers & Qt::ControlModifier ? 4 : 0);
}

// m is the xterm parameter, the bits plus one. Enter sends CR LF in new-line mode and otherwise
// falls through as a literal CR.
QByteArray encodeKey(const KeyCode &code, int mod, const TerminalState &state)
{
    const QByteArray m = QByteArray::number(mod + 1);
    KeyKind kind = code.kind;
    if (kind == KeyKind::Enter) {
        if (state.newLineMode())
            return "\r\n";
        kind = KeyKind::Literal;
    }
    if (kind == KeyKind::Tab) {
        // Shift alone gives the plain back-tab sequence. Shift with Ctrl (5) gives the sequence
        // with parameter 6. Tab without Shift falls through as a literal tab.
        if (mod == 1)
            return "\x1b[Z";
        if (mod & 1)
            return "\x1b[1;" + m + 'Z';
        kind = KeyKind::Literal;
    }
    if (kind == KeyKind::Cursor)
        kind = state.applicationCursorKeys() ? KeyKind::Ss3 : KeyKind::Tilde;
    switch (kind) {
    case KeyKind::Literal:
        if (mod & 5) // Shift or Ctrl with a key that has no modified form of its own
            return "\x1b[" + QByteArray::number(int(static_cast<unsigned char>(code.final))) + ';' + m + 'u';
        return (mod & 2 ? QByteArray("\x1b") : QByteArray()) + code.final;
    case KeyKind::Ss3:
        if (mod == 0)
            return QByteArray("\x1bO") + code.final;
        return "\x1b[1;" + m + code.final;
    default:
        if (code.number == 0) // a cursor key in normal mode
            return mod == 0 ? QByteArray("\x1b[") + code.final : "\x1b[1;" + m + code.final;
        if (mod == 0)
            return "\x1b[" + QByteArray::number(code.number) + code.final;
        return "\x1b[" + QByteArray::number(code.number) + ';' + m + code.final;
    }
}

} // namespace

bool TerminalSurface::sendKey(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    if (const std::optional<KeyCode> code = keyCode(key)) {
        int mod = modifierBits(modifiers);
        // Back-tab is forced to carry Shift, so it always encodes as a back tab.
        if (key == Qt::Key_Backtab)
            mod |= 1;
        // Replies already queued reach the child before the key, keeping the order in which the
        // terminal produced them.
        flushReplies();
        send(encodeKey(*code, mod, m_state));
        return true;
    }

    const bool alt = modifiers & Qt::AltModifier;
    if (modifiers & Qt::ControlModifier) {
        // Ctrl with a letter or one of @[\]^_ and space: the C0 control the key stands for.
        int c = -1;
        // Ctrl+A gives 1 and Ctrl+Z gives 26. Ctrl+Space, Ctrl+@ and Ctrl+2 give NUL.
        if (key >= Qt::Key_A && key <= Qt::Key_Z)
            c = key - Qt::Key_A + 1;
        else if (key == Qt::Key_At || key == Qt::Key_Space || key == Qt::Key_2)
            c = 0;
        else if (key == Qt::Key_BracketLeft)
            c = 0x1b;
        else if (key == Qt::Key_Backslash)
            c = 0x1c;
        else if (key == Qt::Key_BracketRight)
            c = 0x1d;
        else if (key == Qt::Key_AsciiCircum)
            c = 0x1e;
        else if (key == Qt::Key_Underscore || key == Qt::Key_Minus)
            c = 0x1f;
        else if (key == Qt::Key_Question)
            c = 0x7f;
        if (c >= 0) {
            QByteArray bytes;
            if (alt)
                bytes += '\x1b';
            bytes += char(c);
            send(bytes);
            return true;
        }
    }

    // False tells the caller the key produced nothing for the child.
    if (text.isEmpty())
        return false;
    // Controls the keyboard already turned into text (Ctrl held on some layouts) go as they are.
    QByteArray bytes = text.toUtf8();
    if (alt)
        bytes.prepend('\x1b');
    send(bytes);
    return true;
}

QByteArray TerminalSurface::pasteBytes(const QString &text)
{
    // Pasted text is text: a control in it could end bracketed paste early, start a sequence or
    // edit and run the line (^U, ^C, ^D, ^O), so every one goes but tab and the line ends, and
    // DEL too, which could hide what is pasted from a program that reads whole lines.
    // Taken by code point: a control removed from between the halves of a broken surrogate pair
    // must not join them into a character nobody pasted.
    const QList<uint> points = text.toUcs4(); // a lone surrogate becomes U+FFFD
    std::u32string kept;
    kept.reserve(size_t(points.size()));
    for (qsizetype i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        // A CR LF pair, a lone CR and a lone LF each become one CR, so "a\r\nb\nc" is pasted as
        // "a\rb\rc".
        if (c == U'\r' || c == U'\n') {
            if (c == U'\r' && i + 1 < points.size() && points[i + 1] == U'\n')
                ++i;
            kept += U'\r';
        } else if (c == U'\t' || (c >= 0x20 && c < 0x7f) || c > 0x9f) {
            kept += c;
        }
    }
    return QString::fromUcs4(kept.data(), qsizetype(kept.size())).toUtf8();
}

void TerminalSurface::paste(const QString &text)
{
    QByteArray body = pasteBytes(text);
    flushReplies();
    // ESC never survives pasteBytes(), so the body cannot contain the closing marker.
    if (m_state.bracketedPaste())
        body = "\x1b[200~" + body + "\x1b[201~";
    send(body);
}

bool TerminalSurface::sendMouse(const TerminalMouseEvent &event)
{
    const QByteArray report = terminalMouseReport(event, m_state.mouseMode(), m_state.mouseSgr());
    // Empty when the current mouse mode does not report this event; false then lets the caller use
    // the event itself.
    if (report.isEmpty())
        return false;
    flushReplies();
    send(report);
    return true;
}

void TerminalSurface::sendFocus(bool focused)
{
    // Sent only while the program has asked for focus reports.
    if (!m_state.focusEvents())
        return;
    flushReplies();
    send(focused ? "\x1b[I" : "\x1b[O");
}

void TerminalSurface::resize(int rows, int cols)
{
    rows = std::max(1, rows);
    cols = std::max(kMinCols, cols);
    // Clamped as in the constructor. An unchanged size touches neither the state nor the pty and
    // emits nothing.
    if (rows == m_screen.rows() && cols == m_screen.cols())
        return;
    m_state.resize(rows, cols);
    if (m_pty)
        m_pty->resize(rows, cols);
    // Emitted directly, since no output slice runs to report the change.
    Q_EMIT damaged();
}

void TerminalSurface::terminate()
{
    if (m_pty)
        m_pty->terminate();
}

void TerminalSurface::setReadingPaused(bool paused)
{
    // Even when unpaused here, queued output keeps reading paused until it is drawn.
    m_readingPaused = paused;
    updateReading();
}

bool TerminalSurface::isRunning() const
{
    return m_pty && m_pty->isRunning();
}

bool TerminalSurface::echoEnabled() const
{
    // Without a child, echo counts as on and canonicalInput() is unknown.
    return !m_pty || m_pty->echoEnabled();
}

std::optional<bool> TerminalSurface::canonicalInput() const
{
    return m_pty ? m_pty->canonicalInput() : std::nullopt;
}

bool TerminalSurface::childIsForeground() const
{
    return m_pty && m_pty->childIsForeground();
}

qint64 TerminalSurface::pid() const
{
    // -1 when no child was started.
    return m_pty ? qint64(m_pty->pid()) : -1;
}

QString TerminalSurface::rowText(int row) const
{
    // Rows outside the screen give an empty string.
    if (row < 0 || row >= m_screen.rows())
        return QString();
    return m_screen.lineText(row);
}

QString TerminalSurface::screenText() const
{
    QStringList lines;
    for (int row = 0; row < m_screen.rows(); ++row)
        lines << m_screen.lineText(row);
    return lines.join(QLatin1Char('\n'));
}

QStringList TerminalSurface::scrollbackLines() const
{
    QStringList lines;
    // Scrollback lines have negative row numbers, from -count for the oldest up to -1.
    for (int line = -m_screen.scrollbackCount(); line < 0; ++line)
        lines << m_screen.lineText(line);
    return lines;
}

TerminalCell TerminalSurface::cellAt(int row, int col) const
{
    return m_screen.cell(row, col);
}
