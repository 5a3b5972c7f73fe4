/*
 * Builds the Improve sheet from an ImproveStore: a top part with the relay's reading state,
 * PROCESS NOW and the list heading, then one card per suggestion in a RowList that makes rows as
 * they are needed. Each change signal of the store schedules a single refresh on the next turn of
 * the event loop. The refresh redraws the top only when a summary of what it shows changed, and
 * rebuilds a card only when the CardState taken from the store differs from the one the card was
 * built from, so an open diff and the focus survive unrelated changes. Card buttons start store
 * coroutines through startFromCard, which remembers the card so an error the action sets shows
 * beside it. The store is reset when the sheet is made and when it closes, and the first load
 * starts on the first show.
 */
#include "improve/views/ImproveView.h"

#include "improve/ImproveStore.h"
#include "relay/RelayListModel.h"
#include "ui/ActivityIndicator.h"
#include "ui/Badge.h"
#include "ui/ElidedText.h"
#include "ui/ErrorCard.h"
#include "ui/ErrorText.h"
#include "ui/FormParts.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/LongText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"
#include "ui/WrappedText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <tuple>
#include <type_traits>

// A snapshot of everything a card is drawn from: buildCard reads nothing else, so two equal
// snapshots give the same card. It holds copies, so it stays valid after the store's list changes.
struct ImproveView::CardState {
    ImproveSuggestion suggestion;
    bool previewing = false;
    bool planning = false;
    bool busy = false;
    bool drafting = false;
    bool canChangeStatus = false;
    bool canApply = false;
    bool canReword = false;
    // stateOf fills this from the applications without undone_at, in the suggestion's order, and
    // buildCard reads it by position as it walks liveApplications().
    QList<bool> canUndo;   // per live application, in order
    std::optional<QString> planError;
    std::optional<ImproveStore::PendingApply> pending;
};

// The QPointers turn null when the widgets they point to are deleted, for instance with a row the
// list dropped, so makeSlot then builds the card again.
struct ImproveView::Card {
    QPointer<QWidget> slot;     // the list's row holding the card (and the error card, when it is the card's)
    QPointer<QWidget> widget;
    CardState state;
};

namespace {

QColor dimmed()
{
    return Theme::muted();
}

QColor faint()
{
    return Theme::faint();
}

// Type tests that let same() recurse into QList and std::optional members.
template<class T>
struct IsList : std::false_type {};
template<class T>
struct IsList<QList<T>> : std::true_type {};
template<class T>
struct IsOptional : std::false_type {};
template<class T>
struct IsOptional<std::optional<T>> : std::true_type {};

/// Field by field equality of relay records (and of the lists and optionals they hold).
template<class T>
bool same(const T &a, const T &b)
{
    if constexpr (wire::Record<T>) {
        // Folds over the members named by wireFields(), so a field added there is compared without
        // change here; the && stops at the first difference.
        return std::apply([&](const auto &...fields) { return (same(a.*(fields.member), b.*(fields.member)) && ...); },
                          T::wireFields());
    } else if constexpr (IsList<T>::value) {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (!same(a.at(i), b.at(i)))
                return false;
        }
        return true;
    } else if constexpr (IsOptional<T>::value) {
        // Two empty optionals are the same; an empty and a filled one are not.
        return a.has_value() == b.has_value() && (!a || same(*a, *b));
    } else {
        // Strings, numbers and bools fall back to their own operator==.
        return a == b;
    }
}

bool samePending(const ImproveStore::PendingApply &a, const ImproveStore::PendingApply &b)
{
    // The relay records are compared field by field with same(); the plan uses its own operator==.
    return same(a.target, b.target) && a.root == b.root && a.url == b.url && a.section == b.section && a.plan == b.plan
           && same(a.draft, b.draft);
}

bool sameCard(const ImproveView::CardState &a, const ImproveView::CardState &b)
{
    // The plain flags are compared first and the whole suggestion last, so a changed flag ends the
    // comparison before the deep walk of the record.
    return a.previewing == b.previewing && a.planning == b.planning && a.busy == b.busy && a.drafting == b.drafting
           && a.canChangeStatus == b.canChangeStatus && a.canApply == b.canApply && a.canReword == b.canReword
           && a.canUndo == b.canUndo && a.planError == b.planError && a.pending.has_value() == b.pending.has_value()
           && (!a.pending || samePending(*a.pending, *b.pending)) && same(a.suggestion, b.suggestion);
}

