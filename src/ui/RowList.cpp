#include "ui/RowList.h"

#include "platform/Plural.h"
#include "ui/ErrorCard.h"
#include "ui/FormParts.h"
#include "ui/KeyedRows.h"
#include "ui/Kit.h"
#include "ui/Theme.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

/// The space of rows not live: it takes its height in the column, with the column's spacing
/// around it as a page has (an empty spacer would have none).
class Gap : public QSpacerItem {
public:
    explicit Gap(int height)
        : QSpacerItem(0, qMax(0, height), QSizePolicy::Minimum, QSizePolicy::Fixed)
    {
    }
    bool isEmpty() const override { return false; }
};

/// The height a page takes at the list's width once laid out.
int heightOf(QWidget *page, int width)
{
    return page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
}

} // namespace

RowList::RowList(int spacing, QWidget *parent)
    : QWidget(parent)
    , m_spacing(spacing)
{
    // The next page's turn comes from a timer, not a posted call: posted calls all go before any
    // timer is served, so a chain of them would hold back every timer of the window (animations,
    // the cursor) for pages on end.
    m_checkTimer = new QTimer(this);
    m_checkTimer->setSingleShot(true);
    m_checkTimer->setInterval(0);
    connect(m_checkTimer, &QTimer::timeout, this, &RowList::check);
    m_layout = Form::column(spacing, this);
    m_more = Kit::text(QString(), Theme::smallFont(), Theme::faded(), this);
    m_more->setObjectName(QStringLiteral("moreRows"));
    m_more->hide();
    m_layout->addWidget(m_more);
}

void RowList::reset(int count, MakeRow make)
{
    // Only the rows near the view are live, so dropping them is short work.
    clearPages();
    m_keep.clear();
    m_reveal = -1;
    m_count = qMax(0, count);
    m_make = std::move(make);
    makeNext();
    watchScrollArea();
    updateMoreLine();
    Q_EMIT rowsMade();
    scheduleCheck();
}

void RowList::clearPages()
{
    while (m_layout->count() > 1) {
        QLayoutItem *item = m_layout->takeAt(0);
        if (QWidget *page = item->widget())
            deleteKeepingErrorCards(page);
        delete item;
    }
    m_pages.clear();
    m_rows.clear();
    m_made = 0;
    m_live = 0;
}

void RowList::deleteKeepingErrorCards(QWidget *widget)
{
    // An error card the sheet placed next to a row is the sheet's: it waits here, hidden, for its
    // next place.
    for (ErrorCard *card : widget->findChildren<ErrorCard *>()) {
        card->hide();
        card->setParent(this);
    }
    delete widget;
}

int RowList::pageOf(int index) const
{
    // Pages are in order: the first whose end is past the row.
    const auto found = std::upper_bound(m_pages.cbegin(), m_pages.cend(), index,
                                        [](int row, const Page &page) { return row < page.end; });
    return int(found - m_pages.cbegin());
}

void RowList::shiftPages(int at, int delta)
{
    for (int i = at; i < m_pages.size(); ++i) {
        m_pages[i].first += delta;
        m_pages[i].end += delta;
    }
}

void RowList::shiftKeep(int from, int delta)
{
    QSet<int> kept;
    for (const int index : std::as_const(m_keep)) {
        if (index < from)
            kept.insert(index);
        else if (index + delta >= from)
            kept.insert(index + delta);
    }
    m_keep = kept;
}

void RowList::splitGap(int at, int index)
{
    Page &gap = m_pages[at];
    auto *item = static_cast<Gap *>(m_layout->itemAt(at));
    const int height = item->sizeHint().height();
    const int upper = int(qint64(height + m_spacing) * (index - gap.first) / (gap.end - gap.first)) - m_spacing;
    item->changeSize(0, qMax(0, upper), QSizePolicy::Minimum, QSizePolicy::Fixed);
    const Page lower{index, gap.end, nullptr, gap.estimated};
    gap.end = index;
    m_layout->insertItem(at + 1, new Gap(qMax(0, height - upper - m_spacing)));
    m_pages.insert(at + 1, lower);
    m_layout->invalidate();
}

