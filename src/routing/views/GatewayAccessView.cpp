/*
 * Builds the gateway-key sheet: the endpoint with its base URL and client snippets, a one-time
 * panel for a newly created secret, the create form with its collapsible guardrails, and the list
 * of existing keys. Every widget reads from one GatewayKeysStore, created as this view's child.
 * Edits write into the store's fields or call its methods, and the store's change signals run the
 * refresh methods, which rebuild or patch only what depends on them. The constructor runs each
 * refresh once and the first show starts the load. An error is placed next to the control that
 * last acted, remembered in m_errorNear.
 */
#include "routing/views/GatewayAccessView.h"

#include "ui/ActivityIndicator.h"
#include "ui/Alert.h"
#include "ui/DropDown.h"
#include "ui/ElidedText.h"
#include "ui/ErrorText.h"
#include "ui/WrappedText.h"
#include "ui/FormParts.h"
#include "ui/Kit.h"
#include "ui/KeyedRows.h"
#include "ui/RuleView.h"
#include "ui/InkButton.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

using Form::clear;
using Form::column;
using Form::row;
using Form::showNew;

// The minimum width of one allowlist column; refreshChoices divides the viewport width by it to
// get the column count.
constexpr int kGridColumnWidth = 155;

/// A value with its label and a COPY button, outlined.
QWidget *copyRow(const QString &value, const QString &label, bool secret, const QString &name, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(name);
    auto *line = row(8);
    line->setContentsMargins(9, 7, 7, 7);
    auto *texts = column(3);
    texts->addWidget(Kit::text(label, Theme::smallFont(), Theme::muted(), box));
    // As tall as its lines, at most two; long values break anywhere, since a key or URL has no spaces.
    auto *shown = new WrappedText(value, Theme::bodyFont(), Theme::ink(), box, WrappedText::Selection::Yes,
                                  WrappedText::LineStep::LineHeight);
    shown->setObjectName(name + QStringLiteral("Value"));
    // Two line spacings plus 2 px caps the height, so a longer value is clipped after its second
    // line.
    shown->setMaximumHeight(2 * shown->fontMetrics().lineSpacing() + 2);
    texts->addWidget(shown);
    line->addLayout(texts, 1);
    PlainButton *copy = Kit::smallButton(QStringLiteral("COPY"), box);
    copy->setObjectName(name + QStringLiteral("Copy"));
    // The lambda holds its own copies of value and secret, and box is the context, so the
    // connection ends with the box.
    QObject::connect(copy, &QAbstractButton::clicked, box,
                     [value, secret] { GatewayAccessView::copyToClipboard(value, secret); });
    line->addWidget(copy, 0, Qt::AlignVCenter);
    box->contentLayout()->addLayout(line);
    return box;
}

QLabel *snippetBlock(const QString &code, QWidget *parent)
{
    auto *label = new QLabel(code, parent);
    // Plain text keeps angle brackets or ampersands in a snippet from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::mono(Theme::FontSize::code, QFont::Normal));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(9, 8, 9, 8);
    // Auto-fill paints the Window colour set below as the block's background.
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Theme::wash());
    palette.setColor(QPalette::WindowText, Theme::ink());
    label->setPalette(palette);
    // Never wider than the column, whatever the base URL: a longer line is cut at the box's edge.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

void GatewayAccessView::copyToClipboard(const QString &value, bool secret)
{
    // The clipboard takes ownership of the MIME data handed to it, so it is not deleted here.
    auto *data = new QMimeData;
    data->setText(value);
    // Only a secret gets the password-manager hint type alongside the text; the base URL's COPY
    // does not set it.
    if (secret)
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // Replaces whatever the clipboard held.
    QGuiApplication::clipboard()->setMimeData(data);
}

