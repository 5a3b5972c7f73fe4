#pragma once

// The provider sheet: the lanes of the inventory as cards (credential mark, route and cost lines,
// the last test result), the lane editor for adding and editing, the one-token test and delete on
// each card, and the outcome of the relay restart that follows every saved or deleted lane. A
// window-modal dialog made anew for each showing, with its own store; it deletes itself when closed.
//
// Whether each lane has a credential comes from the store, which asks the keychain without
// waiting, once per opening; cards show the mark and allow the test once the answer is in.

#include "providers/ProviderProfile.h"
#include "providers/ProviderSetupModel.h"
#include "providers/views/ProviderEditorView.h"

#include "ui/Sheet.h"

#include <QList>
#include <QPointer>

class AuthStore;
class DotMark;
class PlainButton;
class ProviderConfigurationStore;
class QLabel;
class QVBoxLayout;
class RowList;

class ProviderSetupView : public Sheet {
    Q_OBJECT
public:
    explicit ProviderSetupView(AuthStore *auth, QWidget *parent = nullptr);
    ProviderSetupView(AuthStore *auth, ProviderSetupModel::Options options, QWidget *parent = nullptr);

    ProviderConfigurationStore *store() const { return m_store; }
    ProviderSetupModel *model() const { return m_model; }

    /// Opens a fresh editor on the lane, or on a new lane.
    void openEditor(std::optional<ProviderProfile> profile);

private:
    /// A lane's card and the parts its state shows in.
    struct Card {
        QString id;
        QWidget *box = nullptr;
        DotMark *mark = nullptr;
        QLabel *title = nullptr;
        QWidget *zdr = nullptr;
        QLabel *route = nullptr;
        QLabel *cost = nullptr;
        QLabel *result = nullptr;
        PlainButton *edit = nullptr;
        PlainButton *test = nullptr;
        PlainButton *remove = nullptr;
        QString credentialVariable;
    };

    void buildCards();
    Card makeCard(const ProviderProfile &profile, QWidget *parent);
    void showCardState(const Card &card);
    void showModelState();
    void showCredentials();

    ProviderConfigurationStore *m_store;
    ProviderSetupModel *m_model;
    QPointer<ProviderEditorView> m_editor;
    QList<Card> m_cards;
    QWidget *m_security = nullptr;
    QWidget *m_empty = nullptr;
    QList<ProviderProfile> m_profiles;
    RowList *m_cardList = nullptr;
    PlainButton *m_add = nullptr;
    QPointer<QWidget> m_messageNear;
};
