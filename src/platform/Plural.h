#pragma once

// Counts with their noun in the number the count calls for.

#include <QString>

/// "1 RULE", "2 RULES", "0 RULES": the count, a space and `one` or `many`.
inline QString counted(qint64 count, const QString &one, const QString &many)
{
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? one : many);
}
