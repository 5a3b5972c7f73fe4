#pragma once

#include <QWidget>

/// An 8 px dot (solid when online, a hollow ring when offline) and the word ONLINE / OFFLINE.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(bool online = false, QWidget *parent = nullptr);

    bool online() const { return m_online; }
    void setOnline(bool online);
    QString word() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_online = false;
};
