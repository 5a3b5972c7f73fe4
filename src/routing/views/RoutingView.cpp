/*
 * Builds the model router sheet: gateway activity tiles, suggestions, policy, spend budgets, a
 * route preview form, the decision, recent runs and the model lanes, all laid out once in the
 * constructor. The sheet owns a RouterConsoleStore, parented to it, and every section reads from
 * it. Store signals drive the refresh methods, which hand lists of keyed rows (key, content bytes,
 * builder) to KeyedRows::show. The store loads on the first show. User edits either go through
 * store setters or are written straight into the store's preview fields, and refreshProgress keeps
 * the busy and enabled states in line. Each action button records itself in m_errorNear before
 * calling the store, so refreshError shows a later error next to the button that caused it.
 */
#include "routing/views/RoutingView.h"

#include "routing/Numbers.h"
#include "routing/RouterTexts.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/DropDown.h"
#include "ui/ElidedText.h"
#include "ui/InkButton.h"
#include "ui/KeyedRows.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/RowList.h"
#include "ui/RuleView.h"
#include "ui/SegmentedPicker.h"
#include "ui/Badge.h"
#include "ui/FormParts.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

using Form::column;
using Form::row;

/// A budget's utilization: a track at 12% ink and an ink fill from the left, never outside it.
class UtilizationBar : public QWidget {
public:
    // The fill is a fraction of the bar's width and is painted as given. The bar itself does no
    // clamping, so staying inside the track depends on the caller's value.
    UtilizationBar(double fill, QWidget *parent)
        : QWidget(parent)
        , m_fill(fill)
    {
        // The height is fixed at 4 pixels and the width expands, so the bar spans its budget row
        // whatever the sheet's width.
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The whole rect is painted as track first, so the part beyond the fill keeps the track
        // colour.
        painter.fillRect(rect(), Theme::track());
        // The fill starts at the left edge. For example, m_fill 0.25 on a 400-pixel-wide bar
        // paints pixels 0 to 100 in ink, and 0 paints no ink at all.
        painter.fillRect(QRectF(0, 0, width() * m_fill, height()), Theme::ink());
    }

private:
    // The fraction of the width painted in ink, fixed for the bar's life. A new value means a new
    // bar, built by the budget row's builder.
    double m_fill;
};

} // namespace

