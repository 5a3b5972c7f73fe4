#pragma once

// What the preset and classifier sheets share: a description, the empty state, the cards (made as
// they come into view), the create button, the list loaded when the sheet first shows, and one
// editor at a time over the sheet; and the editors' save button.

#include "presets/PresetSheets.h"
#include "ui/Sheet.h"

#include <QPointer>

#include <functional>
#include <optional>

class OutlinedBox;
class PlainButton;
class QHBoxLayout;
class QVBoxLayout;
class RowList;

namespace presets::views {

class RecordSheet : public Sheet {
    Q_OBJECT
public:
    struct Texts {
        QSize size;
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

    /// A record's card, named `name`, in the list's row `parent`: its column of lines, the first of
    /// them the header line (name, marks, buttons).
    struct CardFrame {
        OutlinedBox *box;
        QVBoxLayout *layout;
        QHBoxLayout *header;
    };
    static CardFrame newCard(const QString &name, QWidget *parent);

    QWidget *m_empty = nullptr;
    RowList *m_cardList = nullptr;
    PlainButton *m_create = nullptr;

private:
    bool m_shownOnce = false;
};

/// A record sheet over its sheet model: the list loads when the sheet first shows, and the editor
/// of a record (or of a new one) opens over the sheet, its save loading the list again.
template<class SheetModel, class Record, class Editor, class EditorModel>
class RecordSheetOf : public RecordSheet {
public:
    SheetModel *model() const { return m_model; }
    /// Opens a fresh editor for `record` (a new one when empty).
    void openEditor(std::optional<Record> record)
    {
        auto *editorModel = new EditorModel(m_client, std::move(record), m_model->modelIDs(), m_model);
        openOver(m_editor, new Editor(editorModel, this), editorModel, m_model);
    }

protected:
    RecordSheetOf(const Texts &texts, ClientSource client, QWidget *parent)
        : RecordSheet(texts, parent)
        , m_client(std::move(client))
        , m_model(new SheetModel(m_client, this))
    {}

    void loadList() override { m_model->load(); }
    void createRecord() override { openEditor(std::nullopt); }

    ClientSource m_client;
    SheetModel *m_model;
    QPointer<Editor> m_editor;
};

/// An editor's save button at the end of its column: `save` runs on each press.
PlainButton *addSaveButton(const QString &title, QVBoxLayout *column, QWidget *parent, std::function<void()> save);

} // namespace presets::views
