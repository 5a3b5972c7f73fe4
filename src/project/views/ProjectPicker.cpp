/*
 * Shows which project the terminal's working folder belongs to and lets the user switch it. The
 * owner supplies the folder through read and change callbacks. select() and chooseFolder() change
 * the folder and have the ProjectStore adopt the path; the owner then calls workingFolderChanged()
 * to refresh the row. The menu is rebuilt from the store each time it is about to show, and again
 * while it is open if the store's list changes. A second line shows only while the drawer's shells
 * sit in a folder other than the working one, and its button restarts them, asking first if a
 * foreground program would be ended.
 */
#include "project/views/ProjectPicker.h"

#include "project/ProjectStore.h"
#include "terminal/views/TerminalDrawerController.h"
#include "ui/Kit.h"
#include "ui/Alert.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/Theme.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {

// Fixed pixel height of each project row in the menu's list; the list's height is a multiple of
// it, so 5 visible rows with no frame give 110.
constexpr int kRowHeight = 22;

} // namespace

// Both the store and the drawer may be null: with no store the menu shows only "No projects yet",
// and with no drawer the restart line stays hidden.
ProjectPicker::ProjectPicker(WorkingFolder folder, ClientSource client, ProjectStore *projects, TerminalDrawerController *drawer,
                             std::function<void()> restartTerminals, int visibleRows, QWidget *parent)
    : QWidget(parent)
    , m_folder(std::move(folder))
    , m_client(std::move(client))
    , m_projects(projects)
    , m_drawer(drawer)
    , m_restartTerminals(std::move(restartTerminals))
    , m_visibleRows(visibleRows)
{
    setObjectName(QStringLiteral("projectPicker"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *row = new QHBoxLayout();
    row->setSpacing(Theme::Spacing::s);
    row->addWidget(new LabelText(QStringLiteral("project"), this), 0, Qt::AlignVCenter);
    m_menuButton = new PlainButton(QString(), Theme::bodyFont(), Theme::ink(), this);
    m_menuButton->setObjectName(QStringLiteral("projectMenuButton"));
    m_menu = new QMenu(m_menuButton);
    m_menu->setObjectName(QStringLiteral("projectMenu"));
    m_menu->setFont(Theme::bodyFont());
    // popup() takes a global position, so the button's bottom-left corner is mapped to the screen
    // and the menu drops down under it.
    connect(m_menuButton, &QAbstractButton::clicked, this,
            [this] { m_menu->popup(m_menuButton->mapToGlobal(m_menuButton->rect().bottomLeft())); });
    // Rebuilding on aboutToShow makes each opening list the store's current projects, with the
    // check mark on the current folder.
    connect(m_menu, &QMenu::aboutToShow, this, &ProjectPicker::rebuildMenu);
    row->addWidget(m_menuButton, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);

    m_restartLine = new QWidget(this);
    m_restartLine->setObjectName(QStringLiteral("restartLine"));
    m_restartLine->setToolTip(QStringLiteral("Ends anything running in the terminal and starts new shells in this folder."));
    auto *restartRow = new QHBoxLayout(m_restartLine);
    restartRow->setContentsMargins(0, Theme::Spacing::xs, 0, 0);
    restartRow->setSpacing(Theme::Spacing::s);
    m_restartText = Kit::text(QString(), Theme::smallFont(), Theme::muted(), m_restartLine);
    m_restartText->setObjectName(QStringLiteral("restartText"));
    // The text is ignored in the row's width so a long folder name never widens the row;
    // updateRestartLine elides it to fit instead.
    m_restartText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    restartRow->addWidget(m_restartText, 1, Qt::AlignVCenter);
    m_restartButton = new PlainButton(QStringLiteral("Restart here"), Theme::smallFont(), Theme::ink(),
                                      m_restartLine);
    m_restartButton->setObjectName(QStringLiteral("restartHere"));
    connect(m_restartButton, &QAbstractButton::clicked, this, &ProjectPicker::askToRestart);
    restartRow->addWidget(m_restartButton, 0, Qt::AlignVCenter);
    restartRow->addStretch(0);
    column->addWidget(m_restartLine);


    // A new project list can rename the current folder's project, so the label is redone; an open
    // menu is rebuilt in place so it never shows stale rows.
    if (m_projects)
        connect(m_projects, &ProjectStore::projectsChanged, this, [this] {
            updateLabel();
            if (m_menu->isVisible())
                rebuildMenu();
        });
    if (m_drawer) {
        // Either signal can change whether the shells' folder differs from the working folder,
        // which decides if the restart line shows.
        connect(m_drawer, &TerminalDrawerController::sessionDirectoryChanged, this, &ProjectPicker::updateRestartLine);
        connect(m_drawer, &TerminalDrawerController::isOpenChanged, this, &ProjectPicker::updateRestartLine);
    }
    // Sets the label and the restart line once for the starting state, before any signal has
    // arrived.
    updateLabel();
    updateRestartLine();
}

void ProjectPicker::askToRestart()
{
    // With no drawer, no program can be reported as running, so the restart goes ahead at once.
    const QStringList running = m_drawer ? m_drawer->foregroundPrograms() : QStringList();
    if (running.isEmpty()) {
        if (m_restartTerminals)
            m_restartTerminals();
        return;
    }
    // While an earlier alert still exists, a second click does not stack another one on top of it.
    if (m_restartAlert)
        return;
    // A program in a shell's foreground (an editor with unsaved text, a running agent) would be
    // ended without a word: ask first.
    auto *alert = new Alert(QStringLiteral("Restart the terminal?"),
                            QStringLiteral("%1 still running in the terminal. Restarting here ends it; anything it "
                                           "has not saved is lost.")
                                .arg(running.join(QStringLiteral(" and "))
                                     + (running.size() == 1 ? QStringLiteral(" is") : QStringLiteral(" are"))),
                            QStringLiteral("Restart"), QStringLiteral("Cancel"), this);
    alert->setObjectName(QStringLiteral("restartAlert"));
    m_restartAlert = alert;
    // Only confirmation restarts; cancelling leaves the shells as they are. For running = {"vim",
    // "node"} the message reads "vim and node are still running…".
    connect(alert, &Alert::confirmed, this, [this] {
        if (m_restartTerminals)
            m_restartTerminals();
    });
    alert->open();
}

// Runs a modal folder dialog and returns the first selected path, or nothing when the dialog is
// cancelled or yields an empty selection.
std::optional<QString> ProjectPicker::chooseWithDialog(QWidget *parent, const QString &start)
{
    QFileDialog dialog(parent, QStringLiteral("Claude Code and Codex will start here."), start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Use Folder"));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

void ProjectPicker::workingFolderChanged()
{
    updateLabel();
    updateRestartLine();
}

// Empty when the owner gave no reader callback.
QString ProjectPicker::folder() const
{
    return m_folder.current ? m_folder.current() : QString();
}

QString ProjectPicker::currentLabel() const
{
    const QString folder = this->folder();
    if (m_projects) {
        if (const std::optional<TeskProject> project = m_projects->projectForPath(folder))
            return project->name;
    }
    return ProjectStore::folderName(folder);
}

QStringList ProjectPicker::menuRows() const
{
    QStringList rows;
    if (!m_projects)
        return rows;
    const QString folder = this->folder();
    // The row whose root matches the working folder under samePathText gets "✓ ", and every other
    // row gets three spaces so the names line up.
    for (const TeskProject &project : m_projects->selectable()) {
        const bool current = ProjectStore::samePathText(project.root_path, folder);
        rows << (current ? QStringLiteral("✓ ") : QStringLiteral("   ")) + project.name;
    }
    return rows;
}

// Does nothing without a change callback; otherwise the owner switches folders first, and then the
// store adopts the path with the current client.
void ProjectPicker::select(const QString &path)
{
    if (!m_folder.change)
        return;
    m_folder.change(path);
    if (m_projects)
        m_projects->adopt(path, m_client());
}

// The chooser opens at the current folder. adoptChosenFolder receives both callbacks so that the
// store itself reads and changes the folder; a cancelled choice changes nothing.
void ProjectPicker::chooseFolder()
{
    if (!m_folder.current || !m_folder.change || !m_chooser)
        return;
    const std::optional<QString> chosen = m_chooser(window(), folder());
    if (!chosen || !m_projects)
        return;
    m_projects->adoptChosenFolder(*chosen, m_client(), m_folder.current,
                                  m_folder.change);
}

// Clears and refills the menu: either a disabled placeholder or a single list widget embedded
// through a QWidgetAction, then a separator and "Choose Folder…".
void ProjectPicker::rebuildMenu()
{
    m_menu->clear();
    const QStringList rows = menuRows();
    if (rows.isEmpty()) {
        QAction *none = m_menu->addAction(QStringLiteral("No projects yet"));
        none->setEnabled(false);
    } else {
        // One list for all rows: a thousand projects open as quickly as ten.
        auto *list = new QListWidget();
        list->setObjectName(QStringLiteral("projectList"));
        list->setFont(Theme::bodyFont());
        list->setFrameShape(QFrame::NoFrame);
        list->setUniformItemSizes(true);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        list->setSelectionMode(QAbstractItemView::NoSelection);
        list->setFocusPolicy(Qt::NoFocus);
        list->setMouseTracking(true);
        const QList<TeskProject> projects = m_projects->selectable();
        int widest = 0;
        const QFontMetrics metrics(list->font());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            auto *item = new QListWidgetItem(rows[i], list);
            // Each item carries its project's root path, which the click handler reads back when
            // it calls select().
            item->setData(Qt::UserRole, projects[i].root_path);
            item->setSizeHint(QSize(0, kRowHeight));
            // Only the first 200 rows are measured, which bounds the cost on long lists. The
            // minimum width is widest + 40, capped at 420: a 300 px name gives 340, and a 500 px
            // one gives 420.
            if (i < 200)
                widest = std::max(widest, metrics.horizontalAdvance(rows[i]));
        }
        // At most m_visibleRows rows are shown and the rest scroll: 30 projects with 8 visible
        // give 8 × 22 = 176 pixels plus the frame.
        const int shown = int(std::min<qsizetype>(rows.size(), m_visibleRows));
        list->setFixedHeight(shown * kRowHeight + 2 * list->frameWidth());
        list->setMinimumWidth(std::min(widest + 40, 420));
        connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
            const QString path = item->data(Qt::UserRole).toString();
            // The path is read first and the menu closes before select() runs, so the folder
            // changes with the menu already gone.
            m_menu->close();
            select(path);
        });
        auto *action = new QWidgetAction(m_menu);
        action->setDefaultWidget(list);
        m_menu->addAction(action);
        m_list = list;
    }
    m_menu->addSeparator();
    QAction *choose = m_menu->addAction(QStringLiteral("Choose Folder…"));
    choose->setObjectName(QStringLiteral("chooseFolder"));
    // Queued: the folder dialog opens after the menu has closed.
    connect(choose, &QAction::triggered, this, &ProjectPicker::chooseFolder, Qt::QueuedConnection);
}

void ProjectPicker::updateLabel()
{
    const QString folder = this->folder();
    setToolTip(folder);
    m_menuButton->setToolTip(folder);
    const QString label = currentLabel();
    // One line, cut at the head: the end of a long name tells projects apart.
    const int room = std::max(40, width() - 80);
    m_menuButton->setTitle(m_menuButton->label()->fontMetrics().elidedText(label, Qt::ElideLeft, room));
    m_menuButton->setProperty("fullText", label);
}

void ProjectPicker::updateRestartLine()
{
    const std::optional<QString> session = m_drawer ? m_drawer->sessionDirectory() : std::nullopt;
    const QString folder = this->folder();
    // The line shows only when the drawer reports a session folder whose text differs from the
    // working folder's; otherwise it is hidden and its text is left as it was.
    const bool show = session && *session != folder;
    if (show) {
        const QString text = QStringLiteral("Terminal still in ") + ProjectStore::folderName(*session);
        m_restartText->setProperty("fullText", text);
        m_restartText->setText(
            m_restartText->fontMetrics().elidedText(text, Qt::ElideLeft, std::max(40, width() - 100)));
    }
    m_restartLine->setVisible(show);
}

void ProjectPicker::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing of the row reloads the list.
    if (m_projects && m_client)
        m_projects->load(m_client());
}

void ProjectPicker::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The label and the restart text are elided to the widget's width, so both are redone on every
    // resize.
    updateLabel();
    updateRestartLine();
}
