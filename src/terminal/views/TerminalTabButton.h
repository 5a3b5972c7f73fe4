#pragma once

#include <QAbstractButton>

/// A tab of the drawer's header: the title in capitals, 10 px semibold monospaced, in a 1 px ink
/// outline; ink on paper normally, paper on ink when selected.
class TerminalTabButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TerminalTabButton(const QString &title, QWidget *parent = nullptr);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_selected = false;
};
