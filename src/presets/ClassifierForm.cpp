/*
 * Turns a stored usage classifier into editable form state and back into a request body, and
 * formats the lines a classifier card shows. make fills the form from the classifier, or with two
 * default dimensions when there is none. joinValues and splitValues undo each other over the
 * values field, so a value holding a comma or backslash survives an edit. buildClassifierInput
 * trims and splits the fields, then gives the one requiredMessage for any rule that fails.
 */
#include "presets/ClassifierForm.h"

#include "routing/Numbers.h"

namespace presets {

ClassifierForm ClassifierForm::make(const std::optional<UsageClassifier> &classifier, const QList<QString> &modelIDs)
{
    ClassifierForm form;
    if (classifier) {
        form.name = classifier->name;
        form.model = classifier->model;
        form.samplingRate = classifier->sampling_rate;
        form.prompt = classifier->prompt;
        form.active = classifier->active;
        for (const ClassifierDimension &dimension : classifier->dimensions)
            form.dimensions << DimensionRow{QUuid::createUuid(), dimension.key, dimension.label,
                                            joinValues(dimension.values)};
        return form;
    }
    form.name = QStringLiteral("Agent complexity");
    // With no model ids the default model stays empty.
    form.model = modelIDs.isEmpty() ? QString() : modelIDs.first();
    form.prompt = QStringLiteral("Classify the work being requested, not the person asking.");
    form.dimensions = {
        DimensionRow{QUuid::createUuid(), QStringLiteral("difficulty_tier"), QStringLiteral("Difficulty"),
                     QStringLiteral("trivial, standard, expert")},
        DimensionRow{QUuid::createUuid(), QStringLiteral("task_family"), QStringLiteral("Task family"),
                     QStringLiteral("coding, analysis, planning, research")},
    };
    return form;
}

QString joinValues(const QList<QString> &values)
{
    QList<QString> escaped;
    // The value is a copy, so the caller's list is untouched. Backslashes are doubled before
    // commas are escaped; the other order would double the backslash of each "\,". Values a,b and
    // c\d give "a\,b, c\\d".
    for (QString value : values)
        escaped << value.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char(','), QStringLiteral("\\,"));
    return escaped.join(QStringLiteral(", "));
}

QList<QString> splitValues(const QString &text)
{
    QList<QString> pieces;
    QString current;
    const auto finish = [&] {
        const QString value = current.trimmed();
        if (!value.isEmpty())
            pieces << value;
        current.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash escapes only a comma or another backslash. Any other backslash, including a
        // trailing one, is kept as written.
        if (c == QLatin1Char('\\') && i + 1 < text.size()
            && (text.at(i + 1) == QLatin1Char(',') || text.at(i + 1) == QLatin1Char('\\'))) {
            current += text.at(++i);
        } else if (c == QLatin1Char(',')) {
            finish();
        } else {
            current += c;
        }
    }
    // This flushes the last piece. Empty text gives an empty list, and "a,,b" gives [a, b],
    // because blank pieces are dropped.
    finish();
    return pieces;
}

ClassifierOutcome buildClassifierInput(const ClassifierForm &form)
{
    ClassifierInput input;
    input.name = form.name.trimmed();
    input.model = form.model;
    input.sampling_rate = form.samplingRate;
    input.prompt = form.prompt.trimmed();
    input.active = form.active;
    for (const DimensionRow &row : form.dimensions)
        input.dimensions << ClassifierDimension{row.key.trimmed().toLower(), row.label.trimmed(), splitValues(row.values)};
    if (input.name.isEmpty() || input.dimensions.isEmpty())
        return {std::nullopt, requiredMessage};
    // A dimension needs two values left after splitting, so "a, ," counts as one and fails.
    for (const ClassifierDimension &dimension : input.dimensions)
        if (dimension.values.size() < 2)
            return {std::nullopt, requiredMessage};
    // Keys are the relay's to judge (an empty or repeated one is refused there, with its reason).
    return {input, QString()};
}

QString samplingLabel(double rate)
{
    return QStringLiteral("sample ") + routing::percent(rate) + QStringLiteral(" of generations");
}

QString summaryLine(const UsageClassifier &classifier)
{
    return classifier.model.toUpper() + QStringLiteral(" · ") + routing::percent(classifier.sampling_rate)
           + QStringLiteral(" SAMPLE · ") + QString::number(classifier.dimensions.size()) + QStringLiteral(" DIMENSIONS");
}

QString countsLine(const UsageClassifier &classifier)
{
    // A state missing from coverage counts as 0.
    const auto count = [&](const char *key) { return QString::number(classifier.coverage.value(QLatin1String(key), 0)); };
    return count("succeeded") + QStringLiteral(" TAGGED · ") + count("pending") + QStringLiteral(" PENDING · ")
           + count("failed") + QStringLiteral(" FAILED");
}

QList<ClassificationActivity> recentRows(const QList<ClassificationActivity> &activity, const QString &classifierId)
{
    QList<ClassificationActivity> rows;
    for (const ClassificationActivity &row : activity) {
        if (row.classifier_id != classifierId)
            continue;
        rows << row;
        // Collection stops at the fifth match, keeping the activity list's order.
        if (rows.size() == 5)
            break;
    }
    return rows;
}

QString activityResult(const ClassificationActivity &row)
{
    if (row.tags.isEmpty())
        return row.error_code.value_or(QStringLiteral("WAITING")).toUpper();
    // QMap is ordered by QString's operator<, which compares UTF-16 code units; for the keys a
    // dimension can have this is code-point order.
    QList<QString> parts;
    for (auto it = row.tags.cbegin(); it != row.tags.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value();
    return parts.join(QStringLiteral(" · ")).toUpper();
}

} // namespace presets
