#pragma once

// The preset editor: the whole form of a new preset or a new version, saved as one capture that
// becomes the designated version. It never closes itself; its sheet closes it after a save.

#include "presets/PresetSheets.h"

#include "ui/Sheet.h"
#include <QPointer>

class ActivityIndicator;
class DropDown;
class PlainButton;
class QCheckBox;

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace presets::views {

class PresetEditorView : public Sheet {
    Q_OBJECT
public:
    /// `model` outlives the editor (a save under way when it closes still reports).
    explicit PresetEditorView(presets::PresetEditorModel *model, QWidget *parent = nullptr);

    presets::PresetEditorModel *model() const { return m_model; }

private:
    void showState();

    QPointer<presets::PresetEditorModel> m_model;
    QLineEdit *m_slug = nullptr;
    DropDown *m_modelPicker = nullptr;
    QLineEdit *m_modelField = nullptr;
    QLineEdit *m_fallbacks = nullptr;
    DropDown *m_tier = nullptr;
    DropDown *m_sort = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QLineEdit *m_maxTokens = nullptr;
    QLineEdit *m_temperature = nullptr;
    QLineEdit *m_topP = nullptr;
    DropDown *m_format = nullptr;
    QCheckBox *m_healing = nullptr;
    QCheckBox *m_compression = nullptr;
    PlainButton *m_save = nullptr;
};

} // namespace presets::views
