/*
 * Builds the lane editor, a form filled from an existing lane or with defaults for a new one. On
 * save it parses the numeric fields and builds a ProviderProfile from the widgets. It then
 * validates the lane and, for a new lane, rejects an id that is already in the store. Finally it
 * hands the lane and the typed key to the store's keyring-aware save and emits saved() once that
 * succeeds. Capability checkboxes keep a set of names up to date as they are toggled. The
 * credential environment name is fixed when the editor is made: an existing lane keeps its own,
 * and a new lane gets a fresh one.
 */
#include "providers/views/ProviderEditorView.h"

#include "providers/ProviderConfigurationStore.h"
#include "providers/ProviderFormat.h"
#include "ui/FormParts.h"
#include "ui/ActivityIndicator.h"
#include "ui/DropDown.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/Slider.h"
#include "ui/PlainButton.h"
#include "ui/SegmentedPicker.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Both sides get stretch 1, so they share the row's width equally; the layout has no parent and
// becomes owned by the layout it is added to.
QHBoxLayout *twoColumns(QWidget *left, QWidget *right)
{
    auto *row = new QHBoxLayout();
    row->addWidget(left, 1);
    row->addWidget(right, 1);
    return row;
}

// Works on a copy, because replace changes the string it is called on; "long_context" becomes
// "LONG CONTEXT".
QString capabilityTitle(const QString &name)
{
    return QString(name).replace(QLatin1Char('_'), QLatin1Char(' ')).toUpper();
}

// The service tier choices, in drop-down order; a stored tier outside this list is shown as the
// first, "default".
const QStringList tiers = {QStringLiteral("default"), QStringLiteral("flex"), QStringLiteral("priority")};

} // namespace

// A stored capability outside this list gets no checkbox, but it stays in m_capabilities and is
// written back on save.
const QStringList &ProviderEditorView::capabilityOptions()
{
    static const QStringList options = {QStringLiteral("reasoning"), QStringLiteral("long_context"),
                                        QStringLiteral("structured_output"), QStringLiteral("tools"),
                                        QStringLiteral("vision"), QStringLiteral("audio")};
    return options;
}

