#pragma once

// What a folder holds, for tests that must show nothing was written, moved or deleted.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

namespace testing_support {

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
