#include "project/views/IntegrationsView.h"

#include "auth/AuthStore.h"
#include "ui/ActivityIndicator.h"
#include "ui/AlertBoxView.h"
#include "ui/ErrorText.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The connect button: its label on ink (or, once connected, on paper) inside a 1 px ink outline.
class ConnectButton : public PlainButton {
public:
    ConnectButton(const QString &label, bool active, bool connecting, QWidget *parent)
        : PlainButton(parent)
        , m_active(active)
    {
        setFadesWhenDisabled(false);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row()->setContentsMargins(8, 5, 8, 5);
        row()->setSpacing(4);
        const QColor ink = active ? Theme::ink() : Theme::paper();
        if (connecting)
            row()->addWidget(new ActivityIndicator(ink, 10, this), 0, Qt::AlignVCenter);
        QLabel *caption = Kit::text(label, Theme::smallFont(), ink, this);
        caption->setAttribute(Qt::WA_TransparentForMouseEvents);
        row()->addWidget(caption, 0, Qt::AlignVCenter);
        setText(label);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), m_active ? Theme::paper() : Theme::ink());
        painter.setPen(QPen(Theme::ink(), 1));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

private:
    bool m_active;
};

} // namespace

IntegrationsView::IntegrationsView(AuthStore *auth, QWidget *parent)
    : IntegrationsView(auth, Options{}, parent)
{}

