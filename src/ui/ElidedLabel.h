#pragma once

#include <QLabel>

/// One line of text cut with an ellipsis where it does not fit (at its end unless told
/// otherwise), the whole text in its tooltip. It never asks for more width than a few characters,
/// so a long text never widens the row it sits in.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    ElidedLabel(const QFont &font, const QColor &colour, QWidget *parent = nullptr,
                Qt::TextElideMode mode = Qt::ElideRight);

    void setFullText(const QString &text);
    QString fullText() const { return m_full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();

    QString m_full;
    Qt::TextElideMode m_mode;
};
