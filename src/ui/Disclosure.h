#pragma once

#include "ui/PlainButton.h"

/// A disclosure: a caret pointing right while closed and down while open, then a title in the
/// small font. Clicking it opens or closes it (it is a checkable button: toggled() follows).
class Disclosure : public PlainButton {
    Q_OBJECT
public:
    explicit Disclosure(const QString &title, QWidget *parent = nullptr);

    bool isOpen() const { return isChecked(); }
    void setOpen(bool open) { setChecked(open); }
};