// The order matters: sections are built top to bottom first, then the store signals are connected,
// and then every refresh runs once. The refreshes dereference widgets made by the builders, such
// as m_partition and m_previewButton, so they must not run before them.
RoutingView::RoutingView(ClientSource clientSource, QWidget *parent)
    : Sheet(QSize(600, 720), QStringLiteral("model router"), QString(), parent)
    , m_store(new RouterConsoleStore(std::move(clientSource), this))
{
    setObjectName(QStringLiteral("routingView"));
    setWindowTitle(QStringLiteral("Model router"));
    QWidget *content = this->content();
    QVBoxLayout *sections = body();
    sections->setSpacing(18);

    buildOverview(sections);

    // The suggestions box is hidden by refreshSuggestions whenever the store has no lines, so an
    // empty box never shows.
    auto *suggestions = new Kit::TintedBox(Theme::wash, 9, content);
    m_suggestions = suggestions;
    QVBoxLayout *suggestionColumn = suggestions->contentLayout();
    suggestionColumn->setSpacing(7);
    suggestionColumn->addWidget(new LabelText(QStringLiteral("smart suggestions"), m_suggestions));
    m_suggestionRows = column(7);
    suggestionColumn->addLayout(m_suggestionRows);
    // The suggestion rows live in their own column inside the box, and row widgets are parented to
    // the box.
    m_suggestionList = std::make_unique<KeyedRows>(m_suggestionRows, m_suggestions);
    sections->addWidget(m_suggestions);

    buildPolicy(sections);
    buildBudgets(sections);
    buildRequest(sections);

    // The decision section holds only keyed rows; refreshDecision hides it entirely while the
    // store has no decision.
    m_decision = new QWidget(content);
    m_decisionRows = column(Theme::Spacing::m, m_decision);
    m_decisionList = std::make_unique<KeyedRows>(m_decisionRows, m_decision);
    sections->addWidget(m_decision);

    auto *runs = new QWidget(content);
    auto *runsColumn = column(7, runs);
    runsColumn->addWidget(new LabelText(QStringLiteral("recent gateway runs"), runs));
    m_generationRows = column(7);
    runsColumn->addLayout(m_generationRows);
    // refreshGenerations fills these rows, at most six of them, or a single placeholder when there
    // are none.
    m_generationList = std::make_unique<KeyedRows>(m_generationRows, runs);
    // This note stays below the run rows whatever their number, because the rows go into the
    // column added above it.
    runsColumn->addWidget(Kit::text(QStringLiteral("PROMPTS AND OUTPUTS ARE NEVER STORED IN THIS LEDGER."), Theme::smallFont(), Theme::faded(), runs));
    sections->addWidget(runs);

    auto *lanes = new QWidget(content);
    auto *lanesColumn = column(7, lanes);
    // The lanes title starts empty; refreshLanes sets it from the catalog.
    m_lanesTitle = new LabelText(QString(), lanes);
    lanesColumn->addWidget(m_lanesTitle);
    m_laneRows = new RowList(7, lanes);
    m_laneRows->setObjectName(QStringLiteral("laneRows"));
    // Rows are made as they come into view, each from the store's catalog when made; a catalog read
    // again patches the rows that changed.
    m_laneRows->follow(m_store, int(m_store->models().size()),
                       [this](int index, QWidget *parent) { return laneRow(m_store->models().at(index), parent); });
    lanesColumn->addWidget(m_laneRows);
    lanesColumn->addWidget(Kit::text(QStringLiteral("CLI lanes use your Claude/Codex subscription in a real terminal. API "
                                                    "lanes are separate and configured on the relay; credentials never "
                                                    "reach this app."), Theme::smallFont(), Theme::faded(), lanes, Kit::Wrap::Yes));
    sections->addWidget(lanes);

    sections->addStretch(1);

    // A catalog change refreshes the overview, the suggestions and the lanes title. The lane rows
    // are not rebuilt here because they follow the store on their own.
    connect(m_store, &RouterConsoleStore::catalogChanged, this, [this] {
        refreshOverview();
        refreshSuggestions();
        refreshLanes();
    });
    // Suggestions are refreshed on catalog, usage and budget changes alike, so any of the three
    // can change them.
    connect(m_store, &RouterConsoleStore::usageChanged, this, [this] {
        refreshOverview();
        refreshSuggestions();
    });
    connect(m_store, &RouterConsoleStore::budgetsChanged, this, [this] {
        refreshBudgets();
        refreshSuggestions();
    });
    // The remaining signals each map to one section's refresh.
    connect(m_store, &RouterConsoleStore::generationsChanged, this, &RoutingView::refreshGenerations);
    connect(m_store, &RouterConsoleStore::policyFieldsChanged, this, &RoutingView::refreshPolicy);
    connect(m_store, &RouterConsoleStore::decisionChanged, this, &RoutingView::refreshDecision);
    connect(m_store, &RouterConsoleStore::progressChanged, this, &RoutingView::refreshProgress);
    connect(m_store, &RouterConsoleStore::errorMessageChanged, this, &RoutingView::refreshError);

    // This first pass shows the store's state before any load: empty lists, default policy and
    // disabled buttons where the store says so.
    refreshOverview();
    refreshSuggestions();
    refreshPolicy();
    refreshBudgets();
    refreshDecision();
    refreshGenerations();
    refreshLanes();
    refreshProgress();
    refreshError();
}

RoutingView::~RoutingView() = default;

// The store loads only once per sheet. m_loadStarted stops a second load when the sheet is hidden
// and shown again.
void RoutingView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loadStarted) {
        m_loadStarted = true;
        m_store->load();
    }
}

// The tiles sit in a single row inside an outlined box; refreshOverview fills them.
void RoutingView::buildOverview(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    auto *layout = column(Theme::Spacing::m, section);
    layout->addWidget(new LabelText(QStringLiteral("gateway activity"), section));
    auto *tilesBox = new OutlinedBox(nullptr, section);
    m_tiles = tilesBox;
    m_tiles->setObjectName(QStringLiteral("tiles"));
    auto *tiles = row(0);
    // An empty alignment lets the tile row fill the box instead of being pinned to one side.
    tilesBox->contentLayout()->setAlignment(Qt::Alignment());
    tilesBox->contentLayout()->addLayout(tiles);
    m_tileRows = std::make_unique<KeyedRows>(tiles, m_tiles, 1);
    layout->addWidget(m_tiles);
    sections->addWidget(section);
}

