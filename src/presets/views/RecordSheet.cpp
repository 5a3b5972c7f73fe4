/*
 * Builds the frame the record sheets share. The body gets a tinted description, the empty note, a
 * RowList for the cards and the create button, in that order, then a closing stretch. The list is
 * loaded through loadList on the first show only. showListState maps the model's working, empty
 * and error state onto the spinner, the empty note and the error. Card frames and the editors'
 * save buttons come from the two helpers defined here.
 */
#include "presets/views/RecordSheet.h"

#include "ui/ActivityIndicator.h"
#include "ui/Kit.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace presets::views {

RecordSheet::CardFrame RecordSheet::newCard(const QString &name, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(name);
    QVBoxLayout *layout = box->contentLayout();
    layout->setContentsMargins(11, 11, 11, 11);
    layout->setSpacing(Theme::Spacing::m);
    auto *header = new QHBoxLayout();
    header->setSpacing(Theme::Spacing::m);
    layout->addLayout(header);
    return {box, layout, header};
}

// No subclass hook is called here, because a virtual call from a base constructor would not reach
// the subclass; loading waits for the first show.
RecordSheet::RecordSheet(const Texts &texts, QWidget *parent)
    : Sheet(texts.size, texts.title, texts.caption, parent)
{
    setObjectName(texts.sheetName);
    setWindowTitle(texts.windowTitle);
    QWidget *content = this->content();

    auto *description = new Kit::TintedBox(Theme::wash, Theme::Spacing::l, content);
    description->contentLayout()->addWidget(
        Kit::text(texts.description, Theme::bodyFont(), Theme::ink(), description, Kit::Wrap::Yes));
    body()->addWidget(description);

    m_empty = Kit::outlinedNote(texts.empty, content);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    body()->addWidget(m_empty);

    m_cardList = new RowList(14, content);
    m_cardList->setObjectName(texts.listName);
    body()->addWidget(m_cardList);

    m_create = Kit::inkButton(texts.create, content);
    m_create->setObjectName(texts.createName);
    connect(m_create, &QAbstractButton::clicked, this, [this] { createRecord(); });
    body()->addWidget(m_create, 0, Qt::AlignLeft);
    // The closing stretch keeps short content at the top of the sheet.
    body()->addStretch(1);
}

void RecordSheet::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // The flag means a sheet hidden and shown again does not load a second time.
    if (!m_shownOnce) {
        m_shownOnce = true;
        loadList();
    }
}

void RecordSheet::showListState(bool working, bool empty, const std::optional<QString> &error)
{
    progress()->setVisible(working);
    // The empty note shows only when not working, so it stays hidden during a load.
    m_empty->setVisible(empty && !working);
    showError(error, m_create);
}

PlainButton *addSaveButton(const QString &title, QVBoxLayout *column, QWidget *parent, std::function<void()> save)
{
    PlainButton *button = Kit::inkButton(title, parent);
    button->setObjectName(QStringLiteral("save"));
    // The parent is the connection's context, so save stops being called once the parent widget is
    // destroyed.
    QObject::connect(button, &QAbstractButton::clicked, parent, std::move(save));
    column->addWidget(button, 0, Qt::AlignLeft);
    column->addStretch(1);
    return button;
}

} // namespace presets::views
