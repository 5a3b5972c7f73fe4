#pragma once

// The classifier editor: name, model, sampling rate, active flag, instructions and up to eight
// dimensions, saved as a create or a replace. It never closes itself; its sheet closes it after a save.

#include "presets/PresetSheets.h"

#include "ui/Sheet.h"
#include <QPointer>

class ActivityIndicator;
class DropDown;
class Slider;
class PlainButton;
class QCheckBox;

class QLabel;
class QLineEdit;
class QPlainTextEdit;

class QVBoxLayout;
class LabelText;

namespace presets::views {

class ClassifierEditorView : public Sheet {
    Q_OBJECT
public:
    /// `model` outlives the editor (a save under way when it closes still reports).
    explicit ClassifierEditorView(presets::ClassifierEditorModel *model, QWidget *parent = nullptr);

    presets::ClassifierEditorModel *model() const { return m_model; }

private:
    /// A dimension's block and its fields.
    struct Row {
        QUuid id;
        QWidget *block = nullptr;
        QLineEdit *key = nullptr;
        QLineEdit *label = nullptr;
        QLineEdit *values = nullptr;
        PlainButton *remove = nullptr;
    };

    void buildRows();
    void showState();

    QPointer<presets::ClassifierEditorModel> m_model;
    QList<Row> m_rows;
    QLineEdit *m_name = nullptr;
    DropDown *m_modelPicker = nullptr;
    Slider *m_rate = nullptr;
    LabelText *m_rateLabel = nullptr;
    QCheckBox *m_active = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    LabelText *m_counter = nullptr;
    QWidget *m_rowsBox = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    PlainButton *m_add = nullptr;
    PlainButton *m_save = nullptr;
};

} // namespace presets::views