// Each tile is keyed by its label and carries only its value as content, so a tile is rebuilt when
// its value changes and left alone otherwise. The builder captures its own copy of the tile.
void RoutingView::refreshOverview()
{
    QList<KeyedRows::Row> rows;
    for (const routing::OverviewTile &tile : routing::overviewTiles(m_store->usage(), m_store->models())) {
        rows.append({tile.label, KeyedRows::contentOf({tile.value}), [tile](QWidget *parent) {
                         auto *box = new QWidget(parent);
                         auto *layout = column(3, box);
                         // These margins apply to each tile box, giving the value and label some
                         // room inside the outlined row.
                         layout->setContentsMargins(Theme::Spacing::l, 9, Theme::Spacing::s, 9);
                         layout->addWidget(Kit::text(tile.value, Theme::mono(Theme::FontSize::heading, QFont::Bold),
                                                     Theme::ink(), box));
                         layout->addWidget(Kit::text(tile.label, Theme::smallFont(), Theme::muted(), box));
                         return box;
                     }});
    }
    m_tileRows->show(rows);
}

// Each suggestion is keyed by its own text and carries empty content, so an edited line appears as
// a new row and the old one goes away.
void RoutingView::refreshSuggestions()
{
    const QStringList lines = m_store->suggestions();
    QList<KeyedRows::Row> rows;
    for (const QString &line : lines) {
        rows.append({line, QByteArray(), [line](QWidget *parent) {
                         auto *entry = new QWidget(parent);
                         auto *lineRow = row(7);
                         entry->setLayout(lineRow);
                         lineRow->addWidget(Kit::text(QStringLiteral("→"), Theme::bodyFont(), Theme::ink(), entry), 0, Qt::AlignTop);
                         // The text is upper-cased for display only; the key stays the store's
                         // original line.
                         lineRow->addWidget(Kit::text(line.toUpper(), Theme::smallFont(), Theme::soft(), entry, Kit::Wrap::Yes), 1,
                                            Qt::AlignTop);
                         return entry;
                     }});
    }
    m_suggestionList->show(rows);
    // The box is hidden after the rows are set, so the box is not left showing empty when the list
    // becomes empty.
    m_suggestions->setVisible(!lines.isEmpty());
}

// The policy section holds the strategy picker, the fallback toggle with its stepper and the
// per-request cost cap, each writing to the store.
void RoutingView::buildPolicy(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("policySection"));
    auto *layout = column(Theme::Spacing::m, section);
    layout->addWidget(new LabelText(QStringLiteral("policy"), section));
    QList<QPair<QString, QString>> segments;
    for (const QString &strategy : RouterConsoleStore::strategies)
        segments.append({strategy.toUpper(), strategy});
    m_strategy = new SegmentedPicker(segments, section);
    m_strategy->setAccessibleName(QStringLiteral("Strategy"));
    connect(m_strategy, &SegmentedPicker::valueChanged, this, [this](const QString &value) { m_store->setStrategy(value); });
    layout->addWidget(m_strategy);

    auto *fallbackRow = row(Theme::Spacing::s);
    m_fallbacks = Kit::checkBox(QStringLiteral("FALLBACKS"), section);
    m_fallbacks->setFont(Theme::bodyFont());
    // The toggle writes to the store and then refreshes at once, so the stepper and count label
    // enable or disable without waiting for a signal.
    connect(m_fallbacks, &QCheckBox::toggled, this, [this](bool on) {
        m_store->setFallbackEnabled(on);
        refreshPolicy();
    });
    fallbackRow->addWidget(m_fallbacks);
    fallbackRow->addStretch(1);
    m_maxFallbacks = Kit::text(QString(), Theme::smallFont(), Theme::ink(), section);
    m_maxFallbacks->setObjectName(QStringLiteral("maxFallbacks"));
    fallbackRow->addWidget(m_maxFallbacks);
    m_fewer = Kit::outlinedButton(QStringLiteral("−"), section, Theme::bodyFont());
    m_more = Kit::outlinedButton(QStringLiteral("+"), section, Theme::bodyFont());
    // The stepper keeps the count within 0 to 5; a count the relay sent outside it steps back in.
    connect(m_fewer, &QAbstractButton::clicked, this, [this] {
        const qint64 count = m_store->policyFields().maxFallbacks;
        // The new count is computed from the store's value, not from the label. For example, a
        // relay count of 7 steps down to clamp(6, 0, 5) = 5, and 0 stays 0, because -1 clamps back
        // up.
        m_store->setMaxFallbacks(std::clamp<qint64>(count - 1, 0, 5));
        refreshPolicy();
    });
    connect(m_more, &QAbstractButton::clicked, this, [this] {
        const qint64 count = m_store->policyFields().maxFallbacks;
        // Likewise, a count of -2 steps up to clamp(-1, 0, 5) = 0, and 5 stays 5.
        m_store->setMaxFallbacks(std::clamp<qint64>(count + 1, 0, 5));
        refreshPolicy();
    });
    fallbackRow->addWidget(m_fewer);
    fallbackRow->addWidget(m_more);
    layout->addLayout(fallbackRow);

    auto *capRow = row(Theme::Spacing::m);
    capRow->addWidget(new LabelText(QStringLiteral("per-request cap $ (optional)"), section));
    // The cap is kept as raw text; the field passes it to the store unparsed, and an empty field
    // means no cap.
    m_maxCost = Kit::textField(QStringLiteral("0.05"), QString(), section);
    m_maxCost->setObjectName(QStringLiteral("maxCost"));
    m_maxCost->setFixedWidth(100);
    // textEdited fires only for user edits, not for setText, so refreshPolicy writing the field
    // does not feed back into the store.
    connect(m_maxCost, &QLineEdit::textEdited, this, [this](const QString &text) { m_store->setMaxCost(text); });
    capRow->addWidget(m_maxCost);
    capRow->addStretch(1);
    layout->addLayout(capRow);
    sections->addWidget(section);
}

