/*
 * Paints a terminal surface as a grid of fixed-size cells, and turns keys, mouse, wheel and
 * clipboard actions into input for that surface. The surface's damaged signal reaches onDamaged,
 * which asks m_pacing whether to paint now or start m_repaintTimer. repaintDamage then carries the
 * selection and a scrolled-back view past lines that scrolled off, and repaints only the damaged
 * rows plus the old and new cursor rows. Mouse input is either reported to the program or used for
 * the view's own selection, as mouseGoesToProgram decides. Lines are numbered from the top of the
 * screen, with scrollback below zero, and line n shows at view row n + m_scrollOffset.
 */
#include "terminal/views/TerminalView.h"

#include "terminal/views/TerminalBoxDrawing.h"
#include "terminal/views/TerminalClusterCache.h"
#include "terminal/TerminalSurface.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

// Lines scrolled per wheel notch of 120 angle units.
constexpr int kWheelLines = 3;

// Ctrl+Shift+C with Alt not held; Meta and keypad modifiers fall outside the mask and do not
// matter.
bool isCopyKey(const QKeyEvent *e)
{
    return e->key() == Qt::Key_C &&
           (e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier)) ==
               (Qt::ControlModifier | Qt::ShiftModifier);
}

bool isPasteKey(const QKeyEvent *e)
{
    return e->key() == Qt::Key_V &&
           (e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier)) ==
               (Qt::ControlModifier | Qt::ShiftModifier);
}

// Whether a key belongs to the program in the terminal rather than to the window's shortcuts:
// everything typed plainly, and the Ctrl combinations a terminal turns into bytes (Ctrl+C must
// reach the program). Other Ctrl and Meta combinations stay available as shortcuts.
bool terminalTakes(const QKeyEvent *e)
{
    // The keypad modifier is dropped so that Ctrl on a keypad key still equals plain Ctrl in the
    // checks below.
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    if (mods & Qt::MetaModifier)
        return false;
    if (!(mods & Qt::ControlModifier))
        return true;
    const int key = e->key();
    // Ctrl+Shift+letter also returns true here, so the copy and paste keys are taken from the
    // window's shortcuts and caught instead by keyPressEvent.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return true;
    // Ctrl+Page Up / Page Down switch the drawer's tabs.
    if (mods == Qt::ControlModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown))
        return false;
    // Ctrl+Shift+Page Up or Page Down is not the plain-Ctrl case above and lands in this range, so
    // it goes to the program.
    if (key >= Qt::Key_Escape && key <= Qt::Key_PageDown) // Escape .. PageDown: Tab, Return, arrows ...
        return true;
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return true;
    // Punctuation that Ctrl maps to ASCII control codes: for example Ctrl+[ gives Escape, and
    // Ctrl+@ or Ctrl+Space gives NUL.
    switch (key) {
    case Qt::Key_At:
    case Qt::Key_Space:
    case Qt::Key_2:
    case Qt::Key_BracketLeft:
    case Qt::Key_Backslash:
    case Qt::Key_BracketRight:
    case Qt::Key_AsciiCircum:
    case Qt::Key_Underscore:
    case Qt::Key_Minus:
    case Qt::Key_Question:
        return true;
    default:
        return false;
    }
}

} // namespace

TerminalView::TerminalView(TerminalSurface *surface, QWidget *parent) : QWidget(parent), m_surface(surface)
{
    init();
}

// Without a given surface, the view makes its own 24-row, 80-column surface as its child.
TerminalView::TerminalView(QWidget *parent) : QWidget(parent), m_surface(new TerminalSurface(24, 80, this))
{
    init();
}

TerminalView::~TerminalView() = default;

