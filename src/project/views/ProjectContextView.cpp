#include "project/views/ProjectContextView.h"

#include "auth/AuthStore.h"
#include "platform/Plural.h"
#include "project/ProjectContextStore.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/ErrorText.h"
#include "ui/Alert.h"
#include "ui/FormParts.h"
#include "ui/InkButton.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel *dimmed(const QString &text, QWidget *parent, bool wrap = false)
{
    QLabel *label = Kit::text(text, Theme::smallFont(), Theme::inkAt(0.55), parent);
    label->setWordWrap(wrap);
    return label;
}

PlainButton *standardButton(const QString &text, QWidget *parent)
{
    return Form::smallButton(text, parent);
}

QLineEdit *field(const QString &placeholder, QWidget *parent)
{
    return Kit::textField(placeholder, QString(), parent);
}

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        if (QLayout *inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

// Enough of a text to fill the two lines a row shows (a saved guide may be 100 KB).
QString preview(const QString &text)
{
    return text.left(400);
}

// A box for the editor, drawing the outline around it.
class EditorFrame : public QWidget {
public:
    explicit EditorFrame(QWidget *child, QWidget *parent)
        : QWidget(parent)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(child);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QPen(Theme::ink(), 1));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

} // namespace

ProjectContextView::ProjectContextView(std::function<QString()> workingFolder, AuthStore *auth, QWidget *parent)
    : QDialog(parent)
{
    const QPointer<AuthStore> authStore = auth;
    m_store = new ProjectContextStore([authStore] { return authStore ? authStore->client() : RelayClientPtr(); },
                                      std::move(workingFolder),
                                      this);

    setObjectName(QStringLiteral("projectContextSheet"));
    setWindowTitle(QStringLiteral("Project context"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(600, 660);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    palette.setColor(QPalette::Base, Theme::paper());
    palette.setColor(QPalette::Text, Theme::ink());
    palette.setColor(QPalette::WindowText, Theme::ink());
    setPalette(palette);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // Header: the title over the project root, a spinner while busy, the close button.
    auto *header = new QHBoxLayout();
    header->setSpacing(8);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(new LabelText(QStringLiteral("project context"), this));
    m_rootLabel = dimmed(QString(), this);
    m_rootLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(m_rootLabel);
    header->addLayout(titles, 1);
    m_progress = new ActivityIndicator(Theme::ink(), 14, this);
    header->addWidget(m_progress, 0, Qt::AlignVCenter);
    m_closeButton = new PlainButton(QStringLiteral("✕"), Theme::bodyFont(), Theme::ink(), this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(m_closeButton, &QAbstractButton::clicked, this, &QDialog::close);
    header->addWidget(m_closeButton, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setAutoFillBackground(true);
    content->setPalette(palette);
    auto *sections = new QVBoxLayout(content);
    sections->setContentsMargins(0, 0, 6, 0);
    sections->setSpacing(18);
    sections->addWidget(buildGuidesSection());
    sections->addWidget(buildSavedSection());
    sections->addWidget(buildNoteSection());
    sections->addWidget(buildPackSection());
    sections->addWidget(dimmed(footnote(), content, true));
    m_errorCard = Kit::text(QString(), Theme::smallFont(), Theme::ink(), content);
    m_errorCard->setObjectName(QStringLiteral("errorCard"));
    m_errorCard->setWordWrap(true);
    m_errorCard->setMargin(8);
    m_errorCard->setAutoFillBackground(true);
    QPalette cardPalette = m_errorCard->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        cardPalette.setColor(group, QPalette::Window, QColor(235, 235, 235));   // ink at 8 % on paper
    m_errorCard->setPalette(cardPalette);
    sections->addWidget(m_errorCard);
    sections->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    connect(m_store, &ProjectContextStore::isLoadingChanged, this, &ProjectContextView::refreshHeader);
    connect(m_store, &ProjectContextStore::isWorkingChanged, this, [this] {
        refreshHeader();
        refreshGuides();
        refreshForm();
    });
    connect(m_store, &ProjectContextStore::projectChanged, this, [this] {
        refreshGuides();
        refreshForm();
    });
    connect(m_store, &ProjectContextStore::localGuidesChanged, this, [this] {
        refreshHeader();
        refreshGuides();
    });
    connect(m_store, &ProjectContextStore::itemsChanged, this, [this] {
        refreshGuides();
        refreshItems();
    });
    connect(m_store, &ProjectContextStore::packChanged, this, &ProjectContextView::refreshPack);
    connect(m_store, &ProjectContextStore::errorMessageChanged, this, &ProjectContextView::refreshError);
    connect(m_store, &ProjectContextStore::noteTitleChanged, this, [this] {
        if (m_titleField->text() != m_store->noteTitle())
            m_titleField->setText(m_store->noteTitle());
        refreshForm();
    });
    connect(m_store, &ProjectContextStore::noteContentChanged, this, [this] {
        if (m_contentEditor->toPlainText() != m_store->noteContent())
            m_contentEditor->setPlainText(m_store->noteContent());
        refreshForm();
    });
    connect(m_store, &ProjectContextStore::pendingDeleteChanged, this, [this] {
        if (m_store->pendingDelete() && !m_deleteAlert)
            showDeleteAlert();
    });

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
    column->setSpacing(8);
    auto *row = new QHBoxLayout();
    row->addWidget(new LabelText(QStringLiteral("detected project guides"), section));
    row->addStretch(1);
    m_syncedCount = dimmed(QString(), section);
    m_syncedCount->setObjectName(QStringLiteral("syncedCount"));
    row->addWidget(m_syncedCount);
    column->addLayout(row);
    m_noGuides = dimmed(
        QStringLiteral("No AGENTS.md, CLAUDE.md, README, or architecture guide was found at this project root."), section,
        true);
    column->addWidget(m_noGuides);
    m_guideList = new QWidget(section);
    auto *list = new QVBoxLayout(m_guideList);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(8);
    m_guideRows = new QVBoxLayout();
    m_guideRows->setSpacing(6);
    list->addLayout(m_guideRows);
    m_syncButton = new InkButton(QStringLiteral("SYNC PROJECT GUIDES"), m_guideList);
    m_syncButton->setObjectName(QStringLiteral("syncButton"));
    // Unlike other ink bars this one is often disabled (no project, a sync running): it shows it.
    m_syncButton->setFadesWhenDisabled(true);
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
    column->setSpacing(8);
    m_itemsLabel = new LabelText(QString(), section);
    column->addWidget(m_itemsLabel);
    column->addWidget(new RuleView(section));
    m_noItems = dimmed(QStringLiteral("Nothing durable has been saved for this project."), section, true);
    column->addWidget(m_noItems);
    m_itemRows = new QVBoxLayout();
    m_itemRows->setSpacing(6);
    column->addLayout(m_itemRows);
    return section;
}

QWidget *ProjectContextView::buildNoteSection()
{
    auto *section = new QWidget(this);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new LabelText(QStringLiteral("add explicit memory"), section));
    m_titleField = field(QStringLiteral("Title — e.g. Testing convention"), section);
    m_titleField->setObjectName(QStringLiteral("noteTitle"));
    connect(m_titleField, &QLineEdit::textEdited, m_store, [this](const QString &text) { m_store->setNoteTitle(text); });
    column->addWidget(m_titleField);
    m_contentEditor = new QPlainTextEdit(section);
    m_contentEditor->setFrameShape(QFrame::NoFrame);
    m_contentEditor->setObjectName(QStringLiteral("noteContent"));
    m_contentEditor->setFont(Theme::mono(12, QFont::Normal));
    // At least 70 px; a fixed height keeps the form compact in the scrolling column.
    m_contentEditor->setFixedHeight(84);
    m_contentEditor->setTabChangesFocus(true);
    connect(m_contentEditor, &QPlainTextEdit::textChanged, m_store, [this] {
        const QString text = m_contentEditor->toPlainText();
        if (text != m_store->noteContent())
            m_store->setNoteContent(text);
    });
    column->addWidget(new EditorFrame(m_contentEditor, section));
    m_addButton = standardButton(QStringLiteral("ADD TO PROJECT CONTEXT"), section);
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
    column->setSpacing(8);
    column->addWidget(new LabelText(QStringLiteral("context pack preview"), section));
    auto *queryRow = new QHBoxLayout();
    queryRow->setSpacing(8);
    m_queryField = field(QStringLiteral("What is the agent working on?"), section);
    m_queryField->setObjectName(QStringLiteral("query"));
    m_queryField->setText(m_store->query());
    connect(m_queryField, &QLineEdit::textEdited, m_store, [this](const QString &text) { m_store->setQuery(text); });
    queryRow->addWidget(m_queryField, 1);
    m_buildButton = standardButton(QStringLiteral("BUILD"), section);
    m_buildButton->setObjectName(QStringLiteral("buildButton"));
    connect(m_buildButton, &QAbstractButton::clicked, m_store, &ProjectContextStore::buildPack);
    queryRow->addWidget(m_buildButton);
    column->addLayout(queryRow);

    m_packRow = new QWidget(section);
    auto *packColumn = new QVBoxLayout(m_packRow);
    packColumn->setContentsMargins(0, 0, 0, 0);
    packColumn->setSpacing(6);
    auto *packRow = new QHBoxLayout();
    m_packDisclosure = new QToolButton(m_packRow);
    m_packDisclosure->setObjectName(QStringLiteral("packDisclosure"));
    m_packDisclosure->setCheckable(true);
    m_packDisclosure->setChecked(false);
    m_packDisclosure->setAutoRaise(true);
    m_packDisclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_packDisclosure->setArrowType(Qt::RightArrow);
    m_packDisclosure->setFont(Theme::smallFont());
    m_packDisclosure->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: black; }"));
    connect(m_packDisclosure, &QToolButton::toggled, this, [this](bool open) {
        m_packDisclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_packText->setVisible(open);
    });
    packRow->addWidget(m_packDisclosure);
    packRow->addStretch(1);
    m_copyButton = standardButton(QStringLiteral("COPY PACK"), m_packRow);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    connect(m_copyButton, &QAbstractButton::clicked, this, &ProjectContextView::copyPack);
    packRow->addWidget(m_copyButton, 0, Qt::AlignTop);
    packColumn->addLayout(packRow);
    m_packText = Kit::text(QString(), Theme::mono(11, QFont::Normal), Theme::ink(), m_packRow);
    m_packText->setObjectName(QStringLiteral("packText"));
    m_packText->setWordWrap(true);
    m_packText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_packText->setVisible(false);
    packColumn->addWidget(m_packText);
    column->addWidget(m_packRow);
    return section;
}

void ProjectContextView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;
    m_store->load();
}

void ProjectContextView::refreshHeader()
{
    const QString root = m_store->rootPath();
    m_rootLabel->setToolTip(root);
    m_rootLabel->setText(m_rootLabel->fontMetrics().elidedText(root, Qt::ElideMiddle, 480));
    m_progress->setVisible(m_store->isLoading() || m_store->isWorking());
}

void ProjectContextView::refreshGuides()
{
    const QList<LocalGuide> &guides = m_store->localGuides();
    m_syncedCount->setText(QStringLiteral("%1/%2 SYNCED").arg(m_store->syncedGuideCount()).arg(guides.size()));
    m_noGuides->setVisible(guides.isEmpty());
    m_guideList->setVisible(!guides.isEmpty());
    clearLayout(m_guideRows);
    for (const LocalGuide &guide : guides) {
        auto *row = new QWidget(m_guideList);
        const bool synced = m_store->isSynced(guide);
        row->setProperty("rowText", QStringLiteral("%1 · %2 CHARS · %3")
                                        .arg(guide.relativePath)
                                        .arg(guide.characterCount)
                                        .arg(synced ? QStringLiteral("synced") : QStringLiteral("not synced")));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(new DotMark(7, synced, row), 0, Qt::AlignVCenter);
        layout->addWidget(Kit::text(guide.relativePath, Theme::mono(12, QFont::Medium), Theme::ink(), row));
        layout->addStretch(1);
        layout->addWidget(dimmed(QStringLiteral("%1 CHARS").arg(guide.characterCount), row));
        m_guideRows->addWidget(row);
    }
    m_syncButton->setEnabled(m_store->canSync());
}

void ProjectContextView::refreshItems()
{
    const QList<ProjectContextItem> &items = m_store->items();
    m_itemsLabel->setText(QStringLiteral("shared items %1").arg(items.size()));
    m_noItems->setVisible(items.isEmpty());
    clearLayout(m_itemRows);
    for (const ProjectContextItem &item : items) {
        auto *box = new OutlinedBox();
        box->setObjectName(QStringLiteral("itemRow"));
        auto *row = new QHBoxLayout();
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(8);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(3);
        QLabel *title = Kit::text(Theme::caps(item.title), Theme::mono(12, QFont::Medium), Theme::ink(), box);
        title->setObjectName(QStringLiteral("itemTitle"));
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(title);
        QLabel *source = dimmed(Theme::caps(item.source), box);
        source->setObjectName(QStringLiteral("itemSource"));
        source->setMinimumHeight(source->fontMetrics().height());
        texts->addWidget(source);
        QLabel *content = dimmed(preview(item.content), box, true);
        content->setObjectName(QStringLiteral("itemContent"));
        content->setFont(Theme::mono(11, QFont::Normal));
        // At most two lines of the text: its first two, drawn whole from the top (centred, a
        // longer text would show the middle of its lines cut in half).
        content->setMaximumHeight(2 * content->fontMetrics().lineSpacing());
        content->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(content);
        row->addLayout(texts, 1);
        auto *remove = new PlainButton(QStringLiteral("DELETE"), Theme::smallFont(), Theme::inkAt(0.55), box);
        remove->setObjectName(QStringLiteral("deleteButton"));
        connect(remove, &QAbstractButton::clicked, m_store, [store = m_store, item] { store->requestDelete(item); });
        row->addWidget(remove, 0, Qt::AlignTop);
        box->contentLayout()->addLayout(row);
        m_itemRows->addWidget(box);
    }
}

void ProjectContextView::refreshForm()
{
    m_addButton->setEnabled(m_store->canAddNote());
    m_buildButton->setEnabled(m_store->canBuild());
    m_syncButton->setEnabled(m_store->canSync());
}

void ProjectContextView::refreshPack()
{
    const std::optional<ContextPack> &pack = m_store->pack();
    m_packRow->setVisible(pack.has_value());
    if (!pack)
        return;
    m_packDisclosure->setText(
        counted(pack->items.size(), QStringLiteral("ITEM"), QStringLiteral("ITEMS")) + QStringLiteral(" · ")
        + QString::number(pack->character_count) + QStringLiteral(" CHARS"));
    m_packText->setText(pack->content.isEmpty() ? QStringLiteral("No matching context.") : pack->content);
    m_copyButton->setEnabled(!pack->content.isEmpty());
}

void ProjectContextView::refreshError()
{
    const std::optional<QString> &message = m_store->errorMessage();
    m_errorCard->setVisible(message.has_value());
    if (message)
        m_errorCard->setText(Theme::caps(ErrorText::readable(*message)));
}

QList<PlainButton *> ProjectContextView::deleteButtons() const
{
    QList<PlainButton *> buttons;
    for (int i = 0; i < m_itemRows->count(); ++i) {
        if (QWidget *row = m_itemRows->itemAt(i)->widget())
            buttons.append(row->findChild<PlainButton *>(QStringLiteral("deleteButton")));
    }
    return buttons;
}

QStringList ProjectContextView::guideRows() const
{
    QStringList rows;
    for (int i = 0; i < m_guideRows->count(); ++i) {
        if (QWidget *row = m_guideRows->itemAt(i)->widget())
            rows << row->property("rowText").toString();
    }
    return rows;
}

QList<QStringList> ProjectContextView::itemRows() const
{
    QList<QStringList> rows;
    for (int i = 0; i < m_itemRows->count(); ++i) {
        QWidget *row = m_itemRows->itemAt(i)->widget();
        if (!row)
            continue;
        rows.append({row->findChild<QLabel *>(QStringLiteral("itemTitle"))->text(),
                     row->findChild<QLabel *>(QStringLiteral("itemSource"))->text(),
                     row->findChild<QLabel *>(QStringLiteral("itemContent"))->text()});
    }
    return rows;
}

void ProjectContextView::showDeleteAlert()
{
    auto *alert = new Alert(QStringLiteral("Delete context item?"),
                            QStringLiteral("This removes the item from the shared project context store."),
                            QStringLiteral("Delete"), QStringLiteral("Cancel"), this);
    alert->setObjectName(QStringLiteral("deleteAlert"));
    alert->cancelButton()->setObjectName(QStringLiteral("cancelDelete"));
    alert->confirmButton()->setObjectName(QStringLiteral("confirmDelete"));
    m_deleteAlert = alert;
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
    alert->open();
}

void ProjectContextView::copyPack()
{
    const std::optional<ContextPack> &pack = m_store->pack();
    if (!pack || pack->content.isEmpty())
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(pack->content);
}
