/*
 * Keeps the busy counter and turns a computed Patch into row signals for the view.
 */
#include "relay/RelayListModel.h"

void RelayListModel::begin()
{
    // Operations stack up: two begins need two ends before working() turns false.
    ++m_busy;
    Q_EMIT changed();
}

void RelayListModel::end()
{
    --m_busy;
    Q_EMIT changed();
}

void RelayListModel::announce(const Patch &patch)
{
    if (patch.removed > 0)
        Q_EMIT rowsRemoved(patch.head, patch.removed);
    if (patch.inserted > 0)
        Q_EMIT rowsInserted(patch.head, patch.inserted);
    // Runs of neighbouring rows in one signal.
    for (qsizetype i = 0; i < patch.changed.size();) {
        // changed is sorted, so changed {2,3,4,7} emits rowsChanged(2,3) and then
        // rowsChanged(7,1).
        qsizetype j = i + 1;
        while (j < patch.changed.size() && patch.changed.at(j) == patch.changed.at(j - 1) + 1)
            ++j;
        Q_EMIT rowsChanged(patch.changed.at(i), int(j - i));
        i = j;
    }
}