void RowList::insertRows(int first, int count)
{
    if (count <= 0 || first < 0 || first > m_count)
        return;
    // Rows past the made ones are only counted; into a live page go a page's worth at most, more
    // wait in a gap of their own (the page then dropped first, as its rows are still where they were).
    int at = -1;
    bool intoPage = false;
    if (first < m_made) {
        at = pageOf(first);
        const Page &page = m_pages.at(at);
        intoPage = page.widget && (count <= rowsPerPage() || keeps(page));
        if (page.widget && !intoPage)
            dropPage(at);
    }
    m_count += count;
    shiftKeep(first, count);
    Q_EMIT rowsInserting(first, count);
    if (at >= 0) {
        m_rows.insert(first, count, nullptr);
        m_made += count;
        if (intoPage) {
            Page &page = m_pages[at];
            auto *column = static_cast<QVBoxLayout *>(page.widget->layout());
            int place = first - page.first;
            shiftPages(at + 1, count);
            page.end += count;
            for (int index = first; index < first + count; ++index, ++place) {
                QWidget *row = m_make(index, page.widget);
                column->insertWidget(place, row);
                m_rows[index] = row;
                if (page.widget->isVisible()) {
                    Form::showNew(row);
                    row->show();
                }
            }
            m_live += count;
        } else {
            if (first > m_pages.at(at).first) {
                splitGap(at, first);
                ++at;
            }
            shiftPages(at, count);
            insertGap(at, first, first + count, estimatedHeight(count), true);
        }
    } else if (m_made == 0) {
        // Into an empty list: the first page now, as a reset makes it.
        makeNext();
    }
    updateMoreLine();
    Q_EMIT rowsMade();
    scheduleCheck();
}

void RowList::removeRows(int first, int count)
{
    if (count <= 0 || first < 0 || first + count > m_count)
        return;
    const int end = qMin(first + count, m_made);
    if (first < end) {
        // From the last page touched back, so the places of the pages before stay.
        for (int at = pageOf(end - 1); at >= 0 && m_pages.at(at).end > first; --at) {
            Page &page = m_pages[at];
            const int from = qMax(page.first, first);
            const int to = qMin(page.end, end);
            if (page.widget) {
                for (int index = from; index < to; ++index) {
                    if (QWidget *row = m_rows.at(index))
                        deleteKeepingErrorCards(row);
                }
                m_live -= to - from;
            } else {
                auto *gap = static_cast<Gap *>(m_layout->itemAt(at));
                const int height = gap->sizeHint().height();
                const int rows = page.end - page.first;
                gap->changeSize(0, qMax(0, height - int(qint64(height + m_spacing) * (to - from) / rows)),
                                QSizePolicy::Minimum, QSizePolicy::Fixed);
                m_layout->invalidate();
            }
            page.end -= to - from;
            if (page.end == page.first) {
                if (page.widget)
                    deleteKeepingErrorCards(page.widget);
                delete m_layout->takeAt(at);
                m_pages.removeAt(at);
            }
        }
        m_rows.remove(first, end - first);
        m_made -= end - first;
        // Every page from the one at `first` on now starts at or after it.
        for (int at = 0, next = 0; at < m_pages.size(); ++at) {
            const int rows = m_pages.at(at).end - m_pages.at(at).first;
            m_pages[at].first = next;
            m_pages[at].end = next + rows;
            next += rows;
        }
    }
    m_count -= count;
    for (int index = first; index < first + count; ++index)
        m_keep.remove(index);
    shiftKeep(first + count, -count);
    Q_EMIT rowsRemoved(first, count);
    updateMoreLine();
    Q_EMIT rowsMade();
    scheduleCheck();
}

