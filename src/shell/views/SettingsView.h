#pragma once

// The settings sheet: the relay URL and where its configuration lives, the review queue's own
// connection, the window, the relay's Improve automation, and the command-line agents with the
// project folder and sign-out. Every field writes straight into the store that owns the setting;
// the Improve automation, which lives in the relay, is loaded through its store each time the sheet
// shows. "Connect CLIs" asks the presenter for the onboarding sheet. A window-modal dialog made
// anew for each showing; it deletes itself when closed.

#include "relay/ImproveRecords.h"

#include <QDialog>
#include <QPointer>

#include <optional>

class AppEnvironment;
class AppState;
class AuthStore;
class ImproveSettingsStore;
class RelayProcessManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class SettingsView : public QDialog {
    Q_OBJECT
public:
    explicit SettingsView(AppEnvironment *environment, QWidget *parent = nullptr);

    /// Hours of each cadence entry, in the picker's order.
    static QList<qint64> cadenceHours();

    const std::optional<ImproveSettings> &improve() const;
    bool improveBusy() const;
    const std::optional<QString> &improveError() const;

    // The parts, for tests and screenshots.
    QLineEdit *relayURLField() const { return m_relayURL; }
    QLabel *relayEnvPath() const { return m_envPath; }
    QCheckBox *demoSwitch() const { return m_demo; }
    QWidget *hostedRelayFields() const { return m_hosted; }
    QLineEdit *baseURLField() const { return m_baseURL; }
    QLineEdit *tokenField() const { return m_token; }
    QPushButton *reconnectButton() const { return m_reconnect; }
    QCheckBox *alwaysOnTopSwitch() const { return m_alwaysOnTop; }
    QCheckBox *automaticSwitch() const { return m_automatic; }
    QComboBox *cadencePicker() const { return m_cadence; }
    QLabel *improveErrorText() const { return m_improveErrorText; }
    QPushButton *connectCLIsButton() const { return m_connectCLIs; }
    QLineEdit *workingDirectoryField() const { return m_workingDirectory; }
    QPushButton *signOutButton() const { return m_signOut; }
    QPushButton *doneButton() const { return m_done; }
    QPushButton *providersButton() const { return m_providers; }
    QDialog *providerSheet() const { return m_providerSheet; }
    QPushButton *gatewayKeysButton() const { return m_gatewayKeys; }
    QPushButton *presetsButton() const { return m_presetsButton; }
    QDialog *presetSheet() const { return m_presetSheet; }
    QPushButton *classifiersButton() const { return m_classifiersButton; }
    QDialog *classifierSheet() const { return m_classifierSheet; }

Q_SIGNALS:
    /// "Connect CLIs": the presenter shows the onboarding sheet over this one.
    void onboardingWanted();
    /// An Improve load or change has ended (for tests).
    void improveSettled();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildRelaySection(QWidget *parent, QVBoxLayout *into);
    void buildQueueSection(QWidget *parent, QVBoxLayout *into);
    void buildWindowSection(QWidget *parent, QVBoxLayout *into);
    void buildImproveSection(QWidget *parent, QVBoxLayout *into);
    void buildCLISection(QWidget *parent, QVBoxLayout *into);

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
    QPushButton *m_reconnect = nullptr;
    QCheckBox *m_alwaysOnTop = nullptr;
    QCheckBox *m_automatic = nullptr;
    QComboBox *m_cadence = nullptr;
    QLabel *m_improveErrorText = nullptr;
    QPushButton *m_connectCLIs = nullptr;
    QLineEdit *m_workingDirectory = nullptr;
    QPushButton *m_signOut = nullptr;
    QPushButton *m_done = nullptr;
    QPushButton *m_providers = nullptr;
    QPointer<QDialog> m_providerSheet;
    QPushButton *m_gatewayKeys = nullptr;
    QPushButton *m_presetsButton = nullptr;
    QPointer<QDialog> m_presetSheet;
    QPushButton *m_classifiersButton = nullptr;
    QPointer<QDialog> m_classifierSheet;
};
