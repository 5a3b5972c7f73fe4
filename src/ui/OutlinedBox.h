#pragma once

#include <QVBoxLayout>
#include <QWidget>

/// Content in a column with no spacing, framed by a 1 px ink outline; no padding of its own.
class OutlinedBox : public QWidget {
    Q_OBJECT
public:
    explicit OutlinedBox(QWidget *content = nullptr, QWidget *parent = nullptr);

    /// Where callers add their (padded) content.
    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout;
};