ProviderEditorView::ProviderEditorView(ProviderConfigurationStore *store, std::optional<ProviderProfile> profile,
                                       QWidget *parent)
    : Sheet(QSize(600, 720), profile ? QStringLiteral("edit provider model") : QStringLiteral("add provider model"), QString(),
            parent)
    , m_store(store)
    , m_original(std::move(profile))
{
    setObjectName(QStringLiteral("providerEditor"));
    setWindowTitle(m_original ? QStringLiteral("Edit Provider Model") : QStringLiteral("Add Provider Model"));
    const ProviderProfile *original = m_original ? &*m_original : nullptr;
    // An existing lane keeps its credential environment name, so its stored key stays under that
    // name; a new lane gets a new name from ProviderFormat.
    m_credentialEnvironment = original ? original->api_key_env : ProviderFormat::newCredentialEnvironmentName();
    if (original) {
        for (const QString &name : original->capabilities)
            m_capabilities.insert(name);
    } else {
        // A new lane starts with reasoning and long_context checked.
        m_capabilities = {QStringLiteral("reasoning"), QStringLiteral("long_context")};
    }

    QWidget *form = content();
    QVBoxLayout *rows = body();
    rows->setSpacing(Theme::Spacing::xl);

    m_modelID = Kit::textField(QStringLiteral("provider/model-priority"), original ? original->id : QString(), form);
    m_modelID->setObjectName(QStringLiteral("laneId"));
    // An existing lane's id cannot be edited, so save() reads it back unchanged.
    m_modelID->setEnabled(!original);
    rows->addWidget(Kit::labelled(QStringLiteral("LANE ID"), m_modelID, form));

    m_routingModel = Kit::textField(QStringLiteral("provider/model"), original ? original->clientModel() : QString(), form);
    m_routingModel->setObjectName(QStringLiteral("clientModel"));
    const QString tier = original ? original->tier() : QStringLiteral("default");
    // Example: a stored tier "batch" is not in tiers, so the drop-down shows "default", and saving
    // writes "default".
    m_tier = new DropDown(tiers, tiers.contains(tier) ? tier : tiers.first(), form);
    m_tier->setObjectName(QStringLiteral("tier"));
    m_tier->setAccessibleName(QStringLiteral("Service tier"));
    rows->addLayout(twoColumns(Kit::labelled(QStringLiteral("CLIENT MODEL"), m_routingModel, form),
                               Kit::labelled(QStringLiteral("service tier"), m_tier, form)));
    rows->addWidget(Form::note(QStringLiteral("Each lane is one executable endpoint. Reuse the client model across tier lanes; "
                                        "enter tier-specific prices and latency below."),
                         form));

    m_provider = Kit::textField(QStringLiteral("openai"), original ? original->provider : QString(), form);
    m_provider->setObjectName(QStringLiteral("provider"));
    m_displayName = Kit::textField(QStringLiteral("My model"), original ? original->display_name : QString(), form);
    m_displayName->setObjectName(QStringLiteral("displayName"));
    rows->addLayout(twoColumns(Kit::labelled(QStringLiteral("PROVIDER"), m_provider, form),
                               Kit::labelled(QStringLiteral("DISPLAY NAME"), m_displayName, form)));
    m_upstreamModel = Kit::textField(QStringLiteral("exact upstream model id"), original ? original->upstream_model : QString(), form);
    m_upstreamModel->setObjectName(QStringLiteral("upstreamModel"));
    rows->addWidget(Kit::labelled(QStringLiteral("UPSTREAM MODEL"), m_upstreamModel, form));

    QList<QPair<QString, QString>> segments;
    for (const GatewayProtocol protocol : allGatewayProtocols)
        segments.append({ProviderFormat::protocolTitle(protocol), gatewayProtocolText(protocol)});
    m_protocol = new SegmentedPicker(segments, form);
    m_protocol->setObjectName(QStringLiteral("protocol"));
    m_protocol->setFont(Theme::smallFont());
    m_protocol->setAccessibleName(QStringLiteral("Protocol"));
    // A new lane starts on openAIResponses, and its endpoint field starts with that protocol's
    // default endpoint.
    const GatewayProtocol protocol = original ? original->protocol_name : GatewayProtocol::openAIResponses;
    m_protocol->setValue(gatewayProtocolText(protocol));
    // Connected only after the initial value is set, so setting it cannot overwrite the endpoint.
    connect(m_protocol, &SegmentedPicker::valueChanged, this, &ProviderEditorView::protocolPicked);
    rows->addWidget(Kit::labelled(QStringLiteral("protocol"), m_protocol, form));

    m_endpoint = Kit::textField(QStringLiteral("https://…"), original ? original->endpoint : ProviderFormat::defaultEndpoint(protocol), form);
    m_endpoint->setObjectName(QStringLiteral("endpoint"));
    rows->addWidget(Kit::labelled(QStringLiteral("ENDPOINT"), m_endpoint, form));

    auto *keyBox = new QWidget(form);
    auto *keyLayout = new QVBoxLayout(keyBox);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(Theme::Spacing::xs);
    keyLayout->addWidget(new LabelText(original ? QStringLiteral("replace api key (optional)") : QStringLiteral("api key"), keyBox));
    m_apiKey = Kit::textField(original ? QStringLiteral("leave blank to keep existing") : QStringLiteral("required"), QString(), keyBox);
    m_apiKey->setObjectName(QStringLiteral("apiKey"));
    // The key is masked as it is typed and is never filled from the stored lane.
    m_apiKey->setEchoMode(QLineEdit::Password);
    keyLayout->addWidget(m_apiKey);
    keyLayout->addWidget(Form::note(QStringLiteral("Stored in the desktop keyring. Never written to provider inventory."), keyBox));
    rows->addWidget(keyBox);

    // Context and latency start as text and are parsed only in save(); a new lane starts at 128000
    // and 1000.
    m_context = Kit::textField(QStringLiteral("128000"), original ? QString::number(original->context_window) : QStringLiteral("128000"), form);
    m_context->setObjectName(QStringLiteral("contextWindow"));
    m_latency = Kit::textField(QStringLiteral("1000"), original ? QString::number(original->latency_ms) : QStringLiteral("1000"), form);
    m_latency->setObjectName(QStringLiteral("latency"));
    rows->addLayout(twoColumns(Kit::labelled(QStringLiteral("CONTEXT"), m_context, form),
                               Kit::labelled(QStringLiteral("LATENCY MS"), m_latency, form)));
    m_inputCost = Kit::textField(QStringLiteral("0"), original ? ProviderFormat::decimalText(original->input_cost_per_million) : QStringLiteral("0"), form);
    m_inputCost->setObjectName(QStringLiteral("inputCost"));
    m_outputCost = Kit::textField(QStringLiteral("0"), original ? ProviderFormat::decimalText(original->output_cost_per_million) : QStringLiteral("0"), form);
    m_outputCost->setObjectName(QStringLiteral("outputCost"));
    rows->addLayout(twoColumns(Kit::labelled(QStringLiteral("INPUT $ / 1M"), m_inputCost, form),
                               Kit::labelled(QStringLiteral("OUTPUT $ / 1M"), m_outputCost, form)));

    auto *qualityBox = new QWidget(form);
    auto *qualityLayout = new QVBoxLayout(qualityBox);
    qualityLayout->setContentsMargins(0, 0, 0, 0);
    qualityLayout->setSpacing(Theme::Spacing::xs);
    m_qualityLabel = new LabelText(QString(), qualityBox);
    m_qualityLabel->setObjectName(QStringLiteral("qualityLabel"));
    qualityLayout->addWidget(m_qualityLabel);
    m_quality = new Slider(qualityBox);
    m_quality->setObjectName(QStringLiteral("quality"));
    m_quality->setRange(0, 100);
    m_quality->setSingleStep(1);
    m_quality->setPageStep(1);
    // A stored quality outside 0 to 100 is clamped to the slider's range, so 150 shows as 100; a
    // new lane starts at 80.
    m_quality->setValue(int(std::clamp<qint64>(original ? original->quality : 80, 0, 100)));
    const auto showQuality = [this](int value) {
        static_cast<LabelText *>(m_qualityLabel)->setText(QStringLiteral("quality score %1").arg(value));
    };
    // Called once for the starting value, because valueChanged reports only later moves.
    showQuality(m_quality->value());
    connect(m_quality, &Slider::valueChanged, this, showQuality);
    qualityLayout->addWidget(m_quality);
    rows->addWidget(qualityBox);

    auto *capabilityBox = new QWidget(form);
    auto *capabilityLayout = new QVBoxLayout(capabilityBox);
    capabilityLayout->setContentsMargins(0, 0, 0, 0);
    capabilityLayout->setSpacing(5);
    capabilityLayout->addWidget(new LabelText(QStringLiteral("capabilities"), capabilityBox));
    for (const QString &name : capabilityOptions()) {
        QCheckBox *box = Kit::checkBox(capabilityTitle(name), capabilityBox);
        box->setObjectName(QStringLiteral("capability:") + name);
        box->setChecked(m_capabilities.contains(name));
        // The set, not the checkboxes, is what save() reads, so each toggle updates it at once.
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) {
            if (on)
                m_capabilities.insert(name);
            else
                m_capabilities.remove(name);
        });
        m_capabilityBoxes.insert(name, box);
        capabilityLayout->addWidget(box);
    }
    rows->addWidget(capabilityBox);

    m_zdr = Kit::checkBox(QStringLiteral("UPSTREAM CONTRACT IS ZERO DATA RETENTION"), form);
    m_zdr->setObjectName(QStringLiteral("zdr"));
    // Checked only for an existing lane whose policy is exactly "zdr"; save writes "zdr" or
    // "standard", so any other stored policy becomes "standard".
    m_zdr->setChecked(original && original->data_policy == QLatin1String("zdr"));
    rows->addWidget(m_zdr);

    // A plain button, not a dialog's default button: Return in a field saves nothing.
    m_save = Kit::inkButton(QStringLiteral("SAVE & RESTART RELAY"), form);
    m_save->setObjectName(QStringLiteral("save"));
    connect(m_save, &QAbstractButton::clicked, this, &ProviderEditorView::save);
    rows->addWidget(m_save, 0, Qt::AlignLeft);
    rows->addStretch(1);
}

