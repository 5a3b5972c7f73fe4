/*
 * Shows a project context panel in a sheet: detected guides with a sync button, saved items with
 * delete buttons, a form for an explicit memory, a pack preview with a query, and a footnote. A
 * ProjectContextStore is created first and parented to the sheet, since each section builder
 * connects to it. Each of the store's change signals is routed to the refresh functions of the
 * parts it affects, and loading starts at the first show. Edits in the fields flow into the store,
 * and store-driven changes flow back only when they differ. A failure is shown next to the button
 * last clicked, and a deletion goes through the store's pending item and a confirmation alert.
 */
#include "project/views/ProjectContextView.h"

#include "project/ProjectContextStore.h"
#include "relay/WireCodec.h"
#include "ui/ActivityIndicator.h"
#include "ui/Alert.h"
#include "ui/ClippedText.h"
#include "ui/Disclosure.h"
#include "ui/DotMark.h"
#include "ui/ElidedText.h"
#include "ui/FormParts.h"
#include "ui/InkButton.h"
#include "ui/Kit.h"
#include "ui/KeyedRows.h"
#include "ui/LabelText.h"
#include "ui/LongText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

// Small, muted text that does not wrap unless asked.
QLabel *dimmed(const QString &text, QWidget *parent, Kit::Wrap wrap = Kit::Wrap::No)
{
    return Kit::text(text, Theme::smallFont(), Theme::muted(), parent, wrap);
}

// Every outlined button here uses the small font.
PlainButton *outlinedButton(const QString &text, QWidget *parent)
{
    return Kit::outlinedButton(text, parent, Theme::smallFont());
}

// Enough of a text to fill the two lines a row shows (a saved guide may be 100 KB).
QString preview(const QString &text)
{
    // For example, a 100 KB guide is cut to its first 400 characters before ClippedText lays it
    // out; shorter text is left whole.
    return text.left(400);
}

} // namespace

// workingFolder becomes the store's project root function and is read when the load starts, not
// here.
ProjectContextView::ProjectContextView(std::function<QString()> workingFolder, ClientSource client, QWidget *parent)
    : Sheet(QSize(600, 660), QStringLiteral("project context"), QString(), parent, Sheet::NoRule)
{
    // Created before the sections, because the builders connect to m_store and the pack section
    // reads its query.
    m_store = new ProjectContextStore(std::move(client), std::move(workingFolder), this);

    setObjectName(QStringLiteral("projectContextSheet"));
    setWindowTitle(QStringLiteral("Project context"));

    QVBoxLayout *sections = body();
    sections->setSpacing(18);
    sections->addWidget(buildGuidesSection());
    sections->addWidget(buildSavedSection());
    sections->addWidget(buildNoteSection());
    sections->addWidget(buildPackSection());
    // A fixed notice under all sections, wrapped to the sheet's width.
    sections->addWidget(dimmed(footnote(), content(), Kit::Wrap::Yes));
    sections->addStretch(1);

    // An error shows next to the button that led to it.
    for (QAbstractButton *button : {static_cast<QAbstractButton *>(m_syncButton), static_cast<QAbstractButton *>(m_addButton),
                                    static_cast<QAbstractButton *>(m_buildButton)})
        connect(button, &QAbstractButton::clicked, this, [this, button] { m_lastAction = button; });

    // The root path has no signal of its own; the header picks it up on loading and guide changes.
    connect(m_store, &ProjectContextStore::isLoadingChanged, this, &ProjectContextView::refreshHeader);
    // The working flag enables or disables all three action buttons and the progress indicator.
    connect(m_store, &ProjectContextStore::isWorkingChanged, this, [this] {
        refreshHeader();
        refreshGuides();
        refreshForm();
    });
    // Whether a project exists decides if sync and build can be used.
    connect(m_store, &ProjectContextStore::projectChanged, this, [this] {
        refreshGuides();
        refreshForm();
    });
    // Guides are detected during the load, which is when the root path also becomes known.
    connect(m_store, &ProjectContextStore::localGuidesChanged, this, [this] {
        refreshHeader();
        refreshGuides();
    });
    // Saved items decide which guides count as synced, so both lists are redrawn.
    connect(m_store, &ProjectContextStore::itemsChanged, this, [this] {
        refreshGuides();
        refreshItems();
    });
    connect(m_store, &ProjectContextStore::packChanged, this, &ProjectContextView::refreshPack);
    connect(m_store, &ProjectContextStore::errorMessageChanged, this, &ProjectContextView::refreshError);
    connect(m_store, &ProjectContextStore::noteTitleChanged, this, [this] {
        // Only a store-driven change, such as emptying after a save, reaches the field. textEdited
        // does not fire for setText, so this cannot loop back into the store.
        if (m_titleField->text() != m_store->noteTitle())
            m_titleField->setText(m_store->noteTitle());
        refreshForm();
    });
    connect(m_store, &ProjectContextStore::noteContentChanged, this, [this] {
        // setPlainText does fire textChanged, but the handler there finds the texts equal and
        // stops.
        if (m_contentEditor->toPlainText() != m_store->noteContent())
            m_contentEditor->setPlainText(m_store->noteContent());
        refreshForm();
    });
    connect(m_store, &ProjectContextStore::pendingDeleteChanged, this, [this] {
        // Opens an alert only when an item is pending and none is already open; a cleared pending
        // item changes nothing here.
        if (m_store->pendingDelete() && !m_deleteAlert)
            showDeleteAlert();
    });

    // Every part is drawn once from the store's initial state before any signal arrives.
    refreshHeader();
    refreshGuides();
    refreshItems();
    refreshForm();
    refreshPack();
    refreshError();
}

