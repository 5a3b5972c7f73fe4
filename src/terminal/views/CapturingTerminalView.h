#pragma once

// QPointer needs the full types of the session and (in TerminalView) of its surface.
#include "terminal/TerminalSession.h"
#include "terminal/TerminalSurface.h"
#include "terminal/views/TerminalView.h"

#include <QPointer>

/// The view of a capturing terminal session: paints the session's surface and sends what the user
/// types through it, each key, paste and click noted as input to the session first, so that the
/// session can tell what went to a password prompt. The session captures; the view does not own it.
class CapturingTerminalView : public TerminalView {
    Q_OBJECT
public:
    explicit CapturingTerminalView(TerminalSession *session, QWidget *parent = nullptr);
    ~CapturingTerminalView() override;

    TerminalSession *session() const { return m_session; }

    /// Types text into the terminal as if from the keyboard.
    void typeText(const QString &text);

protected:
    bool event(QEvent *event) override;

private:
    QPointer<TerminalSession> m_session;
};