// Copies the store's policy onto the widgets. It runs both after store signals and directly after
// the fallback toggle and the stepper buttons.
void RoutingView::refreshPolicy()
{
    const routing::PolicyFields &policy = m_store->policyFields();
    m_strategy->setValue(policy.strategy);
    // The blocker keeps setChecked from firing toggled, which would call setFallbackEnabled and
    // then refreshPolicy again.
    const QSignalBlocker blockFallbacks(m_fallbacks);
    m_fallbacks->setChecked(policy.fallbackEnabled);
    m_maxFallbacks->setText(QString::number(policy.maxFallbacks) + QStringLiteral(" MAX"));
    // The stepper follows the same 0 to 5 range as the clamp. For example, at 5 only the minus
    // button is enabled, at 0 only plus, and with fallbacks off both buttons and the count are
    // disabled.
    m_fewer->setEnabled(policy.fallbackEnabled && policy.maxFallbacks > 0);
    m_more->setEnabled(policy.fallbackEnabled && policy.maxFallbacks < 5);
    m_maxFallbacks->setEnabled(policy.fallbackEnabled);
    // The text is written only when it differs, so the user's cursor is not jumped to the end
    // while they type the same value the store echoes back.
    if (m_maxCost->text() != policy.maxCost)
        m_maxCost->setText(policy.maxCost);
}

// The budget form starts from the store's current period and limit, so text already typed survives
// a rebuild of the sheet's widgets from the same store.
void RoutingView::buildBudgets(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("budgetSection"));
    auto *layout = column(Theme::Spacing::m, section);
    layout->addWidget(new LabelText(QStringLiteral("hard spend budgets"), section));
    m_budgetRows = column(Theme::Spacing::m);
    layout->addLayout(m_budgetRows);
    m_budgetList = std::make_unique<KeyedRows>(m_budgetRows, section);

    auto *form = row(Theme::Spacing::m);
    m_budgetPeriod = new DropDown(RouterConsoleStore::budgetPeriods, m_store->budgetPeriod(), section);
    m_budgetPeriod->setObjectName(QStringLiteral("budgetPeriod"));
    m_budgetPeriod->setAccessibleName(QStringLiteral("Period"));
    // The dropdown passes its value, not its index, to the store.
    connect(m_budgetPeriod, &DropDown::currentIndexChanged, this,
            [this] { m_store->setBudgetPeriod(m_budgetPeriod->value()); });
    form->addWidget(m_budgetPeriod);
    m_budgetLimit = Kit::textField(QStringLiteral("USD"), QString(), section);
    m_budgetLimit->setObjectName(QStringLiteral("budgetLimit"));
    m_budgetLimit->setFixedWidth(90);
    m_budgetLimit->setText(m_store->budgetLimit());
    connect(m_budgetLimit, &QLineEdit::textEdited, this, [this](const QString &text) { m_store->setBudgetLimit(text); });
    form->addWidget(m_budgetLimit);
    m_budgetButton = Kit::outlinedButton(QStringLiteral("SET LIMIT"), section, Theme::smallFont());
    m_budgetButton->setObjectName(QStringLiteral("budgetButton"));
    // m_errorNear is set before saveBudget so that an error raised by the save is placed next to
    // SET LIMIT.
    connect(m_budgetButton, &QAbstractButton::clicked, this, [this] {
        m_errorNear = m_budgetButton;
        m_store->saveBudget();
    });
    form->addWidget(m_budgetButton);
    form->addStretch(1);
    layout->addLayout(form);
    layout->addWidget(Kit::text(QStringLiteral("Account and project limits are enforced before every provider attempt, "
                                               "including fallbacks."), Theme::smallFont(), Theme::faded(), section, Kit::Wrap::Yes));
    sections->addWidget(section);
}

