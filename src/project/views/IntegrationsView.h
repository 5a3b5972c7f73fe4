#pragma once

// The integrations screen: the connected apps the relay offers, one connect button each, and the
// project insights card. A window-modal sheet built anew at each opening; it deletes itself when
// closed. Its state lives in an IntegrationsStore that it owns; a connect flow runs to its end
// after it closes.

#include "project/IntegrationsStore.h"

#include <QDialog>

class AuthStore;
class PlainButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

class IntegrationsView : public QDialog {
    Q_OBJECT
public:
    struct Options {
        IntegrationsStore::Options store{};
        /// Opens a connection's page; the system's default handler unless a test gives another.
        IntegrationsStore::UrlOpener openUrl;
    };

    explicit IntegrationsView(AuthStore *auth, QWidget *parent = nullptr);
    IntegrationsView(AuthStore *auth, Options options, QWidget *parent = nullptr);

    IntegrationsStore *store() const { return m_store; }

    static QString connectLabel(bool active, bool connecting, const std::optional<QString> &status);
    /// "$%.4f".
    static QString spendText(double usd);

    // The parts, for tests and screenshots.
    PlainButton *closeButton() const { return m_closeButton; }
    /// The content as it is now drawn (rebuilt on every change).
    QWidget *content() const { return m_content; }
    /// The connect button of a toolkit, while the list shows it.
    PlainButton *connectButton(const QString &slug) const;
    QLabel *errorBox() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    QWidget *notConfiguredCard(QWidget *parent);
    QWidget *toolkitRow(const ComposioToolkit &toolkit, QWidget *parent);
    QWidget *insightsCard(const Insights &insights, QWidget *parent);

    IntegrationsStore *m_store;
    bool m_loaded = false;
    PlainButton *m_closeButton = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
};
