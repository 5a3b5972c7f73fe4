#include "routing/views/RoutingView.h"

#include "routing/Numbers.h"
#include "routing/RouterTexts.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/InkButton.h"
#include "ui/LabelText.h"
#include "ui/RuleView.h"
#include "ui/SegmentedPicker.h"
#include "ui/FormParts.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

using Form::clear;
using Form::column;
using Form::row;
using Form::showNew;

QLabel *textLabel(const QString &text, const QFont &font, double alpha, QWidget *parent, bool wrap = false)
{
    auto *label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::inkAt(alpha));
    label->setPalette(palette);
    return label;
}

/// A panel filled with ink at a low opacity (suggestions, error card).
class TintPanel : public QWidget {
public:
    TintPanel(double alpha, QWidget *parent)
        : QWidget(parent)
        , m_alpha(alpha)
    {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::inkAt(m_alpha));
    }

private:
    double m_alpha;
};

/// A box outlined by a 1-point ink rule (the tiles row, candidate cards, the channel badge).
class Outline : public QWidget {
public:
    explicit Outline(QWidget *parent)
        : QWidget(parent)
    {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QPen(Theme::ink(), 1));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

/// A budget's utilization: a track at 12% ink and an ink fill from the left, never outside it.
class UtilizationBar : public QWidget {
public:
    UtilizationBar(double fill, QWidget *parent)
        : QWidget(parent)
        , m_fill(fill)
    {
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::inkAt(0.12));
        painter.fillRect(QRectF(0, 0, width() * m_fill, height()), Theme::ink());
    }

private:
    double m_fill;
};

QLabel *badge(const QString &text, bool filled, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Theme::smallFont());
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(5, filled ? 2 : 3, 5, filled ? 2 : 3);
    label->setAutoFillBackground(filled);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Theme::ink());
    palette.setColor(QPalette::WindowText, filled ? Theme::paper() : Theme::ink());
    label->setPalette(palette);
    if (!filled)
        label->setStyleSheet(QStringLiteral("QLabel { border: 1px solid black; }"));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

QComboBox *picker(const QStringList &values, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    for (const QString &value : values)
        box->addItem(value.toUpper(), value);
    return box;
}

void choose(QComboBox *box, const QString &value)
{
    box->setCurrentIndex(box->findData(value));
}

QLineEdit *field(const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setFont(Theme::bodyFont());
    edit->setPlaceholderText(placeholder);
    return edit;
}

QWidget *titled(const QString &title, QWidget *control, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = column(3, box);
    layout->addWidget(new LabelText(title, box));
    layout->addWidget(control);
    return box;
}

QPushButton *flatButton(const QString &text, const QFont &font, QWidget *parent, bool bordered = false)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(font);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(!bordered);
    button->setStyleSheet(bordered ? QStringLiteral("QPushButton { border: 1px solid black; padding: 4px 10px; "
                                                    "background: white; color: black; }"
                                                    "QPushButton:disabled { color: rgba(0,0,0,90); "
                                                    "border-color: rgba(0,0,0,90); }")
                                   : QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: black; }"
                                                    "QPushButton:disabled { color: rgba(0,0,0,90); }"));
    return button;
}

QCheckBox *checkBox(const QString &text, const QFont &font, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setFont(font);
    return box;
}

} // namespace

