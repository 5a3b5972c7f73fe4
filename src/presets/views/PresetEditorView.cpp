/*
 * Builds the preset form inside a Sheet and keeps it written into the editor model's PresetForm.
 * Each control starts from the form's current value, and each user edit writes straight back to
 * the matching member through the guarded m_model pointer, so nothing is written once the model is
 * gone. Whether the model holds a record decides versioning: it picks the title and locks the
 * slug. The save button asks the model to save, and the model's changed signal drives showState,
 * which mirrors the saving flag and the error onto the sheet.
 */
#include "presets/views/PresetEditorView.h"

#include "ui/FormParts.h"
#include "ui/ActivityIndicator.h"
#include "ui/DropDown.h"
#include "ui/ErrorCard.h"
#include "presets/views/RecordSheet.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace presets::views {

namespace {

// A themed checkbox already set to its form flag; used for the healing and compression flags.
QCheckBox *checkbox(const QString &title, bool on, QWidget *parent)
{
    QCheckBox *box = Kit::checkBox(title, parent);
    box->setChecked(on);
    return box;
}

} // namespace

// The title depends on whether the model carries a record: with one it reads as a new version,
// without one as a new preset.
PresetEditorView::PresetEditorView(PresetEditorModel *model, QWidget *parent) : Sheet(QSize(620, 680), model->record() ? QStringLiteral("create preset version") : QStringLiteral("create agent preset"), QString(), parent), m_model(model)
{
    setObjectName(QStringLiteral("presetEditor"));
    setWindowTitle(QStringLiteral("Agent Preset"));
    const bool versioning = model->record().has_value();
    body()->setSpacing(Theme::Spacing::xl);
    QWidget *content = this->content();
    QVBoxLayout *column = this->body();
    // A reference used only while building; the connected lambdas go through m_model instead, so
    // they stop writing when the model is destroyed.
    PresetForm &form = model->form;

    m_slug = Kit::textField(QStringLiteral("code-reviewer"), form.slug, content);
    m_slug->setObjectName(QStringLiteral("slug"));
    // With a record, the slug is shown but cannot be edited.
    m_slug->setEnabled(!versioning);
    // textEdited fires only for user edits, so setting the starting value does not write back into
    // the form.
    connect(m_slug, &QLineEdit::textEdited, this, [this](const QString &t) { if (m_model) m_model->form.slug = t; });
    column->addWidget(Kit::labelled(QStringLiteral("SLUG"), m_slug, content));

    QWidget *primary = nullptr;
    // With no known model ids the model is typed freely, otherwise picked from a list; only one of
    // m_modelField and m_modelPicker is set, the other stays null.
    if (model->modelIDs().isEmpty()) {
        m_modelField = Kit::textField(QStringLiteral("provider/model"), form.model, content);
        m_modelField->setObjectName(QStringLiteral("model"));
        connect(m_modelField, &QLineEdit::textEdited, this, [this](const QString &t) { if (m_model) m_model->form.model = t; });
        primary = m_modelField;
    } else {
        m_modelPicker = new DropDown(model->modelIDs(), form.model, content);
        m_modelPicker->setObjectName(QStringLiteral("model"));
        // The item's data, not its shown text, is written into the form.
        connect(m_modelPicker, &QComboBox::activated, this, [this](int index) {
            if (m_model)
                m_model->form.model = m_modelPicker->itemData(index).toString();
        });
        primary = m_modelPicker;
    }
    column->addWidget(Kit::labelled(QStringLiteral("primary model"), primary, content));

    m_fallbacks = Kit::textField(QStringLiteral("provider/model-b, provider/model-c"), form.fallbacks, content);
    m_fallbacks->setObjectName(QStringLiteral("fallbacks"));
    connect(m_fallbacks, &QLineEdit::textEdited, this, [this](const QString &t) { if (m_model) m_model->form.fallbacks = t; });
    column->addWidget(Kit::labelled(QStringLiteral("ORDERED FALLBACKS (COMMA-SEPARATED)"), m_fallbacks, content));

    // Builds a labelled drop-down bound to one QString member of PresetForm through a
    // pointer-to-member and returns it through out. The outer lambda captures by reference and is
    // used only inside this constructor. The inner one captures box and member by value because it
    // runs long after these locals are gone.
    auto picker = [&](const QString &label, const QList<QString> &values, QString PresetForm::*member, DropDown **out) {
        auto *box = new DropDown(choicesKeeping(values, form.*member), form.*member, content);
        connect(box, &QComboBox::activated, this, [this, box, member](int index) {
            if (m_model)
                m_model->form.*member = box->itemData(index).toString();
        });
        *out = box;
        return Kit::labelled(label, box, content);
    };
    auto *choicesRow = new QHBoxLayout();
    choicesRow->setSpacing(Theme::Spacing::xl);
    choicesRow->addWidget(picker(QStringLiteral("SERVICE TIER"), serviceTiers, &PresetForm::serviceTier, &m_tier), 1);
    choicesRow->addWidget(picker(QStringLiteral("PROVIDER SORT"), providerSorts, &PresetForm::providerSort, &m_sort), 1);
    column->addLayout(choicesRow);
    // Named after the row is built, since m_tier and m_sort are only set once picker has run.
    m_tier->setObjectName(QStringLiteral("tier"));
    m_sort->setObjectName(QStringLiteral("sort"));

    m_prompt = Kit::textArea(form.systemPrompt, content);
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_prompt->setMinimumHeight(150);
    // Unlike textEdited, textChanged also fires for programmatic changes; the whole text is copied
    // into the form on each change.
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] { if (m_model) m_model->form.systemPrompt = m_prompt->toPlainText(); });
    column->addWidget(Kit::labelled(QStringLiteral("system instructions"), m_prompt, content));

    auto *numbers = new QHBoxLayout();
    numbers->setSpacing(Theme::Spacing::xl);
    // Same binding as picker but for free text; the numbers stay strings in the form, and no
    // parsing happens here.
    auto number = [&](const QString &label, const QString &placeholder, QString PresetForm::*member, QLineEdit **out) {
        QLineEdit *edit = Kit::textField(placeholder, form.*member, content);
        connect(edit, &QLineEdit::textEdited, this, [this, member](const QString &t) { if (m_model) m_model->form.*member = t; });
        *out = edit;
        numbers->addWidget(Kit::labelled(label, edit, content), 1);
    };
    number(QStringLiteral("MAX OUTPUT TOKENS"), QStringLiteral("4096"), &PresetForm::maxTokens, &m_maxTokens);
    number(QStringLiteral("TEMPERATURE"), QStringLiteral("optional"), &PresetForm::temperature, &m_temperature);
    number(QStringLiteral("TOP P"), QStringLiteral("optional"), &PresetForm::topP, &m_topP);
    column->addLayout(numbers);
    m_maxTokens->setObjectName(QStringLiteral("maxTokens"));
    m_temperature->setObjectName(QStringLiteral("temperature"));
    m_topP->setObjectName(QStringLiteral("topP"));

    auto *formatRow = new QHBoxLayout();
    formatRow->setSpacing(Theme::Spacing::xl);
    formatRow->addWidget(picker(QStringLiteral("RESPONSE FORMAT"), responseFormats, &PresetForm::responseFormat, &m_format), 1);
    m_healing = checkbox(QStringLiteral("REPAIR MALFORMED JSON"), form.responseHealing, content);
    formatRow->addWidget(m_healing, 1, Qt::AlignBottom);
    column->addLayout(formatRow);
    m_format->setObjectName(QStringLiteral("format"));
    m_healing->setObjectName(QStringLiteral("healing"));
    connect(m_healing, &QCheckBox::toggled, this, [this](bool on) { if (m_model) m_model->form.responseHealing = on; });
    // setResponseFormat may change responseHealing as well, so the checkbox is then re-read from
    // the form, and healing is enabled only for formats other than "text".
    connect(m_format, &QComboBox::activated, this, [this](int index) {
        if (!m_model)
            return;
        m_model->form.setResponseFormat(m_format->itemData(index).toString());
        // setChecked emits toggled, whose handler writes the same value back into the form.
        m_healing->setChecked(m_model->form.responseHealing);
        m_healing->setEnabled(m_model->form.responseFormat != QStringLiteral("text"));
    });
    // The same rule applied to the starting format, since activated does not fire for the initial
    // selection.
    m_healing->setEnabled(form.responseFormat != QStringLiteral("text"));

    // Each note is appended to the column at the point it is called, so notes sit under the
    // control added just before.
    const auto note = [&](const QString &value) { column->addWidget(Form::note(value, content)); };
    note(QStringLiteral("Response healing runs only for non-streaming requests that also set response_format to json_schema "
                        "or json_object. It repairs JSON syntax, not schema meaning."));
    m_compression = checkbox(QStringLiteral("MIDDLE-OUT OVERSIZED CONTEXT"), form.contextCompression, content);
    m_compression->setObjectName(QStringLiteral("compression"));
    connect(m_compression, &QCheckBox::toggled, this, [this](bool on) { if (m_model) m_model->form.contextCompression = on; });
    column->addWidget(m_compression);
    note(QStringLiteral("Context compression preserves the beginning and latest end of oversized prompts or conversations, "
                        "then sizes the transform independently for the selected endpoint."));
    note(QStringLiteral("Request fields override these defaults. Function tools and advanced provider configuration can "
                        "also be captured through any /v1/presets/{slug}/… API endpoint."));

    // addSaveButton also closes the column with a stretch, so it must stay the last thing added to
    // the column.
    m_save = addSaveButton(QStringLiteral("SAVE AS DESIGNATED VERSION"), column, content, [this] {
        if (m_model)
            m_model->save();
    });

    // If the model is destroyed, Qt drops this connection; showState also returns early when
    // m_model is null.
    connect(model, &PresetEditorModel::changed, this, &PresetEditorView::showState);
    showState();
}

void PresetEditorView::showState()
{
    if (!m_model)
        return;
    // While a save runs the spinner shows and save is disabled, so a second press cannot start
    // another save.
    progress()->setVisible(m_model->saving());
    m_save->setEnabled(!m_model->saving());
    // The error, or none, is shown against the save button, as list errors are shown against
    // CREATE.
    showError(m_model->errorMessage(), m_save);
}

} // namespace presets::views
