#pragma once

// The item screen: everything the agent supplied about one waiting interrupt, a warning when it
// runs a real external action, one answer button per option and, for questions and choices, a
// typed reply. Each answer is handed to AppState, which sends it and reports the outcome.

#include "shell/QueueRecords.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class AppState;
class PlainButton;
class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

class ItemView : public QWidget {
    Q_OBJECT
public:
    explicit ItemView(AppState *app, QWidget *parent = nullptr);

    struct ContextRow {
        QString label;
        std::optional<QString> value; // absent or empty shows "NOT SUPPLIED"
    };
    /// The nine labelled rows of the request context, in order.
    static QList<ContextRow> contextRows(const Interrupt &interrupt);
    /// "github · repo.delete", or the slug alone when there is no toolkit.
    static QString actionLine(const Interrupt &interrupt);
    /// The deadline in the user's locale: abbreviated date, then the time with seconds.
    static QString deadlineText(const QDateTime &moment);
    /// approve / reject when the option's text, lowercased, is that word; reply otherwise.
    static VerdictKind kindOf(const QString &option);
    /// The answer an option button gives: its own text as the reply.
    static Verdict optionVerdict(const QString &option, const QDateTime &now);
    /// The answer SEND gives: the trimmed text, or nothing when that is empty.
    static std::optional<Verdict> replyVerdict(const QString &text, const QDateTime &now);

private:
    void refresh();
    void build();
    QWidget *buildSelected(const Interrupt &interrupt);
    QWidget *contextRowWidget(const ContextRow &row, QWidget *parent);
    void answer(const QString &option);
    void send();
    void updateEnabled();
    /// The "‹ QUEUE" link; it and Escape go back to the queue.
    PlainButton *backButton(QWidget *parent);
    void goBack();

    QPointer<AppState> m_app;
    std::optional<Interrupt> m_shown;
    bool m_answeredElsewhere = false;
    bool m_built = false;
    QString m_replyText;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_content = nullptr;
    QList<QAbstractButton *> m_optionButtons;
    QLineEdit *m_replyField = nullptr;
    QAbstractButton *m_sendButton = nullptr;
};
