#pragma once

#include <QSlider>

/// The horizontal slider in the theme: a thin track, an ink fill up to the value, an ink knob.
/// Inside a scrolled sheet it takes the mouse wheel only while it has the focus.
class Slider : public QSlider {
    Q_OBJECT
public:
    explicit Slider(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
};
