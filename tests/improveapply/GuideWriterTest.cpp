// GuideWriter against a temporary project folder: create, add to, undo, refusals.

#include "Thrown.h"
#include "support/FileTree.h"
#include "improveapply/GuideWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace GuideWriter;
using GuideMerge::ResolveError;

namespace {

// Each test gets a fresh temporary folder with a project subfolder as the root, so files outside
// the project can be placed beside it in outer.
class GuideWriterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(outer.isValid());
        root = outer.path() + QStringLiteral("/project");
        ASSERT_TRUE(QDir().mkpath(root));
    }

    // Joins without resolving anything, so names with ~ or a backslash become literal names on
    // disk.
    QString at(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    ::testing::AssertionResult write(const QString &relative, const QByteArray &bytes) const
    {
        return testing_support::writeFile(at(relative), bytes);
    }

    QByteArray contents(const QString &relative) const
    {
        QFile file(at(relative));
        // A missing or unreadable file reads as "<missing>", so an expected-bytes comparison fails
        // instead of matching an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    bool exists(const QString &relative) const { return QFileInfo::exists(at(relative)); }

    // Snapshots the files below outer rather than root, so a comparison also shows changes outside
    // the project. The lookups below use absolute paths as keys.
    QMap<QString, QByteArray> tree() const { return testing_support::filesBelow(outer.path()); }

    QTemporaryDir outer;
    QString root;
};

} // namespace

TEST_F(GuideWriterFixture, CreatesAFileWithItsFoldersAndUndoesIt)
{
    // plan returns the resolved absolute path together with the plan, and apply is given both.
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("docs/guides/AGENTS.md"), QStringLiteral("rule"),
                                                QStringLiteral("## Rules"), QStringLiteral("- Use tabs."));
    EXPECT_EQ(path, at(QStringLiteral("docs/guides/AGENTS.md")));
    // Apply creates the missing parent folders before writing the new file.
    const Applied applied = apply(root, path, plan);
    EXPECT_EQ(contents(QStringLiteral("docs/guides/AGENTS.md")), QByteArray("## Rules\n\n- Use tabs.\n"));
    EXPECT_EQ(applied.resolvedPath, path);
    EXPECT_TRUE(applied.createdFile);
    EXPECT_FALSE(applied.alreadyPresent);
    EXPECT_EQ(applied.insertedText, QStringLiteral("- Use tabs."));
    EXPECT_EQ(applied.contentSHA256, sha256(QStringLiteral("## Rules\n\n- Use tabs.\n")));
    EXPECT_TRUE(QDir(at(QStringLiteral("docs/guides"))).exists());

    // A file that the plan started holds nothing but the rule, so undo deletes it.
    undo(root, path, QStringLiteral("rule"), applied.insertedText, QStringLiteral("## Rules"), applied.contentSHA256);
    EXPECT_FALSE(exists(QStringLiteral("docs/guides/AGENTS.md")));
    EXPECT_TRUE(QDir(at(QStringLiteral("docs/guides"))).exists()) << "folders are not pruned for rules";

    // A change whose file is already gone counts as undone.
    EXPECT_NO_THROW(undo(root, path, QStringLiteral("rule"), applied.insertedText, QStringLiteral("## Rules"),
                         applied.contentSHA256));
}

