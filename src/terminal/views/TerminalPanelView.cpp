/*
 * Builds the drawer's panel from top to bottom: a header with two tab buttons, a sync badge and a
 * close button, then a spool notice row, a spool error row, a rule, and a stack holding both tabs'
 * terminals. The selected tab lives in m_selectedTab, and setSelectedTab keeps everything else in
 * step with it: the buttons, the stack's top widget, which terminal takes the mouse and the focus,
 * and the badge. It emits selectedTabChanged last. The badge always shows the selected tab's
 * pipeline, and updateBadge rereads that pipeline on each of the four pipeline signals connected
 * here. The sessions object is held through a QPointer, so updateBadge and the destructor do
 * nothing once it is gone.
 */
#include "terminal/views/TerminalPanelView.h"

#include "ui/RuleView.h"
#include "ui/Theme.h"
#include "ui/WrappedText.h"
#include "terminal/views/SyncBadge.h"
#include "terminal/views/TerminalRepresentable.h"
#include "ui/ErrorCard.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/TabButton.h"

#include <QHBoxLayout>
#include <QStackedLayout>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Turns on background filling in the theme's paper colour and returns the widget it was given, so
// it can be applied to a widget just made.
QWidget *paperBackground(QWidget *widget)
{
    widget->setAutoFillBackground(true);
    QPalette colours = widget->palette();
    colours.setColor(QPalette::Window, Theme::paper());
    widget->setPalette(colours);
    return widget;
}

} // namespace

// The close button only calls onClose, and an empty function makes it do nothing; hiding the
// drawer is left to whoever passed it.
TerminalPanelView::TerminalPanelView(TerminalDrawerSessions *sessions, std::function<void()> onClose,
                                     QWidget *parent)
    : QWidget(parent)
    , m_sessions(sessions)
    , m_onClose(std::move(onClose))
{
    paperBackground(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(Theme::Spacing::xl, Theme::Spacing::xl, Theme::Spacing::xl, Theme::Spacing::xl);
    header->setSpacing(0);
    m_claudeButton = new TabButton(rawValue(TerminalTab::claude), this);
    m_claudeButton->setObjectName(QStringLiteral("claudeTab"));
    m_codexButton = new TabButton(rawValue(TerminalTab::codex), this);
    m_codexButton->setObjectName(QStringLiteral("codexTab"));
    m_badge = new SyncBadge(this);
    m_badge->setObjectName(QStringLiteral("syncBadge"));
    m_closeButton = Kit::closeButton(this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    // With no focus policy, a click on the close button does not take the keyboard from the
    // selected terminal.
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    header->addWidget(m_claudeButton);
    header->addSpacing(Theme::Spacing::s);
    header->addWidget(m_codexButton);
    header->addSpacing(Theme::Spacing::s);
    // The stretch pushes the badge and the close button to the right edge, while the tabs stay at
    // the left.
    header->addStretch(1);
    header->addWidget(m_badge, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::l);
    header->addWidget(m_closeButton, 0, Qt::AlignVCenter);
    column->addLayout(header);
    // What an earlier run captured and could not be sent, reported once the recovery has tried;
    // shown once, until the user puts it away.
    auto *spoolNotice = new QWidget(this);
    spoolNotice->setObjectName(QStringLiteral("spoolNotice"));
    auto *noticeRow = new QHBoxLayout(spoolNotice);
    noticeRow->setContentsMargins(Theme::Spacing::xl, 0, Theme::Spacing::xl, Theme::Spacing::m);
    noticeRow->setSpacing(Theme::Spacing::l);
    auto *spoolReport = WrappedText::rowLine(QString(), Theme::ink(), spoolNotice);
    spoolReport->setObjectName(QStringLiteral("spoolReport"));
    PlainButton *dismissReport = Kit::closeButton(spoolNotice);
    dismissReport->setObjectName(QStringLiteral("dismissSpoolReport"));
    dismissReport->setAccessibleName(QStringLiteral("Dismiss"));
    noticeRow->addWidget(spoolReport, 1);
    noticeRow->addWidget(dismissReport, 0, Qt::AlignTop);
    // Dismissing goes through the sessions object; the notice disappears only when showSpoolReport
    // next reads an empty report.
    connect(dismissReport, &QAbstractButton::clicked, sessions, &TerminalDrawerSessions::dismissSpoolReport);
    const auto showSpoolReport = [sessions, spoolNotice, spoolReport] {
        const QString text = sessions->spoolReport();
        spoolReport->setText(text);
        // On empty text the label and the whole notice row, dismiss button included, are hidden,
        // so no empty margin is left.
        spoolReport->setVisible(!text.isEmpty());
        spoolNotice->setVisible(!text.isEmpty());
    };
    // Called once here so the state at construction shows before any change signal arrives.
    showSpoolReport();
    // With spoolNotice as the connection's context, the connection ends when the notice is
    // destroyed, so the lambda never uses its captured pointers after that.
    connect(sessions, &TerminalDrawerSessions::spoolReportChanged, spoolNotice, showSpoolReport);
    column->addWidget(spoolNotice);
    // A spool folder that cannot be used leaves captures in memory only, lost if the application
    // is killed before the relay has them: the user is told, and can mend the folder.
    auto *spoolError = new ErrorCard(this, Theme::Spacing::s);
    spoolError->setObjectName(QStringLiteral("spoolError"));
    const auto showSpoolError = [sessions, spoolError] { spoolError->setMessage(sessions->spoolError()); };
    // Same pattern as the notice: show the current error once, then follow spoolErrorChanged for
    // as long as the card exists.
    showSpoolError();
    connect(sessions, &TerminalDrawerSessions::spoolErrorChanged, spoolError, showSpoolError);
    auto *spoolErrorRow = new QVBoxLayout;
    spoolErrorRow->setContentsMargins(Theme::Spacing::xl, 0, Theme::Spacing::xl, Theme::Spacing::m);
    spoolErrorRow->addWidget(spoolError);
    column->addLayout(spoolErrorRow);
    column->addWidget(new RuleView(this));

    m_terminals = new QStackedWidget(this);
    m_terminals->setObjectName(QStringLiteral("terminals"));
    paperBackground(m_terminals);
    // Both terminals lie on top of each other at full size, the selected one above: a terminal
    // that is not on show still runs, and its child must see the real size from the start.
    qobject_cast<QStackedLayout *>(m_terminals->layout())->setStackingMode(QStackedLayout::StackAll);
    // The first terminal starts active and the second inactive, matching the default
    // m_selectedTab, because the setSelectedTab call in this constructor does not run its body for
    // the default tab.
    m_claudeTerminal = new TerminalRepresentable(sessions->shell(TerminalTab::claude), true, m_terminals);
    m_claudeTerminal->setObjectName(QStringLiteral("claudeTerminal"));
    m_codexTerminal = new TerminalRepresentable(sessions->shell(TerminalTab::codex), false, m_terminals);
    m_codexTerminal->setObjectName(QStringLiteral("codexTerminal"));
    m_terminals->addWidget(m_claudeTerminal);
    m_terminals->addWidget(m_codexTerminal);
    m_terminals->setCurrentWidget(m_claudeTerminal);
    // The terminal beneath is made transparent to the mouse, as setSelectedTab does for whichever
    // tab is not selected.
    m_codexTerminal->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    column->addWidget(m_terminals, 1);

    // Ctrl+Page Down and Ctrl+Page Up switch tabs, as in the usual terminal programs (the terminal
    // leaves these two keys to the window).
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_PageDown), QKeySequence(Qt::CTRL | Qt::Key_PageUp)}) {
        auto *shortcut = new QShortcut(keys, this);
        // The shortcuts work only while focus is inside this panel, such as in a terminal, so the
        // same keys elsewhere in the application are untouched.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Both keys do the same thing: with two tabs, either one toggles to the other.
            setSelectedTab(m_selectedTab == TerminalTab::claude ? TerminalTab::codex : TerminalTab::claude);
        });
    }
    m_claudeButton->setToolTip(QStringLiteral("Ctrl+Page Up / Ctrl+Page Down switch tabs"));
    // Both buttons show the same hint.
    m_codexButton->setToolTip(m_claudeButton->toolTip());
    connect(m_claudeButton, &QAbstractButton::clicked, this, [this] { setSelectedTab(TerminalTab::claude); });
    connect(m_codexButton, &QAbstractButton::clicked, this, [this] { setSelectedTab(TerminalTab::codex); });
    connect(m_closeButton, &QAbstractButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    // Every tab's pipeline is connected, not only the selected one's, because updateBadge reads
    // whichever tab is selected when it runs; a signal from the other tab just sets the same state
    // again.
    for (const TerminalTab tab : allTerminalTabs()) {
        const TerminalPipeline *pipeline = sessions->pipeline(tab).get();
        connect(pipeline, &TerminalPipeline::sessionIdChanged, this, &TerminalPanelView::updateBadge);
        connect(pipeline, &TerminalPipeline::lastErrorChanged, this, &TerminalPanelView::updateBadge);
        connect(pipeline, &TerminalPipeline::droppedBytesChanged, this, &TerminalPanelView::updateBadge);
        connect(pipeline, &TerminalPipeline::syncedChanged, this, &TerminalPanelView::updateBadge);
    }
    // Set directly, because setSelectedTab returns early for the tab that is already selected.
    m_claudeButton->setSelected(true);
    updateBadge();
}