RoutingView::RoutingView(RouterConsoleStore::ClientSource clientSource, QWidget *parent)
    : QDialog(parent)
    , m_store(new RouterConsoleStore(std::move(clientSource), this))
{
    setObjectName(QStringLiteral("routingView"));
    setWindowTitle(QStringLiteral("Model router"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(600, 720);
    QPalette paper = palette();
    paper.setColor(QPalette::Window, Theme::paper());
    paper.setColor(QPalette::WindowText, Theme::ink());
    paper.setColor(QPalette::Base, Theme::paper());
    paper.setColor(QPalette::Text, Theme::ink());
    paper.setColor(QPalette::Button, Theme::paper());
    paper.setColor(QPalette::ButtonText, Theme::ink());
    setPalette(paper);
    setAutoFillBackground(true);

    auto *outer = column(0, this);
    outer->setContentsMargins(16, 14, 16, 0);
    auto *header = row(8);
    header->addWidget(new LabelText(QStringLiteral("model router"), this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_progress = new ActivityIndicator(Theme::ink(), 12, this);
    header->addWidget(m_progress, 0, Qt::AlignVCenter);
    auto *close = flatButton(QStringLiteral("✕"), Theme::bodyFont(), this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(close, 0, Qt::AlignVCenter);
    outer->addLayout(header);
    outer->addSpacing(8);
    outer->addWidget(new RuleView(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget(m_scroll);
    content->setAutoFillBackground(true);
    content->setPalette(paper);
    auto *sections = column(18, content);
    sections->setContentsMargins(0, 12, 12, 16);
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll, 1);

    buildOverview(sections);

    m_suggestions = new TintPanel(0.06, content);
    auto *suggestionColumn = column(7, m_suggestions);
    suggestionColumn->setContentsMargins(9, 9, 9, 9);
    suggestionColumn->addWidget(new LabelText(QStringLiteral("smart suggestions"), m_suggestions));
    m_suggestionRows = column(7);
    suggestionColumn->addLayout(m_suggestionRows);
    sections->addWidget(m_suggestions);

    buildPolicy(sections);
    buildBudgets(sections);
    buildRequest(sections);

    m_decision = new QWidget(content);
    m_decisionRows = column(8, m_decision);
    sections->addWidget(m_decision);

    auto *runs = new QWidget(content);
    auto *runsColumn = column(7, runs);
    runsColumn->addWidget(new LabelText(QStringLiteral("recent gateway runs"), runs));
    m_generationRows = column(7);
    runsColumn->addLayout(m_generationRows);
    runsColumn->addWidget(textLabel(QStringLiteral("PROMPTS AND OUTPUTS ARE NEVER STORED IN THIS LEDGER."), Theme::smallFont(), 0.45, runs));
    sections->addWidget(runs);

    auto *lanes = new QWidget(content);
    auto *lanesColumn = column(7, lanes);
    m_lanesTitle = new LabelText(QString(), lanes);
    lanesColumn->addWidget(m_lanesTitle);
    m_laneRows = column(7);
    lanesColumn->addLayout(m_laneRows);
    lanesColumn->addWidget(textLabel(QStringLiteral("CLI lanes use your Claude/Codex subscription in a real terminal. API "
                                                    "lanes are separate and configured on the relay; credentials never "
                                                    "reach this app."),
                                     Theme::smallFont(), 0.5, lanes, true));
    sections->addWidget(lanes);

    auto *errorPanel = new TintPanel(0.08, content);
    auto *errorColumn = column(0, errorPanel);
    errorColumn->setContentsMargins(9, 9, 9, 9);
    m_errorCard = textLabel(QString(), Theme::smallFont(), 1.0, errorPanel, true);
    m_errorCard->setObjectName(QStringLiteral("errorCard"));
    errorColumn->addWidget(m_errorCard);
    sections->addWidget(errorPanel);
    sections->addStretch(1);

    connect(m_store, &RouterConsoleStore::catalogChanged, this, [this] {
        refreshOverview();
        refreshSuggestions();
        refreshLanes();
    });
    connect(m_store, &RouterConsoleStore::usageChanged, this, [this] {
        refreshOverview();
        refreshSuggestions();
    });
    connect(m_store, &RouterConsoleStore::budgetsChanged, this, [this] {
        refreshBudgets();
        refreshSuggestions();
    });
    connect(m_store, &RouterConsoleStore::generationsChanged, this, &RoutingView::refreshGenerations);
    connect(m_store, &RouterConsoleStore::policyFieldsChanged, this, &RoutingView::refreshPolicy);
    connect(m_store, &RouterConsoleStore::decisionChanged, this, &RoutingView::refreshDecision);
    connect(m_store, &RouterConsoleStore::progressChanged, this, &RoutingView::refreshProgress);
    connect(m_store, &RouterConsoleStore::errorMessageChanged, this, &RoutingView::refreshError);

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

void RoutingView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loadStarted) {
        m_loadStarted = true;
        m_store->load();
    }
}

void RoutingView::buildOverview(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("gateway activity"), section));
    m_tiles = new Outline(section);
    m_tiles->setObjectName(QStringLiteral("tiles"));
    auto *tiles = row(0);
    m_tiles->setLayout(tiles);
    layout->addWidget(m_tiles);
    sections->addWidget(section);
}

void RoutingView::refreshOverview()
{
    auto *tiles = static_cast<QHBoxLayout *>(m_tiles->layout());
    clear(tiles);
    for (const routing::OverviewTile &tile : routing::overviewTiles(m_store->usage(), m_store->models())) {
        auto *box = new QWidget(m_tiles);
        auto *layout = column(3, box);
        layout->setContentsMargins(10, 9, 6, 9);
        layout->addWidget(textLabel(tile.value, Theme::mono(17, QFont::Bold), 1.0, box));
        layout->addWidget(textLabel(tile.label, Theme::smallFont(), 0.55, box));
        tiles->addWidget(box, 1);
    }
    showNew(m_tiles);
}

void RoutingView::refreshSuggestions()
{
    clear(m_suggestionRows);
    const QStringList lines = m_store->suggestions();
    for (const QString &line : lines) {
        auto *lineRow = row(7);
        lineRow->addWidget(textLabel(QStringLiteral("→"), Theme::bodyFont(), 1.0, m_suggestions), 0, Qt::AlignTop);
        lineRow->addWidget(textLabel(line.toUpper(), Theme::smallFont(), 0.72, m_suggestions, true), 1, Qt::AlignTop);
        m_suggestionRows->addLayout(lineRow);
    }
    m_suggestions->setVisible(!lines.isEmpty());
    showNew(m_suggestions);
}

void RoutingView::buildPolicy(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("policySection"));
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("policy"), section));
    QList<QPair<QString, QString>> segments;
    for (const QString &strategy : RouterConsoleStore::strategies)
        segments.append({strategy.toUpper(), strategy});
    m_strategy = new SegmentedPicker(segments, section);
    m_strategy->setAccessibleName(QStringLiteral("Strategy"));
    connect(m_strategy, &SegmentedPicker::valueChanged, this, [this](const QString &value) { m_store->setStrategy(value); });
    layout->addWidget(m_strategy);

    auto *fallbackRow = row(6);
    m_fallbacks = checkBox(QStringLiteral("FALLBACKS"), Theme::bodyFont(), section);
    connect(m_fallbacks, &QCheckBox::toggled, this, [this](bool on) {
        m_store->setFallbackEnabled(on);
        refreshPolicy();
    });
    fallbackRow->addWidget(m_fallbacks);
    fallbackRow->addStretch(1);
    m_maxFallbacks = textLabel(QString(), Theme::smallFont(), 1.0, section);
    m_maxFallbacks->setObjectName(QStringLiteral("maxFallbacks"));
    fallbackRow->addWidget(m_maxFallbacks);
    m_fewer = flatButton(QStringLiteral("−"), Theme::bodyFont(), section, true);
    m_more = flatButton(QStringLiteral("+"), Theme::bodyFont(), section, true);
    // The stepper keeps the count within 0 to 5; a count the relay sent outside it steps back in.
    connect(m_fewer, &QPushButton::clicked, this, [this] {
        const qint64 count = m_store->policyFields().maxFallbacks;
        m_store->setMaxFallbacks(std::clamp<qint64>(count - 1, 0, 5));
        refreshPolicy();
    });
    connect(m_more, &QPushButton::clicked, this, [this] {
        const qint64 count = m_store->policyFields().maxFallbacks;
        m_store->setMaxFallbacks(std::clamp<qint64>(count + 1, 0, 5));
        refreshPolicy();
    });
    fallbackRow->addWidget(m_fewer);
    fallbackRow->addWidget(m_more);
    layout->addLayout(fallbackRow);

    auto *capRow = row(8);
    capRow->addWidget(new LabelText(QStringLiteral("per-request cap $ (optional)"), section));
    m_maxCost = field(QStringLiteral("0.05"), section);
    m_maxCost->setObjectName(QStringLiteral("maxCost"));
    m_maxCost->setFixedWidth(100);
    connect(m_maxCost, &QLineEdit::textEdited, this, [this](const QString &text) { m_store->setMaxCost(text); });
    capRow->addWidget(m_maxCost);
    capRow->addStretch(1);
    layout->addLayout(capRow);
    sections->addWidget(section);
}