GatewayAccessView::GatewayAccessView(ClientSource clientSource, QWidget *parent)
    : Sheet(QSize(640, 760), QStringLiteral("api gateway access"), QString(), parent)
    , m_store(new GatewayKeysStore(std::move(clientSource), this))
{
    setObjectName(QStringLiteral("gatewayAccessView"));
    setWindowTitle(QStringLiteral("Gateway API keys"));
    QWidget *content = this->content();
    QVBoxLayout *sections = body();
    sections->setSpacing(18);

    // Sections go into the body in display order: endpoint, secret panel, create form, key list.
    buildEndpoint(sections);

    // The secret panel starts empty; refreshSecret fills it and shows it only while the store
    // holds a created secret.
    auto *secret = new Kit::TintedBox(Theme::tint, Theme::Spacing::l, content, true);
    m_secretSection = secret;
    m_secretSection->setObjectName(QStringLiteral("secretSection"));
    // The tinted box's own layout holds the secret rows, and refreshSecret clears and refills it.
    m_secretRows = secret->contentLayout();
    m_secretRows->setSpacing(Theme::Spacing::m);
    sections->addWidget(m_secretSection);

    buildCreate(sections);

    auto *list = new QWidget(content);
    list->setObjectName(QStringLiteral("keyList"));
    auto *listColumn = column(8, list);
    // The title starts empty; refreshKeys writes the count into it.
    m_keysTitle = new LabelText(QString(), list);
    listColumn->addWidget(m_keysTitle);
    listColumn->addWidget(new RuleView(list));
    m_noKeys = Kit::text(QStringLiteral("NO GATEWAY KEYS YET"), Theme::smallFont(), Theme::faded(), list);
    // This stays hidden until refreshNoKeys finds an empty list with no load running, so it does
    // not show during the first load.
    m_noKeys->hide();
    listColumn->addWidget(m_noKeys);
    m_keyRows = new RowList(8, list);
    m_keyRows->setObjectName(QStringLiteral("keyRows"));
    listColumn->addWidget(m_keyRows);
    // Rows are made as they come into view, each from the store's list when made; a change to the
    // list patches the rows it touched.
    m_keyRows->follow(m_store, int(m_store->keys().size()),
                      [this](int index, QWidget *parent) { return keyRow(m_store->keys().at(index), parent); });
    sections->addWidget(list);

    sections->addStretch(1);

    // A key change refreshes the allowlist choices and the guardrail line as well as the title.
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
    // The no-keys placeholder also depends on isLoading, so progress changes refresh it too.
    connect(m_store, &GatewayKeysStore::progressChanged, this, [this] {
        refreshProgress();
        refreshNoKeys();
    });
    connect(m_store, &GatewayKeysStore::errorMessageChanged, this, &GatewayAccessView::refreshError);

    // Each part is refreshed once so the widgets match the store before any signal arrives; with
    // no secret, this first call hides the panel.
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
    // Only the first show starts the load; later shows after hiding find the flag set and load
    // nothing.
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
    // The base URL is read once here. The copy row and both snippets keep that text and do not
    // follow later changes.
    const QString baseURL = m_store->gatewayBaseURL();
    layout->addWidget(copyRow(baseURL, QStringLiteral("BASE URL"), false, QStringLiteral("baseURL"), section));
    layout->addWidget(Kit::text(QStringLiteral("Use a Orvanta gateway key as an OpenAI bearer key or Anthropic API key. It "
                                          "can call /models, /responses, /chat/completions, /messages, and /complete "
                                          "only; it cannot access desktop administration or project data."), Theme::smallFont(), Theme::muted(), section, Kit::Wrap::Yes));
    QLabel *openAI = snippetBlock(routing::openAISnippet(baseURL), section);
    openAI->setObjectName(QStringLiteral("openAISnippet"));
    layout->addWidget(openAI);
    QLabel *anthropic = snippetBlock(routing::anthropicSnippet(baseURL), section);
    anthropic->setObjectName(QStringLiteral("anthropicSnippet"));
    layout->addWidget(anthropic);
    layout->addWidget(Kit::text(QStringLiteral("OPT-IN ROUTER FEATURES"), Theme::smallFont(), Theme::muted(), section));
    layout->addWidget(Kit::text(QStringLiteral("X-OpenRouter-Cache: true replays identical requests locally at zero provider "
                                          "tokens/cost (default 5 minutes; set X-OpenRouter-Cache-TTL from 1–86400). "
                                          "X-OpenRouter-Cache-Clear: true refreshes one entry. X-OpenRouter-Metadata: "
                                          "enabled adds the content-free route, attempts, candidates, and guardrail "
                                          "stages. Cache data is credential-scoped, stays on this computer, expires "
                                          "automatically, and is unavailable for ZDR-enforced keys."), Theme::smallFont(), Theme::muted(), section, Kit::Wrap::Yes));
    sections->addWidget(section);
}

