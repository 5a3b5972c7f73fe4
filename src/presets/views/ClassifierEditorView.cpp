/*
 * Builds the classifier editor's widgets from the model's form and writes each user edit straight
 * back into that form, so the form, not the widgets, holds what is saved. Dimension rows are
 * rebuilt from `form.dimensions` by buildRows whenever one is added or removed. showState
 * refreshes the counter, the add and save buttons, the progress indicator and the error after each
 * rebuild, model pick and model `changed` signal. `m_model` is a QPointer, and each handler
 * returns early once the model is gone.
 */
#include "presets/views/ClassifierEditorView.h"

#include "ui/ActivityIndicator.h"
#include "ui/DropDown.h"
#include "ui/ErrorCard.h"
#include "presets/views/RecordSheet.h"
#include "ui/Kit.h"
#include "ui/Slider.h"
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

#include <cmath>

namespace presets::views {

// The title depends on whether a record was given: an existing classifier is edited, an empty
// record creates one.
ClassifierEditorView::ClassifierEditorView(ClassifierEditorModel *model, QWidget *parent) : Sheet(QSize(650, 720), model->record() ? QStringLiteral("edit classifier") : QStringLiteral("create classifier"), QString(), parent), m_model(model)
{
    setObjectName(QStringLiteral("classifierEditor"));
    setWindowTitle(QStringLiteral("Usage Classifier"));
    body()->setSpacing(Theme::Spacing::xl);
    QWidget *content = this->content();
    QVBoxLayout *column = this->body();
    const ClassifierForm &form = model->form;

    m_name = Kit::textField(QStringLiteral("Agent complexity"), form.name, content);
    m_name->setObjectName(QStringLiteral("name"));
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &t) { if (m_model) m_model->form.name = t; });
    column->addWidget(Kit::labelled(QStringLiteral("NAME"), m_name, content));

    m_modelPicker = new DropDown(model->modelIDs(), form.model, content);
    m_modelPicker->setObjectName(QStringLiteral("model"));
    connect(m_modelPicker, &QComboBox::activated, this, [this](int index) {
        if (!m_model)
            return;
        // The form keeps the item's data, not its displayed text.
        m_model->form.model = m_modelPicker->itemData(index).toString();
        // The save button depends on a model being chosen, so the state is refreshed after each
        // pick.
        showState();
    });
    column->addWidget(Kit::labelled(QStringLiteral("classifier model"), m_modelPicker, content));

    m_rate = new Slider(content);
    m_rate->setObjectName(QStringLiteral("rate"));
    m_rate->setRange(0, 20);   // steps of 0.05
    // The stored rate is shown at the nearest step: 0.29 × 20 = 5.8 rounds to 6; 1.7 clamps to 1.0
    // and shows 20; a NaN or infinite rate shows 0.
    m_rate->setValue(int(std::lround(std::isfinite(form.samplingRate) ? std::clamp(form.samplingRate, 0.0, 1.0) * 20 : 0)));
    auto *rateBox = Kit::labelled(QString(), m_rate, content);
    // The label is the LabelText inside the labelled box, looked up so its text can follow the
    // slider.
    m_rateLabel = rateBox->findChild<LabelText *>();
    m_rateLabel->setObjectName(QStringLiteral("rateLabel"));
    m_rateLabel->setText(samplingLabel(form.samplingRate));
    // Only the user's moves change the rate: a stored 0.29 stays 0.29 until then.
    connect(m_rate, &Slider::actionTriggered, this, [this] {
        // Deferred to the event loop so the value read is the one after the user's move, not
        // before it.
        QMetaObject::invokeMethod(this, [this] {
            if (!m_model)
                return;
            // Step 6 becomes 6 / 20.0 = 0.3.
            m_model->form.samplingRate = m_rate->value() / 20.0;
            m_rateLabel->setText(samplingLabel(m_model->form.samplingRate));
        }, Qt::QueuedConnection);
    });
    column->addWidget(rateBox);

    m_active = Kit::checkBox(QStringLiteral("ACTIVE"), content);
    m_active->setObjectName(QStringLiteral("active"));
    m_active->setChecked(form.active);
    connect(m_active, &QCheckBox::toggled, this, [this](bool on) { if (m_model) m_model->form.active = on; });
    column->addWidget(m_active);

    m_prompt = Kit::textArea(form.prompt, content);
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_prompt->setMinimumHeight(90);
    m_prompt->setMaximumHeight(120);
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] { if (m_model) m_model->form.prompt = m_prompt->toPlainText(); });
    column->addWidget(Kit::labelled(QStringLiteral("classification instructions"), m_prompt, content));

    m_counter = new LabelText(QString(), content);
    m_counter->setObjectName(QStringLiteral("counter"));
    column->addWidget(m_counter);
    m_rowsBox = new QWidget(content);
    m_rowsLayout = new QVBoxLayout(m_rowsBox);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(Theme::Spacing::xl);
    column->addWidget(m_rowsBox);

    m_add = Kit::smallButton(QStringLiteral("ADD DIMENSION"), content);
    m_add->setObjectName(QStringLiteral("addDimension"));
    connect(m_add, &QAbstractButton::clicked, this, [this] {
        if (!m_model)
            return;
        // Only the form grows; the blocks are then rebuilt from it.
        m_model->form.dimensions << DimensionRow{};
        buildRows();
    });
    column->addWidget(m_add, 0, Qt::AlignLeft);

    // The save coroutine is started and not awaited here; its progress and outcome come back
    // through the model's `changed` signal.
    m_save = addSaveButton(QStringLiteral("SAVE CLASSIFIER"), column, content, [this] {
        if (m_model)
            m_model->save();
    });

    connect(model, &ClassifierEditorModel::changed, this, &ClassifierEditorView::showState);
    buildRows();
}

