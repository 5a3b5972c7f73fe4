/*
 * Carries guide writes to disk. plan resolves the target, confines it to the project and gives the
 * file's current text to GuideMerge. apply writes a plan atomically, but only while the file still
 * hashes as the plan's base. undo takes out a rule's block, or deletes an unchanged skill file and
 * prunes the folders it leaves empty. plan, apply and undo each first run ensureInsideProject,
 * which compares canonical locations, so a target whose links resolve outside the project is
 * refused. No state is kept between calls, so apply must be given the same root and path that plan
 * used.
 */
#include "improveapply/GuideWriter.h"

#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace GuideWriter {

namespace {

// Selects skill handling in plan and undo; any other artifact string is handled as a rule.
const QString kSkill = QStringLiteral("skill");

// The final return is reached only for a value outside the enum.
QString description(WriteError::Case which, const QString &path)
{
    switch (which) {
    case WriteError::Case::notAFile:
        return path + QStringLiteral(" is a directory, not a file.");
    case WriteError::Case::changedSinceApplied:
        return path + QStringLiteral(" has changed since this was written, so it was left alone. ")
               + QStringLiteral("Remove the lines by hand if you still want them gone.");
    case WriteError::Case::ruleNotFound:
        return QStringLiteral("The rule is no longer in ") + path + QStringLiteral(" as it was written, so nothing ")
               + QStringLiteral("was removed.");
    case WriteError::Case::changedSincePlanned:
        return path + QStringLiteral(" has changed since this preview was made, so nothing was written. ")
               + QStringLiteral("Open the preview again to see the change as it would be now.");
    case WriteError::Case::outsideProject:
        return path + QStringLiteral(" would be written outside the project.");
    case WriteError::Case::symbolicLink:
        return path + QStringLiteral(" is a symbolic link, so it was left alone.");
    case WriteError::Case::notRegularFile:
        return path + QStringLiteral(" is not a regular file (a named pipe or a device stands there), ")
               + QStringLiteral("so it was left alone.");
    }
    return path;
}

// The project folder with its links resolved. A folder that does not exist yet is judged by its
// deepest existing ancestor; an empty answer means the location cannot be told.
QString canonicalLocation(const QString &absolutePath)
{
    QString existing = QDir::cleanPath(absolutePath);
    QStringList missing;
    // Walks up until something exists, or a link stands there (even a dangling one), collecting
    // the missing names. With only /p present, /p/a/b ends with existing /p and missing [a, b].
    while (true) {
        const QFileInfo info(existing);
        if (info.exists() || info.isSymLink())
            break;
        const QString parent = QDir::cleanPath(existing + QStringLiteral("/.."));
        // Reaching the file system root without finding anything leaves the location unknown.
        if (parent == existing)
            return QString();
        missing.prepend(info.fileName());
        existing = parent;
    }
    // A dangling link gives no canonical path, and is refused with the rest.
    QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return QString();
    // Puts the missing names back onto the resolved ancestor, so if /p links to /q, the result is
    // /q/a/b.
    for (const QString &part : std::as_const(missing))
        canonical = QDir::cleanPath(canonical + QLatin1Char('/') + part);
    return canonical;
}

// Writes never leave the project: the target's real location must lie inside the project's real
// location, and a link as the target itself is never written through or deleted.
void ensureInsideProject(const QString &root, const QString &path)
{
    // Tested first because canonicalisation would follow the link and hide it.
    if (QFileInfo(path).isSymLink())
        throw WriteError(WriteError::Case::symbolicLink, path);
    const QString trimmedRoot = GuideMerge::trimSpaceAndLineBreaks(root);
    if (trimmedRoot.isEmpty())
        throw GuideMerge::ResolveError(GuideMerge::ResolveError::Case::emptyRoot, QString());
    const QString realRoot = canonicalLocation(QDir(trimmedRoot).absolutePath());
    const QString realTarget = canonicalLocation(path);
    // The trailing slash keeps /proj-other from passing as inside /proj; a root of / already ends
    // in one.
    const QString prefix = realRoot.endsWith(QLatin1Char('/')) ? realRoot : realRoot + QLatin1Char('/');
    if (realRoot.isEmpty() || realTarget.isEmpty() || !realTarget.startsWith(prefix))
        throw WriteError(WriteError::Case::outsideProject, path);
    // Tested on the real relative path, so a link leading into .git is caught as well as a literal
    // .git path.
    if (GuideMerge::isForbiddenPath(realTarget.mid(prefix.size())))
        throw GuideMerge::ResolveError(GuideMerge::ResolveError::Case::forbiddenName, path);
}

// QSaveFile writes to a temporary file and replaces the target only on commit, so any failure
// leaves the old file as it was; a short write is cancelled so nothing gets committed.
void writeAtomically(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(file.errorString());
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw FileSystemError(why);
    }
    if (!file.commit())
        throw FileSystemError(file.errorString());
}

void removeFile(const QString &path)
{
    QFile file(path);
    if (!file.remove())
        throw FileSystemError(file.errorString());
}

// Removes the folders a skill undo left empty, at most two levels, never a folder named "skills"
// and never the project folder or anything above it.
void pruneEmptyDirectories(const QString &from, const QString &root)
{
    const QString realRoot = canonicalLocation(QDir(GuideMerge::trimSpaceAndLineBreaks(root)).absolutePath());
    if (realRoot.isEmpty())
        return;
    const QString prefix = realRoot.endsWith(QLatin1Char('/')) ? realRoot : realRoot + QLatin1Char('/');
    QString folder = from;
    // Two passes: the skill's own folder, then its parent.
    for (int pass = 0; pass < 2; ++pass) {
        const QFileInfo info(folder);
        if (info.isSymLink() || !info.isDir())
            return;
        const QString real = info.canonicalFilePath();
        if (real.isEmpty() || !real.startsWith(prefix))
            return;
        const QDir dir(folder);
        // Hidden and system entries count, so a folder that holds only a dotfile is kept.
        if (!dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            return;
        if (info.fileName() == QLatin1String("skills"))
            return;
        // A failed removal ends pruning quietly; the undo itself has already succeeded.
        if (!QDir().rmdir(folder))
            return;
        // Moves up lexically from the path as given, not from its canonical form.
        folder = QDir::cleanPath(folder + QStringLiteral("/.."));
    }
}

} // namespace

