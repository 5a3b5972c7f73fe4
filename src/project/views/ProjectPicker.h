#pragma once

// The project row under the main window's header: which project the current folder is, a menu of
// the relay's projects and "Choose Folder…"; below it, while the drawer's shells run in another
// folder, "Terminal still in …" with "Restart here".

#include <QListWidget>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class PlainButton;
class ProjectStore;
class QLabel;

class QMenu;
#include "relay/ClientSource.h"
#include "ui/Alert.h"
class TerminalDrawerController;

class ProjectPicker : public QWidget {
    Q_OBJECT
public:
    /// Asks the user for a folder, starting in `start`; nothing when cancelled.
    using FolderChooser = std::function<std::optional<QString>(QWidget *parent, const QString &start)>;

    /// The terminal's working folder as its owner keeps it: read it, and change it.
    struct WorkingFolder {
        std::function<QString()> current;
        std::function<void(QString)> change;
    };

    /// The owner calls workingFolderChanged() whenever the folder changes.
    ProjectPicker(WorkingFolder folder, ClientSource client, ProjectStore *projects, TerminalDrawerController *drawer,
                  std::function<void()> restartTerminals, int visibleRows, QWidget *parent = nullptr);

    /// Shows the working folder's project after a change.
    void workingFolderChanged();

    /// The open panel of the platform: folders only, "Use Folder".
    static std::optional<QString> chooseWithDialog(QWidget *parent, const QString &start);
    void setFolderChooser(FolderChooser chooser) { m_chooser = std::move(chooser); }

    /// The menu label: the current project's name, else the folder's own name.
    QString currentLabel() const;
    /// The texts of the menu's project rows, in order ("✓ name" or "   name").
    QStringList menuRows() const;

    /// A listed project was picked.
    void select(const QString &path);
    /// "Choose Folder…".
    void chooseFolder();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuildMenu();
    void updateLabel();
    void updateRestartLine();
    /// "Restart here": at once when the shells are idle, else after asking.
    void askToRestart();

    QString folder() const;

    WorkingFolder m_folder;
    ClientSource m_client;
    QPointer<ProjectStore> m_projects;
    QPointer<TerminalDrawerController> m_drawer;
    std::function<void()> m_restartTerminals;
    int m_visibleRows;
    FolderChooser m_chooser = &ProjectPicker::chooseWithDialog;

    PlainButton *m_menuButton = nullptr;
    QMenu *m_menu = nullptr;
    QPointer<QListWidget> m_list;
    QWidget *m_restartLine = nullptr;
    QLabel *m_restartText = nullptr;
    PlainButton *m_restartButton = nullptr;
    QPointer<Alert> m_restartAlert;
};
