#pragma once

// The classifier editor's form (dimension rows held as text), what it becomes on save, and the
// lines a classifier card shows.

#include "relay/ClassifierRecords.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace presets {

struct DimensionRow {
    QUuid id = QUuid::createUuid();
    QString key;
    QString label;
    QString values;   // comma-separated; a comma inside a value is written "\,"
};

struct ClassifierForm {
    QString name;
    QString model;
    double samplingRate = 1.0;
    QString prompt;
    bool active = true;
    QList<DimensionRow> dimensions;

    static ClassifierForm make(const std::optional<UsageClassifier> &classifier, const QList<QString> &modelIDs);
};

inline constexpr int maxDimensions = 8;

/// Values written for the values field: joined with ", ", commas inside a value escaped.
QString joinValues(const QList<QString> &values);
/// The values field read back: split at unescaped commas, trimmed, empty pieces left out.
QList<QString> splitValues(const QString &text);

struct ClassifierOutcome {
    std::optional<ClassifierInput> input;
    QString error;
};
/// Validates the form and builds the body; the first failing rule's message otherwise.
ClassifierOutcome buildClassifierInput(const ClassifierForm &form);

inline const QString requiredMessage = QStringLiteral("Name and dimensions with at least two values are required.");

/// "sample 25% of generations".
QString samplingLabel(double rate);
/// "M-SMALL · 25% SAMPLE · 2 DIMENSIONS".
QString summaryLine(const UsageClassifier &classifier);
/// "12 TAGGED · 0 PENDING · 0 FAILED".
QString countsLine(const UsageClassifier &classifier);
/// The first five activity rows of the classifier, in the list's order.
QList<ClassificationActivity> recentRows(const QList<ClassificationActivity> &activity, const QString &classifierId);
/// The middle of an activity row: the tags by key, or the error code, or "WAITING".
QString activityResult(const ClassificationActivity &row);

} // namespace presets