// Reads the store's state for one suggestion into a CardState. The plan error and the plan are
// read only while the preview is open; otherwise both stay empty.
ImproveView::CardState stateOf(const ImproveStore &store, const ImproveSuggestion &suggestion)
{
    ImproveView::CardState state;
    const QString &id = suggestion.id;
    state.suggestion = suggestion;
    state.previewing = store.isPreviewing(id);
    state.planning = store.isPlanning(id);
    state.busy = store.isBusy(id);
    state.drafting = store.isDrafting(id);
    // Without the one-at-a-time lock, which is laid on every card's buttons at once: an action
    // starting or ending makes no card anew.
    const auto lock = ImproveStore::Lock::leftOut;
    state.canChangeStatus = store.canChangeStatus(id, lock);
    state.canApply = store.canApply(id, lock);
    state.canReword = store.canReword(id, lock);
    // Only applications not yet undone get a flag, the same ones that show an UNDO button.
    for (const ImproveApplication &application : suggestion.applications) {
        if (!application.undone_at)
            state.canUndo.append(store.canUndo(id, application, lock));
    }
    if (state.previewing) {
        state.planError = store.planError(id);
        if (const ImproveStore::PendingApply *pending = store.pending(id))
            state.pending = *pending;
    }
    return state;
}

// Name of the dynamic property that holds whether a card button would be enabled with no
// suggestion busy; layBusyLock reads it back.
const char *const enabledWhenFree = "enabledWhenFree";

/// A card button, enabled as its card allows while no suggestion is busy (see layBusyLock).
PlainButton *cardButton(const QString &title, const QString &name, bool enabled, QWidget *parent)
{
    PlainButton *button = Kit::outlinedButton(title, parent, Theme::smallFont());
    button->setObjectName(name);
    button->setProperty(enabledWhenFree, enabled);
    // Enabled right away as well, so the button is correct before layBusyLock first runs over its
    // card.
    button->setEnabled(enabled);
    return button;
}

/// While any suggestion is busy every card button waits; otherwise each is as its card allows.
void layBusyLock(QWidget *card, bool busy)
{
    // findChildren searches the whole card, so the APPLY and REWORD buttons inside the
    // confirmation block are included. Buttons without the property are left alone: PREVIEW, made
    // by Kit::inkButton, stays usable while another suggestion is busy.
    for (PlainButton *button : card->findChildren<PlainButton *>()) {
        const QVariant free = button->property(enabledWhenFree);
        if (free.isValid())
            button->setEnabled(free.toBool() && !busy);
    }
}

QString cardName(const QString &id)
{
    // For id "abc" the card is named "card:abc".
    return QStringLiteral("card:") + id;
}

} // namespace

ImproveView::ImproveView(ImproveStore *store, QWidget *parent)
    : Sheet(QSize(420, 600), QStringLiteral("improve"), QString(), parent)
    , m_store(store)
{
    setObjectName(QStringLiteral("improveSheet"));
    setWindowTitle(QStringLiteral("Improve"));

    m_top = new QWidget(content());
    m_top->setObjectName(QStringLiteral("improveTop"));
    m_topLayout = Form::column(Theme::Spacing::xxl, m_top);
    body()->addWidget(m_top);
    m_list = new RowList(8, content());
    m_list->setObjectName(QStringLiteral("cards"));
    body()->addWidget(m_list);
    body()->addStretch(1);
    // The list starts with no rows; RowList calls makeSlot for each index it makes later.
    m_list->reset(0, [this](int index, QWidget *parent) { return makeSlot(index, parent); });

    // Each opening starts with nothing known; the first load starts when the sheet shows.
    if (m_store) {
        // Resetting before connecting means a change signal from the reset reaches no refresh;
        // refreshNow below draws the reset state directly.
        m_store->reset();
        connect(m_store, &ImproveStore::changed, this, &ImproveView::scheduleRefresh);
    }
    refreshNow();
}

ImproveView::~ImproveView() = default;

void ImproveView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // m_loadStarted lets the first load start only on the first show, not each time the sheet is
    // shown again.
    if (m_loadStarted || !m_store)
        return;
    m_loadStarted = true;
    // The task is not awaited: it runs on by itself and reports through changed. refreshNow draws
    // what open set before its first suspension.
    m_store->open();
    refreshNow();
}

void ImproveView::done(int result)
{
    // What is still under way (a load, or an apply that goes on writing and reporting) no longer
    // reaches a screen.
    if (m_store) {
        // Disconnecting before the reset means neither the reset's change nor any later one
        // redraws this closing sheet.
        disconnect(m_store, nullptr, this, nullptr);
        m_store->reset();
    }
    Sheet::done(result);
}

