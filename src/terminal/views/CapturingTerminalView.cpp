/*
 * Every event that can carry user input to the terminal is handled with a
 * TerminalSession::InputScope held on the session. All other events, and every event once the
 * session is gone, go straight to TerminalView.
 */
#include "terminal/views/CapturingTerminalView.h"

#include "terminal/TerminalSession.h"

#include <QEvent>

namespace {

bool carriesInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:     // middle-button paste, and mouse reports
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::FocusIn:              // focus reports
    case QEvent::FocusOut:
        return true;
    default:
        return false;
    }
}

} // namespace

CapturingTerminalView::CapturingTerminalView(TerminalSession *session, QWidget *parent)
    : TerminalView(session->surface(), parent)
    , m_session(session)
{
}

CapturingTerminalView::~CapturingTerminalView() = default;

void CapturingTerminalView::typeText(const QString &text)
{
    if (m_session)
        m_session->typeText(text);
}

bool CapturingTerminalView::event(QEvent *event)
{
    // m_session is a QPointer, so it reads null after the session is destroyed, and the view then
    // acts as a plain TerminalView.
    if (!m_session || !carriesInput(event->type()))
        return TerminalView::event(event);
    const TerminalSession::InputScope scope(*m_session);
    return TerminalView::event(event);
}
