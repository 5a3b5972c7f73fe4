/*
 * The API providers sheet. It owns a configuration store and a setup model and shows each lane as
 * a card in a list that makes rows as they come into view. A change in the store's lanes patches
 * the list; a credential change or any model change repaints the progress, the message and every
 * card that exists. Card buttons go to the model to test or delete a lane, or open the lane
 * editor, whose saved() closes it and starts an apply. m_messageNear remembers the button last
 * pressed for ADD, EDIT or DELETE, so the model's message appears beside it.
 */
#include "providers/views/ProviderSetupView.h"

#include "providers/ProviderConfigurationStore.h"
#include "providers/ProviderFormat.h"
#include "providers/views/ProviderEditorView.h"
#include "relay/RelayListModel.h"
#include "ui/Badge.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/ElidedText.h"
#include "ui/WrappedText.h"
#include "ui/ErrorText.h"
#include "ui/Kit.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Shown on a card in place of testTitle while that card's lane is being probed.
const QString testTitle = QStringLiteral("TEST 1 TOKEN");
const QString testingTitle = QStringLiteral("TESTING…");

} // namespace

ProviderSetupView::ProviderSetupView(AuthStore *auth, QWidget *parent)
    : ProviderSetupView(auth, ProviderSetupModel::Options{}, parent)
{}

// The store and the model are both children of this sheet, and the model is handed the same store
// the cards read from.
ProviderSetupView::ProviderSetupView(AuthStore *auth, ProviderSetupModel::Options options, QWidget *parent)
    : Sheet(QSize(600, 680), QStringLiteral("api providers"), QStringLiteral("KEYCHAIN SECRETS · RELAY-SIDE EXECUTION"),
            parent)
    , m_store(new ProviderConfigurationStore(this))
    , m_model(new ProviderSetupModel(auth, m_store, std::move(options), this))
{
    setObjectName(QStringLiteral("providerSetupSheet"));
    setWindowTitle(QStringLiteral("API Providers"));
    progress()->setObjectName(QStringLiteral("applying"));
    QWidget *content = this->content();

    auto *security = new Kit::TintedBox(Theme::wash, Theme::Spacing::l, content);
    m_security = security;
    QVBoxLayout *securityLayout = security->contentLayout();
    m_security->setObjectName(QStringLiteral("securityNote"));
    securityLayout->setSpacing(Theme::Spacing::s);
    securityLayout->addWidget(Kit::text(QStringLiteral("API keys are stored in the desktop keyring (Secret Service) and injected only into the managed "
                                                  "loopback relay process. They are never written to providers.json, "
                                                  "relay.env, route history, or app logs."),
                                        Theme::bodyFont(), Theme::ink(), m_security, Kit::Wrap::Yes));
    securityLayout->addWidget(Kit::text(QStringLiteral("Testing performs a real one-token request and may incur a tiny provider "
                                                  "charge. ZDR is a routing declaration—enable it only when your upstream "
                                                  "agreement actually provides zero-data-retention handling."),
                                        Theme::smallFont(), Theme::muted(), m_security, Kit::Wrap::Yes));
    body()->addWidget(m_security);

    m_empty = Kit::outlinedNote(QStringLiteral("NO API MODELS CONFIGURED. CLAUDE AND CODEX SUBSCRIPTION CLIS STILL WORK "
                                                "THROUGH THE TERMINAL AND LOCAL ORCHESTRATOR."),
                                 content);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    body()->addWidget(m_empty);

    m_cardList = new RowList(14, content);
    m_cardList->setObjectName(QStringLiteral("providerCards"));
    // A card far out of view goes with its row; it is made again when it comes near.
    m_cardList->forgetDropped(m_cards, this);
    // Cards are made as they come into view, each showing the credential and test state when made.
    m_cardList->reset(0, [this](int index, QWidget *parent) {
        // The card is stored at its row index and given the current credential and probe state at
        // once, so a card made late is not stale.
        RowList::place(m_cards, index, makeCard(m_profiles.at(index), parent));
        showCardState(m_cards.at(index));
        return m_cards.at(index).box;
    });
    body()->addWidget(m_cardList);

    m_add = Kit::inkButton(QStringLiteral("ADD PROVIDER MODEL"), content);
    m_add->setObjectName(QStringLiteral("addProvider"));
    // A message after adding is shown beside ADD.
    connect(m_add, &QAbstractButton::clicked, this, [this] {
        m_messageNear = m_add;
        openEditor(std::nullopt);
    });
    body()->addWidget(m_add, 0, Qt::AlignLeft);
    body()->addStretch(1);

    // Connected before the first buildCards, so whatever its readCredentials call reports reaches
    // showCredentials.
    connect(m_store, &ProviderConfigurationStore::profilesChanged, this, &ProviderSetupView::buildCards);
    connect(m_store, &ProviderConfigurationStore::credentialsChanged, this, &ProviderSetupView::showCredentials);
    connect(m_model, &ProviderSetupModel::changed, this, &ProviderSetupView::showModelState);
    buildCards();
}

