/*
 * Plans and undoes additions to project guide files. resolve turns a project-relative path into an
 * absolute one under the project root. planRule inserts a rule under a markdown heading, and
 * planSkill creates a new skill file. Each plan gives the new contents, a one-hunk unified diff of
 * the inserted lines and the SHA-256 of the text it was based on. undoRule finds the inserted
 * block again and takes it out. Lines are matched after trimming horizontal space and comparing
 * NFC forms, so spacing or Unicode normalisation differences neither hide a duplicate nor break an
 * undo.
 */
#include "improveapply/GuideMerge.h"

#include <QCryptographicHash>
#include <QDir>

#include <algorithm>

namespace GuideMerge {

namespace {

// emptyRoot breaks out of the switch to the final message, which is also what any other value
// would get.
QString resolveDescription(ResolveError::Case which, const QString &path)
{
    switch (which) {
    case ResolveError::Case::relativePathIsAbsolute:
        return path + QStringLiteral(" is an absolute path, and a target must be relative to the project.");
    case ResolveError::Case::escapesProject:
        return path + QStringLiteral(" would be written outside the project.");
    case ResolveError::Case::forbiddenName:
        return path + QStringLiteral(" is a place Improve never writes (inside .git, or a name with a backslash ")
               + QStringLiteral("or a leading ~).");
    case ResolveError::Case::emptyRoot:
        break;
    }
    return QStringLiteral("No project is selected, so there is nowhere to write this.");
}

// Every case other than skillAlreadyExists, emptyBody included, is described as having nothing to
// write.
QString planDescription(PlanError::Case which, const QString &path)
{
    if (which == PlanError::Case::skillAlreadyExists) {
        return path + QStringLiteral(" already exists. Skills are never overwritten \u2014 ")
               + QStringLiteral("move or delete it first if you want this one.");
    }
    return QStringLiteral("There is nothing to write.");
}

// Scans inward from both ends, and end never passes start, so text made entirely of the class
// becomes empty; untouched text is returned as is rather than rebuilt by mid().
template <typename Pred>
QString trimBy(const QString &text, Pred inClass)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && inClass(text.at(start)))
        ++start;
    while (end > start && inClass(text.at(end - 1)))
        --end;
    return (start == 0 && end == text.size()) ? text : text.mid(start, end - start);
}

// Canonically equivalent texts compare equal: compare their NFC forms. Text made only of
// characters below U+0300 is already in NFC, which spares the normaliser nearly every line.
QString comparable(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x300)
            return text.normalized(QString::NormalizationForm_C);
    }
    return text;
}

// The keys keep the same indices as the lines, so a match position found among keys is a position
// in the lines too.
QStringList comparableTrimmed(const QStringList &lines)
{
    QStringList keys;
    keys.reserve(lines.size());
    for (const QString &line : lines)
        keys.append(comparable(trimHorizontal(line)));
    return keys;
}

// Both arguments must already be keys from comparableTrimmed; the scan returns the earliest start,
// e.g. a 2-line block against 5 keys tries starts 0 to 3.
std::optional<qsizetype> findBlockKeys(const QStringList &block, const QStringList &keys)
{
    const qsizetype n = block.size();
    if (n == 0 || n > keys.size())
        return std::nullopt;
    for (qsizetype s = 0; s + n <= keys.size(); ++s) {
        qsizetype j = 0;
        while (j < n && keys.at(s + j) == block.at(j))
            ++j;
        if (j == n)
            return s;
    }
    return std::nullopt;
}

bool isBlank(const QString &line)
{
    return trimHorizontal(line).isEmpty();
}

// Every line, the last included, gets a trailing newline, so the result always ends in one and an
// empty list gives an empty string.
QString joinLines(const QStringList &lines)
{
    // One allocation: guides can be large, and join() followed by an append copies the text twice.
    qsizetype size = lines.size();
    for (const QString &line : lines)
        size += line.size();
    QString text;
    text.reserve(size);
    for (const QString &line : lines) {
        text += line;
        text += QLatin1Char('\n');
    }
    return text;
}

