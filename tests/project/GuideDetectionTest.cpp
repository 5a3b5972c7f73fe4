// Guide detection against real files: sizes at and over the cap, encodings, links inside and
// outside the project, FIFOs and folders named like guides.

#include "project/GuideDetection.h"
#include "support/FileTree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>

namespace {

using testing_support::writeFile;

::testing::AssertionResult link(const QString &target, const QString &at)
{
    QDir().mkpath(QFileInfo(at).absolutePath());
    if (QFile::link(target, at))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no link at " << at.toStdString();
}

struct Folders {
    QString root;      // the project
    QString outside;   // a folder next to it, outside the project
};

struct Case {
    const char *name;
    QString guidePath;   // where the guide is looked for
    std::function<void(const Folders &)> setUp;
    std::optional<QByteArray> expected;   // the content listed, or not listed
};

} // namespace

TEST(GuideDetection, OneFileOfEachKindIsListedOrLeftOut)
{
    const QByteArray atCap(GuideDetection::kSizeCap, 'a');
    const QByteArray overCap(GuideDetection::kSizeCap + 1, 'a');
    const QByteArray secret("-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    const QList<Case> cases{
        {"exactly the cap", "AGENTS.md",
         [&](const Folders &f) { ASSERT_TRUE(writeFile(f.root + "/AGENTS.md", atCap)); }, atCap},
        {"one byte over the cap", "AGENTS.md",
         [&](const Folders &f) { ASSERT_TRUE(writeFile(f.root + "/AGENTS.md", overCap)); }, std::nullopt},
        {"invalid UTF-8", "CLAUDE.md",
         [](const Folders &f) { ASSERT_TRUE(writeFile(f.root + "/CLAUDE.md", QByteArray("ok \xff\xfe bad"))); },
         std::nullopt},
        {"a truncated UTF-8 sequence at the end", "CLAUDE.md",
         [](const Folders &f) { ASSERT_TRUE(writeFile(f.root + "/CLAUDE.md", QByteArray("caf\xc3"))); }, std::nullopt},
        {"empty", "README.md", [](const Folders &f) { ASSERT_TRUE(writeFile(f.root + "/README.md", {})); },
         std::nullopt},
        {"only white space", "README.md",
         [](const Folders &f) { ASSERT_TRUE(writeFile(f.root + "/README.md", " \n\n ")); }, QByteArray(" \n\n ")},
        {"a link to a file inside the project", "AGENTS.md",
         [](const Folders &f) {
             ASSERT_TRUE(writeFile(f.root + "/notes/agents.txt", "linked text"));
             ASSERT_TRUE(link(f.root + "/notes/agents.txt", f.root + "/AGENTS.md"));
         },
         QByteArray("linked text")},
        {"a relative link inside the project", "docs/architecture.md",
         [](const Folders &f) {
             ASSERT_TRUE(writeFile(f.root + "/ARCH.md", "arch"));
             ASSERT_TRUE(link("../ARCH.md", f.root + "/docs/architecture.md"));
         },
         QByteArray("arch")},
        {"a link to a private key outside the project", "CLAUDE.md",
         [&](const Folders &f) {
             ASSERT_TRUE(writeFile(f.outside + "/id_ed25519", secret));
             ASSERT_TRUE(link(f.outside + "/id_ed25519", f.root + "/CLAUDE.md"));
         },
         std::nullopt},
        {"a link to /dev/zero", "README", [](const Folders &f) { ASSERT_TRUE(link("/dev/zero", f.root + "/README")); },
         std::nullopt},
        {"a FIFO", "README",
         [](const Folders &f) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(f.root + "/README").constData(), 0600), 0);
         },
         std::nullopt},
        {"a link to a FIFO inside the project", "README.md",
         [](const Folders &f) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(f.root + "/pipe").constData(), 0600), 0);
             ASSERT_TRUE(link(f.root + "/pipe", f.root + "/README.md"));
         },
         std::nullopt},
        {"a folder named like a guide", "README", [](const Folders &f) { QDir().mkpath(f.root + "/README"); },
         std::nullopt},
        {"a guide folder that is a link outside the project", ".github/copilot-instructions.md",
         [&](const Folders &f) {
             ASSERT_TRUE(writeFile(f.outside + "/gh/copilot-instructions.md", "outside"));
             ASSERT_TRUE(link(f.outside + "/gh", f.root + "/.github"));
         },
         std::nullopt},
        {"a small link to a file over the cap inside the project", "AGENTS.md",
         [&](const Folders &f) {
             ASSERT_TRUE(writeFile(f.root + "/big.md", overCap));
             ASSERT_TRUE(link(f.root + "/big.md", f.root + "/AGENTS.md"));
         },
         std::nullopt},
        {"a dangling link", "AGENTS.md",
         [](const Folders &f) { ASSERT_TRUE(link(f.root + "/missing.md", f.root + "/AGENTS.md")); }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir base;
        ASSERT_TRUE(base.isValid());
        const Folders folders{base.path() + "/project", base.path() + "/outside"};
        QDir().mkpath(folders.root);
        QDir().mkpath(folders.outside);
        ASSERT_NO_FATAL_FAILURE(c.setUp(folders));
        const QList<LocalGuide> guides = GuideDetection::detectGuides(folders.root);
        if (!c.expected) {
            EXPECT_TRUE(guides.isEmpty()) << qPrintable(guides.value(0).relativePath);
            continue;
        }
        ASSERT_EQ(guides.size(), 1);
        EXPECT_EQ(guides[0].relativePath, c.guidePath);
        EXPECT_EQ(guides[0].content, QString::fromUtf8(*c.expected));
    }
}

