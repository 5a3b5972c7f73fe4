#pragma once

#include <QHash>
#include <QLabel>

#include <utility>

class QTextLayout;
class QTextLine;

/// Plain text wrapped onto as many lines as it needs, and where a word (a path, a token, a hash)
/// is longer than a line, broken inside it: nothing is cut and nothing widens its column, and it
/// is as tall as its text at the width it gets. Its text stays the text as given. For texts that
/// must be read whole: a prompt, an option, a file name, the lines of a list's rows. A selectable
/// one (a path or a wording to copy) can be selected with the mouse or the keyboard and copied, and
/// takes the width its row gives it and fixes its height to its text at that width, so it shows
/// whole in any container; the others are labels, the pointer going through them to what they lie
/// on.
///
/// Its height for a width is measured once per width: a long list lays its rows out again whenever
/// a row is added, and measuring every text anew each time would grow with the list.
class WrappedText : public QLabel {
    Q_OBJECT
public:
    enum class Selection { No, Yes };
    /// How far apart its lines are: the font's line spacing (the kit's wrapped labels and button
    /// titles), or the height each laid-out line takes, as Qt's own labels and text views set them
    /// (the lines of list rows, texts to copy).
    enum class LineStep { FontSpacing, LineHeight };

    WrappedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr,
                Selection selection = Selection::No, LineStep step = LineStep::FontSpacing);

    /// A line of a list's row in the small font: cut to its beginning when very long, with places
    /// to break in long words, its lines as far apart as a label's.
    static WrappedText *rowLine(const QString &text, const QColor &colour, QWidget *parent);
    /// A text to copy (a path, a wording) in the small font.
    static WrappedText *selectable(const QString &text, const QColor &colour, QWidget *parent);

    /// Shows `text`; a selectable text takes the height it needs at once.
    void setText(const QString &text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The selected part of the text (empty when nothing is selected).
    QString selectedText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    /// Lays the text out at `width` (inside the margins), one layout per line of the text, handing
    /// each to `visit` with where its line starts in the text; returns the height it takes.
    template <typename Visit>
    int layOut(int width, Visit visit) const;
    /// Where in the text a point falls.
    int positionAt(const QPoint &point) const;
    bool isSelectable() const { return m_selection == Selection::Yes; }
    /// Not every container honours a height for a width: a selectable text fixes its own.
    void fitHeight();
    /// The selection as [start, end) of the text shown now; empty when there is none.
    std::pair<int, int> selectedRange() const;
    void select(int anchor, int position);
    void copy() const;

    /// The distance from `line` to the next.
    qreal stepAfter(const QTextLine &line) const;

    Selection m_selection;
    LineStep m_step;
    int m_anchor = 0;
    int m_position = 0;
    QString m_selectedIn;                     // the text the selection is in

    mutable QString m_measured;               // the text the heights below are for
    mutable QHash<int, int> m_heights;        // by width
};
