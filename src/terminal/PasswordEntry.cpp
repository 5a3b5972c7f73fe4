#include "terminal/PasswordEntry.h"

#include "terminal/TerminalSurface.h"

#include <QRegularExpression>

bool endsWithPasswordPrompt(const QString &beforeCursor)
{
    // Each of the words begins with "pass" or "pin": a line holding neither (a shell's or a line
    // editor's, the usual case) is answered without the expression, whose first match compiles it
    // to machine code, work and memory that only a real prompt then needs.
    if (!beforeCursor.contains(u"pass", Qt::CaseInsensitive) && !beforeCursor.contains(u"pin", Qt::CaseInsensitive))
        return false;
    // The word, then what the prompt adds before its colon (" for ann", " (again)", " for key …"),
    // then the feedback typed so far.
    static const QRegularExpression prompt(
        QStringLiteral("\\b(password|passphrase|passcode|pin)\\b[^:?\\n]{0,200}[:?]\\s*[*\\x{2022}\\x{25CF}]*\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return prompt.match(beforeCursor).hasMatch();
}

bool isPasswordEntry(bool echoEnabled, std::optional<bool> canonical, const QString &beforeCursor)
{
    if (echoEnabled)
        return false;
    return canonical.value_or(true) || endsWithPasswordPrompt(beforeCursor);
}

bool isPasswordEntry(const TerminalSurface &surface)
{
    if (surface.echoEnabled())
        return false;
    const std::optional<bool> canonical = surface.canonicalInput();
    if (canonical.value_or(true))
        return true;
    const QPoint cursor = surface.cursor();
    return isPasswordEntry(false, canonical, surface.screen().lineText(cursor.y(), 0, cursor.x()));
}
