#pragma once

// The preset sheet: the relay's versioned agent presets as cards (reference, version badge,
// configuration line, system prompt, version history with roll back), the editor for a new preset
// or a new version, designate and delete. A window-modal dialog made anew for each showing; it
// loads when shown and deletes itself when closed.

#include "presets/PresetSheets.h"
#include "presets/views/PresetEditorView.h"

#include "presets/views/RecordSheet.h"
#include <QList>
#include <QPointer>

class ActivityIndicator;
class DropDown;
class PlainButton;
class QLabel;
class QVBoxLayout;
class RowList;

class PresetManagementView
    : public presets::views::RecordSheetOf<presets::PresetSheetModel, InferencePreset, presets::views::PresetEditorView, presets::PresetEditorModel> {
    Q_OBJECT
public:
    explicit PresetManagementView(ClientSource client, QWidget *parent = nullptr);

private:
    /// A preset's card and the parts its state shows in.
    struct Card {
        QString id;
        QWidget *box = nullptr;
        QLabel *reference = nullptr;
        QLabel *badge = nullptr;
        QLabel *configuration = nullptr;
        QLabel *prompt = nullptr;   // null without a prompt
        PlainButton *edit = nullptr;
        PlainButton *remove = nullptr;
        QList<PlainButton *> history;
    };

    void refresh();
    Card makeCard(const InferencePreset &preset, QWidget *parent);
    void enableHistory(const Card &card, const InferencePreset &preset) const;

    QList<Card> m_cards;
};
