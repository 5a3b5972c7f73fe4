#include "routing/views/GatewayAccessView.h"

#include "ui/ActivityIndicator.h"
#include "ui/ConfirmAlert.h"
#include "ui/FormParts.h"
#include "ui/InkButton.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

using Form::clear;
using Form::column;
using Form::row;
using Form::showNew;

constexpr int kGridColumnWidth = 155;

QLabel *text(const QString &value, const QFont &font, double alpha, QWidget *parent, bool wrap = false)
{
    QLabel *label = makeText(value, font, Theme::inkAt(alpha), parent);
    label->setWordWrap(wrap);
    return label;
}

/// A panel filled with ink at a low opacity, optionally outlined (snippets, the secret, the error).
class TintPanel : public QWidget {
public:
    TintPanel(double alpha, bool outlined, QWidget *parent)
        : QWidget(parent)
        , m_alpha(alpha)
        , m_outlined(outlined)
    {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::inkAt(m_alpha));
        if (m_outlined) {
            painter.setPen(QPen(Theme::ink(), 1));
            painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    double m_alpha;
    bool m_outlined;
};

QPushButton *plainButton(const QString &label, QWidget *parent)
{
    auto *button = new QPushButton(label, parent);
    button->setFont(Theme::smallFont());
    button->setAutoDefault(false);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: black; }"
                                         "QPushButton:disabled { color: rgba(0,0,0,90); }"));
    return button;
}

/// A value with its label and a COPY button, outlined.
QWidget *copyRow(const QString &value, const QString &label, bool secret, const QString &name, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(name);
    auto *line = row(8);
    line->setContentsMargins(9, 7, 7, 7);
    auto *texts = column(3);
    texts->addWidget(text(label, Theme::smallFont(), 0.55, box));
    QLabel *shown = text(value, Theme::bodyFont(), 1.0, box, true);
    shown->setObjectName(name + QStringLiteral("Value"));
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // At most two lines; long values wrap anywhere, since a key or URL has no spaces.
    shown->setText(value);
    shown->setMaximumHeight(2 * shown->fontMetrics().lineSpacing() + 2);
    shown->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(shown);
    line->addLayout(texts, 1);
    QPushButton *copy = plainButton(QStringLiteral("COPY"), box);
    copy->setObjectName(name + QStringLiteral("Copy"));
    QObject::connect(copy, &QPushButton::clicked, box,
                     [value, secret] { GatewayAccessView::copyToClipboard(value, secret); });
    line->addWidget(copy, 0, Qt::AlignVCenter);
    box->contentLayout()->addLayout(line);
    return box;
}

QLabel *snippetBlock(const QString &code, QWidget *parent)
{
    auto *label = new QLabel(code, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::mono(11, QFont::Normal));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(9, 8, 9, 8);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));   // ink at 6 % on paper
    palette.setColor(QPalette::WindowText, Theme::ink());
    label->setPalette(palette);
    return label;
}

QComboBox *picker(const QStringList &values, const std::function<QString(const QString &)> &title, const QString &name,
                  QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setAccessibleName(name);
    box->setFont(Theme::bodyFont());
    for (const QString &value : values)
        box->addItem(title(value), value);
    return box;
}

QWidget *titled(const QString &title, QWidget *control, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = column(4, box);
    layout->addWidget(new LabelText(title, box));
    layout->addWidget(control);
    return box;
}

} // namespace

void GatewayAccessView::copyToClipboard(const QString &value, bool secret)
{
    auto *data = new QMimeData;
    data->setText(value);
    if (secret)
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // Replaces whatever the clipboard held.
    QGuiApplication::clipboard()->setMimeData(data);
}