void ImproveView::scheduleRefresh()
{
    // Any number of changes in one turn of the event loop give one refresh.
    if (m_refreshScheduled)
        return;
    m_refreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // The flag is checked again because a refreshNow in between, for instance from showEvent,
        // already drew everything and cleared it; the queued call then does nothing.
        if (m_refreshScheduled)
            refreshNow();
    });
}

void ImproveView::refreshNow()
{
    m_refreshScheduled = false;
    // The sheet's progress bar shows while a load or a PROCESS NOW is under way.
    progress()->setVisible(m_store && (m_store->isLoading() || m_store->isProcessing()));
    rebuildTop();
    updateCards();
    updateError();
}

template<typename Start>
void ImproveView::startFromCard(const QString &id, Start start)
{
    if (!m_store)
        return;
    // The card's id is recorded before the action starts, so an error the action sets is placed
    // beside that card; the started task is not awaited.
    m_errorNear = id;
    start(m_store.data());
}

// The top is drawn from a summary joining every value it shows. If the summary equals the last one
// nothing is rebuilt, so PROCESS NOW and the toggle keep their focus. A reload that only rewords a
// suggestion gives the same summary and leaves the top alone. An empty summary, with no store or
// no list yet, hides the top.
void ImproveView::rebuildTop()
{
    const std::optional<ImproveSuggestionList> *list = m_store ? &m_store->suggestions() : nullptr;
    QString drawn;
    if (list && *list) {
        const ImproveProcessing &processing = (*list)->processing;
        drawn = QStringList{ImproveStore::readState(processing), QString::number(processing.automatic),
                            processing.last_scan_at.value_or(QString()), QString::number(m_store->isProcessing()),
                            QString::number(m_store->showDismissed()),
                            QString::number(ImproveStore::dismissedCount(**list)),
                            QString::number(ImproveStore::activeCount(**list)),
                            QString::number((*list)->suggestions.isEmpty())}
                    .join(u'\n');
    }
    // An empty summary is never taken as unchanged, so the first refresh, with m_topDrawn still
    // empty, hides the top as well.
    if (drawn == m_topDrawn && !drawn.isEmpty())
        return;
    m_topDrawn = drawn;
    Form::clear(m_topLayout);
    if (drawn.isEmpty()) {
        m_top->hide();
        return;
    }
    // The list exists here: the summary is non-empty only when it does.
    const ImproveProcessing &processing = (*list)->processing;

    // How far the relay has read, and PROCESS NOW.
    auto *section = new QWidget(m_top);
    section->setObjectName(QStringLiteral("processing"));
    QVBoxLayout *column = Form::column(Theme::Spacing::s, section);
    QHBoxLayout *first = Form::row(Theme::Spacing::m);
    QLabel *sentence = Kit::wrapped(ImproveStore::readState(processing), Theme::smallFont(), dimmed(), section);
    sentence->setObjectName(QStringLiteral("readState"));
    first->addWidget(sentence, 1, Qt::AlignTop);
    PlainButton *process = Kit::inkButton(QStringLiteral("PROCESS NOW"), section, Theme::smallFont());
    process->setObjectName(QStringLiteral("process"));
    // While the relay reads, the button becomes a disabled READING… with a spinner and keeps its
    // full ink; otherwise it gets its click handler.
    if (m_store->isProcessing()) {
        process->row()->insertWidget(0, new ActivityIndicator(Theme::paper(), 10, process));
        process->setTitle(QStringLiteral("READING\u2026"));
        process->setFadesWhenDisabled(false);
        process->setEnabled(false);
    } else {
        connect(process, &QAbstractButton::clicked, this, [this] {
            if (!m_store)
                return;
            // With no card recorded, an error from this action shows under the top.
            m_errorNear.clear();
            m_store->process();
        });
    }
    first->addWidget(process, 0, Qt::AlignTop);
    column->addLayout(first);
    QHBoxLayout *second = Form::row(Theme::Spacing::s);
    second->addWidget(Kit::text(processing.automatic ? QStringLiteral("AUTOMATIC PROCESSING IS ON")
                                                     : QStringLiteral("AUTOMATIC PROCESSING NOT ENABLED"),
                                Theme::smallFont(), faint(), section));
    if (processing.last_scan_at) {
        second->addWidget(Kit::text(QStringLiteral("\u00b7 LAST READ ") + ImproveStore::shortStamp(*processing.last_scan_at),
                                    Theme::smallFont(), faint(), section));
    }
    second->addStretch(1);
    column->addLayout(second);
    m_topLayout->addWidget(section);

    // The list's heading.
    auto *heading = new QWidget(m_top);
    heading->setObjectName(QStringLiteral("suggestions"));
    QVBoxLayout *headingColumn = Form::column(Theme::Spacing::m, heading);
    QHBoxLayout *header = Form::row(Theme::Spacing::m);
    header->addWidget(new LabelText(QStringLiteral("suggestions"), heading), 0, Qt::AlignVCenter);
    header->addStretch(1);
    const qint64 dismissed = ImproveStore::dismissedCount(**list);
    // The toggle shows only when there is at least one dismissed suggestion; its title is HIDE
    // DISMISSED while they are shown, otherwise the count, as in "3 DISMISSED".
    if (dismissed >= 1) {
        const QString title = m_store->showDismissed() ? QStringLiteral("HIDE DISMISSED")
                                                       : QString::number(dismissed) + QStringLiteral(" DISMISSED");
        PlainButton *toggle = Kit::smallButton(title, heading);
        toggle->setObjectName(QStringLiteral("dismissedToggle"));
        connect(toggle, &QAbstractButton::clicked, this, [this] {
            if (!m_store)
                return;
            m_errorNear.clear();
            m_store->toggleDismissed();
        });
        header->addWidget(toggle, 0, Qt::AlignVCenter);
    }
    QLabel *count = Kit::text(QString::number(ImproveStore::activeCount(**list)), Theme::smallFont(), dimmed(), heading);
    count->setObjectName(QStringLiteral("activeCount"));
    header->addWidget(count, 0, Qt::AlignVCenter);
    headingColumn->addLayout(header);
    headingColumn->addWidget(new RuleView(heading));
    if ((*list)->suggestions.isEmpty()) {
        QLabel *empty = Kit::wrapped(QStringLiteral("Nothing recurring yet. A suggestion needs the same instruction in "
                                                    "two different conversations \u2014 one correction is an incident, "
                                                    "not a pattern."),
                                     Theme::smallFont(), dimmed(), heading);
        empty->setObjectName(QStringLiteral("emptyText"));
        headingColumn->addWidget(empty);
    }
    m_topLayout->addWidget(heading);
    m_top->show();
    Form::showNew(m_top);
}

