/*
 * Loads, changes and saves the preset and classifier lists through relay calls run as coroutines.
 * Every relay request goes through `call`, which takes the client when the request starts and
 * turns a thrown exception into the Attempt's error, so callers only test the Attempt. A sheet
 * load takes a generation, calls begin, awaits its requests, stores results only while that
 * generation is still the newest, then calls end. Designate and delete pass their call through
 * `change`. The editors get their store call from `storing`, which validates the form first, and
 * `save` runs it.
 */
#include "presets/PresetSheets.h"

#include "relay/Attempt.h"
#include "relay/OffThreadDecode.h"
#include "relay/RelayClient.h"


namespace presets {

namespace {

// Anything thrown while getting the client, building the task or awaiting it ends up in
// `result.error` as the exception's what() text, so the caller never sees an exception.
template <typename T, typename Call>
QCoro::Task<Attempt<T>> call(ClientSource source, Call make)
{
    Attempt<T> result;
    try {
        // The client as the request starts: a relay URL changed while a sheet is open is honoured.
        const RelayClientPtr client = source.required();
        QCoro::Task<T> task = make(client);
        QCoro::Task<Attempt<T>> attempted = attempt(std::move(task));
        Attempt<T> awaited = co_await attempted;
        result = std::move(awaited);
    } catch (const std::exception &error) {
        result.error = QString::fromStdString(error.what());
    }
    co_return result;
}

// The catalog gives the model choices; it is read off the GUI thread, as the lists are.
QCoro::Task<RouterCatalog> readCatalog(const RelayClientPtr &client, std::stop_token stop = {})
{
    // The default token can never be stopped, so the classifier load, which passes none, always
    // lets its catalog read finish.
    return getOffThread<RouterCatalog>(client, QStringLiteral("v1/router/catalog"), std::move(stop));
}

} // namespace

// --- presets ---------------------------------------------------------------

namespace {

// The row identity `apply` is given: rows match by id, not by slug.
const auto presetKey = [](const InferencePreset &preset) { return preset.id; };
const auto classifierKey = [](const UsageClassifier &classifier) { return classifier.id; };

} // namespace

PresetSheetModel::PresetSheetModel(ClientSource client, QObject *parent) : RelayListModel(parent), m_client(std::move(client)) {}

// Goes with its sheet, after the sheet's own copies: the last hold on the list.
PresetSheetModel::~PresetSheetModel()
{
    wire::releaseOffThread(std::move(m_presets));
}

QCoro::Task<void> PresetSheetModel::load()
{
    QPointer<PresetSheetModel> self(this);
    // A later load gets a newer generation, and this one's results are then dropped by the
    // isNewest checks below; end() still runs so begin() is balanced.
    const quint64 generation = startLoad();
    begin();
    const ClientSource auth = m_client;
    // Both requests start at once; the list is awaited first.
    std::stop_source catalogStop;
    QCoro::Task<Attempt<QList<InferencePreset>>> presetsTask = call<QList<InferencePreset>>(auth, [](const RelayClientPtr &c) { return getDataOffThread<QList<InferencePreset>>(c, QStringLiteral("v1/presets")); });
    QCoro::Task<Attempt<RouterCatalog>> catalogTask = call<RouterCatalog>(
        auth, [stop = catalogStop.get_token()](const RelayClientPtr &c) { return readCatalog(c, stop); });
    // The list is awaited first, so a failed list decides the error even when the catalog also
    // failed.
    Attempt<QList<InferencePreset>> presets = co_await presetsTask;
    if (!presets) {
        // The catalog is abandoned and waited for; its result is dropped.
        catalogStop.request_stop();
        // The catalog task is still awaited so it finishes before this frame goes; its outcome
        // never reaches the model.
        const Attempt<RouterCatalog> dropped = co_await catalogTask;
        (void)dropped;
        // The model may have been destroyed while suspended; the QPointer turns null, and no
        // member may be touched after that.
        if (!self)
            co_return;
        if (isNewest(generation))
            m_error = presets.error;
        end();
        co_return;
    }
    Attempt<RouterCatalog> catalog = co_await catalogTask;
    if (!self)
        co_return;
    // Nothing is stored unless both succeed: with the list fetched but the catalog failed, the old
    // rows and model choices stay and only the catalog's error is set.
    if (isNewest(generation)) {
        if (catalog) {
            m_modelIDs = presetModelIDs(*catalog);
            m_error.reset();
            apply(m_presets, std::move(*presets.value), presetKey);
        } else {
            m_error = catalog.error;
        }
    }
    end();
}

// Arguments are taken by value so the coroutine frame keeps its own copies across suspension.
QCoro::Task<void> PresetSheetModel::designate(InferencePreset preset, qint64 version)
{
    QPointer<PresetSheetModel> self(this);
    const QString slug = preset.slug;
    QCoro::Task<Attempt<InferencePreset>> changing = change(call<InferencePreset>(
        m_client, [slug, version](const RelayClientPtr &c) { return c->designatePresetVersion(slug, version); }));
    const Attempt<InferencePreset> result = co_await changing;
    // Only a failure is reported here; a success leaves `m_error` as it was.
    if (self && !result) {
        m_error = result.error;
        Q_EMIT changed();
    }
}

QCoro::Task<void> PresetSheetModel::remove(InferencePreset preset)
{
    QPointer<PresetSheetModel> self(this);
    const QString slug = preset.slug;
    // Gone from the list at once; the load that follows supersedes those started earlier (which
    // could bring the preset back), and what they would have shown of other changes comes with it.
    QCoro::Task<Attempt<void>> changing = change(
        call<void>(m_client, [slug](const RelayClientPtr &c) { return c->deleteInferencePreset(slug); }), [this, preset] {
            // The local row goes by `id`, while the relay delete uses the slug.
            QList<InferencePreset> left = m_presets;
            left.removeIf([&](const InferencePreset &p) { return p.id == preset.id; });
            apply(m_presets, std::move(left), presetKey);
        });
    const Attempt<void> result = co_await changing;
    if (self && !result) {
        m_error = result.error;
        Q_EMIT changed();
    }
}

// --- classifiers -----------------------------------------------------------

ClassifierSheetModel::ClassifierSheetModel(ClientSource client, QObject *parent) : RelayListModel(parent), m_client(std::move(client)) {}

ClassifierSheetModel::~ClassifierSheetModel()
{
    wire::releaseOffThread(std::move(m_classifiers), std::move(m_activity));
}

QCoro::Task<void> ClassifierSheetModel::load()
{
    QPointer<ClassifierSheetModel> self(this);
    const quint64 generation = startLoad();
    begin();
    const ClientSource auth = m_client;
    // The three requests run at once; they are awaited in a fixed order.
    QCoro::Task<Attempt<QList<UsageClassifier>>> classifiersTask =
        call<QList<UsageClassifier>>(auth, [](const RelayClientPtr &c) { return c->usageClassifiers(); });
    QCoro::Task<Attempt<QList<ClassificationActivity>>> activityTask =
        call<QList<ClassificationActivity>>(auth, [](const RelayClientPtr &c) { return c->classificationActivity(); });
    QCoro::Task<Attempt<RouterCatalog>> catalogTask =
        call<RouterCatalog>(auth, [](const RelayClientPtr &c) { return readCatalog(c); });
    // All three run together, but the error shown is the first failure in this order: with the
    // classifiers fetched and both activity and catalog failed, the activity's error is reported.
    Attempt<QList<UsageClassifier>> classifiers = co_await classifiersTask;
    Attempt<QList<ClassificationActivity>> activity = co_await activityTask;
    Attempt<RouterCatalog> catalog = co_await catalogTask;
    if (!self)
        co_return;
    if (isNewest(generation)) {
        if (!classifiers)
            m_error = classifiers.error;
        else if (!activity)
            m_error = activity.error;
        else if (!catalog)
            m_error = catalog.error;
        else {
            m_modelIDs = classifierModelIDs(*catalog);
            m_error.reset();
            // The cards show the recent activity: new activity is every card's change.
            const bool activityChanged = m_activity != *activity;
            m_activity = std::move(*activity.value);
            apply(m_classifiers, std::move(*classifiers.value), classifierKey);
            if (activityChanged)
                Q_EMIT this->activityChanged();
        }
    }
    end();
}

QCoro::Task<void> ClassifierSheetModel::remove(UsageClassifier classifier)
{
    QPointer<ClassifierSheetModel> self(this);
    const QString id = classifier.id;
    // Gone at once, then read again (see the presets' delete).
    QCoro::Task<Attempt<void>> changing = change(
        call<void>(m_client, [id](const RelayClientPtr &c) { return c->deleteUsageClassifier(id); }), [this, id] {
            // The removed classifier's activity entries go with it, so no card keeps activity for
            // a classifier that is gone.
            m_activity.removeIf([&](const ClassificationActivity &a) { return a.classifier_id == id; });
            QList<UsageClassifier> left = m_classifiers;
            left.removeIf([&](const UsageClassifier &c) { return c.id == id; });
            apply(m_classifiers, std::move(left), classifierKey);
        });
    const Attempt<void> result = co_await changing;
    if (self && !result) {
        m_error = result.error;
        Q_EMIT changed();
    }
}

// --- editors ---------------------------------------------------------------

EditorModel::EditorModel(ClientSource client, QList<QString> modelIDs, QObject *parent)
    : QObject(parent), m_client(std::move(client)), m_modelIDs(std::move(modelIDs))
{
}

QCoro::Task<void> EditorModel::save()
{
    QPointer<EditorModel> self(this);
    // `storing` runs validation; a QString alternative is the message to show, and no request is
    // made.
    std::variant<QString, Store> store = storing();
    if (const QString *invalid = std::get_if<QString>(&store)) {
        m_error = *invalid;
        Q_EMIT changed();
        co_return;
    }
    // `m_saving` is on for the whole request; the editor view reads it to disable its save button
    // and show progress.
    m_saving = true;
    Q_EMIT changed();
    QCoro::Task<Attempt<void>> resultTask = call<void>(m_client, std::get<Store>(std::move(store)));
    Attempt<void> result = co_await resultTask;
    if (!self)
        co_return;
    // `saved` comes before `m_saving` is cleared, so a listener still sees the save as under way.
    if (result)
        Q_EMIT saved();
    else
        m_error = result.error;
    m_saving = false;
    Q_EMIT changed();
}

namespace {

// The stored record is not needed: the list is read again once the editor has saved.
template <typename T>
QCoro::Task<void> discarding(QCoro::Task<T> task)
{
    // Awaiting propagates a failure of the task but drops its value.
    co_await std::move(task);
}

} // namespace

template <>
std::variant<QString, EditorModel::Store> PresetEditorModel::storing() const
{
    // `m_record` is the preset being versioned, or empty for a new one.
    CaptureOutcome outcome = buildCapture(form, m_record);
    if (!outcome.request)
        return outcome.error;
    // The request is copied into the store call, so edits made to the form during the save do not
    // change what is sent.
    return [request = *outcome.request](const RelayClientPtr &c) {
        return discarding(c->saveInferencePreset(request.slug, request.input));
    };
}

template <>
std::variant<QString, EditorModel::Store> ClassifierEditorModel::storing() const
{
    ClassifierOutcome outcome = buildClassifierInput(form);
    if (!outcome.input)
        return outcome.error;
    // No record means a create; otherwise the record's id selects the classifier to replace.
    const std::optional<QString> id = m_record ? std::optional<QString>(m_record->id) : std::nullopt;
    return [id, input = *outcome.input](const RelayClientPtr &c) {
        return discarding(c->saveUsageClassifier(id, input));
    };
}

} // namespace presets
