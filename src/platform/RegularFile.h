#pragma once

// Reads a file only when it is a regular file, without ever waiting on what stands at the path:
// the open is non-blocking (a FIFO does not wait for a writer, a device is not opened for long)
// and does not follow a final symbolic link. Guide detection and the guide writer both read the
// project's files this way.

#include <QByteArray>
#include <QString>

namespace RegularFile {

struct Read {
    enum class Outcome {
        read,          // `bytes` holds the file
        missing,       // nothing at the path
        directory,
        notRegular,    // a FIFO, a device, a socket
        symbolicLink,  // the path itself is a link
        tooLarge,      // more than the cap
        failed,        // any other error; `error` holds the system's description
    };
    Outcome outcome = Outcome::failed;
    QByteArray bytes;
    QString error;
};

/// The whole file at `path` when it is a regular file of at most `cap` bytes (a negative cap: no
/// limit). The cap is checked on what is read, not on what the file claims.
Read read(const QString &path, qint64 cap = -1);

} // namespace RegularFile