GatewayAccessView::GatewayAccessView(GatewayKeysStore::ClientSource clientSource, QWidget *parent)
    : QDialog(parent)
    , m_store(new GatewayKeysStore(std::move(clientSource), this))
{
    setObjectName(QStringLiteral("gatewayAccessView"));
    setWindowTitle(QStringLiteral("Gateway API keys"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(640, 760);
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
    header->addWidget(new LabelText(QStringLiteral("api gateway access"), this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_progress = new ActivityIndicator(Theme::ink(), 12, this);
    header->addWidget(m_progress, 0, Qt::AlignVCenter);
    QPushButton *close = plainButton(QStringLiteral("✕"), this);
    close->setFont(Theme::bodyFont());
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

    buildEndpoint(sections);

    m_secretSection = new TintPanel(0.08, true, content);
    m_secretSection->setObjectName(QStringLiteral("secretSection"));
    m_secretRows = column(8, m_secretSection);
    m_secretRows->setContentsMargins(10, 10, 10, 10);
    sections->addWidget(m_secretSection);

    buildCreate(sections);

    auto *list = new QWidget(content);
    list->setObjectName(QStringLiteral("keyList"));
    auto *listColumn = column(8, list);
    m_keysTitle = new LabelText(QString(), list);
    listColumn->addWidget(m_keysTitle);
    listColumn->addWidget(new RuleView(list));
    m_keyRows = column(8);
    listColumn->addLayout(m_keyRows);
    sections->addWidget(list);

    auto *errorPanel = new TintPanel(0.08, false, content);
    auto *errorColumn = column(0, errorPanel);
    errorColumn->setContentsMargins(9, 9, 9, 9);
    m_errorCard = text(QString(), Theme::smallFont(), 1.0, errorPanel, true);
    m_errorCard->setObjectName(QStringLiteral("errorCard"));
    errorColumn->addWidget(m_errorCard);
    sections->addWidget(errorPanel);
    sections->addStretch(1);

    connect(m_store, &GatewayKeysStore::keysChanged, this, [this] {
        refreshKeys();
        refreshChoices();
        refreshGuardrailState();
    });
    connect(m_store, &GatewayKeysStore::formChanged, this, &GatewayAccessView::refreshForm);
    connect(m_store, &GatewayKeysStore::filtersChanged, this, &GatewayAccessView::refreshFilters);
    connect(m_store, &GatewayKeysStore::selectionChanged, this, [this] {
        refreshChoices();
        refreshGuardrailState();
    });
    connect(m_store, &GatewayKeysStore::secretChanged, this, &GatewayAccessView::refreshSecret);
    connect(m_store, &GatewayKeysStore::progressChanged, this, [this] {
        refreshProgress();
        refreshKeys();
    });
    connect(m_store, &GatewayKeysStore::errorMessageChanged, this, &GatewayAccessView::refreshError);

    refreshSecret();
    refreshForm();
    refreshChoices();
    refreshFilters();
    refreshGuardrailState();
    refreshKeys();
    refreshProgress();
    refreshError();
}

GatewayAccessView::~GatewayAccessView() = default;

void GatewayAccessView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loadStarted) {
        m_loadStarted = true;
        m_store->load();
    }
}

void GatewayAccessView::buildEndpoint(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("endpointSection"));
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("openai + anthropic compatible endpoint"), section));
    layout->addWidget(new RuleView(section));
    const QString baseURL = m_store->gatewayBaseURL();
    layout->addWidget(copyRow(baseURL, QStringLiteral("BASE URL"), false, QStringLiteral("baseURL"), section));
    layout->addWidget(text(QStringLiteral("Use a Orvanta gateway key as an OpenAI bearer key or Anthropic API key. It "
                                          "can call /models, /responses, /chat/completions, /messages, and /complete "
                                          "only; it cannot access desktop administration or project data."),
                           Theme::smallFont(), 0.55, section, true));
    QLabel *openAI = snippetBlock(routing::openAISnippet(baseURL), section);
    openAI->setObjectName(QStringLiteral("openAISnippet"));
    layout->addWidget(openAI);
    QLabel *anthropic = snippetBlock(routing::anthropicSnippet(baseURL), section);
    anthropic->setObjectName(QStringLiteral("anthropicSnippet"));
    layout->addWidget(anthropic);
    layout->addWidget(text(QStringLiteral("OPT-IN ROUTER FEATURES"), Theme::smallFont(), 0.55, section));
    layout->addWidget(text(QStringLiteral("X-OpenRouter-Cache: true replays identical requests locally at zero provider "
                                          "tokens/cost (default 5 minutes; set X-OpenRouter-Cache-TTL from 1–86400). "
                                          "X-OpenRouter-Cache-Clear: true refreshes one entry. X-OpenRouter-Metadata: "
                                          "enabled adds the content-free route, attempts, candidates, and guardrail "
                                          "stages. Cache data is credential-scoped, stays on this computer, expires "
                                          "automatically, and is unavailable for ZDR-enforced keys."),
                           Theme::smallFont(), 0.55, section, true));
    sections->addWidget(section);
}

