/*
 * Keeps a project's context panel: the guides found at the project root, the project as registered
 * with the relay, its saved context items and a context pack built for the query. load() detects
 * the guides, upserts the project, then calls reloadItemsAndPack(). syncGuides, addNote, buildPack
 * and deletePendingItem each set isWorking and start a coroutine that copies the project and
 * inputs it needs, and all but buildPack reload items and pack when they succeed. Each relay call
 * goes through callRelay, which asks the client source for a client at call time. m_itemsTicket
 * and m_packTicket drop the answers of superseded reads, and QPointer checks stop writes once the
 * store is destroyed.
 */
#include "project/ProjectContextStore.h"

#include "project/ProjectStore.h"
#include "relay/Attempt.h"

#include <QPointer>

namespace {

// The tag that ties a saved item to a guide, e.g. "file:README.md".
QString sourceOf(const LocalGuide &guide)
{
    return QStringLiteral("file:") + guide.relativePath;
}

// Plain equality is tried first. Otherwise both sides are compared in NFC, so "é" as one code
// point matches "e" plus a combining accent.
bool sameText(const QString &a, const QString &b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// A guide counts as saved only when one item matches both its source and its content, so an edited
// file no longer matches and is saved again. With no items it is never saved.
bool guideSaved(const LocalGuide &guide, const QList<ProjectContextItem> &items)
{
    const QString source = sourceOf(guide);
    for (const ProjectContextItem &item : items) {
        if (sameText(item.source, source) && sameText(item.content, guide.content))
            return true;
    }
    return false;
}

QString notSignedIn()
{
    return QStringLiteral("not signed in");
}

// Calls `call` on the client of this moment; without one, fails as an unsigned relay client does.
template <typename T, typename Call>
QCoro::Task<Attempt<T>> callRelay(ClientSource source, Call call)
{
    const RelayClientPtr client = source();
    if (!client) {
        Attempt<T> failed;
        failed.error = notSignedIn();
        co_return failed;
    }
    // attempt() turns the task's outcome into an Attempt that tests false on failure and carries
    // the error.
    QCoro::Task<T> task = call(*client);
    Attempt<T> result = co_await attempt(std::move(task));
    co_return result;
}

} // namespace

ProjectContextStore::ProjectContextStore(ClientSource client, std::function<QString()> projectRoot, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_projectRoot(std::move(projectRoot))
{}

void ProjectContextStore::setQuery(QString query)
{
    m_query = std::move(query);
    Q_EMIT queryChanged();
}

void ProjectContextStore::setNoteTitle(QString title)
{
    m_noteTitle = std::move(title);
    Q_EMIT noteTitleChanged();
}

void ProjectContextStore::setNoteContent(QString content)
{
    m_noteContent = std::move(content);
    Q_EMIT noteContentChanged();
}

// isLoading and isWorking emit only on a real change, while the error, items and pack setters emit
// on every call.
void ProjectContextStore::setIsLoading(bool value)
{
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
}

void ProjectContextStore::setIsWorking(bool value)
{
    if (m_isWorking == value)
        return;
    m_isWorking = value;
    Q_EMIT isWorkingChanged();
}

void ProjectContextStore::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

void ProjectContextStore::setItems(QList<ProjectContextItem> items)
{
    m_items = std::move(items);
    Q_EMIT itemsChanged();
}

void ProjectContextStore::setPack(ContextPack pack)
{
    m_pack = std::move(pack);
    Q_EMIT packChanged();
}

bool ProjectContextStore::isSynced(const LocalGuide &guide) const
{
    return guideSaved(guide, m_items);
}

int ProjectContextStore::syncedGuideCount() const
{
    int count = 0;
    for (const LocalGuide &guide : m_localGuides)
        count += isSynced(guide) ? 1 : 0;
    return count;
}

// addNote() itself checks only for a project, so the non-blank title and content after trimming
// are required only here.
bool ProjectContextStore::canAddNote() const
{
    return m_project && !m_isWorking && !m_noteTitle.trimmed().isEmpty() && !m_noteContent.trimmed().isEmpty();
}

QCoro::Task<void> ProjectContextStore::load()
{
    QPointer<ProjectContextStore> self(this);
    setIsLoading(true);
    setErrorMessage(std::nullopt);
    // Without a root function the root is empty, and detectGuides then finds no guides.
    m_rootPath = m_projectRoot ? m_projectRoot() : QString();
    // The guides are listed before any relay call, so they show even when the relay fails.
    m_localGuides = GuideDetection::detectGuides(m_rootPath);
    Q_EMIT localGuidesChanged();

    const QString root = m_rootPath;
    const QString name = ProjectStore::folderName(root);
    auto call = callRelay<TeskProject>(m_client, [name, root](RelayClient &client) {
        return client.upsertProject(name, root);
    });
    Attempt<TeskProject> project = co_await call;
    if (!self)
        co_return;
    // On failure, m_project keeps any project an earlier load set.
    if (!project) {
        self->setErrorMessage(project.error);
        self->setIsLoading(false);
        co_return;
    }
    self->m_project = std::move(project.value);
    Q_EMIT self->projectChanged();
    // isLoading stays true until both the items and the pack have been read.
    co_await self->reloadItemsAndPack();
    if (self)
        self->setIsLoading(false);
}

QCoro::Task<void> ProjectContextStore::reloadItemsAndPack()
{
    if (!m_project)
        co_return;
    QPointer<ProjectContextStore> self(this);
    const QString projectId = m_project->id;
    // If a newer reload starts while this one waits, this one returns without writing and leaves
    // the pack to the newer one.
    const quint64 itemsTicket = ++m_itemsTicket;
    auto itemsCall = callRelay<QList<ProjectContextItem>>(m_client, [projectId](RelayClient &client) {
        return client.contextItems(projectId);
    });
    Attempt<QList<ProjectContextItem>> items = co_await itemsCall;
    if (!self || itemsTicket != self->m_itemsTicket)
        co_return;
    // An items failure ends the reload without asking for a pack.
    if (!items) {
        self->setErrorMessage(items.error);
        co_return;
    }
    self->setItems(std::move(*items.value));

    // The query is read after the items arrive, so text typed meanwhile is used. m_packTicket is
    // shared with runBuildPack, so the newest pack request wins.
    const QString query = self->m_query;
    const quint64 packTicket = ++self->m_packTicket;
    auto packCall = callRelay<ContextPack>(self->m_client, [projectId, query](RelayClient &client) {
        return client.contextPack(projectId, query, kCharacterBudget);
    });
    Attempt<ContextPack> pack = co_await packCall;
    if (!self || packTicket != self->m_packTicket)
        co_return;
    if (pack)
        self->setPack(std::move(*pack.value));
    else
        self->setErrorMessage(pack.error);
}

void ProjectContextStore::syncGuides()
{
    if (!m_project)
        return;
    setIsWorking(true);
    setErrorMessage(std::nullopt);
    runSync(*m_project, m_localGuides);
}

QCoro::Task<void> ProjectContextStore::runSync(TeskProject project, QList<LocalGuide> guides)
{
    QPointer<ProjectContextStore> self(this);
    // Judged against the items as they stand at each guide's turn; once the panel is gone, against
    // the last ones it held.
    QList<ProjectContextItem> items = m_items;
    // The copied source lets the saves go on after the store is gone.
    const ClientSource clientSource = m_client;
    for (const LocalGuide &guide : guides) {
        if (self)
            items = self->m_items;
        // Guides that are already saved are skipped, so a repeated sync sends only the unsaved
        // ones.
        if (guideSaved(guide, items))
            continue;
        const QString projectId = project.id;
        const QString title = guide.relativePath;
        const QString content = guide.content;
        const QString source = sourceOf(guide);
        auto call = callRelay<ProjectContextItem>(clientSource, [=](RelayClient &client) {
            return client.saveContext(projectId, ContextItemInput{title, content, source});
        });
        const Attempt<ProjectContextItem> saved = co_await call;
        // Guides saved before the failure stay saved, but the list is not reloaded.
        if (!saved) {
            if (self) {
                self->setErrorMessage(saved.error);
                self->setIsWorking(false);
            }
            co_return;
        }
    }
    if (!self)
        co_return;
    co_await self->reloadItemsAndPack();
    if (self)
        self->setIsWorking(false);
}

void ProjectContextStore::addNote()
{
    if (!m_project)
        return;
    setIsWorking(true);
    setErrorMessage(std::nullopt);
    // The title and content are sent trimmed.
    runAddNote(*m_project, m_noteTitle.trimmed(), m_noteContent.trimmed());
}

QCoro::Task<void> ProjectContextStore::runAddNote(TeskProject project, QString title, QString content)
{
    QPointer<ProjectContextStore> self(this);
    const ClientSource clientSource = m_client;
    const QString projectId = project.id;
    auto call = callRelay<ProjectContextItem>(clientSource, [=](RelayClient &client) {
        return client.saveContext(projectId, ContextItemInput{title, content, QString()});
    });
    const Attempt<ProjectContextItem> saved = co_await call;
    if (!self)
        co_return;
    if (!saved) {
        // The form keeps what was typed.
        self->setErrorMessage(saved.error);
        self->setIsWorking(false);
        co_return;
    }
    // The form is cleared only after a successful save, before the reload.
    self->setNoteTitle(QString());
    self->setNoteContent(QString());
    co_await self->reloadItemsAndPack();
    if (self)
        self->setIsWorking(false);
}

void ProjectContextStore::buildPack()
{
    if (!m_project)
        return;
    setIsWorking(true);
    runBuildPack(*m_project, m_query);
}

QCoro::Task<void> ProjectContextStore::runBuildPack(TeskProject project, QString query)
{
    QPointer<ProjectContextStore> self(this);
    // If a newer pack request starts, this answer is dropped, but a failure still shows its error
    // and isWorking is still cleared.
    const quint64 ticket = ++m_packTicket;
    const ClientSource clientSource = m_client;
    const QString projectId = project.id;
    auto call = callRelay<ContextPack>(clientSource, [=](RelayClient &client) {
        return client.contextPack(projectId, query, kCharacterBudget);
    });
    Attempt<ContextPack> pack = co_await call;
    if (!self)
        co_return;
    if (pack) {
        if (ticket == self->m_packTicket)
            self->setPack(std::move(*pack.value));
    } else {
        self->setErrorMessage(pack.error);
    }
    self->setIsWorking(false);
}

// A new request replaces any item already waiting for confirmation.
void ProjectContextStore::requestDelete(ProjectContextItem item)
{
    m_pendingDelete = std::move(item);
    Q_EMIT pendingDeleteChanged();
}

void ProjectContextStore::cancelDelete()
{
    if (!m_pendingDelete)
        return;
    m_pendingDelete.reset();
    Q_EMIT pendingDeleteChanged();
}

void ProjectContextStore::deletePendingItem()
{
    // Without a project, the pending item stays pending.
    if (!m_project || !m_pendingDelete)
        return;
    ProjectContextItem item = std::move(*m_pendingDelete);
    m_pendingDelete.reset();
    Q_EMIT pendingDeleteChanged();
    setIsWorking(true);
    runDelete(*m_project, std::move(item));
}

QCoro::Task<void> ProjectContextStore::runDelete(TeskProject project, ProjectContextItem item)
{
    QPointer<ProjectContextStore> self(this);
    const ClientSource clientSource = m_client;
    const QString projectId = project.id;
    const QString itemId = item.id;
    auto call = callRelay<void>(clientSource, [=](RelayClient &client) {
        return client.deleteContext(projectId, itemId);
    });
    const Attempt<void> deleted = co_await call;
    if (!self)
        co_return;
    // On failure, the item list is left as it was. After a successful delete the list comes from
    // the reload.
    if (!deleted) {
        self->setErrorMessage(deleted.error);
        self->setIsWorking(false);
        co_return;
    }
    co_await self->reloadItemsAndPack();
    if (self)
        self->setIsWorking(false);
}
