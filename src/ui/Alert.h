#pragma once

#include <QDialog>

class PlainButton;
class QKeyEvent;

/// The theme's alert: a window-modal box on paper with a title, a message and two buttons. For a
/// destructive question the safe choice (cancel) is the default: Return and Escape both take it;
/// only a press on the confirming button confirms. It deletes itself when closed.
class Alert : public QDialog {
    Q_OBJECT
public:
    Alert(const QString &title, const QString &message, const QString &confirmTitle, const QString &cancelTitle,
          QWidget *parent);

    QString message() const { return m_message; }
    PlainButton *confirmButton() const { return m_confirm; }
    PlainButton *cancelButton() const { return m_cancel; }

Q_SIGNALS:
    /// The user pressed the confirming button.
    void confirmed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_message;
    PlainButton *m_confirm;
    PlainButton *m_cancel;
};
