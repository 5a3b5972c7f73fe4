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
class PlainButton;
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
    PlainButton *reconnectButton() const { return m_reconnect; }
    QCheckBox *alwaysOnTopSwitch() const { return m_alwaysOnTop; }
    QCheckBox *automaticSwitch() const { return m_automatic; }
    QComboBox *cadencePicker() const { return m_cadence; }
    QLabel *improveErrorText() const { return m_improveErrorText; }
    PlainButton *connectCLIsButton() const { return m_connectCLIs; }
    QLineEdit *workingDirectoryField() const { return m_workingDirectory; }
    PlainButton *signOutButton() const { return m_signOut; }
    PlainButton *doneButton() const { return m_done; }
    PlainButton *providersButton() const { return m_providers; }
    QDialog *providerSheet() const { return m_providerSheet; }
    PlainButton *gatewayKeysButton() const { return m_gatewayKeys; }
    PlainButton *presetsButton() const { return m_presetsButton; }
    QDialog *presetSheet() const { return m_presetSheet; }
    PlainButton *classifiersButton() const { return m_classifiersButton; }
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
