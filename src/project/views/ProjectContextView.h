#pragma once

// The project context panel: the guide files detected at the project root and which are saved in
// the shared context, the saved items with deletion after a confirmation, the explicit memory
// form and the context pack preview. A sheet built anew at each opening; it deletes itself when
// closed. Its state lives in a ProjectContextStore that it owns; operations started by
// its buttons run to their end after it closes.

#include "project/GuideDetection.h"
#include "relay/ClientSource.h"
#include "relay/ProjectRecords.h"
#include "ui/Alert.h"
#include "ui/Sheet.h"

#include <QPointer>

#include <functional>
#include <memory>

class Disclosure;
class InkButton;
class KeyedRows;
class LabelText;
class LongText;
class PlainButton;
class ProjectContextStore;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

class ProjectContextView : public Sheet {
    Q_OBJECT
public:
    /// `workingFolder` answers the terminal's working folder, whose project the panel shows.
    ProjectContextView(std::function<QString()> workingFolder, ClientSource client, QWidget *parent = nullptr);
    ~ProjectContextView() override;

    ProjectContextStore *store() const { return m_store; }

    static QString footnote();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildGuidesSection();
    QWidget *buildSavedSection();
    QWidget *buildNoteSection();
    QWidget *buildPackSection();
    void refreshHeader();
    void refreshGuides();
    void refreshItems();
    QWidget *guideRow(const LocalGuide &guide, bool synced, QWidget *parent);
    QWidget *itemRow(const ProjectContextItem &item, QWidget *parent);
    void refreshForm();
    void refreshPack();
    void refreshError();
    void showDeleteAlert();
    void copyPack();

    ProjectContextStore *m_store;
    bool m_loaded = false;

    QLabel *m_syncedCount = nullptr;
    QLabel *m_noGuides = nullptr;
    QWidget *m_guideList = nullptr;
    QVBoxLayout *m_guideRows = nullptr;
    InkButton *m_syncButton = nullptr;
    LabelText *m_itemsLabel = nullptr;
    QLabel *m_noItems = nullptr;
    QVBoxLayout *m_itemRows = nullptr;
    // The guide and item rows, patched by path and by id.
    std::unique_ptr<KeyedRows> m_guideKeyed;
    std::unique_ptr<KeyedRows> m_itemKeyed;
    QLineEdit *m_titleField = nullptr;
    QPlainTextEdit *m_contentEditor = nullptr;
    PlainButton *m_addButton = nullptr;
    QLineEdit *m_queryField = nullptr;
    PlainButton *m_buildButton = nullptr;
    QWidget *m_packRow = nullptr;
    Disclosure *m_packDisclosure = nullptr;
    LongText *m_packText = nullptr;
    PlainButton *m_copyButton = nullptr;
    /// The button whose action an error shown now comes from: the card shows next to it.
    QPointer<QWidget> m_lastAction;
    QPointer<Alert> m_deleteAlert;
};
