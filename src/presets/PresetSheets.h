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
#include <variant>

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

/// Saving one editor's form; the form itself is the editor's to change. What differs between the
/// preset and the classifier editors is the record, its form and the call that stores it.
class EditorModel : public QObject {
    Q_OBJECT
public:
    const QList<QString> &modelIDs() const { return m_modelIDs; }
    bool saving() const { return m_saving; }
    const std::optional<QString> &errorMessage() const { return m_error; }

    QCoro::Task<void> save();

Q_SIGNALS:
    void changed();
    /// The relay stored the new version.
    void saved();

protected:
    EditorModel(ClientSource client, QList<QString> modelIDs, QObject *parent);

    /// The relay call that stores the form as it is now.
    using Store = std::function<QCoro::Task<void>(const RelayClientPtr &)>;
    /// That call, or why the form cannot be stored.
    virtual std::variant<QString, Store> storing() const = 0;

private:
    ClientSource m_client;
    QList<QString> m_modelIDs;
    bool m_saving = false;
    std::optional<QString> m_error;
};

template <class Record, class Form>
class RecordEditorModel final : public EditorModel {
public:
    /// An editor of `record`, or of a new one when it is empty.
    RecordEditorModel(ClientSource client, std::optional<Record> record, QList<QString> modelIDs,
                      QObject *parent = nullptr)
        : EditorModel(std::move(client), std::move(modelIDs), parent)
        , form(Form::make(record, this->modelIDs()))
        , m_record(std::move(record))
    {
    }

    Form form;
    const std::optional<Record> &record() const { return m_record; }

protected:
    std::variant<QString, Store> storing() const override;

private:
    std::optional<Record> m_record;
};

using PresetEditorModel = RecordEditorModel<InferencePreset, PresetForm>;
using ClassifierEditorModel = RecordEditorModel<UsageClassifier, ClassifierForm>;
template <>
std::variant<QString, EditorModel::Store> PresetEditorModel::storing() const;
template <>
std::variant<QString, EditorModel::Store> ClassifierEditorModel::storing() const;

} // namespace presets
