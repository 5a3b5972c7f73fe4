#pragma once

// The file side of guide writing: plans a target against the file as it is, writes a plan
// atomically, hashes what was written and undoes an earlier write. Static, synchronous, throwing;
// it keeps no state (the Improve store keeps its own record of each write and reports the values of
// `Applied` to the relay).
//
// Every file operation takes the project folder as well as the target: a write or delete never
// leaves the project, even through a symbolic link, never goes under .git or to a name with a
// backslash or a leading "~", and pruning after a skill undo stops at the project folder. Targets
// are opened as guide detection opens them: non-blocking and only when they are regular files, so
// a FIFO or a device at a target is an error, never a wait.

#include "improveapply/GuideMerge.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>

namespace GuideWriter {

/// What one write did; its values are the body of the relay's apply report.
struct Applied {
    QString resolvedPath;
    QString insertedText;
    QString contentSHA256;
    bool createdFile = false;
    bool alreadyPresent = false;

    bool operator==(const Applied &) const = default;
};

class WriteError : public std::runtime_error {
public:
    enum class Case {
        notAFile,
        changedSinceApplied,
        ruleNotFound,
        changedSincePlanned,   // the file no longer holds the text its plan was made from
        outsideProject,        // the real location (links followed) is not inside the project
        symbolicLink,          // the target itself is a symbolic link
        notRegularFile,        // a FIFO, a device or a socket stands at the target
    };
    WriteError(Case which, QString path);
    Case which() const { return m_case; }
    const QString &path() const { return m_path; }
    bool operator==(const WriteError &other) const { return m_case == other.m_case && m_path == other.m_path; }

private:
    Case m_case;
    QString m_path;
};

/// A failure of the file system, with the platform's own description.
class FileSystemError : public std::runtime_error {
public:
    explicit FileSystemError(const QString &description);
};

/// The file's text, or absent when nothing exists at `path`. Anything but a regular file (or
/// nothing) at the path is an error.
std::optional<QString> read(const QString &path);

/// Resolves the target inside `root` and plans it against the file as it is now.
std::pair<QString, GuideMerge::Plan> plan(const QString &root, const QString &relativePath, const QString &artifact,
                                          const QString &section, const QString &body);

/// Performs a plan made by `plan` for the same root and path.
Applied apply(const QString &root, const QString &path, const GuideMerge::Plan &plan);

/// Takes an earlier write out again: a rule's lines, or a skill file nobody has changed since.
void undo(const QString &root, const QString &path, const QString &artifact, const QString &insertedText,
          const QString &section, const QString &contentSHA256);

QString sha256(const QString &text);

} // namespace GuideWriter