void RoutingView::refreshPolicy()
{
    const routing::PolicyFields &policy = m_store->policyFields();
    m_strategy->setValue(policy.strategy);
    const QSignalBlocker blockFallbacks(m_fallbacks);
    m_fallbacks->setChecked(policy.fallbackEnabled);
    m_maxFallbacks->setText(QString::number(policy.maxFallbacks) + QStringLiteral(" MAX"));
    m_fewer->setEnabled(policy.fallbackEnabled && policy.maxFallbacks > 0);
    m_more->setEnabled(policy.fallbackEnabled && policy.maxFallbacks < 5);
    m_maxFallbacks->setEnabled(policy.fallbackEnabled);
    if (m_maxCost->text() != policy.maxCost)
        m_maxCost->setText(policy.maxCost);
}

void RoutingView::buildBudgets(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("budgetSection"));
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("hard spend budgets"), section));
    m_budgetRows = column(8);
    layout->addLayout(m_budgetRows);

    auto *form = row(8);
    m_budgetPeriod = picker(RouterConsoleStore::budgetPeriods, section);
    m_budgetPeriod->setObjectName(QStringLiteral("budgetPeriod"));
    m_budgetPeriod->setAccessibleName(QStringLiteral("Period"));
    choose(m_budgetPeriod, m_store->budgetPeriod());
    connect(m_budgetPeriod, &QComboBox::currentIndexChanged, this,
            [this] { m_store->setBudgetPeriod(m_budgetPeriod->currentData().toString()); });
    form->addWidget(m_budgetPeriod);
    m_budgetLimit = field(QStringLiteral("USD"), section);
    m_budgetLimit->setObjectName(QStringLiteral("budgetLimit"));
    m_budgetLimit->setFixedWidth(90);
    m_budgetLimit->setText(m_store->budgetLimit());
    connect(m_budgetLimit, &QLineEdit::textEdited, this, [this](const QString &text) { m_store->setBudgetLimit(text); });
    form->addWidget(m_budgetLimit);
    m_budgetButton = flatButton(QStringLiteral("SET LIMIT"), Theme::smallFont(), section, true);
    m_budgetButton->setObjectName(QStringLiteral("budgetButton"));
    connect(m_budgetButton, &QPushButton::clicked, m_store, &RouterConsoleStore::saveBudget);
    form->addWidget(m_budgetButton);
    form->addStretch(1);
    layout->addLayout(form);
    layout->addWidget(textLabel(QStringLiteral("Account and project limits are enforced before every provider attempt, "
                                               "including fallbacks."),
                                Theme::smallFont(), 0.5, section, true));
    sections->addWidget(section);
}