// Budgets are keyed by id. Their content is the title, the amounts and the fill as text, so a
// change to any of the three rebuilds that budget's row, and the bar is never repainted in place.
void RoutingView::refreshBudgets()
{
    QList<KeyedRows::Row> rows;
    for (const RouterBudget &budget : m_store->budgets()) {
        const QString title = routing::budgetTitle(budget);
        const QString amounts = routing::budgetAmounts(budget);
        // The fill is derived from the raw utilization by routing::budgetFill before it reaches
        // the bar.
        const double fill = routing::budgetFill(budget.utilization);
        rows.append({budget.id(), KeyedRows::contentOf({title, amounts, QString::number(fill)}),
                     [title, amounts, fill](QWidget *parent) {
                         auto *entry = new QWidget(parent);
                         auto *layout = column(Theme::Spacing::xs, entry);
                         auto *line = row(Theme::Spacing::m);
                         line->addWidget(Kit::text(title, Theme::bodyFont(), Theme::ink(), entry));
                         line->addStretch(1);
                         line->addWidget(Kit::text(amounts, Theme::smallFont(), Theme::ink(), entry));
                         layout->addLayout(line);
                         layout->addWidget(new UtilizationBar(fill, entry));
                         return entry;
                     }});
    }
    m_budgetList->show(rows);
}

