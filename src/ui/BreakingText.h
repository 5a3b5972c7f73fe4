#pragma once

#include <QHash>
#include <QLabel>

/// Plain text wrapped onto as many lines as it needs, and where a word (a path, a token, a hash)
/// is longer than a line, broken inside it: nothing is cut and nothing widens its column. Its
/// text stays the text as given. For texts that must be read whole: a prompt, an option, a file
/// name.
class BreakingText : public QLabel {
    Q_OBJECT
public:
    BreakingText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    /// Lays the text out at `width` (inside the margins); draws it when a painter is given.
    int layOut(int width, QPainter *painter) const;

    mutable QString m_measured;               // the text the heights below are for
    mutable QHash<int, int> m_heights;        // by width
};