void RoutingView::refreshBudgets()
{
    clear(m_budgetRows);
    QWidget *owner = m_budgetPeriod->parentWidget();
    for (const RouterBudget &budget : m_store->budgets()) {
        auto *entry = new QWidget(owner);
        auto *layout = column(4, entry);
        auto *line = row(8);
        line->addWidget(textLabel(routing::budgetTitle(budget), Theme::bodyFont(), 1.0, entry));
        line->addStretch(1);
        line->addWidget(textLabel(routing::budgetAmounts(budget), Theme::smallFont(), 1.0, entry));
        layout->addLayout(line);
        layout->addWidget(new UtilizationBar(routing::budgetFill(budget.utilization), entry));
        m_budgetRows->addWidget(entry);
    }
    showNew(m_budgetPeriod->parentWidget());
}

void RoutingView::buildRequest(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("requestSection"));
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("route preview"), section));
    layout->addWidget(new RuleView(section));
    routing::PreviewFields &fields = m_store->previewFields();

    auto addPicker = [this, section](QHBoxLayout *line, const QString &title, const QStringList &values,
                                     QString routing::PreviewFields::*member) -> QComboBox * {
        QComboBox *box = picker(values, section);
        choose(box, m_store->previewFields().*member);
        connect(box, &QComboBox::currentIndexChanged, this, [this, box, member] {
            m_store->previewFields().*member = box->currentData().toString();
            refreshProgress();
        });
        line->addWidget(titled(title, box, section), 1);
        return box;
    };
    auto addField = [this, section](QHBoxLayout *line, const QString &title, const QString &placeholder,
                                    QString routing::PreviewFields::*member) {
        QLineEdit *edit = field(placeholder, section);
        edit->setText(m_store->previewFields().*member);
        connect(edit, &QLineEdit::textEdited, this,
                [this, member](const QString &text) { m_store->previewFields().*member = text; });
        line->addWidget(titled(title, edit, section), 1);
    };

    auto *first = row(10);
    addPicker(first, QStringLiteral("TASK"), RouterConsoleStore::tasks, &routing::PreviewFields::task);
    addPicker(first, QStringLiteral("CHANNEL"), RouterConsoleStore::channels, &routing::PreviewFields::channel);
    layout->addLayout(first);
    auto *second = row(10);
    addField(second, QStringLiteral("INPUT TOKENS"), QStringLiteral("0"), &routing::PreviewFields::inputTokens);
    addField(second, QStringLiteral("OUTPUT TOKENS"), QStringLiteral("0"), &routing::PreviewFields::outputTokens);
    addField(second, QStringLiteral("LATENCY MS"), QStringLiteral("optional"), &routing::PreviewFields::latencyBudget);
    layout->addLayout(second);
    auto *third = row(10);
    addPicker(third, QStringLiteral("PROVIDER SORT"), RouterConsoleStore::providerSorts, &routing::PreviewFields::providerSort);
    m_partition = addPicker(third, QStringLiteral("MODEL PARTITION"), RouterConsoleStore::partitions,
                            &routing::PreviewFields::sortPartition);
    layout->addLayout(third);
    auto *fourth = row(10);
    addField(fourth, QStringLiteral("P50 MAX LATENCY SEC"), QStringLiteral("soft preference"),
             &routing::PreviewFields::preferredLatency);
    addField(fourth, QStringLiteral("P50 MIN TOKENS / SEC"), QStringLiteral("soft preference"),
             &routing::PreviewFields::preferredThroughput);
    layout->addLayout(fourth);

    m_toolCall = checkBox(QStringLiteral("SIMULATE TOOL-CALL REQUEST"), Theme::smallFont(), section);
    m_toolCall->setChecked(fields.previewToolCall);
    connect(m_toolCall, &QCheckBox::toggled, this, [this](bool on) { m_store->previewFields().previewToolCall = on; });
    layout->addWidget(m_toolCall);
    layout->addWidget(textLabel(QStringLiteral("TOOL REQUESTS USE LOCAL VEDI DODUZA: SCHEMA VALIDITY AND RECENT THROUGHPUT "
                                               "REORDER ENDPOINTS SERVING THE SAME MODEL. EXPLICIT PRICE SORTING OPTS OUT. "
                                               "HARD SAFETY FILTERS ALWAYS WIN."),
                                Theme::smallFont(), 0.48, section, true));
    m_previewButton = new InkButton(QStringLiteral("PREVIEW & SAVE POLICY"), section);
    m_previewButton->setObjectName(QStringLiteral("previewButton"));
    m_previewButton->setFont(Theme::bodyFont());
    connect(m_previewButton, &QAbstractButton::clicked, m_store, &RouterConsoleStore::preview);
    layout->addWidget(m_previewButton);
    sections->addWidget(section);
}

