#include "terminal/views/CapturingTerminalView.h"

#include "terminal/PasswordEntry.h"

#include <QEvent>

namespace {

bool carriesInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:     // middle-button paste
    case QEvent::MouseButtonRelease:
        return true;
    default:
        return false;
    }
}

} // namespace

CapturingTerminalView::CapturingTerminalView(QWidget *parent)
    : TerminalView(parent)
{
    // The surface draws each block before it calls its output hook, and calls its input hook for
    // everything it sends.
    surface()->outputHook = [this](const QByteArray &block) {
        if (onOutput)
            onOutput(block);
    };
    surface()->inputHook = [this](const QByteArray &bytes) {
        // The engine hands on what is sent whether or not a child takes it: keys typed after the
        // shell has exited reach no one and are not input.
        if (onInput && surface()->isRunning())
            onInput(bytes);
    };
}

CapturingTerminalView::~CapturingTerminalView()
{
    // The surface outlives this part of the object while the base class takes it down.
    if (TerminalSurface *own = surface()) {
        own->outputHook = nullptr;
        own->inputHook = nullptr;
    }
}

bool CapturingTerminalView::inputIsSecret() const
{
    return m_secretBeforeInput.value_or(isPasswordEntry(*surface()));
}

void CapturingTerminalView::typeText(const QString &text)
{
    const std::optional<bool> outer = std::exchange(m_secretBeforeInput, isPasswordEntry(*surface()));
    surface()->sendText(text);
    m_secretBeforeInput = outer;
}

bool CapturingTerminalView::event(QEvent *event)
{
    if (!carriesInput(event->type()))
        return TerminalView::event(event);
    const std::optional<bool> outer = std::exchange(m_secretBeforeInput, isPasswordEntry(*surface()));
    const bool handled = TerminalView::event(event);
    m_secretBeforeInput = outer;
    return handled;
}