void ImproveView::updateCards()
{
    QStringList ids;
    const std::optional<ImproveSuggestionList> *list = m_store ? &m_store->suggestions() : nullptr;
    if (list && *list) {
        ids.reserve((*list)->suggestions.size());
        for (const ImproveSuggestion &suggestion : (*list)->suggestions)
            ids.append(suggestion.id);
    }
    // Rows are patched first, so the indexes below match the store's list.
    if (ids != m_ids)
        relist(ids);
    // Only the live cards whose state changed are made anew (the others are made from the store's
    // state when they come into view).
    for (int index = 0; index < m_list->made(); ++index) {
        // Rows not made at present are skipped; makeSlot builds them from the store when they come
        // into view.
        if (!m_list->rowAt(index))
            continue;
        const ImproveSuggestion &suggestion = (*list)->suggestions.at(index);
        CardState state = stateOf(*m_store, suggestion);
        // A row with an open preview is kept while scrolled out of view.
        m_list->setKeep(index, state.previewing);
        const std::shared_ptr<Card> card = m_cards.value(suggestion.id);
        if (!card || !card->widget || !sameCard(card->state, state))
            replaceCard(suggestion.id, std::move(state));
    }
    // The one-at-a-time lock is laid on every card, rebuilt or not, because stateOf left it out;
    // an action starting or ending only switches buttons on or off.
    const bool busy = m_store && m_store->isAnyBusy();
    for (const std::shared_ptr<Card> &card : std::as_const(m_cards)) {
        if (card->widget)
            layBusyLock(card->widget, busy);
    }
}

void ImproveView::relist(const QStringList &ids)
{
    // Only the rows that came or went change: the cards around keep their widgets (an open diff,
    // the focus) and the view stays where it is.
    const RelayListModel::Patch patch = RelayListModel::patch(m_ids, ids, [](const QString &id) { return id; });
    // An error card inside a row about to be removed is moved out first, or it would be deleted
    // with the row.
    for (int index = patch.head; index < patch.head + patch.removed; ++index) {
        if (QWidget *row = m_list->rowAt(index); row && row->isAncestorOf(errorCard()))
            keepErrorCard();
    }
    m_ids = ids;
    m_list->removeRows(patch.head, patch.removed);
    m_list->insertRows(patch.head, patch.inserted);
    const QSet<QString> listed(ids.cbegin(), ids.cend());
    // Cards of suggestions no longer listed are deleted with their widgets; deleting through a
    // null QPointer does nothing.
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (!listed.contains(it.key())) {
            delete it->get()->widget;
            it = m_cards.erase(it);
        } else {
            ++it;
        }
    }
}

