/*
 * Shows the waiting interrupts as a list of fixed-height rows that the view places itself inside a
 * scroll area, with a counter in the header and an empty page when nothing waits. A change to the
 * state's snapshot recomputes the row order and the list height, then lays out rows. Laying out
 * keeps only the rows near the visible part, reusing widgets by interrupt id and keeping a few
 * spares. A one-second timer rereads the clock and rewrites the status lines of the rows that
 * exist.
 */
#include "shell/views/QueueView.h"

#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "shell/AppState.h"
#include "shell/views/QueueRow.h"
#include "ui/LabelText.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

// `m_now` reads `m_clock` in its initializer, which works only because `m_clock` is declared
// before it.
QueueView::QueueView(AppState *app, Clock clock, QWidget *parent)
    : QWidget(parent)
    , m_app(app)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
    , m_now(m_clock())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    auto *home = new PlainButton(QStringLiteral("\u2039 HOME"), Theme::smallFont(), Theme::ink(), this);
    home->setObjectName(QStringLiteral("backButton"));
    // The state may already be gone; the button then does nothing.
    connect(home, &QAbstractButton::clicked, this, [this] {
        if (m_app)
            m_app->back();
    });
    header->addWidget(home, 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_count = new LabelText(QString(), this);
    m_count->setObjectName(QStringLiteral("countLabel"));
    header->addWidget(m_count, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addSpacing(Theme::Spacing::m);
    layout->addWidget(new RuleView(this));

    m_body = new QStackedWidget(this);
    auto *empty = new QWidget(m_body);
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    auto *emptyText = Kit::text(QStringLiteral("Queue is empty."), Theme::bodyFont(), Theme::muted(), empty);
    emptyText->setObjectName(QStringLiteral("emptyText"));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(1);
    // Page 0 of the stack is the empty message; the scroll area added below is page 1.
    m_body->addWidget(empty);

    // The list places its rows itself, without a layout: every row has the same height, so a
    // row's place follows from its index, and only the rows near the visible part exist. A long
    // queue then costs what is on screen, not what waits.
    m_scroll = new QScrollArea(m_body);
    m_scroll->setObjectName(QStringLiteral("queueScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list = new QWidget();
    m_list->setObjectName(QStringLiteral("queueList"));
    m_scroll->setWidget(m_list);
    // Resizes of the list and of the viewport both change which rows are needed or how wide they
    // are; the filter lays rows again for each.
    m_list->installEventFilter(this);
    m_scroll->viewport()->installEventFilter(this);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layRows(); });
    // A row's height does not depend on its text, so an empty row measures the height of every
    // row.
    m_rowHeight = QueueRow(QString(), QString()).sizeHint().height();
    m_body->addWidget(m_scroll);
    layout->addWidget(m_body, 1);

    // Ages are shown in whole seconds, so a tick per second is enough to keep them current.
    m_timer.setInterval(1000);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &QueueView::tick);
    m_timer.start();

    if (m_app) {
        connect(m_app, &AppState::snapshotChanged, this, &QueueView::rebuild);
        // Rows index the state's list: none are left once it goes.
        connect(m_app, &QObject::destroyed, this, [this] {
            // With the order empty, the layout pass needs no interrupt and moves every row into
            // the spares.
            m_order.clear();
            layRows();
        });
    }
    rebuild();
}

const QList<Interrupt> &QueueView::interrupts() const
{
    // With no state there is nothing to show; a reference to this empty list keeps the return type
    // a reference.
    static const QList<Interrupt> none;
    return m_app ? m_app->snapshot().interrupts : none;
}

QString QueueView::duration(qint64 seconds)
{
    // Example: 3725 s is 62 min, shown as "1h 2m"; the leftover 5 s are dropped.
    if (seconds < 60)
        return QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1m").arg(seconds / 60);
    return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QList<qsizetype> QueueView::rowOrder(const QList<Interrupt> &interrupts)
{
    // Sorted as (time, index) pairs: the records themselves are neither copied nor moved, and a
    // snapshot already in order (the relay lists them as they were raised) is only checked.
    std::vector<std::pair<qint64, qsizetype>> keys;
    keys.reserve(size_t(interrupts.size()));
    for (qsizetype i = 0; i < interrupts.size(); ++i)
        keys.emplace_back(interrupts.at(i).raisedAt.toMSecsSinceEpoch(), i);
    // Pairs compare by time, then by index, so equal times keep snapshot order.
    if (!std::is_sorted(keys.begin(), keys.end()))
        std::sort(keys.begin(), keys.end());
    QList<qsizetype> order;
    order.reserve(qsizetype(keys.size()));
    for (const auto &key : keys)
        order.append(key.second);
    return order;
}

QString QueueView::statusLine(const Interrupt &interrupt, const QDateTime &now)
{
    // Whole seconds, truncated towards zero; a time ahead of this clock counts as 0.
    const qint64 seconds = qMax<qint64>(0, interrupt.raisedAt.msecsTo(now) / 1000);
    QString line = Theme::caps(wire::enumText(interrupt.kind));
    if (interrupt.actionSlug)
        line += QStringLiteral(" \u2197");
    return line + QStringLiteral("   ") + duration(seconds);
}

bool QueueView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && (watched == m_list || watched == m_scroll->viewport()))
        layRows();
    return QWidget::eventFilter(watched, event);
}

