#pragma once

// Finds the project's guide files (AGENTS.md, CLAUDE.md, README, ...) at the project root.
//
// Only regular files inside the project are read: a guide path that leads (through a link or a
// linked folder) outside the project, or to a FIFO, a device or a folder, is skipped without being
// opened for reading beyond what it takes to see that. At most the size cap is read of a file, and
// the cap is checked on what is read, not on what the file claims.

#include <QList>
#include <QString>
#include <QStringList>

struct LocalGuide {
    QString relativePath;   // the entry of guidePaths() where it was found; its identity
    QString content;        // the whole file as UTF-8 text
    qsizetype characterCount = 0;   // user-perceived characters of `content`

    bool operator==(const LocalGuide &) const = default;
};

namespace GuideDetection {

/// A guide file larger than this many bytes is left out; one of exactly this size is listed.
inline constexpr qint64 kSizeCap = 100'000;

/// The guide files looked for, in listing order.
const QStringList &guidePaths();

/// The folders agents read project skills from; a skill is the file `<folder>/<name>/SKILL.md`.
const QStringList &skillFolders();

/// Whether Improve may write `relativePath` (exactly as given, relative to the project) as
/// `artifact`: a rule ("skill" excepted, every artifact is one) only into one of guidePaths(), a
/// skill ("skill") only as `<skill folder>/<name>/SKILL.md`, its name a plain word of letters,
/// digits, ".", "_" and "-" that does not start with a dot.
bool isImproveTarget(const QString &relativePath, const QString &artifact);

/// The guides found at `projectRoot`, in the order of guidePaths(). Never fails: a file that cannot
/// be used (missing, too big, not UTF-8, empty, not a regular file inside the project) is left out.
QList<LocalGuide> detectGuides(const QString &projectRoot);

/// The number of grapheme clusters of the text.
qsizetype characterCount(const QString &text);

} // namespace GuideDetection