// Maps the picked text back to its protocol; text that matches no protocol leaves the endpoint as
// it is. For a new lane, an endpoint the user has typed is replaced.
void ProviderEditorView::protocolPicked(const QString &value)
{
    // Only a new lane follows the protocol's default endpoint; an existing lane keeps its own.
    if (m_original)
        return;
    for (const GatewayProtocol protocol : allGatewayProtocols) {
        if (gatewayProtocolText(protocol) == value)
            m_endpoint->setText(ProviderFormat::defaultEndpoint(protocol));
    }
}

// nullopt clears the error line.
void ProviderEditorView::setError(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    // Beside SAVE, which stays in view under it.
    showError(m_errorMessage, m_save);
}

// Each parse runs only if the one before it succeeded. Example: a context of "abc" gives nullopt,
// every later value is nullopt too, and the form shows the one numeric error and keeps its fields.
void ProviderEditorView::save()
{
    const std::optional<qint64> context = ProviderFormat::parseWholeNumber(m_context->text());
    const std::optional<qint64> latency = context ? ProviderFormat::parseWholeNumber(m_latency->text()) : std::nullopt;
    const std::optional<double> input = latency ? ProviderFormat::parseDecimal(m_inputCost->text()) : std::nullopt;
    const std::optional<double> output = input ? ProviderFormat::parseDecimal(m_outputCost->text()) : std::nullopt;
    if (!output) {
        setError(QStringLiteral("Context, latency, and prices must be numeric."));
        return;
    }

    ProviderProfile lane;
    lane.id = m_modelID->text().trimmed();
    lane.routing_model = m_routingModel->text().trimmed();
    lane.service_tier = m_tier->value();
    lane.provider = m_provider->text().trimmed();
    lane.display_name = m_displayName->text().trimmed();
    // Sorted, so the saved order does not depend on the set's iteration order.
    QStringList capabilities = m_capabilities.values();
    std::sort(capabilities.begin(), capabilities.end());
    lane.capabilities = capabilities;
    lane.context_window = *context;
    lane.latency_ms = *latency;
    lane.input_cost_per_million = *input;
    lane.output_cost_per_million = *output;
    lane.quality = m_quality->value();
    // If no protocol matches the picker's value, protocol_name keeps the ProviderProfile default.
    for (const GatewayProtocol protocol : allGatewayProtocols) {
        if (gatewayProtocolText(protocol) == m_protocol->value())
            lane.protocol_name = protocol;
    }
    lane.endpoint = m_endpoint->text().trimmed();
    // Taken from construction, not from any field, so the key is saved under the name the lane
    // will point to.
    lane.api_key_env = m_credentialEnvironment;
    lane.upstream_model = m_upstreamModel->text().trimmed();
    lane.data_policy = m_zdr->isChecked() ? QStringLiteral("zdr") : QStringLiteral("standard");
    // The editor does not show these; an edited lane keeps what it had.
    lane.supported_parameters = m_original ? m_original->supported_parameters : QList<QString>();
    lane.available = m_original ? m_original->available : true;

    // The store is held through a guarded pointer; without it the save ends here and shows no
    // error.
    if (!m_store)
        return;
    try {
        // validate and the duplicate check both throw, and either message lands in the error line
        // with the form kept.
        ProviderConfigurationStore::validate(lane);
        if (!m_original) {
            // The duplicate check is made only for a new lane and compares ids through sameId, the
            // store's own id comparison.
            const QList<ProviderProfile> existing = m_store->profiles();
            const bool taken = std::any_of(existing.begin(), existing.end(), [&](const ProviderProfile &p) {
                return ProviderConfigurationStore::sameId(p.id, lane.id);
            });
            if (taken)
                throw ProviderValidationError(QStringLiteral("A lane with this id already exists; edit that lane instead."));
        }
    } catch (const std::exception &error) {
        setError(QString::fromStdString(error.what()));
        return;
    }
    // Not awaited: save() returns while the keyring is still being asked.
    saveLane(std::move(lane), m_apiKey->text());
}

QCoro::Task<void> ProviderEditorView::saveLane(ProviderProfile lane, QString apiKey)
{
    // The keyring may first ask the desktop user (to unlock it, or to choose a password for a
    // new keyring): the sheet shows that it waits, and says how it went only once it answered.
    const QPointer<ProviderEditorView> self(this);
    const QPointer<ProviderConfigurationStore> store(m_store);
    m_waitingForKeyring = true;
    // The old error is cleared, and SAVE stays disabled until the keyring answers, so a second
    // save cannot start meanwhile.
    setError(std::nullopt);
    progress()->show();
    m_save->setEnabled(false);
    std::optional<QString> failure;
    try {
        co_await store->saveWhenKeyringAnswers(std::move(lane), std::move(apiKey));
    } catch (const std::exception &error) {
        failure = QString::fromStdString(error.what());
    }
    // If the editor was destroyed while the store waited, none of its members are touched.
    if (!self)
        co_return;
    m_waitingForKeyring = false;
    progress()->hide();
    m_save->setEnabled(true);
    if (failure) {
        setError(failure);
        co_return;
    }
    // The typed key is cleared only after a successful save, so a failed save keeps it for another
    // try.
    m_apiKey->clear();
    Q_EMIT saved();
}
