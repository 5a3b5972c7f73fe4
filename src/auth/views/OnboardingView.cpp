/*
 * Builds a fixed-size sheet that shows, for two agent CLIs, whether each is installed and signed
 * in. It also offers to open the terminal or refresh that status. Status is read from a
 * CLIStatusStore: showStatus rewrites both rows from it, and runs again whenever the store signals
 * a change. Refreshes go through the AuthStore's relay client. The first show starts a quiet
 * refresh, while the refresh button starts a fuller one and stays disabled until that refresh
 * ends.
 */
#include "auth/views/OnboardingView.h"

#include "ui/ActivityIndicator.h"
#include "auth/AuthStore.h"
#include "ui/DotMark.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/OutlinedBox.h"
#include "ui/Theme.h"
#include "agents/CLIStatusStore.h"

#include <QLabel>
#include <QVBoxLayout>

// Takes the status store, the auth store and an optional callback that opens the terminal, and
// builds the whole sheet in one pass.
OnboardingView::OnboardingView(CLIStatusStore *cli, AuthStore *auth, std::function<void()> onOpenTerminal,
                               QWidget *parent)
    : Sheet(QSize(320, 420), QStringLiteral("connect your clis"), QString(), parent, Sheet::NoScroll)
    , m_cli(cli)
    , m_auth(auth)
    , m_onOpenTerminal(std::move(onOpenTerminal))
{
    setObjectName(QStringLiteral("onboardingSheet"));
    QVBoxLayout *items = body();
    items->setContentsMargins(0, Theme::Spacing::xs, 0, 0);
    items->setSpacing(Theme::Spacing::xxl);
    auto *intro = Kit::text(QStringLiteral("Orvanta reads your Claude Code and Codex usage directly from each CLI. Both "
                                          "run in the terminal drawer and log in the same way they would in any other "
                                          "terminal."),
                           Theme::bodyFont(), Theme::ink(), content(), Kit::Wrap::Yes);
    intro->setContentsMargins(0, Theme::Spacing::xl, 0, 0);
    items->addWidget(intro);
    items->addWidget(agentRow(QStringLiteral("Claude Code"), QStringLiteral("claudeRow"), m_claude));
    items->addWidget(agentRow(QStringLiteral("Codex"), QStringLiteral("codexRow"), m_codex));

    auto *open = new PlainButton(content());
    open->setObjectName(QStringLiteral("openTerminalButton"));
    open->row()->setSpacing(Theme::Spacing::m);
    open->row()->addWidget(new DotMark(7, true, open));
    QLabel *openText = Kit::text(QStringLiteral("Open terminal"), Theme::bodyFont(), Theme::ink(), open);
    // The label lets mouse events through, so a click on the text reaches the button beneath it.
    openText->setAttribute(Qt::WA_TransparentForMouseEvents);
    open->row()->addWidget(openText);
    open->row()->addStretch(1);
    open->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The callback runs only if one was given, and accept() is called either way.
    connect(open, &QAbstractButton::clicked, this, [this] {
        if (m_onOpenTerminal)
            m_onOpenTerminal();
        accept();
    });
    items->addWidget(open);

    m_refreshButton = new PlainButton(content());
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_refreshSpinner = new ActivityIndicator(Theme::ink(), 12, m_refreshButton);
    m_refreshText = Kit::text(QString(), Theme::smallFont(), Theme::muted(), m_refreshButton);
    m_refreshText->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_refreshButton->row()->addWidget(m_refreshSpinner);
    m_refreshButton->row()->addWidget(m_refreshText);
    m_refreshButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_refreshButton, &QAbstractButton::clicked, this, &OnboardingView::refresh);
    items->addWidget(m_refreshButton, 0, Qt::AlignLeft);

    items->addStretch(1);

    // Without a store nothing is connected. showStatus then shows "…" for both rows.
    if (m_cli)
        connect(m_cli, &CLIStatusStore::statusChanged, this, &OnboardingView::showStatus);
    showStatus();
    // Sets the idle label and hides the spinner before any refresh has run.
    setRefreshing(false);
}

// Unknown info gives "…". Otherwise installation is checked before sign-in, so a CLI that is not
// installed always reads NOT INSTALLED.
QString OnboardingView::statusText(const std::optional<CLIInfo> &info)
{
    if (!info)
        return QStringLiteral("…");
    if (!info->installed)
        return QStringLiteral("NOT INSTALLED");
    return info->authenticated ? QStringLiteral("CONNECTED") : QStringLiteral("NOT CONNECTED");
}

