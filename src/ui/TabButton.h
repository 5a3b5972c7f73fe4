#pragma once

#include "ui/PlainButton.h"

/// A tab of a header: the title in capitals in the small font, in a 1 px ink outline; ink on
/// paper normally, paper on ink when selected. It never grows.
class TabButton : public PlainButton {
    Q_OBJECT
public:
    explicit TabButton(const QString &title, QWidget *parent = nullptr);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

private:
    bool m_selected = false;
};
