#pragma once

#include <QByteArray>

/// How many bytes at the end of `bytes` are the start of a well-formed UTF-8 sequence that is not
/// complete yet (0 to 3): bytes a reader holds back and puts in front of its next read, so that a
/// character split between two reads is decoded whole. A tail that no further byte could make
/// well-formed counts 0: it is ill-formed already.
qsizetype incompleteUtf8Tail(const QByteArray &bytes);

/// Length of the well-formed sequence a lead byte starts, and the allowed range of its second byte
/// (the Unicode table of well-formed UTF-8 byte sequences); length 0 for a byte that starts none.
struct Utf8Lead {
    int length;
    unsigned char low;
    unsigned char high;
};
Utf8Lead utf8LeadOf(unsigned char byte);
