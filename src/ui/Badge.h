#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace Kit {

/// A short word in the small font on a tight box (5 px at the sides): paper on ink when filled,
/// else ink in a 1 px ink outline. It never grows.
QLabel *badge(const QString &text, bool filled, QWidget *parent);

} // namespace Kit