// Called by RowList each time it makes a row. It reuses the suggestion's Card when there is one
// and rebuilds the widget only if the state differs. An id the store no longer knows gets an empty
// row and its card is dropped.
QWidget *ImproveView::makeSlot(int index, QWidget *parent)
{
    auto *slot = new QWidget(parent);
    QVBoxLayout *column = Form::column(Theme::Spacing::m, slot);
    const QString id = m_ids.value(index);
    // operator[] inserts an empty pointer for a new id, which is filled just below.
    std::shared_ptr<Card> &card = m_cards[id];
    if (!card)
        card = std::make_shared<Card>();
    card->slot = slot;
    // The list may be made further before a pending change of the store is drawn.
    const std::optional<ImproveSuggestionList> &list = m_store->suggestions();
    const ImproveSuggestion *suggestion = nullptr;
    // The store's list may already be newer than m_ids, while the refresh that patches the rows is
    // still queued. The suggestion at the same index is used only if its id matches; otherwise it
    // is found by id. For m_ids [a, b] and a store list of [b], index 1 falls outside the list and
    // b is found by id.
    if (list && index < list->suggestions.size() && list->suggestions.at(index).id == id)
        suggestion = &list->suggestions.at(index);
    else
        suggestion = m_store->suggestion(id);
    if (!suggestion) {
        delete card->widget;
        m_cards.remove(id);
        return slot;
    }
    CardState state = stateOf(*m_store, *suggestion);
    // An open preview (its diff and where it is scrolled to) stays as it is while the user scrolls.
    m_list->setKeep(index, state.previewing);
    // A still living widget whose state is unchanged is moved into the new row instead of being
    // rebuilt.
    if (card->widget && sameCard(card->state, state)) {
        card->widget->setParent(slot);
        card->widget->show();
    } else {
        delete card->widget;
        card->widget = buildCard(state, slot);
        card->state = std::move(state);
    }
    // A fresh or moved widget gets the lock now, since the next updateCards may not come soon.
    layBusyLock(card->widget, m_store->isAnyBusy());
    column->addWidget(card->widget);
    return slot;
}

// Rebuilds one card in place. A card without a row yet is left for makeSlot. The fresh widget is
// inserted above the old one before the old one goes, so the row never stands empty and the card
// stays above an error card the row holds. A diff scrolled down is brought back to the same offset
// after the fresh card has been shown.
void ImproveView::replaceCard(const QString &id, CardState state)
{
    const std::shared_ptr<Card> card = m_cards.value(id);
    if (!card || !card->slot)
        return;
    QWidget *old = card->widget;
    // A diff shown before and after keeps its place.
    int diffScrolled = 0;
    if (old) {
        if (auto *diff = old->findChild<LongText *>(QStringLiteral("diff")))
            diffScrolled = diff->verticalScrollBar()->value();
    }
    QWidget *fresh = buildCard(state, card->slot);
    auto *column = static_cast<QVBoxLayout *>(card->slot->layout());
    column->insertWidget(0, fresh);
    if (old) {
        column->removeWidget(old);
        delete old;
    }
    fresh->show();
    card->widget = fresh;
    card->state = std::move(state);
    if (diffScrolled > 0) {
        if (auto *diff = fresh->findChild<LongText *>(QStringLiteral("diff"))) {
            // The offset is set on the next turn of the event loop, after the fresh card is shown
            // and laid out. The diff is the timer's context, so a diff deleted before then cancels
            // it.
            QTimer::singleShot(0, diff, [diff, diffScrolled] { diff->verticalScrollBar()->setValue(diffScrolled); });
        }
    }
}

void ImproveView::keepErrorCard()
{
    // Moved to the sheet's content and hidden; m_errorMoved makes the next updateError place it
    // again even if the message is unchanged.
    if (m_list->isAncestorOf(errorCard())) {
        errorCard()->setParent(content());
        errorCard()->hide();
        m_errorMoved = true;
    }
}

