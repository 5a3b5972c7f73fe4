/*
 * Shows the connected apps the relay offers, one connect button each, a card for when integrations
 * are unavailable, and a project insights card. All of it is drawn from an IntegrationsStore made
 * in the constructor. Each time the store signals a change, refresh redraws from its state, and
 * loading starts at the first show. Toolkit rows are made by a RowList as they come into view, and
 * m_connectButtons holds each made row's connect button at that row's index. When the list itself
 * is unchanged, refresh updates only those buttons. The insights card is kept by KeyedRows, which
 * rebuilds it only when its encoded figures change.
 */
#include "project/views/IntegrationsView.h"

#include "ui/ActivityIndicator.h"
#include "ui/AlertBoxView.h"
#include "ui/ClippedText.h"
#include "ui/ElidedText.h"
#include "ui/ErrorCard.h"
#include "ui/ErrorText.h"
#include "relay/WireCodec.h"
#include "ui/FormParts.h"
#include "ui/KeyedRows.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

// Delegates with default Options: default store options and the system's URL handler.
IntegrationsView::IntegrationsView(ClientSource client, QWidget *parent)
    : IntegrationsView(std::move(client), Options{}, parent)
{}

IntegrationsView::IntegrationsView(ClientSource client, Options options, QWidget *parent)
    : Sheet(QSize(420, 600), QStringLiteral("integrations"), QString(), parent)
{
    IntegrationsStore::UrlOpener opener = options.openUrl;
    // A caller that leaves the opener empty gets QDesktopServices, which opens the URL in the
    // system's default handler.
    if (!opener)
        opener = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    // Parented to the sheet, so Qt deletes the store along with it.
    m_store = new IntegrationsStore(std::move(client), std::move(opener), options.store, this);

    setObjectName(QStringLiteral("integrationsSheet"));
    setWindowTitle(QStringLiteral("Integrations"));
    QWidget *content = this->content();
    body()->setSpacing(Theme::Spacing::xxl);

    // Starts hidden; refresh decides when to show it.
    m_notConfigured = notConfiguredCard(content);
    m_notConfigured->hide();
    body()->addWidget(m_notConfigured);

    m_toolkitRows = new RowList(Theme::Spacing::m, content);
    m_toolkitRows->setObjectName(QStringLiteral("toolkitRows"));
    // A row far out of view goes with its button; it is made again when it comes near.
    m_toolkitRows->forgetDropped(m_connectButtons, this);
    body()->addWidget(m_toolkitRows);

    m_insights = new QWidget(content);
    m_insightsColumn = Form::column(0, m_insights);
    // The insights card lives in its own column, so rebuilding it leaves the toolkit rows alone.
    m_insightRows = std::make_unique<KeyedRows>(m_insightsColumn, m_insights);
    body()->addWidget(m_insights);
    // The stretch keeps the sections at the top when they are shorter than the sheet.
    body()->addStretch(1);

    connect(m_store, &IntegrationsStore::changed, this, &IntegrationsView::refresh);
    // Drawn once now, so the sheet shows the store's initial state before any change arrives.
    refresh();
}

// Precedence runs active, then connecting, then status. Any status other than active gives
// "RETRY", and a toolkit with no status entry gives "CONNECT". For example, (false, false,
// nullopt) gives "CONNECT".
QString IntegrationsView::connectLabel(bool active, bool connecting, const std::optional<QString> &status)
{
    if (active)
        return QStringLiteral("CONNECTED");
    if (connecting)
        return QStringLiteral("…");
    return status ? QStringLiteral("RETRY") : QStringLiteral("CONNECT");
}

// A reason made only of white space counts as none and falls back to the generic text.
QString IntegrationsView::notConfiguredText(const std::optional<QString> &reason)
{
    // The relay's own reason says what to change; trying again later would not help.
    if (reason && !reason->trimmed().isEmpty())
        return ErrorText::readable(*reason);
    return QStringLiteral("Connected apps are not available right now. Try again later.");
}

// Always four decimals: 1.5 gives "$1.5000", and 0.00001 rounds to "$0.0000".
QString IntegrationsView::spendText(double usd)
{
    return QStringLiteral("$") + QString::number(usd, 'f', 4);
}

// Only the first show loads. Hiding and showing the sheet again keeps what is there without asking
// the relay again.
void IntegrationsView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;
    m_store->load();
}

