#pragma once

// Writing a file for a test, and what a folder holds, for tests that must show nothing was
// written, moved or deleted.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

#include <gtest/gtest.h>

namespace testing_support {

/// Writes `bytes` to `path` (replacing what was there), making its folders. Fails with the reason,
/// so that a test asserting on it stops where the file could not be written.
inline ::testing::AssertionResult writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return ::testing::AssertionFailure() << path.toStdString() << ": " << file.errorString().toStdString();
    if (file.write(bytes) != bytes.size() || !file.flush())
        return ::testing::AssertionFailure() << path.toStdString() << ": " << file.errorString().toStdString();
    return ::testing::AssertionSuccess();
}

/// Every path below `root`, hidden ones included, with the bytes of each plain file (links are not
/// followed, and count with no bytes).
inline QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        const bool plain = it.fileInfo().isFile() && !it.fileInfo().isSymLink();
        paths.insert(path, plain && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return paths;
}

} // namespace testing_support