void GatewayAccessView::refreshSecret()
{
    clear(m_secretRows);
    const std::optional<QString> secret = m_store->createdSecret();
    m_secretSection->setVisible(secret.has_value());
    if (!secret)
        return;
    m_secretRows->addWidget(new LabelText(QStringLiteral("copy this key now"), m_secretSection));
    m_secretRows->addWidget(text(QStringLiteral("THE FULL SECRET WILL NOT BE SHOWN AGAIN."), Theme::smallFont(), 1.0,
                                 m_secretSection));
    m_secretRows->addWidget(copyRow(*secret, QStringLiteral("NEW KEY"), true, QStringLiteral("newKey"), m_secretSection));
    QPushButton *saved = plainButton(QStringLiteral("I HAVE SAVED IT"), m_secretSection);
    saved->setObjectName(QStringLiteral("savedButton"));
    connect(saved, &QPushButton::clicked, m_store, &GatewayKeysStore::dismissSecret);
    m_secretRows->addWidget(saved, 0, Qt::AlignLeft);
    showNew(m_secretSection);
}

void GatewayAccessView::buildCreate(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("createSection"));
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("create key"), section));
    layout->addWidget(new RuleView(section));
    routing::KeyFormFields &fields = m_store->fields();

    auto bindField = [this](QLineEdit *edit, QString routing::KeyFormFields::*member) {
        connect(edit, &QLineEdit::textEdited, this, [this, member](const QString &value) {
            m_store->fields().*member = value;
            refreshGuardrailState();
        });
    };
    auto *first = row(10);
    m_name = Form::field(QStringLiteral("Local SDK"), section);
    m_name->setObjectName(QStringLiteral("nameField"));
    bindField(m_name, &routing::KeyFormFields::name);
    first->addWidget(titled(QStringLiteral("name"), m_name, section), 1, Qt::AlignBottom);
    m_limit = Form::field(QStringLiteral("25.00"), section);
    m_limit->setObjectName(QStringLiteral("limitField"));
    m_limit->setFixedWidth(130);
    bindField(m_limit, &routing::KeyFormFields::limit);
    first->addWidget(titled(QStringLiteral("spend limit $ optional"), m_limit, section), 0, Qt::AlignBottom);
    m_reset = picker(routing::gateway::resetIntervals, [](const QString &v) { return v.toUpper(); },
                     QStringLiteral("Budget resets"), section);
    m_reset->setObjectName(QStringLiteral("resetPicker"));
    m_reset->setFixedWidth(105);
    connect(m_reset, &QComboBox::activated, this,
            [this] { m_store->fields().resetInterval = m_reset->currentData().toString(); });
    first->addWidget(titled(QStringLiteral("budget resets"), m_reset, section), 0, Qt::AlignBottom);
    m_expiry = picker(routing::gateway::expiries,
                      [](const QString &v) {
                          return v == QLatin1String("never") ? QStringLiteral("NEVER") : v + QStringLiteral(" DAYS");
                      },
                      QStringLiteral("Expires"), section);
    m_expiry->setObjectName(QStringLiteral("expiryPicker"));
    m_expiry->setFixedWidth(115);
    connect(m_expiry, &QComboBox::activated, this,
            [this] { m_store->fields().expiry = m_expiry->currentData().toString(); });
    first->addWidget(titled(QStringLiteral("expires"), m_expiry, section), 0, Qt::AlignBottom);
    layout->addLayout(first);

    auto *second = row(10);
    m_requests = Form::field(QStringLiteral("60"), section);
    m_requests->setObjectName(QStringLiteral("requestsField"));
    bindField(m_requests, &routing::KeyFormFields::requestsPerMinute);
    second->addWidget(titled(QStringLiteral("requests / minute optional"), m_requests, section), 1);
    m_tokens = Form::field(QStringLiteral("100000"), section);
    m_tokens->setObjectName(QStringLiteral("tokensField"));
    bindField(m_tokens, &routing::KeyFormFields::tokensPerMinute);
    second->addWidget(titled(QStringLiteral("tokens / minute optional"), m_tokens, section), 1);
    layout->addLayout(second);
    layout->addWidget(text(QStringLiteral("Limits use a rolling 60-second window. Leave either field blank for no limit "
                                          "in that dimension."),
                           Theme::smallFont(), 0.5, section, true));

    m_guardrailToggle = plainButton(QString(), section);
    m_guardrailToggle->setObjectName(QStringLiteral("guardrailToggle"));
    m_guardrailToggle->setStyleSheet(m_guardrailToggle->styleSheet()
                                     + QStringLiteral(" QPushButton { text-align: left; padding: 0; }"));
    connect(m_guardrailToggle, &QPushButton::clicked, this, [this] {
        m_store->setGuardrailsExpanded(!m_store->guardrailsExpanded());
        refreshGuardrailState();
    });
    layout->addWidget(m_guardrailToggle, 0, Qt::AlignLeft);
    m_guardrailPanel = buildGuardrails(section);
    layout->addWidget(m_guardrailPanel);

    m_createButton = new InkButton(QStringLiteral("CREATE GATEWAY KEY"), section);
    m_createButton->setObjectName(QStringLiteral("createButton"));
    m_createButton->setFont(Theme::bodyFont());
    connect(m_createButton, &QAbstractButton::clicked, m_store, &GatewayKeysStore::create);
    layout->addWidget(m_createButton);
    (void)fields;
    sections->addWidget(section);
}