// The card keeps its lane id and credential variable for later state updates. Its button lambdas
// hold a copy of the profile; that copy stays current because a changed lane gets its row
// replaced, which makes a new card.
ProviderSetupView::Card ProviderSetupView::makeCard(const ProviderProfile &profile, QWidget *parent)
{
    Card card;
    card.id = profile.id;
    card.credentialVariable = profile.api_key_env;

    auto *box = new OutlinedBox(nullptr, parent);
    box->setObjectName(QStringLiteral("providerCard"));
    QVBoxLayout *layout = box->contentLayout();
    layout->setContentsMargins(Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l);
    layout->setSpacing(7);
    layout->setAlignment(Qt::Alignment());
    card.box = box;

    auto *titleRow = new QHBoxLayout();
    titleRow->setSpacing(Theme::Spacing::m);
    card.mark = new DotMark(8, false, box);
    card.mark->setObjectName(QStringLiteral("credentialMark"));
    titleRow->addWidget(card.mark, 0, Qt::AlignVCenter);
    // A lane's name may be long: it is cut to the row, whole in its tooltip.
    card.title = new ElidedText(Theme::caps(profile.display_name), Theme::bodyFont(), Theme::ink(), box);
    card.title->setObjectName(QStringLiteral("laneName"));
    titleRow->addWidget(card.title, 1, Qt::AlignVCenter);
    // The ZDR badge appears only for a lane whose policy is exactly "zdr".
    if (profile.data_policy == QLatin1String("zdr")) {
        QLabel *badge = Kit::badge(QStringLiteral("ZDR"), false, box);
        badge->setObjectName(QStringLiteral("zdrBadge"));
        card.zdr = badge;
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    layout->addLayout(titleRow);

    card.route = WrappedText::rowLine(ProviderFormat::routeLine(profile), Theme::muted(), box);
    card.route->setObjectName(QStringLiteral("routeLine"));
    layout->addWidget(card.route);
    card.cost = WrappedText::rowLine(ProviderFormat::costLine(profile), Theme::faded(), box);
    card.cost->setObjectName(QStringLiteral("costLine"));
    layout->addWidget(card.cost);
    card.result = Kit::text(QString(), Theme::smallFont(), Theme::ink(), box, Kit::Wrap::Yes);
    card.result->setObjectName(QStringLiteral("testResult"));
    // Hidden until the model holds a probe result for this lane.
    card.result->hide();
    layout->addWidget(card.result);

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(14);
    card.edit = Kit::smallButton(QStringLiteral("EDIT"), box);
    card.test = Kit::smallButton(testTitle, box);
    card.remove = Kit::smallButton(QStringLiteral("DELETE"), box);
    card.edit->setObjectName(QStringLiteral("edit"));
    card.test->setObjectName(QStringLiteral("test"));
    card.remove->setObjectName(QStringLiteral("delete"));
    buttons->addWidget(card.edit);
    buttons->addWidget(card.test);
    buttons->addStretch(1);
    buttons->addWidget(card.remove);
    layout->addLayout(buttons);

    connect(card.edit, &QAbstractButton::clicked, this, [this, profile, edit = card.edit] {
        m_messageNear = edit;
        openEditor(profile);
    });
    // Testing leaves m_messageNear as it was; its result shows on the card itself.
    connect(card.test, &QAbstractButton::clicked, this, [this, profile] { m_model->test(profile); });
    // Delete errors and the apply that follows appear beside this card's DELETE.
    connect(card.remove, &QAbstractButton::clicked, this, [this, profile, remove = card.remove] {
        m_messageNear = remove;
        m_model->deleteProfile(profile);
    });
    return card;
}

// m_profiles is replaced before any row is inserted or replaced, because the row factory reads
// m_profiles.at(index) for each card it makes; rows are removed before new ones are inserted at
// patch.head.
void ProviderSetupView::buildCards()
{
    // Only the cards of lanes that came, went or changed are made anew: the others keep their
    // widgets (and the focus), and the list stays where it is scrolled.
    QList<ProviderProfile> fresh = m_store->profiles();
    const RelayListModel::Patch patch =
        RelayListModel::patch(m_profiles, fresh, [](const ProviderProfile &profile) { return profile.id; });
    m_profiles = std::move(fresh);
    m_cardList->removeRows(patch.head, patch.removed);
    m_cardList->insertRows(patch.head, patch.inserted);
    for (const int index : patch.changed)
        m_cardList->replaceRows(index, 1);
    m_empty->setVisible(m_profiles.isEmpty());
    m_cardList->setVisible(!m_profiles.isEmpty());
    // Credentials are read again, so lanes that just arrived get their stored-key state, and then
    // every card is repainted.
    m_store->readCredentials();
    showModelState();
}

// The credential state is applied inside showCardState, so a credential change repaints through
// showModelState.
void ProviderSetupView::showCredentials()
{
    showModelState();
}

void ProviderSetupView::showModelState()
{
    progress()->setVisible(m_model->isApplying());
    // Next to what was pressed: the card's DELETE, or ADD (and the editor's save) otherwise.
    showError(m_model->message(), m_messageNear ? m_messageNear.data() : m_add);

    // Entries without a box have no widgets to update.
    for (const Card &card : std::as_const(m_cards)) {
        if (card.box)
            showCardState(card);
    }
}

// A credential whose state is unknown counts as not stored. TEST is enabled only if no lane is
// being probed, this lane's key is stored and no apply is running. Example: while lane "a" is
// probed, every card's TEST is disabled and card "a" reads TESTING….
void ProviderSetupView::showCardState(const Card &card)
{
    const std::optional<QString> probing = m_model->probingModel();
    const bool stored = m_store->credentialStored(card.credentialVariable).value_or(false);
    card.mark->setFilled(stored);
    card.test->setTitle(probing == card.id ? testingTitle : testTitle);
    card.test->setEnabled(!probing && stored && !m_model->isApplying());
    const QMap<QString, QString> &results = m_model->probeMessages();
    const auto result = results.constFind(card.id);
    card.result->setVisible(result != results.cend());
    if (result != results.cend())
        card.result->setText(Theme::caps(ErrorText::readable(*result)));
}

// Only one editor is open at a time: a previous one is closed before the new one is made, as a
// child of this sheet.
void ProviderSetupView::openEditor(std::optional<ProviderProfile> profile)
{
    if (m_editor)
        m_editor->close();
    auto *editor = new ProviderEditorView(m_store, std::move(profile), this);
    m_editor = editor;
    // The lane list itself refreshes from the store's profilesChanged; this handler only closes
    // the editor and starts the apply.
    connect(editor, &ProviderEditorView::saved, this, [this, editor] {
        editor->close();
        m_model->startApply();
    });
    editor->show();
}
