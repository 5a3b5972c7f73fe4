#pragma once

#include <QWidget>

class QSizeGrip;
class QVBoxLayout;

/// The drawer's top-level window: no title bar, white, resizable by a grip in its free (left)
/// bottom corner, not quitting the application and not destroyed when closed.
class TerminalDrawerWindow : public QWidget {
    Q_OBJECT
public:
    explicit TerminalDrawerWindow(QWidget *content);

    QWidget *content() const { return m_content; }
    /// The stay-on-top hint of the main window, applied to this one; re-shows it when it changes.
    void setStaysOnTop(bool onTop);

Q_SIGNALS:
    /// The window system closed the window (it is only hidden).
    void closedByWindowSystem();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *m_content;
    QSizeGrip *m_grip;
};
