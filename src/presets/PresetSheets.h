#pragma once

// What the preset and classifier sheets and their editors do besides drawing: load the lists and
// the model choices from the relay, designate and delete, and save a form. One object per opening;
// work started from a button runs to its end even after the sheet has closed.
//
// Overlapping work: only the newest load applies its answers, and every change the relay confirmed
// (a designation, a delete, a save) is followed by a load of its own, so the newest load always
// started after the newest confirmed change and the sheet ends on the relay's newest state. The
// busy state counts the operations under way, so it ends with the last of them, not the first.

#include "presets/ClassifierForm.h"
#include "presets/PresetForm.h"
#include "relay/ClassifierRecords.h"
#include "relay/ClientSource.h"
#include "relay/PresetRecords.h"
#include "relay/RelayClientFwd.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace presets {

class PresetSheetModel : public QObject {
    Q_OBJECT
public:
    explicit PresetSheetModel(ClientSource client, QObject *parent = nullptr);
    ~PresetSheetModel() override;

    const QList<InferencePreset> &presets() const { return m_presets; }
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    bool working() const { return m_busy > 0; }
    const std::optional<QString> &errorMessage() const { return m_error; }
    const ClientSource &client() const { return m_client; }

    QCoro::Task<void> load();
    QCoro::Task<void> designate(InferencePreset preset, qint64 version);
    QCoro::Task<void> remove(InferencePreset preset);

Q_SIGNALS:
    void changed();

private:
    void begin();
    void end();

    ClientSource m_client;
    QList<InferencePreset> m_presets;
    QList<QString> m_modelIDs;
    int m_busy = 0;
    quint64 m_loadGeneration = 0;
    std::optional<QString> m_error;
};

class ClassifierSheetModel : public QObject {
    Q_OBJECT
public:
    explicit ClassifierSheetModel(ClientSource client, QObject *parent = nullptr);
    ~ClassifierSheetModel() override;

    const QList<UsageClassifier> &classifiers() const { return m_classifiers; }
    const QList<ClassificationActivity> &activity() const { return m_activity; }
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    bool working() const { return m_busy > 0; }
    const std::optional<QString> &errorMessage() const { return m_error; }
    const ClientSource &client() const { return m_client; }

    QCoro::Task<void> load();
    QCoro::Task<void> remove(UsageClassifier classifier);

Q_SIGNALS:
    void changed();

private:
    void begin();
    void end();

    ClientSource m_client;
    QList<UsageClassifier> m_classifiers;
    QList<ClassificationActivity> m_activity;
    QList<QString> m_modelIDs;
    int m_busy = 0;
    quint64 m_loadGeneration = 0;
    std::optional<QString> m_error;
};

/// Saving one editor's form; the form itself is the editor's to change.
class PresetEditorModel : public QObject {
    Q_OBJECT
public:
    PresetEditorModel(ClientSource client, std::optional<InferencePreset> preset, QList<QString> modelIDs,
                      QObject *parent = nullptr);

    PresetForm form;
    const std::optional<InferencePreset> &preset() const { return m_preset; }
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    bool saving() const { return m_saving; }
    const std::optional<QString> &errorMessage() const { return m_error; }

    QCoro::Task<void> save();

Q_SIGNALS:
    void changed();
    /// The relay stored the new version.
    void saved();

private:
    ClientSource m_client;
    std::optional<InferencePreset> m_preset;
    QList<QString> m_modelIDs;
    bool m_saving = false;
    std::optional<QString> m_error;
};

class ClassifierEditorModel : public QObject {
    Q_OBJECT
public:
    ClassifierEditorModel(ClientSource client, std::optional<UsageClassifier> classifier, QList<QString> modelIDs,
                          QObject *parent = nullptr);

    ClassifierForm form;
    const std::optional<UsageClassifier> &classifier() const { return m_classifier; }
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    bool saving() const { return m_saving; }
    const std::optional<QString> &errorMessage() const { return m_error; }

    QCoro::Task<void> save();

Q_SIGNALS:
    void changed();
    void saved();

private:
    ClientSource m_client;
    std::optional<UsageClassifier> m_classifier;
    QList<QString> m_modelIDs;
    bool m_saving = false;
    std::optional<QString> m_error;
};

} // namespace presets
