// The classifier form and card: dimension rules, values with commas, and the card's lines.

#include "presets/ClassifierForm.h"

#include <gtest/gtest.h>

using namespace presets;

namespace {

// Starts from the defaults for a new classifier offered the one model "m", then replaces only the
// name and rows, so each case differs from a passing form in just what it sets.
ClassifierForm withRows(QList<DimensionRow> rows, QString name = QStringLiteral("Complexity"))
{
    ClassifierForm form = ClassifierForm::make(std::nullopt, {QStringLiteral("m")});
    form.name = std::move(name);
    form.dimensions = std::move(rows);
    return form;
}

// Each row gets a fresh UUID, so two rows with equal key and values stay separate entries.
DimensionRow row(const char *key, const char *values, const char *label = "L")
{
    return DimensionRow{QUuid::createUuid(), QString::fromUtf8(key), QString::fromUtf8(label), QString::fromUtf8(values)};
}

} // namespace

TEST(ClassifierDimensions, Validation)
{
    struct Case {
        const char *name;
        ClassifierForm form;
        QString message;   // empty: passes
    };
    // The cases show the rules: a blank name or no rows fails, and empty pieces from comma
    // splitting are dropped (" ,a,," leaves only "a", one value, which fails, while "a,,b" leaves
    // two). Repeated values are kept, and nothing here checks keys.
    const std::vector<Case> cases{
        {"defaults pass", ClassifierForm::make(std::nullopt, {QStringLiteral("m")}), {}},
        {"blank name", withRows({row("k", "a, b")}, QStringLiteral("  \n")), requiredMessage},
        {"no dimensions", withRows({}), requiredMessage},
        {"one value after splitting", withRows({row("k", " ,a,,")}), requiredMessage},
        {"adjacent commas", withRows({row("k", "a,,b")}), {}},
        {"repeated values stay", withRows({row("k", "a, a")}), {}},
        // Keys are left to the relay, which refuses an empty or repeated one itself.
        {"empty key and label pass", withRows({row(" ", "a, b", "")}), {}},
        {"repeated keys pass", withRows({row("k", "a, b"), row(" K ", "c, d")}), {}},
        {"values before keys", withRows({row("", "a")}), requiredMessage},
        {"nine rows kept", withRows(QList<DimensionRow>{row("k1", "a,b"), row("k2", "a,b"), row("k3", "a,b"), row("k4", "a,b"),
                                                        row("k5", "a,b"), row("k6", "a,b"), row("k7", "a,b"), row("k8", "a,b"),
                                                        row("k9", "a,b")}), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ClassifierOutcome outcome = buildClassifierInput(c.form);
        EXPECT_EQ(outcome.error, c.message);
        // An input is produced exactly when no error message is set.
        EXPECT_EQ(outcome.input.has_value(), c.message.isEmpty());
    }
    // This relies on the nine-row case staying last in the table; the loop only shows it passes,
    // while this shows none of the nine rows is dropped.
    const ClassifierOutcome nine = buildClassifierInput(cases.back().form);
    EXPECT_EQ(nine.input->dimensions.size(), 9);
    // Sent as typed: an empty key and label stay empty, and both rows of a repeated key go.
    const ClassifierOutcome blank = buildClassifierInput(withRows({row(" ", "a, b", " ")}));
    ASSERT_TRUE(blank.input);
    EXPECT_EQ(blank.input->dimensions[0].key, QString());
    EXPECT_EQ(blank.input->dimensions[0].label, QString());
    // " K " is trimmed and lowercased to "k", the same key as the first row, and both rows are
    // still sent.
    const ClassifierOutcome twice = buildClassifierInput(withRows({row("k", "a, b"), row(" K ", "c, d")}));
    ASSERT_TRUE(twice.input);
    ASSERT_EQ(twice.input->dimensions.size(), 2);
    EXPECT_EQ(twice.input->dimensions[0].key, QStringLiteral("k"));
    EXPECT_EQ(twice.input->dimensions[1].key, QStringLiteral("k"));
}

TEST(ClassifierDimensions, BodyAndValues)
{
    // Traced: " Name " becomes "Name", and the prompt loses its spaces and newline. " Task Family
    // " becomes "task family" with its inner space kept, the label is trimmed but keeps its case,
    // and " m " passes through untouched.
    ClassifierForm form = withRows({row(" Task Family ", "a,,b", "  Task family ")}, QStringLiteral(" Name "));
    form.prompt = QStringLiteral("  Classify. \n");
    form.model = QStringLiteral(" m ");
    const ClassifierOutcome outcome = buildClassifierInput(form);
    ASSERT_TRUE(outcome.input);
    EXPECT_EQ(outcome.input->name, QStringLiteral("Name"));
    EXPECT_EQ(outcome.input->model, QStringLiteral(" m "));
    EXPECT_EQ(outcome.input->prompt, QStringLiteral("Classify."));
    EXPECT_EQ(outcome.input->dimensions[0].key, QStringLiteral("task family"));
    EXPECT_EQ(outcome.input->dimensions[0].label, QStringLiteral("Task family"));
    EXPECT_EQ(outcome.input->dimensions[0].values, (QList<QString>{QStringLiteral("a"), QStringLiteral("b")}));

    // A value holding a comma survives opening and saving again.
    const QList<QString> values{QStringLiteral("x"), QStringLiteral("analysis, review"), QStringLiteral("back\\slash")};
    // joinValues separates with ", ", yet splitting the joined text returns a value that itself
    // holds ", " and one with a backslash, so splitValues must reverse however joinValues marks
    // those characters.
    EXPECT_EQ(joinValues({QStringLiteral("x"), QStringLiteral("y")}), QStringLiteral("x, y"));
    EXPECT_EQ(splitValues(joinValues(values)), values);
    UsageClassifier stored;
    stored.id = QStringLiteral("c1");
    stored.name = QStringLiteral("Stored");
    stored.model = QStringLiteral("gone-model");
    stored.sampling_rate = 0.29;
    stored.dimensions = {ClassifierDimension{QStringLiteral("k"), QStringLiteral("K"), values}};
    // The stored model is not among the offered ones, yet the reopened form keeps it.
    const ClassifierForm reopened = ClassifierForm::make(stored, {QStringLiteral("other")});
    EXPECT_EQ(reopened.model, QStringLiteral("gone-model"));
    const ClassifierOutcome again = buildClassifierInput(reopened);
    ASSERT_TRUE(again.input);
    EXPECT_EQ(again.input->dimensions[0].values, values);
    // 0.29 * 100 is 28.999999999999996 as a double, and the label reads 28%, so the percent is
    // truncated, not rounded.
    EXPECT_EQ(samplingLabel(0.29), QStringLiteral("sample 28% of generations"));
}

TEST(ClassifierCard, LinesAndRecentRows)
{
    UsageClassifier c;
    c.id = QStringLiteral("c1");
    c.model = QStringLiteral("m-small");
    c.sampling_rate = 0.25;
    c.dimensions = {ClassifierDimension{}, ClassifierDimension{}};
    EXPECT_EQ(summaryLine(c), QStringLiteral("M-SMALL · 25% SAMPLE · 2 DIMENSIONS"));
    EXPECT_EQ(countsLine(c), QStringLiteral("0 TAGGED · 0 PENDING · 0 FAILED"));
    // Only "succeeded" counts as TAGGED; the 3 "skipped" show in no count, and missing statuses
    // read 0.
    c.coverage = {{QStringLiteral("succeeded"), 12}, {QStringLiteral("skipped"), 3}};
    EXPECT_EQ(countsLine(c), QStringLiteral("12 TAGGED · 0 PENDING · 0 FAILED"));
    // 0.57 gives 56% by the same truncation, and 1e300 shows the largest signed 64-bit value, so a
    // huge rate is capped there.
    for (const auto &[rate, percent] : std::vector<std::pair<double, const char *>>{
             {0.29, "28%"}, {0.57, "56%"}, {0.5, "50%"}, {1.0, "100%"}, {0.0, "0%"}, {1e300, "9223372036854775807%"}}) {
        c.sampling_rate = rate;
        EXPECT_TRUE(summaryLine(c).contains(QString::fromLatin1(percent) + QStringLiteral(" SAMPLE"))) << rate;
    }

    QList<ClassificationActivity> activity;
    // Rows 1 and 5 belong to "other"; of the seven "c1" rows (0, 2, 3, 4, 6, 7, 8) only the first
    // five come back, in input order.
    for (int i = 0; i < 9; ++i) {
        ClassificationActivity a;
        a.id = QString::number(i);
        a.classifier_id = i % 4 == 1 ? QStringLiteral("other") : QStringLiteral("c1");
        activity << a;
    }
    QList<QString> ids;
    for (const ClassificationActivity &a : recentRows(activity, QStringLiteral("c1")))
        ids << a.id;
    EXPECT_EQ(ids, (QList<QString>{QStringLiteral("0"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"),
                                   QStringLiteral("6")}));

    ClassificationActivity row;
    // With no error and no tags the result is WAITING, and an error code shows uppercased. Once
    // tags exist they win over the error code and read KEY=VALUE in key order, so difficulty comes
    // before task_family though it was inserted after.
    EXPECT_EQ(activityResult(row), QStringLiteral("WAITING"));
    row.error_code = QStringLiteral("timeout");
    EXPECT_EQ(activityResult(row), QStringLiteral("TIMEOUT"));
    row.tags = {{QStringLiteral("task_family"), QStringLiteral("coding")}, {QStringLiteral("difficulty"), QStringLiteral("expert")}};
    EXPECT_EQ(activityResult(row), QStringLiteral("DIFFICULTY=EXPERT · TASK_FAMILY=CODING"));
}
