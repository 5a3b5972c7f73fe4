/*
 * Builds the sign-in screen as a stack of named cards and keeps it in step with an AuthStore. The
 * store's state picks which card is shown, its relay URL fills the unreachable card's advice and
 * the code-file hints, and its error is copied into the error line of every card that has one. The
 * view holds only form state: the e-mail, a single code shared by the code and second-factor
 * fields, and submitting and retrying flags. updateButtons derives every button's enabled and busy
 * look from that state. Each action checks the form, raises a flag, then starts a coroutine that
 * awaits the store and lowers the flag only if the view still exists.
 */
#include "auth/views/LoginView.h"

#include "ui/ActivityIndicator.h"
#include "ui/InkButton.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/AlertBoxView.h"
#include "ui/BannerView.h"
#include "ui/ErrorText.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/Theme.h"
#include "ui/WrappedText.h"

#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

/// Trims spaces and tabs only: a line break is not blank input here.
QString trimmedOfSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    // Only spaces and tabs are dropped from either end. For example, " \tab\n " becomes "ab\n",
    // because the trailing scan stops at the line break. An all-blank string ends with start equal
    // to end and yields an empty string.
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// Returns a vertical spacer at least atLeast pixels tall that may grow, so spare height is shared
// among the gaps around the wordmark and the cards. The layout it is added to takes ownership.
QSpacerItem *flexibleGap(int atLeast)
{
    return new QSpacerItem(0, atLeast, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
}

} // namespace

LoginView::LoginView(AuthStore *auth, QWidget *parent)
    : QWidget(parent)
    , m_auth(auth)
{
    // Fills the background with the theme's paper colour rather than leaving the parent's showing
    // through.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Theme::paper());
    setPalette(p);
    setMinimumHeight(480);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Theme::Spacing::xxl, 0, Theme::Spacing::xxl, 0);
    column->setSpacing(0);
    // Settings stay in reach before sign-in: a wrong relay URL is mended there.
    m_settingsButton = new PlainButton(QStringLiteral("\u2699"), Theme::bodyFont(), Theme::ink(), this);
    m_settingsButton->setObjectName(QStringLiteral("settingsButton"));
    m_settingsButton->setToolTip(QStringLiteral("Settings (Ctrl+,)"));
    // Connects a signal to a signal, so a click is re-emitted as settingsWanted with nothing
    // handled here.
    connect(m_settingsButton, &QAbstractButton::clicked, this, &LoginView::settingsWanted);
    column->addSpacing(Theme::Spacing::xl);
    column->addWidget(m_settingsButton, 0, Qt::AlignRight);
    column->addItem(flexibleGap(12));
    column->addWidget(wordmark());
    column->addItem(flexibleGap(40));

    m_cards = new QStackedWidget(this);
    m_cards->setObjectName(QStringLiteral("loginCards"));
    m_cards->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // showState finds pages by the object name each builder gives its card, not by index. This
    // order therefore only decides which page shows before showState first runs: the first one
    // added, the progress card.
    m_cards->addWidget(progressCard());
    m_cards->addWidget(unreachableCard());
    m_cards->addWidget(emailCard());
    m_cards->addWidget(codeCard());
    m_cards->addWidget(secondFactorCard());
    m_cards->addWidget(passkeyCard());
    column->addWidget(m_cards);
    column->addItem(flexibleGap(24));

    // Connected before the first showState and showError, which bring the cards and error lines up
    // to the store's present values. Both calls read every card's widgets, so they must come after
    // all six cards are built.
    connect(auth, &AuthStore::stateChanged, this, &LoginView::showState);
    connect(auth, &AuthStore::relayURLStringChanged, this, &LoginView::showRelayTexts);
    connect(auth, &AuthStore::authErrorChanged, this, &LoginView::showError);
    showState();
    showError();
}

// --- building blocks -----------------------------------------------------------------------------

QWidget *LoginView::wordmark()
{
    auto *mark = new QWidget(this);
    auto *stack = new QVBoxLayout(mark);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(Theme::Spacing::l);

    QFont nameFont = Theme::mono(Theme::FontSize::title, QFont::Bold);
    nameFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    QLabel *name = Kit::text(QStringLiteral("ORVANTA"), nameFont, Theme::ink());
    stack->addWidget(name, 0, Qt::AlignHCenter);

    // A 28 by 3 bar painted through the palette's Window role, which setAutoFillBackground makes
    // visible.
    auto *bar = new QWidget(mark);
    bar->setFixedSize(28, 3);
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, Theme::ink());
    bar->setPalette(barPalette);
    stack->addWidget(bar, 0, Qt::AlignHCenter);

    QFont taglineFont = Theme::smallFont();
    taglineFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    QLabel *tagline = Kit::text(QStringLiteral("REVIEW DESK FOR YOUR CODING AGENTS"), taglineFont, Theme::hushed());
    tagline->setObjectName(QStringLiteral("tagline"));
    stack->addWidget(tagline, 0, Qt::AlignHCenter);
    return mark;
}

