/*
 * Builds the home screen once and refills it on every change. The constructor lays out the counts,
 * the waiting block, the suggestions line, the usage rows and the open-queue link, keeping
 * pointers to the parts that change. redraw then reads the snapshot from AppState, and the status
 * and Claude usage from CLIStatusStore, and sets texts and visibility; only the kind lines are
 * created and deleted on each pass. The static helpers turn counts and status into the strings
 * shown, apart from any widget.
 */
#include "shell/views/HomeView.h"

#include "ui/DotMark.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "shell/AppState.h"
#include "shell/views/UsageRow.h"
#include "ui/AlertBoxView.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"
#include "agents/CLIStatusStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Joins count and noun, adding an "s" for every count but one: 1 gives "1 question", 0 gives "0
// questions", 3 gives "3 questions".
QString counted(qint64 count, const char *noun)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun)).arg(count == 1 ? "" : "s");
}

// Stacks a caption over a large number that starts at "0"; the number label is handed back through
// `number` so redraw can set it later, and the column belongs to `parent`.
QWidget *countColumn(const QString &label, QLabel *&number, QWidget *parent)
{
    auto *column = new QWidget(parent);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::Spacing::xs);
    layout->addWidget(new LabelText(label, column), 0, Qt::AlignLeft);
    number = Kit::text(QStringLiteral("0"), Theme::mono(Theme::FontSize::display, QFont::Bold), Theme::ink(), column);
    layout->addWidget(number, 0, Qt::AlignLeft);
    return column;
}

} // namespace

