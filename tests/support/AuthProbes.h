#pragma once

// What the sign-in screen's tests look for in its widget tree: the card on show (the card stack
// "loginCards", each card named after its step), whether the form waits for the relay (its busy
// buttons) and what was typed into it.

#include "support/ViewTesting.h"

#include "ui/InkButton.h"

#include <QLineEdit>
#include <QStackedWidget>

namespace auth_probes {

/// The card on show.
inline QWidget *shownCard(const QWidget *login)
{
    auto *cards = view_testing::child<QStackedWidget>(login, QStringLiteral("loginCards"));
    return cards ? cards->currentWidget() : nullptr;
}

/// Its name: "progress", "unreachable", "email", "code", "secondFactor" or "passkey".
inline QString currentCard(const QWidget *login)
{
    const QWidget *card = shownCard(login);
    return card ? card->objectName() : QString();
}

/// True while an e-mail or a code is on its way to the relay: SEND CODE and both VERIFY buttons
/// are busy together.
inline bool isSubmitting(const QWidget *login)
{
    return view_testing::child<InkButton>(login, QStringLiteral("sendCodeButton"))->isBusy();
}

/// True while RETRY checks the relay again.
inline bool isRetrying(const QWidget *login)
{
    return view_testing::child<InkButton>(login, QStringLiteral("retryButton"))->isBusy();
}

/// The e-mail address typed.
inline QString typedEmail(const QWidget *login)
{
    return view_testing::child<QLineEdit>(login, QStringLiteral("emailField"))->text();
}

/// The code typed: the code field and the second-factor field hold one code between them.
inline QString typedCode(const QWidget *login)
{
    const QString code = view_testing::child<QLineEdit>(login, QStringLiteral("codeField"))->text();
    EXPECT_EQ(view_testing::child<QLineEdit>(login, QStringLiteral("secondFactorField"))->text(), code)
        << "the code and the second-factor fields differ";
    return code;
}

} // namespace auth_probes
