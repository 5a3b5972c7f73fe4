#pragma once

#include <QString>

/// User-perceived characters (extended grapheme clusters): what caps and counts of characters
/// mean throughout the application.
qsizetype graphemeCount(const QString &text);