HomeView::HomeView(AppState *app, CLIStatusStore *cli, std::function<void()> showOnboarding,
                   std::function<void()> showImprove, QWidget *parent)
    : QWidget(parent)
    , m_app(app)
    , m_cli(cli)
    , m_showOnboarding(std::move(showOnboarding))
    , m_showImprove(std::move(showImprove))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Counts: running | done.
    auto *counts = new QHBoxLayout();
    counts->setContentsMargins(0, Theme::Spacing::xxl, 0, Theme::Spacing::xxl);
    counts->setSpacing(0);
    counts->addWidget(countColumn(QStringLiteral("running"), m_running, this), 0, Qt::AlignVCenter);
    m_running->setObjectName(QStringLiteral("runningNumber"));
    // The two stretches on either side of the 1 px divider split the spare width evenly, keeping
    // the divider centred between the running and done columns.
    counts->addStretch(1);
    auto *dividerBox = new QVBoxLayout();
    dividerBox->setContentsMargins(0, Theme::Spacing::xxs, 0, Theme::Spacing::xxs);
    // A plain widget filled with the rule colour serves as the divider; autoFillBackground is
    // needed for the palette's Window colour to be painted at all.
    auto *divider = new QWidget(this);
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, Theme::rule());
    divider->setPalette(dividerPalette);
    dividerBox->addWidget(divider);
    counts->addLayout(dividerBox);
    counts->addStretch(1);
    counts->addWidget(countColumn(QStringLiteral("done"), m_done, this), 0, Qt::AlignVCenter);
    m_done->setObjectName(QStringLiteral("doneNumber"));
    layout->addLayout(counts);

    // Waiting block.
    const auto openQueue = [this] {
        // Checked at click time: the QPointer is null once AppState is gone, and the click then
        // does nothing.
        if (m_app)
            m_app->setScreen(Screen::queue);
    };
    // Its text starts empty; redraw sets "n need input" and shows or hides it together with the
    // kind box.
    m_needInput = new AlertBoxView(QString(), true, openQueue, this);
    m_needInput->setObjectName(QStringLiteral("needInput"));
    layout->addWidget(m_needInput);
    m_kindBox = new QWidget(this);
    m_kindBox->setObjectName(QStringLiteral("kindBox"));
    auto *kindBoxLayout = new QVBoxLayout(m_kindBox);
    kindBoxLayout->setContentsMargins(0, Theme::Spacing::m, 0, 0);
    // The outlined box gets no content widget; redraw adds one label per waiting kind to its
    // content layout, kept as m_kindLayout.
    auto *outline = new OutlinedBox(nullptr, m_kindBox);
    outline->contentLayout()->setAlignment(Qt::Alignment());
    m_kindLayout = outline->contentLayout();
    kindBoxLayout->addWidget(outline);
    layout->addWidget(m_kindBox);
    m_nothingWaiting = Kit::text(QStringLiteral("Nothing waiting on you."), Theme::bodyFont(), Theme::muted(), this);
    m_nothingWaiting->setObjectName(QStringLiteral("nothingWaiting"));
    m_nothingWaiting->setContentsMargins(0, Theme::Spacing::xs, 0, Theme::Spacing::xs);
    layout->addWidget(m_nothingWaiting);

    // Suggestions line.
    auto *suggestions = new PlainButton(this);
    suggestions->setObjectName(QStringLiteral("suggestions"));
    suggestions->row()->setContentsMargins(0, Theme::Spacing::s, 0, Theme::Spacing::s);
    suggestions->row()->addWidget(Kit::text(QStringLiteral("\u25d4"), Theme::bodyFont(), Theme::ink(), suggestions));
    m_suggestionsText = Kit::text(QString(), Theme::smallFont(), Theme::ink(), suggestions);
    m_suggestionsText->setObjectName(QStringLiteral("suggestionsText"));
    suggestions->row()->addWidget(m_suggestionsText);
    suggestions->row()->addStretch(1);
    suggestions->row()->addWidget(Kit::text(QStringLiteral("\u203a"), Theme::bodyFont(), Theme::faded(), suggestions));
    // Every label in the button, the symbols and the text alike, lets mouse events through so a
    // click anywhere on the line reaches the button; the loop must run after the last label is
    // added.
    for (QLabel *label : suggestions->findChildren<QLabel *>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    suggestions->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The callback is checked because the view may be built without one.
    connect(suggestions, &QAbstractButton::clicked, this, [this] {
        if (m_showImprove)
            m_showImprove();
    });
    m_suggestions = suggestions;
    layout->addWidget(suggestions);

    layout->addSpacing(Theme::Spacing::xl);
    // This stretch and the one after the usage rows share the spare height, pushing the usage
    // section and the open-queue link towards the bottom.
    layout->addStretch(1);

    // Usage.
    layout->addSpacing(Theme::Spacing::xs);
    layout->addWidget(new LabelText(QStringLiteral("usage"), this));
    layout->addSpacing(Theme::Spacing::s);
    layout->addWidget(new RuleView(this));
    auto *promptBox = new QWidget(this);
    auto *promptLayout = new QVBoxLayout(promptBox);
    promptLayout->setContentsMargins(0, Theme::Spacing::m, 0, 0);
    // Wrapped in promptBox so redraw can hide the box and its top margin together once both agents
    // are connected.
    m_connectPrompt = new AlertBoxView(QStringLiteral("connect claude & codex to see usage"), true,
                                       [this] {
                                           if (m_showOnboarding)
                                               m_showOnboarding();
                                       },
                                       promptBox);
    m_connectPrompt->setObjectName(QStringLiteral("connectPrompt"));
    promptLayout->addWidget(m_connectPrompt);
    layout->addWidget(promptBox);

    layout->addSpacing(Theme::Spacing::m);
    m_claudeRow = new UsageRow(QStringLiteral("CLAUDE"), this);
    m_claudeRow->setObjectName(QStringLiteral("claudeRow"));
    layout->addWidget(m_claudeRow);
    layout->addSpacing(Theme::Spacing::s);
    m_codexRow = new UsageRow(QStringLiteral("CODEX"), this);
    m_codexRow->setObjectName(QStringLiteral("codexRow"));
    layout->addWidget(m_codexRow);
    for (UsageRow *row : {m_claudeRow, m_codexRow}) {
        // A row click leads to onboarding only while that agent is not connected; a connected
        // row's click does nothing here.
        connect(row, &QAbstractButton::clicked, this, [this, row] {
            if (!row->isConnected() && m_showOnboarding)
                m_showOnboarding();
        });
    }

    layout->addSpacing(Theme::Spacing::l);
    layout->addStretch(1);

    auto *open = new PlainButton(this);
    open->setObjectName(QStringLiteral("openQueue"));
    auto *dot = new DotMark(7, true, open);
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    open->row()->addWidget(dot, 0, Qt::AlignVCenter);
    auto *openText = Kit::text(QStringLiteral("Open queue"), Theme::bodyFont(), Theme::ink(), open);
    openText->setAttribute(Qt::WA_TransparentForMouseEvents);
    open->row()->addWidget(openText);
    open->row()->addStretch(1);
    open->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(open, &QAbstractButton::clicked, this, openQueue);
    layout->addWidget(open);

    // redraw runs on each change of the queue snapshot, the agents' status or the Claude usage;
    // with no AppState or no store, those signals are simply not watched.
    if (m_app)
        connect(m_app, &AppState::snapshotChanged, this, &HomeView::redraw);
    if (m_cli) {
        connect(m_cli, &CLIStatusStore::statusChanged, this, &HomeView::redraw);
        connect(m_cli, &CLIStatusStore::claudeUsageChanged, this, &HomeView::redraw);
    }
    // The first redraw fills the view before any signal arrives.
    redraw();
}