ProjectContextView::~ProjectContextView() = default;

QString ProjectContextView::footnote()
{
    return QStringLiteral("CONTEXT IS EXPLICIT, PROJECT-SCOPED, EXPORTABLE THROUGH THE API, AND DELETABLE HERE. "
                          "OPENING THIS PANEL DOES NOT SAVE DETECTED FILES.");
}

QWidget *ProjectContextView::buildGuidesSection()
{
    auto *section = new QWidget(this);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::Spacing::m);
    auto *row = new QHBoxLayout();
    row->addWidget(new LabelText(QStringLiteral("detected project guides"), section));
    row->addStretch(1);
    m_syncedCount = dimmed(QString(), section);
    m_syncedCount->setObjectName(QStringLiteral("syncedCount"));
    row->addWidget(m_syncedCount);
    column->addLayout(row);
    // Shown only when no guide is detected; the guide list and sync button take its place
    // otherwise.
    m_noGuides = dimmed(
        QStringLiteral("No AGENTS.md, CLAUDE.md, README, or architecture guide was found at this project root."), section,
        Kit::Wrap::Yes);
    m_noGuides->setObjectName(QStringLiteral("noGuides"));
    column->addWidget(m_noGuides);
    m_guideList = new QWidget(section);
    auto *list = new QVBoxLayout(m_guideList);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(Theme::Spacing::m);
    m_guideRows = new QVBoxLayout();
    m_guideRows->setSpacing(Theme::Spacing::s);
    list->addLayout(m_guideRows);
    // Guide rows are kept by key inside m_guideList, above the sync button.
    m_guideKeyed = std::make_unique<KeyedRows>(m_guideRows, m_guideList);
    m_syncButton = new InkButton(QStringLiteral("SYNC PROJECT GUIDES"), m_guideList);
    m_syncButton->setObjectName(QStringLiteral("syncButton"));
    // Unlike other ink bars this one is often disabled (no project, a sync running): it shows it.
    m_syncButton->setFadesWhenDisabled(true);
    // The store is the receiver, so the click reaches syncGuides without passing through the view.
    connect(m_syncButton, &QAbstractButton::clicked, m_store, &ProjectContextStore::syncGuides);
    list->addWidget(m_syncButton);
    column->addWidget(m_guideList);
    return section;
}

QWidget *ProjectContextView::buildSavedSection()
{
    auto *section = new QWidget(this);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::Spacing::m);
    // Its text, with the item count, is set by refreshItems.
    m_itemsLabel = new LabelText(QString(), section);
    m_itemsLabel->setObjectName(QStringLiteral("itemsLabel"));
    column->addWidget(m_itemsLabel);
    column->addWidget(new RuleView(section));
    m_noItems = dimmed(QStringLiteral("Nothing durable has been saved for this project."), section, Kit::Wrap::Yes);
    m_noItems->setObjectName(QStringLiteral("noItems"));
    column->addWidget(m_noItems);
    m_itemRows = new QVBoxLayout();
    m_itemRows->setSpacing(Theme::Spacing::s);
    column->addLayout(m_itemRows);
    m_itemKeyed = std::make_unique<KeyedRows>(m_itemRows, section);
    return section;
}