void ClassifierEditorView::buildRows()
{
    // Blocks go later: this may run inside one of their own REMOVE clicks.
    for (const Row &row : m_rows) {
        // Hidden now so the old blocks vanish at once, even though their deletion waits.
        row.block->hide();
        row.block->deleteLater();
    }
    m_rows.clear();
    if (!m_model)
        return;
    for (const DimensionRow &dimension : m_model->form.dimensions) {
        QVBoxLayout *layout = nullptr;
        auto *block = new Kit::TintedBox(Theme::wash, Theme::Spacing::m, m_rowsBox);
        layout = block->contentLayout();
        block->setObjectName(QStringLiteral("dimension"));
        layout->setSpacing(Theme::Spacing::s);
        Row row;
        row.id = dimension.id;
        row.block = block;
        const QUuid id = dimension.id;
        // Each handler looks its row up by id at every edit, so it keeps writing to the right
        // dimension after others are removed; if the id is gone, the edit is dropped.
        auto bind = [this, id](QString DimensionRow::*member) {
            return [this, id, member](const QString &t) {
                if (!m_model)
                    return;
                for (DimensionRow &r : m_model->form.dimensions)
                    if (r.id == id)
                        r.*member = t;
            };
        };
        auto *top = new QHBoxLayout();
        top->setSpacing(Theme::Spacing::m);
        row.key = Kit::textField(QStringLiteral("task_family"), dimension.key, block);
        row.key->setObjectName(QStringLiteral("key"));
        connect(row.key, &QLineEdit::textEdited, this, bind(&DimensionRow::key));
        top->addWidget(Kit::labelled(QStringLiteral("KEY"), row.key, block), 1);
        row.label = Kit::textField(QStringLiteral("Task family"), dimension.label, block);
        row.label->setObjectName(QStringLiteral("label"));
        connect(row.label, &QLineEdit::textEdited, this, bind(&DimensionRow::label));
        top->addWidget(Kit::labelled(QStringLiteral("LABEL"), row.label, block), 1);
        row.remove = Kit::smallButton(QStringLiteral("REMOVE"), block);
        row.remove->setObjectName(QStringLiteral("remove"));
        connect(row.remove, &QAbstractButton::clicked, this, [this, id] {
            if (!m_model)
                return;
            // The rows are rebuilt from inside this block's own click, which is why buildRows
            // defers deleting blocks.
            m_model->form.dimensions.removeIf([&](const DimensionRow &r) { return r.id == id; });
            buildRows();
        });
        top->addWidget(row.remove, 0, Qt::AlignVCenter);
        layout->addLayout(top);
        row.values = Kit::textField(QStringLiteral("coding, analysis, planning"), dimension.values, block);
        row.values->setObjectName(QStringLiteral("values"));
        connect(row.values, &QLineEdit::textEdited, this, bind(&DimensionRow::values));
        layout->addWidget(Kit::labelled(QStringLiteral("VALUES (COMMA-SEPARATED)"), row.values, block));
        m_rowsLayout->addWidget(block);
        m_rows << row;
    }
    showState();
}

void ClassifierEditorView::showState()
{
    if (!m_model)
        return;
    const qsizetype count = m_model->form.dimensions.size();
    // With three dimensions this reads "dimensions 3/8"; ADD stays enabled while the count is
    // below `maxDimensions`.
    m_counter->setText(QStringLiteral("dimensions ") + QString::number(count) + QStringLiteral("/8"));
    m_add->setEnabled(count < maxDimensions);
    progress()->setVisible(m_model->saving());
    // Only "saving" and "no model" are checked here; the form's other rules are checked by the
    // model when saving, and any failure is shown as its error.
    m_save->setEnabled(!m_model->saving() && !m_model->form.model.isEmpty());
    showError(m_model->errorMessage(), m_save);
}

} // namespace presets::views