// Order is always questions, approvals, choices, whatever the argument order; counts below 1 are
// left out, so rows(1, 2, 0) gives "2 questions", "1 approval".
QStringList HomeView::rows(qint64 approvals, qint64 questions, qint64 choices)
{
    QStringList lines;
    if (questions >= 1)
        lines.append(counted(questions, "question"));
    if (approvals >= 1)
        lines.append(counted(approvals, "approval"));
    if (choices >= 1)
        lines.append(counted(choices, "choice"));
    return lines;
}

// A count of 0 reads "0 things worth writing down"; redraw hides the line in that case.
QString HomeView::suggestionLine(qint64 count)
{
    if (count == 1)
        return QStringLiteral("1 thing worth writing down");
    return QStringLiteral("%1 things worth writing down").arg(count);
}

// A missing info counts as not connected, as does an agent that is installed but not signed in.
bool HomeView::isConnected(const std::optional<CLIInfo> &info)
{
    return info && info->installed && info->authenticated;
}

QString HomeView::usageStatusText(const std::optional<CLIInfo> &info)
{
    if (!isConnected(info))
        return QStringLiteral("NOT CONNECTED");
    // With 1200 tokens and 5 messages today this reads "1200 TOKENS · 5 MSGS".
    return QStringLiteral("%1 TOKENS \u00b7 %2 MSGS").arg(info->tokens_today).arg(info->messages_today);
}

QString HomeView::claudeStatusText(const std::optional<CLIStatusResponse> &status,
                                   const std::optional<UsageProbe::ClaudeUsage> &usage)
{
    // The Claude part of the relay's status, or none when no status has arrived.
    const std::optional<CLIInfo> claude = status ? std::optional<CLIInfo>(status->claude) : std::nullopt;
    // The usage fields are joined as text and used only when Claude is connected and usage has
    // been read; otherwise usageStatusText gives the relay's counts or "NOT CONNECTED".
    if (isConnected(claude) && usage)
        return usage->totalTokens + QStringLiteral(" TOKENS \u00b7 ") + usage->sessions + QStringLiteral(" SESSIONS");
    return usageStatusText(claude);
}

void HomeView::redraw()
{
    // With no AppState a default-constructed snapshot is read instead, so the counts and lists
    // come out empty.
    static const Snapshot none;
    const Snapshot &snapshot = m_app ? m_app->snapshot() : none;
    m_running->setText(QString::number(snapshot.running));
    m_done->setText(QString::number(snapshot.done));

    // Any waiting interrupt shows the alert and the kind box and hides "Nothing waiting on you.";
    // with none it is the other way round.
    const qsizetype waiting = snapshot.interrupts.size();
    m_needInput->setVisible(waiting >= 1);
    m_kindBox->setVisible(waiting >= 1);
    m_nothingWaiting->setVisible(waiting < 1);
    m_needInput->setAlertText(QStringLiteral("%1 need input").arg(waiting));
    // The kind lines are thrown away and rebuilt on every redraw; deleting a label also removes it
    // from m_kindLayout.
    for (QLabel *label : std::as_const(m_kindLabels))
        delete label;
    m_kindLabels.clear();
    for (const QString &line : rows(snapshot.count(InterruptKind::approval), snapshot.count(InterruptKind::question),
                                    snapshot.count(InterruptKind::choice))) {
        // Made without a parent; adding it to m_kindLayout makes it a child of the outlined box.
        QLabel *label = Kit::text(Theme::caps(line), Theme::bodyFont(), Theme::ink());
        label->setObjectName(QStringLiteral("kindLine"));
        label->setContentsMargins(Theme::Spacing::l, Theme::Spacing::s, Theme::Spacing::l, Theme::Spacing::s);
        m_kindLayout->addWidget(label);
        m_kindLabels.append(label);
    }

    // A missing suggestions count is read as 0, which hides the line.
    const bool suggestions = snapshot.openSuggestions.value_or(0) >= 1;
    m_suggestions->setVisible(suggestions);
    m_suggestionsText->setText(Theme::caps(suggestionLine(snapshot.openSuggestions.value_or(0))));

    const std::optional<CLIStatusResponse> status = m_cli ? m_cli->status() : std::nullopt;
    const std::optional<UsageProbe::ClaudeUsage> usage = m_cli ? m_cli->claudeUsage() : std::nullopt;
    const std::optional<CLIInfo> claude = status ? std::optional<CLIInfo>(status->claude) : std::nullopt;
    const std::optional<CLIInfo> codex = status ? std::optional<CLIInfo>(status->codex) : std::nullopt;
    // The prompt's box is hidden only when both agents are connected; one connected agent still
    // leaves it showing.
    m_connectPrompt->parentWidget()->setVisible(!(isConnected(claude) && isConnected(codex)));
    m_claudeRow->setStatus(claudeStatusText(status, usage), isConnected(claude));
    m_codexRow->setStatus(usageStatusText(codex), isConnected(codex));
}