QWidget *ProjectContextView::buildNoteSection()
{
    auto *section = new QWidget(this);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::Spacing::m);
    column->addWidget(new LabelText(QStringLiteral("add explicit memory"), section));
    m_titleField = Kit::textField(QStringLiteral("Title — e.g. Testing convention"), QString(), section);
    m_titleField->setObjectName(QStringLiteral("noteTitle"));
    // Only user edits are forwarded; programmatic setText does not emit textEdited.
    connect(m_titleField, &QLineEdit::textEdited, m_store, [this](const QString &text) { m_store->setNoteTitle(text); });
    column->addWidget(m_titleField);
    m_contentEditor = new QPlainTextEdit(section);
    m_contentEditor->setFrameShape(QFrame::NoFrame);
    m_contentEditor->setObjectName(QStringLiteral("noteContent"));
    m_contentEditor->setFont(Theme::mono(Theme::FontSize::detail, QFont::Normal));
    // At least 70 px; a fixed height keeps the form compact in the scrolling column.
    m_contentEditor->setFixedHeight(84);
    // Tab moves focus to the next control instead of inserting a tab character.
    m_contentEditor->setTabChangesFocus(true);
    connect(m_contentEditor, &QPlainTextEdit::textChanged, m_store, [this] {
        const QString text = m_contentEditor->toPlainText();
        // The comparison breaks the loop with the store's own updates, which arrive through
        // setPlainText.
        if (text != m_store->noteContent())
            m_store->setNoteContent(text);
    });
    auto *frame = new OutlinedBox(nullptr, section);
    frame->contentLayout()->setContentsMargins(1, 1, 1, 1);
    frame->contentLayout()->addWidget(m_contentEditor);
    column->addWidget(frame);
    m_addButton = outlinedButton(QStringLiteral("ADD TO PROJECT CONTEXT"), section);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    connect(m_addButton, &QAbstractButton::clicked, m_store, &ProjectContextStore::addNote);
    column->addWidget(m_addButton, 0, Qt::AlignLeft);
    return section;
}

QWidget *ProjectContextView::buildPackSection()
{
    auto *section = new QWidget(this);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::Spacing::m);
    column->addWidget(new LabelText(QStringLiteral("context pack preview"), section));
    auto *queryRow = new QHBoxLayout();
    queryRow->setSpacing(Theme::Spacing::m);
    m_queryField = Kit::textField(QStringLiteral("What is the agent working on?"), QString(), section);
    m_queryField->setObjectName(QStringLiteral("query"));
    // Starts with the store's query. Later edits go one way only, into the store.
    m_queryField->setText(m_store->query());
    connect(m_queryField, &QLineEdit::textEdited, m_store, [this](const QString &text) { m_store->setQuery(text); });
    queryRow->addWidget(m_queryField, 1);
    m_buildButton = outlinedButton(QStringLiteral("BUILD"), section);
    m_buildButton->setObjectName(QStringLiteral("buildButton"));
    connect(m_buildButton, &QAbstractButton::clicked, m_store, &ProjectContextStore::buildPack);
    queryRow->addWidget(m_buildButton);
    column->addLayout(queryRow);

    // Hidden until a pack exists; refreshPack decides.
    m_packRow = new QWidget(section);
    m_packRow->setObjectName(QStringLiteral("packRow"));
    auto *packColumn = new QVBoxLayout(m_packRow);
    packColumn->setContentsMargins(0, 0, 0, 0);
    packColumn->setSpacing(Theme::Spacing::s);
    auto *packRow = new QHBoxLayout();
    m_packDisclosure = new Disclosure(QString(), m_packRow);
    m_packDisclosure->setObjectName(QStringLiteral("packDisclosure"));
    // The pack text starts hidden and appears only while the disclosure is open.
    connect(m_packDisclosure, &QAbstractButton::toggled, this, [this](bool open) { m_packText->setVisible(open); });
    packRow->addWidget(m_packDisclosure);
    packRow->addStretch(1);
    m_copyButton = outlinedButton(QStringLiteral("COPY PACK"), m_packRow);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    connect(m_copyButton, &QAbstractButton::clicked, this, &ProjectContextView::copyPack);
    packRow->addWidget(m_copyButton, 0, Qt::AlignTop);
    packColumn->addLayout(packRow);
    m_packText = new LongText(m_packRow);
    m_packText->setObjectName(QStringLiteral("packText"));
    m_packText->setFont(Theme::mono(Theme::FontSize::code, QFont::Normal));
    m_packText->setVisible(false);
    packColumn->addWidget(m_packText);
    column->addWidget(m_packRow);
    return section;
}

