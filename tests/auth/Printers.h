#pragma once

// Readable gtest output for the types these tests compare.

#include "auth/AuthStore.h"

#include <QString>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const AuthStore::State &state, std::ostream *os)
{
    *os << state.describe().toStdString();
}
