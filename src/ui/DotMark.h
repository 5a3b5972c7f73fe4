#pragma once

#include <QColor>
#include <QWidget>

class QPainter;

/// The one dot of the screens: a circle outlined in 1 px of ink, filled with ink (a solid dot),
/// with paper (a ring) or with another colour.
class DotMark : public QWidget {
    Q_OBJECT
public:
    explicit DotMark(int diameter, bool filled, QWidget *parent = nullptr);

    bool filled() const;
    void setFilled(bool filled);
    QColor fill() const { return m_fill; }
    void setFill(const QColor &fill);

    /// Paints the dot into the `diameter` square whose top left corner is `corner`, for widgets
    /// that draw a dot among other things.
    static void paint(QPainter &painter, const QPointF &corner, int diameter, const QColor &fill);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_diameter;
    QColor m_fill;
};
