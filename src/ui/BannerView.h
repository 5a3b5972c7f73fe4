#pragma once

#include <QWidget>

/// A full-width black banner with the text in capitals, 13 px medium, paper on ink.
class BannerView : public QWidget {
    Q_OBJECT
public:
    explicit BannerView(const QString &text = QString(), QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};
