/*
 * Helpers a sheet is built from. section, column and row make layouts with fixed margins and
 * spacing, note makes a wrapped label, follow writes a field only when its text differs, clear
 * empties a layout and its nested layouts, and showNew shows the widgets made after their
 * container was already shown.
 */
#include "ui/FormParts.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>

#include "ui/Kit.h"
#include "ui/LabelText.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace Form {

QVBoxLayout *section(const QString &title, QWidget *parent, QVBoxLayout *into)
{
    // The section's own widget parents its caption and items, so deleting it removes the whole
    // section.
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, Theme::Spacing::xs);
    layout->setSpacing(Theme::Spacing::s);
    layout->addWidget(new LabelText(title, box));
    into->addWidget(box);
    return layout;
}

QLabel *note(const QString &text, QWidget *parent, const QColor &colour)
{
    return Kit::text(text, Theme::smallFont(), colour, parent, Kit::Wrap::Yes);
}

void follow(QLineEdit *edit, const QString &value)
{
    if (edit->text() != value)
        edit->setText(value);
}

QVBoxLayout *column(int spacing, QWidget *owner)
{
    // Without an owner the layout has no parent until the caller adds it to a widget or another
    // layout.
    auto *layout = owner ? new QVBoxLayout(owner) : new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout *row(int spacing)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

void clear(QLayout *layout)
{
    // takeAt(0) is repeated until it returns null, so the layout empties from the front; a nested
    // layout is emptied first by the recursive call.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            delete widget;
        else if (QLayout *child = item->layout())
            clear(child);
        // For a nested layout the item is the layout itself, so this deletes it; for a widget only
        // the wrapper item is left to delete here.
        delete item;
    }
}

namespace {

/// Part of the container's own window: not a window itself (a drop-down's popup, a tooltip, a
/// dialog) nor inside one.
bool inContainerWindow(const QWidget *widget, const QWidget *container)
{
    // Walks up the parents; reaching the container, or running out of parents, without meeting a
    // window counts as inside.
    for (; widget && widget != container; widget = widget->parentWidget()) {
        if (widget->isWindow())
            return false;
    }
    return true;
}

} // namespace

void showNew(QWidget *container)
{
    for (QWidget *child : container->findChildren<QWidget *>()) {
        // Qt sets WA_WState_ExplicitShowHide once show() or hide() has been called on a widget, so
        // only widgets never shown or hidden are shown here.
        if (!child->testAttribute(Qt::WA_WState_ExplicitShowHide) && inContainerWindow(child, container))
            child->show();
    }
}

} // namespace Form
