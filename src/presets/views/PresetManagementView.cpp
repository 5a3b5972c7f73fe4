/*
 * Fills the shared record sheet with one card per agent preset. The card list builds each card on
 * demand from the sheet model's presets by index and keeps it in m_cards at the same index. A card
 * shows the designated version and, from two versions on, a grid of history buttons that ask the
 * model to designate that version. A history button is enabled only if its entry is inactive and
 * the model is not working. For that reason both card creation and each model change run
 * enableHistory over the cards made so far.
 */
#include "presets/views/PresetManagementView.h"

#include "presets/views/PresetEditorView.h"
#include "ui/Badge.h"
#include "ui/ActivityIndicator.h"
#include "ui/DropDown.h"
#include "ui/ClippedText.h"
#include "ui/ElidedText.h"
#include "ui/WrappedText.h"
#include "ui/ErrorCard.h"
#include "ui/ErrorText.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace presets;
using namespace presets::views;

PresetManagementView::PresetManagementView(ClientSource client, QWidget *parent)
    : RecordSheetOf({QSize(680, 740), QStringLiteral("agent presets"), QStringLiteral("VERSIONED ROUTING · SHARED AGENT ROLES"),
                   QStringLiteral("Agent Presets"),
                   QStringLiteral("Presets keep an agent's model, fallback chain, tier, provider strategy, instructions, "
                                  "and parameters behind one stable @preset/name reference. Updating a role creates a "
                                  "version; every agent sees the designated version without changing its command or SDK "
                                  "code."),
                   QStringLiteral("NO PRESETS YET · CREATE A REUSABLE REVIEWER, PLANNER, CLASSIFIER, OR OTHER AGENT ROLE"),
                   QStringLiteral("CREATE AGENT PRESET"), QStringLiteral("presetSheet"), QStringLiteral("presetCards"),
                   QStringLiteral("createPreset")}, client, parent)
{
    // Ties m_cards and this view to the list before follow starts building rows into m_cards.
    m_cardList->forgetDropped(m_cards, this);
    // Cards are made as they come into view, in the order of the list; a change patches them.
    m_cardList->follow(m_model, int(m_model->presets().size()), [this](int index, QWidget *parent) {
        const InferencePreset &preset = m_model->presets().at(index);
        RowList::place(m_cards, index, makeCard(preset, parent));
        // makeCard sets the history buttons from the active flag alone; this adds the model's
        // working state at once.
        enableHistory(m_cards.at(index), preset);
        return m_cards.at(index).box;
    });
    connect(m_model, &PresetSheetModel::changed, this, &PresetManagementView::refresh);
    refresh();
}

void PresetManagementView::refresh()
{
    showListState(m_model->working(), m_model->presets().isEmpty(), m_model->errorMessage());
    // Walks only the indices both lists have and skips entries with no box, so cards already made
    // are updated in place without being rebuilt.
    for (qsizetype i = 0; i < m_cards.size() && i < m_model->presets().size(); ++i) {
        if (m_cards.at(i).box)
            enableHistory(m_cards[i], m_model->presets().at(i));
    }
}

void PresetManagementView::enableHistory(const Card &card, const InferencePreset &preset) const
{
    const bool working = m_model->working();
    // The buttons are matched to historyButtons by position, so its order must match the one the
    // card was built from; the loop stops at the shorter list.
    const QList<HistoryButton> history = historyButtons(preset);
    for (qsizetype i = 0; i < card.history.size() && i < history.size(); ++i)
        card.history[i]->setEnabled(!history[i].active && !working);
}

PresetManagementView::Card PresetManagementView::makeCard(const InferencePreset &preset, QWidget *parent)
{
    Card card;
    card.id = preset.id;
    const auto [box, layout, header] = newCard(QStringLiteral("presetCard"), parent);
    card.box = box;
    // A slug may be long: the reference is cut to the row, whole in its tooltip.
    card.reference = new ElidedText(presetReference(preset), Theme::bodyFont(), Theme::ink(), box);
    card.reference->setObjectName(QStringLiteral("reference"));
    header->addWidget(card.reference, 1);
    // The badge reads V and the designated version's number, e.g. V3 for version 3.
    card.badge = Kit::badge(QStringLiteral("V") + QString::number(preset.designated_version.version), false, box);
    card.badge->setObjectName(QStringLiteral("versionBadge"));
    header->addWidget(card.badge);
    card.edit = Kit::smallButton(QStringLiteral("EDIT / NEW VERSION"), box);
    card.edit->setObjectName(QStringLiteral("edit"));
    // The preset is captured by value, so the editor opens on the record this card was made from.
    connect(card.edit, &QAbstractButton::clicked, this, [this, preset] { openEditor(preset); });
    header->addWidget(card.edit);
    card.remove = new PlainButton(QStringLiteral("DELETE"), Theme::smallFont(), Theme::ink(), box);
    card.remove->setObjectName(QStringLiteral("delete"));
    connect(card.remove, &QAbstractButton::clicked, this, [this, preset] { m_model->remove(preset); });
    header->addWidget(card.remove);

    card.configuration = WrappedText::rowLine(configurationLine(preset.designated_version.config), Theme::muted(), box);
    card.configuration->setObjectName(QStringLiteral("configuration"));
    layout->addWidget(card.configuration);

    // Only a non-empty system prompt gets a line; otherwise card.prompt stays null.
    if (!preset.designated_version.system_prompt.isEmpty()) {
        // Its beginning, with places to break in long words; more of it in the tooltip.
        auto *prompt = new ClippedText(Theme::bodyFont(), Theme::ink(), 3, box);
        prompt->setFullText(ErrorText::shortened(preset.designated_version.system_prompt));
        card.prompt = prompt;
        card.prompt->setObjectName(QStringLiteral("prompt"));
        // Ignored horizontally so the prompt takes the card's width instead of widening it;
        // Maximum vertically so it never grows past its size hint.
        card.prompt->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
        card.prompt->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(card.prompt);
    }

    // One version has nothing to roll back to, so the history row appears from two versions on.
    if (preset.versions.size() >= 2) {
        layout->addWidget(new RuleView(box));
        // Four versions a line, so any number of them stays within the card.
        auto *row = new QGridLayout();
        row->setHorizontalSpacing(Theme::Spacing::m);
        row->setVerticalSpacing(Theme::Spacing::xs);
        row->addWidget(new LabelText(QStringLiteral("history"), box), 0, 0);
        constexpr int perLine = 4;
        for (const HistoryButton &entry : historyButtons(preset)) {
            PlainButton *button = Kit::smallButton(entry.label, box);
            button->setObjectName(QStringLiteral("history"));
            // Copied out of entry so the lambda holds no reference into the temporary list that
            // historyButtons returns.
            const qint64 version = entry.version;
            connect(button, &QAbstractButton::clicked, this, [this, preset, version] { m_model->designate(preset, version); });
            // Enabled from the active flag only here; enableHistory adds the working state after
            // the card is made.
            button->setEnabled(!entry.active);
            const int at = int(card.history.size());
            card.history << button;
            // Position at maps to row at / 4 and column 1 + at % 4: the sixth button, at 5, goes
            // to row 1, column 2, while column 0 holds the label on row 0 only.
            row->addWidget(button, at / perLine, 1 + at % perLine, Qt::AlignLeft);
        }
        // A stretch in the column after the last button column keeps the buttons packed to the
        // left.
        row->setColumnStretch(perLine + 1, 1);
        layout->addLayout(row);
    }
    return card;
}