void TerminalView::init()
{
    // Each view has its own cache for drawing clusters.
    m_clusters = std::make_unique<TerminalClusterCache>();
    setFocusPolicy(Qt::StrongFocus);
    // Qt does not erase before painting, so paintEvent must cover every pixel of the area: it
    // paints the rows first, then the right and bottom margins.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setCursor(Qt::IBeamCursor);
    setMouseTracking(true); // motion without a button, for programs that ask for all of it

    // Text is drawn in runs; letter spacing makes every glyph's advance exactly one whole cell,
    // so runs stay on the grid.
    m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_font.setKerning(false);
    m_font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    const QFontMetricsF metrics(m_font);
    // For example, an 'M' advance of 7.8 px gives 8 px cells and 0.2 px of added letter spacing,
    // so a 10-character run spans exactly 80 px.
    const qreal advance = metrics.horizontalAdvance(QLatin1Char('M'));
    const int cellWidth = std::max(1, qCeil(advance));
    if (cellWidth > advance)
        m_font.setLetterSpacing(QFont::AbsoluteSpacing, cellWidth - advance);
    // Rounded up, and at least 1, so later divisions by the cell size never divide by zero.
    m_cell = QSize(cellWidth, std::max(1, qCeil(metrics.height())));
    // The baseline offset within a cell, used by every drawText and by the underline and strike
    // positions.
    m_ascent = qRound(metrics.ascent());
    m_boldFont = m_font;
    m_boldFont.setBold(true);

    m_repaintTimer = new QTimer(this);
    m_repaintTimer->setSingleShot(true);
    // When the wait runs out, due() decides between painting and waiting again for a flood, using
    // the same view of pending output as onDamaged.
    connect(m_repaintTimer, &QTimer::timeout, this,
            [this] { follow(m_pacing.due(pacingNow(), m_surface && m_surface->outputWaiting())); });
    // Wall times are measured from here; the pacing only ever compares differences between them.
    m_clock.start();

    m_copyAction = new QAction(tr("Copy"), this);
    m_copyAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    // These shortcuts fire only while this view has focus; the actions also fill the context menu.
    m_copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(m_copyAction, &QAction::triggered, this, &TerminalView::copy);
    m_pasteAction = new QAction(tr("Paste"), this);
    m_pasteAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V));
    m_pasteAction->setShortcutContext(Qt::WidgetShortcut);
    connect(m_pasteAction, &QAction::triggered, this, &TerminalView::pasteClipboard);
    addAction(m_copyAction);
    addAction(m_pasteAction);
    // A right click shows Copy and Paste, unless event() hands the right button to the program.
    setContextMenuPolicy(Qt::ActionsContextMenu);

    if (m_surface) {
        connect(m_surface, &TerminalSurface::damaged, this, &TerminalView::onDamaged);
        // Starting from the current count means lines scrolled off before this view existed do not
        // shift its first repaint.
        m_scrolledOffSeen = m_surface->screen().linesScrolledOff();
        // Gives the surface the view's colours and cell size from the start.
        reportLook();
    }
}

void TerminalView::setBackgroundColor(const QColor &color)
{
    m_background = color;
    reportLook();
    update();
}

void TerminalView::setTextColor(const QColor &color)
{
    m_text = color;
    reportLook();
    update();
}

void TerminalView::reportLook()
{
    if (!m_surface)
        return;
    m_surface->setReportedColors(m_text, m_background);
    m_surface->setCellPixelSize(m_cell);
}

// On a reverse screen, paper and ink trade places, and the margins and empty cells follow.
QColor TerminalView::paper() const
{
    return m_surface && m_surface->reverseScreen() ? m_text : m_background;
}

QColor TerminalView::ink() const
{
    return m_surface && m_surface->reverseScreen() ? m_background : m_text;
}

void TerminalView::setCaretColor(const QColor &color)
{
    m_caret = color;
    update();
}

QSize TerminalView::sizeHint() const
{
    // 80 columns by 24 rows of cells.
    return QSize(m_cell.width() * 80, m_cell.height() * 24);
}

void TerminalView::setScrollOffset(int lines)
{
    if (!m_surface)
        return;
    // The alternate screen has no scrollback to show, so its limit is 0; otherwise an offset of
    // 150 with 100 lines of scrollback becomes 100.
    const int limit = m_surface->altScreen() ? 0 : m_surface->screen().scrollbackCount();
    lines = std::clamp(lines, 0, limit);
    if (lines == m_scrollOffset)
        return;
    m_scrollOffset = lines;
    update();
}

void TerminalView::followOutput()
{
    setScrollOffset(0);
}