IntegrationsView::IntegrationsView(AuthStore *auth, Options options, QWidget *parent)
    : QDialog(parent)
{
    const QPointer<AuthStore> authStore = auth;
    IntegrationsStore::UrlOpener opener = options.openUrl;
    if (!opener)
        opener = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    m_store = new IntegrationsStore([authStore] { return authStore ? authStore->client() : RelayClientPtr(); },
                                    std::move(opener), options.store, this);

    setObjectName(QStringLiteral("integrationsSheet"));
    setWindowTitle(QStringLiteral("Integrations"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(420, 600);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    palette.setColor(QPalette::WindowText, Theme::ink());
    setPalette(palette);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);
    auto *header = new QHBoxLayout();
    header->addWidget(new LabelText(QStringLiteral("integrations"), this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_closeButton = new PlainButton(QStringLiteral("✕"), Theme::bodyFont(), Theme::ink(), this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(m_closeButton, &QAbstractButton::clicked, this, &QDialog::close);
    header->addWidget(m_closeButton, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(8);
    column->addWidget(new RuleView(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setAutoFillBackground(true);
    m_scroll->setPalette(palette);
    column->addWidget(m_scroll, 1);

    connect(m_store, &IntegrationsStore::changed, this, &IntegrationsView::rebuild);
    rebuild();
}

QString IntegrationsView::connectLabel(bool active, bool connecting, const std::optional<QString> &status)
{
    if (active)
        return QStringLiteral("CONNECTED");
    if (connecting)
        return QStringLiteral("…");
    return status ? QStringLiteral("RETRY") : QStringLiteral("CONNECT");
}

QString IntegrationsView::spendText(double usd)
{
    return QStringLiteral("$") + QString::number(usd, 'f', 4);
}

void IntegrationsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;
    m_store->load();
}

void IntegrationsView::rebuild()
{
    const int scrolled = m_scroll->verticalScrollBar() ? m_scroll->verticalScrollBar()->value() : 0;
    auto *content = new QWidget();
    content->setObjectName(QStringLiteral("integrationsContent"));
    content->setAutoFillBackground(true);
    content->setPalette(palette());
    auto *blocks = new QVBoxLayout(content);
    blocks->setContentsMargins(0, 12, 4, 0);
    blocks->setSpacing(16);
    if (m_store->isLoading()) {
        auto *spinnerRow = new QHBoxLayout();
        spinnerRow->setContentsMargins(0, 20, 0, 0);
        spinnerRow->addWidget(new ActivityIndicator(Theme::ink(), 14, content));
        spinnerRow->addStretch(1);
        blocks->addLayout(spinnerRow);
    } else {
        if (m_store->configured()) {
            auto *list = new QWidget(content);
            auto *rows = new QVBoxLayout(list);
            rows->setContentsMargins(0, 0, 0, 0);
            rows->setSpacing(8);
            for (const ComposioToolkit &toolkit : m_store->toolkits())
                rows->addWidget(toolkitRow(toolkit, list));
            blocks->addWidget(list);
        } else {
            blocks->addWidget(notConfiguredCard(content));
        }
        if (m_store->insights())
            blocks->addWidget(insightsCard(*m_store->insights(), content));
    }
    if (m_store->errorMessage()) {
        QLabel *box = Kit::text(Theme::caps(ErrorText::readable(*m_store->errorMessage())), Theme::smallFont(), Theme::ink(), content, Kit::Wrap::Yes);
        box->setObjectName(QStringLiteral("errorBox"));
        box->setMargin(8);
        box->setAutoFillBackground(true);
        QPalette shade = box->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            shade.setColor(group, QPalette::Window, QColor(235, 235, 235));   // ink at 8 % on paper
        box->setPalette(shade);
        blocks->addWidget(box);
    }
    blocks->addStretch(1);
    QWidget *old = m_scroll->takeWidget();
    m_scroll->setWidget(content);
    m_content = content;
    if (old)
        old->deleteLater();
    if (m_scroll->verticalScrollBar())
        m_scroll->verticalScrollBar()->setValue(scrolled);
}

QWidget *IntegrationsView::notConfiguredCard(QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("notConfiguredCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new AlertBoxView(QStringLiteral("integrations unavailable"), false, {}, card));
    column->addWidget(Kit::text(QStringLiteral("Connected apps are not available right now. Try again later."), Theme::bodyFont(), Theme::ink(), card, Kit::Wrap::Yes));
    return card;
}

QWidget *IntegrationsView::toolkitRow(const ComposioToolkit &toolkit, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(QStringLiteral("toolkit:") + toolkit.slug);
    auto *row = new QHBoxLayout();
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(3);
    QLabel *name = Kit::text(Theme::caps(toolkit.name), Theme::bodyFont(), Theme::ink(), box);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name);
    if (!toolkit.description.isEmpty()) {
        QLabel *description = Kit::text(toolkit.description, Theme::smallFont(), Theme::inkAt(0.55), box, Kit::Wrap::Yes);
        description->setObjectName(QStringLiteral("description"));
        description->setMaximumHeight(2 * description->fontMetrics().lineSpacing());
        description->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(description);
    }
    row->addLayout(texts, 1);

    const std::optional<QString> status = m_store->connections().contains(toolkit.slug)
                                              ? std::optional<QString>(m_store->connections().value(toolkit.slug))
                                              : std::nullopt;
    const bool active = status == QStringLiteral("ACTIVE");
    const bool connecting = m_store->connectingToolkit() == toolkit.slug;
    auto *button = new ConnectButton(connectLabel(active, connecting, status), active, connecting, box);
    button->setObjectName(QStringLiteral("connect:") + toolkit.slug);
    button->setEnabled(!active && !connecting);
    const QString slug = toolkit.slug;
    connect(button, &QAbstractButton::clicked, m_store, [store = m_store, slug] { store->connectToolkit(slug); });
    row->addWidget(button, 0, Qt::AlignVCenter);
    box->contentLayout()->addLayout(row);
    return box;
}

QWidget *IntegrationsView::insightsCard(const Insights &insights, QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("insightsCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new LabelText(QStringLiteral("project insights"), card));
    column->addWidget(new RuleView(card));
    column->addSpacing(4);
    QLabel *summary = Kit::text(insights.summary, Theme::bodyFont(), Theme::ink(), card, Kit::Wrap::Yes);
    summary->setObjectName(QStringLiteral("summary"));
    column->addWidget(summary);

    auto *metrics = new QHBoxLayout();
    metrics->setSpacing(8);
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
        stack->setSpacing(2);
        QLabel *shown = Kit::text(value, Theme::mono(13, QFont::Normal), Theme::ink(), metric);
        shown->setObjectName(QStringLiteral("value"));
        stack->addWidget(shown);
        stack->addWidget(Kit::text(label, Theme::smallFont(), Theme::inkAt(0.5), metric));
        metrics->addWidget(metric, 1);
    }
    column->addLayout(metrics);

    for (const InsightSuggestion &suggestion : insights.suggestions) {
        auto *box = new OutlinedBox(nullptr, card);
        box->setObjectName(QStringLiteral("suggestion:") + suggestion.id);
        auto *lines = new QVBoxLayout();
        lines->setContentsMargins(8, 8, 8, 8);
        lines->setSpacing(4);
        auto *titleRow = new QHBoxLayout();
        titleRow->setSpacing(6);
        QLabel *marker = Kit::text(suggestion.priority == QStringLiteral("warning") ? QStringLiteral("!") : QStringLiteral("•"), Theme::bodyFont(), Theme::ink(), box);
        marker->setObjectName(QStringLiteral("marker"));
        titleRow->addWidget(marker, 0, Qt::AlignTop);
        QLabel *title = Kit::text(Theme::caps(suggestion.title), Theme::bodyFont(), Theme::ink(), box, Kit::Wrap::Yes);
        titleRow->addWidget(title, 1);
        lines->addLayout(titleRow);
        lines->addWidget(Kit::text(Theme::caps(suggestion.detail), Theme::smallFont(), Theme::inkAt(0.62), box, Kit::Wrap::Yes));
        lines->addWidget(Kit::text(Theme::caps(suggestion.action), Theme::smallFont(), Theme::ink(), box, Kit::Wrap::Yes));
        box->contentLayout()->addLayout(lines);
        column->addWidget(box);
    }
    return card;
}

PlainButton *IntegrationsView::connectButton(const QString &slug) const
{
    return m_content ? m_content->findChild<PlainButton *>(QStringLiteral("connect:") + slug) : nullptr;
}

QLabel *IntegrationsView::errorBox() const
{
    return m_content ? m_content->findChild<QLabel *>(QStringLiteral("errorBox")) : nullptr;
}