TEST_F(GuideWriterFixture, Sha256IsLowercaseHex)
{
    // Known digests for fixed inputs pin the output to lowercase hex.
    EXPECT_EQ(sha256(QString()), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(sha256(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Large texts are hashed in slices: a character outside the BMP across a slice boundary still
    // hashes as its UTF-8 bytes.
    for (const qsizetype before : {65535, 65536, 200000}) {
        const QString big = QString(before, QLatin1Char('a')) + QStringLiteral("\U0001F600b\u00e9");
        // The reference hash is taken over the whole UTF-8 encoding in one call, so any difference
        // at a slice edge shows up.
        EXPECT_EQ(sha256(big), QString::fromLatin1(QCryptographicHash::hash(big.toUtf8(), QCryptographicHash::Sha256).toHex()))
            << before;
    }
}

TEST_F(GuideWriterFixture, AddsToAnExistingGuideAndTakesItOutAgain)
{
    const QByteArray before("# Guide\n\n## Rules\n- Prefer small commits.\n\n## Other\ntext\n");
    ASSERT_TRUE(write(QStringLiteral("CLAUDE.md"), before));
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("CLAUDE.md"), QStringLiteral("rule"),
                                                QStringLiteral("## Rules"), QStringLiteral("- Use tabs."));
    const Applied applied = apply(root, path, plan);
    EXPECT_FALSE(applied.createdFile);
    EXPECT_EQ(contents(QStringLiteral("CLAUDE.md")),
              QByteArray("# Guide\n\n## Rules\n- Prefer small commits.\n- Use tabs.\n\n## Other\ntext\n"));
    // contentSHA256 is the hash of the file's text as it stands after the write.
    EXPECT_EQ(applied.contentSHA256, sha256(QString::fromUtf8(contents(QStringLiteral("CLAUDE.md")))));

    // The rule is found again although the user re-indented it and edited elsewhere.
    ASSERT_TRUE(write(QStringLiteral("CLAUDE.md"), "# Guide\n\n## Rules\n- Prefer small commits.\n    - Use tabs.  \n\n## Other\nmore\n"));
    // For a rule, the file need not match contentSHA256; the block is found by trimmed lines, so
    // indentation and trailing spaces do not matter.
    undo(root, path, QStringLiteral("rule"), applied.insertedText, QStringLiteral("## Rules"), applied.contentSHA256);
    // Only the rule line goes. The user's edit elsewhere stays.
    EXPECT_EQ(contents(QStringLiteral("CLAUDE.md")), QByteArray("# Guide\n\n## Rules\n- Prefer small commits.\n\n## Other\nmore\n"));

    // Undoing again finds nothing, so it throws ruleNotFound with the path and removes nothing.
    const auto missing = thrown<WriteError>([&] {
        undo(root, path, QStringLiteral("rule"), applied.insertedText, QStringLiteral("## Rules"), applied.contentSHA256);
    });
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, WriteError(WriteError::Case::ruleNotFound, path));
    EXPECT_EQ(QString::fromUtf8(missing->what()),
              QStringLiteral("The rule is no longer in ") + path + QStringLiteral(" as it was written, so nothing was removed."));
}

TEST_F(GuideWriterFixture, AlreadyPresentWritesNothing)
{
    ASSERT_TRUE(write(QStringLiteral("AGENTS.md"), "## Rules\n  - Use tabs.\n"));
    const QFileInfo before(at(QStringLiteral("AGENTS.md")));
    // The block is already in the file under another heading, so the plan is marked present even
    // though the section named here is missing.
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("AGENTS.md"), QStringLiteral("rule"),
                                                QStringLiteral("## Other"), QStringLiteral("- Use tabs."));
    ASSERT_TRUE(plan.alreadyPresent);
    const Applied applied = apply(root, path, plan);
    EXPECT_TRUE(applied.alreadyPresent);
    EXPECT_FALSE(applied.createdFile);
    EXPECT_EQ(applied.contentSHA256, sha256(QStringLiteral("## Rules\n  - Use tabs.\n")));
    // An unchanged modification time shows that apply did not write the file.
    EXPECT_EQ(QFileInfo(at(QStringLiteral("AGENTS.md"))).lastModified(), before.lastModified());
}

