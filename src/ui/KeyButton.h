#pragma once

#include <QAbstractButton>
#include <QColor>

class QPainter;

/// The base of every button in the kit: Return and Enter press it as Space does, it takes the
/// keyboard focus from Tab (a click leaves the focus where it is, so a button that replaces the
/// screen it sits on never hands the focus to whatever comes next), and it draws a dotted ring
/// while a keyboard user has it focused.
class KeyButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit KeyButton(QWidget *parent = nullptr);

    /// Whether the focus came from the keyboard (Tab, Backtab, or a screen handing it on).
    bool hasKeyboardFocus() const { return hasFocus() && m_keyboardFocus; }

protected:
    /// The ring inside the button's edge, in `colour`, when it has the keyboard focus.
    void paintFocusRing(QPainter &painter, const QColor &colour) const;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool m_keyboardFocus = false;
};