void ProjectContextView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    if (m_loaded)
        return;
    // Only the first show loads; showing the sheet again does not reload.
    m_loaded = true;
    m_store->load();
}

void ProjectContextView::refreshHeader()
{
    const QString root = m_store->rootPath();
    captionLabel()->setToolTip(root);
    // Elided in the middle to 480 px, so both ends of a long path stay readable; the tooltip holds
    // it whole.
    setCaption(captionLabel()->fontMetrics().elidedText(root, Qt::ElideMiddle, 480));
    // One indicator covers both the initial load and any running action.
    progress()->setVisible(m_store->isLoading() || m_store->isWorking());
}

void ProjectContextView::refreshGuides()
{
    const QList<LocalGuide> &guides = m_store->localGuides();
    // For example, one of three guides saved gives "1/3 SYNCED".
    m_syncedCount->setText(QStringLiteral("%1/%2 SYNCED").arg(m_store->syncedGuideCount()).arg(guides.size()));
    m_noGuides->setVisible(guides.isEmpty());
    m_guideList->setVisible(!guides.isEmpty());
    // Only the rows of guides that came, went or changed are made anew.
    QList<KeyedRows::Row> rows;
    for (const LocalGuide &guide : guides) {
        const bool synced = m_store->isSynced(guide);
        // The key is the relative path and the content is the character count and the synced flag,
        // so a row is rebuilt when either changes.
        rows.append({guide.relativePath, KeyedRows::contentOf({QString::number(guide.characterCount), QString::number(synced)}),
                     [this, guide, synced](QWidget *parent) { return guideRow(guide, synced, parent); }});
    }
    m_guideKeyed->show(rows);
    // Also set in refreshForm, because other signals change whether syncing is possible.
    m_syncButton->setEnabled(m_store->canSync());
}

QWidget *ProjectContextView::guideRow(const LocalGuide &guide, bool synced, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("guideRow"));
    // The whole row summed up in one text, e.g. "AGENTS.md · 812 CHARS · synced".
    row->setProperty("rowText", QStringLiteral("%1 · %2 CHARS · %3")
                                    .arg(guide.relativePath)
                                    .arg(guide.characterCount)
                                    .arg(synced ? QStringLiteral("synced") : QStringLiteral("not synced")));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::Spacing::m);
    // The 7 px mark reflects whether the guide is saved.
    layout->addWidget(new DotMark(7, synced, row), 0, Qt::AlignVCenter);
    layout->addWidget(Kit::text(guide.relativePath, Theme::mono(Theme::FontSize::detail, QFont::Medium),
                                Theme::ink(), row));
    layout->addStretch(1);
    layout->addWidget(dimmed(QStringLiteral("%1 CHARS").arg(guide.characterCount), row));
    return row;
}

void ProjectContextView::refreshItems()
{
    const QList<ProjectContextItem> &items = m_store->items();
    m_itemsLabel->setText(QStringLiteral("shared items %1").arg(items.size()));
    m_noItems->setVisible(items.isEmpty());
    // Only the rows of items that came, went or changed are made anew.
    QList<KeyedRows::Row> rows;
    for (const ProjectContextItem &item : items)
        rows.append({item.id, wire::encode(item), [this, item](QWidget *parent) { return itemRow(item, parent); }});
    m_itemKeyed->show(rows);
}