TEST_F(GuideWriterFixture, ApplyRefusesAFileChangedSinceItsPlan)
{
    ASSERT_TRUE(write(QStringLiteral("CLAUDE.md"), "## Rules\n- a\n"));
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("CLAUDE.md"), QStringLiteral("rule"),
                                                QStringLiteral("## Rules"), QStringLiteral("- b"));
    // The file now differs from the text the plan read.
    ASSERT_TRUE(write(QStringLiteral("CLAUDE.md"), "## Rules\n- a\n- my own edit\n"));
    const auto changed = thrown<WriteError>([&] { apply(root, path, plan); });
    ASSERT_TRUE(changed);
    // Apply compares the file with the plan's base hash and refuses on any difference, leaving the
    // user's text as it was.
    EXPECT_EQ(changed->which(), WriteError::Case::changedSincePlanned);
    EXPECT_EQ(contents(QStringLiteral("CLAUDE.md")), QByteArray("## Rules\n- a\n- my own edit\n"));

    // A file that appeared after a plan for a missing one is not overwritten either.
    const auto [newPath, newPlan] = GuideWriter::plan(root, QStringLiteral("NEW.md"), QStringLiteral("rule"),
                                                      QString(), QStringLiteral("- b"));
    ASSERT_TRUE(write(QStringLiteral("NEW.md"), "mine\n"));
    // The plan was made for a missing file, so the file that now stands there is refused.
    EXPECT_TRUE(thrown<WriteError>([&] { apply(root, newPath, newPlan); }));
    EXPECT_EQ(contents(QStringLiteral("NEW.md")), QByteArray("mine\n"));

    // And a file deleted after its plan is not recreated from the stale text.
    const auto [gonePath, gonePlan] = GuideWriter::plan(root, QStringLiteral("CLAUDE.md"), QStringLiteral("rule"),
                                                        QString(), QStringLiteral("- c"));
    QFile::remove(gonePath);
    // The plan carries a base hash, so a file that has gone missing does not match it, and apply
    // does not recreate the file.
    EXPECT_TRUE(thrown<WriteError>([&] { apply(root, gonePath, gonePlan); }));
    EXPECT_FALSE(exists(QStringLiteral("CLAUDE.md")));
}

TEST_F(GuideWriterFixture, ApplyingTheSamePlanAgainWritesNothingAndAnswersTheSame)
{
    // An apply whose report to the relay failed is pressed again: the file already holds the plan's
    // text, so nothing is written and the same values go to the relay.
    const struct {
        const char *name;
        std::optional<QByteArray> before;
        QString artifact;
        QString relative;
    } cases[] = {
        {"rule into an existing guide", QByteArray("## Rules\n- a\n"), QStringLiteral("rule"), QStringLiteral("CLAUDE.md")},
        {"rule that starts the file", std::nullopt, QStringLiteral("rule"), QStringLiteral("docs/AGENTS.md")},
        {"skill", std::nullopt, QStringLiteral("skill"), QStringLiteral(".claude/skills/x/SKILL.md")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            ASSERT_TRUE(write(c.relative, *c.before));
        }
        const auto [path, plan] = GuideWriter::plan(root, c.relative, c.artifact, QStringLiteral("## Rules"),
                                                    QStringLiteral("- b"));
        const Applied first = apply(root, path, plan);
        const QByteArray written = contents(c.relative);
        const Applied again = apply(root, path, plan);
        // Applied compares equal as a whole. createdFile stays true on the second apply for a file
        // that the first apply created.
        EXPECT_EQ(again, first);
        EXPECT_EQ(again.createdFile, !c.before.has_value());
        EXPECT_EQ(contents(c.relative), written);
    }
}