TEST(GuideDetection, ListsInTheFixedOrderWithUserPerceivedCharacters)
{
    QTemporaryDir base;
    const QString root = base.path();
    ASSERT_TRUE(writeFile(root + "/docs/roadmap.md", "roadmap"));
    ASSERT_TRUE(writeFile(root + "/README", "plain readme"));
    ASSERT_TRUE(writeFile(root + "/README.md", "markdown readme"));
    // Four accented letters, each a letter and a combining mark: 4 characters, 8 code points.
    ASSERT_TRUE(writeFile(root + "/AGENTS.md", QString::fromUtf8("e\u0301a\u0301o\u0301u\u0301").toUtf8()));
    ASSERT_TRUE(writeFile(root + "/.github/copilot-instructions.md", "copilot"));
    const QList<LocalGuide> guides = GuideDetection::detectGuides(root);
    QStringList paths;
    for (const LocalGuide &guide : guides)
        paths << guide.relativePath;
    EXPECT_EQ(paths, (QStringList{"AGENTS.md", "README.md", "README", ".github/copilot-instructions.md",
                                  "docs/roadmap.md"}));
    EXPECT_EQ(guides[0].characterCount, 4);
    EXPECT_EQ(guides[0].content.size(), 8);
    EXPECT_EQ(guides[2].characterCount, 12);
}

TEST(GuideDetection, AProjectRootThatIsALinkIsFollowed)
{
    QTemporaryDir base;
    ASSERT_TRUE(writeFile(base.path() + "/real/AGENTS.md", "agents"));
    ASSERT_TRUE(link(base.path() + "/real", base.path() + "/alias"));
    const QList<LocalGuide> guides = GuideDetection::detectGuides(base.path() + "/alias");
    ASSERT_EQ(guides.size(), 1);
    EXPECT_EQ(guides[0].content, "agents");
}

TEST(GuideDetection, AMissingRootListsNothing)
{
    EXPECT_TRUE(GuideDetection::detectGuides(QStringLiteral("/nonexistent/orvanta/project")).isEmpty());
    EXPECT_TRUE(GuideDetection::detectGuides(QString()).isEmpty());
}

TEST(GuideDetection, ImproveWritesOnlyTheGuidesAndSkillsItKnows)
{
    const struct {
        const char *path;
        const char *artifact;
        bool allowed;
    } cases[] = {
        {"CLAUDE.md", "rule", true},
        {"AGENTS.md", "rule", true},
        {".github/copilot-instructions.md", "rule", true},
        {"docs/roadmap.md", "Skill", true},   // only "skill" is a skill
        {".claude/skills/use-tabs/SKILL.md", "skill", true},
        {".claude/skills/v1.2_x/SKILL.md", "skill", true},
        {"src/main.c", "skill", false},
        {"src/main.c", "rule", false},
        {"CLAUDE.md", "skill", false},
        {".claude/skills/use-tabs/SKILL.md", "rule", false},
        {".git/hooks/pre-commit", "rule", false},
        {".claude/skills/../../.git/hooks/pre-commit", "skill", false},
        {".claude/skills/../x/SKILL.md", "skill", false},
        {".claude/skills/./SKILL.md", "skill", false},
        {".claude/skills/.hidden/SKILL.md", "skill", false},
        {".claude/skills/a/b/SKILL.md", "skill", false},
        {".claude/skills//SKILL.md", "skill", false},
        {".claude/skills/a\\b/SKILL.md", "skill", false},
        {".claude/skills/~x/SKILL.md", "skill", false},
        {"~/tilde.md", "rule", false},
        {"..\\outside\\bs.md", "rule", false},
        {"../outside.md", "rule", false},
        {"/etc/passwd", "rule", false},
        {"./CLAUDE.md", "rule", false},
        {"claude.md", "rule", false},
        {"", "rule", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GuideDetection::isImproveTarget(QString::fromUtf8(c.path), QString::fromUtf8(c.artifact)), c.allowed)
            << c.path << " as " << c.artifact;
    }
}
