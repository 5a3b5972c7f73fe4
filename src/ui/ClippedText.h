#pragma once

#include <QLabel>

/// Text shown on at most a few lines: wrapped at word boundaries, or anywhere a word does not
/// fit, the last line cut with an ellipsis when more follows; the whole text in its tooltip. It
/// asks for no width of its own, so a long word never widens the row it sits in.
class ClippedText : public QLabel {
    Q_OBJECT
public:
    enum class More { Unmarked, Marked };

    /// With `More::Marked` the last line ends in " …" when further lines of the text follow.
    ClippedText(const QFont &font, const QColor &colour, int maxLines, QWidget *parent = nullptr,
                More more = More::Unmarked);

    void setFullText(const QString &text);
    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();

    QString m_full;
    int m_maxLines;
    More m_more;
};
