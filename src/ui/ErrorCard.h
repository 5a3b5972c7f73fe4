#pragma once

#include "ui/Kit.h"

#include <optional>

class QLabel;

/// The error card: a box tinted with ink at 8 % holding the message in capitals (shortened, breakable), hidden
/// while there is none. Found in the widget tree as "errorCard", its text as "errorCardText".
class ErrorCard : public Kit::TintedBox {
    Q_OBJECT
public:
    explicit ErrorCard(QWidget *parent = nullptr, int inset = 9);

    void setMessage(const std::optional<QString> &message);
    /// What the card reads now (empty while hidden).
    QString shownText() const;

private:
    QLabel *m_text;
};