void GatewayAccessView::refreshSecret()
{
    // The previous rows are cleared first, then rebuilt only when a secret is present.
    clear(m_secretRows);
    const std::optional<QString> secret = m_store->createdSecret();
    m_secretSection->setVisible(secret.has_value());
    if (!secret)
        return;
    m_secretRows->addWidget(new LabelText(QStringLiteral("copy this key now"), m_secretSection));
    m_secretRows->addWidget(Kit::text(QStringLiteral("THE FULL SECRET WILL NOT BE SHOWN AGAIN."), Theme::smallFont(), Theme::ink(), m_secretSection));
    // The new key is marked secret, so its COPY adds the password-manager hint.
    m_secretRows->addWidget(copyRow(*secret, QStringLiteral("NEW KEY"), true, QStringLiteral("newKey"), m_secretSection));
    PlainButton *saved = Kit::smallButton(QStringLiteral("I HAVE SAVED IT"), m_secretSection);
    saved->setObjectName(QStringLiteral("savedButton"));
    // The saved button calls the store's dismissSecret directly; the panel hides once the store
    // reports no secret.
    connect(saved, &QAbstractButton::clicked, m_store, &GatewayKeysStore::dismissSecret);
    m_secretRows->addWidget(saved, 0, Qt::AlignLeft);
    showNew(m_secretSection);
    // The new key's controls come next after the endpoint's in the tab order (they were made
    // last, so would come after the whole create form), and the keyboard goes to its COPY.
    auto *copy = m_secretSection->findChild<QWidget *>(QStringLiteral("newKeyCopy"));
    // The base URL's button is found by the name copyRow gave it, "baseURL" plus "Copy".
    if (auto *endpointCopy = findChild<QWidget *>(QStringLiteral("baseURLCopy")))
        QWidget::setTabOrder(endpointCopy, copy);
    QWidget::setTabOrder(copy, saved);
    // The keyboard focus goes to the new key's COPY so it can be copied at once.
    copy->setFocus(Qt::TabFocusReason);
}

