#pragma once

#include "ui/KeyButton.h"

#include <functional>

/// A boxed alert line: an ink "!" badge, then the text in capitals and an optional caret inside a
/// 1 px outline, 34 px high. Pressing it runs its action; without an action it is disabled.
class AlertBoxView : public KeyButton {
    Q_OBJECT
public:
    AlertBoxView(const QString &text, bool caret, std::function<void()> action = {}, QWidget *parent = nullptr);

    void setAlertText(const QString &text);
    QString alertText() const { return m_text; }
    bool caret() const { return m_caret; }
    void setAction(std::function<void()> action);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The lines the text is drawn on at the current width: wrapped at word boundaries onto as
    /// many lines as the 34 px body holds, the last one cut with an ellipsis only when the text
    /// does not fit even so.
    QStringList drawnLines() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect textArea() const;

    QString m_text;
    bool m_caret = false;
    std::function<void()> m_action;
};