void RoutingView::refreshDecision()
{
    clear(m_decisionRows);
    const std::optional<RouteDecision> &decision = m_store->decision();
    m_decision->setVisible(decision.has_value());
    if (!decision)
        return;
    m_decisionRows->addWidget(new LabelText(QStringLiteral("decision"), m_decision));
    auto addCard = [this](const RouteCandidate &candidate, const QString &label) {
        auto *card = new Outline(m_decision);
        auto *layout = column(5, card);
        layout->setContentsMargins(9, 9, 9, 9);
        auto *line = row(8);
        line->addWidget(badge(label, true, card));
        line->addWidget(textLabel(candidate.model.display_name.toUpper(), Theme::bodyFont(), 1.0, card));
        line->addStretch(1);
        line->addWidget(textLabel(routing::candidateScore(candidate.score), Theme::smallFont(), 1.0, card));
        layout->addLayout(line);
        layout->addWidget(textLabel(routing::candidateReasons(candidate), Theme::smallFont(), 0.58, card, true));
        m_decisionRows->addWidget(card);
    };
    addCard(decision->primary, QStringLiteral("PRIMARY"));
    for (qsizetype i = 0; i < decision->fallbacks.size(); ++i)
        addCard(decision->fallbacks[i], QStringLiteral("FALLBACK ") + QString::number(i + 1));
    if (!decision->rejected.isEmpty()) {
        auto *group = new QWidget(m_decision);
        auto *layout = column(0, group);
        auto *toggle = flatButton(QStringLiteral("▸ ") + routing::rejectedTitle(*decision), Theme::smallFont(), group);
        toggle->setObjectName(QStringLiteral("rejectedToggle"));
        toggle->setStyleSheet(toggle->styleSheet() + QStringLiteral(" QPushButton { text-align: left; padding: 0; }"));
        layout->addWidget(toggle, 0, Qt::AlignLeft);
        auto *lines = new QWidget(group);
        auto *linesLayout = column(5, lines);
        linesLayout->setContentsMargins(0, 6, 0, 0);
        for (const RouteRejection &rejection : decision->rejected)
            linesLayout->addWidget(textLabel(routing::rejectionLine(rejection), Theme::smallFont(), 0.6, lines, true));
        lines->hide();   // collapsed when first shown
        layout->addWidget(lines);
        const QString title = routing::rejectedTitle(*decision);
        connect(toggle, &QPushButton::clicked, group, [toggle, lines, title] {
            lines->setVisible(!lines->isVisible());
            toggle->setText((lines->isVisible() ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + title);
        });
        m_decisionRows->addWidget(group);
    }
    showNew(m_decision);
}

void RoutingView::refreshGenerations()
{
    clear(m_generationRows);
    QWidget *owner = m_generationRows->parentWidget();
    const QList<RouterGeneration> &generations = m_store->generations();
    if (generations.isEmpty()) {
        m_generationRows->addWidget(textLabel(QStringLiteral("NO API GENERATIONS RECORDED"), Theme::smallFont(), 0.5, owner));
        showNew(owner);
        return;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(6, generations.size()); ++i) {
        const RouterGeneration &generation = generations[i];
        auto *entry = new QWidget(owner);
        auto *line = row(7);
        entry->setLayout(line);
        line->addWidget(new DotMark(7, generation.status == QLatin1String("succeeded"), entry), 0, Qt::AlignVCenter);
        auto *texts = column(2);
        texts->addWidget(textLabel(routing::generationTitle(generation), Theme::bodyFont(), 1.0, entry));
        texts->addWidget(textLabel(routing::generationDetail(generation), Theme::smallFont(), 0.5, entry));
        line->addLayout(texts);
        line->addStretch(1);
        line->addWidget(textLabel(routing::generationCost(generation), Theme::smallFont(), 1.0, entry), 0, Qt::AlignVCenter);
        m_generationRows->addWidget(entry);
    }
    showNew(m_generationRows->parentWidget());
}

void RoutingView::refreshLanes()
{
    m_lanesTitle->setText(routing::lanesTitle(m_store->models()));
    clear(m_laneRows);
    QWidget *owner = m_lanesTitle->parentWidget();
    for (const RouterModel &model : m_store->models()) {
        auto *entry = new QWidget(owner);
        auto *line = row(8);
        entry->setLayout(line);
        line->addWidget(new DotMark(7, model.available, entry), 0, Qt::AlignVCenter);
        auto *texts = column(2);
        texts->addWidget(textLabel(model.display_name.toUpper(), Theme::bodyFont(), 1.0, entry));
        auto *route = textLabel(routing::laneRouteLine(model), Theme::smallFont(), 0.5, entry);
        route->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);   // one line, cut at its end
        texts->addWidget(route);
        const auto adapter = m_store->adapters().find(model.id);
        if (adapter != m_store->adapters().end())
            texts->addWidget(textLabel(routing::adapterLine(*adapter), Theme::smallFont(), 0.45, entry));
        const auto performance = m_store->modelPerformance().find(model.id);
        if (performance != m_store->modelPerformance().end() && performance->sample_count >= 1)
            texts->addWidget(textLabel(routing::performanceText(*performance), Theme::smallFont(), 0.45, entry));
        const auto quality = m_store->toolCallQuality().find(model.id);
        if (quality != m_store->toolCallQuality().end() && quality->sample_count >= 1)
            texts->addWidget(textLabel(routing::toolQualityText(*quality), Theme::smallFont(), 0.45, entry));
        line->addLayout(texts, 1);
        if (const auto health = routing::healthText(model, m_store->providerHealth()))
            line->addWidget(textLabel(*health, Theme::smallFont(), 0.55, entry), 0, Qt::AlignVCenter);
        line->addWidget(badge(model.channel.toUpper(), false, entry), 0, Qt::AlignVCenter);
        if (!model.available) {
            auto *fade = new QGraphicsOpacityEffect(entry);
            fade->setOpacity(0.38);
            entry->setGraphicsEffect(fade);
        }
        m_laneRows->addWidget(entry);
    }
    showNew(m_lanesTitle->parentWidget());
}