void GatewayAccessView::buildCreate(QVBoxLayout *sections)
{
    auto *section = new QWidget(sections->parentWidget());
    section->setObjectName(QStringLiteral("createSection"));
    auto *layout = column(8, section);
    layout->addWidget(new LabelText(QStringLiteral("create key"), section));
    layout->addWidget(new RuleView(section));
    routing::KeyFormFields &fields = m_store->fields();

    // Writes typed text into one member of the store's fields, for example &KeyFormFields::limit,
    // then refreshes the guardrail state, which also sets CREATE's enabled state. It uses
    // textEdited rather than textChanged, so refreshForm setting a field's text does not write
    // back into the store.
    auto bindField = [this](QLineEdit *edit, QString routing::KeyFormFields::*member) {
        connect(edit, &QLineEdit::textEdited, this, [this, member](const QString &value) {
            m_store->fields().*member = value;
            refreshGuardrailState();
        });
    };
    auto *first = row(10);
    m_name = Kit::textField(QStringLiteral("Local SDK"), QString(), section);
    m_name->setObjectName(QStringLiteral("nameField"));
    bindField(m_name, &routing::KeyFormFields::name);
    first->addWidget(Kit::labelled(QStringLiteral("name"), m_name, section), 1, Qt::AlignBottom);
    m_limit = Kit::textField(QStringLiteral("25.00"), QString(), section);
    m_limit->setObjectName(QStringLiteral("limitField"));
    m_limit->setFixedWidth(130);
    bindField(m_limit, &routing::KeyFormFields::limit);
    first->addWidget(Kit::labelled(QStringLiteral("spend limit $ optional"), m_limit, section), 0, Qt::AlignBottom);
    // The reset and expiry pickers write into the store's fields only on activated; refreshForm
    // sets them back from the fields.
    m_reset = new DropDown(routing::gateway::resetIntervals, QString(), section);
    m_reset->setAccessibleName(QStringLiteral("Budget resets"));
    m_reset->setObjectName(QStringLiteral("resetPicker"));
    m_reset->setFixedWidth(105);
    connect(m_reset, &DropDown::activated, this,
            [this] { m_store->fields().resetInterval = m_reset->value(); });
    first->addWidget(Kit::labelled(QStringLiteral("budget resets"), m_reset, section), 0, Qt::AlignBottom);
    // The lambda maps each expiry value to its label: "never" reads NEVER, and "30" reads "30
    // DAYS".
    m_expiry = new DropDown(routing::gateway::expiries, QString(), section, [](const QString &v) {
        return v == QLatin1String("never") ? QStringLiteral("NEVER") : v + QStringLiteral(" DAYS");
    });
    m_expiry->setAccessibleName(QStringLiteral("Expires"));
    m_expiry->setObjectName(QStringLiteral("expiryPicker"));
    m_expiry->setFixedWidth(115);
    connect(m_expiry, &DropDown::activated, this,
            [this] { m_store->fields().expiry = m_expiry->value(); });
    first->addWidget(Kit::labelled(QStringLiteral("expires"), m_expiry, section), 0, Qt::AlignBottom);
    layout->addLayout(first);

    auto *second = row(10);
    m_requests = Kit::textField(QStringLiteral("60"), QString(), section);
    m_requests->setObjectName(QStringLiteral("requestsField"));
    bindField(m_requests, &routing::KeyFormFields::requestsPerMinute);
    second->addWidget(Kit::labelled(QStringLiteral("requests / minute optional"), m_requests, section), 1);
    m_tokens = Kit::textField(QStringLiteral("100000"), QString(), section);
    m_tokens->setObjectName(QStringLiteral("tokensField"));
    bindField(m_tokens, &routing::KeyFormFields::tokensPerMinute);
    second->addWidget(Kit::labelled(QStringLiteral("tokens / minute optional"), m_tokens, section), 1);
    layout->addLayout(second);
    layout->addWidget(Kit::text(QStringLiteral("Limits use a rolling 60-second window. Leave either field blank for no limit "
                                          "in that dimension."), Theme::smallFont(), Theme::faded(), section, Kit::Wrap::Yes));

    m_guardrailToggle = Kit::smallButton(QString(), section);
    m_guardrailToggle->setObjectName(QStringLiteral("guardrailToggle"));
    // The toggle flips the store's flag and refreshes directly rather than waiting for a store
    // signal.
    connect(m_guardrailToggle, &QAbstractButton::clicked, this, [this] {
        m_store->setGuardrailsExpanded(!m_store->guardrailsExpanded());
        refreshGuardrailState();
    });
    layout->addWidget(m_guardrailToggle, 0, Qt::AlignLeft);
    m_guardrailPanel = buildGuardrails(section);
    layout->addWidget(m_guardrailPanel);

    m_createButton = new InkButton(QStringLiteral("CREATE GATEWAY KEY"), section);
    m_createButton->setObjectName(QStringLiteral("createButton"));
    m_createButton->setFont(Theme::bodyFont());
    // m_errorNear is set before create, so an error from this request is shown beside CREATE.
    connect(m_createButton, &QAbstractButton::clicked, this, [this] {
        m_errorNear = m_createButton;
        m_store->create();
    });
    layout->addWidget(m_createButton);
    (void)fields;
    sections->addWidget(section);
}

