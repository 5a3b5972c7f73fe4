#pragma once

#include <QScrollArea>

/// A vertical scroll area as tall as its content up to a cap, then scrolling; it never scrolls
/// sideways (its content is as wide as it is).
class CappedScrollArea : public QScrollArea {
    Q_OBJECT
public:
    CappedScrollArea(QWidget *content, int maximumHeight, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int contentHeight() const;
    int m_cap;
};
