#pragma once

// The preset editor: the whole form of a new preset or a new version, saved as one capture that
// becomes the designated version. It never closes itself; its sheet closes it after a save.

#include "presets/PresetSheets.h"

#include <QDialog>
#include <QPointer>

class ActivityIndicator;
class PlainButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace presets::views {

class PresetEditorView : public QDialog {
    Q_OBJECT
public:
    /// `model` outlives the editor (a save under way when it closes still reports).
    explicit PresetEditorView(presets::PresetEditorModel *model, QWidget *parent = nullptr);

    presets::PresetEditorModel *model() const { return m_model; }

    // The parts, for tests and pictures.
    QLineEdit *slugField() const { return m_slug; }
    QComboBox *modelPicker() const { return m_modelPicker; }
    QLineEdit *modelField() const { return m_modelField; }
    QLineEdit *fallbacksField() const { return m_fallbacks; }
    QComboBox *tierPicker() const { return m_tier; }
    QComboBox *sortPicker() const { return m_sort; }
    QPlainTextEdit *promptEditor() const { return m_prompt; }
    QLineEdit *maxTokensField() const { return m_maxTokens; }
    QLineEdit *temperatureField() const { return m_temperature; }
    QLineEdit *topPField() const { return m_topP; }
    QComboBox *formatPicker() const { return m_format; }
    QCheckBox *healingBox() const { return m_healing; }
    QCheckBox *compressionBox() const { return m_compression; }
    PlainButton *saveButton() const { return m_save; }
    QLabel *errorText() const { return m_error; }
    QWidget *title() const { return m_title; }

private:
    void showState();

    QPointer<presets::PresetEditorModel> m_model;
    QWidget *m_title = nullptr;
    QLineEdit *m_slug = nullptr;
    QComboBox *m_modelPicker = nullptr;
    QLineEdit *m_modelField = nullptr;
    QLineEdit *m_fallbacks = nullptr;
    QComboBox *m_tier = nullptr;
    QComboBox *m_sort = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QLineEdit *m_maxTokens = nullptr;
    QLineEdit *m_temperature = nullptr;
    QLineEdit *m_topP = nullptr;
    QComboBox *m_format = nullptr;
    QCheckBox *m_healing = nullptr;
    QCheckBox *m_compression = nullptr;
    PlainButton *m_save = nullptr;
    QLabel *m_error = nullptr;
    ActivityIndicator *m_progress = nullptr;
};

} // namespace presets::views
