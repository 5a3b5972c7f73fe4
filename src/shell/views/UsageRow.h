#pragma once

#include "ui/KeyButton.h"

/// One agent's usage row on the home screen: its name, a flexible space and its status text,
/// padded and outlined in ink, drawn faded when the agent is not connected. The whole row is
/// the button.
class UsageRow : public KeyButton {
    Q_OBJECT
public:
    UsageRow(const QString &name, QWidget *parent = nullptr);

    void setStatus(const QString &status, bool connected);
    QString name() const { return m_name; }
    QString status() const { return m_status; }
    bool isConnected() const { return m_connected; }

    /// Where the row draws its name and its status (the status in the kit's small font at the
    /// right, the name in its body font in the room left of it).
    struct TextPlaces {
        QRect name;
        QRect status;
    };
    TextPlaces textPlaces() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    QString m_status;
    bool m_connected = false;
};
