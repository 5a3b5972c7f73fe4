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
    /// The interrupts in row order: by when they were raised, equal times in snapshot order.
    static QList<Interrupt> ordered(const QList<Interrupt> &interrupts);
    /// A row's status line: the kind in capitals, " ↗" for a real action, three blanks, the age.
    static QString statusLine(const Interrupt &interrupt, const QDateTime &now);

    /// Reads the clock again and advances every age (the timer does this every second).
    void tick();

    // For tests and screenshots.
    QList<QueueRow *> rows() const { return m_rows; }
    LabelText *countLabel() const { return m_count; }
    bool showsEmptyText() const;

private:
    void rebuild();

    QPointer<AppState> m_app;
    Clock m_clock;
    QDateTime m_now;
    QTimer m_timer;
    LabelText *m_count = nullptr;
    QStackedWidget *m_body = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QList<QueueRow *> m_rows;
    QList<Interrupt> m_shown;
};
