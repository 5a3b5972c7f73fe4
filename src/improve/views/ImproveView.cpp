#include "improve/views/ImproveView.h"

#include "improve/ImproveStore.h"
#include "ui/ActivityIndicator.h"
#include "ui/ErrorText.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

QColor dimmed()
{
    return Theme::inkAt(0.55);
}

QColor faint()
{
    return Theme::inkAt(0.40);
}

// Starts a store task from a button; the task runs on by itself.
template <typename Start>
void run(Start start)
{
    start();
}

QVBoxLayout *column(QWidget *widget, int spacing)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout *row(int spacing)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

/// Paper-coloured text on ink, with a small inner margin.
QLabel *tag(const QString &value, QWidget *parent, int sides, int ends)
{
    QLabel *label = Kit::text(value, Theme::smallFont(), Theme::paper(), parent);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, Theme::ink());
    label->setPalette(palette);
    label->setContentsMargins(sides, ends, sides, ends);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

/// The outlined text button of a card.
class CardButton : public PlainButton {
public:
    CardButton(const QString &title, const QString &name, QWidget *parent)
        : PlainButton(title, Theme::smallFont(), Theme::ink(), parent), m_outline(Theme::ink())
    {
        setObjectName(name);
        row()->setContentsMargins(8, 4, 8, 4);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        PlainButton::paintEvent(event);
        QPainter painter(this);
        painter.setPen(QPen(m_outline, 1));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    QColor m_outline;
};

/// A button drawn filled: paper text on ink.
PlainButton *filledButton(const QString &title, const QString &name, QWidget *parent)
{
    auto *button = new PlainButton(title, Theme::smallFont(), Theme::paper(), parent);
    button->setObjectName(name);
    button->setFill(Theme::ink());
    button->row()->setContentsMargins(8, 4, 8, 4);
    return button;
}

/// One line of text cut in the middle when it does not fit.
class MiddleElided : public QLabel {
public:
    MiddleElided(const QString &full, const QColor &colour, QWidget *parent)
        : QLabel(parent), m_full(full)
    {
        setFont(Theme::smallFont());
        setTextFormat(Qt::PlainText);
        Kit::setTextColour(this, colour);
        setToolTip(full);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(24);
        QLabel::setText(full);
    }

    QString fullText() const { return m_full; }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(m_full) + 1, QLabel::sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, std::max(0, width())));
    }

private:
    QString m_full;
};

/// Text the user can select and copy, wrapping anywhere when a word (a long path) does not fit,
/// as tall as its text.
class SelectableText : public QTextEdit {
public:
    SelectableText(const QString &value, const QColor &colour, QWidget *parent)
        : QTextEdit(parent)
    {
        setObjectName(QStringLiteral("selectable"));
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setFont(Theme::smallFont());
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        QPalette palette = this->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Text, colour);
            palette.setColor(group, QPalette::Base, Qt::transparent);
        }
        setPalette(palette);
        setPlainText(value);
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    QString plainText() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        if (width == m_cachedWidth)
            return m_cachedHeight;
        std::unique_ptr<QTextDocument> copy(document()->clone());
        copy->setDefaultFont(font());
        copy->setTextWidth(std::max(1, width));
        m_cachedWidth = width;
        m_cachedHeight = static_cast<int>(std::ceil(copy->size().height()));
        return m_cachedHeight;
    }
    QSize sizeHint() const override { return {120, heightForWidth(width() > 0 ? width() : 360)}; }
    QSize minimumSizeHint() const override { return {24, heightForWidth(width() > 0 ? width() : 360)}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTextEdit::resizeEvent(event);
        const int wanted = heightForWidth(event->size().width());
        if (wanted != height()) {
            setFixedHeight(wanted);
        }
    }

private:
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
};

/// Content inside a 1 px outline with an inner margin.
class FramedBox : public QWidget {
public:
    FramedBox(const QColor &outline, int margin, QWidget *parent)
        : QWidget(parent), m_outline(outline)
    {
        m_layout = column(this, 4);
        m_layout->setContentsMargins(margin, margin, margin, margin);
    }
    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QPen(m_outline, 1));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    QColor m_outline;
    QVBoxLayout *m_layout;
};

