#pragma once

// Error texts from the relay (or anything behind it) are shown in word-wrapped labels, whose
// layout cost grows with the text: a relay answering with a megabyte of error message would hold
// the window for seconds. Every screen that shows such a text cuts it with this helper first.

#include <QString>

namespace ErrorText {

/// At most this many characters of an error are shown...
inline constexpr qsizetype maxCharacters = 300;
/// ...on at most this many lines.
inline constexpr int maxLines = 6;

/// The text as it is when it is short enough; otherwise its beginning (never a half character),
/// trimmed, followed by "…".
QString shortened(const QString &text);

/// The text to show: shortened, and with places to break in words too long for a line.
QString readable(const QString &text);

} // namespace ErrorText
