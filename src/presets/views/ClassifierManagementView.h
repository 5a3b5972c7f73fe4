#pragma once

// The classifier sheet: the relay's usage classifiers as cards (active mark, name, model and
// sampling summary, tagging counts, the five most recent classifications), the editor for a new
// or an existing classifier, and delete. A window-modal dialog made anew for each showing; it
// loads when shown and deletes itself when closed.

#include "presets/PresetSheets.h"
#include "presets/views/ClassifierEditorView.h"

#include "presets/views/RecordSheet.h"
#include <QList>
#include <QPointer>

class ActivityIndicator;
class DropDown;
class DotMark;
class PlainButton;
class QLabel;
class QVBoxLayout;
class RowList;

class ClassifierManagementView
    : public presets::views::RecordSheetOf<presets::ClassifierSheetModel, UsageClassifier, presets::views::ClassifierEditorView, presets::ClassifierEditorModel> {
    Q_OBJECT
public:
    explicit ClassifierManagementView(ClientSource client, QWidget *parent = nullptr);

private:
    /// A classifier's card and its recent classifications.
    struct ActivityRow {
        QLabel *status = nullptr;
        QLabel *result = nullptr;
        QLabel *model = nullptr;
    };
    struct Card {
        QString id;
        QWidget *box = nullptr;
        DotMark *mark = nullptr;
        QLabel *name = nullptr;
        QLabel *summary = nullptr;
        QLabel *counts = nullptr;
        QList<ActivityRow> rows;
        PlainButton *edit = nullptr;
        PlainButton *remove = nullptr;
    };

    void refresh();
    Card makeCard(const UsageClassifier &classifier, QWidget *parent);

    QList<Card> m_cards;
};