// The base is built before the members, so the message reads path before it is moved into m_path.
WriteError::WriteError(Case which, QString path)
    : std::runtime_error(description(which, path).toStdString()), m_case(which), m_path(std::move(path))
{
}

FileSystemError::FileSystemError(const QString &description) : std::runtime_error(description.toStdString())
{
}

QString sha256(const QString &text)
{
    return GuideMerge::sha256Hex(text);
}

std::optional<QString> read(const QString &path)
{
    using Outcome = RegularFile::Read::Outcome;
    const RegularFile::Read file = RegularFile::read(path);
    switch (file.outcome) {
    case Outcome::read:
        break;
    case Outcome::missing:
        return std::nullopt;
    case Outcome::directory:
        throw WriteError(WriteError::Case::notAFile, path);
    case Outcome::notRegular:
        throw WriteError(WriteError::Case::notRegularFile, path);
    case Outcome::symbolicLink:
        throw WriteError(WriteError::Case::symbolicLink, path);
    case Outcome::tooLarge:
    case Outcome::failed:
        // Both become plain file system errors that carry the reader's own message.
        throw FileSystemError(path + QStringLiteral(": ") + file.error);
    }
    const QByteArray &bytes = file.bytes;
    // A byte-order mark stays a character, so a rewrite keeps it and hashes match the file.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // Text with invalid UTF-8 is refused rather than planned against a decoded copy that would
    // differ from the file.
    if (decoder.hasError())
        throw FileSystemError(path + QStringLiteral(" is not UTF-8 text."));
    return text;
}

std::pair<QString, GuideMerge::Plan> plan(const QString &root, const QString &relativePath, const QString &artifact,
                                          const QString &section, const QString &body)
{
    const QString path = GuideMerge::resolve(root, relativePath);
    try {
        // A real location outside the project is reported as the resolver's escapesProject, with
        // the relative path, so plan raises one kind of error for lexical and link escapes; other
        // write errors pass through unchanged.
        ensureInsideProject(root, path);
    } catch (const WriteError &error) {
        if (error.which() == WriteError::Case::outsideProject)
            throw GuideMerge::ResolveError(GuideMerge::ResolveError::Case::escapesProject, relativePath);
        throw;
    }
    // Absent when nothing is there; the planners receive that as the existing text.
    const std::optional<QString> existing = read(path);
    if (artifact == kSkill)
        return {path, GuideMerge::planSkill(existing, body, relativePath)};
    return {path, GuideMerge::planRule(existing, section, body, relativePath)};
}

Applied apply(const QString &root, const QString &path, const GuideMerge::Plan &plan)
{
    // Checked again because the folders may have changed since the plan was made.
    ensureInsideProject(root, path);
    const std::optional<QString> current = read(path);
    const std::optional<QString> currentHash = current ? std::optional<QString>(sha256(*current)) : std::nullopt;

    Applied applied;
    applied.resolvedPath = path;
    applied.insertedText = plan.insertedText;
    applied.contentSHA256 = sha256(plan.contents);
    // The file already holds exactly this plan's text: the same apply ran before (its report to
    // the relay may have failed) and running it again writes nothing but answers the same.
    if (!plan.alreadyPresent && currentHash == applied.contentSHA256) {
        applied.createdFile = plan.createsFile;
        return applied;
    }
    // Two absent hashes also match, so a plan for a new file goes ahead only while nothing exists
    // at the path. On a retry after such a write, the check above has already answered with
    // createdFile still true and nothing written.
    if (currentHash != plan.baseSHA256)
        throw WriteError(WriteError::Case::changedSincePlanned, path);
    // Nothing is written, yet contentSHA256 is still the hash of the plan's text.
    if (plan.alreadyPresent) {
        applied.alreadyPresent = true;
        return applied;
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        throw FileSystemError(QStringLiteral("Could not create the folder ") + parent + QLatin1Char('.'));
    // The folders just made may not lead anywhere else either.
    ensureInsideProject(root, path);
    writeAtomically(path, plan.contents);
    applied.createdFile = plan.createsFile;
    return applied;
}

void undo(const QString &root, const QString &path, const QString &artifact, const QString &insertedText,
          const QString &section, const QString &contentSHA256)
{
    ensureInsideProject(root, path);
    const std::optional<QString> current = read(path);
    // With no file left there is nothing to take out, and undo returns without error.
    if (!current)
        return;
    if (artifact != kSkill) {
        const std::optional<QString> reverted = GuideMerge::undoRule(*current, insertedText, section);
        if (!reverted)
            throw WriteError(WriteError::Case::ruleNotFound, path);
        // An empty result means the file held only the rule, so the file is deleted instead of
        // being left empty.
        if (reverted->isEmpty())
            removeFile(path);
        else
            writeAtomically(path, *reverted);
        return;
    }
    // A skill is deleted only while its text hashes exactly as it was written.
    if (sha256(*current) != contentSHA256)
        throw WriteError(WriteError::Case::changedSinceApplied, path);
    removeFile(path);
    pruneEmptyDirectories(QFileInfo(path).absolutePath(), root);
}

} // namespace GuideWriter