void RoutingView::refreshProgress()
{
    m_progress->setVisible(m_store->isLoading() || m_store->isPreviewing());
    m_previewButton->setBusy(m_store->isPreviewing(), QStringLiteral("ROUTING…"));
    m_previewButton->setEnabled(m_store->canPreview());
    m_budgetButton->setText(m_store->isSavingBudget() ? QStringLiteral("SAVING…") : QStringLiteral("SET LIMIT"));
    m_budgetButton->setEnabled(m_store->canSaveBudget());
    m_partition->setEnabled(m_store->previewFields().providerSort != QLatin1String("router"));
    m_toolCall->setEnabled(m_store->previewFields().channel != QLatin1String("cli"));
}

void RoutingView::refreshError()
{
    const std::optional<QString> message = m_store->errorMessage();
    m_errorCard->setText(message ? Theme::caps(*message) : QString());
    m_errorCard->parentWidget()->setVisible(message.has_value());
}

namespace {

/// Shown, or about to be: rows made after the sheet showed appear at the next turn of the event
/// loop, so only a widget hidden on purpose (or under one) counts as not shown.
bool shownIn(const QWidget *widget, const QWidget *top)
{
    for (; widget && widget != top; widget = widget->parentWidget()) {
        if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    }
    return true;
}

} // namespace

QString RoutingView::errorCardText() const
{
    return shownIn(m_errorCard, this) ? m_errorCard->text() : QString();
}

QStringList RoutingView::shownTexts() const
{
    QStringList texts;
    for (QLabel *label : m_scroll->widget()->findChildren<QLabel *>()) {
        if (shownIn(label, this) && !label->text().isEmpty())
            texts << label->text();
    }
    for (QPushButton *button : m_scroll->widget()->findChildren<QPushButton *>()) {
        if (shownIn(button, this))
            texts << button->text();
    }
    return texts;
}
