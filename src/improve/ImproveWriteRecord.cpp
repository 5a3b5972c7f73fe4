/*
 * Keeps the record as a JSON array on disk, read whole and rewritten whole on each change. add,
 * remove and markReported each take m_mutex, load the file, change the list and save it, so no two
 * calls of one record interleave a read and a write. load treats a missing file as an empty record
 * and throws through fail for a file that exists but cannot be read. A file that does not decode
 * is moved aside, leaving a notice that takeNotice hands out once under its own lock. Paths are
 * matched by sameFile, so an entry written under one spelling of a folder still matches another.
 */
#include "improve/ImproveWriteRecord.h"

#include "platform/ConfigFolder.h"
#include "platform/RegularFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <stdexcept>

namespace {

// Every failure becomes a std::runtime_error whose text names the record's file, so the caller can
// show which file could not be used.
[[noreturn]] void fail(const QString &file, const QString &why)
{
    throw std::runtime_error(
        QStringLiteral("Improve's record of its writes on this computer (%1) cannot be used: %2").arg(file, why).toStdString());
}

} // namespace

ImproveWriteRecord::ImproveWriteRecord(QString file)
    : m_file(std::move(file))
{
}

QString ImproveWriteRecord::standardFile()
{
    return QDir(ConfigFolder::path()).filePath(QStringLiteral("improve-writes.json"));
}

// Equal clean texts match at once, so "/a/../b/X.md" and "/b/X.md" match. Otherwise the file names
// must be equal and both parent folders must resolve to one canonical path, as through a link.
// canonicalFilePath is empty for a folder that does not exist, so two paths in missing folders
// match only by text.
bool ImproveWriteRecord::sameFile(const QString &a, const QString &b)
{
    const QString first = QDir::cleanPath(a);
    const QString second = QDir::cleanPath(b);
    if (first == second)
        return true;
    const QFileInfo one(first);
    const QFileInfo other(second);
    if (one.fileName() != other.fileName())
        return false;
    const QString oneFolder = QFileInfo(one.absolutePath()).canonicalFilePath();
    const QString otherFolder = QFileInfo(other.absolutePath()).canonicalFilePath();
    return !oneFolder.isEmpty() && oneFolder == otherFolder;
}

QList<ImproveWriteRecord::Entry> ImproveWriteRecord::load() const
{
    const RegularFile::Read file = RegularFile::read(m_file);
    // Nothing exists yet, which is an empty record; the file is first created by save.
    if (file.outcome == RegularFile::Read::Outcome::missing)
        return {};
    if (file.outcome != RegularFile::Read::Outcome::read)
        fail(m_file, file.error.isEmpty() ? QStringLiteral("it is not a regular file") : file.error);
    try {
        // Any exception while decoding counts as a damaged record and falls through to the setting
        // aside below.
        return wire::decode<QList<Entry>>(file.bytes);
    } catch (const std::exception &) {
    }
    // Cut short or damaged: kept aside for whoever wants to look at it, and a fresh record begins.
    // The writes it named can no longer be undone from here, which the notice says.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString keptAs = m_file + QStringLiteral(".unreadable-") + stamp;
    // QFileInfo::exists follows links, so a dangling link by that name is checked separately. On a
    // clash, for instance two failures in one second, "-2", "-3" and so on is added to the stamp
    // until the name is free.
    for (int n = 2; QFileInfo::exists(keptAs) || QFileInfo(keptAs).isSymLink(); ++n)
        keptAs = m_file + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    // A failed rename throws rather than returning an empty list, so no later save overwrites the
    // unreadable file.
    if (!QFile::rename(m_file, keptAs))
        fail(m_file, QStringLiteral("it could not be read, nor moved aside"));
    const QMutexLocker notice(&m_noticeMutex);
    m_notice = setAsideText(m_file, keptAs);
    return {};
}