TerminalFramePacing::Now TerminalView::pacingNow() const
{
    // Painting during a flood is paced by the work this thread did, which other load on the
    // machine does not stretch as it stretches the wall clock.
    timespec cpu{};
    // A POSIX per-thread CPU clock, which counts only time this thread ran.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    // For example, 2 s and 500 ns of CPU time give 2000000500 ns.
    return {m_clock.nsecsElapsed(), qint64(cpu.tv_sec) * 1000000000 + cpu.tv_nsec};
}

void TerminalView::follow(TerminalFramePacing::Action action)
{
    switch (action.kind) {
    case TerminalFramePacing::Action::Paint:
        // Stopped so that a wait still pending cannot bring a second paint right after this one.
        m_repaintTimer->stop();
        repaintDamage();
        break;
    case TerminalFramePacing::Action::Wait:
        // changed() asks for at most 33 ms and due() for at most 250 ms, so the int cast is never
        // out of range.
        m_repaintTimer->start(int(action.waitMs));
        break;
    case TerminalFramePacing::Action::Nothing:
        break;
    }
}

void TerminalView::onDamaged()
{
    follow(m_pacing.changed(pacingNow(), m_surface && m_surface->outputWaiting()));
}

void TerminalView::repaintDamage()
{
    if (!m_surface)
        return;
    // Recorded first, so the next frame's timing counts from the start of this one.
    m_pacing.painted(pacingNow());
    // A change of reverse mode recolours everything, margins included, so the whole widget is
    // updated; damaged rows below are added as usual.
    if (m_surface->reverseScreen() != m_reverseShown) {
        m_reverseShown = m_surface->reverseScreen();
        update(); // the margins too
    }
    TerminalScreen &screen = m_surface->screen();
    const quint64 scrolledOff = screen.linesScrolledOff();
    // Lines scrolled off since the last frame; for example, 3 new lines give 3. The cap at INT_MAX
    // / 2 keeps the int cast and the line subtractions below from overflowing.
    const int shifted = int(std::min<quint64>(scrolledOff - m_scrolledOffSeen, quint64(INT_MAX / 2)));
    m_scrolledOffSeen = scrolledOff;
    // Damage is taken before any early return, so a full update also consumes it.
    const std::vector<int> rows = screen.takeDamage();

    if (shifted > 0) {
        // The lines moved up: keep the selection on its text and a scrolled-back view on what it
        // showed.
        if (m_hasSelection || m_selecting) {
            m_selAnchor.line -= shifted;
            m_selEnd.line -= shifted;
        }
        if (m_scrollOffset > 0) {
            // The offset grows with the shift, up to the scrollback's size, so the view keeps
            // showing the same lines; since every row moved, the whole widget is updated.
            m_scrollOffset = std::min(m_scrollOffset + shifted, screen.scrollbackCount());
            update();
            return;
        }
    }

    QRegion region;
    const auto addRow = [&](int line) {
        // Damaged lines outside the view, such as live rows below a scrolled-back view, add
        // nothing.
        const int viewRow = line + m_scrollOffset;
        if (viewRow >= 0 && viewRow < screen.rows())
            region += QRect(0, viewRow * m_cell.height(), width(), m_cell.height());
    };
    for (int row : rows)
        addRow(row);
    const QPoint cursor = m_surface->cursor();
    // Both the old and new cursor rows are repainted, so the caret is erased where it was and
    // drawn where it is.
    if (cursor != m_lastCursor) {
        addRow(m_lastCursor.y());
        addRow(cursor.y());
        m_lastCursor = cursor;
    }
    if (!region.isEmpty())
        update(region);
}

void TerminalView::fitToSize()
{
    // A widget with no area, for example before layout, leaves the surface at its current size.
    if (!m_surface || width() <= 0 || height() <= 0)
        return;
    // For example, 500 px of height with 17 px cells gives 29 rows; the leftover 7 px is margin
    // that paintEvent fills.
    const int rows = std::max(1, height() / m_cell.height());
    const int cols = std::max(1, width() / m_cell.width());
    m_surface->resize(rows, cols);
    // Clamped again, because resizing may change how much scrollback there is.
    setScrollOffset(m_scrollOffset);
    update();
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitToSize();
}