// The terminals' views go with the panel; the terminals themselves stay with their owner.
TerminalPanelView::~TerminalPanelView()
{
    // A pipeline that reports meanwhile must not reach the badge, which the base class deletes
    // before this object is gone.
    if (m_sessions) {
        // Only connections from the pipelines to this view are cut; other receivers of the
        // pipelines keep theirs.
        for (const TerminalTab tab : allTerminalTabs())
            disconnect(m_sessions->pipeline(tab).get(), nullptr, this, nullptr);
    }
}

void TerminalPanelView::setSelectedTab(TerminalTab tab)
{
    // Reselecting the same tab changes nothing and emits no signal.
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    m_claudeButton->setSelected(tab == TerminalTab::claude);
    m_codexButton->setSelected(tab == TerminalTab::codex);
    m_terminals->setCurrentWidget(terminal(tab));
    // Exactly one terminal, the selected one, gets mouse events and is marked active, and being
    // active is what gives it the keyboard once its window is visible.
    for (TerminalRepresentable *each : {m_claudeTerminal, m_codexTerminal}) {
        const bool selected = each == terminal(tab);
        each->setAttribute(Qt::WA_TransparentForMouseEvents, !selected);
        each->setActive(selected);
    }
    updateBadge();
    // Emitted only after the buttons, stack, terminals and badge all agree on the new tab.
    Q_EMIT selectedTabChanged();
}

TerminalRepresentable *TerminalPanelView::terminal(TerminalTab tab) const
{
    // Any tab other than the first maps to the second terminal.
    return tab == TerminalTab::claude ? m_claudeTerminal : m_codexTerminal;
}

void TerminalPanelView::updateBadge()
{
    // Once the sessions object is gone, the badge keeps the last state it was given.
    if (!m_sessions)
        return;
    const TerminalPipelinePtr &selected = m_sessions->pipeline(m_selectedTab);
    m_badge->setState(selected->sessionId(), selected->lastError(), selected->droppedBytes(), selected->isSynced());
}