// The preview form is made of pickers and fields, each bound through a member pointer to one
// string in the store's preview fields.
void RoutingView::buildRequest(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("requestSection"));
    auto *layout = column(Theme::Spacing::m, section);
    layout->addWidget(new LabelText(QStringLiteral("route preview"), section));
    layout->addWidget(new RuleView(section));
    // This reference is used only to read the initial tool-call state; the lambdas call
    // previewFields() again each time instead of holding it.
    routing::PreviewFields &fields = m_store->previewFields();

    // The member pointer picks which PreviewFields string the dropdown starts from and writes to.
    // Writes go straight into the store's fields, and refreshProgress follows because the provider
    // sort and the channel gate the partition picker and the tool-call box.
    auto addPicker = [this, section](QHBoxLayout *line, const QString &title, const QStringList &values,
                                     QString routing::PreviewFields::*member) -> DropDown * {
        auto *box = new DropDown(values, m_store->previewFields().*member, section);
        connect(box, &DropDown::currentIndexChanged, this, [this, box, member] {
            m_store->previewFields().*member = box->value();
            refreshProgress();
        });
        line->addWidget(Kit::labelled(title, box, section), 1);
        return box;
    };
    // The text fields write straight into the preview fields on user edits only. No refresh
    // follows, since none of them gates another widget.
    auto addField = [this, section](QHBoxLayout *line, const QString &title, const QString &placeholder,
                                    QString routing::PreviewFields::*member) {
        QLineEdit *edit = Kit::textField(placeholder, QString(), section);
        edit->setText(m_store->previewFields().*member);
        connect(edit, &QLineEdit::textEdited, this,
                [this, member](const QString &text) { m_store->previewFields().*member = text; });
        line->addWidget(Kit::labelled(title, edit, section), 1);
    };

    auto *first = row(Theme::Spacing::l);
    addPicker(first, QStringLiteral("TASK"), RouterConsoleStore::tasks, &routing::PreviewFields::task);
    addPicker(first, QStringLiteral("CHANNEL"), RouterConsoleStore::channels, &routing::PreviewFields::channel);
    layout->addLayout(first);
    auto *second = row(Theme::Spacing::l);
    addField(second, QStringLiteral("INPUT TOKENS"), QStringLiteral("0"), &routing::PreviewFields::inputTokens);
    addField(second, QStringLiteral("OUTPUT TOKENS"), QStringLiteral("0"), &routing::PreviewFields::outputTokens);
    addField(second, QStringLiteral("LATENCY MS"), QStringLiteral("optional"), &routing::PreviewFields::latencyBudget);
    layout->addLayout(second);
    auto *third = row(Theme::Spacing::l);
    addPicker(third, QStringLiteral("PROVIDER SORT"), RouterConsoleStore::providerSorts, &routing::PreviewFields::providerSort);
    // The partition picker is kept so that refreshProgress can disable it while the provider sort
    // is "router".
    m_partition = addPicker(third, QStringLiteral("MODEL PARTITION"), RouterConsoleStore::partitions,
                            &routing::PreviewFields::sortPartition);
    layout->addLayout(third);
    auto *fourth = row(Theme::Spacing::l);
    addField(fourth, QStringLiteral("P50 MAX LATENCY SEC"), QStringLiteral("soft preference"),
             &routing::PreviewFields::preferredLatency);
    addField(fourth, QStringLiteral("P50 MIN TOKENS / SEC"), QStringLiteral("soft preference"),
             &routing::PreviewFields::preferredThroughput);
    layout->addLayout(fourth);

    m_toolCall = Kit::checkBox(QStringLiteral("SIMULATE TOOL-CALL REQUEST"), section);
    m_toolCall->setChecked(fields.previewToolCall);
    // The tool-call box also writes into the preview fields without a refresh, as the text fields
    // do.
    connect(m_toolCall, &QCheckBox::toggled, this, [this](bool on) { m_store->previewFields().previewToolCall = on; });
    layout->addWidget(m_toolCall);
    layout->addWidget(Kit::text(QStringLiteral("TOOL REQUESTS USE LOCAL VEDI DODUZA: SCHEMA VALIDITY AND RECENT THROUGHPUT "
                                               "REORDER ENDPOINTS SERVING THE SAME MODEL. EXPLICIT PRICE SORTING OPTS OUT. "
                                               "HARD SAFETY FILTERS ALWAYS WIN."), Theme::smallFont(), Theme::faded(), section, Kit::Wrap::Yes));
    m_previewButton = new InkButton(QStringLiteral("PREVIEW & SAVE POLICY"), section);
    m_previewButton->setObjectName(QStringLiteral("previewButton"));
    m_previewButton->setFont(Theme::bodyFont());
    // The preview button records itself as the error anchor before the store starts the preview.
    connect(m_previewButton, &QAbstractButton::clicked, this, [this] {
        m_errorNear = m_previewButton;
        m_store->preview();
    });
    layout->addWidget(m_previewButton);
    sections->addWidget(section);
}