bool TerminalView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Accepting the override makes Qt deliver the key as a key press instead of firing a
        // window shortcut.
        if (terminalTakes(static_cast<QKeyEvent *>(event))) {
            event->accept();
            return true;
        }
        break;
    case QEvent::KeyPress:
        // Tab and Backtab go to the program, not to focus navigation.
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    case QEvent::ContextMenu: {
        // The right button belongs to a program that asked for the mouse.
        const auto *menu = static_cast<QContextMenuEvent *>(event);
        // Only a menu the mouse opened is suppressed; the keyboard's menu key still shows it.
        if (menu->reason() == QContextMenuEvent::Mouse && mouseGoesToProgram(menu->modifiers())) {
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    if (!m_surface)
        return;
    if (isCopyKey(event)) {
        copy();
        return;
    }
    if (isPasteKey(event)) {
        pasteClipboard();
        return;
    }
    if (event->modifiers() == Qt::ShiftModifier &&
        (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown)) {
        // One row less than a screen keeps a line of context; for example, 24 rows scroll by 23.
        const int page = std::max(1, m_surface->rows() - 1);
        setScrollOffset(m_scrollOffset + (event->key() == Qt::Key_PageUp ? page : -page));
        return;
    }
    // The key is accepted only if the surface turned it into input; otherwise it propagates to the
    // parent.
    if (m_surface->sendKey(event->key(), event->modifiers(), event->text())) {
        followOutput();
        event->accept();
    } else {
        event->ignore();
    }
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    // Only committed text is sent; text still being composed is neither sent nor shown.
    if (m_surface && !event->commitString().isEmpty()) {
        m_surface->sendText(event->commitString());
        followOutput();
    }
    event->accept();
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    event->accept();
    // A delta below 120, as some touchpads send, gives 0 steps and does nothing.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0 || !m_surface)
        return;
    if (mouseGoesToProgram(event->modifiers())) {
        // One wheel press is reported per notch; a positive delta, rolling away from the user, is
        // wheel up.
        for (int i = 0; i < std::abs(steps); ++i)
            reportMouse(TerminalMouseEvent::Press, steps > 0 ? TerminalMouseEvent::WheelUp : TerminalMouseEvent::WheelDown,
                        event->position(), event->modifiers());
        return;
    }
    if (m_surface->altScreen() && !m_surface->reportsMouse()) {
        // A full-screen program that did not ask for the mouse (a pager) scrolls by its cursor
        // keys, as in xterm.
        for (int i = 0; i < std::abs(steps) * kWheelLines; ++i)
            m_surface->sendKey(steps > 0 ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier);
        return;
    }
    // A positive step scrolls back into history, and setScrollOffset clamps the result.
    setScrollOffset(m_scrollOffset + steps * kWheelLines);
}

QPoint TerminalView::cellAt(const QPointF &point) const
{
    const int rows = m_surface ? m_surface->rows() : 1;
    const int cols = m_surface ? m_surface->cols() : 1;
    // Floor division sends points left of or above the widget, as in a drag, to a negative value
    // that the clamp makes column or row 0.
    return QPoint(std::clamp(int(std::floor(point.x() / m_cell.width())), 0, cols - 1),
                  std::clamp(int(std::floor(point.y() / m_cell.height())), 0, rows - 1));
}

bool TerminalView::mouseGoesToProgram(Qt::KeyboardModifiers modifiers) const
{
    // Scrolled back, the view shows lines the program no longer has: the mouse is the view's.
    return m_surface && m_surface->reportsMouse() && !(modifiers & Qt::ShiftModifier) && m_scrollOffset == 0;
}

bool TerminalView::reportMouse(TerminalMouseEvent::Kind kind, TerminalMouseEvent::Button button,
                               const QPointF &point, Qt::KeyboardModifiers modifiers)
{
    const QPoint cell = cellAt(point);
    if (!m_surface || !m_surface->sendMouse({kind, button, cell.y(), cell.x(), modifiers}))
        return false;
    // The last reported cell lets mouseMoveEvent report motion only when the cell changes.
    m_mouseCell = cell;
    return true;
}

namespace {

// Buttons other than these three are never reported.
std::optional<TerminalMouseEvent::Button> reportedButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return TerminalMouseEvent::Left;
    case Qt::MiddleButton:
        return TerminalMouseEvent::Middle;
    case Qt::RightButton:
        return TerminalMouseEvent::Right;
    default:
        return std::nullopt;
    }
}

