#include "project/GuideDetection.h"

#include "platform/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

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

const QStringList &skillFolders()
{
    static const QStringList folders{QStringLiteral(".claude/skills")};
    return folders;
}

bool isImproveTarget(const QString &relativePath, const QString &artifact)
{
    if (artifact != QLatin1String("skill"))
        return guidePaths().contains(relativePath);
    static const QRegularExpression skillName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}")));
    static const QString file = QStringLiteral("/SKILL.md");
    if (!relativePath.endsWith(file))
        return false;
    for (const QString &folder : skillFolders()) {
        if (!relativePath.startsWith(folder + QLatin1Char('/')))
            continue;
        const QString name = relativePath.mid(folder.size() + 1, relativePath.size() - folder.size() - 1 - file.size());
        return skillName.match(name).hasMatch();
    }
    return false;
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

// The file's bytes when it is a regular file of at most kSizeCap bytes; reads at most kSizeCap.
// The path given is already resolved, so a link there was put in place after the check.
std::optional<QByteArray> readCapped(const QString &path)
{
    RegularFile::Read file = RegularFile::read(path, kSizeCap);
    if (file.outcome != RegularFile::Read::Outcome::read)
        return std::nullopt;
    return std::move(file.bytes);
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