// With no decision, the section is hidden and an empty list is shown, which clears any earlier
// cards.
void RoutingView::refreshDecision()
{
    const std::optional<RouteDecision> &decision = m_store->decision();
    m_decision->setVisible(decision.has_value());
    QList<KeyedRows::Row> rows;
    if (decision) {
        // The title is a keyed row with fixed key and no content, so it stays the same widget from
        // one decision to the next.
        rows.append({QStringLiteral("title"), QByteArray(),
                     [](QWidget *parent) { return new LabelText(QStringLiteral("decision"), parent); }});
        // Cards are keyed by their label, such as PRIMARY or FALLBACK 2, not by model. A new
        // decision with another model in the same place rebuilds that card because its content
        // bytes differ.
        auto addCard = [&rows](const RouteCandidate &candidate, const QString &label) {
            const QString name = candidate.model.display_name.toUpper();
            const QString score = routing::candidateScore(candidate.score);
            const QString reasons = routing::candidateReasons(candidate);
            rows.append({label, KeyedRows::contentOf({name, score, reasons}), [label, name, score, reasons](QWidget *parent) {
                             auto *card = new OutlinedBox(nullptr, parent);
                             QVBoxLayout *layout = card->contentLayout();
                             layout->setAlignment(Qt::Alignment());
                             layout->setSpacing(5);
                             layout->setContentsMargins(9, 9, 9, 9);
                             auto *line = row(Theme::Spacing::m);
                             line->addWidget(Kit::badge(label, true, card));
                             line->addWidget(new ElidedText(name, Theme::bodyFont(), Theme::ink(), card), 1);
                             line->addWidget(Kit::text(score, Theme::smallFont(), Theme::ink(), card));
                             layout->addLayout(line);
                             layout->addWidget(Kit::text(reasons, Theme::smallFont(), Theme::muted(), card, Kit::Wrap::Yes));
                             return card;
                         }});
        };
        addCard(decision->primary, QStringLiteral("PRIMARY"));
        for (qsizetype i = 0; i < decision->fallbacks.size(); ++i)
            addCard(decision->fallbacks[i], QStringLiteral("FALLBACK ") + QString::number(i + 1));
        if (!decision->rejected.isEmpty()) {
            // The rejections share one row keyed "rejected", whose content is the title plus every
            // line, so any change to them rebuilds the group, collapsed again.
            const QString title = routing::rejectedTitle(*decision);
            QStringList lines;
            for (const RouteRejection &rejection : decision->rejected)
                lines << routing::rejectionLine(rejection);
            // The same rejections keep their group, open or closed as the user left it.
            rows.append({QStringLiteral("rejected"), KeyedRows::contentOf(QStringList{title} + lines), [title, lines](QWidget *parent) {
                             auto *group = new QWidget(parent);
                             auto *layout = column(0, group);
                             auto *toggle = Kit::smallButton(QStringLiteral("▸ ") + title, group);
                             toggle->setObjectName(QStringLiteral("rejectedToggle"));
                             layout->addWidget(toggle, 0, Qt::AlignLeft);
                             auto *shown = new QWidget(group);
                             auto *linesLayout = column(5, shown);
                             linesLayout->setContentsMargins(0, Theme::Spacing::s, 0, 0);
                             for (const QString &line : lines)
                                 linesLayout->addWidget(Kit::text(line, Theme::smallFont(), Theme::muted(), shown, Kit::Wrap::Yes));
                             shown->hide();   // collapsed when first shown
                             layout->addWidget(shown);
                             // The toggle flips the lines and swaps the arrow in its title. The
                             // group is the connection's context, so the connection ends with the
                             // group.
                             QObject::connect(toggle, &QAbstractButton::clicked, group, [toggle, shown, title] {
                                 shown->setVisible(!shown->isVisible());
                                 toggle->setTitle((shown->isVisible() ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + title);
                             });
                             return group;
                         }});
        }
    }
    m_decisionList->show(rows);
}

// An empty ledger shows one "none" placeholder row. Since the loop then adds nothing, the
// placeholder and the runs never show together.
void RoutingView::refreshGenerations()
{
    const QList<RouterGeneration> &generations = m_store->generations();
    QList<KeyedRows::Row> rows;
    if (generations.isEmpty()) {
        rows.append({QStringLiteral("none"), QByteArray(), [](QWidget *parent) {
                         return Kit::text(QStringLiteral("NO API GENERATIONS RECORDED"), Theme::smallFont(), Theme::faded(), parent);
                     }});
    }
    // Only the first six runs are shown. For example, with 10 runs indexes 0 to 5 become rows, and
    // with 3 runs all three do.
    for (qsizetype i = 0; i < std::min<qsizetype>(6, generations.size()); ++i) {
        const RouterGeneration &generation = generations[i];
        // Only the exact status "succeeded" marks the dot as a success; any other status,
        // including an empty one, shows as not succeeded.
        const bool succeeded = generation.status == QLatin1String("succeeded");
        const QString title = routing::generationTitle(generation);
        const QString detail = routing::generationDetail(generation);
        const QString cost = routing::generationCost(generation);
        // Runs are keyed by id. The success flag is part of the content, so a run that changes
        // status is rebuilt.
        rows.append({generation.id, KeyedRows::contentOf({title, detail, cost, QString::number(succeeded)}),
                     [succeeded, title, detail, cost](QWidget *parent) {
                         auto *entry = new QWidget(parent);
                         auto *line = row(7);
                         entry->setLayout(line);
                         line->addWidget(new DotMark(7, succeeded, entry), 0, Qt::AlignVCenter);
                         auto *texts = column(Theme::Spacing::xxs);
                         texts->addWidget(new ElidedText(title, Theme::bodyFont(), Theme::ink(), entry));
                         texts->addWidget(new ElidedText(detail, Theme::smallFont(), Theme::faded(), entry));
                         line->addLayout(texts, 1);
                         line->addWidget(Kit::text(cost, Theme::smallFont(), Theme::ink(), entry), 0, Qt::AlignVCenter);
                         return entry;
                     }});
    }
    m_generationList->show(rows);
}

// Only the title depends on this refresh; the lane rows come from follow set up in the
// constructor.
void RoutingView::refreshLanes()
{
    m_lanesTitle->setText(routing::lanesTitle(m_store->models()));
}

// Builds one lane row from a model and the store's side tables, which are looked up by model id at
// build time.
QWidget *RoutingView::laneRow(const RouterModel &model, QWidget *parent)
{
    auto *entry = new QWidget(parent);
    entry->setObjectName(QStringLiteral("laneRow"));
    auto *line = row(Theme::Spacing::m);
    entry->setLayout(line);
    line->addWidget(new DotMark(7, model.available, entry), 0, Qt::AlignVCenter);
    auto *texts = column(Theme::Spacing::xxs);
    auto addLine = [entry, texts](const QString &value, const QFont &font, const QColor &colour) {
        texts->addWidget(new ElidedText(value, font, colour, entry));
    };
    addLine(model.display_name.toUpper(), Theme::bodyFont(), Theme::ink());
    addLine(routing::laneRouteLine(model), Theme::smallFont(), Theme::faded());
    // The adapter line appears only when the store has an adapter for this model id.
    const auto adapter = m_store->adapters().find(model.id);
    if (adapter != m_store->adapters().end())
        addLine(routing::adapterLine(*adapter), Theme::smallFont(), Theme::faded());
    const auto performance = m_store->modelPerformance().find(model.id);
    // Performance and tool-call quality lines need at least one sample, so an entry with a
    // sample_count of 0 adds no line.
    if (performance != m_store->modelPerformance().end() && performance->sample_count >= 1)
        addLine(routing::performanceText(*performance), Theme::smallFont(), Theme::faded());
    const auto quality = m_store->toolCallQuality().find(model.id);
    if (quality != m_store->toolCallQuality().end() && quality->sample_count >= 1)
        addLine(routing::toolQualityText(*quality), Theme::smallFont(), Theme::faded());
    line->addLayout(texts, 1);
    // healthText may return nothing, in which case the row has no health text at all.
    if (const auto health = routing::healthText(model, m_store->providerHealth()))
        line->addWidget(Kit::text(*health, Theme::smallFont(), Theme::muted(), entry), 0, Qt::AlignVCenter);
    line->addWidget(Kit::badge(model.channel.toUpper(), false, entry), 0, Qt::AlignVCenter);
    // An unavailable model's whole row, badge included, is faded to the alpha of Theme::faint
    // through an opacity effect.
    if (!model.available) {
        auto *fade = new QGraphicsOpacityEffect(entry);
        fade->setOpacity(Theme::faint().alphaF());
        entry->setGraphicsEffect(fade);
    }
    return entry;
}

void RoutingView::refreshProgress()
{
    // The sheet's progress indicator shows during either a load or a preview.
    progress()->setVisible(m_store->isLoading() || m_store->isPreviewing());
    m_previewButton->setBusy(m_store->isPreviewing(), QStringLiteral("ROUTING…"));
    m_previewButton->setEnabled(m_store->canPreview());
    // The budget button shows SAVING… while a save runs; whether it can be pressed is up to the
    // store's canSaveBudget.
    m_budgetButton->setText(m_store->isSavingBudget() ? QStringLiteral("SAVING…") : QStringLiteral("SET LIMIT"));
    m_budgetButton->setEnabled(m_store->canSaveBudget());
    // A provider sort of "router" disables the partition picker, and the channel "cli" disables
    // the tool-call simulation. Both read the store's preview fields at the time of the call.
    m_partition->setEnabled(m_store->previewFields().providerSort != QLatin1String("router"));
    m_toolCall->setEnabled(m_store->previewFields().channel != QLatin1String("cli"));
}

void RoutingView::refreshError()
{
    // Next to what caused it: PREVIEW & SAVE POLICY, SET LIMIT, or at the end for the load.
    showError(m_store->errorMessage(), m_errorNear);
}
