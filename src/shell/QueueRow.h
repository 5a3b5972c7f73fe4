#pragma once

#include <QAbstractButton>

/// One row of the queue screen: the run name in capitals over the status line (kind, the " ↗"
/// mark of a real action, the age), padded and outlined in ink; the whole row is the button.
class QueueRow : public QAbstractButton {
    Q_OBJECT
public:
    QueueRow(const QString &runName, const QString &status, QWidget *parent = nullptr);

    QString runName() const { return m_runName; }
    QString statusLine() const { return m_status; }
    void setStatusLine(const QString &status);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_runName;
    QString m_status;
};
