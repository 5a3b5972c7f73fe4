#pragma once

// The settings sheet: the relay URL and where its configuration lives, the review queue's own
// connection, the window, the relay's Improve automation, and the command-line agents with the
// project folder and sign-out. Every field writes straight into the store that owns the setting;
// the Improve automation, which lives in the relay, is loaded through its store each time the sheet
// shows. "Connect CLIs" asks the presenter for the onboarding sheet. A kit sheet made anew for
// each showing.

#include "ui/Sheet.h"

#include <QPointer>

class AppState;
class AuthStore;
class ImproveSettingsStore;
class RelayProcessManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class PlainButton;
class QVBoxLayout;

class SettingsView : public Sheet {
    Q_OBJECT
public:
    /// `relayProcess`: the owner of the relay the application launches (where its configuration
    /// lives); may be none.
    SettingsView(AppState *app, AuthStore *auth, ImproveSettingsStore *improve, RelayProcessManager *relayProcess,
                 QWidget *parent = nullptr);

    /// Hours of each cadence entry, in the picker's order.
    static QList<qint64> cadenceHours();

Q_SIGNALS:
    /// "Connect CLIs": the presenter shows the onboarding sheet over this one.
    void onboardingWanted();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildRelaySection();
    void buildQueueSection();
    void buildWindowSection();
    void buildImproveSection();
    void buildCLISection();

    void showImprove();
    void showGatewayAccess();
    void chooseWorkingDirectory();
    void commitWorkingDirectory();

    QPointer<AppState> m_app;
    QPointer<AuthStore> m_auth;
    QPointer<ImproveSettingsStore> m_improve;
    RelayProcessManager *m_relayProcess = nullptr;
    bool m_loadedOnShow = false;

    QLineEdit *m_relayURL = nullptr;
    QLabel *m_envPath = nullptr;
    QCheckBox *m_demo = nullptr;
    QWidget *m_hosted = nullptr;
    QLineEdit *m_baseURL = nullptr;
    QLineEdit *m_token = nullptr;
    PlainButton *m_reconnect = nullptr;
    QCheckBox *m_alwaysOnTop = nullptr;
    QCheckBox *m_automatic = nullptr;
    QComboBox *m_cadence = nullptr;
    QLabel *m_improveErrorText = nullptr;
    PlainButton *m_connectCLIs = nullptr;
    QLineEdit *m_workingDirectory = nullptr;
    PlainButton *m_signOut = nullptr;
    PlainButton *m_done = nullptr;
    PlainButton *m_providers = nullptr;
    QPointer<QDialog> m_providerSheet;
    PlainButton *m_gatewayKeys = nullptr;
    PlainButton *m_presetsButton = nullptr;
    QPointer<QDialog> m_presetSheet;
    PlainButton *m_classifiersButton = nullptr;
    QPointer<QDialog> m_classifierSheet;
};