// The button a drag reports: the first one held.
TerminalMouseEvent::Button heldButton(Qt::MouseButtons buttons)
{
    // Checked in the order left, middle, right; with no button held, motion is reported as
    // NoButton.
    for (const Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton})
        if (buttons & button)
            return *reportedButton(button);
    return TerminalMouseEvent::NoButton;
}

} // namespace

TerminalView::Pos TerminalView::posAt(const QPoint &point) const
{
    const int rows = m_surface ? m_surface->rows() : 1;
    const int cols = m_surface ? m_surface->cols() : 1;
    const int viewRow = std::clamp(point.y() / m_cell.height(), 0, rows - 1);
    // A point in a cell's right half selects up to and including that cell.
    const int col = std::clamp((point.x() + m_cell.width() / 2) / m_cell.width(), 0, cols);
    return Pos{lineAtRow(viewRow), col};
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    // A drag that began as a selection stays a selection, even if the program asks for the mouse
    // in the meantime.
    if (!m_selecting && mouseGoesToProgram(event->modifiers())) {
        if (const auto button = reportedButton(event->button())) {
            reportMouse(TerminalMouseEvent::Press, *button, event->position(), event->modifiers());
            // Remembered so the release and any drag motion are still reported, even if the
            // program's mouse mode or the modifiers change.
            m_reportedPresses |= event->button();
            event->accept();
            return;
        }
    }
    if (event->button() == Qt::LeftButton) {
        // Anchor and end start at the same point, so nothing is selected until the mouse moves.
        m_selAnchor = m_selEnd = posAt(event->position().toPoint());
        m_selecting = true;
        if (m_hasSelection) {
            m_hasSelection = false;
            update();
        }
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton && m_surface) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Where the platform has a primary selection, a middle click pastes it; otherwise it
        // pastes the clipboard.
        const QString text = clipboard->text(clipboard->supportsSelection() ? QClipboard::Selection
                                                                            : QClipboard::Clipboard);
        if (!text.isEmpty()) {
            m_surface->paste(text);
            followOutput();
        }
        event->accept();
        return;
    }
    // Other buttons, including a right click for the context menu, go on to QWidget.
    QWidget::mousePressEvent(event);
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting) {
        // A drag that began as a report goes on being reported, whatever is held now.
        if ((m_reportedPresses || mouseGoesToProgram(event->modifiers())) &&
            cellAt(event->position()) != m_mouseCell)
            reportMouse(TerminalMouseEvent::Motion, heldButton(event->buttons()), event->position(), event->modifiers());
        return;
    }
    const Pos end = posAt(event->position().toPoint());
    // Dragging above or below the widget scrolls one line per move event, so the selection can
    // reach lines that are not on screen.
    if (event->position().y() < 0)
        setScrollOffset(m_scrollOffset + 1);
    else if (event->position().y() >= height())
        setScrollOffset(m_scrollOffset - 1);
    // No repaint when neither the end nor the empty-or-not state changed.
    if (end == m_selEnd && m_hasSelection == !(m_selAnchor == end))
        return;
    m_selEnd = end;
    // An end back on the anchor empties the selection.
    m_hasSelection = !(m_selAnchor == m_selEnd);
    update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    // A release is reported only for a button whose press was reported, so a program never gets a
    // release without its press.
    if (m_reportedPresses & event->button()) {
        m_reportedPresses &= ~event->button();
        reportMouse(TerminalMouseEvent::Release, *reportedButton(event->button()), event->position(),
                    event->modifiers());
        return;
    }
    if (event->button() != Qt::LeftButton || !m_selecting)
        return;
    m_selecting = false;
    if (m_hasSelection) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        // On platforms with a primary selection, finishing a drag copies the text to it, as
        // terminals usually do.
        if (clipboard->supportsSelection())
            clipboard->setText(selectedText(), QClipboard::Selection);
    }
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // To a program, a double click is two presses.
    if (!m_selecting && mouseGoesToProgram(event->modifiers())) {
        mousePressEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton || !m_surface)
        return;
    // A word: the run of non-blank cells around the point.
    const TerminalScreen &screen = m_surface->screen();
    const QPoint p = event->position().toPoint();
    const int line = lineAtRow(std::clamp(p.y() / m_cell.height(), 0, m_surface->rows() - 1));
    // A line that lies beyond the kept scrollback selects nothing.
    if (line < -screen.scrollbackCount())
        return;
    const TerminalScreen::Line &cells = screen.line(line);
    const int col = p.x() / m_cell.width();
    // A double click on a blank cell or past the line's end selects nothing.
    if (col < 0 || col >= int(cells.size()) || cells[col].ch == 0 || cells[col].ch == U' ')
        return;
    // Zero-width cells, the second half of a wide character, never count as blank, so a wide
    // character stays inside its word.
    const auto blank = [&](int c) { return cells[c].width != 0 && (cells[c].ch == 0 || cells[c].ch == U' '); };
    int start = col, end = col + 1;
    while (start > 0 && !blank(start - 1))
        --start;
    while (end < int(cells.size()) && !blank(end))
        ++end;
    m_selAnchor = Pos{line, start};
    // The end is exclusive, as posAt's columns are: a word in cells 4 to 7 is stored as 4..8.
    m_selEnd = Pos{line, end};
    m_hasSelection = true;
    m_selecting = false;
    update();
}