QWidget *GatewayAccessView::buildGuardrails(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("guardrailPanel"));
    auto *layout = column(10, panel);
    layout->setContentsMargins(0, 4, 0, 4);
    auto addGrid = [panel, layout](const QString &title) {
        auto *box = new QWidget(panel);
        auto *boxLayout = column(5, box);
        boxLayout->addWidget(new LabelText(title, box));
        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(4);
        boxLayout->addLayout(grid);
        layout->addWidget(box);
        return grid;
    };
    m_providerGrid = addGrid(QStringLiteral("provider allowlist · empty allows all"));
    m_modelGrid = addGrid(QStringLiteral("model allowlist · empty allows all"));
    m_zdrGrid = addGrid(QStringLiteral("require zero data retention by model group"));

    auto *filters = new QWidget(panel);
    filters->setObjectName(QStringLiteral("filterEditor"));
    auto *filtersLayout = column(6, filters);
    auto *head = row(8);
    head->addWidget(new LabelText(QStringLiteral("local content filters · block or redact"), filters));
    head->addStretch(1);
    m_addFilter = plainButton(QStringLiteral("+ ADD FILTER"), filters);
    m_addFilter->setObjectName(QStringLiteral("addFilter"));
    connect(m_addFilter, &QPushButton::clicked, m_store, &GatewayKeysStore::addFilter);
    head->addWidget(m_addFilter);
    filtersLayout->addLayout(head);
    m_filterRows = column(6);
    filtersLayout->addLayout(m_filterRows);
    filtersLayout->addWidget(text(QStringLiteral("MATCHED TEXT NEVER ENTERS THE AUDIT LOG. UNSAFE REGEX FEATURES AND "
                                                 "EMPTY-MATCH PATTERNS ARE REJECTED."),
                                  Theme::smallFont(), 0.5, filters, true));
    layout->addWidget(filters);

    m_eligibility = new QLabel(panel);
    m_eligibility->setObjectName(QStringLiteral("eligibility"));
    m_eligibility->setFont(Theme::smallFont());
    m_eligibility->setTextFormat(Qt::PlainText);
    m_eligibility->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(m_eligibility, 0, Qt::AlignLeft);
    layout->addWidget(text(QStringLiteral("ALLOWLISTS INTERSECT REQUEST CHOICES. ZDR IS ADDITIVE AND CANNOT BE DISABLED "
                                          "BY A CLIENT REQUEST."),
                           Theme::smallFont(), 0.5, panel, true));
    return panel;
}

void GatewayAccessView::refreshForm()
{
    const routing::KeyFormFields &fields = m_store->fields();
    Form::follow(m_name, fields.name);
    Form::follow(m_limit, fields.limit);
    Form::follow(m_requests, fields.requestsPerMinute);
    Form::follow(m_tokens, fields.tokensPerMinute);
    m_reset->setCurrentIndex(m_reset->findData(fields.resetInterval));
    m_expiry->setCurrentIndex(m_expiry->findData(fields.expiry));
}

