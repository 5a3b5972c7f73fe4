/*
 * Builds the queue screen: a header with a back button and a count, a rule, then a stack whose
 * page 0 is the empty text and page 1 a scrolling list of rows. AppState's snapshotChanged drives
 * rebuild, which reuses row widgets by interrupt id. The one-second timer drives tick, which only
 * rewrites the status lines of the rows already shown. m_rows and m_shown are kept in step, index
 * for index, so both methods can pair each row with its interrupt.
 */
#include "shell/QueueView.h"

#include "auth/PlainButton.h"
#include "shell/AppState.h"
#include "shell/QueueRow.h"
#include "shell/components/LabelText.h"
#include "shell/components/RuleView.h"
#include "shell/components/Theme.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Ink at a given opacity; the empty text uses 0.6.
QColor inkAt(double opacity)
{
    QColor colour = Theme::ink();
    colour.setAlphaF(float(opacity));
    return colour;
}

} // namespace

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
    auto *home = new PlainButton(QStringLiteral("\u2039 HOME"), Theme::mono(10, QFont::DemiBold), Theme::ink(), this);
    home->setObjectName(QStringLiteral("backButton"));
    connect(home, &QAbstractButton::clicked, this, [this] {
        // m_app is a QPointer, so this guard also covers an AppState destroyed after construction.
        if (m_app)
            m_app->back();
    });
    header->addWidget(home, 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_count = new LabelText(QString(), this);
    header->addWidget(m_count, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addSpacing(8);
    layout->addWidget(new RuleView(this));

    m_body = new QStackedWidget(this);
    // Page 0 must stay the empty page: showsEmptyText and rebuild both rely on that index.
    auto *empty = new QWidget(m_body);
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    auto *emptyText = makeText(QStringLiteral("Queue is empty."), Theme::mono(13, QFont::Medium), inkAt(0.6), empty);
    emptyText->setObjectName(QStringLiteral("emptyText"));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(1);
    m_body->addWidget(empty);

    m_scroll = new QScrollArea(m_body);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *list = new QWidget();
    m_rowsLayout = new QVBoxLayout(list);
    m_rowsLayout->setContentsMargins(0, 8, 0, 0);
    m_rowsLayout->setSpacing(6);
    // The stretch keeps rows packed at the top; rebuild inserts rows at indices 0 to n-1, so it
    // stays last.
    m_rowsLayout->addStretch(1);
    m_scroll->setWidget(list);
    m_body->addWidget(m_scroll);
    layout->addWidget(m_body, 1);

    m_timer.setInterval(1000);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &QueueView::tick);
    m_timer.start();

    if (m_app)
        connect(m_app, &AppState::snapshotChanged, this, &QueueView::rebuild);
    // Fills the screen before any snapshot change arrives.
    rebuild();
}

QString QueueView::duration(qint64 seconds)
{
    // Truncates, so 125 gives "2m" and 3725 gives "1h 2m".
    if (seconds < 60)
        return QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1m").arg(seconds / 60);
    return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QList<Interrupt> QueueView::ordered(const QList<Interrupt> &interrupts)
{
    QList<Interrupt> rows = interrupts;
    // The sort is stable, so interrupts raised at the same moment keep their snapshot order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Interrupt &a, const Interrupt &b) { return a.raisedAt < b.raisedAt; });
    return rows;
}

QString QueueView::statusLine(const Interrupt &interrupt, const QDateTime &now)
{
    // Whole seconds, truncated towards zero; a time ahead of this clock counts as 0.
    const qint64 seconds = qMax<qint64>(0, interrupt.raisedAt.msecsTo(now) / 1000);
    QString line = Theme::caps(wire::enumText(interrupt.kind));
    if (interrupt.actionSlug)
        line += QStringLiteral(" \u2197");
    // At 90 seconds with an action slug, this gives the kind in capitals, then " ↗   1m".
    return line + QStringLiteral("   ") + duration(seconds);
}

bool QueueView::showsEmptyText() const
{
    return m_body->currentIndex() == 0;
}

void QueueView::tick()
{
    m_now = m_clock();
    // Both bounds are checked, so a row is never paired with a missing interrupt.
    for (qsizetype i = 0; i < m_rows.size() && i < m_shown.size(); ++i)
        m_rows.at(i)->setStatusLine(statusLine(m_shown.at(i), m_now));
}

void QueueView::rebuild()
{
    const QList<Interrupt> interrupts = m_app ? m_app->snapshot().interrupts : QList<Interrupt>();
    // The count and page are set before the early return, so they update even when the rows do
    // not.
    m_count->setText(QStringLiteral("needs input %1").arg(interrupts.size()));
    m_body->setCurrentIndex(interrupts.isEmpty() ? 0 : 1);

    const QList<Interrupt> rows = ordered(interrupts);
    // When the rows match, ages are left to tick, not refreshed here.
    if (rows == m_shown)
        return;

    // Rows are kept by interrupt id across snapshots, so a new snapshot only adds, drops and
    // re-orders rows instead of building the whole list again.
    QHash<QString, QueueRow *> existing;
    for (qsizetype i = 0; i < m_rows.size() && i < m_shown.size(); ++i)
        existing.insert(m_shown.at(i).id, m_rows.at(i));
    QList<QueueRow *> next;
    for (const Interrupt &interrupt : rows) {
        QueueRow *row = existing.take(interrupt.id);
        // A row's run name is fixed when it is made, so a changed name puts the row back to be
        // dropped and builds a new one. Taking the entry also means a repeated id gets a fresh
        // row.
        if (row && row->runName() != interrupt.runName) {
            existing.insert(interrupt.id, row);
            row = nullptr;
        }
        if (!row) {
            row = new QueueRow(interrupt.runName, QString(), m_scroll->widget());
            row->setObjectName(QStringLiteral("row:") + interrupt.id);
            const QString id = interrupt.id;
            // The id is copied into the lambda so a click does not depend on the snapshot list
            // that built the row.
            connect(row, &QAbstractButton::clicked, this, [this, id] {
                if (!m_app)
                    return;
                m_app->setSelectedInterruptId(id);
                m_app->setScreen(Screen::item);
            });
        }
        // Ages use the last tick's time, not a fresh clock reading.
        row->setStatusLine(statusLine(interrupt, m_now));
        next.append(row);
    }
    // What remains are rows whose id left or whose name changed. Hiding them stops them being
    // painted before the deferred delete.
    for (QueueRow *gone : std::as_const(existing)) {
        m_rowsLayout->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    for (QueueRow *row : std::as_const(next))
        m_rowsLayout->removeWidget(row);
    // Reinserting in order at 0 to n-1 applies the new order and keeps the stretch at the end.
    for (qsizetype i = 0; i < next.size(); ++i)
        m_rowsLayout->insertWidget(int(i), next.at(i));
    // Stored together to keep the pairing that tick relies on.
    m_rows = next;
    m_shown = rows;
}