void IntegrationsView::refresh()
{
    const bool loading = m_store->isLoading();
    progress()->setVisible(loading);
    // Hidden while loading, so the unavailable card does not appear before the store knows the
    // answer. Its text is updated even while hidden.
    m_notConfigured->setVisible(!loading && !m_store->configured());
    m_notConfiguredText->setText(notConfiguredText(m_store->notConfiguredReason()));
    // Follows configured alone, so rows already loaded stay visible during a later load.
    m_toolkitRows->setVisible(m_store->configured());
    // isSharedWith compares list storage, not contents. Only a list the store has replaced takes
    // this branch; an equal list in new storage is rebuilt as well.
    if (!m_shownToolkits.isSharedWith(m_store->toolkits())) {
        // A new list: rows are made as they come into view.
        m_shownToolkits = m_store->toolkits();
        // Emptied before the reset, so no index still points at a button of the old rows.
        m_connectButtons.clear();
        m_toolkitRows->reset(int(m_shownToolkits.size()), [this](int index, QWidget *parent) {
            QWidget *row = toolkitRow(m_shownToolkits.at(index), parent);
            // The row's button is found by the "connect:" + slug name that toolkitRow gives it,
            // and is recorded at the row's index.
            RowList::place(m_connectButtons, index, row->findChild<PlainButton *>(QStringLiteral("connect:") + m_shownToolkits.at(index).slug));
            return row;
        });
    } else {
        // The same list: only the connect buttons of the rows made so far change.
        for (qsizetype i = 0; i < m_connectButtons.size(); ++i) {
            if (m_connectButtons.at(i))
                showConnectState(m_connectButtons.at(i), m_shownToolkits.at(i).slug);
        }
    }
    refreshInsights();
    const std::optional<QString> &error = m_store->errorMessage();
    // The error is anchored at the button of the toolkit being connected. It gets no anchor when
    // nothing is connecting or that toolkit's row is not made.
    showError(error, error && m_store->connectingToolkit() ? connectButton(*m_store->connectingToolkit()) : nullptr);
}

IntegrationsView::~IntegrationsView() = default;

void IntegrationsView::refreshInsights()
{
    // Made anew only when the figures change, not at every change of the sheet.
    QList<KeyedRows::Row> rows;
    // While loading, or with no insights, an empty list is given.
    if (!m_store->isLoading() && m_store->insights()) {
        // Copied, so the builder closure keeps its own figures even after the store replaces them.
        const Insights insights = *m_store->insights();
        // The key stays the same and the content is the encoded figures, so any changed field
        // rebuilds the card.
        rows.append({QStringLiteral("insights"), wire::encode(insights),
                     [this, insights](QWidget *parent) { return insightsCard(insights, parent); }});
    }
    m_insightRows->show(rows);
}

