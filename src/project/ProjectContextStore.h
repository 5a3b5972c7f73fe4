#pragma once

// The state and operations of one opening of the project context panel: the project registered
// for the current folder, the guide files detected there and which of them are saved, the saved
// items, the explicit memory form, the context pack preview and the pending deletion.
//
// Each opening makes a new store. Operations started by the panel's buttons run to their end even
// when the panel (and this store) is gone: their relay calls still take effect, and their results
// reach nobody. When loads of the items or of the pack overlap, only the newest one's answer applies.

#include "project/GuideDetection.h"
#include "relay/ClientSource.h"
#include "relay/ProjectRecords.h"
#include "relay/RelayClient.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ProjectContextStore : public QObject {
    Q_OBJECT
public:
    /// Gives the relay client at the moment a call starts (null: not signed in).

    static constexpr qint64 kCharacterBudget = 24'000;
    static QString defaultQuery() { return QStringLiteral("current project work"); }

    /// `projectRoot` is the current project folder; it is read when the load starts.
    ProjectContextStore(ClientSource client, std::function<QString()> projectRoot, QObject *parent = nullptr);

    /// The folder the load registered (empty before the load).
    const QString &rootPath() const { return m_rootPath; }
    const std::optional<TeskProject> &project() const { return m_project; }
    const QList<ProjectContextItem> &items() const { return m_items; }
    const QList<LocalGuide> &localGuides() const { return m_localGuides; }
    const std::optional<ContextPack> &pack() const { return m_pack; }
    bool isLoading() const { return m_isLoading; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const std::optional<ProjectContextItem> &pendingDelete() const { return m_pendingDelete; }

    // Form state, kept here so that a saved memory can empty it.
    const QString &query() const { return m_query; }
    void setQuery(QString query);
    const QString &noteTitle() const { return m_noteTitle; }
    void setNoteTitle(QString title);
    const QString &noteContent() const { return m_noteContent; }
    void setNoteContent(QString content);

    /// A guide is saved when one item has its source ("file:" + path) and exactly its text.
    bool isSynced(const LocalGuide &guide) const;
    int syncedGuideCount() const;

    bool canSync() const { return m_project && !m_isWorking; }
    /// Title and text must hold something besides white space.
    bool canAddNote() const;
    bool canBuild() const { return m_project && !m_isWorking; }

    /// Detects the guides, registers the folder, then loads the items and the pack.
    QCoro::Task<void> load();
    /// Saves each detected guide that is not saved yet, one after another; stops at the first failure.
    void syncGuides();
    /// Saves the typed memory, trimmed; empties the form once it is saved.
    void addNote();
    /// Asks for the pack of the query as typed.
    void buildPack();
    /// Asks for confirmation of the item's deletion.
    void requestDelete(ProjectContextItem item);
    void cancelDelete();
    /// Deletes the item awaiting confirmation.
    void deletePendingItem();

    /// Loads the items, then the pack (the one refresh after every change).
    QCoro::Task<void> reloadItemsAndPack();

Q_SIGNALS:
    void projectChanged();
    void itemsChanged();
    void localGuidesChanged();
    void packChanged();
    void isLoadingChanged();
    void isWorkingChanged();
    void errorMessageChanged();
    void pendingDeleteChanged();
    void queryChanged();
    void noteTitleChanged();
    void noteContentChanged();

private:
    void setIsLoading(bool value);
    void setIsWorking(bool value);
    void setErrorMessage(std::optional<QString> message);
    void setItems(QList<ProjectContextItem> items);
    void setPack(ContextPack pack);

    QCoro::Task<void> runSync(TeskProject project, QList<LocalGuide> guides);
    QCoro::Task<void> runAddNote(TeskProject project, QString title, QString content);
    QCoro::Task<void> runBuildPack(TeskProject project, QString query);
    QCoro::Task<void> runDelete(TeskProject project, ProjectContextItem item);

    ClientSource m_client;
    std::function<QString()> m_projectRoot;
    QString m_rootPath;
    std::optional<TeskProject> m_project;
    QList<ProjectContextItem> m_items;
    QList<LocalGuide> m_localGuides;
    QString m_query = defaultQuery();
    std::optional<ContextPack> m_pack;
    QString m_noteTitle;
    QString m_noteContent;
    bool m_isLoading = true;
    bool m_isWorking = false;
    std::optional<QString> m_errorMessage;
    std::optional<ProjectContextItem> m_pendingDelete;
    // Tickets of the newest item and pack requests: an older answer arriving later is dropped.
    quint64 m_itemsTicket = 0;
    quint64 m_packTicket = 0;
};