void dropTrailingBlankLines(QStringList &lines)
{
    while (!lines.isEmpty() && isBlank(lines.constLast()))
        lines.removeLast();
}

// "/a/b" gives ["/", "a", "b"] and "/" gives ["/"]; comparing whole components keeps "/proj2/x"
// from counting as inside "/proj".
QStringList pathComponents(const QString &cleanAbsolutePath)
{
    QStringList parts{QStringLiteral("/")};
    const QString rest = cleanAbsolutePath.mid(1);
    if (!rest.isEmpty())
        parts += rest.split(QLatin1Char('/'));
    return parts;
}

// The old side of the diff is empty, so every line shows as inserted at index 0.
Plan newFilePlan(const QString &contents, const QString &inserted, const QString &path)
{
    const QStringList lines = splitLines(contents);
    Plan plan;
    plan.contents = contents;
    plan.insertedText = inserted;
    plan.createsFile = true;
    plan.diff = unifiedDiff({}, lines, path, 0, lines.size(), 3);
    return plan;
}

// An absent file has no base hash, while a present but empty file gets the hash of empty text.
std::optional<QString> hashOf(const std::optional<QString> &existing)
{
    if (!existing)
        return std::nullopt;
    return sha256Hex(*existing);
}

} // namespace

ResolveError::ResolveError(Case which, QString path)
    : std::runtime_error(resolveDescription(which, path).toStdString()), m_case(which), m_path(std::move(path))
{
}

PlanError::PlanError(Case which, QString path)
    : std::runtime_error(planDescription(which, path).toStdString()), m_case(which), m_path(std::move(path))
{
}

// Tab plus the Unicode space separators; line breaks are not included.
bool isHorizontalSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// LF, VT, FF, CR, NEL and the Unicode line and paragraph separators.
bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

QString trimHorizontal(const QString &text)
{
    return trimBy(text, isHorizontalSpace);
}

QString trimLineBreaks(const QString &text)
{
    return trimBy(text, isLineBreak);
}

QString trimSpaceAndLineBreaks(const QString &text)
{
    return trimBy(text, [](QChar c) { return isHorizontalSpace(c) || isLineBreak(c); });
}

QString sha256Hex(const QString &text)
{
    // Hashed in slices, so a large file is not copied whole into UTF-8 first; a slice never ends
    // between the two halves of a surrogate pair.
    constexpr qsizetype slice = 64 * 1024;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QStringView view(text);
    for (qsizetype at = 0; at < view.size();) {
        qsizetype length = std::min(slice, view.size() - at);
        if (at + length < view.size() && view.at(at + length - 1).isHighSurrogate())
            --length;
        hash.addData(view.mid(at, length).toUtf8());
        at += length;
    }
    // The digest is written as lowercase hexadecimal.
    return QString::fromLatin1(hash.result().toHex());
}

// Checks run in order: a blank root, then a leading slash, then forbidden names, then escape.
// Example: root "/p" with "a/../../x" cleans to "/x", whose two components differ from ["/", "p"],
// so it escapes. "." or an empty path cleans to the root itself and fails the size check the same
// way.
QString resolve(const QString &root, const QString &relativePath)
{
    const QString trimmedRoot = trimSpaceAndLineBreaks(root);
    if (trimmedRoot.isEmpty())
        throw ResolveError(ResolveError::Case::emptyRoot, QString());
    if (relativePath.startsWith(QLatin1Char('/')))
        throw ResolveError(ResolveError::Case::relativePathIsAbsolute, relativePath);
    if (isForbiddenPath(relativePath))
        throw ResolveError(ResolveError::Case::forbiddenName, relativePath);

    const QString base = QDir::cleanPath(QDir(trimmedRoot).absolutePath());
    const QString target = QDir::cleanPath(base + QLatin1Char('/') + relativePath);
    const QStringList baseParts = pathComponents(base);
    const QStringList targetParts = pathComponents(target);
    if (targetParts.size() <= baseParts.size())
        throw ResolveError(ResolveError::Case::escapesProject, relativePath);
    for (qsizetype i = 0; i < baseParts.size(); ++i) {
        if (baseParts.at(i) != targetParts.at(i))
            throw ResolveError(ResolveError::Case::escapesProject, relativePath);
    }
    return target;
}

