#pragma once

// The gateway key sheet's state and its relay work: the load of the key list with the catalog,
// revocation, and creation with the form's checks. One store per opening of the sheet. A new
// key's secret lives only here, in memory, until the user confirms having saved it or the sheet
// closes; nothing of it is written anywhere. A creation whose answer arrives after the sheet
// closed revokes that key at once, since its secret can no longer be shown to anyone.

#include "relay/ClientSource.h"
#include "relay/RelayClient.h"
#include "relay/RelayListModel.h"
#include "routing/GatewayKeyForms.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

/// The key list is a relay list: the newest load wins, a revocation or creation the relay confirmed
/// is followed by a load of its own, and the rows that changed are announced one by one.
class GatewayKeysStore : public RelayListModel {
    Q_OBJECT
public:
    /// Gives the client current at the moment a request starts.

    explicit GatewayKeysStore(ClientSource clientSource, QObject *parent = nullptr);
    ~GatewayKeysStore() override;

    // What the relay said.
    const QList<GatewayAPIKey> &keys() const { return m_keys; }
    const QList<RouterModel> &availableModels() const { return m_availableModels; }
    const QMap<QString, RouterAdapter> &adapters() const { return m_adapters; }

    // The creation form and the guardrails.
    routing::KeyFormFields &fields() { return m_fields; }
    const routing::KeyFormFields &fields() const { return m_fields; }
    const routing::GuardrailSelection &selection() const { return m_selection; }
    bool isSelected(QSet<QString> routing::GuardrailSelection::*set, const QString &value) const;
    void setSelected(QSet<QString> routing::GuardrailSelection::*set, const QString &value, bool selected);
    bool canAddFilter() const { return m_selection.contentFilters.size() < routing::gateway::maxContentFilters; }
    void addFilter();
    void removeFilter(const QUuid &id);
    /// Edits one row (no change when no row has that id).
    void updateFilter(const routing::ContentFilterDraft &row);
    bool guardrailsExpanded() const { return m_guardrailsExpanded; }
    void setGuardrailsExpanded(bool expanded) { m_guardrailsExpanded = expanded; }

    // Derived, recomputed at every call.
    QList<RouterModel> apiModels() const { return routing::apiModels(m_availableModels); }
    QList<RouterModel> eligibleModels() const;
    QString guardrailSelectionSummary() const;
    QString eligibilityText() const;
    /// The create button's enabling: not creating, a name, and guardrails that leave a lane.
    bool canCreate() const;
    QString gatewayBaseURL() const;

    // Progress, error, secret.
    /// Before the first load has ended, and while any load is under way.
    bool isLoading() const { return !m_loadEnded || working(); }
    bool isCreating() const { return m_isCreating; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    std::optional<QString> createdSecret() const { return m_createdSecret; }
    /// "I HAVE SAVED IT": the secret is gone from the program.
    void dismissSecret();

    /// Fetches the key list and the catalog at once and applies them together, or sets the error of
    /// the first that failed (the catalog request is abandoned when the list fails).
    QCoro::Task<void> load() override;
    /// Revokes a key at the relay, then reloads; runs to its end even after the sheet closes.
    QCoro::Task<void> revoke(GatewayAPIKey key);
    /// Checks the form; when it passes, creates the key and reloads.
    void create();

Q_SIGNALS:
    void keysChanged();        // keys, models, adapters
    void formChanged();        // fields or guardrail selection reset by a creation
    void selectionChanged();   // a guardrail choice or filter row changed
    void filtersChanged();     // a filter row was added or removed, or the rows were emptied
    void secretChanged();
    void progressChanged();    // isLoading, isCreating
    void errorMessageChanged();

private:
    QCoro::Task<void> runCreate(GatewayAPIKeyInput input);
    void setErrorMessage(std::optional<QString> message);
    void setCreating(bool creating);

    ClientSource m_clientSource;
    QList<GatewayAPIKey> m_keys;
    QList<RouterModel> m_availableModels;
    QMap<QString, RouterAdapter> m_adapters;
    routing::KeyFormFields m_fields;
    routing::GuardrailSelection m_selection;
    bool m_guardrailsExpanded = false;
    std::optional<QString> m_createdSecret;
    bool m_loadEnded = false;
    bool m_isCreating = false;
    std::optional<QString> m_errorMessage;
    std::vector<std::stop_source> m_loadStops;
};
