/*
 * Keeps a layout's widgets in step with a list of keyed rows. show compares the new list with the
 * entries of the last call by key and content, keeps the widgets that match, makes the others
 * through each row's make, and deletes those whose keys went. place then puts the widgets in order
 * into either the box or the grid. m_placed records that the layout already matches m_rows, so
 * place does no work when no widget moved, came or went. The focus held by a row that was made
 * anew moves into its new widget.
 */
#include "ui/KeyedRows.h"

#include "ui/FormParts.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QHash>
#include <QWidget>

KeyedRows::KeyedRows(QBoxLayout *layout, QWidget *owner, int stretch)
    : m_layout(layout)
    , m_box(layout)
    , m_owner(owner)
    , m_stretch(stretch)
{
}

KeyedRows::KeyedRows(QGridLayout *layout, QWidget *owner, Qt::Alignment alignment)
    : m_layout(layout)
    , m_grid(layout)
    , m_owner(owner)
    , m_alignment(alignment)
{
}

void KeyedRows::setColumns(int columns)
{
    // Zero or a negative count becomes one column, so the divisions in place never divide by zero.
    columns = qMax(1, columns);
    if (columns == m_columns)
        return;
    m_columns = columns;
    // A new column count moves every grid cell, so place must lay the rows out again.
    m_placed = false;
    place();
}

QWidget *KeyedRows::widget(const QString &key) const
{
    for (const Entry &entry : m_rows) {
        if (entry.key == key)
            return entry.widget;
    }
    return nullptr;
}

QByteArray KeyedRows::contentOf(const QStringList &texts)
{
    // The texts are joined with a separator before encoding, so ["ab", "c"] and ["a", "bc"] give
    // different contents.
    return texts.join(QChar(0x1f)).toUtf8();
}

void KeyedRows::focusInto(QWidget *row, const QString &name)
{
    QWidget *target = name.isEmpty() ? nullptr : row->findChild<QWidget *>(name);
    // Falls back when the name is empty, when no child has it, or when the named child does not
    // take the focus by Tab.
    if (!target || !(target->focusPolicy() & Qt::TabFocus)) {
        target = row;
        for (QWidget *child : row->findChildren<QWidget *>()) {
            // Only a child that will show when the row shows counts; with none, the focus goes to
            // the row itself.
            if ((child->focusPolicy() & Qt::TabFocus) && child->isVisibleTo(row)) {
                target = child;
                break;
            }
        }
    }
    // OtherFocusReason is not one of the reasons KeyButton treats as keyboard focus, so moving the
    // focus here draws no focus ring.
    target->setFocus(Qt::OtherFocusReason);
}

void KeyedRows::show(const QList<Row> &rows)
{
    // The owner is held by a QPointer: once it is deleted, show does nothing at all.
    if (!m_owner)
        return;
    // Maps each old key to its position; the keys still in it after the loop are the rows that
    // went.
    QHash<QString, qsizetype> before;
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        before.insert(m_rows.at(i).key, i);
    QList<QPointer<QWidget>> gone;
    QList<Entry> fresh;
    fresh.reserve(rows.size());
    // Read before any widget is deleted, while a focus inside a row that is about to be replaced
    // can still be found.
    QWidget *focus = m_owner->window()->focusWidget();
    QPointer<QWidget> refocus;
    bool focused = false;
    QString focusName;
    // Rows of the same key are told apart by their order.
    QHash<QString, int> seen;
    for (const Row &given : rows) {
        Row row = given;
        // Keys "a", "a", "a" become "a", then "a" with the separator and 1, then with 2, so each
        // one meets the row at the same position in the last call.
        if (const int times = seen[given.key]++; times > 0)
            row.key += QChar(0x1f) + QString::number(times);
        const auto found = before.constFind(row.key);
        if (found != before.cend()) {
            Entry &old = m_rows[*found];
            before.erase(found);
            // A widget deleted elsewhere leaves a null pointer, and its row is made anew even when
            // the content is unchanged.
            if (old.widget && old.content == row.content) {
                fresh.append(old);
                continue;
            }
            if (old.widget) {
                if (focus && old.widget->isAncestorOf(focus)) {
                    focused = true;
                    focusName = focus->objectName();
                }
                // Old widgets are only collected here; they are deleted once every new widget
                // exists and m_rows holds the new list.
                gone.append(old.widget);
            }
        }
        QWidget *widget = row.make(m_owner);
        // The first widget made after the focus was found is the replacement of the row that held
        // it.
        if (focused && !refocus)
            refocus = widget;
        fresh.append(Entry{row.key, row.content, widget});
        m_placed = false;
    }
    // Only the keys that did not come again are left in before.
    for (const qsizetype index : std::as_const(before)) {
        gone.append(m_rows.at(index).widget);
        m_placed = false;
    }
    if (fresh.size() != m_rows.size())
        m_placed = false;
    // The same count and the same widgets in the same order keep m_placed true; the first
    // difference clears it and ends the loop.
    for (qsizetype i = 0; m_placed && i < fresh.size(); ++i)
        m_placed = fresh.at(i).widget == m_rows.at(i).widget;
    m_rows = std::move(fresh);
    // A collected widget may already have been deleted along with its owner's children, and its
    // QPointer is then null.
    for (const QPointer<QWidget> &widget : std::as_const(gone)) {
        if (widget) {
            m_layout->removeWidget(widget);
            delete widget.data();
        }
    }
    place();
    // The focus moves only after place, once the new widget sits in the layout.
    if (refocus)
        focusInto(refocus, focusName);
}

void KeyedRows::place()
{
    if (m_placed)
        return;
    // Set first, so a later call does nothing until a change clears it again.
    m_placed = true;
    if (m_grid) {
        // A grid is laid out again whole: its cells move when one row comes or goes.
        for (const Entry &entry : std::as_const(m_rows)) {
            if (entry.widget)
                m_grid->removeWidget(entry.widget);
        }
        int index = 0;
        for (const Entry &entry : std::as_const(m_rows)) {
            if (!entry.widget)
                continue;
            m_grid->addWidget(entry.widget, index / m_columns, index % m_columns, m_alignment);
            ++index;
        }
    } else {
        int index = 0;
        for (const Entry &entry : std::as_const(m_rows)) {
            if (!entry.widget)
                continue;
            // Only a widget that is not already at its position is moved, so an unchanged order
            // causes no layout work.
            if (m_box->indexOf(entry.widget) != index) {
                m_box->removeWidget(entry.widget);
                m_box->insertWidget(index, entry.widget, m_stretch);
            }
            ++index;
        }
    }
    // Made while the sheet shows, rows would appear only a turn later (and a grab between misses them).
    if (m_owner && m_owner->isVisible())
        Form::showNew(m_owner);
}
