#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

/// A column of rows made as they come into view, so a list of any length costs only the rows the
/// user has scrolled to. Rows are made in batches, each a short piece of work on its own turn of
/// the event loop, whenever the end of the made rows comes within a page of the bottom of the
/// enclosing scroll area (with no scroll area around it, batch after batch until all are made).
/// A line at the end says how many are still to come.
class RowList : public QWidget {
    Q_OBJECT
public:
    /// Makes row `index` as a child of `parent`; the list lays it out and shows it.
    using MakeRow = std::function<QWidget *(int index, QWidget *parent)>;

    explicit RowList(int spacing, QWidget *parent = nullptr);

    /// Drops the rows made so far and starts over with `count` rows; the first batch is made now.
    void reset(int count, MakeRow make);
    /// Makes every row up to and including `index` now (to bring one into view).
    void makeUpTo(int index);

    int count() const { return m_count; }
    int made() const { return m_rows.size(); }
    QWidget *rowAt(int index) const { return index < m_rows.size() ? m_rows.at(index) : nullptr; }

    /// Rows made in one batch at most, and the time one batch may take (its rows' making and first
    /// showing: a batch holds as many rows as the last ones' cost lets fit).
    static constexpr int BatchRows = 40;
    static constexpr int BatchMillis = 30;

Q_SIGNALS:
    void rowsMade();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void makeBatch();
    /// Makes rows into a new page, up to `until` or while the batch has time; the page is shown
    /// in one piece, so the list is laid out once per batch rather than once per row.
    void makePage(int until, bool timed);
    void scheduleCheck();
    void check();
    bool endNearView() const;
    void watchScrollArea();
    void updateMoreLine();

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_more = nullptr;
    QScrollArea *m_area = nullptr;
    MakeRow m_make;
    QList<QWidget *> m_rows;
    QList<QWidget *> m_pages;
    int m_spacing;
    qint64 m_rowCostNs = 0;
    int m_count = 0;
    bool m_checkQueued = false;
};
