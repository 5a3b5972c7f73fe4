#pragma once

// The gateway key sheet: how a client reaches the relay's gateway (base URL and snippets), a new
// key's secret shown once, the creation form with its guardrails, the key list with revocation,
// and an error card. Built anew at each opening; it loads when first shown and keeps nothing when
// it closes.

#include "routing/GatewayKeysStore.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

class ActivityIndicator;
class InkButton;
class LabelText;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;

class QPushButton;
class QScrollArea;
class QVBoxLayout;

class GatewayAccessView : public QDialog {
    Q_OBJECT
public:
    explicit GatewayAccessView(GatewayKeysStore::ClientSource clientSource, QWidget *parent = nullptr);
    ~GatewayAccessView() override;

    GatewayKeysStore *store() const { return m_store; }

    /// Puts a value on the clipboard; a secret is marked so that clipboard managers do not keep it.
    static void copyToClipboard(const QString &value, bool secret);

    // For tests and screenshots.
    QScrollArea *scrollArea() const { return m_scroll; }
    ActivityIndicator *progress() const { return m_progress; }
    InkButton *createButton() const { return m_createButton; }
    QPushButton *guardrailToggle() const { return m_guardrailToggle; }
    QPushButton *addFilterButton() const { return m_addFilter; }
    /// The revoke alert while it shows.
    QMessageBox *revokeAlert() const { return m_revokeAlert; }
    QString errorCardText() const;
    /// Every text the sheet shows now, in order, for checks in tests.
    QStringList shownTexts() const;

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
    void refreshGuardrailState();
    void refreshKeys();
    void refreshProgress();
    void refreshError();
    void askToRevoke(const GatewayAPIKey &key);

    GatewayKeysStore *m_store;
    bool m_loadStarted = false;
    QScrollArea *m_scroll = nullptr;
    ActivityIndicator *m_progress = nullptr;
    QWidget *m_secretSection = nullptr;
    QVBoxLayout *m_secretRows = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_limit = nullptr;
    QComboBox *m_reset = nullptr;
    QComboBox *m_expiry = nullptr;
    QLineEdit *m_requests = nullptr;
    QLineEdit *m_tokens = nullptr;
    QPushButton *m_guardrailToggle = nullptr;
    QWidget *m_guardrailPanel = nullptr;
    QGridLayout *m_providerGrid = nullptr;
    QGridLayout *m_modelGrid = nullptr;
    QGridLayout *m_zdrGrid = nullptr;
    QPushButton *m_addFilter = nullptr;
    QVBoxLayout *m_filterRows = nullptr;
    QLabel *m_eligibility = nullptr;
    InkButton *m_createButton = nullptr;
    LabelText *m_keysTitle = nullptr;
    QVBoxLayout *m_keyRows = nullptr;
    QLabel *m_errorCard = nullptr;
    QPointer<QMessageBox> m_revokeAlert;
};