void RowList::replaceRows(int first, int count)
{
    const int end = qMin(first + count, m_made);
    for (int index = qMax(0, first); index < end; ++index) {
        QWidget *old = m_rows.at(index);
        if (!old)
            continue;   // made from the changed list when it comes near
        QWidget *page = old->parentWidget();
        auto *column = static_cast<QVBoxLayout *>(page->layout());
        const int place = column->indexOf(old);
        const bool focused = old->isAncestorOf(window()->focusWidget());
        QWidget *row = m_make(index, page);
        column->insertWidget(place, row);
        m_rows[index] = row;
        if (page->isVisible()) {
            Form::showNew(row);
            row->show();
        }
        delete old;
        // The user was working in the row: the focus stays in it, not lost to the window.
        if (focused)
            KeyedRows::focusInto(row);
    }
}

int RowList::rowsPerPage() const
{
    if (m_rowCostNs <= 0)
        return FirstPageRows;
    return int(qBound(qint64(1), qint64(BatchMillis) * 1'000'000 / m_rowCostNs, qint64(BatchRows)));
}

int RowList::estimatedHeight(int rows) const
{
    // From the rows made so far (the live ones, laid out or not yet, and those dropped).
    qint64 height = 0;
    int measured = 0;
    for (int i = 0; i < m_pages.size(); ++i) {
        const Page &page = m_pages.at(i);
        if (page.estimated)
            continue;
        height += itemHeight(i) + m_spacing;
        measured += page.end - page.first;
    }
    const double perRow = measured > 0 ? double(height) / measured : 40.0;
    return int(qMin(rows * perRow, double(QWIDGETSIZE_MAX / 2))) - m_spacing;
}

QRect RowList::itemRect(int at) const
{
    return m_layout->itemAt(at)->geometry();
}

int RowList::itemHeight(int at) const
{
    const Page &page = m_pages.at(at);
    return page.widget ? heightOf(page.widget, width()) : m_layout->itemAt(at)->sizeHint().height();
}

int RowList::makePage(int at, int first, int end, bool timed)
{
    QElapsedTimer clock;
    clock.start();
    auto *page = new QWidget(this);
    QVBoxLayout *column = Form::column(m_spacing, page);
    // Made while the page is hidden, a row's showing costs nothing; the page then shows them all.
    page->hide();
    int index = first;
    while (index < end && (!timed || index == first || clock.elapsed() < BatchMillis)) {
        QWidget *row = m_make(index, page);
        column->addWidget(row);
        m_rows[index] = row;
        ++index;
    }
    m_layout->insertWidget(at, page);
    m_pages.insert(at, Page{first, index, page, false});
    m_live += index - first;
    if (isVisible()) {
        Form::showNew(page);
        page->show();
        // Measured now at the list's width (what a wrapped text keeps per width), so laying the
        // page out later costs little and counts here.
        heightOf(page, width());
        // What a row costs, its first showing (polish, measuring) included: the next page is sized
        // to fit the page time.
        m_rowCostNs = clock.nsecsElapsed() / qMax(1, index - first);
    } else {
        // Shown with the list.
        page->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
        page->setAttribute(Qt::WA_WState_Hidden, false);
    }
    return index;
}

void RowList::makeNext()
{
    const int end = qMin(m_count, m_made + rowsPerPage());
    if (end <= m_made)
        return;
    m_rows.resize(end);
    m_made = makePage(int(m_pages.size()), m_made, end, true);
    m_rows.resize(m_made);
}

void RowList::insertGap(int at, int first, int end, int height, bool estimated)
{
    m_layout->insertItem(at, new Gap(height));
    m_pages.insert(at, Page{first, end, nullptr, estimated});
}

void RowList::makeUpTo(int index)
{
    if (index < 0 || index >= m_count)
        return;
    if (index >= m_made && index < m_made + BatchRows) {
        // Near the end of the made rows: the rows up to it are made, a page at most.
        m_rows.resize(index + 1);
        m_made = makePage(int(m_pages.size()), m_made, index + 1, false);
    } else if (index >= m_made) {
        // The rows between wait in a gap, made when they come near the view.
        insertGap(int(m_pages.size()), m_made, index, estimatedHeight(index - m_made), true);
        m_rows.resize(index);
        m_made = index;
        makeNext();
    } else if (!m_rows.at(index)) {
        int at = 0;
        while (m_pages.at(at).end <= index)
            ++at;
        fillGap(at, index, -1);
    }
    updateMoreLine();
    Q_EMIT rowsMade();
    // Into view, or it would be out of reach and dropped again (once laid out, when not shown yet).
    m_reveal = index;
    if (isVisible())
        reveal();
    scheduleCheck();
}

