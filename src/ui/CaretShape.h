#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QWidget>

/// A downward triangle: base along the top edge, point at the middle of the bottom edge.
QPainterPath caretPath(const QRectF &bounds);

/// The caret drawn filled with ink in its own 8 x 8 px frame.
class CaretShape : public QWidget {
    Q_OBJECT
public:
    explicit CaretShape(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
