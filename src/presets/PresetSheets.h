#pragma once

// What the preset and classifier sheets and their editors do besides drawing: load the lists and
// the model choices from the relay, designate and delete, and save a form. One object per opening;
// work started from a button runs to its end even after the sheet has closed.
//
// Overlapping work (the newest load wins, a confirmed change is followed by a load of its own, the
// busy state counts what is under way) and the row-level changes are those of every relay list.

#include "presets/ClassifierForm.h"
#include "presets/PresetForm.h"
#include "relay/ClassifierRecords.h"
#include "relay/ClientSource.h"
#include "relay/PresetRecords.h"
#include "relay/RelayClientFwd.h"
#include "relay/RelayListModel.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace presets {

class PresetSheetModel : public RelayListModel {
    Q_OBJECT
public:
    explicit PresetSheetModel(ClientSource client, QObject *parent = nullptr);
    ~PresetSheetModel() override;

    const QList<InferencePreset> &presets() const { return m_presets; }
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    const std::optional<QString> &errorMessage() const { return m_error; }
    const ClientSource &client() const { return m_client; }

    QCoro::Task<void> load() override;
    QCoro::Task<void> designate(InferencePreset preset, qint64 version);
    QCoro::Task<void> remove(InferencePreset preset);

private:
    ClientSource m_client;
    QList<InferencePreset> m_presets;
    QList<QString> m_modelIDs;
    std::optional<QString> m_error;
};

class ClassifierSheetModel : public RelayListModel {
    Q_OBJECT
public:
    explicit ClassifierSheetModel(ClientSource client, QObject *parent = nullptr);
    ~ClassifierSheetModel() override;

    const QList<UsageClassifier> &classifiers() const { return m_classifiers; }
    const QList<ClassificationActivity> &activity() const { return m_activity; }
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    const std::optional<QString> &errorMessage() const { return m_error; }
    const ClientSource &client() const { return m_client; }

    QCoro::Task<void> load() override;
    QCoro::Task<void> remove(UsageClassifier classifier);

Q_SIGNALS:
    /// The recent activity changed (the cards show it): the rows are all to be shown anew.
    void activityChanged();

private:
    ClientSource m_client;
    QList<UsageClassifier> m_classifiers;
    QList<ClassificationActivity> m_activity;
    QList<QString> m_modelIDs;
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
