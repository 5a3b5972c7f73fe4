#pragma once

#include <QSet>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

/// A column of rows made as they come into view, so a list of any length costs only the rows near
/// the view. Rows are made in pages, each a short piece of work on its own turn of the event loop,
/// whenever the end of the made rows comes within a screen of the enclosing scroll area (with no
/// scroll area around it, page after page until all are made). A line at the end says how many are
/// still to come.
///
/// Only the pages near the view are live: a page a few screens away is dropped (one page per turn
/// of the event loop), an empty gap of its height standing in for it, and made again, by the same
/// MakeRow for the same rows, when it comes near again. So the live rows, and what closing the list
/// costs, stay bounded whatever was scrolled. A row made again must look as before: its view keeps
/// what the row shows outside the row, or marks the row to keep (`setKeep`). A page holding the
/// window's focus widget, a kept row or an error card placed next to a row is never dropped.
class RowList : public QWidget {
    Q_OBJECT
public:
    /// Makes row `index` as a child of `parent`; the list lays it out and shows it.
    using MakeRow = std::function<QWidget *(int index, QWidget *parent)>;

    explicit RowList(int spacing, QWidget *parent = nullptr);

    /// Drops the rows made so far and starts over with `count` rows; the first page is made now.
    void reset(int count, MakeRow make);
    /// A change to the list in place, for a list that changed by a few rows: the rows around keep
    /// their widgets and the view stays where it is. Rows inserted into a live page are made now
    /// (a page's worth at most; more wait in a gap), replaced rows are made again only while live,
    /// and removed rows go. Indices are those of the list after the change; MakeRow must already
    /// read the changed list.
    void insertRows(int first, int count);
    void removeRows(int first, int count);
    void replaceRows(int first, int count);

    /// Starts over with `count` rows and from then on follows the list `model` holds: its row-level
    /// change signals (rowsRemoved, rowsInserted, rowsChanged) patch the rows.
    template<class Model>
    void follow(Model *model, int count, MakeRow make)
    {
        reset(count, std::move(make));
        connect(model, &Model::rowsRemoved, this, &RowList::removeRows, Qt::UniqueConnection);
        connect(model, &Model::rowsInserted, this, &RowList::insertRows, Qt::UniqueConnection);
        connect(model, &Model::rowsChanged, this, &RowList::replaceRows, Qt::UniqueConnection);
    }

    /// Makes the row at `index` live now and scrolls it into view. Only a page of rows is made:
    /// rows before it never made (further than a page from the end of the made rows) wait in a
    /// gap of an estimated height.
    void makeUpTo(int index);

    int count() const { return m_count; }
    /// Rows laid out so far, from the first: made (live or dropped since) or waiting in a gap before
    /// a made row. The rest are counted by the line at the end.
    int made() const { return m_made; }
    /// Rows live now.
    int live() const { return m_live; }
    /// The row at `index`, or nullptr while it is not live.
    QWidget *rowAt(int index) const { return index >= 0 && index < m_rows.size() ? m_rows.at(index) : nullptr; }

    /// A row kept is never dropped (it holds what making it again would lose: an open diff and
    /// where it is scrolled to); `reset` forgets the marks.
    void setKeep(int index, bool keep);

    /// The row at the top of the view and how far the view's top is below the row's top; `restore`
    /// makes that row live and scrolls the view back to the same place (after a reset that kept the
    /// row under another index).
    struct Anchor {
        int index = -1;
        int offset = 0;
    };
    Anchor anchor() const;
    void restore(Anchor anchor);

    /// Rows made in one page at most, and the time making one page may take (its rows' making and
    /// first showing: a page holds as many rows as the last ones' cost lets fit).
    static constexpr int BatchRows = 40;
    static constexpr int BatchMillis = 30;
    /// Rows in a page while what a row costs is not known yet: the time limit bounds only their
    /// making, and their first showing can cost more than that.
    static constexpr int FirstPageRows = 8;
    /// Pages more than this many view heights above or below the view are dropped.
    static constexpr int KeepScreens = 3;