void ImproveView::updateError()
{
    const std::optional<QString> error = m_store ? m_store->errorMessage() : std::nullopt;
    // Nothing is done when the message is the same and the error card was not moved.
    if (error == m_shownError && !m_errorMoved)
        return;
    m_shownError = error;
    m_errorMoved = false;
    QWidget *near = m_top;
    // The error goes beside the card whose action last started, if that card still has a widget in
    // a row; otherwise under the top. When an apply on card x fails, m_errorNear is x and x's
    // widget is passed to showError.
    if (error && !m_errorNear.isEmpty()) {
        if (const std::shared_ptr<Card> card = m_cards.value(m_errorNear); card && card->widget && card->slot)
            near = card->widget;
    }
    showError(error, near);
}

// Builds a card from the snapshot alone, reading nothing from the store, so sameCard can decide
// whether a rebuild is needed.
QWidget *ImproveView::buildCard(const CardState &state, QWidget *parent)
{
    const ImproveSuggestion &suggestion = state.suggestion;
    const QString id = suggestion.id;
    // Snoozed and dismissed cards are drawn at 0.55, open ones at full ink.
    const double opacity = suggestion.status == QLatin1String("open") ? 1.0 : 0.55;
    // A card that is not open is built lighter: every ink of it is that much fainter.
    const Theme::Shade shade(opacity);
    auto *card = new OutlinedBox(nullptr, parent);
    card->setObjectName(cardName(id));
    card->setProperty("opacity", opacity);
    QVBoxLayout *layout = card->contentLayout();
    layout->setContentsMargins(Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l, Theme::Spacing::l);
    layout->setSpacing(Theme::Spacing::s);
    layout->setAlignment(Qt::Alignment());

    // Heading.
    QHBoxLayout *heading = Form::row(Theme::Spacing::m);
    // A label, light enough for every card of a long list.
    QLabel *title = Kit::wrapped(suggestion.title, Theme::mono(Theme::FontSize::body, QFont::Medium),
                                 Theme::ink(), card);
    title->setObjectName(QStringLiteral("title"));
    heading->addWidget(title, 1, Qt::AlignTop);
    heading->addWidget(Kit::text(QString::number(suggestion.session_count) + QStringLiteral(" CONVOS"),
                                 Theme::smallFont(), dimmed(), card),
                       0, Qt::AlignTop);
    layout->addLayout(heading);

    // Detail.
    QLabel *detail = Kit::wrapped(suggestion.detail, Theme::smallFont(), dimmed(), card);
    detail->setObjectName(QStringLiteral("detail"));
    layout->addWidget(detail);

    // Targets.
    for (const ImproveTarget &target : suggestion.targets) {
        QHBoxLayout *line = Form::row(Theme::Spacing::s);
        line->addWidget(Kit::badge(target.artifact == QLatin1String("skill") ? QStringLiteral("+ SKILL") : QStringLiteral("~ RULE"),
                                   true, card),
                        0, Qt::AlignVCenter);
        line->addWidget(new ElidedText(target.path, Theme::smallFont(), Theme::ink(), card, Qt::ElideMiddle), 1, Qt::AlignVCenter);
        auto *agent = new ElidedText(Theme::caps(target.agent), Theme::smallFont(), faint(), card, Qt::ElideMiddle);
        agent->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        agent->setMaximumWidth(120);
        line->addWidget(agent, 0, Qt::AlignVCenter);
        layout->addLayout(line);
    }

    // Status.
    if (suggestion.status == QLatin1String("snoozed")) {
        layout->addWidget(Kit::text(suggestion.snoozed_until
                                        ? QStringLiteral("SNOOZED UNTIL ") + ImproveStore::shortStamp(*suggestion.snoozed_until)
                                        : QStringLiteral("SNOOZED"),
                                    Theme::smallFont(), dimmed(), card));
    } else if (suggestion.status == QLatin1String("dismissed")) {
        layout->addWidget(Kit::text(suggestion.stale ? QStringLiteral("DISMISSED \u00b7 NO RECENT EVIDENCE")
                                                     : QStringLiteral("DISMISSED"),
                                    Theme::smallFont(), dimmed(), card));
    }

    // Live applications, each with its UNDO.
    const QList<ImproveApplication> live = suggestion.liveApplications();
    for (qsizetype i = 0; i < live.size(); ++i) {
        const ImproveApplication &application = live.at(i);
        QHBoxLayout *line = Form::row(Theme::Spacing::s);
        line->addWidget(Kit::badge(QStringLiteral("\u2713 APPLIED"), true, card), 0, Qt::AlignVCenter);
        line->addWidget(new ElidedText(application.resolved_path, Theme::smallFont(), Theme::ink(), card, Qt::ElideMiddle), 1,
                        Qt::AlignVCenter);
        // Named "undo:" followed by the application's id; value(i) gives false should the flag
        // list be shorter.
        PlainButton *undo = cardButton(QStringLiteral("\u21ba UNDO"), QStringLiteral("undo:") + application.id,
                                       state.canUndo.value(i), card);
        connect(undo, &QAbstractButton::clicked, this, [this, id, applicationId = application.id] {
            // The inner lambda runs inside startFromCard before it returns, so capturing by
            // reference there is enough.
            startFromCard(id, [&](ImproveStore *store) { store->undo(id, applicationId); });
        });
        line->addWidget(undo, 0, Qt::AlignVCenter);
        layout->addLayout(line);
    }

    // The confirmation block and the evidence, while the preview is open.
    if (state.previewing) {
        layout->addWidget(confirmation(state, card));
        for (const ImproveEvidence &evidence : suggestion.evidence) {
            QHBoxLayout *line = Form::row(Theme::Spacing::s);
            line->addWidget(Kit::text(QStringLiteral("\u00b7"), Theme::smallFont(), faint(), card), 0, Qt::AlignTop);
            line->addWidget(Kit::wrapped(evidence.excerpt, Theme::smallFont(), Theme::soft(), card), 1, Qt::AlignTop);
            line->addSpacing(Theme::Spacing::xs);
            line->addWidget(Kit::text(ImproveStore::shortStamp(evidence.observed_at), Theme::smallFont(), faint(), card),
                            0, Qt::AlignTop);
            layout->addLayout(line);
        }
    }

    // Actions.
    layout->addSpacing(Theme::Spacing::xxs);
    QHBoxLayout *actions = Form::row(Theme::Spacing::m);
    if (suggestion.status == QLatin1String("open")) {
        PlainButton *dismiss = cardButton(QStringLiteral("\u2715 DISMISS"), QStringLiteral("dismiss"), state.canChangeStatus, card);
        connect(dismiss, &QAbstractButton::clicked, this,
                [this, id] { startFromCard(id, [&](ImproveStore *store) { store->dismiss(id); }); });
        actions->addWidget(dismiss);
        PlainButton *snooze = cardButton(QStringLiteral("\u25f7 SNOOZE 7D"), QStringLiteral("snooze"), state.canChangeStatus, card);
        connect(snooze, &QAbstractButton::clicked, this,
                [this, id] { startFromCard(id, [&](ImproveStore *store) { store->snooze(id); }); });
        actions->addWidget(snooze);
    } else {
        PlainButton *reopen = cardButton(QStringLiteral("\u21ba REOPEN"), QStringLiteral("reopen"), state.canChangeStatus, card);
        connect(reopen, &QAbstractButton::clicked, this,
                [this, id] { startFromCard(id, [&](ImproveStore *store) { store->reopen(id); }); });
        actions->addWidget(reopen);
    }
    actions->addStretch(1);
    // Spinner while an apply, undo or status change of this suggestion is under way.
    if (state.busy) {
        auto *spinner = new ActivityIndicator(Theme::ink(), 12, card);
        spinner->setObjectName(QStringLiteral("busy"));
        actions->addWidget(spinner, 0, Qt::AlignVCenter);
    }
    // Made with Kit::inkButton, not cardButton, so the busy lock never disables it.
    PlainButton *preview = Kit::inkButton(state.previewing ? QStringLiteral("\u25c9 HIDE") : QStringLiteral("\u25ce PREVIEW"), card);
    preview->setObjectName(QStringLiteral("preview"));
    connect(preview, &QAbstractButton::clicked, this,
            [this, id] { startFromCard(id, [&](ImproveStore *store) { store->togglePreview(id); }); });
    actions->addWidget(preview);
    layout->addLayout(actions);
    return card;
}

