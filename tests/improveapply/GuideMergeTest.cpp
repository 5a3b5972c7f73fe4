// GuideMerge as tables: path confinement, headings, blocks, sections, rule and skill plans, undo.

#include "Thrown.h"
#include "improveapply/GuideMerge.h"

#include <gtest/gtest.h>

#include <functional>

using namespace GuideMerge;

namespace {

// Puts a newline after each line, including the last, so text({"a"}) is "a\n" and an empty list
// gives an empty string. Planned contents end in a line break, so expected contents are written
// this way.
QString text(std::initializer_list<const char *> lines)
{
    QString out;
    for (const char *line : lines)
        out += QString::fromUtf8(line) + QLatin1Char('\n');
    return out;
}

// Builds a QStringList from the lines without adding line breaks, for comparing split or searched
// lines.
QStringList list(std::initializer_list<const char *> lines)
{
    QStringList out;
    for (const char *line : lines)
        out << QString::fromUtf8(line);
    return out;
}

} // namespace

// With no existing file, the contents are the heading, one blank line and the body. The hunk
// starts at -0,0 because there are no old lines, and the diff text has no final newline.
TEST(GuideMerge, WorkedExampleIntoAMissingFile)
{
    const Plan plan = planRule(std::nullopt, QStringLiteral("## Rules"), QStringLiteral("- Use tabs."),
                               QStringLiteral("CLAUDE.md"));
    EXPECT_EQ(plan.contents, text({"## Rules", "", "- Use tabs."}));
    EXPECT_EQ(plan.insertedText, QStringLiteral("- Use tabs."));
    EXPECT_TRUE(plan.createsFile);
    EXPECT_FALSE(plan.alreadyPresent);
    EXPECT_FALSE(plan.baseSHA256.has_value());
    EXPECT_EQ(plan.diff, QStringLiteral("--- a/CLAUDE.md\n+++ b/CLAUDE.md\n@@ -0,0 +1,3 @@\n+## Rules\n+\n+- Use tabs."));
}

// The body goes right after the section's last non-blank line, above the blank line before the
// next heading. The hunk spans all 4 old lines and 5 new ones, and baseSHA256 is the hash of the
// text that was read.
TEST(GuideMerge, WorkedExampleIntoAnExistingSection)
{
    const QString existing = text({"## Rules", "- Prefer small commits.", "", "## Other"});
    const Plan plan = planRule(existing, QStringLiteral("## Rules"), QStringLiteral("- Use tabs."),
                               QStringLiteral("CLAUDE.md"));
    EXPECT_EQ(plan.contents, text({"## Rules", "- Prefer small commits.", "- Use tabs.", "", "## Other"}));
    EXPECT_FALSE(plan.createsFile);
    EXPECT_EQ(plan.baseSHA256, sha256Hex(existing));
    EXPECT_EQ(plan.diff, QStringLiteral("--- a/CLAUDE.md\n+++ b/CLAUDE.md\n@@ -1,4 +1,5 @@\n ## Rules\n"
                                        " - Prefer small commits.\n+- Use tabs.\n \n ## Other"));
}