bool TerminalView::hasSelection() const
{
    return m_hasSelection;
}

QString TerminalView::selectedText() const
{
    if (!m_hasSelection || !m_surface)
        return QString();
    const TerminalScreen &screen = m_surface->screen();
    Pos start = m_selAnchor, end = m_selEnd;
    // The anchor may come after the end when dragging backwards, so the pair is put in order
    // first.
    if (end.line < start.line || (end.line == start.line && end.col < start.col))
        std::swap(start, end);
    QStringList lines;
    // The start may lie in scrollback that has since been dropped; reading begins at the oldest
    // line still kept.
    const int first = std::max(start.line, -screen.scrollbackCount());
    for (int line = first; line <= end.line && line < screen.rows(); ++line) {
        const int from = line == start.line ? start.col : 0;
        // Lines after the first run to their end; INT_MAX stands for the whole line.
        const int to = line == end.line ? end.col : INT_MAX;
        lines << screen.lineText(line, from, to);
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalView::copy()
{
    // Without a selection the clipboard is left as it was.
    if (m_hasSelection)
        QGuiApplication::clipboard()->setText(selectedText());
}

void TerminalView::pasteClipboard()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (!m_surface || text.isEmpty())
        return;
    m_surface->paste(text);
    followOutput();
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // The surface is told about focus, and the repaint switches the caret between the solid block
    // and the outline.
    if (m_surface)
        m_surface->sendFocus(true);
    update();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    if (m_surface)
        m_surface->sendFocus(false);
    update();
}

void TerminalView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    if (!m_surface) {
        painter.fillRect(area, m_background);
        return;
    }
    const int rows = m_surface->rows();
    // Only rows the paint area touches are drawn; the area's bottom may reach into the margin,
    // hence the cap at the last row.
    const int firstRow = std::max(0, area.top() / m_cell.height());
    const int lastRow = std::min(rows - 1, area.bottom() / m_cell.height());
    for (int viewRow = firstRow; viewRow <= lastRow; ++viewRow)
        paintRow(painter, viewRow);
    // The margin the cell grid leaves at the right and bottom.
    const int gridWidth = m_surface->cols() * m_cell.width();
    const int gridHeight = rows * m_cell.height();
    // The margins take the paper colour, which follows reverse mode.
    if (area.right() >= gridWidth)
        painter.fillRect(QRect(gridWidth, area.top(), width() - gridWidth, area.height()), paper());
    if (area.bottom() >= gridHeight)
        painter.fillRect(QRect(area.left(), gridHeight, area.width(), height() - gridHeight), paper());
}

