#pragma once

// What every list read from the relay does the same way: the busy state counts the operations
// under way (it ends with the last of them, not the first); only the newest load applies its
// answer; a change the relay confirmed is followed by a load of its own, so the newest load always
// started after the newest confirmed change and the list ends on the relay's newest state; and a
// list that changed tells its view which rows changed, so the view patches those rows instead of
// building the list anew.

#include "relay/Attempt.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <functional>

class RelayListModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool working() const { return m_busy > 0; }

    /// Reads the list (and what goes with it) again.
    virtual QCoro::Task<void> load() = 0;

    /// How `fresh` differs from `shown`, rows matched by `key`: the rows kept at the start and at
    /// the end (those of them that changed are replaced), and in between the shown rows removed and
    /// the fresh ones inserted. A row added, removed or changed costs one row however long the list.
    struct Patch {
        int head = 0;       // rows kept at the start
        int removed = 0;    // shown rows after them that go
        int inserted = 0;   // fresh rows in their place
        QList<int> changed; // kept rows (by fresh index) whose content changed
    };
    template<class T, class Key>
    static Patch patch(const QList<T> &shown, const QList<T> &fresh, Key key)
    {
        Patch p;
        const int shownCount = int(shown.size());
        const int freshCount = int(fresh.size());
        while (p.head < shownCount && p.head < freshCount && key(shown.at(p.head)) == key(fresh.at(p.head)))
            ++p.head;
        int tail = 0;
        while (tail < shownCount - p.head && tail < freshCount - p.head
               && key(shown.at(shownCount - 1 - tail)) == key(fresh.at(freshCount - 1 - tail)))
            ++tail;
        p.removed = shownCount - p.head - tail;
        p.inserted = freshCount - p.head - tail;
        for (int i = 0; i < p.head; ++i) {
            if (!(shown.at(i) == fresh.at(i)))
                p.changed << i;
        }
        for (int i = 0; i < tail; ++i) {
            if (!(shown.at(shownCount - 1 - i) == fresh.at(freshCount - 1 - i)))
                p.changed << freshCount - 1 - i;
        }
        std::sort(p.changed.begin(), p.changed.end());
        return p;
    }

Q_SIGNALS:
    /// The busy state, the error or anything else besides the rows changed.
    void changed();
    /// Rows of the list changed; the list already holds its new rows (indices are the new ones).
    void rowsRemoved(int first, int count);
    void rowsInserted(int first, int count);
    void rowsChanged(int first, int count);

protected:
    void begin();
    void end();
    /// A load starts: its generation, which applies its answer only while it is the newest.
    quint64 startLoad() { return ++m_loadGeneration; }
    bool isNewest(quint64 generation) const { return generation == m_loadGeneration; }

    /// Puts `fresh` in place of `rows` and tells the view which rows changed.
    template<class T, class Key>
    void apply(QList<T> &rows, QList<T> fresh, Key key)
    {
        const Patch p = patch(rows, fresh, key);
        rows = std::move(fresh);
        announce(p);
    }

    /// Runs a change at the relay (busy meanwhile); once the relay confirmed it, `confirmed` runs
    /// (the list shows the change at once) and the list is read again. Returns what the call ended
    /// with.
    template<class T>
    QCoro::Task<Attempt<T>> change(QCoro::Task<Attempt<T>> call, std::function<void()> confirmed = {})
    {
        QPointer<RelayListModel> self(this);
        begin();
        Attempt<T> result = co_await call;
        if (!self)
            co_return result;
        if (result) {
            if (confirmed)
                confirmed();
            QCoro::Task<void> reload = load();
            co_await reload;
            if (!self)
                co_return result;
        }
        end();
        co_return result;
    }

private:
    void announce(const Patch &patch);

    int m_busy = 0;
    quint64 m_loadGeneration = 0;
};
