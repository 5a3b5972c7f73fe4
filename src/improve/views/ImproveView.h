#pragma once

// The Improve sheet: how far the relay has read the recorded conversations (with PROCESS NOW), and
// one card per suggestion drawn from them, through which a suggestion is previewed as a diff,
// written into the project, undone, reworded, dismissed, snoozed or reopened. A narrow panel,
// built anew at each opening (which starts the store afresh); it deletes itself when closed.
//
// Everything it shows is the store's state, followed once per event-loop turn after a change.
// Cards are kept by suggestion id and made as they come into view; a change rebuilds only the
// cards whose suggestion or state changed, and a suggestion that comes or goes adds or takes only
// its own row, so open diffs, the focus, the list and its scroll position stay as they are.

#include "improve/ImproveStore.h"
#include "relay/ImproveRecords.h"
#include "ui/Sheet.h"

#include <QHash>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class RowList;
class QVBoxLayout;

class ImproveView : public Sheet {
    Q_OBJECT
public:
    explicit ImproveView(ImproveStore *store, QWidget *parent = nullptr);
    ~ImproveView() override;

    ImproveStore *store() const { return m_store; }
    /// The list of cards (made as they come into view).
    RowList *cardList() const { return m_list; }
    /// Draws now what a change of the store asked for.
    void refreshNow();

    /// What a card shows, taken from the store; a card is rebuilt only when this changes.
    struct CardState;

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    struct Card;

    void scheduleRefresh();
    void rebuildTop();
    void updateCards();
    void relist(const QStringList &ids);
    void updateError();
    QWidget *makeSlot(int index, QWidget *parent);
    QWidget *buildCard(const CardState &state, QWidget *parent);
    QWidget *confirmation(const CardState &state, QWidget *parent);
    void replaceCard(const QString &id, CardState state);
    /// Takes the error card out of the list before rows of it go.
    void keepErrorCard();
    /// Starts a store task from a card's button; an error it ends with shows next to that card.
    template<typename Start>
    void startFromCard(const QString &id, Start start);

    QPointer<ImproveStore> m_store;
    QWidget *m_top = nullptr;
    QVBoxLayout *m_topLayout = nullptr;
    RowList *m_list = nullptr;
    QString m_topDrawn;           // what the top part shows, to leave it alone while that holds
    QStringList m_ids;            // the suggestions the list shows, in order
    QHash<QString, std::shared_ptr<Card>> m_cards;
    QString m_errorNear;          // the suggestion whose action ended with the error; empty: the top
    std::optional<QString> m_shownError;
    bool m_errorMoved = false;
    bool m_refreshScheduled = false;
    bool m_loadStarted = false;
};
