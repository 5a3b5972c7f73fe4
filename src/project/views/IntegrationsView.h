#pragma once

// The integrations screen: the connected apps the relay offers, one connect button each, and the
// project insights card. A window-modal sheet built anew at each opening; it deletes itself when
// closed. Its state lives in an IntegrationsStore that it owns; a connect flow runs to its end
// after it closes.

#include "project/IntegrationsStore.h"

#include "ui/Sheet.h"

#include <memory>

class KeyedRows;

class PlainButton;
class QLabel;
class QVBoxLayout;
class RowList;

class IntegrationsView : public Sheet {
    Q_OBJECT
public:
    struct Options {
        IntegrationsStore::Options store{};
        /// Opens a connection's page; the system's default handler unless a test gives another.
        IntegrationsStore::UrlOpener openUrl;
    };

    explicit IntegrationsView(ClientSource client, QWidget *parent = nullptr);
    IntegrationsView(ClientSource client, Options options, QWidget *parent = nullptr);
    ~IntegrationsView() override;

    IntegrationsStore *store() const { return m_store; }

    static QString connectLabel(bool active, bool connecting, const std::optional<QString> &status);
    /// "$%.4f".
    static QString spendText(double usd);
    /// The not-configured card's text: the relay's reason when it gave one.
    static QString notConfiguredText(const std::optional<QString> &reason);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void refreshInsights();
    /// The connect button of a toolkit, once its row is made.
    PlainButton *connectButton(const QString &slug) const;
    QWidget *notConfiguredCard(QWidget *parent);
    QWidget *toolkitRow(const ComposioToolkit &toolkit, QWidget *parent);
    void showConnectState(PlainButton *button, const QString &slug) const;
    QWidget *insightsCard(const Insights &insights, QWidget *parent);

    IntegrationsStore *m_store;
    bool m_loaded = false;
    QWidget *m_notConfigured = nullptr;
    QLabel *m_notConfiguredText = nullptr;
    RowList *m_toolkitRows = nullptr;
    QList<ComposioToolkit> m_shownToolkits;
    QList<PlainButton *> m_connectButtons;
    QWidget *m_insights = nullptr;
    QVBoxLayout *m_insightsColumn = nullptr;
    std::unique_ptr<KeyedRows> m_insightRows;
};
