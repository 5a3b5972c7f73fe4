/*
 * Shows one interrupt from the queue and sends the user's answer back through AppState. refresh
 * compares the selected interrupt with the one on screen and calls build only on a change; build
 * replaces the content with a "nothing selected" page or, through buildSelected, a scrolling page
 * with prompt, context, action, detail, answer buttons and, for questions and choices, a reply
 * field. answer and send turn a click or the typed reply into a verdict for AppState::submit, and
 * updateEnabled disables every answer control while one is being sent. The typed reply lives in
 * m_replyText, surviving rebuilds.
 */
#include "shell/views/ItemView.h"

#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "shell/AppState.h"
#include "ui/CappedScrollArea.h"
#include "ui/BannerView.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

/// A black bar with white capitals, leading-aligned, as wide as it is given; a long label wraps
/// inside it.
PlainButton *inkBar(const QString &text, const QFont &font, int padX, int padY, QWidget *parent)
{
    auto *button = new PlainButton(text, font, Theme::paper(), parent, PlainButton::Wrap::Yes);
    button->setFill(Theme::ink());
    // padX and padY are the inset on each side of the label; the options use 10 by 8 and Send uses
    // 10 by 10.
    button->row()->setContentsMargins(padX, padY, padX, padY);
    button->row()->addStretch(1);
    return button;
}

// A missing list stays missing and shows as "NOT SUPPLIED"; an empty list joins to an empty
// string, which contextRowWidget treats the same way; ["a", "b"] becomes "a" and "b" on two lines.
std::optional<QString> joinedLines(const std::optional<QList<QString>> &entries)
{
    if (!entries)
        return std::nullopt;
    return entries->join(QLatin1Char('\n'));
}

} // namespace

ItemView::ItemView(AppState *app, QWidget *parent)
    : QWidget(parent)
    , m_app(app)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Escape leads back to the queue through goBack, the same path as the back link.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &ItemView::goBack);
    // A change in the snapshot or in the selection may change which interrupt is shown; a change
    // in sending only turns controls on or off, without a rebuild.
    if (m_app) {
        connect(m_app, &AppState::snapshotChanged, this, &ItemView::refresh);
        connect(m_app, &AppState::selectedInterruptIdChanged, this, &ItemView::refresh);
        connect(m_app, &AppState::sendingChanged, this, &ItemView::updateEnabled);
    }
    // m_built is still false here, so this first refresh always builds.
    refresh();
}

QList<ItemView::ContextRow> ItemView::contextRows(const Interrupt &i)
{
    // Nine rows in a fixed order, each shown even when its value is missing; WHO IS ASKING falls
    // back to the run's name when no requester is given.
    return {
        {QStringLiteral("WHO IS ASKING"), i.requester ? i.requester : std::optional<QString>(i.runName)},
        {QStringLiteral("WHY STOPPED"), i.reason},
        {QStringLiteral("PROPOSED ACTION"), i.proposedAction},
        {QStringLiteral("AFFECTED RESOURCES"), joinedLines(i.affectedResources)},
        {QStringLiteral("BLAST RADIUS"), i.blastRadius},
        {QStringLiteral("REVERSIBILITY"), i.reversibility},
        {QStringLiteral("EVIDENCE"), joinedLines(i.evidence)},
        {QStringLiteral("DEADLINE"), i.expiresAt ? std::optional<QString>(deadlineText(*i.expiresAt)) : std::nullopt},
        {QStringLiteral("NO ANSWER"), i.timeoutBehavior},
    };
}

QString ItemView::actionLine(const Interrupt &interrupt)
{
    // A missing slug gives an empty text; a toolkit counts only when non-empty, so toolkit "git"
    // and slug "push" give "git · push", and no toolkit gives "push".
    const QString slug = interrupt.actionSlug.value_or(QString());
    if (interrupt.actionToolkit && !interrupt.actionToolkit->isEmpty())
        return *interrupt.actionToolkit + QStringLiteral(" \u00b7 ") + slug;
    return slug;
}

