#pragma once

#include "ui/KeyButton.h"

/// One row of the queue screen: the run name in capitals over the status line (kind, the " ↗"
/// mark of a real action, the age), padded and outlined in ink; the whole row is the button.
class QueueRow : public KeyButton {
    Q_OBJECT
public:
    QueueRow(const QString &runName, const QString &status, QWidget *parent = nullptr);

    QString runName() const { return m_runName; }
    void setRunName(const QString &runName);
    /// The interrupt this row shows (rows are reused as the list scrolls and changes).
    QString interruptId() const { return m_interruptId; }
    void setInterruptId(const QString &id) { m_interruptId = id; }
    QString statusLine() const { return m_status; }
    void setStatusLine(const QString &status);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_runName;
    QString m_status;
    QString m_interruptId;
};
