#pragma once

// Texts that fit the row they sit in, whatever their length, at a cost that does not grow with
// the number of rows around them: for rows of long lists.

#include <QHash>
#include <QLabel>

/// One line of text that never widens the row it sits in: drawn cut at its end ("…") to the
/// width the row gives it, with the whole text in its tooltip while it is cut. For names and lines
/// that come from outside (a key's name, a lane's, a slug), which may be of any length. `text()`
/// is the whole line; a new width only repaints it, it never asks its row for another layout.
class ElidedText : public QLabel {
    Q_OBJECT
public:
    ElidedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);

    /// Whether the line shows cut now.
    bool isCut() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};

/// Small text wrapped onto as many lines as it needs, with places to break in words too long for
/// a line and its beginning only when it is very long (as the error texts); never wider than its
/// row. Its height for a width is measured once per width: a long list lays its rows out again
/// whenever a row is added, and measuring every wrapped text anew each time would grow with the
/// list.
class WrappedText : public QLabel {
    Q_OBJECT
public:
    WrappedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);

    int heightForWidth(int width) const override;

private:
    mutable QHash<int, int> m_heights;
};
