#pragma once

// The Improve sheet: how far the relay has read the recorded conversations (with PROCESS NOW), and
// one card per suggestion drawn from them, through which a suggestion is previewed as a diff,
// written into the project, undone, reworded, dismissed, snoozed or reopened. A window-modal
// dialog, built anew at each opening (which starts the store afresh); it deletes itself when
// closed. Everything it shows is the store's state, redrawn once per event-loop turn after a
// change.

#include "improve/ImproveStore.h"
#include "relay/ImproveRecords.h"

#include <QDialog>
#include <QPointer>

class QAbstractButton;
class QLabel;
class QScrollArea;

class ImproveView : public QDialog {
    Q_OBJECT
public:
    explicit ImproveView(ImproveStore *store, QWidget *parent = nullptr);
    ~ImproveView() override;

    ImproveStore *store() const { return m_store; }

    // The parts, for tests and screenshots (each redraw makes them anew).
    /// The card of a suggestion, while the list shows it.
    QWidget *card(const QString &id) const;
    /// A button of a card by its name: "preview", "apply", "reword", "dismiss", "snooze", "reopen",
    /// or "undo:" followed by the application's id.
    QAbstractButton *cardButton(const QString &id, const QString &name) const;
    /// Every text a card shows, in order (labels and selectable texts).
    QStringList cardTexts(const QString &id) const;
    QAbstractButton *processButton() const;
    QAbstractButton *dismissedToggle() const;
    QAbstractButton *closeButton() const { return m_close; }
    /// The error line, while it shows.
    QLabel *errorLine() const;
    /// Every text of the sheet's content, in order.
    QStringList texts() const;
    /// Draws now what a change of the store asked for.
    void refreshNow();

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void scheduleRefresh();
    QWidget *buildContent();
    QWidget *processingSection(const ImproveProcessing &processing, QWidget *parent);
    QWidget *suggestionsSection(const ImproveSuggestionList &list, QWidget *parent);
    QWidget *suggestionCard(const ImproveSuggestion &suggestion, QWidget *parent);
    QWidget *confirmation(const ImproveSuggestion &suggestion, QWidget *parent);

    QPointer<ImproveStore> m_store;
    QAbstractButton *m_close = nullptr;
    QScrollArea *m_scroll = nullptr;
    bool m_refreshScheduled = false;
    bool m_loadStarted = false;
};
