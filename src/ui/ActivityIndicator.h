#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

/// A small indeterminate progress indicator: a ring of fading spokes that turns while shown.
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ActivityIndicator(QColor colour, int size = 14, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_colour;
    int m_size;
    int m_step = 0;
    QTimer m_timer;
};
