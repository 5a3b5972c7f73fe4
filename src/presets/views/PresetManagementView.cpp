#include "presets/views/PresetManagementView.h"

#include "presets/views/PresetEditorView.h"
#include "ui/ActivityIndicator.h"
#include "ui/DropDown.h"
#include "ui/ErrorCard.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace presets;
using namespace presets::views;

PresetManagementView::PresetManagementView(ClientSource client, QWidget *parent)
    : Sheet(Sheet::Kind::Manager, QStringLiteral("agent presets"), QStringLiteral("VERSIONED ROUTING · SHARED AGENT ROLES"), parent), m_client(client), m_model(new PresetSheetModel(client, this))
{
    setObjectName(QStringLiteral("presetSheet"));
    setWindowTitle(QStringLiteral("Agent Presets"));
    QWidget *content = this->content();

    QVBoxLayout *descriptionLayout = nullptr;
    auto *description = new Kit::TintedBox(0.06, 10, content);
        descriptionLayout = description->contentLayout();
    descriptionLayout->addWidget(Kit::text(
        QStringLiteral("Presets keep an agent's model, fallback chain, tier, provider strategy, instructions, and parameters "
                       "behind one stable @preset/name reference. Updating a role creates a version; every agent sees the "
                       "designated version without changing its command or SDK code."), Theme::bodyFont(), Theme::ink(), description, Kit::Wrap::Yes));
    body()->addWidget(description);

    m_empty = Kit::outlinedNote(QStringLiteral("NO PRESETS YET · CREATE A REUSABLE REVIEWER, PLANNER, CLASSIFIER, OR OTHER AGENT ROLE"),
                           content);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    body()->addWidget(m_empty);

    m_cardsBox = new QWidget(content);
    m_cardsLayout = new QVBoxLayout(m_cardsBox);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(14);
    body()->addWidget(m_cardsBox);

    m_create = Kit::inkButton(QStringLiteral("CREATE AGENT PRESET"), content);
    m_create->setObjectName(QStringLiteral("createPreset"));
    connect(m_create, &QAbstractButton::clicked, this, [this] { openEditor(std::nullopt); });
    body()->addWidget(m_create, 0, Qt::AlignLeft);
    body()->addStretch(1);

    connect(m_model, &PresetSheetModel::changed, this, &PresetManagementView::refresh);
    refresh();
}

void PresetManagementView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        m_model->load();
    }
}

void PresetManagementView::openEditor(std::optional<InferencePreset> preset)
{
    if (m_editor)
        m_editor->close();
    // The editor's model belongs to this sheet's model: a save under way when the editor closes
    // still reports, and the list still reloads.
    auto *editorModel = new PresetEditorModel(m_client, std::move(preset), m_model->modelIDs(), m_model);
    m_editor = new PresetEditorView(editorModel, this);
    QPointer<PresetSheetModel> sheet(m_model);
    QPointer<PresetManagementView> self(this);
    connect(editorModel, &PresetEditorModel::saved, m_model, [self, sheet, editorModel] {
        if (self && self->m_editor && self->m_editor->model() == editorModel)
            self->m_editor->close();
        if (sheet)
            sheet->load();
    });
    m_editor->show();
}

void PresetManagementView::refresh()
{
    const bool working = m_model->working();
    progress()->setVisible(working);
    m_empty->setVisible(m_model->presets().isEmpty() && !working);
    showError(m_model->errorMessage(), m_create);
    if (m_model->presets() != m_shown) {
        // Cards go later: this may run inside one of their own button's click.
        for (const Card &card : m_cards) {
            card.box->hide();
            card.box->deleteLater();
        }
        m_cards.clear();
        m_shown = m_model->presets();
        for (const InferencePreset &preset : m_shown) {
            m_cards << makeCard(preset);
            m_cardsLayout->addWidget(m_cards.last().box);
        }
    }
    const auto buttons = historyButtons;
    for (Card &card : m_cards) {
        const InferencePreset *preset = nullptr;
        for (const InferencePreset &p : m_shown)
            if (p.id == card.id)
                preset = &p;
        if (!preset)
            continue;
        const QList<HistoryButton> history = buttons(*preset);
        for (qsizetype i = 0; i < card.history.size() && i < history.size(); ++i)
            card.history[i]->setEnabled(!history[i].active && !working);
    }
}

PresetManagementView::Card PresetManagementView::makeCard(const InferencePreset &preset)
{
    Card card;
    card.id = preset.id;
    auto *box = new OutlinedBox(nullptr, m_cardsBox);
    box->setObjectName(QStringLiteral("presetCard"));
    QVBoxLayout *layout = box->contentLayout();
    layout->setContentsMargins(11, 11, 11, 11);
    layout->setSpacing(8);
    card.box = box;

    auto *header = new QHBoxLayout();
    header->setSpacing(8);
    card.reference = Kit::text(presetReference(preset), Theme::bodyFont(), Theme::ink(), box);
    header->addWidget(card.reference);
    auto *badge = new OutlinedBox(nullptr, box);
    badge->contentLayout()->setContentsMargins(5, 2, 5, 2);
    card.badge = Kit::text(QStringLiteral("V") + QString::number(preset.designated_version.version),
                          Theme::smallFont(), Theme::ink(), badge);
    badge->contentLayout()->addWidget(card.badge);
    header->addWidget(badge);
    header->addStretch(1);
    card.edit = Kit::smallButton(QStringLiteral("EDIT / NEW VERSION"), box);
    card.edit->setObjectName(QStringLiteral("edit"));
    connect(card.edit, &QAbstractButton::clicked, this, [this, preset] { openEditor(preset); });
    header->addWidget(card.edit);
    card.remove = new PlainButton(QStringLiteral("DELETE"), Theme::smallFont(), Theme::ink(), box);
    card.remove->setObjectName(QStringLiteral("delete"));
    connect(card.remove, &QAbstractButton::clicked, this, [this, preset] { m_model->remove(preset); });
    header->addWidget(card.remove);
    layout->addLayout(header);

    card.configuration = Kit::text(configurationLine(preset.designated_version.config), Theme::smallFont(), Theme::inkAt(0.55), box, Kit::Wrap::Yes);
    layout->addWidget(card.configuration);

    if (!preset.designated_version.system_prompt.isEmpty()) {
        card.prompt = Kit::text(preset.designated_version.system_prompt, Theme::bodyFont(), Theme::ink(), box, Kit::Wrap::Yes);
        card.prompt->setObjectName(QStringLiteral("prompt"));
        // At most three lines; the rest is cut off.
        card.prompt->setMaximumHeight(QFontMetrics(card.prompt->font()).lineSpacing() * 3);
        card.prompt->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(card.prompt);
    }

    if (preset.versions.size() >= 2) {
        layout->addWidget(new RuleView(box));
        auto *row = new QHBoxLayout();
        row->setSpacing(8);
        row->addWidget(new LabelText(QStringLiteral("history"), box));
        for (const HistoryButton &entry : historyButtons(preset)) {
            PlainButton *button = Kit::smallButton(entry.label, box);
            const qint64 version = entry.version;
            connect(button, &QAbstractButton::clicked, this, [this, preset, version] { m_model->designate(preset, version); });
            button->setEnabled(!entry.active);
            card.history << button;
            row->addWidget(button);
        }
        row->addStretch(1);
        layout->addLayout(row);
    }
    return card;
}
