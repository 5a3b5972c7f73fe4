// Short lists patched by key: a row whose key and content stay keeps its widget (and the focus),
// a changed row is made anew in its place (taking the focus along), rows come and go in order, in
// a column and in a grid.

#include "ui/KeyedRows.h"
#include "support/Patience.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

/// A row per (key, content): a field named after its key, showing the content.
QList<KeyedRows::Row> rowsOf(const QList<std::pair<QString, QString>> &items, int *made = nullptr)
{
    QList<KeyedRows::Row> rows;
    for (const auto &[key, content] : items) {
        rows.append({key, content.toUtf8(), [key, content, made](QWidget *parent) {
                         if (made)
                             ++*made;
                         auto *field = new QLineEdit(content, parent);
                         field->setObjectName(key);
                         return field;
                     }});
    }
    return rows;
}

/// The row widgets' names in the order the layout holds them.
QStringList order(QLayout *layout)
{
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget *widget = layout->itemAt(i)->widget())
            names << widget->objectName();
    }
    return names;
}

struct Step {
    const char *what;
    QList<std::pair<QString, QString>> before;
    QList<std::pair<QString, QString>> after;
    QStringList kept;     // keys whose widget stays the same
    int made;             // widgets made by the second showing
};

class KeyedRowsPatch : public ::testing::TestWithParam<Step> {};

TEST_P(KeyedRowsPatch, KeepsUnchangedRowsAndPlacesTheRestInOrder)
{
    const Step step = GetParam();
    for (const bool grid : {false, true}) {
        QWidget owner;
        QLayout *layout = nullptr;
        std::unique_ptr<KeyedRows> rows;
        if (grid) {
            auto *cells = new QGridLayout(&owner);
            layout = cells;
            rows = std::make_unique<KeyedRows>(cells, &owner, Qt::AlignLeft);
            rows->setColumns(2);
        } else {
            auto *column = new QVBoxLayout(&owner);
            layout = column;
            rows = std::make_unique<KeyedRows>(column, &owner);
        }
        owner.show();
        rows->show(rowsOf(step.before));
        QHash<QString, QPointer<QWidget>> first;
        for (const auto &[key, content] : step.before)
            first.insert(key, rows->widget(key));
        int made = 0;
        rows->show(rowsOf(step.after, &made));
        EXPECT_EQ(made, step.made) << step.what << (grid ? " (grid)" : "");
        QStringList keys;
        for (const auto &[key, content] : step.after) {
            keys << key;
            QWidget *widget = rows->widget(key);
            ASSERT_TRUE(widget) << step.what << " " << key.toStdString();
            EXPECT_EQ(static_cast<QLineEdit *>(widget)->text(), content) << step.what;
            EXPECT_TRUE(widget->isVisible()) << step.what;
            EXPECT_EQ(widget == first.value(key).data(), step.kept.contains(key)) << step.what << " " << key.toStdString();
        }
        // Rows gone or made anew are deleted, not left behind.
        EXPECT_EQ(owner.findChildren<QLineEdit *>().size(), step.after.size()) << step.what;
        EXPECT_EQ(rows->count(), step.after.size());
        if (grid) {
            auto *cells = static_cast<QGridLayout *>(layout);
            for (int i = 0; i < keys.size(); ++i) {
                QLayoutItem *item = cells->itemAtPosition(i / 2, i % 2);
                ASSERT_TRUE(item) << step.what << " cell " << i;
                EXPECT_EQ(item->widget()->objectName(), keys.at(i)) << step.what << " cell " << i;
            }
        } else {
            EXPECT_EQ(order(layout), keys) << step.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeyedRows, KeyedRowsPatch,
    ::testing::Values(
        Step{"the same", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, {"a", "b"}, 0},
        Step{"one changed", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "9"}, {"c", "3"}}, {"a", "c"}, 1},
        Step{"one came", {{"a", "1"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {"a", "c"}, 1},
        Step{"one went", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"c", "3"}}, {"a", "c"}, 0},
        Step{"reordered", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"c", "3"}, {"a", "1"}, {"b", "2"}}, {"a", "b", "c"}, 0},
        Step{"all new", {{"a", "1"}}, {{"x", "1"}, {"y", "2"}}, {}, 2},
        Step{"emptied", {{"a", "1"}, {"b", "2"}}, {}, {}, 0}),
    [](const ::testing::TestParamInfo<Step> &info) {
        std::string name = info.param.what;
        for (char &c : name) {
            if (c == ' ')
                c = '_';
        }
        return name;
    });

TEST(KeyedRows, TheSameKeyTwiceMakesTwoRowsAndLeavesNoneBehind)
{
    QWidget owner;
    auto *column = new QVBoxLayout(&owner);
    KeyedRows rows(column, &owner);
    rows.show(rowsOf({{"a", "1"}, {"a", "1"}}));
    EXPECT_EQ(owner.findChildren<QLineEdit *>().size(), 2);
    rows.show(rowsOf({{"a", "1"}}));
    EXPECT_EQ(owner.findChildren<QLineEdit *>().size(), 1);
    EXPECT_EQ(column->count(), 1);
}

TEST(KeyedRows, ARowMadeAnewWhileFocusedTakesTheFocusAlong)
{
    QWidget owner;
    auto *column = new QVBoxLayout(&owner);
    KeyedRows rows(column, &owner);
    owner.show();
    owner.activateWindow();
    rows.show(rowsOf({{"a", "1"}, {"b", "2"}}));
    rows.widget(QStringLiteral("b"))->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.focusWidget() == rows.widget(QStringLiteral("b")); }, testing_support::kPatienceMs));

    // Another row changes: the focus stays on its widget.
    QPointer<QWidget> focused = rows.widget(QStringLiteral("b"));
    rows.show(rowsOf({{"a", "5"}, {"b", "2"}}));
    EXPECT_EQ(owner.focusWidget(), focused.data());

    // The focused row changes: its new widget has the focus.
    rows.show(rowsOf({{"a", "5"}, {"b", "6"}}));
    EXPECT_TRUE(focused.isNull());
    EXPECT_EQ(owner.focusWidget(), rows.widget(QStringLiteral("b")));
}

} // namespace