QString ImproveWriteRecord::setAsideText(const QString &file, const QString &keptAs)
{
    return QStringLiteral("Improve's record of its writes on this computer (%1) could not be read. It was kept as %2 "
                          "and a new record was started; the writes it named cannot be undone from here.")
        .arg(file, keptAs);
}

std::optional<QString> ImproveWriteRecord::takeNotice()
{
    const QMutexLocker lock(&m_noticeMutex);
    // std::exchange leaves no notice behind, so each one is taken once.
    return std::exchange(m_notice, std::nullopt);
}

QList<ImproveWriteRecord::Entry> ImproveWriteRecord::unreported() const
{
    const QMutexLocker lock(&m_mutex);
    QList<Entry> entries = load();
    // An absent report_pending, as in entries made before the flag was kept, counts as already
    // reported.
    entries.removeIf([](const Entry &entry) { return !entry.report_pending.value_or(false); });
    return entries;
}

void ImproveWriteRecord::markReported(const QList<Entry> &reported)
{
    if (reported.isEmpty())
        return;
    const QMutexLocker lock(&m_mutex);
    QList<Entry> entries = load();
    bool changed = false;
    for (Entry &kept : entries) {
        if (!kept.report_pending)
            continue;
        // A match needs the same suggestion, file, inserted text and hash. A newer write of that
        // suggestion and file, which add put in place of the reported one, differs in text or hash
        // and so stays pending.
        const bool sent = std::any_of(reported.cbegin(), reported.cend(), [&](const Entry &entry) {
            return kept.suggestion_id == entry.suggestion_id && sameFile(kept.path, entry.path)
                   && kept.inserted_text == entry.inserted_text && kept.content_sha256 == entry.content_sha256;
        });
        if (sent) {
            kept.report_pending.reset();
            changed = true;
        }
    }
    // The file is rewritten only when at least one entry changed.
    if (changed)
        save(entries);
}

// The folder is made first, then the whole list is written through QSaveFile, so the old record
// stays in place until commit succeeds. Owner-only permissions are set before any byte is written.
// Any failed step throws with the save file's error text, and an uncommitted QSaveFile is
// discarded.
void ImproveWriteRecord::save(const QList<Entry> &entries) const
{
    if (!QDir().mkpath(QFileInfo(m_file).absolutePath()))
        fail(m_file, QStringLiteral("its folder could not be created"));
    QSaveFile file(m_file);
    const QByteArray bytes = QJsonDocument(wire::toJson(entries).toArray()).toJson(QJsonDocument::Indented);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.commit())
        fail(m_file, file.errorString());
}

void ImproveWriteRecord::add(const Entry &entry)
{
    const QMutexLocker lock(&m_mutex);
    QList<Entry> entries = load();
    // Earlier entries for the same suggestion and file are dropped before the new one is appended,
    // so after add that pair has a single entry, at the end.
    entries.removeIf([&](const Entry &kept) {
        return kept.suggestion_id == entry.suggestion_id && sameFile(kept.path, entry.path);
    });
    entries.append(entry);
    save(entries);
}

std::optional<ImproveWriteRecord::Entry> ImproveWriteRecord::find(const QString &suggestionId, const QString &path) const
{
    const QMutexLocker lock(&m_mutex);
    const QList<Entry> entries = load();
    // Searching from the end makes the last added entry win if a record holds several for one
    // pair.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->suggestion_id == suggestionId && sameFile(it->path, path))
            return *it;
    }
    return std::nullopt;
}

void ImproveWriteRecord::remove(const QString &suggestionId, const QString &path)
{
    const QMutexLocker lock(&m_mutex);
    QList<Entry> entries = load();
    const qsizetype removed = entries.removeIf(
        [&](const Entry &kept) { return kept.suggestion_id == suggestionId && sameFile(kept.path, path); });
    // An unknown pair leaves the file untouched, and a missing file stays missing.
    if (removed > 0)
        save(entries);
}

QList<ImproveWriteRecord::Entry> ImproveWriteRecord::entries() const
{
    const QMutexLocker lock(&m_mutex);
    return load();
}
