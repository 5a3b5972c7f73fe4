#pragma once

#include <QWidget>

/// A small circle outlined in ink: filled with ink, or hollow (paper inside).
class DotMark : public QWidget {
    Q_OBJECT
public:
    explicit DotMark(int diameter, bool filled, QWidget *parent = nullptr);

    bool filled() const { return m_filled; }
    void setFilled(bool filled);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_diameter;
    bool m_filled;
};