TEST(GuideMerge, ResolveConfinesTargetsToTheProject)
{
    struct Case {
        const char *root;
        const char *path;
        std::optional<ResolveError::Case> error;
        const char *resolved;
    };
    // A root that is blank is reported before the path is looked at, so even an absolute path
    // gives emptyRoot. A path that resolves to the root itself ("", ".", "a/..") counts as
    // escaping, and so does a sibling such as ../p2. Forbidden names are .git in any letter case,
    // a component starting with ~, and any backslash; a ~ inside a name is allowed. The root is
    // trimmed of white space and its trailing slash, and repeated slashes and . components
    // collapse.
    const Case cases[] = {
        {"   ", "CLAUDE.md", ResolveError::Case::emptyRoot, nullptr},
        {" \n", "/etc/passwd", ResolveError::Case::emptyRoot, nullptr},
        {"/p", "/etc/passwd", ResolveError::Case::relativePathIsAbsolute, nullptr},
        {"/p", "../x", ResolveError::Case::escapesProject, nullptr},
        {"/p", "a/../../x", ResolveError::Case::escapesProject, nullptr},
        {"/p", ".", ResolveError::Case::escapesProject, nullptr},
        {"/p", "a/..", ResolveError::Case::escapesProject, nullptr},
        {"/p", "", ResolveError::Case::escapesProject, nullptr},
        {"/p", "..", ResolveError::Case::escapesProject, nullptr},
        {"/p", "../p2/x", ResolveError::Case::escapesProject, nullptr},
        {"/p", ".git/hooks/pre-commit", ResolveError::Case::forbiddenName, nullptr},
        {"/p", "a/.Git/x", ResolveError::Case::forbiddenName, nullptr},
        {"/p", "~/tilde.md", ResolveError::Case::forbiddenName, nullptr},
        {"/p", "a/~b", ResolveError::Case::forbiddenName, nullptr},
        {"/p", "..\\outside\\bs.md", ResolveError::Case::forbiddenName, nullptr},
        {"/p", "a~b/.gitignore", std::nullopt, "/p/a~b/.gitignore"},
        {"/p", "docs/../AGENTS.md", std::nullopt, "/p/AGENTS.md"},
        {" /p/ ", "a//b/./c.md", std::nullopt, "/p/a/b/c.md"},
        {"/", "x", std::nullopt, "/x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " | " + c.path);
        const QString root = QString::fromUtf8(c.root);
        const QString path = QString::fromUtf8(c.path);
        if (c.error) {
            // thrown is expected to yield the ResolveError that the call raised; an empty result
            // fails the case.
            const auto error = thrown<ResolveError>([&] { resolve(root, path); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->which(), *c.error);
        } else {
            EXPECT_EQ(resolve(root, path), QString::fromUtf8(c.resolved));
        }
    }
}

TEST(GuideMerge, ErrorTexts)
{
    // Each text embeds the path exactly as given, including the leading space in the escape case.
    EXPECT_STREQ(ResolveError(ResolveError::Case::emptyRoot, {}).what(),
                 "No project is selected, so there is nowhere to write this.");
    EXPECT_STREQ(ResolveError(ResolveError::Case::relativePathIsAbsolute, "/x").what(),
                 "/x is an absolute path, and a target must be relative to the project.");
    EXPECT_STREQ(ResolveError(ResolveError::Case::forbiddenName, ".git/x").what(),
                 ".git/x is a place Improve never writes (inside .git, or a name with a backslash or a leading ~).");
    EXPECT_STREQ(ResolveError(ResolveError::Case::escapesProject, " ../x").what(),
                 " ../x would be written outside the project.");
    EXPECT_STREQ(PlanError(PlanError::Case::skillAlreadyExists, "s/SKILL.md").what(),
                 "s/SKILL.md already exists. Skills are never overwritten \u2014 move or delete it first if you want "
                 "this one.");
    EXPECT_STREQ(PlanError(PlanError::Case::emptyBody, {}).what(), "There is nothing to write.");
}

TEST(GuideMerge, SplitLinesAndHeadingLevels)
{
    // Splits on \n only, so a \r stays at the end of its line. One empty piece after a final
    // newline is dropped: "a\n" is one line and "a\n\n" is two.
    EXPECT_EQ(splitLines(QString()), QStringList());
    EXPECT_EQ(splitLines(QStringLiteral("a")), list({"a"}));
    EXPECT_EQ(splitLines(QStringLiteral("a\n")), list({"a"}));
    EXPECT_EQ(splitLines(QStringLiteral("a\n\n")), list({"a", ""}));
    EXPECT_EQ(splitLines(QStringLiteral("a\r\nb")), list({"a\r", "b"}));

    // A heading is one to six # at the start of the line, followed by a space or the end of the
    // line. A tab after the #, no space, seven #, or a # later in the line gives 0.
    const std::pair<const char *, int> levels[] = {
        {"#", 1}, {"## Rules", 2}, {"###### x", 6}, {"####### x", 0}, {"#tag", 0}, {"#\tTitle", 0}, {"", 0}, {"x #", 0},
    };
    for (const auto &[line, level] : levels)
        EXPECT_EQ(headingLevel(QString::fromUtf8(line)), level) << line;
}

TEST(GuideMerge, HeadingAndBlockSearch)
{
    const QStringList lines = list({"  ## Rules  ", "## Rules:", "### Rules", "\t- a  ", "", "- b"});
    // The heading is compared after trimming surrounding white space, and otherwise must match
    // exactly, so "## Rules:" and "### Rules" do not match. An empty heading finds nothing.
    EXPECT_EQ(indexOfHeading(QStringLiteral("## Rules"), lines), 0);
    EXPECT_EQ(indexOfHeading(QString(), lines), std::nullopt);
    EXPECT_EQ(indexOfHeading(QStringLiteral("## Other"), lines), std::nullopt);
    // The no-break space (Zs) is white space; trimming is by these classes, not trimmed()'s.
    EXPECT_EQ(indexOfHeading(QStringLiteral("## Rules"), QStringList{QStringLiteral("\u00a0## Rules\u3000")}), 0);

    // Blocks match line by line after each line is trimmed, blank lines included. The result is
    // the index of the first line of the first match, so "- a" matches "\t- a  " at index 3.
    EXPECT_EQ(indexOfBlock(list({"- a", "", "- b"}), lines), 3);
    EXPECT_EQ(indexOfBlock(list({"- b"}), lines), 5);
    // An empty block, or one longer than the searched lines, finds nothing.
    EXPECT_EQ(indexOfBlock({}, lines), std::nullopt);
    EXPECT_EQ(indexOfBlock(list({"x", "y"}), list({"x"})), std::nullopt);
    EXPECT_EQ(indexOfBlock(list({"- c"}), lines), std::nullopt);
}

TEST(GuideMerge, SectionEnds)
{
    const QStringList lines = list({"## Rules", "a", "### Detail", "b", "## Next", "c", "# Top"});
    // A section ends at the first later heading of the same or a higher level (fewer #), so the
    // ### subsection stays inside it. A section at the last heading ends at the line count.
    EXPECT_EQ(endOfSection(0, lines, QStringLiteral("## Rules")), 4);
    EXPECT_EQ(endOfSection(2, lines, QStringLiteral("### Detail")), 4);
    EXPECT_EQ(endOfSection(4, lines, QStringLiteral("## Next")), 6);
    EXPECT_EQ(endOfSection(6, lines, QStringLiteral("# Top")), 7);
    // A section name that is not a heading runs to the end of the lines, here 7.
    EXPECT_EQ(endOfSection(0, lines, QStringLiteral("Rules")), 7);
}

TEST(GuideMerge, RulePlansAsATable)
{
    struct Case {
        const char *name;
        std::optional<QString> existing;
        const char *section;
        const char *body;
        QString contents;
        bool alreadyPresent;
        bool createsFile;
    };
    // Rules these cases pin down. An empty existing file plans like a missing one. The section and
    // body lose surrounding line breaks but keep their spaces. A missing heading is appended after
    // trailing blank lines are removed, with one blank line on each side. The body goes above a
    // section's trailing blanks, and only the first of two equal headings is used. The block
    // counts as present anywhere in the file. CRLF lines never match, and inserted lines end in
    // LF. Comparison uses NFC forms while the existing text is kept as it was.
    const Case cases[] = {
        {"missing file, no heading", std::nullopt, "", "- x", text({"- x"}), false, true},
        {"empty file counts as new", QString(), "## Rules", "- x", text({"## Rules", "", "- x"}), false, true},
        {"body trimmed of line breaks only", std::nullopt, " ## Rules \n", "\n\n  - x  \r\n",
         text({"## Rules", "", "  - x  "}), false, true},
        {"heading missing: appended after trailing blanks go", text({"# T", "a", "", ""}), "## Rules", "- x",
         text({"# T", "a", "", "## Rules", "", "- x"}), false, false},
        {"empty section: appended without heading", text({"# T", "a"}), "", "- x", text({"# T", "a", "", "- x"}),
         false, false},
        {"no final line break gains one", QStringLiteral("# T\na"), "", "- x", text({"# T", "a", "", "- x"}), false,
         false},
        {"only blank lines", text({"", " "}), "## Rules", "- x", text({"", "## Rules", "", "- x"}), false, false},
        {"block above the section's trailing blanks", text({"## Rules", "- a", "", "", "## Next"}), "## Rules", "- x",
         text({"## Rules", "- a", "- x", "", "", "## Next"}), false, false},
        {"heading with only blank lines", text({"## Rules", "", "## Next"}), "## Rules", "- x",
         text({"## Rules", "- x", "", "## Next"}), false, false},
        {"first of two equal headings", text({"## Rules", "a", "## Rules", "b"}), "## Rules", "- x",
         text({"## Rules", "a", "- x", "## Rules", "b"}), false, false},
        {"subsection stays inside", text({"## Rules", "a", "### Sub", "b", "# Next"}), "## Rules", "- x",
         text({"## Rules", "a", "### Sub", "b", "- x", "# Next"}), false, false},
        {"plain-line section runs to the end", text({"Rules", "a", "", ""}), "Rules", "- x",
         text({"Rules", "a", "- x", "", ""}), false, false},
        {"already present under another heading", text({"## Other", "   - x   ", "## Rules"}), "## Rules", "- x",
         text({"## Other", "   - x   ", "## Rules"}), true, false},
        {"multi-line block already present with other indentation", text({"- a", "\t- b", "", "  - c"}), "",
         "- b\n\n- c", text({"- a", "\t- b", "", "  - c"}), true, false},
        {"trailing white space does not make it new", text({"## Rules", "- x \t"}), "## Rules", "- x",
         text({"## Rules", "- x \t"}), true, false},
        {"CRLF heading never matches; inserted lines end in LF", QStringLiteral("## Rules\r\n- a\r\n"), "## Rules",
         "- x", QStringLiteral("## Rules\r\n- a\r\n\n## Rules\n\n- x\n"), false, false},
        {"CRLF block never matches", QStringLiteral("- x\r\n"), "", "- x", QStringLiteral("- x\r\n\n- x\n"), false,
         false},
        {"NFC: decomposed heading and block match composed ones", QStringLiteral("## Re\u0301gles\n- cafe\u0301\n"),
         "## R\u00e9gles", "- caf\u00e9", QStringLiteral("## Re\u0301gles\n- cafe\u0301\n"), true, false},
        {"NFC: composed heading found from decomposed section", QStringLiteral("## R\u00e9gles\n- a\n"),
         "## Re\u0301gles", "- b", QStringLiteral("## R\u00e9gles\n- a\n- b\n"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Plan plan = planRule(c.existing, QString::fromUtf8(c.section), QString::fromUtf8(c.body),
                                   QStringLiteral("G.md"));
        EXPECT_EQ(plan.contents, c.contents);
        EXPECT_EQ(plan.alreadyPresent, c.alreadyPresent);
        EXPECT_EQ(plan.createsFile, c.createsFile);
        // In every case the diff is empty exactly when the block is already present.
        EXPECT_EQ(plan.diff.isEmpty(), c.alreadyPresent);
        // baseSHA256 is set whenever an existing text was given, even an empty one that counts as
        // a new file.
        EXPECT_EQ(plan.baseSHA256, c.existing ? std::optional<QString>(sha256Hex(*c.existing)) : std::nullopt);
    }
}

TEST(GuideMerge, AppendedHeadingDiffCountsTheAddedLinesButNotTheRemovedBlanks)
{
    const Plan plan = planRule(text({"a", "b", "c", "d", ""}), QStringLiteral("## R"), QStringLiteral("- x"),
                               QStringLiteral("G.md"));
    EXPECT_EQ(plan.diff, QStringLiteral("--- a/G.md\n+++ b/G.md\n@@ -2,3 +2,7 @@\n b\n c\n d\n+\n+## R\n+\n+- x"));
}

TEST(GuideMerge, EmptyBodiesAndSkills)
{
    // A body that is empty after trimming is refused, and a no-break space counts as white space
    // here.
    for (const char *body : {"", "\n\n", " \t\n\u00a0"}) {
        const auto error = thrown<PlanError>([&] {
            planRule(std::nullopt, QStringLiteral("## R"), QString::fromUtf8(body), QStringLiteral("G.md"));
        });
        ASSERT_TRUE(error) << body;
        EXPECT_EQ(*error, PlanError(PlanError::Case::emptyBody, {}));
    }
    // An existing skill file, even empty, wins over the empty-body test.
    const auto exists = thrown<PlanError>([] { planSkill(QString(), QString(), QStringLiteral("s/SKILL.md")); });
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, PlanError(PlanError::Case::skillAlreadyExists, QStringLiteral("s/SKILL.md")));
    // A missing skill file with a blank body still fails.
    EXPECT_TRUE(thrown<PlanError>([] { planSkill(std::nullopt, QStringLiteral("\n"), QStringLiteral("s")); }));

    // A skill's contents are its body trimmed of surrounding blank lines, with one final newline.
    // No section heading is added.
    const Plan skill = planSkill(std::nullopt, QStringLiteral("\n# Skill\nbody\n\n"), QStringLiteral("s/SKILL.md"));
    EXPECT_EQ(skill.contents, text({"# Skill", "body"}));
    EXPECT_EQ(skill.insertedText, QStringLiteral("# Skill\nbody"));
    EXPECT_TRUE(skill.createsFile);
    EXPECT_EQ(skill.diff, QStringLiteral("--- a/s/SKILL.md\n+++ b/s/SKILL.md\n@@ -0,0 +1,2 @@\n+# Skill\n+body"));
}

TEST(GuideMerge, UndoRuleAsATable)
{
    struct Case {
        const char *name;
        QString contents;
        const char *inserted;
        const char *section;
        std::optional<QString> result;
    };
    // undoRule returns the new contents, or an empty string when the file should be deleted, or
    // nullopt when the inserted block is not found. Blocks are found by trimmed lines, so
    // re-indenting does not hide them but editing their text does. A heading left with no other
    // lines is removed along with the blank line after it. Only the first occurrence is removed.
    const Case cases[] = {
        {"file the plan started", text({"## Rules", "", "- x"}), "- x", "## Rules", QString()},
        {"heading stays while it holds other lines", text({"## Rules", "- a", "- x", "", "## Next"}), "- x",
         "## Rules", text({"## Rules", "- a", "", "## Next"})},
        {"only rule under a heading takes the heading", text({"# T", "", "## Rules", "- x", "", "## Next", "b"}),
         "- x", "## Rules", text({"# T", "", "## Next", "b"})},
        {"first of two occurrences", text({"- x", "a", "- x"}), "- x", "", text({"a", "- x"})},
        {"re-indented block is still found", text({"a", "    - x  "}), "- x", "", text({"a"})},
        {"edited block is not found", text({"a", "- x!"}), "- x", "", std::nullopt},
        {"only blank lines before", text({"", "## Rules", "", "- x"}), "- x", "## Rules", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(undoRule(c.contents, QString::fromUtf8(c.inserted), QString::fromUtf8(c.section)), c.result);
    }
}

TEST(GuideMerge, UndoGivesBackWhatPlanningChanged)
{
    // Covers all three planning paths: a section that exists, no section, and a section that has
    // to be appended.
    const QString sections[] = {QStringLiteral("## Rules"), QString(), QStringLiteral("## Missing")};
    const QString existing = text({"# Guide", "", "## Rules", "- keep", "", "## Next", "b"});
    for (const QString &section : sections) {
        SCOPED_TRACE(section.toStdString());
        const Plan plan = planRule(existing, section, QStringLiteral("- new\n- two"), QStringLiteral("G.md"));
        // Undo must give back the original text exactly, including the blank lines that planning
        // removed or added.
        EXPECT_EQ(undoRule(plan.contents, plan.insertedText, section), existing);
    }
}