// Must run before the first refresh, which writes into m_notConfiguredText.
QWidget *IntegrationsView::notConfiguredCard(QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("notConfiguredCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::Spacing::m);
    column->addWidget(new AlertBoxView(QStringLiteral("integrations unavailable"), false, {}, card));
    // Starts with the generic text; refresh replaces it with the relay's reason once there is one.
    m_notConfiguredText = Kit::text(notConfiguredText(std::nullopt), Theme::bodyFont(), Theme::ink(), card, Kit::Wrap::Yes);
    m_notConfiguredText->setObjectName(QStringLiteral("notConfiguredText"));
    column->addWidget(m_notConfiguredText);
    return card;
}

QWidget *IntegrationsView::toolkitRow(const ComposioToolkit &toolkit, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    // The "toolkit:" and "connect:" names carry the slug so rows and buttons can be found per
    // toolkit.
    box->setObjectName(QStringLiteral("toolkit:") + toolkit.slug);
    auto *row = Form::row(Theme::Spacing::m);
    row->setContentsMargins(Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l);
    auto *texts = Form::column(3);
    texts->addWidget(new ElidedText(Theme::caps(toolkit.name), Theme::bodyFont(), Theme::ink(), box));
    if (!toolkit.description.isEmpty()) {
        // Two lines at most, long words broken anywhere; the whole text in the tooltip.
        auto *description = new ClippedText(Theme::smallFont(), Theme::muted(), 2, box);
        description->setFullText(ErrorText::shortened(toolkit.description));
        description->setObjectName(QStringLiteral("description"));
        texts->addWidget(description);
    }
    row->addLayout(texts, 1);

    // Created without a title; showConnectState sets the title, colours and enabled state.
    auto *button = new PlainButton(QString(), Theme::smallFont(), Theme::ink(), box);
    button->setObjectName(QStringLiteral("connect:") + toolkit.slug);
    // Disabled means connected or connecting, which the fill, label and spinner already show, so
    // fading is turned off.
    button->setFadesWhenDisabled(false);
    button->setOutlined(true);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->row()->setContentsMargins(Theme::Spacing::m, 5, Theme::Spacing::m, 5);
    button->row()->setSpacing(Theme::Spacing::xs);
    // Found later by its "connecting" name; showConnectState expects every connect button to hold
    // one.
    auto *spinner = new ActivityIndicator(Theme::paper(), 10, button);
    spinner->setObjectName(QStringLiteral("connecting"));
    button->row()->insertWidget(0, spinner, 0, Qt::AlignVCenter);
    // The slug is copied, so the click handler does not refer to the toolkit record.
    const QString slug = toolkit.slug;
    // The store is the connection's context and the lambda captures only the store, so a click
    // calls connectToolkit without involving the view.
    connect(button, &QAbstractButton::clicked, m_store, [store = m_store, slug] { store->connectToolkit(slug); });
    showConnectState(button, slug);
    row->addWidget(button, 0, Qt::AlignVCenter);
    box->contentLayout()->addLayout(row);
    return box;
}

// The status is the store's connection entry for the slug, or nothing when there is none.
void IntegrationsView::showConnectState(PlainButton *button, const QString &slug) const
{
    const auto found = m_store->connections().constFind(slug);
    const std::optional<QString> status = found != m_store->connections().cend() ? std::optional<QString>(*found) : std::nullopt;
    // An absent status compares unequal, so a toolkit with no entry is not active.
    const bool active = status == QStringLiteral("ACTIVE");
    const bool connecting = m_store->connectingToolkit() == slug;
    // Ink with its label on paper until connected; then outlined paper with an ink label.
    button->setFill(active ? std::nullopt : std::optional<QColor>(Theme::ink()));
    Kit::setTextColour(button->label(), active ? Theme::ink() : Theme::paper());
    button->setTitle(connectLabel(active, connecting, status));
    // Disabled while active or connecting, so one click starts at most one attempt.
    button->setEnabled(!active && !connecting);
    button->findChild<ActivityIndicator *>(QStringLiteral("connecting"))->setVisible(connecting && !active);
}

// Built whole from one snapshot of the figures; KeyedRows replaces it when they change.
QWidget *IntegrationsView::insightsCard(const Insights &insights, QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("insightsCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::Spacing::m);
    column->addWidget(new LabelText(QStringLiteral("project insights"), card));
    column->addWidget(new RuleView(card));
    column->addSpacing(Theme::Spacing::xs);
    QLabel *summary = Kit::text(insights.summary, Theme::bodyFont(), Theme::ink(), card, Kit::Wrap::Yes);
    summary->setObjectName(QStringLiteral("summary"));
    column->addWidget(summary);

    auto *metrics = new QHBoxLayout();
    metrics->setSpacing(Theme::Spacing::m);
    // Four metrics in a fixed order, each stretched to an equal share of the row.
    const QList<std::pair<QString, QString>> values{
        {QStringLiteral("CONTEXT"), QString::number(insights.context_items)},
        {QStringLiteral("SIGNALS"), QString::number(insights.recent_external_activity)},
        {QStringLiteral("API RUNS"), QString::number(insights.gateway_requests)},
        {QStringLiteral("SPEND"), spendText(insights.gateway_spend_usd)},
    };
    for (const auto &[label, value] : values) {
        auto *metric = new QWidget(card);
        metric->setObjectName(QStringLiteral("metric:") + label);
        auto *stack = new QVBoxLayout(metric);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(Theme::Spacing::xxs);
        QLabel *shown = Kit::text(value, Theme::mono(Theme::FontSize::body, QFont::Normal), Theme::ink(), metric);
        shown->setObjectName(QStringLiteral("value"));
        stack->addWidget(shown);
        stack->addWidget(Kit::text(label, Theme::smallFont(), Theme::faded(), metric));
        metrics->addWidget(metric, 1);
    }
    column->addLayout(metrics);

    for (const InsightSuggestion &suggestion : insights.suggestions) {
        auto *box = new OutlinedBox(nullptr, card);
        // Each suggestion box is named after its id, so its box can be found by that id.
        box->setObjectName(QStringLiteral("suggestion:") + suggestion.id);
        auto *lines = new QVBoxLayout();
        lines->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
        lines->setSpacing(Theme::Spacing::xs);
        auto *titleRow = new QHBoxLayout();
        titleRow->setSpacing(Theme::Spacing::s);
        // Only the priority "warning" gets "!"; any other priority gets a bullet.
        QLabel *marker = Kit::text(suggestion.priority == QStringLiteral("warning") ? QStringLiteral("!") : QStringLiteral("•"), Theme::bodyFont(), Theme::ink(), box);
        marker->setObjectName(QStringLiteral("marker"));
        titleRow->addWidget(marker, 0, Qt::AlignTop);
        QLabel *title = Kit::text(Theme::caps(suggestion.title), Theme::bodyFont(), Theme::ink(), box, Kit::Wrap::Yes);
        titleRow->addWidget(title, 1);
        lines->addLayout(titleRow);
        lines->addWidget(Kit::text(Theme::caps(suggestion.detail), Theme::smallFont(), Theme::muted(), box, Kit::Wrap::Yes));
        lines->addWidget(Kit::text(Theme::caps(suggestion.action), Theme::smallFont(), Theme::ink(), box, Kit::Wrap::Yes));
        box->contentLayout()->addLayout(lines);
        column->addWidget(box);
    }
    return card;
}

// Searches the whole content, so it returns null for a toolkit whose row has not been made or was
// dropped.
PlainButton *IntegrationsView::connectButton(const QString &slug) const
{
    return content()->findChild<PlainButton *>(QStringLiteral("connect:") + slug);
}
