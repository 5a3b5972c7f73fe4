#pragma once

// The queue screen: every waiting interrupt, oldest first, with an age that ticks every second.
// A tap on a row selects that interrupt and opens the item screen.

#include "shell/QueueRecords.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class AppState;
class LabelText;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QueueRow;

class QueueView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    /// `clock` gives the time ages are measured against (the system clock by default); it is
    /// read when the screen is made and at each tick.
    explicit QueueView(AppState *app, Clock clock = {}, QWidget *parent = nullptr);

    /// "0s" … "59s", "1m" … "59m", then "1h 0m", "26h 59m".
    static QString duration(qint64 seconds);
    /// The row order of the interrupts, as indices into `interrupts`: by when they were raised,
    /// equal times in snapshot order.
    static QList<qsizetype> rowOrder(const QList<Interrupt> &interrupts);
    /// A row's status line: the kind in capitals, " ↗" for a real action, three blanks, the age.
    static QString statusLine(const Interrupt &interrupt, const QDateTime &now);

    /// Reads the clock again and advances every age (the timer does this every second).
    void tick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    /// Lays out the rows that the visible part of the list needs, reusing row widgets.
    void layRows();
    QueueRow *makeRow();
    int rowPitch() const { return m_rowHeight + kRowSpacing; }
    /// The state's list, read in place: a copy held here would make the state copy the whole
    /// list at its next change.
    const QList<Interrupt> &interrupts() const;
    const Interrupt &shownAt(qsizetype row) const { return interrupts().at(m_order.at(row)); }

    static constexpr int kTopInset = 8;
    static constexpr int kRowSpacing = 6;
    /// Rows laid out beyond each edge of the visible part, so a short scroll shows rows at once.
    static constexpr int kOverscanRows = 4;

    QPointer<AppState> m_app;
    Clock m_clock;
    QDateTime m_now;
    QTimer m_timer;
    LabelText *m_count = nullptr;
    QStackedWidget *m_body = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    int m_rowHeight = 0;
    QList<QueueRow *> m_rows;
    QList<QueueRow *> m_spare;
    qsizetype m_first = 0;
    QList<qsizetype> m_order;        // row i shows interrupts()[m_order[i]]
};