// Any component counts, so "docs/.GIT/x" is forbidden as well as ".git" at the top.
bool isForbiddenPath(const QString &relativePath)
{
    const QStringList names = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(names.begin(), names.end(), [](const QString &name) {
        return name.compare(QLatin1String(".git"), Qt::CaseInsensitive) == 0 || name.contains(QLatin1Char('\\'))
               || name.startsWith(QLatin1Char('~'));
    });
}

// Splits only on '\n' and drops the empty piece a final newline leaves: "a\nb\n" gives ["a", "b"],
// and "" gives an empty list.
QStringList splitLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

// One to six '#' followed by a space or the end of the line: "## x" is 2, "#x" and "#######" are
// 0.
int headingLevel(const QString &line)
{
    qsizetype n = 0;
    while (n < line.size() && line.at(n) == QLatin1Char('#'))
        ++n;
    if (n == 0 || n > 6)
        return 0;
    if (n == line.size() || line.at(n) == QLatin1Char(' '))
        return int(n);
    return 0;
}

// The whole trimmed line must match the heading, its '#' marks included; the first match wins.
std::optional<qsizetype> indexOfHeading(const QString &heading, const QStringList &lines)
{
    if (heading.isEmpty())
        return std::nullopt;
    const QString wanted = comparable(heading);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (comparable(trimHorizontal(lines.at(i))) == wanted)
            return i;
    }
    return std::nullopt;
}

std::optional<qsizetype> indexOfBlock(const QStringList &block, const QStringList &lines)
{
    if (block.isEmpty() || block.size() > lines.size())
        return std::nullopt;
    return findBlockKeys(comparableTrimmed(block), comparableTrimmed(lines));
}

// A section ends at the next heading with the same or fewer '#'. If the heading text is not itself
// a heading its level is 0, no line qualifies, and the section runs to the end.
qsizetype endOfSection(qsizetype startingAt, const QStringList &lines, const QString &heading)
{
    const int level = headingLevel(heading);
    for (qsizetype i = startingAt + 1; i < lines.size(); ++i) {
        const int lineLevel = headingLevel(trimHorizontal(lines.at(i)));
        if (lineLevel >= 1 && lineLevel <= level)
            return i;
    }
    return lines.size();
}

// Makes one hunk with up to context unchanged lines on each side. Example: 10 old lines, 2
// inserted at 4, context 3: s=1, e=7, header "@@ -2,6 +2,8 @@". With no old lines the header is
// "@@ -0,0 +1,n @@". The text has no trailing newline, and zero inserted lines give an empty diff.
QString unifiedDiff(const QStringList &oldLines, const QStringList &newLines, const QString &path,
                    qsizetype insertedAt, qsizetype insertedCount, qsizetype context)
{
    if (insertedCount < 1)
        return QString();
    const qsizetype a = insertedAt;
    const qsizetype s = std::max<qsizetype>(0, a - context);
    const qsizetype e = std::min<qsizetype>(a + context, oldLines.size());
    QStringList out;
    out << QStringLiteral("--- a/") + path << QStringLiteral("+++ b/") + path;
    out << QStringLiteral("@@ -%1,%2 +%3,%4 @@")
               .arg(e == s ? 0 : s + 1)
               .arg(e - s)
               .arg(s + 1)
               .arg(e - s + insertedCount);
    for (qsizetype i = s; i < a; ++i)
        out << QLatin1Char(' ') + oldLines.at(i);
    for (qsizetype i = a; i < a + insertedCount; ++i)
        out << QLatin1Char('+') + newLines.at(i);
    for (qsizetype i = a; i < e; ++i)
        out << QLatin1Char(' ') + oldLines.at(i);
    return out.join(QLatin1Char('\n'));
}

