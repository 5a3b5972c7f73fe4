#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QBoxLayout;
class QGridLayout;
class QLayout;
class QWidget;

/// The rows of a short list (tiles, budgets, a decision's cards, a grid of choices), patched by key
/// in a layout that holds only them: showing the list again keeps the widget of every row whose key
/// and content are as before (its focus, what it shows, the scroll position around it), makes anew
/// only the rows that changed or came, and deletes those that went. A row made anew while it held
/// the focus passes it on to its new widget.
class KeyedRows {
public:
    struct Row {
        QString key;
        /// What the row shows: its widget is made anew only when this changes.
        QByteArray content;
        std::function<QWidget *(QWidget *parent)> make;
    };

    /// Rows go into `layout` as children of `owner`, one after the other with `stretch`.
    KeyedRows(QBoxLayout *layout, QWidget *owner, int stretch = 0);
    /// Rows go into the cells of `layout`, `columns` to a line (set again with `setColumns`).
    KeyedRows(QGridLayout *layout, QWidget *owner, Qt::Alignment alignment);

    void setColumns(int columns);
    void show(const QList<Row> &rows);

    /// The widget of the row with `key`, or nullptr.
    QWidget *widget(const QString &key) const;
    int count() const { return int(m_rows.size()); }

    /// The content of a row that shows these texts.
    static QByteArray contentOf(const QStringList &texts);

    /// Puts the focus into `row`: on its child named `name` if it has one, else on its first child
    /// that takes the focus by Tab, else on the row.
    static void focusInto(QWidget *row, const QString &name = QString());

private:
    struct Entry {
        QString key;
        QByteArray content;
        QPointer<QWidget> widget;
    };
    void place();

    QLayout *m_layout;
    QBoxLayout *m_box = nullptr;
    QGridLayout *m_grid = nullptr;
    QPointer<QWidget> m_owner;
    int m_stretch = 0;
    Qt::Alignment m_alignment;
    int m_columns = 1;
    bool m_placed = true;
    QList<Entry> m_rows;
};
