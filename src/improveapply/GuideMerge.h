#pragma once

// The text core of guide writing: plans what a rule or skill write puts into a file, confines a
// target path to the project folder and takes an inserted rule out again. Pure functions: no file
// system, no state.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace GuideMerge {

/// The planned write of one target.
struct Plan {
    QString contents;       // the whole text of the file after applying
    QString insertedText;   // the body as inserted (trimmed of line breaks); what undo looks for
    bool alreadyPresent = false;
    bool createsFile = false;
    QString diff;           // for display only; empty when alreadyPresent
    // SHA-256 of the text the plan was made from; absent when there was no file. Applying checks
    // it so that a plan never overwrites what the user changed after the preview was made.
    std::optional<QString> baseSHA256;

    bool operator==(const Plan &) const = default;
};

class ResolveError : public std::runtime_error {
public:
    enum class Case { relativePathIsAbsolute, escapesProject, emptyRoot, forbiddenName };
    ResolveError(Case which, QString path);
    Case which() const { return m_case; }
    const QString &path() const { return m_path; }
    bool operator==(const ResolveError &other) const { return m_case == other.m_case && m_path == other.m_path; }

private:
    Case m_case;
    QString m_path;
};

class PlanError : public std::runtime_error {
public:
    enum class Case { skillAlreadyExists, emptyBody };
    PlanError(Case which, QString path);
    Case which() const { return m_case; }
    const QString &path() const { return m_path; }
    bool operator==(const PlanError &other) const { return m_case == other.m_case && m_path == other.m_path; }

private:
    Case m_case;
    QString m_path;
};

/// The absolute path of `relativePath` inside `root`, judged lexically (no file system access).
QString resolve(const QString &root, const QString &relativePath);

/// A path Improve never writes, whatever else allows it: anything under a ".git" folder (in any
/// case), a name holding a backslash, a name starting with "~".
bool isForbiddenPath(const QString &relativePath);

Plan planRule(const std::optional<QString> &existing, const QString &section, const QString &body,
              const QString &path);
Plan planSkill(const std::optional<QString> &existing, const QString &body, const QString &path);

/// The text with the block taken out again, or absent when the block is no longer there.
std::optional<QString> undoRule(const QString &contents, const QString &insertedText, const QString &section);

QString unifiedDiff(const QStringList &oldLines, const QStringList &newLines, const QString &path,
                    qsizetype insertedAt, qsizetype insertedCount, qsizetype context);

QStringList splitLines(const QString &text);
int headingLevel(const QString &line);
std::optional<qsizetype> indexOfHeading(const QString &heading, const QStringList &lines);
std::optional<qsizetype> indexOfBlock(const QStringList &block, const QStringList &lines);
qsizetype endOfSection(qsizetype startingAt, const QStringList &lines, const QString &heading);

// Trimming by the character classes guide texts are judged with (not QString::trimmed's).
bool isHorizontalSpace(QChar c);
bool isLineBreak(QChar c);
QString trimHorizontal(const QString &text);
QString trimLineBreaks(const QString &text);
QString trimSpaceAndLineBreaks(const QString &text);

/// 64 lowercase hexadecimal digits of the SHA-256 of the text's UTF-8 bytes.
QString sha256Hex(const QString &text);

} // namespace GuideMerge