bool OnboardingView::isConnected(const std::optional<CLIInfo> &info)
{
    return info && info->installed && info->authenticated;
}

QString OnboardingView::reasonText(const std::optional<CLIInfo> &info)
{
    // A reason is shown only for an installed CLI that is not signed in and reports one. For
    // example, a reason of "  bad config \n" is shown as "bad config".
    if (!info || !info->installed || info->authenticated || !info->reason)
        return QString();
    return info->reason->trimmed();
}

// Stores the row's dot, status and reason widgets in row for showStatus to update later, and
// returns them wrapped in an outlined box named objectName.
QWidget *OnboardingView::agentRow(const QString &name, const QString &objectName, AgentRow &row)
{
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l);
    column->setSpacing(Theme::Spacing::s);
    auto *line = new QHBoxLayout();
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    column->addLayout(line);
    line->addWidget(Kit::text(name, Theme::bodyFont(), Theme::ink(), content));
    line->addStretch(1);
    row.dot = new DotMark(8, false, content);
    line->addWidget(row.dot);
    line->addSpacing(Theme::Spacing::s);
    row.status = Kit::text(QString(), Theme::smallFont(), Theme::ink(), content);
    row.status->setObjectName(QStringLiteral("status"));
    line->addWidget(row.status);
    // The agent's own words on why it is not signed in (a configuration it refuses to load).
    row.reason = Kit::wrapped(QString(), Theme::smallFont(), Theme::muted(), content);
    row.reason->setObjectName(QStringLiteral("reason"));
    row.reason->hide();
    column->addWidget(row.reason);
    auto *box = new OutlinedBox(content, this->content());
    box->setObjectName(objectName);
    return box;
}

void OnboardingView::showStatus()
{
    std::optional<CLIInfo> claude;
    std::optional<CLIInfo> codex;
    // With no store, or no status read yet, both infos stay empty. The rows then show "…",
    // unfilled dots and no reason.
    if (m_cli && m_cli->status()) {
        claude = m_cli->status()->claude;
        codex = m_cli->status()->codex;
    }
    m_claude.status->setText(statusText(claude));
    m_claude.dot->setFilled(isConnected(claude));
    m_codex.status->setText(statusText(codex));
    m_codex.dot->setFilled(isConnected(codex));
    for (auto [row, info] : {std::pair{&m_claude, &claude}, std::pair{&m_codex, &codex}}) {
        const QString reason = reasonText(*info);
        row->reason->setText(reason);
        row->reason->setVisible(!reason.isEmpty());
    }
}

void OnboardingView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // m_appeared is set on the first show and never cleared here. Later shows of the same sheet
    // start no refresh, and this quiet refresh leaves the button untouched.
    if (m_appeared)
        return;
    m_appeared = true;
    // Once per showing; the refresh button stays usable meanwhile.
    runRefresh(false);
}

void OnboardingView::refresh()
{
    // Ignores clicks while a button-driven refresh runs, so two such refreshes never overlap.
    if (m_isRefreshing)
        return;
    setRefreshing(true);
    runRefresh(true);
}

void OnboardingView::setRefreshing(bool refreshing)
{
    m_isRefreshing = refreshing;
    m_refreshButton->setEnabled(!refreshing);
    m_refreshSpinner->setVisible(refreshing);
    m_refreshText->setText(refreshing ? QStringLiteral("REFRESHING…") : QStringLiteral("REFRESH STATUS"));
}

QCoro::Task<void> OnboardingView::runRefresh(bool drivesButton)
{
    QPointer<OnboardingView> self(this);
    QPointer<CLIStatusStore> cli = m_cli;
    // Without an AuthStore there is no client, and nothing is refreshed.
    RelayClientPtr client = m_auth ? m_auth->client() : nullptr;
    // The button reads the user's shell again; a showing asks the relay only.
    if (cli && client) {
        auto refreshing = drivesButton ? cli->rereadAndRefresh(client) : cli->refresh(client);
        co_await std::move(refreshing);
    }
    // Only the button path set the flag, so only that path clears it, and only if the sheet still
    // exists.
    if (self && drivesButton)
        setRefreshing(false);
}