void RowList::reveal()
{
    QWidget *row = rowAt(m_reveal);
    m_reveal = -1;
    if (!m_area || !row)
        return;
    settle();
    m_area->ensureWidgetVisible(row, 0, 0);
}

void RowList::fillGap(int at, int first, int upperHeight)
{
    const Page gap = m_pages.at(at);
    delete m_layout->takeAt(at);
    m_pages.removeAt(at);
    if (!gap.estimated) {
        // A page made before: made again whole, the same rows.
        makePage(at, gap.first, gap.end, false);
        return;
    }
    first = qBound(gap.first, first, gap.end - 1);
    if (first > gap.first) {
        insertGap(at, gap.first, first, upperHeight >= 0 ? upperHeight : estimatedHeight(first - gap.first), true);
        ++at;
    }
    const int end = makePage(at, first, qMin(gap.end, first + rowsPerPage()), true);
    if (end < gap.end)
        insertGap(at + 1, end, gap.end, estimatedHeight(gap.end - end), true);
}

void RowList::dropPage(int at)
{
    Page &page = m_pages[at];
    Q_EMIT rowsDropping(page.first, page.end);
    const QRect place = itemRect(at);
    delete m_layout->takeAt(at);
    // As tall as the page, and where it was until the column is laid out again.
    auto *gap = new Gap(place.height());
    gap->setGeometry(place);
    m_layout->insertItem(at, gap);
    for (int i = page.first; i < page.end; ++i)
        m_rows[i] = nullptr;
    m_live -= page.end - page.first;
    delete page.widget;
    page.widget = nullptr;
    page.estimated = false;
}

bool RowList::keeps(const Page &page) const
{
    for (const int index : m_keep) {
        if (index >= page.first && index < page.end)
            return true;
    }
    const QWidget *focus = window()->focusWidget();
    return (focus && page.widget->isAncestorOf(focus)) || page.widget->findChild<ErrorCard *>();
}

void RowList::setKeep(int index, bool keep)
{
    if (keep)
        m_keep.insert(index);
    else if (m_keep.remove(index))
        scheduleCheck();
}

void RowList::updateMoreLine()
{
    const int left = m_count - m_made;
    m_more->setText(counted(left, QStringLiteral("MORE ROW"), QStringLiteral("MORE ROWS")) + QStringLiteral(" BELOW"));
    m_more->setVisible(left > 0);
}

void RowList::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    watchScrollArea();
    scheduleCheck();
}

void RowList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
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
    if (m_count > 0 && !m_checkTimer->isActive())
        m_checkTimer->start();
}

void RowList::settle()
{
    // Bottom up, each widget's layout request posts its parent's: the list's new height reaches
    // the scroll area, which sizes the column anew.
    for (QWidget *up = this; up; up = up->parentWidget()) {
        QCoreApplication::sendPostedEvents(up, QEvent::LayoutRequest);
        if (up == m_area)
            break;
    }
    m_layout->activate();
}

