#pragma once

// TerminalView holds a QPointer to its surface, which needs the full type.
#include "terminal/engine/TerminalSurface.h"
#include "terminal/views/TerminalView.h"

#include <QByteArray>

#include <functional>
#include <optional>

/// The terminal view that hands on a copy of every block the child wrote (after it is drawn) and
/// of every block written to the child (keys, pastes, typed text, the emulator's replies); what is
/// sent while no child runs is not handed on.
class CapturingTerminalView : public TerminalView {
    Q_OBJECT
public:
    explicit CapturingTerminalView(QWidget *parent = nullptr);
    ~CapturingTerminalView() override;

    std::function<void(const QByteArray &)> onOutput;
    std::function<void(const QByteArray &)> onInput;

    /// Types text into the terminal as if from the keyboard.
    void typeText(const QString &text);

    /// Whether the input being handed to `onInput` went to a password prompt. The terminal's mode
    /// is read before the bytes are written where this view sends them (keys, pastes, typeText):
    /// read afterwards, a fast program may already have switched it.
    bool inputIsSecret() const;

protected:
    bool event(QEvent *event) override;

private:
    std::optional<bool> m_secretBeforeInput;
};