QString ItemView::deadlineText(const QDateTime &moment)
{
    const QLocale locale;
    // The locale's long date without the weekday and with the month abbreviated ("Jan 5, 2026"),
    // then its time with seconds but without the zone name.
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // Removes "dddd" with a following comma or period and spaces, so a format like "dddd, MMMM d,
    // yyyy" becomes "MMM d, yyyy" once the month is shortened below.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
    dateFormat.remove(weekday);
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Removes the zone letters with the spaces before them: "h:mm:ss AP t" becomes "h:mm:ss AP".
    static const QRegularExpression zone(QStringLiteral("\\s*t+"));
    timeFormat.remove(zone);
    // The moment is shown in the machine's local time, whatever zone it arrived in.
    const QDateTime local = moment.toLocalTime();
    return locale.toString(local.date(), dateFormat.trimmed()) + QLatin1Char(' ')
           + locale.toString(local.time(), timeFormat.trimmed());
}

VerdictKind ItemView::kindOf(const QString &option)
{
    // Matched without regard to case: "Approve" and "REJECT" map to their kinds, and every other
    // option is sent as a reply carrying its own text.
    const QString lowered = option.toLower();
    if (lowered == QLatin1String("approve"))
        return VerdictKind::approve;
    if (lowered == QLatin1String("reject"))
        return VerdictKind::reject;
    return VerdictKind::reply;
}

Verdict ItemView::optionVerdict(const QString &option, const QDateTime &now)
{
    // The option's text goes out unchanged, with "desktop" as where the answer came from and `now`
    // as its time.
    return Verdict{kindOf(option), option, QStringLiteral("desktop"), now};
}

std::optional<Verdict> ItemView::replyVerdict(const QString &text, const QDateTime &now)
{
    // Surrounding whitespace is dropped: a reply of only spaces gives no verdict, and "  ok " is
    // sent as "ok".
    const QString reply = text.trimmed();
    if (reply.isEmpty())
        return std::nullopt;
    return Verdict{VerdictKind::reply, reply, QStringLiteral("desktop"), now};
}

void ItemView::refresh()
{
    const std::optional<Interrupt> current = m_app ? m_app->selectedInterrupt() : std::nullopt;
    // The selection is still there but its interrupt left the queue: it was answered elsewhere.
    const bool answeredElsewhere = !current && m_app && m_app->selectedInterruptId().has_value();
    // Nothing visible changed, so the page, its scroll position and the focus stay as they are;
    // any changed field of the shown interrupt makes the comparison fail and rebuilds the page.
    if (m_built && current == m_shown && answeredElsewhere == m_answeredElsewhere)
        return;
    m_shown = current;
    m_answeredElsewhere = answeredElsewhere;
    build();
}

PlainButton *ItemView::backButton(QWidget *parent)
{
    auto *back = new PlainButton(QStringLiteral("\u2039 QUEUE"), Theme::smallFont(), Theme::ink(), parent);
    back->setObjectName(QStringLiteral("backButton"));
    back->setToolTip(QStringLiteral("Back to the queue (Esc)"));
    connect(back, &QAbstractButton::clicked, this, &ItemView::goBack);
    return back;
}

void ItemView::goBack()
{
    // Acts only while the item screen is current, so Escape or a leftover back link cannot pop
    // some other screen.
    if (m_app && m_app->screen() == Screen::item)
        m_app->back();
}