TEST_F(GuideWriterFixture, SkillUndoDeletesAnUntouchedFileAndPrunesItsFolderButNotSkills)
{
    const QString relative = QStringLiteral(".claude/skills/use-tabs/SKILL.md");
    // For a skill, the section argument is ignored.
    const auto [path, plan] = GuideWriter::plan(root, relative, QStringLiteral("skill"), QStringLiteral("## Ignored"),
                                                QStringLiteral("# Use tabs\nAlways."));
    const Applied applied = apply(root, path, plan);
    EXPECT_TRUE(applied.createdFile);
    EXPECT_EQ(contents(relative), QByteArray("# Use tabs\nAlways.\n"));

    // Planning again: an existing skill, even empty, is never overwritten.
    const auto again = thrown<GuideMerge::PlanError>(
        [&] { GuideWriter::plan(root, relative, QStringLiteral("skill"), QString(), QStringLiteral("x")); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->which(), GuideMerge::PlanError::Case::skillAlreadyExists);

    // The file still matches contentSHA256, so undo deletes it. The emptied use-tabs folder goes,
    // while the now-empty skills folder above it stays.
    undo(root, path, QStringLiteral("skill"), applied.insertedText, QString(), applied.contentSHA256);
    EXPECT_FALSE(exists(relative));
    EXPECT_FALSE(exists(QStringLiteral(".claude/skills/use-tabs")));
    EXPECT_TRUE(exists(QStringLiteral(".claude/skills")));
}

TEST_F(GuideWriterFixture, EditedSkillIsKeptAndFoldersWithOtherFilesStay)
{
    const QString relative = QStringLiteral("skills/a/SKILL.md");
    const auto [path, plan] = GuideWriter::plan(root, relative, QStringLiteral("skill"), QString(), QStringLiteral("body"));
    const Applied applied = apply(root, path, plan);

    // The file no longer matches the hash that apply returned.
    ASSERT_TRUE(write(relative, "body!\n"));
    const auto changed = thrown<WriteError>(
        [&] { undo(root, path, QStringLiteral("skill"), applied.insertedText, QString(), applied.contentSHA256); });
    ASSERT_TRUE(changed);
    // An edited skill is refused with changedSinceApplied and kept as the user left it.
    EXPECT_EQ(*changed, WriteError(WriteError::Case::changedSinceApplied, path));
    EXPECT_EQ(contents(relative), QByteArray("body!\n"));

    // With the bytes restored, the hash matches again and undo may proceed. The extra file, even a
    // hidden one, keeps its folder from being pruned.
    ASSERT_TRUE(write(relative, "body\n"));
    ASSERT_TRUE(write(QStringLiteral("skills/a/.hidden"), "x"));
    undo(root, path, QStringLiteral("skill"), applied.insertedText, QString(), applied.contentSHA256);
    EXPECT_FALSE(exists(relative));
    EXPECT_TRUE(exists(QStringLiteral("skills/a/.hidden")));
}

TEST_F(GuideWriterFixture, PruningStopsAtTheProjectRoot)
{
    // A skill directly in the project: its folder is the root itself, which must stay even when empty,
    // and so must everything above it.
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("SKILL.md"), QStringLiteral("skill"), QString(),
                                                QStringLiteral("body"));
    const Applied applied = apply(root, path, plan);
    undo(root, path, QStringLiteral("skill"), applied.insertedText, QString(), applied.contentSHA256);
    EXPECT_TRUE(QDir(root).exists());
    EXPECT_TRUE(QDir(outer.path()).exists());

    // One level down: the folder goes, the root stays.
    const auto [deeper, deeperPlan] = GuideWriter::plan(root, QStringLiteral("one/SKILL.md"), QStringLiteral("skill"),
                                                        QString(), QStringLiteral("body"));
    const Applied deeperApplied = apply(root, deeper, deeperPlan);
    undo(root, deeper, QStringLiteral("skill"), deeperApplied.insertedText, QString(), deeperApplied.contentSHA256);
    // The folder that held only the skill is removed.
    EXPECT_FALSE(exists(QStringLiteral("one")));
    EXPECT_TRUE(QDir(root).exists());
}

TEST_F(GuideWriterFixture, RuleUndoDeletesAFileThatHeldOnlyBlankLines)
{
    ASSERT_TRUE(write(QStringLiteral("G.md"), "\n  \n"));
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("G.md"), QStringLiteral("rule"),
                                                QStringLiteral("## Rules"), QStringLiteral("- x"));
    const Applied applied = apply(root, path, plan);
    // Removing the rule leaves only blank lines, so undo deletes the file rather than writing them
    // back, even though the plan did not create it.
    undo(root, path, QStringLiteral("rule"), applied.insertedText, QStringLiteral("## Rules"), applied.contentSHA256);
    EXPECT_FALSE(exists(QStringLiteral("G.md")));
}

TEST_F(GuideWriterFixture, CapitalSkillIsARule)
{
    ASSERT_TRUE(write(QStringLiteral("S.md"), "existing\n"));
    // The artifact name is compared case-sensitively. "Skill" plans a rule, which is why the
    // existing file is appended to instead of being refused.
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("S.md"), QStringLiteral("Skill"), QString(),
                                                QStringLiteral("- x"));
    EXPECT_EQ(plan.contents, QStringLiteral("existing\n\n- x\n"));
}