QWidget *GatewayAccessView::buildGuardrails(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("guardrailPanel"));
    auto *layout = column(10, panel);
    layout->setContentsMargins(0, Theme::Spacing::xs, 0, Theme::Spacing::xs);
    // Each grid sits in its own box under its title; the KeyedRows built on it use that box as the
    // parent for their widgets.
    auto addGrid = [panel, layout](const QString &title) {
        auto *box = new QWidget(panel);
        auto *boxLayout = column(5, box);
        boxLayout->addWidget(new LabelText(title, box));
        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(Theme::Spacing::m);
        grid->setVerticalSpacing(Theme::Spacing::xs);
        boxLayout->addLayout(grid);
        layout->addWidget(box);
        return grid;
    };
    m_providerGrid = addGrid(QStringLiteral("provider allowlist · empty allows all"));
    m_modelGrid = addGrid(QStringLiteral("model allowlist · empty allows all"));
    m_zdrGrid = addGrid(QStringLiteral("require zero data retention by model group"));
    m_providerChoices = std::make_unique<KeyedRows>(m_providerGrid, m_providerGrid->parentWidget(), Qt::AlignLeft);
    m_modelChoices = std::make_unique<KeyedRows>(m_modelGrid, m_modelGrid->parentWidget(), Qt::AlignLeft);
    m_zdrChoices = std::make_unique<KeyedRows>(m_zdrGrid, m_zdrGrid->parentWidget(), Qt::AlignLeft);

    auto *filters = new QWidget(panel);
    filters->setObjectName(QStringLiteral("filterEditor"));
    auto *filtersLayout = column(6, filters);
    auto *head = row(8);
    head->addWidget(new LabelText(QStringLiteral("local content filters · block or redact"), filters));
    head->addStretch(1);
    m_addFilter = Kit::smallButton(QStringLiteral("+ ADD FILTER"), filters);
    m_addFilter->setObjectName(QStringLiteral("addFilter"));
    // The add button goes straight to the store; the filter rows change only when filtersChanged
    // runs refreshFilters.
    connect(m_addFilter, &QAbstractButton::clicked, m_store, &GatewayKeysStore::addFilter);
    head->addWidget(m_addFilter);
    filtersLayout->addLayout(head);
    m_filterRows = column(6);
    filtersLayout->addLayout(m_filterRows);
    m_filters = std::make_unique<KeyedRows>(m_filterRows, filters);
    filtersLayout->addWidget(Kit::text(QStringLiteral("MATCHED TEXT NEVER ENTERS THE AUDIT LOG. UNSAFE REGEX FEATURES AND "
                                                 "EMPTY-MATCH PATTERNS ARE REJECTED."), Theme::smallFont(), Theme::faded(), filters, Kit::Wrap::Yes));
    layout->addWidget(filters);

    // The eligibility line's text and colours are set in refreshGuardrailState.
    m_eligibility = new QLabel(panel);
    m_eligibility->setObjectName(QStringLiteral("eligibility"));
    m_eligibility->setFont(Theme::smallFont());
    m_eligibility->setTextFormat(Qt::PlainText);
    layout->addWidget(m_eligibility, 0, Qt::AlignLeft);
    layout->addWidget(Kit::text(QStringLiteral("ALLOWLISTS INTERSECT REQUEST CHOICES. ZDR IS ADDITIVE AND CANNOT BE DISABLED "
                                          "BY A CLIENT REQUEST."), Theme::smallFont(), Theme::faded(), panel, Kit::Wrap::Yes));
    return panel;
}

void GatewayAccessView::refreshForm()
{
    const routing::KeyFormFields &fields = m_store->fields();
    Form::follow(m_name, fields.name);
    Form::follow(m_limit, fields.limit);
    Form::follow(m_requests, fields.requestsPerMinute);
    Form::follow(m_tokens, fields.tokensPerMinute);
    m_reset->setValue(fields.resetInterval);
    m_expiry->setValue(fields.expiry);
}