void ItemView::build()
{
    // A rebuild (a changed interrupt) keeps the keyboard where it was: in the reply, else on the
    // first answer.
    QWidget *focused = QApplication::focusWidget();
    // Focus is put back only when it was inside this view before the rebuild, so a refresh never
    // pulls the keyboard away from another part of the window.
    const bool hadFocus = focused && (focused == this || isAncestorOf(focused));
    m_built = true;
    if (m_content) {
        // Hidden at once and deleted later, so that a signal still being delivered from a widget
        // inside the old content does not reach a destroyed object.
        m_content->hide();
        m_content->deleteLater();
    }
    // The old controls go with the old content; clearing the pointers first keeps updateEnabled
    // and the focus choice below from reaching them.
    m_optionButtons.clear();
    m_replyField = nullptr;
    m_sendButton = nullptr;

    if (!m_shown) {
        // Never a dead end: the way back to the queue stays, by the link and by Escape.
        m_content = new QWidget(this);
        auto *layout = new QVBoxLayout(m_content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(backButton(m_content), 0, Qt::AlignLeft | Qt::AlignTop);
        layout->addSpacing(Theme::Spacing::m);
        layout->addWidget(new RuleView(m_content));
        layout->addSpacing(Theme::Spacing::l);
        auto *text = Kit::text(QStringLiteral("Nothing selected."), Theme::bodyFont(), Theme::muted(), m_content);
        text->setObjectName(QStringLiteral("nothingSelected"));
        layout->addWidget(text, 0, Qt::AlignLeft | Qt::AlignTop);
        if (m_answeredElsewhere) {
            layout->addSpacing(Theme::Spacing::xs);
            QLabel *why = Kit::wrapped(QStringLiteral("This item was answered elsewhere."), Theme::smallFont(),
                                  Theme::muted(), m_content);
            why->setObjectName(QStringLiteral("answeredElsewhere"));
            layout->addWidget(why);
        }
        layout->addStretch(1);
    } else {
        // The page scrolls when the prompt and the rest do not fit, so the prompt is always
        // drawn whole: nobody answers a request they could not read to its end.
        auto *page = new QScrollArea(this);
        page->setObjectName(QStringLiteral("page"));
        page->setFrameShape(QFrame::NoFrame);
        page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        page->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The content is sized to the page's width, and with the horizontal bar off, long text
        // wraps instead of scrolling sideways.
        page->setWidgetResizable(true);
        page->setBackgroundRole(QPalette::Base);
        QPalette palette = page->palette();
        palette.setColor(QPalette::Base, Theme::paper());
        page->setPalette(palette);
        QWidget *content = buildSelected(*m_shown);
        // The content paints no background of its own, so the page's paper-coloured Base shows
        // behind it.
        content->setAutoFillBackground(false);
        page->setWidget(content);
        // The keyboard starts in the reply even when a long prompt puts it below the fold: what
        // is typed there brings it into view.
        if (m_replyField)
            connect(m_replyField, &QLineEdit::textEdited, page,
                    [page, field = m_replyField] { page->ensureWidgetVisible(field); });
        m_content = page;
    }
    m_layout->addWidget(m_content);
    updateEnabled();
    // Opening the item puts the keyboard in its reply field, or with none on its first answer,
    // or on the way back: what is typed next is the answer, never a key for another control.
    QWidget *first = m_replyField ? static_cast<QWidget *>(m_replyField)
                     : !m_optionButtons.isEmpty() ? static_cast<QWidget *>(m_optionButtons.first())
                                                  : m_content->findChild<QWidget *>(QStringLiteral("backButton"));
    // The focus proxy passes focus given to the view itself on to the chosen control.
    setFocusProxy(first);
    if (hadFocus && first) {
        // Shown first: a widget added to a visible parent is otherwise shown only later, and a
        // hidden widget cannot take the focus.
        m_content->show();
        first->setFocus(Qt::OtherFocusReason);
    }
}

QWidget *ItemView::contextRowWidget(const ContextRow &row, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    layout->addWidget(Kit::text(row.label, Theme::smallFont(), Theme::muted(), widget));
    // An absent or empty value shows "NOT SUPPLIED" in the pale colour, so every row keeps its
    // place.
    const bool supplied = row.value && !row.value->isEmpty();
    QLabel *value = Kit::wrapped(supplied ? *row.value : QStringLiteral("NOT SUPPLIED"), Theme::bodyFont(),
                            supplied ? Theme::ink() : Theme::pale(), widget);
    value->setObjectName(QStringLiteral("value"));
    layout->addWidget(value);
    return widget;
}

QWidget *ItemView::buildSelected(const Interrupt &interrupt)
{
    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->addWidget(backButton(content), 0, Qt::AlignVCenter);
    header->addStretch(1);
    auto *kind = new LabelText(wire::enumText(interrupt.kind), content);
    kind->setObjectName(QStringLiteral("kindLabel"));
    header->addWidget(kind, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addSpacing(Theme::Spacing::m);
    layout->addWidget(new RuleView(content));

    layout->addSpacing(Theme::Spacing::l);
    auto *run = Kit::wrapped(Theme::caps(interrupt.runName), Theme::smallFont(), Theme::muted(), content);
    run->setObjectName(QStringLiteral("runLine"));
    layout->addWidget(run);
    layout->addSpacing(Theme::Spacing::xs);
    auto *prompt = Kit::wrapped(interrupt.prompt, Theme::mono(Theme::FontSize::heading, QFont::DemiBold),
                                Theme::ink(), content);
    prompt->setObjectName(QStringLiteral("prompt"));
    layout->addWidget(prompt);

    layout->addSpacing(Theme::Spacing::l);
    layout->addWidget(new LabelText(QStringLiteral("request context"), content));
    layout->addSpacing(Theme::Spacing::xs);
    // Made without a parent; the capped scroll area it is passed to holds it inside the outlined
    // box.
    auto *rows = new QWidget();
    rows->setObjectName(QStringLiteral("contextRows"));
    auto *rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
    rowsLayout->setSpacing(7);
    for (const ContextRow &row : contextRows(interrupt))
        rowsLayout->addWidget(contextRowWidget(row, rows));
    auto *contextBox = new OutlinedBox(new CappedScrollArea(rows, 160), content);
    contextBox->contentLayout()->setAlignment(Qt::Alignment());
    contextBox->setObjectName(QStringLiteral("contextBox"));
    layout->addWidget(contextBox);

    // The action banner and line appear only when the interrupt names an action, and the target
    // line only when a target is also non-empty.
    if (interrupt.actionSlug) {
        layout->addSpacing(Theme::Spacing::l);
        auto *banner = new BannerView(QStringLiteral("! runs a real action"), content);
        banner->setObjectName(QStringLiteral("actionBanner"));
        layout->addWidget(banner);
        layout->addSpacing(Theme::Spacing::s);
        auto *action = new QVBoxLayout();
        action->setSpacing(Theme::Spacing::xxs);
        auto *line = Kit::wrapped(actionLine(interrupt), Theme::bodyFont(), Theme::ink(), content);
        line->setObjectName(QStringLiteral("actionLine"));
        action->addWidget(line);
        if (interrupt.target && !interrupt.target->isEmpty()) {
            auto *target = Kit::wrapped(QStringLiteral("\u2192 ") + *interrupt.target, Theme::smallFont(),
                                   Theme::muted(), content);
            target->setObjectName(QStringLiteral("targetLine"));
            action->addWidget(target);
        }
        layout->addLayout(action);
    }

    // The detail box appears only for a non-empty detail.
    if (interrupt.detail && !interrupt.detail->isEmpty()) {
        layout->addSpacing(Theme::Spacing::l);
        layout->addWidget(new LabelText(QStringLiteral("detail"), content));
        layout->addSpacing(Theme::Spacing::xs);
        auto *detailPane = new QWidget();
        auto *detailLayout = new QVBoxLayout(detailPane);
        detailLayout->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
        auto *detail = Kit::wrapped(*interrupt.detail, Theme::smallFont(), Theme::ink(), detailPane);
        detail->setObjectName(QStringLiteral("detailText"));
        detailLayout->addWidget(detail);
        auto *detailBox = new OutlinedBox(new CappedScrollArea(detailPane, 96), content);
        detailBox->contentLayout()->setAlignment(Qt::Alignment());
        detailBox->setObjectName(QStringLiteral("detailBox"));
        layout->addWidget(detailBox);
    }

    // This stretch pushes the answer buttons and reply field to the bottom when the page is taller
    // than its content.
    layout->addSpacing(Theme::Spacing::xl);
    layout->addStretch(1);

    if (!interrupt.options.isEmpty()) {
        auto *options = new QVBoxLayout();
        options->setSpacing(Theme::Spacing::s);
        for (const QString &option : interrupt.options) {
            PlainButton *button = inkBar(Theme::caps(option), Theme::bodyFont(), 10, 8, content);
            button->setObjectName(QStringLiteral("option"));
            // Height for width lets an option bar grow taller as its wrapped label takes more
            // lines.
            QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            policy.setHeightForWidth(true);
            button->setSizePolicy(policy);
            // Keyed by the option's own text; equal texts answer alike.
            connect(button, &QAbstractButton::clicked, this, [this, option] { answer(option); });
            options->addWidget(button);
            m_optionButtons.append(button);
        }
        layout->addLayout(options);
    }

    // Only questions and choices take a free reply; the spacing goes in only when option buttons
    // sit above it.
    if (interrupt.kind == InterruptKind::question || interrupt.kind == InterruptKind::choice) {
        if (!interrupt.options.isEmpty())
            layout->addSpacing(Theme::Spacing::l);
        auto *replyArea = new QVBoxLayout();
        replyArea->setSpacing(Theme::Spacing::s);
        replyArea->addWidget(new LabelText(QStringLiteral("or write a reply"), content));
        auto *row = new QHBoxLayout();
        row->setSpacing(Theme::Spacing::s);
        // A plain field inset 8 px inside a 1 px ink outline.
        auto *fieldBox = new OutlinedBox(nullptr, content);
        fieldBox->contentLayout()->setAlignment(Qt::Alignment());
        fieldBox->contentLayout()->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m,
                                                      Theme::Spacing::m, Theme::Spacing::m);
        m_replyField = new QLineEdit(fieldBox);
        m_replyField->setObjectName(QStringLiteral("replyField"));
        m_replyField->setFrame(false);
        m_replyField->setPlaceholderText(QStringLiteral("Type a reply\u2026"));
        m_replyField->setFont(Theme::bodyFont());
        m_replyField->setTextMargins(0, 0, 0, 0);
        QPalette fieldPalette = m_replyField->palette();
        fieldPalette.setColor(QPalette::Base, Theme::paper());
        fieldPalette.setColor(QPalette::Text, Theme::ink());
        m_replyField->setPalette(fieldPalette);
        fieldBox->contentLayout()->addWidget(m_replyField);
        // The reply typed before a rebuild is put back before the signal is connected; from then
        // on each edit is copied to m_replyText and checks the Send button again.
        m_replyField->setText(m_replyText);
        connect(m_replyField, &QLineEdit::textChanged, this, [this](const QString &text) {
            m_replyText = text;
            updateEnabled();
        });
        row->addWidget(fieldBox, 1, Qt::AlignVCenter);
        PlainButton *sendButton = inkBar(QStringLiteral("SEND"), Theme::smallFont(), 10, 10, content);
        sendButton->setObjectName(QStringLiteral("sendButton"));
        // A fixed size keeps Send at its label's width while the field takes the rest of the row.
        sendButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(sendButton, &QAbstractButton::clicked, this, &ItemView::send);
        m_sendButton = sendButton;
        row->addWidget(sendButton, 0, Qt::AlignVCenter);
        replyArea->addLayout(row);
        layout->addLayout(replyArea);
    }
    return content;
}

void ItemView::updateEnabled()
{
    // While a verdict is on its way no second one can be started, so a double tap cannot send
    // two answers and report the user's own second one as resolved elsewhere.
    const bool sending = m_app && m_app->sending();
    for (QAbstractButton *button : std::as_const(m_optionButtons))
        button->setEnabled(!sending);
    if (m_sendButton)
        m_sendButton->setEnabled(!sending && !m_replyText.trimmed().isEmpty());
}

void ItemView::answer(const QString &option)
{
    // Checked again on the click itself, so a second verdict is refused even if a button was still
    // enabled.
    if (!m_app || m_app->sending())
        return;
    // The verdict is stamped with the current time in UTC.
    m_app->submit(optionVerdict(option, QDateTime::currentDateTimeUtc()));
}

void ItemView::send()
{
    if (!m_app || m_app->sending())
        return;
    const std::optional<Verdict> verdict = replyVerdict(m_replyText, QDateTime::currentDateTimeUtc());
    // A blank reply gives no verdict: nothing is sent and the typed text stays.
    if (!verdict)
        return;
    m_app->submit(*verdict);
    // Cleared as soon as the answer is handed over, whatever the relay says.
    m_replyText.clear();
    // Clearing the field also fires textChanged, which clears m_replyText again and checks the
    // Send button.
    if (m_replyField)
        m_replyField->clear();
    updateEnabled();
}