void RowList::check()
{
    if (!isVisible())
        return;
    if (!m_area) {
        if (m_made < m_count) {
            makeNext();
            updateMoreLine();
            Q_EMIT rowsMade();
            scheduleCheck();
        }
        return;
    }
    settle();
    if (m_reveal >= 0)
        reveal();
    QScrollBar *bar = m_area->verticalScrollBar();
    const int screen = qMax(1, m_area->viewport()->height());
    const int viewTop = -mapTo(m_area->viewport(), QPoint(0, 0)).y();
    const int viewBottom = viewTop + screen;
    const auto distance = [&](const QRect &r) {
        return r.bottom() < viewTop ? viewTop - r.bottom() : r.top() > viewBottom ? r.top() - viewBottom : 0;
    };
    // One piece of work a turn: the farthest page out of reach goes, or the gap nearest the view
    // is made, or else the next rows at the end when it comes near; dropping and making take
    // turns while both are due, so the live rows stay bounded while the user keeps scrolling.
    int farthest = -1;
    int farthestAt = KeepScreens * screen;
    for (int i = 0; i < m_pages.size(); ++i) {
        if (!m_pages.at(i).widget)
            continue;
        const int away = distance(itemRect(i));
        if (away > farthestAt && !keeps(m_pages.at(i))) {
            farthest = i;
            farthestAt = away;
        }
    }
    int nearest = -1;
    int nearestAt = screen + 1;
    for (int i = 0; i < m_pages.size(); ++i) {
        if (m_pages.at(i).widget)
            continue;
        const int away = distance(itemRect(i));
        if (away < nearestAt) {
            nearest = i;
            nearestAt = away;
        }
    }
    const bool makeNextRows = m_made < m_count && m_more->geometry().top() <= viewBottom + screen;
    const bool making = nearest >= 0 || makeNextRows;
    if (farthest >= 0 && (!making || !m_droppedLast)) {
        dropPage(farthest);
        m_droppedLast = true;
        scheduleCheck();
        return;
    }
    m_droppedLast = false;
    if (nearest >= 0) {
        const QRect r = itemRect(nearest);
        const Page &gap = m_pages.at(nearest);
        // What lies above the view keeps its place: a gap above it is made from its end, one
        // across its top from the row there (the rows above waiting in a gap as tall as before).
        int first = gap.first;
        int upperHeight = -1;
        const bool above = r.bottom() < viewTop;
        if (above) {
            first = gap.end - rowsPerPage();
        } else if (r.top() < viewTop && gap.estimated) {
            const double perRow = double(r.height() + m_spacing) / qMax(1, gap.end - gap.first);
            first = gap.first + int((viewTop - r.top()) / qMax(1.0, perRow));
            upperHeight = viewTop - r.top() - m_spacing;
        }
        const int pages = int(m_pages.size());
        QLayoutItem *next = m_layout->itemAt(nearest + 1);
        const int nextTop = next->geometry().top();
        fillGap(nearest, first, upperHeight);
        if (above) {
            // The estimate above takes what the made rows differ from it by; what it cannot take
            // (or a page made again at another height) the scroll position does.
            const int added = int(m_pages.size()) - pages;
            int taller = m_spacing * added - r.height();
            for (int i = nearest; i <= nearest + added; ++i)
                taller += itemHeight(i);
            if (taller != 0 && !m_pages.at(nearest).widget && m_pages.at(nearest).estimated) {
                auto *upper = static_cast<Gap *>(m_layout->itemAt(nearest));
                const int height = upper->sizeHint().height();
                const int shorter = qMin(taller, height);
                upper->changeSize(0, height - shorter, QSizePolicy::Minimum, QSizePolicy::Fixed);
                m_layout->invalidate();
                taller -= shorter;
            }
            if (taller != 0) {
                settle();
                bar->setValue(bar->value() + next->geometry().top() - nextTop);
            }
        }
    } else if (makeNextRows) {
        makeNext();
    }
    if (making) {
        updateMoreLine();
        Q_EMIT rowsMade();
        scheduleCheck();
    }
}

RowList::Anchor RowList::anchor() const
{
    if (!m_area)
        return {};
    const int viewTop = -mapTo(m_area->viewport(), QPoint(0, 0)).y();
    for (const Page &page : m_pages) {
        if (!page.widget || page.widget->geometry().bottom() < viewTop)
            continue;
        for (int index = page.first; index < page.end; ++index) {
            const QWidget *row = m_rows.at(index);
            const int top = page.widget->y() + row->y();
            if (top + row->height() > viewTop)
                return {index, viewTop - top};
        }
    }
    return {};
}

void RowList::restore(Anchor anchor)
{
    if (!m_area || anchor.index < 0 || anchor.index >= m_count)
        return;
    makeUpTo(anchor.index);
    m_reveal = -1;
    settle();
    QScrollBar *bar = m_area->verticalScrollBar();
    bar->setValue(bar->value() + m_rows.at(anchor.index)->mapTo(m_area->viewport(), QPoint(0, 0)).y() + anchor.offset);
}
