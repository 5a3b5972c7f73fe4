// A relay list tells its view which rows changed: replaying the signals on the rows shown gives
// the new list, and a change of one row costs one row whatever the list's length.

#include "relay/RelayListModel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

/// Rows "key=value"; matched by their key.
class Rows : public RelayListModel {
public:
    QList<QString> rows;
    QCoro::Task<void> load() override { co_return; }
    void set(QList<QString> fresh)
    {
        apply(rows, std::move(fresh), [](const QString &row) { return row.section(u'=', 0, 0); });
    }
};

QList<QString> split(const char *text)
{
    QList<QString> rows;
    for (const QString &row : QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts))
        rows << row;
    return rows;
}

} // namespace

TEST(RelayListModel, TheSignalsTurnTheShownRowsIntoTheNewOnesTouchingOnlyWhatChanged)
{
    struct Case {
        const char *name;
        const char *shown;
        const char *fresh;
        int touched;   // rows removed, inserted or changed
    };
    const Case cases[] = {
        {"unchanged", "a=1 b=1 c=1", "a=1 b=1 c=1", 0},
        {"first load", "", "a=1 b=1 c=1", 3},
        {"emptied", "a=1 b=1", "", 2},
        {"one added at the top", "a=1 b=1 c=1", "n=1 a=1 b=1 c=1", 1},
        {"one added in the middle", "a=1 b=1 c=1", "a=1 n=1 b=1 c=1", 1},
        {"one added at the end", "a=1 b=1", "a=1 b=1 n=1", 1},
        {"one removed", "a=1 b=1 c=1 d=1", "a=1 c=1 d=1", 1},
        {"one changed", "a=1 b=1 c=1", "a=1 b=2 c=1", 1},
        {"changed at both ends", "a=1 b=1 c=1 d=1", "a=2 b=1 c=1 d=2", 2},
        {"one replaced by another", "a=1 b=1 c=1", "a=1 x=1 c=1", 2},
        {"reordered", "a=1 b=1 c=1", "c=1 b=1 a=1", 6},
    };
    for (const Case &c : cases) {
        Rows model;
        model.rows = split(c.shown);
        QList<QString> shown = model.rows;
        int touched = 0;
        // What a view does with the signals, on its own copy, reading the model's new rows.
        QObject::connect(&model, &RelayListModel::rowsRemoved, [&](int first, int count) {
            shown.remove(first, count);
            touched += count;
        });
        QObject::connect(&model, &RelayListModel::rowsInserted, [&](int first, int count) {
            for (int i = first; i < first + count; ++i)
                shown.insert(i, model.rows.at(i));
            touched += count;
        });
        QObject::connect(&model, &RelayListModel::rowsChanged, [&](int first, int count) {
            for (int i = first; i < first + count; ++i)
                shown[i] = model.rows.at(i);
            touched += count;
        });
        model.set(split(c.fresh));
        EXPECT_EQ(model.rows, split(c.fresh)) << c.name;
        EXPECT_EQ(shown, split(c.fresh)) << c.name;
        EXPECT_EQ(touched, c.touched) << c.name;
    }
}

TEST(RelayListModel, NeighbouringChangedRowsComeInOneSignal)
{
    Rows model;
    model.rows = split("a=1 b=1 c=1 d=1 e=1");
    QSignalSpy changed(&model, &RelayListModel::rowsChanged);
    model.set(split("a=2 b=2 c=1 d=2 e=2"));
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.at(0), (QList<QVariant>{0, 2}));
    EXPECT_EQ(changed.at(1), (QList<QVariant>{3, 2}));
}