void GatewayAccessView::refreshChoices()
{
    using Set = QSet<QString> routing::GuardrailSelection::*;
    // A choice keeps its box (and the focus on it) while the values stay; only the ticks follow.
    auto fill = [this](KeyedRows &choices, QGridLayout *grid, const QStringList &values, Set set) {
        QList<KeyedRows::Row> rows;
        // With no values, one placeholder row keyed "none" stands in, and the column setup is
        // skipped.
        if (values.isEmpty()) {
            rows.append({QStringLiteral("none"), QByteArray(), [](QWidget *parent) {
                             return Kit::text(QStringLiteral("NO CONFIGURED VALUES"), Theme::smallFont(), Theme::faded(), parent);
                         }});
        } else {
            // Columns of at least 155 px filling the width.
            const int width = std::max(kGridColumnWidth, scrollArea()->viewport()->width() - 12);
            // This is at least one column, from the viewport width less 12 px: a 640 px viewport
            // gives 628 / 155 = 4 columns, and one under 322 px gives 1.
            const int columns = std::max(1, width / kGridColumnWidth);
            for (int c = 0; c < columns; ++c) {
                grid->setColumnMinimumWidth(c, kGridColumnWidth);
                grid->setColumnStretch(c, 1);
            }
            choices.setColumns(columns);
        }
        for (const QString &value : values) {
            rows.append({value, QByteArray(), [this, set, value](QWidget *parent) {
                             QCheckBox *box = Kit::checkBox(value.toUpper(), parent);
                             box->setMinimumWidth(kGridColumnWidth);
                             connect(box, &QCheckBox::toggled, this, [this, set, value](bool on) {
                                 // Grids are patched later; the store answers at once.
                                 QMetaObject::invokeMethod(this, [this, set, value, on] { m_store->setSelected(set, value, on); },
                                                           Qt::QueuedConnection);
                             });
                             return box;
                         }});
        }
        choices.show(rows);
        // The ticks are set after show, with the box's signals blocked, so that setting them does
        // not queue setSelected and write the same state back to the store.
        for (const QString &value : values) {
            // Each value's widget is the checkbox its row built, which the cast relies on.
            auto *box = static_cast<QCheckBox *>(choices.widget(value));
            const QSignalBlocker quiet(box);
            box->setChecked(m_store->isSelected(set, value));
        }
    };
    const QList<RouterModel> &models = m_store->availableModels();
    // Providers and models come from the store's available models; the ZDR groups are a fixed
    // list.
    fill(*m_providerChoices, m_providerGrid, routing::availableProviders(models), &routing::GuardrailSelection::selectedProviders);
    fill(*m_modelChoices, m_modelGrid, routing::modelChoices(models), &routing::GuardrailSelection::selectedModels);
    fill(*m_zdrChoices, m_zdrGrid, routing::gateway::zdrGroups, &routing::GuardrailSelection::enforceZDRGroups);
}

void GatewayAccessView::refreshFilters()
{
    // A filter keeps its row (and what is being typed into it) while it stays; its fields follow
    // the store.
    QList<KeyedRows::Row> rows;
    const QList<routing::ContentFilterDraft> &drafts = m_store->selection().contentFilters;
    // Each row is keyed by the filter's id as text, so editing a filter's name or pattern keeps
    // its row.
    for (const routing::ContentFilterDraft &draft : drafts)
        rows.append({draft.id.toString(), QByteArray(), [this, draft](QWidget *parent) { return filterRow(draft, parent); }});
    m_filters->show(rows);
    // Every row, new or kept, is then brought in line with its draft, found through the object
    // names filterRow gave its fields.
    for (const routing::ContentFilterDraft &draft : drafts) {
        QWidget *entry = m_filters->widget(draft.id.toString());
        Form::follow(entry->findChild<QLineEdit *>(QStringLiteral("filterName")), draft.name);
        Form::follow(entry->findChild<QLineEdit *>(QStringLiteral("filterPattern")), draft.pattern);
        entry->findChild<DropDown *>(QStringLiteral("filterAction"))->setValue(draft.action);
    }
}