QString cardName(const QString &id)
{
    return QStringLiteral("card:") + id;
}

} // namespace

ImproveView::ImproveView(ImproveStore *store, QWidget *parent)
    : QDialog(parent), m_store(store)
{
    setObjectName(QStringLiteral("improveSheet"));
    setWindowTitle(QStringLiteral("Improve"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(420, 600);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    setPalette(palette);

    auto *layout = column(this, 0);
    layout->setContentsMargins(12, 12, 12, 12);
    auto *header = row(0);
    header->addWidget(new LabelText(QStringLiteral("improve"), this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    auto *close = new PlainButton(QStringLiteral("\u2715"), Theme::mono(13, QFont::Medium), Theme::ink(), this);
    close->setObjectName(QStringLiteral("close"));
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    m_close = close;
    header->addWidget(close, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addSpacing(8);
    layout->addWidget(new RuleView(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("improveScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(m_scroll, 1);

    // Each opening starts with nothing known; the first load starts when the sheet shows.
    if (m_store) {
        m_store->reset();
        connect(m_store, &ImproveStore::changed, this, &ImproveView::scheduleRefresh);
    }
    refreshNow();
}

ImproveView::~ImproveView() = default;

void ImproveView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_loadStarted || !m_store)
        return;
    m_loadStarted = true;
    run([store = m_store] { store->open(); });
    refreshNow();
}

void ImproveView::done(int result)
{
    // What is still under way (a load, or an apply that goes on writing and reporting) no longer
    // reaches a screen.
    if (m_store) {
        disconnect(m_store, nullptr, this, nullptr);
        m_store->reset();
    }
    QDialog::done(result);
}

void ImproveView::scheduleRefresh()
{
    if (m_refreshScheduled)
        return;
    m_refreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        if (m_refreshScheduled)
            refreshNow();
    });
}

void ImproveView::refreshNow()
{
    m_refreshScheduled = false;
    const int scrolled = m_scroll->verticalScrollBar()->value();
    QWidget *content = buildContent();
    QWidget *old = m_scroll->takeWidget();
    m_scroll->setWidget(content);
    if (old)
        old->deleteLater();
    if (scrolled > 0) {
        content->layout()->activate();
        m_scroll->widget()->adjustSize();
        m_scroll->verticalScrollBar()->setValue(scrolled);
    }
}

QWidget *ImproveView::buildContent()
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("improveContent"));
    content->setAutoFillBackground(false);
    auto *layout = column(content, 16);
    layout->setContentsMargins(0, 12, 0, 12);
    if (!m_store) {
        layout->addStretch(1);
        return content;
    }
    const std::optional<ImproveSuggestionList> &list = m_store->suggestions();
    if (m_store->isLoading() && !list) {
        layout->addSpacing(8);
        auto *spinner = new ActivityIndicator(Theme::ink(), 14, content);
        spinner->setObjectName(QStringLiteral("loading"));
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
    } else if (list) {
        layout->addWidget(processingSection(list->processing, content));
        layout->addWidget(suggestionsSection(*list, content));
    }
    if (const std::optional<QString> &error = m_store->errorMessage()) {
        QLabel *line = Kit::text(Theme::caps(ErrorText::readable(*error)), Theme::smallFont(), Theme::ink(), content, Kit::Wrap::Yes);
        line->setObjectName(QStringLiteral("errorLine"));
        line->setAutoFillBackground(true);
        QPalette palette = line->palette();
        palette.setColor(QPalette::Window, Theme::inkAt(0.08));
        line->setPalette(palette);
        line->setContentsMargins(8, 6, 8, 6);
        layout->addWidget(line);
    }
    layout->addStretch(1);
    return content;
}

QWidget *ImproveView::processingSection(const ImproveProcessing &processing, QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("processing"));
    auto *layout = column(section, 6);

    auto *first = row(8);
    QLabel *sentence = Kit::text(ImproveStore::readState(processing), Theme::smallFont(), dimmed(), section, Kit::Wrap::Yes);
    sentence->setObjectName(QStringLiteral("readState"));
    first->addWidget(sentence, 1);
    PlainButton *process = filledButton(QString(), QStringLiteral("process"), section);
    process->label()->hide();
    process->setFadesWhenDisabled(false);
    if (m_store->isProcessing()) {
        auto *spinner = new ActivityIndicator(Theme::paper(), 10, process);
        process->row()->insertWidget(0, spinner);
        process->row()->addWidget(Kit::text(QStringLiteral("READING\u2026"), Theme::smallFont(), Theme::paper(), process));
        process->setText(QStringLiteral("READING\u2026"));
        process->setEnabled(false);
    } else {
        process->row()->addWidget(Kit::text(QStringLiteral("PROCESS NOW"), Theme::smallFont(), Theme::paper(), process));
        process->setText(QStringLiteral("PROCESS NOW"));
        connect(process, &QAbstractButton::clicked, this, [store = m_store] {
            if (store)
                run([store] { store->process(); });
        });
    }
    first->addWidget(process, 0, Qt::AlignTop);
    layout->addLayout(first);

    auto *second = row(6);
    second->addWidget(Kit::text(processing.automatic ? QStringLiteral("AUTOMATIC PROCESSING IS ON")
                                                : QStringLiteral("AUTOMATIC PROCESSING NOT ENABLED"), Theme::smallFont(), faint(), section));
    if (processing.last_scan_at) {
        second->addWidget(Kit::text(QStringLiteral("\u00b7 LAST READ ") + ImproveStore::shortStamp(*processing.last_scan_at), Theme::smallFont(), faint(), section));
    }
    second->addStretch(1);
    layout->addLayout(second);
    return section;
}

QWidget *ImproveView::suggestionsSection(const ImproveSuggestionList &list, QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("suggestions"));
    auto *layout = column(section, 8);

    auto *header = row(8);
    header->addWidget(new LabelText(QStringLiteral("suggestions"), section), 0, Qt::AlignVCenter);
    header->addStretch(1);
    const qint64 dismissed = ImproveStore::dismissedCount(list);
    if (dismissed >= 1) {
        const QString title = m_store->showDismissed() ? QStringLiteral("HIDE DISMISSED")
                                                       : QString::number(dismissed) + QStringLiteral(" DISMISSED");
        auto *toggle = new PlainButton(title, Theme::smallFont(), Theme::ink(), section);
        toggle->setObjectName(QStringLiteral("dismissedToggle"));
        connect(toggle, &QAbstractButton::clicked, this, [store = m_store] {
            if (store)
                run([store] { store->toggleDismissed(); });
        });
        header->addWidget(toggle, 0, Qt::AlignVCenter);
    }
    QLabel *count = Kit::text(QString::number(ImproveStore::activeCount(list)), Theme::smallFont(), dimmed(), section);
    count->setObjectName(QStringLiteral("activeCount"));
    header->addWidget(count, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addWidget(new RuleView(section));

    if (list.suggestions.isEmpty()) {
        QLabel *empty = Kit::text(QStringLiteral("Nothing recurring yet. A suggestion needs the same instruction in two "
                                            "different conversations \u2014 one correction is an incident, not a "
                                            "pattern."), Theme::smallFont(), dimmed(), section, Kit::Wrap::Yes);
        empty->setObjectName(QStringLiteral("emptyText"));
        layout->addWidget(empty);
    }
    for (const ImproveSuggestion &suggestion : list.suggestions)
        layout->addWidget(suggestionCard(suggestion, section));
    return section;
}

QWidget *ImproveView::suggestionCard(const ImproveSuggestion &suggestion, QWidget *parent)
{
    const QString id = suggestion.id;
    const double opacity = suggestion.status == QLatin1String("open") ? 1.0 : 0.55;
    // A card that is not open is built lighter: every ink of it is that much fainter.
    const Theme::Shade shade(opacity);
    auto *card = new FramedBox(Theme::ink(), 10, parent);
    card->setObjectName(cardName(id));
    card->setProperty("opacity", opacity);
    QVBoxLayout *layout = card->contentLayout();
    layout->setSpacing(6);

    // 1. Heading.
    auto *heading = row(8);
    QLabel *title = Kit::text(suggestion.title, Theme::mono(13, QFont::Medium), Theme::ink(), card, Kit::Wrap::Yes);
    title->setObjectName(QStringLiteral("title"));
    heading->addWidget(title, 1, Qt::AlignTop);
    heading->addWidget(Kit::text(QString::number(suggestion.session_count) + QStringLiteral(" CONVOS"), Theme::smallFont(), dimmed(), card), 0,
                       Qt::AlignTop);
    layout->addLayout(heading);

    // 2. Detail.
    layout->addWidget(Kit::text(suggestion.detail, Theme::smallFont(), dimmed(), card, Kit::Wrap::Yes));

    // 3. Targets.
    for (const ImproveTarget &target : suggestion.targets) {
        auto *line = row(6);
        line->addWidget(tag(target.artifact == QLatin1String("skill") ? QStringLiteral("+ SKILL")
                                                                       : QStringLiteral("~ RULE"),
                            card, 5, 2),
                        0, Qt::AlignVCenter);
        line->addWidget(new MiddleElided(target.path, Theme::ink(), card), 1, Qt::AlignVCenter);
        line->addWidget(Kit::text(Theme::caps(target.agent), Theme::smallFont(), faint(), card), 0, Qt::AlignVCenter);
        layout->addLayout(line);
    }

    // 4, 5. Status.
    if (suggestion.status == QLatin1String("snoozed")) {
        layout->addWidget(Kit::text(suggestion.snoozed_until
                                   ? QStringLiteral("SNOOZED UNTIL ") + ImproveStore::shortStamp(*suggestion.snoozed_until)
                                   : QStringLiteral("SNOOZED"), Theme::smallFont(), dimmed(), card));
    } else if (suggestion.status == QLatin1String("dismissed")) {
        layout->addWidget(Kit::text(suggestion.stale ? QStringLiteral("DISMISSED \u00b7 NO RECENT EVIDENCE")
                                                : QStringLiteral("DISMISSED"), Theme::smallFont(), dimmed(), card));
    }

    // 6. Live applications, each with its UNDO.
    const QList<ImproveApplication> live = suggestion.liveApplications();
    if (!live.isEmpty()) {
        auto *applied = new QWidget(card);
        auto *rows = column(applied, 4);
        for (const ImproveApplication &application : live) {
            auto *line = row(6);
            line->addWidget(tag(QStringLiteral("\u2713 APPLIED"), applied, 5, 2), 0, Qt::AlignVCenter);
            line->addWidget(new MiddleElided(application.resolved_path, Theme::ink(), applied), 1, Qt::AlignVCenter);
            line->addSpacing(4);
            auto *undo = new CardButton(QStringLiteral("\u21ba UNDO"), QStringLiteral("undo:") + application.id, applied);
            undo->setEnabled(m_store->canUndo(id, application));
            connect(undo, &QAbstractButton::clicked, this, [store = m_store, id, applicationId = application.id] {
                if (store)
                    run([store, id, applicationId] { store->undo(id, applicationId); });
            });
            line->addWidget(undo, 0, Qt::AlignVCenter);
            rows->addLayout(line);
        }
        layout->addWidget(applied);
    }

    // 7. The confirmation block and the evidence, while the preview is open.
    if (m_store->isPreviewing(id)) {
        layout->addWidget(confirmation(suggestion, card));
        for (const ImproveEvidence &evidence : suggestion.evidence) {
            auto *line = row(6);
            line->addWidget(Kit::text(QStringLiteral("\u00b7"), Theme::smallFont(), faint(), card), 0, Qt::AlignTop);
            line->addWidget(Kit::text(evidence.excerpt, Theme::smallFont(), Theme::inkAt(0.70), card, Kit::Wrap::Yes), 1, Qt::AlignTop);
            line->addSpacing(4);
            line->addWidget(Kit::text(ImproveStore::shortStamp(evidence.observed_at), Theme::smallFont(), faint(), card), 0, Qt::AlignTop);
            layout->addLayout(line);
        }
    }

    // 8. Actions.
    layout->addSpacing(2);
    auto *actions = row(8);
    if (suggestion.status == QLatin1String("open")) {
        auto *dismiss = new CardButton(QStringLiteral("\u2715 DISMISS"), QStringLiteral("dismiss"), card);
        dismiss->setEnabled(m_store->canChangeStatus(id));
        connect(dismiss, &QAbstractButton::clicked, this, [store = m_store, id] {
            if (store)
                run([store, id] { store->dismiss(id); });
        });
        actions->addWidget(dismiss);
        auto *snooze = new CardButton(QStringLiteral("\u25f7 SNOOZE 7D"), QStringLiteral("snooze"), card);
        snooze->setEnabled(m_store->canChangeStatus(id));
        connect(snooze, &QAbstractButton::clicked, this, [store = m_store, id] {
            if (store)
                run([store, id] { store->snooze(id); });
        });
        actions->addWidget(snooze);
    } else {
        auto *reopen = new CardButton(QStringLiteral("\u21ba REOPEN"), QStringLiteral("reopen"), card);
        reopen->setEnabled(m_store->canChangeStatus(id));
        connect(reopen, &QAbstractButton::clicked, this, [store = m_store, id] {
            if (store)
                run([store, id] { store->reopen(id); });
        });
        actions->addWidget(reopen);
    }
    actions->addStretch(1);
    if (m_store->isBusy(id)) {
        auto *spinner = new ActivityIndicator(Theme::ink(), 12, card);
        spinner->setObjectName(QStringLiteral("busy"));
        actions->addWidget(spinner, 0, Qt::AlignVCenter);
    }
    PlainButton *preview = filledButton(m_store->isPreviewing(id) ? QStringLiteral("\u25c9 HIDE")
                                                                  : QStringLiteral("\u25ce PREVIEW"),
                                        QStringLiteral("preview"), card);
    connect(preview, &QAbstractButton::clicked, this, [store = m_store, id] {
        if (store)
            run([store, id] { store->togglePreview(id); });
    });
    actions->addWidget(preview);
    layout->addLayout(actions);
    return card;
}

QWidget *ImproveView::confirmation(const ImproveSuggestion &suggestion, QWidget *parent)
{
    const QString id = suggestion.id;
    auto *block = new QWidget(parent);
    block->setObjectName(QStringLiteral("confirmation"));
    auto *layout = column(block, 6);

    const ImproveStore::PendingApply *entry = m_store->pending(id);
    if (const std::optional<QString> error = m_store->planError(id)) {
        auto *box = new FramedBox(Theme::ink(), 8, block);
        box->setObjectName(QStringLiteral("planError"));
        box->contentLayout()->addWidget(Kit::text(Theme::caps(ErrorText::readable(*error)), Theme::smallFont(), Theme::ink(), box, Kit::Wrap::Yes));
        layout->addWidget(box);
    } else if (entry) {
        const GuideMerge::Plan &plan = entry->plan;
        layout->addWidget(Kit::text(plan.alreadyPresent ? QStringLiteral("NOTHING TO ADD TO")
                               : plan.createsFile  ? QStringLiteral("WOULD CREATE")
                                                   : QStringLiteral("WOULD ADD TO"), Theme::smallFont(), faint(), block));
        auto *path = new SelectableText(entry->url, Theme::ink(), block);
        path->setObjectName(QStringLiteral("planPath"));
        layout->addWidget(path);
        if (!plan.alreadyPresent) {
            auto *box = new FramedBox(faint(), 8, block);
            // The diff ends in a line break, which would draw as an empty last line.
            QString shown = plan.diff;
            if (shown.endsWith(QLatin1Char('\n')))
                shown.chop(1);
            auto *diff = new SelectableText(shown, Theme::ink(), box);
            diff->setObjectName(QStringLiteral("diff"));
            box->contentLayout()->addWidget(diff);
            layout->addWidget(box);
        } else {
            layout->addWidget(Kit::text(QStringLiteral("ALREADY THERE \u2014 THIS FILE ALREADY SAYS THIS, SO APPLYING "
                                                  "CHANGES NOTHING"), Theme::smallFont(), dimmed(), block, Kit::Wrap::Yes));
        }
        if (entry->draft) {
            QString label = QStringLiteral("REDRAFTED WORDING");
            if (entry->draft->model)
                label += QStringLiteral(" \u00b7 ") + Theme::caps(*entry->draft->model);
            layout->addWidget(Kit::text(label, Theme::smallFont(), faint(), block));
            auto *wording = new SelectableText(entry->draft->title, Theme::ink(), block);
            wording->setObjectName(QStringLiteral("redraft"));
            layout->addWidget(wording);
            layout->addWidget(Kit::text(QStringLiteral("SHOWN, NOT WRITTEN \u2014 THE DIFF ABOVE IS WHAT APPLY WOULD USE"), Theme::smallFont(), faint(), block, Kit::Wrap::Yes));
        }
        layout->addSpacing(2);
        auto *actions = row(8);
        if (!plan.alreadyPresent) {
            auto *apply = new CardButton(QStringLiteral("\u2713 APPLY"), QStringLiteral("apply"), block);
            apply->setEnabled(m_store->canApply(id));
            connect(apply, &QAbstractButton::clicked, this, [store = m_store, id] {
                if (store)
                    run([store, id] { store->apply(id); });
            });
            actions->addWidget(apply);
        }
        if (suggestion.artifact == QLatin1String("rule")) {
            auto *reword = new CardButton(entry->draft ? QStringLiteral("\u270e REWORD AGAIN")
                                                       : QStringLiteral("\u270e REWORD"),
                                          QStringLiteral("reword"), block);
            reword->setEnabled(m_store->canReword(id));
            connect(reword, &QAbstractButton::clicked, this, [store = m_store, id] {
                if (store)
                    run([store, id] { store->reword(id); });
            });
            actions->addWidget(reword);
        }
        actions->addStretch(1);
        if (m_store->isDrafting(id)) {
            auto *spinner = new ActivityIndicator(Theme::ink(), 12, block);
            spinner->setObjectName(QStringLiteral("drafting"));
            actions->addWidget(spinner, 0, Qt::AlignVCenter);
        }
        layout->addLayout(actions);
    } else if (m_store->isPlanning(id)) {
        // The file is being read in the background; the plan shows as soon as it is made.
        auto *spinner = new ActivityIndicator(Theme::ink(), 12, block);
        spinner->setObjectName(QStringLiteral("planning"));
        layout->addWidget(spinner, 0, Qt::AlignLeft);
    }
    layout->addWidget(Kit::text(QStringLiteral("FROM YOUR OWN MESSAGES"), Theme::smallFont(), faint(), block));
    return block;
}

QWidget *ImproveView::card(const QString &id) const
{
    QWidget *content = m_scroll->widget();
    return content ? content->findChild<QWidget *>(cardName(id)) : nullptr;
}

QAbstractButton *ImproveView::cardButton(const QString &id, const QString &name) const
{
    QWidget *found = card(id);
    return found ? found->findChild<QAbstractButton *>(name) : nullptr;
}

namespace {

QStringList textsOf(const QWidget *widget)
{
    QStringList texts;
    for (QObject *child : widget->findChildren<QObject *>()) {
        if (auto *elided = dynamic_cast<MiddleElided *>(child))
            texts.append(elided->fullText());
        else if (auto *label = qobject_cast<QLabel *>(child); label && !label->text().isEmpty())
            texts.append(label->text());
        else if (auto *selectable = dynamic_cast<SelectableText *>(child))
            texts.append(selectable->plainText());
    }
    return texts;
}

} // namespace

QStringList ImproveView::cardTexts(const QString &id) const
{
    QWidget *found = card(id);
    return found ? textsOf(found) : QStringList();
}

QStringList ImproveView::texts() const
{
    QWidget *content = m_scroll->widget();
    return content ? textsOf(content) : QStringList();
}

QAbstractButton *ImproveView::processButton() const
{
    QWidget *content = m_scroll->widget();
    return content ? content->findChild<QAbstractButton *>(QStringLiteral("process")) : nullptr;
}

QAbstractButton *ImproveView::dismissedToggle() const
{
    QWidget *content = m_scroll->widget();
    return content ? content->findChild<QAbstractButton *>(QStringLiteral("dismissedToggle")) : nullptr;
}

QLabel *ImproveView::errorLine() const
{
    QWidget *content = m_scroll->widget();
    return content ? content->findChild<QLabel *>(QStringLiteral("errorLine")) : nullptr;
}