// Shows one of a plan error, a plan, or a planning spinner, checked in that order, so an error
// wins over any plan. A plan with alreadyPresent reads "NOTHING TO ADD TO" and has no diff and no
// APPLY; one with createsFile reads "WOULD CREATE"; any other reads "WOULD ADD TO".
QWidget *ImproveView::confirmation(const CardState &state, QWidget *parent)
{
    const QString id = state.suggestion.id;
    auto *block = new QWidget(parent);
    block->setObjectName(QStringLiteral("confirmation"));
    QVBoxLayout *layout = Form::column(Theme::Spacing::s, block);

    if (state.planError) {
        auto *box = new OutlinedBox(nullptr, block);
        box->setObjectName(QStringLiteral("planError"));
        box->contentLayout()->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m,
                                                 Theme::Spacing::m, Theme::Spacing::m);
        box->contentLayout()->setAlignment(Qt::Alignment());
        box->contentLayout()->addWidget(
            Kit::wrapped(Theme::caps(ErrorText::shortened(*state.planError)), Theme::smallFont(), Theme::ink(), box));
        layout->addWidget(box);
    } else if (state.pending) {
        const ImproveStore::PendingApply &entry = *state.pending;
        const GuideMerge::Plan &plan = entry.plan;
        layout->addWidget(Kit::text(plan.alreadyPresent ? QStringLiteral("NOTHING TO ADD TO")
                                    : plan.createsFile  ? QStringLiteral("WOULD CREATE")
                                                        : QStringLiteral("WOULD ADD TO"),
                                    Theme::smallFont(), faint(), block));
        auto *path = WrappedText::selectable(entry.url, Theme::ink(), block);
        path->setObjectName(QStringLiteral("planPath"));
        layout->addWidget(path);
        if (!plan.alreadyPresent) {
            auto *box = new OutlinedBox(nullptr, block);
            box->contentLayout()->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m,
                                                     Theme::Spacing::m, Theme::Spacing::m);
            box->contentLayout()->setAlignment(Qt::Alignment());
            auto *diff = new LongText(box);
            diff->setObjectName(QStringLiteral("diff"));
            diff->setText(plan.diff);
            box->contentLayout()->addWidget(diff);
            layout->addWidget(box);
        } else {
            layout->addWidget(Kit::wrapped(QStringLiteral("ALREADY THERE \u2014 THIS FILE ALREADY SAYS THIS, SO APPLYING "
                                                          "CHANGES NOTHING"),
                                           Theme::smallFont(), dimmed(), block));
        }
        if (entry.draft) {
            QString label = QStringLiteral("REDRAFTED WORDING");
            if (entry.draft->model)
                label += QStringLiteral(" \u00b7 ") + Theme::caps(*entry.draft->model);
            QLabel *caption = Kit::text(label, Theme::smallFont(), faint(), block);
            // With an Ignored width a long model name cannot widen the card; the tooltip holds the
            // whole caption.
            caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            caption->setToolTip(label);
            layout->addWidget(caption);
            auto *wording = WrappedText::selectable(entry.draft->title, Theme::ink(), block);
            wording->setObjectName(QStringLiteral("redraft"));
            layout->addWidget(wording);
            layout->addWidget(Kit::wrapped(QStringLiteral("SHOWN, NOT WRITTEN \u2014 THE DIFF ABOVE IS WHAT APPLY WOULD USE"),
                                           Theme::smallFont(), faint(), block));
        }
        layout->addSpacing(Theme::Spacing::xxs);
        QHBoxLayout *actions = Form::row(Theme::Spacing::m);
        if (!plan.alreadyPresent) {
            PlainButton *apply = cardButton(QStringLiteral("\u2713 APPLY"), QStringLiteral("apply"), state.canApply, block);
            connect(apply, &QAbstractButton::clicked, this,
                    [this, id] { startFromCard(id, [&](ImproveStore *store) { store->apply(id); }); });
            actions->addWidget(apply);
        }
        // REWORD is offered only for rule suggestions, titled REWORD AGAIN once a draft exists.
        if (state.suggestion.artifact == QLatin1String("rule")) {
            PlainButton *reword = cardButton(entry.draft ? QStringLiteral("\u270e REWORD AGAIN") : QStringLiteral("\u270e REWORD"),
                                             QStringLiteral("reword"), state.canReword, block);
            connect(reword, &QAbstractButton::clicked, this,
                    [this, id] { startFromCard(id, [&](ImproveStore *store) { store->reword(id); }); });
            actions->addWidget(reword);
        }
        actions->addStretch(1);
        if (state.drafting) {
            auto *spinner = new ActivityIndicator(Theme::ink(), 12, block);
            spinner->setObjectName(QStringLiteral("drafting"));
            actions->addWidget(spinner, 0, Qt::AlignVCenter);
        }
        layout->addLayout(actions);
    } else if (state.planning) {
        // The file is being read in the background; the plan shows as soon as it is made.
        auto *spinner = new ActivityIndicator(Theme::ink(), 12, block);
        spinner->setObjectName(QStringLiteral("planning"));
        layout->addWidget(spinner, 0, Qt::AlignLeft);
    }
    // The footer ends the block whichever of the states above it shows.
    layout->addWidget(Kit::text(QStringLiteral("FROM YOUR OWN MESSAGES"), Theme::smallFont(), faint(), block));
    return block;
}
