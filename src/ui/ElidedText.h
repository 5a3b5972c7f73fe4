#pragma once

#include <QLabel>

/// One line of text that is cut in the middle ("…") when it does not fit, its full text in the
/// tooltip; it never widens its row.
class ElidedText : public QLabel {
    Q_OBJECT
public:
    ElidedText(const QString &full, const QFont &font, const QColor &colour, QWidget *parent = nullptr);

    QString fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString m_full;
};
