#pragma once

// The relay's project list for the project picker, and the rules by which the picker matches the
// current folder against it. One store for the whole run; nothing of it is kept between runs.

#include "relay/ProjectRecords.h"
#include "relay/RelayClient.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ProjectStore : public QObject {
    Q_OBJECT
public:
    explicit ProjectStore(QObject *parent = nullptr);

    /// The relay's list, in its order.
    const QList<TeskProject> &projects() const { return m_projects; }
    void setProjects(QList<TeskProject> projects);
    /// True while a load waits for the relay.
    bool isLoading() const { return m_isLoading; }
    /// The description of the last failed load or registration.
    const std::optional<QString> &error() const { return m_error; }

    /// Reloads the list; never throws. When loads overlap, only the newest one's answer applies.
    QCoro::Task<void> load(RelayClientPtr client);
    /// Registers the folder (named after its last component), then reloads the list; gives the
    /// root path the relay recorded, or nothing when the registration failed. Never throws.
    QCoro::Task<std::optional<QString>> adopt(QString path, RelayClientPtr client);

    /// The projects whose root path is not empty, in list order.
    QList<TeskProject> selectable() const;
    /// The first selectable project whose root path is `path` (canonically equal text; letter
    /// case and a trailing "/" matter).
    std::optional<TeskProject> projectForPath(const QString &path) const;

    /// The folder's own name: the last component of the path, a trailing "/" left aside.
    static QString folderName(const QString &path);
    /// Path texts compared as the picker compares them: canonically equivalent Unicode is equal.
    static bool samePathText(const QString &a, const QString &b);
    /// Whether a root path the relay answered names the folder that was asked for: both resolve to
    /// the same existing folder once links, "." and ".." are followed.
    static bool sameFolder(const QString &asked, const QString &answered);

    /// A folder the user chose in the open panel: it becomes the current folder, is registered,
    /// and the relay's root path replaces it only when that names the same folder and the user has
    /// not chosen another folder meanwhile. The current folder is read and written through the
    /// two functions (the application's state owns it).
    QCoro::Task<void> adoptChosenFolder(QString path, RelayClientPtr client, std::function<QString()> currentFolder,
                                        std::function<void(QString)> setCurrentFolder);

Q_SIGNALS:
    void projectsChanged();
    void isLoadingChanged();
    void errorChanged();

private:
    void setIsLoading(bool loading);
    void setError(std::optional<QString> error);

    QList<TeskProject> m_projects;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    quint64 m_loadGeneration = 0;
};
