#include "ui/RowList.h"

#include "platform/Plural.h"
#include "ui/FormParts.h"
#include "ui/Kit.h"
#include "ui/Theme.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

RowList::RowList(int spacing, QWidget *parent)
    : QWidget(parent)
    , m_spacing(spacing)
{
    m_layout = Form::column(spacing, this);
    m_more = Kit::text(QString(), Theme::smallFont(), Theme::inkAt(0.5), this);
    m_more->setObjectName(QStringLiteral("moreRows"));
    m_more->hide();
    m_layout->addWidget(m_more);
}

void RowList::reset(int count, MakeRow make)
{
    // At most the rows the user scrolled to were made, so dropping them is short work.
    for (QWidget *page : std::as_const(m_pages))
        delete page;
    m_pages.clear();
    m_rows.clear();
    m_count = qMax(0, count);
    m_make = std::move(make);
    makeBatch();
    watchScrollArea();
    scheduleCheck();
}

void RowList::makeUpTo(int index)
{
    while (m_rows.size() <= index && m_rows.size() < m_count)
        makePage(qMin(m_count, int(m_rows.size()) + BatchRows), false);
    updateMoreLine();
    Q_EMIT rowsMade();
    scheduleCheck();
}

void RowList::makePage(int until, bool timed)
{
    QElapsedTimer clock;
    clock.start();
    auto *page = new QWidget(this);
    QVBoxLayout *column = Form::column(m_spacing, page);
    // Made while the page is hidden, a row's showing costs nothing; the page then shows them all.
    page->hide();
    while (m_rows.size() < until && (!timed || column->isEmpty() || clock.elapsed() < BatchMillis)) {
        QWidget *row = m_make(m_rows.size(), page);
        column->addWidget(row);
        m_rows.append(row);
    }
    const int made = column->count();
    m_layout->insertWidget(m_layout->count() - 1, page);
    m_pages.append(page);
    if (isVisible()) {
        Form::showNew(page);
        page->show();
        // What a row costs, its first showing (polish, layout) included: the next batch is sized
        // to fit the batch time.
        m_rowCostNs = clock.nsecsElapsed() / qMax(1, made);
    } else {
        // Shown with the list.
        page->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
        page->setAttribute(Qt::WA_WState_Hidden, false);
    }
}

void RowList::makeBatch()
{
    int rows = BatchRows;
    if (m_rowCostNs > 0)
        rows = int(qBound(qint64(1), qint64(BatchMillis) * 1'000'000 / m_rowCostNs, qint64(BatchRows)));
    makePage(qMin(m_count, int(m_rows.size()) + rows), true);
    updateMoreLine();
    Q_EMIT rowsMade();
}

void RowList::updateMoreLine()
{
    const int left = m_count - int(m_rows.size());
    m_more->setText(counted(left, QStringLiteral("MORE ROW"), QStringLiteral("MORE ROWS")) + QStringLiteral(" BELOW"));
    m_more->setVisible(left > 0);
}

void RowList::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    watchScrollArea();
    scheduleCheck();
}

void RowList::watchScrollArea()
{
    QScrollArea *area = nullptr;
    for (QWidget *up = parentWidget(); up && !area; up = up->parentWidget())
        area = qobject_cast<QScrollArea *>(up);
    if (area == m_area)
        return;
    if (m_area)
        m_area->verticalScrollBar()->disconnect(this);
    m_area = area;
    if (m_area) {
        QScrollBar *bar = m_area->verticalScrollBar();
        connect(bar, &QScrollBar::valueChanged, this, &RowList::scheduleCheck);
        connect(bar, &QScrollBar::rangeChanged, this, &RowList::scheduleCheck);
    }
}

void RowList::scheduleCheck()
{
    if (m_checkQueued || m_rows.size() >= m_count)
        return;
    m_checkQueued = true;
    QTimer::singleShot(0, this, &RowList::check);
}

void RowList::check()
{
    m_checkQueued = false;
    if (m_rows.size() >= m_count || !isVisible() || !endNearView())
        return;
    makeBatch();
    scheduleCheck();
}

bool RowList::endNearView() const
{
    if (!m_area)
        return true;
    const QWidget *viewport = m_area->viewport();
    const int endAt = m_more->mapTo(viewport, QPoint(0, 0)).y();
    return endAt < 2 * viewport->height();
}
