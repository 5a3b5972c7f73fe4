#pragma once

// What the preset and classifier sheets share: a description, the empty state, the cards (made as
// they come into view), the create button, the list loaded when the sheet first shows, and one
// editor at a time over the sheet; and the editors' save button.

#include "ui/Sheet.h"

#include <QPointer>

#include <functional>

class PlainButton;
class QVBoxLayout;
class RowList;

namespace presets::views {

class RecordSheet : public Sheet {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString caption;
        QString windowTitle;
        QString description;
        QString empty;
        QString create;
        QString sheetName;    // object names: the sheet, its card list, its create button
        QString listName;
        QString createName;
    };

protected:
    RecordSheet(const Texts &texts, QWidget *parent);

    /// Called when the sheet first shows.
    virtual void loadList() = 0;
    /// CREATE was pressed.
    virtual void createRecord() = 0;

    void showEvent(QShowEvent *event) override;
    /// The spinner while `working`, the empty state for an empty list once loaded, the error under
    /// CREATE.
    void showListState(bool working, bool empty, const std::optional<QString> &error);

    /// Shows `editor` over the sheet in place of the one open in `current`; when its model saves, it
    /// closes and `sheetModel` loads the list again (the editor's model belongs to the sheet's model,
    /// so a save under way when the editor closes still reloads the list).
    template<class Editor, class EditorModel, class SheetModel>
    void openOver(QPointer<Editor> &current, Editor *editor, EditorModel *editorModel, SheetModel *sheetModel)
    {
        if (current)
            current->close();
        current = editor;
        QPointer<Editor> shown(editor);
        QPointer<SheetModel> sheet(sheetModel);
        connect(editorModel, &EditorModel::saved, sheetModel, [shown, sheet] {
            if (shown)
                shown->close();
            if (sheet)
                sheet->load();
        });
        editor->show();
    }

    QWidget *m_empty = nullptr;
    RowList *m_cardList = nullptr;
    PlainButton *m_create = nullptr;

private:
    bool m_shownOnce = false;
};

/// An editor's save button at the end of its column: `save` runs on each press.
PlainButton *addSaveButton(const QString &title, QVBoxLayout *column, QWidget *parent, std::function<void()> save);

} // namespace presets::views