QWidget *GatewayAccessView::filterRow(const routing::ContentFilterDraft &draft, QWidget *parent)
{
    auto *entry = new QWidget(parent);
    entry->setObjectName(QStringLiteral("filterRow"));
    auto *line = row(8);
    entry->setLayout(line);
    QLineEdit *name = Kit::textField(QStringLiteral("PII"), QString(), entry);
    name->setObjectName(QStringLiteral("filterName"));
    // The fields take the draft's values when the row is made; later changes arrive through
    // refreshFilters.
    name->setText(draft.name);
    auto *nameBox = Kit::labelled(QStringLiteral("NAME"), name, entry);
    nameBox->setFixedWidth(110);
    line->addWidget(nameBox, 0, Qt::AlignBottom);
    QLineEdit *pattern = Kit::textField(QStringLiteral("secret_[A-Za-z0-9]+"), QString(), entry);
    pattern->setObjectName(QStringLiteral("filterPattern"));
    pattern->setText(draft.pattern);
    line->addWidget(Kit::labelled(QStringLiteral("REGEX PATTERN"), pattern, entry), 1, Qt::AlignBottom);
    auto *action = new DropDown({QStringLiteral("block"), QStringLiteral("redact")}, draft.action, entry);
    action->setAccessibleName(QStringLiteral("Action"));
    action->setObjectName(QStringLiteral("filterAction"));
    action->setFixedWidth(90);
    line->addWidget(action, 0, Qt::AlignBottom);
    PlainButton *remove = Kit::smallButton(QStringLiteral("−"), entry);
    remove->setObjectName(QStringLiteral("removeFilter"));
    line->addWidget(remove, 0, Qt::AlignBottom);
    const QUuid id = draft.id;
    // Every edit sends the whole filter, read from the three widgets, under the same id, so name,
    // pattern and action always travel together.
    auto update = [this, id, name, pattern, action] {
        m_store->updateFilter({id, name->text(), pattern->text(), action->value()});
    };
    connect(name, &QLineEdit::textEdited, this, update);
    connect(pattern, &QLineEdit::textEdited, this, update);
    connect(action, &DropDown::activated, this, update);
    // Removal is queued until the click's handling returns, so a refresh it causes cannot delete
    // this row while its button's signal is still running.
    connect(remove, &QAbstractButton::clicked, this, [this, id] {
        QMetaObject::invokeMethod(this, [this, id] { m_store->removeFilter(id); }, Qt::QueuedConnection);
    });
    return entry;
}

