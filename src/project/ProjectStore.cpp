/*
 * Holds the relay's project list for the picker, with its loading flag and last error, and
 * registers folders with the relay. Each load takes a generation number before it waits, so only
 * the newest load's answer is applied. Every coroutine keeps a QPointer to the store and touches
 * it after a wait only through that pointer, because the store may be gone when the relay answers.
 * adopt registers the folder and then awaits a reload. adoptChosenFolder wraps adopt: it sets the
 * current folder first and later swaps in the relay's spelling of it. The static helpers are the
 * path-matching rules those steps use.
 */
#include "project/ProjectStore.h"

#include "relay/Attempt.h"

#include <QFileInfo>
#include <QPointer>

namespace {

// Used in place of a relay call when no client is given, so a signed-out load or registration ends
// as a failure with this text.
QString notSignedIn()
{
    return QStringLiteral("not signed in");
}

} // namespace

ProjectStore::ProjectStore(QObject *parent)
    : QObject(parent)
{}

// Emits on every call, even when the new list equals the old one.
void ProjectStore::setProjects(QList<TeskProject> projects)
{
    m_projects = std::move(projects);
    Q_EMIT projectsChanged();
}

// Emits only on a real change, so repeated loads do not signal again while the flag is already on.
void ProjectStore::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
}

// Emits on every call, including when clearing an error that was already empty.
void ProjectStore::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

QCoro::Task<void> ProjectStore::load(RelayClientPtr client)
{
    QPointer<ProjectStore> self(this);
    // The number is taken before the first wait. For example, load A gets 1 and load B gets 2;
    // when A answers after B has started, 1 differs from 2 and A's answer is dropped.
    const quint64 generation = ++m_loadGeneration;
    setIsLoading(true);
    Attempt<QList<TeskProject>> answer;
    if (client) {
        auto call = client->projects();
        answer = co_await attempt(std::move(call));
    } else {
        answer.error = notSignedIn();
    }
    // An older load that answers late would bring back a list the user no longer sees.
    if (!self || generation != self->m_loadGeneration)
        co_return;
    if (answer) {
        self->setProjects(std::move(*answer.value));
        self->setError(std::nullopt);
    } else {
        self->setError(answer.error);
    }
    // A dropped load leaves the flag on, so it stays set until the newest load answers.
    self->setIsLoading(false);
}

QCoro::Task<std::optional<QString>> ProjectStore::adopt(QString path, RelayClientPtr client)
{
    QPointer<ProjectStore> self(this);
    // For example, "/home/u/app/" registers under the name "app".
    const QString name = folderName(path);
    Attempt<TeskProject> project;
    if (client) {
        auto call = client->upsertProject(name, path);
        project = co_await attempt(std::move(call));
    } else {
        project.error = notSignedIn();
    }
    // On failure the list is left as it was and the caller gets no root path.
    if (!project) {
        if (self)
            self->setError(project.error);
        co_return std::nullopt;
    }
    if (self) {
        // The reload may set its own error, which the next step clears. The returned root path
        // comes from the registration, not from the reload.
        co_await self->load(client);
        // The folder is registered: a failed reload leaves the old list and no error.
        if (self)
            self->setError(std::nullopt);
    }
    // Given even when the store was destroyed meanwhile, since the registration itself succeeded.
    co_return project->root_path;
}

QList<TeskProject> ProjectStore::selectable() const
{
    QList<TeskProject> result;
    for (const TeskProject &project : m_projects) {
        if (!project.root_path.isEmpty())
            result.append(project);
    }
    return result;
}

std::optional<TeskProject> ProjectStore::projectForPath(const QString &path) const
{
    for (const TeskProject &project : m_projects) {
        if (!project.root_path.isEmpty() && samePathText(project.root_path, path))
            return project;
    }
    return std::nullopt;
}

// "/a/b//" is trimmed to "/a/b" and gives "b". "/" and "///" both end as "/" and are returned as
// they are. A path without a slash, including the empty one, is returned unchanged.
QString ProjectStore::folderName(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

// Exact text is checked first. NFC normalization then makes a composed and a decomposed accented
// letter compare equal; letter case is not folded.
bool ProjectStore::samePathText(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// canonicalFilePath gives an empty string for a path that does not exist on disk. Both the
// empty-input check and the non-empty check below keep two missing folders from matching as equal
// empty strings.
bool ProjectStore::sameFolder(const QString &asked, const QString &answered)
{
    if (asked.isEmpty() || answered.isEmpty())
        return false;
    const QString one = QFileInfo(asked).canonicalFilePath();
    const QString other = QFileInfo(answered).canonicalFilePath();
    return !one.isEmpty() && one == other;
}

QCoro::Task<void> ProjectStore::adoptChosenFolder(QString path, RelayClientPtr client,
                                                  std::function<QString()> currentFolder,
                                                  std::function<void(QString)> setCurrentFolder)
{
    // Set before registering, so the chosen folder is current even while the relay call is pending
    // or if it fails.
    setCurrentFolder(path);
    const std::optional<QString> root = co_await adopt(path, client);
    // Nothing to replace when the registration failed or the relay spelled the folder exactly as
    // chosen.
    if (!root || *root == path)
        co_return;
    // The relay may spell the folder differently (a resolved link, no trailing "/"); an answer for
    // another folder, or one that comes after the user moved on, changes nothing.
    if (!sameFolder(path, *root) || currentFolder() != path)
        co_return;
    // For example, a chosen "/work/app/" answered as "/work/app" resolves to the same folder, so
    // "/work/app" becomes current.
    setCurrentFolder(*root);
}