    /// Keeps a view's parts of the live rows, by index: `place` when a row is made; with
    /// `forgetDropped`, the entries of rows dropped become the default value while `owner` lives,
    /// and rows inserted or removed move the entries after them.
    template<class T>
    static void place(QList<T> &parts, int index, T part)
    {
        if (parts.size() <= index)
            parts.resize(index + 1);
        parts[index] = std::move(part);
    }
    template<class T>
    void forgetDropped(QList<T> &parts, QObject *owner)
    {
        connect(this, &RowList::rowsDropping, owner, [&parts](int first, int end) {
            for (int i = first; i < end && i < parts.size(); ++i)
                parts[i] = T();
        });
        connect(this, &RowList::rowsInserting, owner, [&parts](int first, int count) {
            if (first < parts.size())
                parts.insert(first, count, T());
        });
        connect(this, &RowList::rowsRemoved, owner, [&parts](int first, int count) {
            if (first < parts.size())
                parts.remove(first, qMin(qsizetype(count), parts.size() - first));
        });
    }

Q_SIGNALS:
    void rowsMade();
    /// The rows [first, end) are about to be deleted (their page went out of reach); views forget
    /// what they hold of them.
    void rowsDropping(int first, int end);
    /// `count` rows are about to be made at `first` (the rows from there on move down), or were
    /// removed from there.
    void rowsInserting(int first, int count);
    void rowsRemoved(int first, int count);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Page {
        int first = 0;
        int end = 0;
        QWidget *widget = nullptr;   // null while a gap stands in
        bool estimated = false;      // a gap for rows never made: its height is a guess
    };

    /// Makes the rows [first, end) (stopping early when `timed` and the page time is up) into a
    /// new page standing at `at` among the pages; returns the end of the rows made.
    int makePage(int at, int first, int end, bool timed);
    void makeNext();
    /// Makes the rows of the gap at `at` live: the page again when it was made before, else a page
    /// from `first` on, the rows before it and after it waiting in gaps (the one before
    /// `upperHeight` tall when given, else of an estimated height).
    void fillGap(int at, int first, int upperHeight);
    void dropPage(int at);
    /// The page or gap holding row `index` (made), by its place among the pages.
    int pageOf(int index) const;
    /// Deletes a page's widget; error cards the view placed in it wait in the list for their next place.
    void deleteKeepingErrorCards(QWidget *widget);
    /// Splits the gap at `at` before row `index` into two gaps of the same kind.
    void splitGap(int at, int index);
    /// Moves the pages from `at` on by `delta` rows.
    void shiftPages(int at, int delta);
    void shiftKeep(int from, int delta);
    bool keeps(const Page &page) const;
    void insertGap(int at, int first, int end, int height, bool estimated);
    int rowsPerPage() const;
    int estimatedHeight(int rows) const;
    QRect itemRect(int at) const;
    /// What the page or gap at `at` takes once laid out (until then the column may squeeze it).
    int itemHeight(int at) const;
    void clearPages();
    /// Lays out now what changed, up to the scroll area, so positions are current.
    void settle();
    /// Scrolls the row `m_reveal` into view.
    void reveal();
    void scheduleCheck();
    void check();
    void watchScrollArea();
    void updateMoreLine();

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_more = nullptr;
    QScrollArea *m_area = nullptr;
    MakeRow m_make;
    QList<QWidget *> m_rows;   // per index up to m_made; null where not live
    QList<Page> m_pages;       // in order, covering the rows [0, m_made); item i of the layout
    QSet<int> m_keep;
    int m_spacing;
    qint64 m_rowCostNs = 0;
    int m_count = 0;
    int m_made = 0;
    int m_live = 0;
    int m_reveal = -1;
    QTimer *m_checkTimer = nullptr;
    bool m_droppedLast = false;
};