void GatewayAccessView::refreshChoices()
{
    using Set = QSet<QString> routing::GuardrailSelection::*;
    auto fill = [this](QGridLayout *grid, const QStringList &values, Set set) {
        QWidget *owner = grid->parentWidget();
        clear(grid);
        if (values.isEmpty()) {
            grid->addWidget(text(QStringLiteral("NO CONFIGURED VALUES"), Theme::smallFont(), 0.5, owner), 0, 0);
            showNew(owner);
            return;
        }
        // Columns of at least 155 px filling the width.
        const int width = std::max(kGridColumnWidth, m_scroll->viewport()->width() - 12);
        const int columns = std::max(1, width / kGridColumnWidth);
        for (int c = 0; c < columns; ++c) {
            grid->setColumnMinimumWidth(c, kGridColumnWidth);
            grid->setColumnStretch(c, 1);
        }
        for (qsizetype i = 0; i < values.size(); ++i) {
            const QString value = values[i];
            auto *box = new QCheckBox(value.toUpper(), owner);
            box->setFont(Theme::smallFont());
            box->setMinimumWidth(kGridColumnWidth);
            box->setChecked(m_store->isSelected(set, value));
            connect(box, &QCheckBox::toggled, this, [this, set, value](bool on) {
                // Rebuilt grids come later; the store answers at once.
                QMetaObject::invokeMethod(this, [this, set, value, on] { m_store->setSelected(set, value, on); },
                                          Qt::QueuedConnection);
            });
            grid->addWidget(box, static_cast<int>(i / columns), static_cast<int>(i % columns), Qt::AlignLeft);
        }
        showNew(owner);
    };
    const QList<RouterModel> &models = m_store->availableModels();
    fill(m_providerGrid, routing::availableProviders(models), &routing::GuardrailSelection::selectedProviders);
    fill(m_modelGrid, routing::modelChoices(models), &routing::GuardrailSelection::selectedModels);
    fill(m_zdrGrid, routing::gateway::zdrGroups, &routing::GuardrailSelection::enforceZDRGroups);
}

void GatewayAccessView::refreshFilters()
{
    clear(m_filterRows);
    QWidget *owner = m_addFilter->parentWidget();
    for (const routing::ContentFilterDraft &draft : m_store->selection().contentFilters) {
        auto *entry = new QWidget(owner);
        entry->setObjectName(QStringLiteral("filterRow"));
        auto *line = row(8);
        entry->setLayout(line);
        QLineEdit *name = Form::field(QStringLiteral("PII"), entry);
        name->setObjectName(QStringLiteral("filterName"));
        name->setText(draft.name);
        auto *nameBox = titled(QStringLiteral("NAME"), name, entry);
        nameBox->setFixedWidth(110);
        line->addWidget(nameBox, 0, Qt::AlignBottom);
        QLineEdit *pattern = Form::field(QStringLiteral("secret_[A-Za-z0-9]+"), entry);
        pattern->setObjectName(QStringLiteral("filterPattern"));
        pattern->setText(draft.pattern);
        line->addWidget(titled(QStringLiteral("REGEX PATTERN"), pattern, entry), 1, Qt::AlignBottom);
        QComboBox *action = picker({QStringLiteral("block"), QStringLiteral("redact")},
                                   [](const QString &v) { return v.toUpper(); }, QStringLiteral("Action"), entry);
        action->setObjectName(QStringLiteral("filterAction"));
        action->setFixedWidth(90);
        action->setCurrentIndex(action->findData(draft.action));
        line->addWidget(action, 0, Qt::AlignBottom);
        QPushButton *remove = plainButton(QStringLiteral("−"), entry);
        remove->setObjectName(QStringLiteral("removeFilter"));
        line->addWidget(remove, 0, Qt::AlignBottom);
        const QUuid id = draft.id;
        auto update = [this, id, name, pattern, action] {
            m_store->updateFilter({id, name->text(), pattern->text(), action->currentData().toString()});
        };
        connect(name, &QLineEdit::textEdited, this, update);
        connect(pattern, &QLineEdit::textEdited, this, update);
        connect(action, &QComboBox::activated, this, update);
        connect(remove, &QPushButton::clicked, this, [this, id] {
            QMetaObject::invokeMethod(this, [this, id] { m_store->removeFilter(id); }, Qt::QueuedConnection);
        });
        m_filterRows->addWidget(entry);
    }
    showNew(owner);
}

