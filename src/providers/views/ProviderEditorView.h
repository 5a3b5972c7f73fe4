#pragma once

// The lane editor: a form over one lane (or a new one) that turns into a ProviderProfile when
// "SAVE & RESTART RELAY" is pressed and goes to the store with the typed API key. It never closes
// itself after a save: it emits saved(), and the provider sheet closes it and applies.

#include "providers/ProviderProfile.h"

#include "ui/Sheet.h"

#include <QMap>
#include <QPointer>
#include <QSet>

#include <optional>

#include <qcoro/qcorotask.h>

class DropDown;
class PlainButton;
class ProviderConfigurationStore;
class QCheckBox;
class QLabel;
class QLineEdit;
class SegmentedPicker;
class Slider;

class ProviderEditorView : public Sheet {
    Q_OBJECT
public:
    ProviderEditorView(ProviderConfigurationStore *store, std::optional<ProviderProfile> profile,
                       QWidget *parent = nullptr);

    /// The capabilities offered as checkboxes, in order.
    static const QStringList &capabilityOptions();

    /// Builds the lane and saves it; an error shows in the error line and keeps the form. While
    /// the keyring is asked the sheet shows its progress and SAVE waits.
    void save();
    bool isWaitingForKeyring() const { return m_waitingForKeyring; }

    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString credentialEnvironment() const { return m_credentialEnvironment; }

Q_SIGNALS:
    /// A lane was saved.
    void saved();

private:
    QCoro::Task<void> saveLane(ProviderProfile lane, QString apiKey);
    void setError(std::optional<QString> message);
    void protocolPicked(const QString &value);

    QPointer<ProviderConfigurationStore> m_store;
    std::optional<ProviderProfile> m_original;
    QString m_credentialEnvironment;
    QSet<QString> m_capabilities;
    std::optional<QString> m_errorMessage;

    QLineEdit *m_modelID = nullptr;
    QLineEdit *m_routingModel = nullptr;
    DropDown *m_tier = nullptr;
    QLineEdit *m_provider = nullptr;
    QLineEdit *m_displayName = nullptr;
    QLineEdit *m_upstreamModel = nullptr;
    SegmentedPicker *m_protocol = nullptr;
    QLineEdit *m_endpoint = nullptr;
    QLineEdit *m_apiKey = nullptr;
    QLineEdit *m_context = nullptr;
    QLineEdit *m_latency = nullptr;
    QLineEdit *m_inputCost = nullptr;
    QLineEdit *m_outputCost = nullptr;
    Slider *m_quality = nullptr;
    QLabel *m_qualityLabel = nullptr;
    QMap<QString, QCheckBox *> m_capabilityBoxes;
    QCheckBox *m_zdr = nullptr;
    PlainButton *m_save = nullptr;
    bool m_waitingForKeyring = false;
};
