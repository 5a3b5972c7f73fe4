#pragma once

#include <QLabel>

/// One line of text that never widens the row it sits in: cut at its end ("…") to the width the
/// row gives it, with the whole text in its tooltip while it is cut. For names and lines that
/// come from outside (a key's name, a lane's, a slug), which may be of any length.
class ElidedText : public QLabel {
    Q_OBJECT
public:
    ElidedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);

    /// The whole text (what shows may be cut).
    QString fullText() const { return m_full; }
    void setFullText(const QString &text);
    /// Whether the line shows cut now.
    bool isCut() const { return text() != m_full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    QString m_full;
};