void QueueView::tick()
{
    m_now = m_clock();
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        m_rows.at(i)->setStatusLine(statusLine(shownAt(m_first + i), m_now));
}

void QueueView::rebuild()
{
    const QList<Interrupt> &interrupts = this->interrupts();
    // The count is taken from the whole snapshot.
    m_count->setText(QStringLiteral("needs input %1").arg(interrupts.size()));
    m_body->setCurrentIndex(interrupts.isEmpty() ? 0 : 1);

    m_order = rowOrder(interrupts);
    // The row count used for the height is capped so that the inset plus all the rows still fits
    // in an int.
    const int n = int(qMin<qsizetype>(m_order.size(), (INT_MAX - kTopInset) / qMax(1, rowPitch())));
    // The list is as tall as all its rows; the scroll position stays where the user left it.
    m_list->setMinimumHeight(n == 0 ? 0 : kTopInset + n * rowPitch() - kRowSpacing);
    layRows();
}

QueueRow *QueueView::makeRow()
{
    // A spare already has its click handler; only its id and text are replaced later.
    if (!m_spare.isEmpty())
        return m_spare.takeLast();
    auto *row = new QueueRow(QString(), QString(), m_list);
    // The id is read when the click happens, so a row that was reused opens the interrupt it shows
    // at that moment.
    connect(row, &QAbstractButton::clicked, this, [this, row] {
        if (!m_app)
            return;
        m_app->setSelectedInterruptId(row->interruptId());
        m_app->setScreen(Screen::item);
    });
    return row;
}

void QueueView::layRows()
{
    // Example with a pitch of 50, a viewport 300 high and the scroll bar at 500: firstVisible is
    // 492 / 50 = 9, first is 5, and last is 9 + 6 + 1 + 4 = 20, capped at the total.
    const int pitch = qMax(1, rowPitch());
    const qsizetype total = m_order.size();
    const int top = m_scroll->verticalScrollBar()->value();
    const int visibleHeight = qMax(m_scroll->viewport()->height(), 1);
    const qsizetype firstVisible = qMax(0, (top - kTopInset) / pitch);
    const qsizetype first = qMin(total, qMax<qsizetype>(0, firstVisible - kOverscanRows));
    const qsizetype last = qMin(total, firstVisible + visibleHeight / pitch + 1 + kOverscanRows);

    // Rows keep their widget while their interrupt stays in the window: only rows that come
    // into view, leave it, or change are touched.
    QHash<QString, QueueRow *> byId;
    for (QueueRow *row : std::as_const(m_rows))
        byId.insert(row->interruptId(), row);
    QList<QueueRow *> next;
    next.reserve(last - first);
    QList<qsizetype> unfilled;
    for (qsizetype i = first; i < last; ++i) {
        // `take` removes each row it finds, so what is left in `byId` afterwards is only the rows
        // that left the window.
        QueueRow *row = byId.take(shownAt(i).id);
        next.append(row);
        if (!row)
            unfilled.append(i - first);
    }
    for (QueueRow *gone : std::as_const(byId)) {
        gone->hide();
        gone->setInterruptId(QString());
        m_spare.append(gone);
    }
    // Empty slots are filled only after the leaving rows have become spares, so a row that leaves
    // can serve one that arrives in the same pass.
    for (const qsizetype slot : std::as_const(unfilled))
        next[slot] = makeRow();
    // Spares beyond what a screenful needs are let go.
    while (m_spare.size() > kOverscanRows * 2)
        m_spare.takeLast()->deleteLater();

    const int width = m_list->width();
    for (qsizetype k = 0; k < next.size(); ++k) {
        const Interrupt &interrupt = shownAt(first + k);
        QueueRow *row = next.at(k);
        if (row->interruptId() != interrupt.id) {
            row->setInterruptId(interrupt.id);
            row->setObjectName(QStringLiteral("row:") + interrupt.id);
        }
        row->setRunName(interrupt.runName);
        row->setStatusLine(statusLine(interrupt, m_now));
        // A row's place follows from its index alone: the inset plus index times pitch, across the
        // list's full width.
        const QRect place(0, kTopInset + int(first + k) * pitch, width, m_rowHeight);
        // Geometry and visibility are set only when they differ, so rows that stay put cause no
        // relayout or repaint.
        if (row->geometry() != place)
            row->setGeometry(place);
        if (row->isHidden())
            row->show();
    }
    m_rows = next;
    m_first = first;
}