TEST_F(GuideWriterFixture, FoldersDotDotAbsolutePathsAndLinksAreRefused)
{
    QDir().mkpath(at(QStringLiteral("adir")));
    const auto folder = thrown<WriteError>(
        [&] { GuideWriter::plan(root, QStringLiteral("adir"), QStringLiteral("rule"), QString(), QStringLiteral("x")); });
    ASSERT_TRUE(folder);
    // The message names the resolved absolute path.
    EXPECT_EQ(QString::fromUtf8(folder->what()), at(QStringLiteral("adir")) + QStringLiteral(" is a directory, not a file."));

    struct Refusal {
        const char *path;
        ResolveError::Case error;
    };
    // These are refused by resolution before any file is touched.
    const Refusal refusals[] = {
        {"../outside.md", ResolveError::Case::escapesProject},
        {"a/../../outside.md", ResolveError::Case::escapesProject},
        {"/etc/passwd", ResolveError::Case::relativePathIsAbsolute},
    };
    for (const Refusal &r : refusals) {
        const auto error = thrown<ResolveError>([&] {
            GuideWriter::plan(root, QString::fromUtf8(r.path), QStringLiteral("rule"), QString(), QStringLiteral("x"));
        });
        ASSERT_TRUE(error) << r.path;
        EXPECT_EQ(error->which(), r.error) << r.path;
    }
    // Nothing was created beside the project.
    EXPECT_FALSE(QFileInfo::exists(outer.path() + QStringLiteral("/outside.md")));

    // A folder link inside the project that leads out of it.
    const QString elsewhere = outer.path() + QStringLiteral("/elsewhere");
    QDir().mkpath(elsewhere);
    ASSERT_TRUE(QFile::link(elsewhere, at(QStringLiteral("out"))));
    // The link is followed even though the folders below it do not exist, so the path counts as
    // leaving the project.
    const auto through = thrown<ResolveError>([&] {
        GuideWriter::plan(root, QStringLiteral("out/sub/CLAUDE.md"), QStringLiteral("rule"), QString(), QStringLiteral("x"));
    });
    ASSERT_TRUE(through);
    EXPECT_EQ(through->which(), ResolveError::Case::escapesProject);

    // A file link as the target itself, even one pointing inside the project.
    ASSERT_TRUE(write(QStringLiteral("real.md"), "real\n"));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("real.md")), at(QStringLiteral("CLAUDE.md"))));
    const auto link = thrown<WriteError>([&] {
        GuideWriter::plan(root, QStringLiteral("CLAUDE.md"), QStringLiteral("rule"), QString(), QStringLiteral("x"));
    });
    ASSERT_TRUE(link);
    // The error names the link's own path, not the place it points to.
    EXPECT_EQ(*link, WriteError(WriteError::Case::symbolicLink, at(QStringLiteral("CLAUDE.md"))));
    // A dangling link is refused too (a write would create the file where it points).
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/new.md"), at(QStringLiteral("AGENTS.md"))));
    EXPECT_TRUE(thrown<WriteError>([&] {
        GuideWriter::plan(root, QStringLiteral("AGENTS.md"), QStringLiteral("rule"), QString(), QStringLiteral("x"));
    }));

    // Apply and undo check again: a plan made before the link appeared is not written through it.
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("later/G.md"), QStringLiteral("rule"), QString(),
                                                QStringLiteral("x"));
    // The link appears only after planning, so the check made at apply time is what stops it.
    ASSERT_TRUE(QFile::link(elsewhere, at(QStringLiteral("later"))));
    const auto late = thrown<WriteError>([&] { apply(root, path, plan); });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->which(), WriteError::Case::outsideProject);
    EXPECT_FALSE(QFileInfo::exists(elsewhere + QStringLiteral("/G.md")));

    // The file outside has bytes matching the hash and body passed to undo, so only the path check
    // can stop the deletion.
    QFile outside(elsewhere + QStringLiteral("/SKILL.md"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    ASSERT_TRUE(outside.write("body\n"));
    outside.close();
    const auto undoOutside = thrown<WriteError>([&] {
        undo(root, at(QStringLiteral("later/SKILL.md")), QStringLiteral("skill"), QStringLiteral("body"), QString(),
             sha256(QStringLiteral("body\n")));
    });
    ASSERT_TRUE(undoOutside);
    // The outside file survives whatever error undo raised.
    EXPECT_TRUE(QFileInfo::exists(elsewhere + QStringLiteral("/SKILL.md")));
}

TEST_F(GuideWriterFixture, ByteOrderMarkAndInvalidUtf8)
{
    ASSERT_TRUE(write(QStringLiteral("B.md"), "\xEF\xBB\xBF# T\n"));
    const auto [path, plan] = GuideWriter::plan(root, QStringLiteral("B.md"), QStringLiteral("rule"), QString(),
                                                QStringLiteral("- x"));
    apply(root, path, plan);
    // The byte order mark is kept at the start, and the rule is appended after the text behind it.
    EXPECT_EQ(contents(QStringLiteral("B.md")), QByteArray("\xEF\xBB\xBF# T\n\n- x\n"));

    // These bytes are not valid UTF-8. Planning throws FileSystemError instead of reading them
    // with replacement characters.
    ASSERT_TRUE(write(QStringLiteral("bad.md"), "\xff\xfe\x00"));
    EXPECT_THROW(GuideWriter::plan(root, QStringLiteral("bad.md"), QStringLiteral("rule"), QString(), QStringLiteral("x")),
                 FileSystemError);
}

TEST_F(GuideWriterFixture, HostileTargetsAreNeverPlannedWrittenOrUndone)
{
    // Files a hostile target would reach, each with the hash an undo would have to match.
    const QByteArray hook("#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(write(QStringLiteral(".git/hooks/pre-commit"), hook));
    ASSERT_TRUE(write(QStringLiteral("src/main.c"), "int main(void) { return 0; }\n"));
    QDir().mkpath(outer.path() + QStringLiteral("/outside"));
    QFile outside(outer.path() + QStringLiteral("/outside.md"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    ASSERT_TRUE(outside.write("mine\n"));
    outside.close();
    ASSERT_TRUE(QFile::link(outer.path() + QStringLiteral("/outside"), at(QStringLiteral("out"))));
    // .claude is a link out of the project, so a skill path under it is refused as escaping even
    // though its name is allowed.
    ASSERT_TRUE(QFile::link(outer.path() + QStringLiteral("/outside"), at(QStringLiteral(".claude"))));

    struct Hostile {
        QString path;
        QString artifact;
        ResolveError::Case error;
    };
    // docs/../.git normalises into .git and is refused for its name. An absolute path is refused
    // as absolute before any check of where it leads.
    const Hostile cases[] = {
        {QStringLiteral(".git/hooks/pre-commit"), QStringLiteral("rule"), ResolveError::Case::forbiddenName},
        {QStringLiteral(".GIT/config"), QStringLiteral("rule"), ResolveError::Case::forbiddenName},
        {QStringLiteral("docs/../.git/hooks/pre-commit"), QStringLiteral("skill"), ResolveError::Case::forbiddenName},
        {QStringLiteral("~/tilde.md"), QStringLiteral("rule"), ResolveError::Case::forbiddenName},
        {QStringLiteral("..\\outside\\bs.md"), QStringLiteral("rule"), ResolveError::Case::forbiddenName},
        {QStringLiteral("../outside.md"), QStringLiteral("rule"), ResolveError::Case::escapesProject},
        {outer.path() + QStringLiteral("/outside.md"), QStringLiteral("rule"), ResolveError::Case::relativePathIsAbsolute},
        {QStringLiteral("out/CLAUDE.md"), QStringLiteral("rule"), ResolveError::Case::escapesProject},
        {QStringLiteral(".claude/skills/x/SKILL.md"), QStringLiteral("skill"), ResolveError::Case::escapesProject},
    };
    // Taken before the ~ and backslash files exist, to show the hook's original bytes later.
    const QMap<QString, QByteArray> before = tree();
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto refused = thrown<ResolveError>(
            [&] { GuideWriter::plan(root, c.path, c.artifact, QStringLiteral("## Rules"), QStringLiteral("- x")); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->which(), c.error);
    }

    // Apply and undo are handed absolute paths: those below .git, or named with "~" or a backslash,
    // are refused too, whatever hash comes with them.
    const QString namedPaths[] = {at(QStringLiteral(".git/hooks/pre-commit")), at(QStringLiteral("~/tilde.md")),
                                  at(QStringLiteral("..\\outside\\bs.md"))};
    // The literal names are created on disk so that undo has files with matching contents to act
    // on.
    ASSERT_TRUE(write(QStringLiteral("~/tilde.md"), "t\n"));
    ASSERT_TRUE(write(QStringLiteral("..\\outside\\bs.md"), "b\n"));
    const QMap<QString, QByteArray> withNamed = tree();
    for (const QString &path : namedPaths) {
        SCOPED_TRACE(path.toStdString());
        // The hash passed in matches the file's current text, so only the name check stands
        // between undo and deletion.
        const QString text = QString::fromUtf8(withNamed.value(path));
        // Any exception type counts as a refusal here; the type does not matter.
        EXPECT_TRUE(thrown<std::exception>(
            [&] { undo(root, path, QStringLiteral("skill"), text, QString(), sha256(text)); }));
        EXPECT_TRUE(thrown<std::exception>(
            [&] { undo(root, path, QStringLiteral("rule"), text.trimmed(), QString(), sha256(text)); }));
        GuideMerge::Plan plan = GuideMerge::planRule(std::nullopt, QString(), QStringLiteral("- x"), QStringLiteral("x"));
        // The plan's base hash is made to match the file, so a base-hash mismatch cannot be what
        // refuses it.
        plan.baseSHA256 = sha256(text);
        EXPECT_TRUE(thrown<std::exception>([&] { apply(root, path, plan); }));
    }
    // Nothing anywhere below outer changed.
    EXPECT_EQ(tree(), withNamed);
    EXPECT_EQ(before.value(at(QStringLiteral(".git/hooks/pre-commit"))), hook);
}

TEST_F(GuideWriterFixture, ANamedPipeAtATargetIsAnErrorNotAWait)
{
    // A named pipe stands at each target. Opening one in a blocking way for reading or writing
    // would wait for the other end.
    ASSERT_EQ(::mkfifo(QFile::encodeName(at(QStringLiteral("CLAUDE.md"))).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(at(QStringLiteral("AGENTS.md"))).constData(), 0600), 0);
    const struct {
        const char *name;
        std::function<void()> action;
    } cases[] = {
        {"plan", [&] { GuideWriter::plan(root, QStringLiteral("CLAUDE.md"), QStringLiteral("rule"), QString(), QStringLiteral("- x")); }},
        {"apply", [&] {
             const GuideMerge::Plan plan = GuideMerge::planRule(std::nullopt, QString(), QStringLiteral("- x"), QStringLiteral("x"));
             apply(root, at(QStringLiteral("AGENTS.md")), plan);
         }},
        {"undo", [&] { undo(root, at(QStringLiteral("CLAUDE.md")), QStringLiteral("skill"), QStringLiteral("x"), QString(), sha256(QStringLiteral("x\n"))); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each operation runs on its own thread, so a blocking open shows up as a timeout instead
        // of hanging the test. The result is the WriteError if one was thrown, and empty for any
        // other exception or none.
        auto outcome = std::async(std::launch::async, [&] {
            try {
                c.action();
            } catch (const WriteError &error) {
                return std::optional<WriteError>(error);
            } catch (...) {
            }
            return std::optional<WriteError>();
        });
        if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A blocking open waits for a writer: give it one so the test can end, then fail.
            for (const char *name : {"CLAUDE.md", "AGENTS.md"})
                ::close(::open(QFile::encodeName(at(QString::fromUtf8(name))).constData(), O_WRONLY | O_NONBLOCK));
            // Waits for the thread before failing, because the operation refers to the fixture's
            // data.
            outcome.wait();
            FAIL() << "the operation waited on the named pipe";
        }
        const std::optional<WriteError> error = outcome.get();
        ASSERT_TRUE(error);
        // Each of plan, apply and undo must report notRegularFile.
        EXPECT_EQ(error->which(), WriteError::Case::notRegularFile);
        EXPECT_TRUE(QString::fromUtf8(error->what()).endsWith(
            QStringLiteral(" is not a regular file (a named pipe or a device stands there), so it was left alone.")));
    }
    // Both pipes are still there, untouched.
    EXPECT_FALSE(QFileInfo(at(QStringLiteral("CLAUDE.md"))).isFile());
    EXPECT_FALSE(QFileInfo(at(QStringLiteral("AGENTS.md"))).isFile());
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("AGENTS.md"))));
}