QWidget *ProjectContextView::itemRow(const ProjectContextItem &item, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(QStringLiteral("itemRow"));
    auto *row = new QHBoxLayout();
    row->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
    row->setSpacing(Theme::Spacing::m);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(3);
    auto *title = new ElidedText(QString(), Theme::mono(Theme::FontSize::detail, QFont::Medium), Theme::ink(), box);
    title->setObjectName(QStringLiteral("itemTitle"));
    // Title and source are elided to one line each, with the full text kept by ElidedText.
    title->setFullText(Theme::caps(item.title));
    texts->addWidget(title);
    auto *source = new ElidedText(QString(), Theme::smallFont(), Theme::muted(), box);
    source->setObjectName(QStringLiteral("itemSource"));
    source->setFullText(Theme::caps(item.source));
    texts->addWidget(source);
    // The first two lines of the text, drawn whole from the top.
    auto *content = new ClippedText(Theme::mono(Theme::FontSize::code, QFont::Normal), Theme::muted(), 2, box);
    content->setObjectName(QStringLiteral("itemContent"));
    content->setFullText(preview(item.content));
    texts->addWidget(content);
    row->addLayout(texts, 1);
    PlainButton *remove = Kit::smallButton(QStringLiteral("DELETE"), box);
    Kit::setTextColour(remove->label(), Theme::muted());   // dimmed, and never disabled
    remove->setObjectName(QStringLiteral("deleteButton"));
    connect(remove, &QAbstractButton::clicked, m_store, [this, remove, item] {
        // Recorded as the last action, so a failed deletion is shown beside this item's button.
        // requestDelete then sets the pending item, which opens the alert.
        m_lastAction = remove;
        m_store->requestDelete(item);
    });
    row->addWidget(remove, 0, Qt::AlignTop);
    box->contentLayout()->addLayout(row);
    return box;
}

// Enablement is derived only from the store's rules, so every refresh path gives the same result.
void ProjectContextView::refreshForm()
{
    m_addButton->setEnabled(m_store->canAddNote());
    m_buildButton->setEnabled(m_store->canBuild());
    m_syncButton->setEnabled(m_store->canSync());
}

void ProjectContextView::refreshPack()
{
    const std::optional<ContextPack> &pack = m_store->pack();
    // With no pack the row is hidden and the rest is left as it was.
    m_packRow->setVisible(pack.has_value());
    if (!pack)
        return;
    // For example, three items of 1200 characters read "3 ITEMS · 1200 CHARS".
    m_packDisclosure->setTitle(
        QString::number(pack->items.size()) + QStringLiteral(" ITEMS · ") + QString::number(pack->character_count)
        + QStringLiteral(" CHARS"));
    // An empty pack shows a placeholder instead, and copying is disabled so the placeholder is
    // never copied.
    m_packText->setText(pack->content.isEmpty() ? QStringLiteral("No matching context.") : pack->content);
    m_copyButton->setEnabled(!pack->content.isEmpty());
}

void ProjectContextView::refreshError()
{
    const std::optional<QString> &message = m_store->errorMessage();
    if (!message) {
        showError(std::nullopt);
        return;
    }
    // Anchored at whichever button was clicked last; the error itself comes from the store.
    showError(*message, m_lastAction);
}

void ProjectContextView::showDeleteAlert()
{
    auto *alert = new Alert(QStringLiteral("Delete context item?"),
                            QStringLiteral("This removes the item from the shared project context store."),
                            QStringLiteral("Delete"), QStringLiteral("Cancel"), this);
    alert->setObjectName(QStringLiteral("deleteAlert"));
    alert->cancelButton()->setObjectName(QStringLiteral("cancelDelete"));
    alert->confirmButton()->setObjectName(QStringLiteral("confirmDelete"));
    // Held so the pendingDelete handler opens no second alert while this one is open.
    m_deleteAlert = alert;
    // The store is checked through a QPointer before use when the alert finishes.
    const QPointer<ProjectContextStore> store = m_store;
    connect(alert, &QDialog::finished, this, [this, store](int result) {
        m_deleteAlert.clear();
        if (!store)
            return;
        // Delete runs the deletion; any other way of closing the alert cancels it.
        if (result == QDialog::Accepted)
            store->deletePendingItem();
        else
            store->cancelDelete();
    });
    // open() shows the dialog window-modal and returns at once; the decision arrives through
    // finished.
    alert->open();
}

void ProjectContextView::copyPack()
{
    // Copies nothing when there is no pack or its content is empty, so the clipboard keeps what it
    // had.
    const std::optional<ContextPack> &pack = m_store->pack();
    if (!pack || pack->content.isEmpty())
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared first, so only the pack text is left in it.
    clipboard->clear();
    clipboard->setText(pack->content);
}
