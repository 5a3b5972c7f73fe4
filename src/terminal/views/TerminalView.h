#pragma once

// Paints a TerminalSurface and types into it. Repaints are coalesced: a change after a quiet
// spell is painted at once, later ones wait for a timer (16 ms, 33 ms while output streams, and
// in a flood also for the thread's share of work: TerminalFramePacing), and only the rows that
// changed are repainted. Scrollback by mouse wheel and
// Shift+PageUp/PageDown; selection with the mouse, copy with Ctrl+Shift+C (or copyAction()),
// paste with Ctrl+Shift+V or the middle button. A program that asked for the mouse gets its
// clicks, drags and wheel instead (with Shift held the mouse selects and scrolls as ever); on the
// alternate screen of a program that did not, the wheel sends cursor up and down keys. Focus
// changes are reported to a program that asked for them. The widget's size decides the
// terminal's rows and columns.
//
// The view does not own the surface unless it is the surface's parent.

#include "terminal/TerminalSurface.h"
#include "terminal/views/TerminalFramePacing.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <memory>

class QAction;
class QTimer;
class TerminalClusterCache;

/// A cell colour as the view paints it; `fallback` stands for the terminal's default.
inline QColor terminalColor(TerminalColor colour, const QColor &fallback)
{
    return colour.isDefault() ? fallback : QColor::fromRgb(QRgb(colour.toRgb(0)));
}
/// The xterm colour of a palette index, as the view paints it.
inline QColor terminalPaletteColor(int index)
{
    return QColor::fromRgb(QRgb(TerminalColor::paletteRgb(index)));
}

class TerminalView : public QWidget {
    Q_OBJECT
public:
    explicit TerminalView(TerminalSurface *surface, QWidget *parent = nullptr);
    /// Makes its own surface (a child of the view).
    explicit TerminalView(QWidget *parent = nullptr);
    ~TerminalView() override;

    TerminalSurface *surface() const { return m_surface; }

    void setBackgroundColor(const QColor &color);
    void setTextColor(const QColor &color);
    void setCaretColor(const QColor &color);

    QSize cellSize() const { return m_cell; }
    /// Lines scrolled back from the live screen (0: following the output).
    int scrollOffset() const { return m_scrollOffset; }
    void setScrollOffset(int lines);

    bool hasSelection() const;
    QString selectedText() const;
    void copy();
    void pasteClipboard();
    QAction *copyAction() const { return m_copyAction; }
    QAction *pasteAction() const { return m_pasteAction; }

    QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // A position in the whole buffer: line as in TerminalScreen (negative = scrollback).
    struct Pos {
        int line = 0;
        int col = 0;
        bool operator==(const Pos &) const = default;
    };

    void init();
    void onDamaged();
    TerminalFramePacing::Now pacingNow() const;
    void follow(TerminalFramePacing::Action action);
    void repaintDamage();
    void fitToSize();
    Pos posAt(const QPoint &point) const;
    /// The screen cell under a point, kept on the screen (x = column, y = row).
    QPoint cellAt(const QPointF &point) const;
    /// Whether the mouse is reported to the program rather than used by the view.
    bool mouseGoesToProgram(Qt::KeyboardModifiers modifiers) const;
    bool reportMouse(TerminalMouseEvent::Kind kind, TerminalMouseEvent::Button button, const QPointF &point,
                     Qt::KeyboardModifiers modifiers);
    int lineAtRow(int viewRow) const { return viewRow - m_scrollOffset; }
    void paintRow(class QPainter &painter, int viewRow);
    void followOutput();
    /// Whether the terminal's font has no glyph for `ch`: such a character is drawn alone, from a
    /// fallback font, kept to its cell, so the text after it stays on the grid.
    bool lacksGlyph(char32_t ch);
    /// Tells the surface the colours and cell size programs may ask about.
    void reportLook();
    /// The default background and text colours as drawn: swapped on a reverse screen.
    QColor paper() const;
    QColor ink() const;

    QPointer<TerminalSurface> m_surface;
    QColor m_background = Qt::white;
    QColor m_text = Qt::black;
    QColor m_caret = Qt::black;
    QFont m_font;
    QFont m_boldFont;
    QSize m_cell;
    int m_ascent = 0;
    QTimer *m_repaintTimer = nullptr;
    QElapsedTimer m_clock;
    TerminalFramePacing m_pacing;
    int m_scrollOffset = 0;
    quint64 m_scrolledOffSeen = 0;
    bool m_selecting = false;
    bool m_hasSelection = false;
    Pos m_selAnchor;
    Pos m_selEnd;
    Qt::MouseButtons m_reportedPresses; // reported presses whose releases are still due
    QPoint m_mouseCell{-1, -1}; // where the mouse was last reported
    QAction *m_copyAction = nullptr;
    QAction *m_pasteAction = nullptr;
    QPoint m_lastCursor{-1, -1};
    bool m_reverseShown = false;
    std::unique_ptr<TerminalClusterCache> m_clusters;
    QHash<char32_t, bool> m_lacksGlyph;
};