void TerminalView::paintRow(QPainter &painter, int viewRow)
{
    const TerminalScreen &screen = m_surface->screen();
    const int cw = m_cell.width(), ch = m_cell.height();
    const int y = viewRow * ch;
    const int cols = m_surface->cols();
    const QColor paperColour = paper(), inkColour = ink();
    // The whole row is cleared to paper first, so only runs of other colours need filling below.
    painter.fillRect(QRect(0, y, cols * cw, ch), paperColour);
    const int line = lineAtRow(viewRow);
    // Rows with no line behind them, such as dropped scrollback, stay blank paper.
    if (line < -screen.scrollbackCount() || line >= screen.rows())
        return;
    const TerminalScreen::Line &cells = screen.line(line);
    // A line may hold fewer or more cells than the view has columns; only the first cols are
    // drawn.
    const int count = std::min(int(cells.size()), cols);

    // Selection bounds on this line, as [selFrom, selTo).
    int selFrom = 0, selTo = 0;
    if (m_hasSelection) {
        Pos start = m_selAnchor, end = m_selEnd;
        if (end.line < start.line || (end.line == start.line && end.col < start.col))
            std::swap(start, end);
        if (line >= start.line && line <= end.line) {
            selFrom = line == start.line ? start.col : 0;
            // Lines within a selection that spans several lines are selected up to the last
            // column.
            selTo = line == end.line ? end.col : cols;
        }
    }
    const QPoint cursor = m_surface->cursor();
    // The cursor's view row moves with the scroll offset, so a view scrolled past it shows no
    // caret.
    const bool cursorHere = m_scrollOffset + cursor.y() == viewRow && m_surface->cursorVisible() &&
                            cursor.x() >= 0 && cursor.x() < cols;
    // With focus the caret is a filled block; without focus it becomes the outline drawn at the
    // end.
    const bool solidCursor = cursorHere && hasFocus();

    const auto colours = [&](int col, const TerminalScreen::Cell &c, QColor *fg, QColor *bg) {
        *fg = terminalColor(c.fg, inkColour);
        *bg = terminalColor(c.bg, paperColour);
        bool invert = c.attrs & TerminalScreen::Inverse;
        // A selection toggles inverse, so a selected cell that was already inverse shows in normal
        // colours.
        if (col >= selFrom && col < selTo)
            invert = !invert;
        if (invert)
            std::swap(*fg, *bg);
        // The caret's cell is painted in the caret colour, with its text in paper.
        if (solidCursor && col == cursor.x()) {
            *bg = m_caret;
            *fg = paperColour;
        }
    };

    // Backgrounds first, in runs of one colour.
    QColor fg, bg;
    for (int col = 0; col < count;) {
        colours(col, cells[col], &fg, &bg);
        int end = col + 1;
        QColor nextFg, nextBg;
        while (end < count) {
            colours(end, cells[end], &nextFg, &nextBg);
            // Runs break only on a change of background; for example, three cells on red followed
            // by two on paper give one red fill and nothing for the paper.
            if (nextBg != bg)
                break;
            ++end;
        }
        if (bg != paperColour)
            painter.fillRect(QRect(col * cw, y, (end - col) * cw, ch), bg);
        col = end;
    }
    // Past the line's last cell everything is blank paper, except a selection or the caret.
    if (selTo > std::max(selFrom, count)) {
        const int from = std::max(selFrom, count);
        painter.fillRect(QRect(from * cw, y, (selTo - from) * cw, ch), inkColour);
    }
    // A caret past the line's content still shows as a block.
    if (solidCursor && cursor.x() >= count)
        painter.fillRect(QRect(cursor.x() * cw, y, cw, ch), m_caret);

    // Text, in runs of one look; wide characters and graphemes with marks are drawn alone.
    QString run;
    for (int col = 0; col < count;) {
        const TerminalScreen::Cell &first = cells[col];
        // Blanks and the second halves of wide characters draw no text; their background is
        // already painted.
        if (first.width == 0 || first.ch == 0 || first.ch == U' ') {
            ++col;
            continue;
        }
        colours(col, first, &fg, &bg);
        // Inverse is left out of the look because colours() has already handled it.
        const quint8 look = first.attrs & ~TerminalScreen::Inverse;
        if (TerminalBoxDrawing::covers(first.ch)) {
            // Lines and blocks come from the cell's geometry, so they join their neighbours.
            const int span = std::min(std::max<int>(1, first.width), cols - col);
            TerminalBoxDrawing::draw(painter, QRect(col * cw, y, span * cw, ch), first.ch, fg,
                                     look & TerminalScreen::Bold);
            if (look & (TerminalScreen::Underline | TerminalScreen::Strike)) {
                const QFontMetrics metrics(m_font);
                const int thickness = std::max(1, metrics.lineWidth());
                if (look & TerminalScreen::Underline)
                    painter.fillRect(QRect(col * cw, y + m_ascent + metrics.underlinePos(), span * cw, thickness), fg);
                if (look & TerminalScreen::Strike)
                    painter.fillRect(QRect(col * cw, y + m_ascent - metrics.strikeOutPos(), span * cw, thickness), fg);
            }
            col += span;
            continue;
        }
        run.clear();
        int end = col;
        QColor nextFg, nextBg;
        // Wide characters, clusters and characters the font lacks are drawn one at a time through
        // the cluster cache instead of in runs.
        const bool alone = first.width == 2 || (first.ch & TerminalScreen::kClusterFlag) || lacksGlyph(first.ch);
        // The cells a sequence joined by zero-width joiners takes: the emulator gives each of its
        // parts cells of their own, but it is one grapheme (a family emoji), drawn as one.
        int joinedEnd = -1;
        if (alone) {
            run = screen.cellText(first);
            end = col + 1;
            int next = col + std::max<int>(1, first.width);
            // While the text ends in a zero-width joiner, the next cell's text is appended; a
            // sequence of three joined parts thus covers all three parts' cells.
            while (run.endsWith(QChar(0x200D)) && next < count && cells[next].width != 0 && cells[next].ch != 0) {
                run += screen.cellText(cells[next]);
                next += std::max<int>(1, cells[next].width);
                joinedEnd = next;
            }
            if (joinedEnd > 0)
                end = joinedEnd;
        } else {
            while (end < count) {
                const TerminalScreen::Cell &c = cells[end];
                // A run stops at any cell that has to be drawn on its own or has another look.
                if (c.width != 1 || (c.ch & TerminalScreen::kClusterFlag) ||
                    (c.attrs & ~TerminalScreen::Inverse) != look || TerminalBoxDrawing::covers(c.ch) ||
                    lacksGlyph(c.ch))
                    break;
                colours(end, c, &nextFg, &nextBg);
                // Blanks join a run whatever their colour, since they draw nothing visible.
                if (c.ch != 0 && c.ch != U' ' && nextFg != fg)
                    break;
                // Empty cells become spaces so the characters after them keep their grid columns.
                if (c.ch == 0)
                    run += QLatin1Char(' ');
                else if (c.ch < 0x10000)
                    run += QChar(char16_t(c.ch));
                else
                    run += QString::fromUcs4(&c.ch, 1);
                ++end;
            }
        }
        QFont font = (look & TerminalScreen::Bold) ? m_boldFont : m_font;
        // The font is changed only when a look needs italic, underline or strike-out.
        if (look & (TerminalScreen::Italic | TerminalScreen::Underline | TerminalScreen::Strike)) {
            font.setItalic(look & TerminalScreen::Italic);
            font.setUnderline(look & TerminalScreen::Underline);
            font.setStrikeOut(look & TerminalScreen::Strike);
        }
        if (alone) {
            // Kept to the cells the terminal gave it; a joined sequence is centred in them.
            const int span = std::min(joinedEnd > 0 ? joinedEnd - col : std::max<int>(1, first.width), cols - col);
            m_clusters->draw(painter, QRect(col * cw, y, span * cw, ch), m_ascent, run, font, fg, joinedEnd > 0);
        } else {
            painter.setFont(font);
            painter.setPen(fg);
            // Drawn at the baseline; the letter spacing set in init keeps each character on its
            // cell.
            painter.drawText(col * cw, y + m_ascent, run);
        }
        col = end;
    }

    if (cursorHere && !solidCursor) {
        painter.setPen(m_caret);
        painter.setBrush(Qt::NoBrush);
        // Width and height are one pixel less so the outline stays inside the cell.
        painter.drawRect(QRect(cursor.x() * cw, y, cw - 1, ch - 1));
    }
}

bool TerminalView::lacksGlyph(char32_t ch)
{
    // Plain text never asks the font: the check costs nothing on the common path.
    if (ch < 0x80 || (ch & TerminalScreen::kClusterFlag))
        return false;
    auto found = m_lacksGlyph.constFind(ch);
    if (found == m_lacksGlyph.constEnd())
        found = m_lacksGlyph.insert(ch, !QFontMetrics(m_font).inFontUcs4(ch));
    return found.value();
}