// Order: an empty body throws, an absent or empty file becomes a new file, a block already present
// anywhere leaves the contents unchanged with no diff, and otherwise the block is inserted.
Plan planRule(const std::optional<QString> &existing, const QString &section, const QString &body,
              const QString &path)
{
    const QString inserted = trimLineBreaks(body);
    if (trimSpaceAndLineBreaks(inserted).isEmpty())
        throw PlanError(PlanError::Case::emptyBody, QString());
    const QString heading = trimSpaceAndLineBreaks(section);

    if (!existing || existing->isEmpty()) {
        const QString contents = heading.isEmpty()
                                     ? inserted + QLatin1Char('\n')
                                     : heading + QStringLiteral("\n\n") + inserted + QLatin1Char('\n');
        Plan plan = newFilePlan(contents, inserted, path);
        plan.baseSHA256 = hashOf(existing);
        return plan;
    }

    QStringList lines = splitLines(*existing);
    const QStringList block = splitLines(inserted);
    const QStringList keys = comparableTrimmed(lines);

    Plan plan;
    plan.insertedText = inserted;
    plan.baseSHA256 = hashOf(existing);
    if (findBlockKeys(comparableTrimmed(block), keys)) {
        plan.contents = *existing;
        plan.alreadyPresent = true;
        return plan;
    }

    // insertedAt and the count below are measured against lines after trailing blanks are dropped,
    // so the diff reflects that trimmed base.
    QStringList newLines;
    qsizetype at = 0;
    const std::optional<qsizetype> h = heading.isEmpty() ? std::nullopt : indexOfHeading(heading, lines);
    // With no heading, or one not found, the block goes at the end after a single blank line,
    // preceded by the heading and another blank line when one was given.
    if (!h) {
        dropTrailingBlankLines(lines);
        at = lines.size();
        newLines = lines;
        newLines.append(QString());
        if (!heading.isEmpty())
            newLines << heading << QString();
        newLines += block;
    } else {
        qsizetype e = endOfSection(*h, lines, heading);
        while (e > *h + 1 && isBlank(lines.at(e - 1)))
            --e;
        at = e;
        newLines = lines.mid(0, e) + block + lines.mid(e);
    }
    plan.contents = joinLines(newLines);
    plan.diff = unifiedDiff(lines, newLines, path, at, newLines.size() - lines.size(), 3);
    return plan;
}

// Any existing file, even an empty one, throws, so a skill is only ever created.
Plan planSkill(const std::optional<QString> &existing, const QString &body, const QString &path)
{
    if (existing)
        throw PlanError(PlanError::Case::skillAlreadyExists, path);
    const QString inserted = trimLineBreaks(body);
    if (trimSpaceAndLineBreaks(inserted).isEmpty())
        throw PlanError(PlanError::Case::emptyBody, QString());
    return newFilePlan(inserted + QLatin1Char('\n'), inserted, path);
}

// Returns nullopt when the block is not found and an empty string when nothing is left. Otherwise
// it removes only the first occurrence and then drops trailing blank lines.
std::optional<QString> undoRule(const QString &contents, const QString &insertedText, const QString &section)
{
    const QString inserted = trimLineBreaks(insertedText);
    const QString heading = trimSpaceAndLineBreaks(section);
    QStringList lines = splitLines(contents);
    const QStringList block = splitLines(inserted);

    const std::optional<qsizetype> at = indexOfBlock(block, lines);
    if (!at)
        return std::nullopt;
    lines.remove(*at, block.size());

    // If the named section now holds only blank lines, the heading and those lines go too, up to
    // the next heading of the same or higher level.
    if (!heading.isEmpty()) {
        if (const std::optional<qsizetype> h = indexOfHeading(heading, lines)) {
            const qsizetype e = endOfSection(*h, lines, heading);
            bool empty = true;
            for (qsizetype i = *h + 1; i < e && empty; ++i)
                empty = isBlank(lines.at(i));
            if (empty)
                lines.remove(*h, e - *h);
        }
    }
    dropTrailingBlankLines(lines);
    if (lines.isEmpty())
        return QString();
    return joinLines(lines);
}

} // namespace GuideMerge
