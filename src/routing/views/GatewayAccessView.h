#pragma once

// The gateway key sheet: how a client reaches the relay's gateway (base URL and snippets), a new
// key's secret shown once, the creation form with its guardrails, the key list with revocation,
// and an error card. Built anew at each opening; it loads when first shown and keeps nothing when
// it closes.

#include "routing/GatewayKeysStore.h"

#include "ui/Alert.h"
#include "ui/Sheet.h"

#include <QPointer>

#include <memory>

class Alert;
class DropDown;
class PlainButton;
class InkButton;
class KeyedRows;
class LabelText;
class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;

class QScrollArea;
class RowList;
class QVBoxLayout;

class GatewayAccessView : public Sheet {
    Q_OBJECT
public:
    explicit GatewayAccessView(ClientSource clientSource, QWidget *parent = nullptr);
    ~GatewayAccessView() override;

    /// The store the sheet owns: it loads when the sheet first shows and goes with the sheet.
    GatewayKeysStore *store() const { return m_store; }

    /// Puts a value on the clipboard; a secret is marked so that clipboard managers do not keep it.
    static void copyToClipboard(const QString &value, bool secret);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildEndpoint(QVBoxLayout *sections);
    void buildCreate(QVBoxLayout *sections);
    QWidget *buildGuardrails(QWidget *parent);
    void refreshSecret();
    void refreshForm();
    void refreshChoices();
    void refreshFilters();
    QWidget *filterRow(const routing::ContentFilterDraft &draft, QWidget *parent);
    void refreshGuardrailState();
    void refreshKeys();
    void refreshNoKeys();
    QWidget *keyRow(const GatewayAPIKey &key, QWidget *parent);
    void refreshProgress();
    void refreshError();
    void askToRevoke(const GatewayAPIKey &key, QWidget *revoking);

    GatewayKeysStore *m_store;
    bool m_loadStarted = false;
    QWidget *m_secretSection = nullptr;
    QVBoxLayout *m_secretRows = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_limit = nullptr;
    DropDown *m_reset = nullptr;
    DropDown *m_expiry = nullptr;
    QLineEdit *m_requests = nullptr;
    QLineEdit *m_tokens = nullptr;
    PlainButton *m_guardrailToggle = nullptr;
    QWidget *m_guardrailPanel = nullptr;
    QGridLayout *m_providerGrid = nullptr;
    QGridLayout *m_modelGrid = nullptr;
    QGridLayout *m_zdrGrid = nullptr;
    PlainButton *m_addFilter = nullptr;
    QVBoxLayout *m_filterRows = nullptr;
    // The grids of choices and the filter rows, patched by value and by filter.
    std::unique_ptr<KeyedRows> m_providerChoices;
    std::unique_ptr<KeyedRows> m_modelChoices;
    std::unique_ptr<KeyedRows> m_zdrChoices;
    std::unique_ptr<KeyedRows> m_filters;
    QLabel *m_eligibility = nullptr;
    InkButton *m_createButton = nullptr;
    LabelText *m_keysTitle = nullptr;
    QLabel *m_noKeys = nullptr;
    RowList *m_keyRows = nullptr;
    QPointer<Alert> m_revokeAlert;
    QPointer<QWidget> m_errorNear;
};