void GatewayAccessView::refreshGuardrailState()
{
    const bool open = m_store->guardrailsExpanded();
    m_guardrailToggle->setText((open ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + QStringLiteral("KEY GUARDRAILS · ")
                               + Theme::caps(m_store->guardrailSelectionSummary()));
    m_guardrailPanel->setVisible(open);
    m_addFilter->setEnabled(m_store->canAddFilter());
    const bool none = m_store->eligibleModels().isEmpty();
    m_eligibility->setText(m_store->eligibilityText());
    m_eligibility->setAutoFillBackground(none);
    QPalette palette = m_eligibility->palette();
    palette.setColor(QPalette::Window, Theme::ink());
    palette.setColor(QPalette::WindowText, none ? Theme::paper() : Theme::inkAt(0.55));
    m_eligibility->setPalette(palette);
    m_createButton->setEnabled(m_store->canCreate());
}

void GatewayAccessView::refreshKeys()
{
    const QList<GatewayAPIKey> &keys = m_store->keys();
    m_keysTitle->setText(QStringLiteral("keys ") + QString::number(keys.size()));
    clear(m_keyRows);
    QWidget *owner = m_keysTitle->parentWidget();
    if (keys.isEmpty() && !m_store->isLoading())
        m_keyRows->addWidget(text(QStringLiteral("NO GATEWAY KEYS YET"), Theme::smallFont(), 0.5, owner));
    for (const GatewayAPIKey &key : keys) {
        auto *box = new OutlinedBox(nullptr, owner);
        box->setObjectName(QStringLiteral("keyRow"));
        auto *line = row(8);
        line->setContentsMargins(10, 8, 8, 8);
        auto *texts = column(3);
        auto *title = row(8);
        title->addWidget(text(key.name.toUpper(), Theme::bodyFont(), 1.0, box));
        title->addWidget(text(key.status.toUpper(), Theme::smallFont(), 0.5, box), 0, Qt::AlignBaseline);
        title->addStretch(1);
        texts->addLayout(title);
        texts->addWidget(text(key.prefix + QStringLiteral("…"), Theme::smallFont(), 0.7, box));
        texts->addWidget(text(routing::usageText(key), Theme::smallFont(), 0.7, box));
        texts->addWidget(text(routing::rateLimitText(key), Theme::smallFont(), 0.7, box));
        texts->addWidget(text(routing::guardrailText(key), Theme::smallFont(), 0.7, box, true));
        if (const std::optional<QString> audit = routing::auditText(key))
            texts->addWidget(text(*audit, Theme::smallFont(), 1.0, box));
        texts->addWidget(text(routing::lastUsedText(key), Theme::smallFont(), 0.5, box));
        line->addLayout(texts, 1);
        if (key.status == QLatin1String("active")) {
            QPushButton *revoke = plainButton(QStringLiteral("REVOKE"), box);
            revoke->setObjectName(QStringLiteral("revokeButton"));
            connect(revoke, &QPushButton::clicked, this, [this, key] { askToRevoke(key); });
            line->addWidget(revoke, 0, Qt::AlignTop);
        }
        box->contentLayout()->addLayout(line);
        m_keyRows->addWidget(box);
    }
    showNew(owner);
}

void GatewayAccessView::askToRevoke(const GatewayAPIKey &key)
{
    if (m_revokeAlert)
        return;
    // Only "Revoke" sends anything; any other way out of the alert forgets the key.
    const QPointer<GatewayAccessView> self(this);
    m_revokeAlert = openConfirmAlert(this,
                                     {QStringLiteral("Revoke API key?"),
                                      QStringLiteral("Clients using this key will lose access immediately."),
                                      QString(), QStringLiteral("Revoke"), QStringLiteral("revokeAlert")},
                                     [self, key] {
                                         if (self)
                                             self->m_store->revoke(key);
                                     });
}

void GatewayAccessView::refreshProgress()
{
    m_progress->setVisible(m_store->isLoading() || m_store->isCreating());
    m_createButton->setBusy(m_store->isCreating(), QStringLiteral("CREATING…"));
    m_createButton->setEnabled(m_store->canCreate());
}

void GatewayAccessView::refreshError()
{
    const std::optional<QString> message = m_store->errorMessage();
    m_errorCard->setText(message ? Theme::caps(*message) : QString());
    m_errorCard->parentWidget()->setVisible(message.has_value());
}

namespace {

bool shownIn(const QWidget *widget, const QWidget *top)
{
    for (; widget && widget != top; widget = widget->parentWidget()) {
        if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    }
    return true;
}

} // namespace

QString GatewayAccessView::errorCardText() const
{
    return shownIn(m_errorCard, this) ? m_errorCard->text() : QString();
}

QStringList GatewayAccessView::shownTexts() const
{
    QStringList texts;
    for (QLabel *label : m_scroll->widget()->findChildren<QLabel *>()) {
        if (shownIn(label, this) && !label->text().isEmpty())
            texts << label->text();
    }
    for (QAbstractButton *button : m_scroll->widget()->findChildren<QAbstractButton *>()) {
        if (shownIn(button, this) && !button->text().isEmpty())
            texts << button->text();
    }
    return texts;
}
