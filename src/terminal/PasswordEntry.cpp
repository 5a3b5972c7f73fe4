#include "terminal/PasswordEntry.h"

#include "terminal/engine/TerminalSurface.h"

bool isPasswordEntry(bool echoEnabled, std::optional<bool> canonical)
{
    return !echoEnabled && canonical.value_or(true);
}

bool isPasswordEntry(const TerminalSurface &surface)
{
    if (surface.echoEnabled())
        return false;
    return isPasswordEntry(false, surface.canonicalInput());
}
