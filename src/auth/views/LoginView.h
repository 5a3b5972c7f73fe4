#pragma once

// The sign-in screen, shown while the session store is not signed in: a progress indicator while
// the relay is checked, the unreachable card with RETRY, the e-mail card, the code card and the
// second-factor card. It keeps only form state; every failure reaches it through the store's
// `authError`.

#include "auth/AuthStore.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class ActivityIndicator;
class InkButton;
class PlainButton;
class QLabel;
class WrappedText;
class QLineEdit;
class QStackedWidget;

class LoginView : public QWidget {
    Q_OBJECT
public:
    explicit LoginView(AuthStore *auth, QWidget *parent = nullptr);

Q_SIGNALS:
    /// The ⚙ button: the settings sheet is wanted (the relay URL may be what keeps sign-in away).
    void settingsWanted();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *wordmark();
    void fitUnreachableText();
    void showRelayTexts();
    QWidget *progressCard();
    QWidget *unreachableCard();
    QWidget *emailCard();
    QWidget *codeCard();
    QWidget *secondFactorCard();
    QWidget *passkeyCard();
    QWidget *card(const QString &name);
    QLabel *errorText();
    QLineEdit *field(const QString &name, const QString &placeholder);
    InkButton *submitButton(const QString &name, const QString &title);
    PlainButton *linkButton(const QString &name, const QString &text);

    void retry();
    void sendCode();
    void verifyCode();
    void verifySecondFactor();
    void startOver();

    QCoro::Task<void> runRetry();
    QCoro::Task<void> runSendCode(QString email);
    QCoro::Task<void> runVerifyCode(QString code);
    QCoro::Task<void> runVerifySecondFactor(QString code);

    void setEmail(const QString &email);
    void setCode(const QString &code);
    void setRetrying(bool retrying);
    void setSubmitting(bool submitting);
    void showState();
    void showError();
    void updateButtons();

    QPointer<AuthStore> m_auth;

    bool m_isRetrying = false;
    QString m_email;
    QString m_code;
    bool m_isSubmitting = false;

    QStackedWidget *m_cards = nullptr;
    QList<QLabel *> m_errorLines;
    QLabel *m_codeSentTo = nullptr;
    PlainButton *m_settingsButton = nullptr;
    QLabel *m_unreachableText = nullptr;
    QWidget *m_relayCommand = nullptr;
    PlainButton *m_usePortButton = nullptr;
    WrappedText *m_emailHint = nullptr;
    WrappedText *m_codeHint = nullptr;
    QLineEdit *m_emailField = nullptr;
    QLineEdit *m_codeField = nullptr;
    QLineEdit *m_secondFactorField = nullptr;
    InkButton *m_retryButton = nullptr;
    InkButton *m_sendButton = nullptr;
    InkButton *m_verifyButton = nullptr;
    InkButton *m_secondFactorButton = nullptr;
};