// Returns an empty page named name, with a top-aligned QVBoxLayout for the card builders to fill.
// The name is the key that showState matches against.
QWidget *LoginView::card(const QString &name)
{
    auto *widget = new QWidget(this);
    widget->setObjectName(name);
    auto *rows = new QVBoxLayout(widget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(Theme::Spacing::xl);
    rows->setAlignment(Qt::AlignTop);
    return widget;
}

// Creates a hidden error line and records it in m_errorLines, so showError can write one message
// into every card's line. The caller must still add the returned label to its own card's layout.
QLabel *LoginView::errorText()
{
    QLabel *line = Kit::wrapped(QString(), Theme::smallFont(), Theme::ink());
    line->setObjectName(QStringLiteral("errorLine"));
    line->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    // Tinted as the error cards of the sheets are.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, Theme::tint());
    line->setPalette(palette);
    line->hide();
    m_errorLines << line;
    return line;
}

QLineEdit *LoginView::field(const QString &name, const QString &placeholder)
{
    auto *edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setFont(Theme::bodyFont());
    edit->setPlaceholderText(placeholder);
    // Turns off predictive text and automatic capitals, which would alter addresses and codes
    // typed through an input method.
    edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    edit->setFrame(true);
    return edit;
}

InkButton *LoginView::submitButton(const QString &name, const QString &title)
{
    auto *button = new InkButton(title, this);
    button->setObjectName(name);
    // A black bar with white text whether or not it can be pressed yet.
    button->setKeepsColoursWhenDisabled(true);
    return button;
}

PlainButton *LoginView::linkButton(const QString &name, const QString &text)
{
    auto *button = new PlainButton(text, Theme::smallFont(), Theme::muted(), this);
    button->setObjectName(name);
    return button;
}

QWidget *LoginView::progressCard()
{
    QWidget *widget = card(QStringLiteral("progress"));
    auto *indicator = new ActivityIndicator(Theme::ink(), 16, widget);
    indicator->setObjectName(QStringLiteral("progressIndicator"));
    widget->layout()->addWidget(indicator);
    widget->layout()->setAlignment(indicator, Qt::AlignHCenter);
    return widget;
}

QWidget *LoginView::unreachableCard()
{
    QWidget *widget = card(QStringLiteral("unreachable"));
    // card() always installs a QVBoxLayout, which is what this cast relies on.
    auto *rows = static_cast<QVBoxLayout *>(widget->layout());
    rows->addWidget(new AlertBoxView(QStringLiteral("can't reach local relay"), false, {}, widget));
    // Its text is written by showRelayTexts, and its minimum height is set by fitUnreachableText.
    m_unreachableText = Kit::wrapped(QString(), Theme::bodyFont(), Theme::ink());
    m_unreachableText->setObjectName(QStringLiteral("unreachableText"));
    rows->addWidget(m_unreachableText);

    QLabel *command = Kit::text(QStringLiteral("./cloud_app/src/relay/run.sh"), Theme::bodyFont(),
                               Theme::ink());
    command->setObjectName(QStringLiteral("relayCommand"));
    command->setContentsMargins(Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m, Theme::Spacing::m);
    // The command can be selected with mouse or keyboard, so it can be copied into a terminal.
    command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command->setCursor(Qt::IBeamCursor);
    // The outlined box is kept rather than the label, so showRelayTexts hides the frame and the
    // command together.
    m_relayCommand = new OutlinedBox(command, widget);
    rows->addWidget(m_relayCommand);

    // The way back to the bundled relay for a URL that names no port (see showRelayTexts()).
    m_usePortButton = Kit::outlinedButton(QString(), widget, Theme::smallFont());
    m_usePortButton->setObjectName(QStringLiteral("useLaunchPort"));
    // The URL is looked up again at click time, and the store is switched only if it still offers
    // a launch-port URL. With no store, or no such URL, the click does nothing.
    connect(m_usePortButton, &QAbstractButton::clicked, this, [this] {
        if (m_auth)
            if (const std::optional<QString> url = m_auth->launchPortURL())
                m_auth->setRelayURLString(*url);
    });
    rows->addWidget(m_usePortButton, 0, Qt::AlignLeft);

    rows->addWidget(errorText());
    m_retryButton = submitButton(QStringLiteral("retryButton"), QStringLiteral("RETRY"));
    connect(m_retryButton, &QAbstractButton::clicked, this, &LoginView::retry);
    rows->addWidget(m_retryButton);
    return widget;
}

QWidget *LoginView::emailCard()
{
    QWidget *widget = card(QStringLiteral("email"));
    auto *rows = static_cast<QVBoxLayout *>(widget->layout());
    rows->addWidget(new LabelText(QStringLiteral("email"), widget));
    m_emailField = field(QStringLiteral("emailField"), QStringLiteral("you@example.com"));
    // Each edit goes through setEmail, which re-evaluates SEND CODE. Return and the button share
    // sendCode, which ignores blank input, so Return in an empty field sends nothing.
    connect(m_emailField, &QLineEdit::textChanged, this, &LoginView::setEmail);
    connect(m_emailField, &QLineEdit::returnPressed, this, &LoginView::sendCode);
    rows->addWidget(m_emailField);
    // Paths are read and copied whole: wrapped anywhere, selectable.
    m_emailHint = WrappedText::selectable(QString(), Theme::muted(), widget);
    m_emailHint->setObjectName(QStringLiteral("codeFileHint"));
    rows->addWidget(m_emailHint);
    rows->addWidget(errorText());
    m_sendButton = submitButton(QStringLiteral("sendCodeButton"), QStringLiteral("SEND CODE"));
    connect(m_sendButton, &QAbstractButton::clicked, this, &LoginView::sendCode);
    rows->addWidget(m_sendButton);
    return widget;
}

QWidget *LoginView::codeCard()
{
    QWidget *widget = card(QStringLiteral("code"));
    auto *rows = static_cast<QVBoxLayout *>(widget->layout());
    m_codeSentTo = Kit::wrapped(QString(), Theme::smallFont(), Theme::muted());
    m_codeSentTo->setObjectName(QStringLiteral("codeSentTo"));
    rows->addWidget(m_codeSentTo);
    m_codeHint = WrappedText::selectable(QString(), Theme::muted(), widget);
    m_codeHint->setObjectName(QStringLiteral("codeFileHint"));
    rows->addWidget(m_codeHint);
    rows->addWidget(new LabelText(QStringLiteral("code"), widget));
    m_codeField = field(QStringLiteral("codeField"), QStringLiteral("000000"));
    // setCode writes the value into both code fields. Its equality check stops the echo back into
    // this field from setting the text again.
    connect(m_codeField, &QLineEdit::textChanged, this, &LoginView::setCode);
    connect(m_codeField, &QLineEdit::returnPressed, this, &LoginView::verifyCode);
    rows->addWidget(m_codeField);
    rows->addWidget(errorText());
    m_verifyButton = submitButton(QStringLiteral("verifyButton"), QStringLiteral("VERIFY"));
    connect(m_verifyButton, &QAbstractButton::clicked, this, &LoginView::verifyCode);
    rows->addWidget(m_verifyButton);

    auto *links = new QHBoxLayout();
    links->setContentsMargins(0, 0, 0, 0);
    PlainButton *resend = linkButton(QStringLiteral("resendCodeButton"), QStringLiteral("Resend code"));
    PlainButton *change = linkButton(QStringLiteral("changeEmailButton"), QStringLiteral("Change email"));
    // Resend reuses the e-mail still held in m_email. Change email resets the store to needsEmail
    // through startOver.
    connect(resend, &QAbstractButton::clicked, this, &LoginView::sendCode);
    connect(change, &QAbstractButton::clicked, this, &LoginView::startOver);
    links->addWidget(resend);
    links->addStretch(1);
    links->addWidget(change);
    rows->addLayout(links);
    return widget;
}

QWidget *LoginView::secondFactorCard()
{
    QWidget *widget = card(QStringLiteral("secondFactor"));
    auto *rows = static_cast<QVBoxLayout *>(widget->layout());
    rows->addWidget(Kit::wrapped(Theme::caps(QStringLiteral("Two-factor is on for this account.")),
                                 Theme::smallFont(), Theme::muted()));
    rows->addWidget(new LabelText(QStringLiteral("authenticator code"), widget));
    m_secondFactorField = field(QStringLiteral("secondFactorField"), QStringLiteral("000000"));
    // Wired to the same setCode as the code field, so the two fields always hold the same text.
    connect(m_secondFactorField, &QLineEdit::textChanged, this, &LoginView::setCode);
    connect(m_secondFactorField, &QLineEdit::returnPressed, this, &LoginView::verifySecondFactor);
    rows->addWidget(m_secondFactorField);
    rows->addWidget(Kit::wrapped(QStringLiteral("A recovery code works here too."), Theme::smallFont(),
                                 Theme::muted()));
    rows->addWidget(errorText());
    m_secondFactorButton = submitButton(QStringLiteral("secondFactorVerifyButton"), QStringLiteral("VERIFY"));
    connect(m_secondFactorButton, &QAbstractButton::clicked, this, &LoginView::verifySecondFactor);
    rows->addWidget(m_secondFactorButton);
    PlainButton *startOverButton = linkButton(QStringLiteral("startOverButton"), QStringLiteral("Start over"));
    connect(startOverButton, &QAbstractButton::clicked, this, &LoginView::startOver);
    rows->addWidget(startOverButton);
    return widget;
}

QWidget *LoginView::passkeyCard()
{
    // Shown when the store asks for a second factor that offers no authenticator code. Start over
    // is the only action on it.
    QWidget *widget = card(QStringLiteral("passkey"));
    auto *rows = static_cast<QVBoxLayout *>(widget->layout());
    rows->addWidget(new BannerView(QStringLiteral("! passkey not supported here"), widget));
    rows->addWidget(Kit::wrapped(QStringLiteral("This account's only second factor is a passkey, which this app cannot "
                                                "use yet. Sign in on the web client and add an authenticator app "
                                                "under Security, then come back."),
                                 Theme::smallFont(), Theme::ink()));
    rows->addWidget(errorText());
    PlainButton *startOverButton = linkButton(QStringLiteral("startOverButton"), QStringLiteral("Start over"));
    connect(startOverButton, &QAbstractButton::clicked, this, &LoginView::startOver);
    rows->addWidget(startOverButton);
    return widget;
}

// --- following the store -------------------------------------------------------------------------

void LoginView::showState()
{
    // Without a store there is no state to follow, and the card stays as it is.
    if (!m_auth)
        return;
    const AuthStore::State state = m_auth->state();
    QString name;
    switch (state.kind) {
    case AuthStore::State::Kind::codeSent:
        name = QStringLiteral("code");
        m_codeSentTo->setText(Theme::caps(QStringLiteral("CODE SENT TO ") + state.email + QLatin1Char('.')));
        break;
    case AuthStore::State::Kind::needsSecondFactor:
        // A method list containing totp gets the authenticator card. Any other list, such as one
        // holding only a passkey or an empty one, gets the passkey card.
        name = state.methods.contains(SecondFactor::totp) ? QStringLiteral("secondFactor") : QStringLiteral("passkey");
        break;
    case AuthStore::State::Kind::relayUnreachable:
        name = QStringLiteral("unreachable");
        break;
    case AuthStore::State::Kind::needsEmail:
        name = QStringLiteral("email");
        break;
    // Checking the relay and being signed in both show only the spinner.
    case AuthStore::State::Kind::checking:
    case AuthStore::State::Kind::signedIn:
        name = QStringLiteral("progress");
        break;
    }
    for (int i = 0; i < m_cards->count(); ++i) {
        QWidget *page = m_cards->widget(i);
        // Every case above sets a name that one of the six cards carries.
        const bool current = page->objectName() == name;
        // Only the card on show counts for the screen's size.
        page->setSizePolicy(current ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                            current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        if (current)
            m_cards->setCurrentWidget(page);
    }
    // The pages' size policies just changed, so the stack's size hint must be recomputed for the
    // layout to follow.
    m_cards->updateGeometry();
    // Called on every state change because the code hint is shown only in the codeSent state.
    // updateButtons also refreshes the buttons of the newly shown card.
    showRelayTexts();
    updateButtons();
}

void LoginView::resizeEvent(QResizeEvent *event)
{
    // A new width changes how many lines the wrapped advice needs, so its height is recomputed.
    QWidget::resizeEvent(event);
    fitUnreachableText();
}

void LoginView::fitUnreachableText()
{
    // The card stack sizes itself by its pages' hints, which do not follow a wrapped text's
    // height at the width it gets: the text asks for that height itself, so no line is cut.
    const QMargins margins = layout()->contentsMargins();
    // The text gets the view's width minus the layout's side margins. For example, a view 600 wide
    // with margins of m on each side asks heightForWidth(600 − 2m).
    const int width = this->width() - margins.left() - margins.right();
    // Before the first layout the width can be zero or negative; the minimum height is left alone
    // then.
    if (width > 0)
        m_unreachableText->setMinimumHeight(m_unreachableText->heightForWidth(width));
}

void LoginView::showRelayTexts()
{
    if (!m_auth)
        return;
    const QString url = m_auth->relayURLString();
    // A local URL without a port: the bundled relay was started on its own port, which the URL
    // does not name, so the relay runs and the installation is fine; the URL is what to change.
    const std::optional<QString> launchPortURL = m_auth->launchPortURL();
    // The store is treated as owning a bundled relay only when no port mismatch explains the
    // failure. A mismatch takes priority over the reinstall advice.
    const bool bundled = m_auth->shouldOwnLocalRelay() && !launchPortURL;
    // Only the bundled relay is the installation's to start; any other URL may simply be wrong, and
    // reinstalling would not help.
    if (launchPortURL) {
        const QUrl named(url);
        const QUrl launched(*launchPortURL);
        m_unreachableText->setText(
            QStringLiteral("The bundled relay runs on port %1, but the relay URL %2 names no port, so it is looked "
                           "for on port %3. Use %4, or start a relay on port %3, then retry.")
                .arg(launched.port())
                .arg(url)
                .arg(named.port(named.scheme() == QLatin1String("https") ? 443 : 80))
                .arg(*launchPortURL));
        m_usePortButton->setTitle(QStringLiteral("USE PORT %1").arg(launched.port()));
    } else {
        // The bundled case is followed by the run command shown below this text. The other case
        // names the URL and points to settings.
        m_unreachableText->setText(
            bundled ? QStringLiteral("Orvanta could not start its bundled relay runtime. Reinstall the app, or for source "
                                     "development run:")
                    : QStringLiteral("Nothing answers at %1. Check the relay URL in settings (\u2699 above, or Ctrl+,) "
                                     "or start the relay it names, then retry.")
                          .arg(url));
    }
    // The port button appears only with a mismatch, and the command box only in the bundled case.
    // In the mismatch case the command box is hidden.
    m_usePortButton->setVisible(launchPortURL.has_value());
    m_relayCommand->setVisible(bundled);
    // The advice text just changed, so its height must be fitted again.
    fitUnreachableText();
    // The relay the application launched sends no e-mail: it writes each code to a file of its
    // own, next to its database. Where any other relay keeps its codes is not known here.
    const QString codeFile = m_auth->launchedRelayCodeFile(m_auth->state().email);
    const QString folder = m_auth->launchedRelayCodeFile(QString());
    m_emailHint->setText(folder.isEmpty() ? QString()
                                          : QStringLiteral("The bundled relay sends no e-mail: it writes the code to a "
                                                           "file in %1")
                                                .arg(folder));
    m_emailHint->setVisible(!folder.isEmpty());
    m_codeHint->setText(codeFile.isEmpty() ? QString()
                                           : QStringLiteral("The bundled relay sends no e-mail; the code is in %1")
                                                 .arg(codeFile));
    // The code hint also requires the codeSent state, which is why showState calls this method.
    m_codeHint->setVisible(!codeFile.isEmpty() && m_auth->state().kind == AuthStore::State::Kind::codeSent);
}

void LoginView::showError()
{
    if (!m_auth)
        return;
    const std::optional<QString> error = m_auth->authError();
    // Every line gets the same text, including lines on hidden cards, so an error stays visible
    // when the card changes. With no error, every line is cleared and hidden.
    for (QLabel *line : std::as_const(m_errorLines)) {
        line->setText(error ? Theme::caps(ErrorText::readable(*error)) : QString());
        line->setVisible(error.has_value());
    }
}

void LoginView::updateButtons()
{
    // SEND CODE needs an e-mail with something besides spaces and tabs, and no request in flight.
    // An e-mail of "  " leaves it disabled.
    m_sendButton->setEnabled(!trimmedOfSpacesAndTabs(m_email).isEmpty() && !m_isSubmitting);
    const bool codeBlank = trimmedOfSpacesAndTabs(m_code).isEmpty();
    m_verifyButton->setEnabled(!codeBlank && !m_isSubmitting);
    // Both verify buttons read the shared m_code.
    m_secondFactorButton->setEnabled(!codeBlank && !m_isSubmitting);
    // All three submit buttons show busy while any request runs, including those on hidden cards.
    for (InkButton *button : {m_sendButton, m_verifyButton, m_secondFactorButton})
        button->setBusy(m_isSubmitting);
    // RETRY is driven only by m_isRetrying and shows "CHECKING…" while busy.
    m_retryButton->setEnabled(!m_isRetrying);
    m_retryButton->setBusy(m_isRetrying, QStringLiteral("CHECKING…"));
}

void LoginView::setEmail(const QString &email)
{
    m_email = email;
    // setText is skipped when the field already holds the value, which is the case when the call
    // came from the field's own textChanged.
    if (m_emailField->text() != email)
        m_emailField->setText(email);
    updateButtons();
}

void LoginView::setCode(const QString &code)
{
    m_code = code;
    // The code and the second-factor code share one piece of form state.
    for (QLineEdit *edit : {m_codeField, m_secondFactorField})
        if (edit->text() != code)
            edit->setText(code);
    updateButtons();
}

void LoginView::setRetrying(bool retrying)
{
    m_isRetrying = retrying;
    updateButtons();
}

void LoginView::setSubmitting(bool submitting)
{
    m_isSubmitting = submitting;
    updateButtons();
}

// --- actions -------------------------------------------------------------------------------------

void LoginView::retry()
{
    // The flag is raised before the coroutine starts, so the button turns busy at once. runRetry
    // lowers it when the store is done.
    setRetrying(true);
    runRetry();
}

void LoginView::sendCode()
{
    // This guard repeats the button's rule because Return in the field and the Resend link reach
    // this method without the button.
    if (trimmedOfSpacesAndTabs(m_email).isEmpty())
        return;
    setSubmitting(true);
    runSendCode(m_email);
}

void LoginView::verifyCode()
{
    if (trimmedOfSpacesAndTabs(m_code).isEmpty())
        return;
    setSubmitting(true);
    runVerifyCode(m_code);
}

void LoginView::verifySecondFactor()
{
    if (trimmedOfSpacesAndTabs(m_code).isEmpty())
        return;
    setSubmitting(true);
    runVerifySecondFactor(m_code);
}

void LoginView::startOver()
{
    if (!m_auth)
        return;
    // The error is cleared first so the e-mail card appears without a stale message. The state
    // change reaches showState through stateChanged. m_email is kept, so the e-mail field still
    // holds what was typed.
    m_auth->setAuthError(std::nullopt);
    m_auth->setState(AuthStore::State::needsEmail());
    // Clears both code fields, so a later code card starts blank.
    setCode(QString());
}

QCoro::Task<void> LoginView::runRetry()
{
    // The view or the store may be destroyed during the await. The QPointers let the code after it
    // check that before touching either.
    QPointer<LoginView> self(this);
    QPointer<AuthStore> auth = m_auth;
    // Without a store nothing is awaited, and the flag drops at once.
    if (auth)
        co_await auth->bootstrap();
    if (self)
        setRetrying(false);
}

// The e-mail is taken by value, so the coroutine frame holds its own copy across the await, even
// if m_email changes meanwhile.
QCoro::Task<void> LoginView::runSendCode(QString email)
{
    QPointer<LoginView> self(this);
    QPointer<AuthStore> auth = m_auth;
    if (auth)
        co_await auth->requestCode(email);
    if (self)
        setSubmitting(false);
}

QCoro::Task<void> LoginView::runVerifyCode(QString code)
{
    QPointer<LoginView> self(this);
    QPointer<AuthStore> auth = m_auth;
    if (auth)
        co_await auth->verifyCode(code);
    if (!self)
        co_return;
    // The second-factor field starts blank; a refused code stays for correction.
    if (auth && auth->state().kind == AuthStore::State::Kind::needsSecondFactor)
        setCode(QString());
    setSubmitting(false);
}

QCoro::Task<void> LoginView::runVerifySecondFactor(QString code)
{
    QPointer<LoginView> self(this);
    QPointer<AuthStore> auth = m_auth;
    if (auth)
        co_await auth->verifySecondFactor(code);
    // Only the flag is lowered. State and error changes arrive through the store's signals.
    if (self)
        setSubmitting(false);
}
