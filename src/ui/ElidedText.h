#pragma once

#include <QLabel>

/// One line of text that never widens the row it sits in: drawn cut ("…", at its end unless told
/// otherwise) to the width the row gives it, the whole text in its tooltip. For names, paths and
/// lines that come from outside and may be of any length. A new width only repaints it; it never
/// asks its row for another layout.
class ElidedText : public QLabel {
    Q_OBJECT
public:
    ElidedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr,
               Qt::TextElideMode mode = Qt::ElideRight);

    void setFullText(const QString &text);
    /// The whole text, line breaks included.
    QString fullText() const { return m_full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_full;
    Qt::TextElideMode m_mode;
};
