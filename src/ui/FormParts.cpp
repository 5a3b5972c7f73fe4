#include "ui/FormParts.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>

#include "ui/LabelText.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Form {

QVBoxLayout *section(const QString &title, QWidget *parent, QVBoxLayout *into)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(6);
    layout->addWidget(new LabelText(title, box));
    into->addWidget(box);
    return layout;
}

QLabel *note(const QString &text, QWidget *parent, const QColor &colour)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::smallFont());
    label->setWordWrap(true);
    setTextInk(label, colour);
    return label;
}

QLineEdit *field(const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setFont(Theme::bodyFont());
    edit->setPlaceholderText(placeholder);
    return edit;
}

QCheckBox *toggle(const QString &text, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setFont(Theme::bodyFont());
    setTextInk(box, Theme::ink());
    return box;
}

QPushButton *largeButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(Theme::bodyFont());
    button->setAutoDefault(false);
    return button;
}

QPushButton *smallButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(Theme::smallFont());
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

void follow(QLineEdit *edit, const QString &value)
{
    if (edit->text() != value)
        edit->setText(value);
}

void setTextInk(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QVBoxLayout *column(int spacing, QWidget *owner)
{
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
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            delete widget;
        else if (QLayout *child = item->layout())
            clear(child);
        delete item;
    }
}

void showNew(QWidget *container)
{
    for (QWidget *child : container->findChildren<QWidget *>()) {
        if (!child->testAttribute(Qt::WA_WState_ExplicitShowHide))
            child->show();
    }
}

} // namespace Form
