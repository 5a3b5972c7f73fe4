#include "project/GuideDetection.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace GuideDetection {

const QStringList &guidePaths()
{
    static const QStringList paths{
        QStringLiteral("AGENTS.md"),
        QStringLiteral("CLAUDE.md"),
        QStringLiteral("README.md"),
        QStringLiteral("README"),
        QStringLiteral(".github/copilot-instructions.md"),
        QStringLiteral("docs/architecture.md"),
        QStringLiteral("docs/roadmap.md"),
    };
    return paths;
}

qsizetype characterCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The file's bytes when it is a regular file of at most kSizeCap bytes; reads at most kSizeCap.
std::optional<QByteArray> readCapped(const QString &path)
{
    Descriptor file;
    // Non-blocking: opening a FIFO must not wait for a writer. No final link: the path given is
    // already resolved, so a link here was put in place after the check.
    const QByteArray native = QFile::encodeName(path);
    do {
        file.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kSizeCap)
        return std::nullopt;
    QByteArray bytes(kSizeCap, Qt::Uninitialized);
    qint64 total = 0;
    while (total < kSizeCap) {
        const ssize_t got = ::read(file.fd, bytes.data() + total, size_t(kSizeCap - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        total += got;
    }
    if (total == kSizeCap) {
        // Full up to the cap: the file must end there (it may have grown since it was measured).
        if (::fstat(file.fd, &info) != 0 || info.st_size > kSizeCap)
            return std::nullopt;
    }
    bytes.truncate(total);
    return bytes;
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    // The text is kept as the file holds it, a byte order mark included. Stateless: a sequence cut
    // off at the end is an error, not something kept for more input.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

QList<LocalGuide> detectGuides(const QString &projectRoot)
{
    QList<LocalGuide> guides;
    const QString root = QFileInfo(projectRoot).canonicalFilePath();
    if (root.isEmpty())
        return guides;
    const QString inside = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    for (const QString &entry : guidePaths()) {
        // Links are followed to see where the guide really is; it must stay inside the project.
        const QString target = QFileInfo(inside + entry).canonicalFilePath();
        if (target.isEmpty() || !target.startsWith(inside))
            continue;
        const std::optional<QByteArray> bytes = readCapped(target);
        if (!bytes || bytes->isEmpty())
            continue;
        std::optional<QString> text = decodeUtf8(*bytes);
        if (!text || text->isEmpty())
            continue;
        LocalGuide guide;
        guide.relativePath = entry;
        guide.characterCount = characterCount(*text);
        guide.content = std::move(*text);
        guides.append(std::move(guide));
    }
    return guides;
}

} // namespace GuideDetection
