#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

/// A row of joined segments of which exactly one is chosen, in the monochrome style: the chosen
/// segment is filled with ink. Values are texts; labels are shown as given.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    /// Segments as (label, value), in order.
    explicit SegmentedPicker(QList<QPair<QString, QString>> segments, QWidget *parent = nullptr);

    QString value() const { return m_value; }
    /// Chooses the segment with this value (no signal).
    void setValue(const QString &value);
    QStringList labels() const;
    /// The segment's rectangle, for clicking in tests.
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    /// The user chose another segment.
    void valueChanged(const QString &value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void choose(int index);
    int indexOf(const QString &value) const;

    QList<QPair<QString, QString>> m_segments;
    QString m_value;
};