void GatewayAccessView::refreshGuardrailState()
{
    const bool open = m_store->guardrailsExpanded();
    // The title carries the open or closed arrow and the store's summary in capitals.
    m_guardrailToggle->setTitle((open ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + QStringLiteral("KEY GUARDRAILS · ")
                               + Theme::caps(m_store->guardrailSelectionSummary()));
    m_guardrailPanel->setVisible(open);
    m_addFilter->setEnabled(m_store->canAddFilter());
    // With no eligible model, the line is inverted: auto-fill paints the ink Window colour behind
    // paper-coloured text. Otherwise nothing is painted and the text is muted.
    const bool none = m_store->eligibleModels().isEmpty();
    m_eligibility->setText(m_store->eligibilityText());
    m_eligibility->setAutoFillBackground(none);
    // Dimmed, the line starts at the column's edge like the others; inverted, its ink block does,
    // with the text inset inside it.
    const int inset = none ? Theme::Spacing::xs : 0;
    m_eligibility->setContentsMargins(inset, Theme::Spacing::xxs, inset, Theme::Spacing::xxs);
    QPalette palette = m_eligibility->palette();
    palette.setColor(QPalette::Window, Theme::ink());
    palette.setColor(QPalette::WindowText, none ? Theme::paper() : Theme::muted());
    m_eligibility->setPalette(palette);
    // CREATE's enabled state is set here and in refreshProgress, both from canCreate, so field
    // edits and progress changes each keep it current.
    m_createButton->setEnabled(m_store->canCreate());
}

void GatewayAccessView::refreshKeys()
{
    // The title shows the count, for example "keys 3".
    m_keysTitle->setText(QStringLiteral("keys ") + QString::number(m_store->keys().size()));
    refreshNoKeys();
}

void GatewayAccessView::refreshNoKeys()
{
    m_noKeys->setVisible(m_store->keys().isEmpty() && !m_store->isLoading());
}

QWidget *GatewayAccessView::keyRow(const GatewayAPIKey &key, QWidget *parent)
{
    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(QStringLiteral("keyRow"));
    auto *line = row(8);
    line->setContentsMargins(Theme::Spacing::l, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
    auto *texts = column(3);
    auto *title = row(8);
    // A name may be as long as the relay takes: it is cut to the row, whole in its tooltip.
    auto *name = new ElidedText(key.name.toUpper(), Theme::bodyFont(), Theme::ink(), box);
    name->setObjectName(QStringLiteral("keyName"));
    title->addWidget(name, 1);
    title->addWidget(Kit::text(key.status.toUpper(), Theme::smallFont(), Theme::faded(), box), 0, Qt::AlignBaseline);
    texts->addLayout(title);
    auto addLine = [box, texts](const QString &value, const QColor &colour) {
        texts->addWidget(new ElidedText(value, Theme::smallFont(), colour, box));
    };
    // The row shows only the key's prefix followed by an ellipsis.
    addLine(key.prefix + QStringLiteral("…"), Theme::soft());
    addLine(routing::usageText(key), Theme::soft());
    addLine(routing::rateLimitText(key), Theme::soft());
    // The guardrail line wraps, while the other lines are cut to the row's width.
    texts->addWidget(WrappedText::rowLine(routing::guardrailText(key), Theme::soft(), box));
    // The audit line appears only when auditText gives one, and in ink rather than the soft
    // colour.
    if (const std::optional<QString> audit = routing::auditText(key))
        addLine(*audit, Theme::ink());
    addLine(routing::lastUsedText(key), Theme::faded());
    line->addLayout(texts, 1);
    // Only a key whose status is exactly "active" gets REVOKE.
    if (key.status == QLatin1String("active")) {
        PlainButton *revoke = Kit::smallButton(QStringLiteral("REVOKE"), box);
        revoke->setObjectName(QStringLiteral("revokeButton"));
        // The key is captured by value, so confirming revokes the key as it stood when the row was
        // built.
        connect(revoke, &QAbstractButton::clicked, this, [this, key, box] { askToRevoke(key, box); });
        line->addWidget(revoke, 0, Qt::AlignTop);
    }
    box->contentLayout()->addLayout(line);
    return box;
}

void GatewayAccessView::askToRevoke(const GatewayAPIKey &key, QWidget *revoking)
{
    // Only one alert at a time: while m_revokeAlert is set, another REVOKE click does nothing.
    if (m_revokeAlert)
        return;
    auto *alert = new Alert(QStringLiteral("Revoke API key?"),
                            QStringLiteral("Clients using this key will lose access immediately."),
                            QStringLiteral("Revoke"), QStringLiteral("Cancel"), this);
    alert->setObjectName(QStringLiteral("revokeAlert"));
    alert->confirmButton()->setObjectName(QStringLiteral("confirmRevoke"));
    m_revokeAlert = alert;
    // Only "Revoke" sends anything; any other way out of the alert forgets the key.
    connect(alert, &Alert::confirmed, this, [this, key, revoking = QPointer<QWidget>(revoking)] {
        // The row is held through a QPointer, so if it is deleted before confirming, m_errorNear
        // gets null rather than a dangling pointer.
        m_errorNear = revoking;
        m_store->revoke(key);
    });
    alert->open();
}

void GatewayAccessView::refreshProgress()
{
    // The progress indicator shows during a load or a create.
    progress()->setVisible(m_store->isLoading() || m_store->isCreating());
    // While creating, the button is busy and shows CREATING….
    m_createButton->setBusy(m_store->isCreating(), QStringLiteral("CREATING…"));
    m_createButton->setEnabled(m_store->canCreate());
}

void GatewayAccessView::refreshError()
{
    // Next to what caused it: CREATE, the revoked key's row, or at the end for the list's load.
    showError(m_store->errorMessage(), m_errorNear);
}
