/*
 * Usage classifier records as the relay reads and writes them: a tagging dimension, a classifier
 * as listed, the body that creates or updates one, and one classification activity. Each lists its
 * JSON keys through wireFields under the same names as its members. ClassifierInput carries the
 * six editable fields of UsageClassifier under the same keys, leaving out id, coverage and the
 * timestamps. An activity's tags are keyed by ClassifierDimension::key.
 */
#pragma once

// Usage classifier records: relay-side rules that tag sampled generations along fixed dimensions.

#include "relay/WireCodec.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

/// One tagging dimension.
struct ClassifierDimension {
    QString key;   // the key of its entry in an activity's tags
    QString label;
    // The values listed for this dimension, kept in the relay's order.
    QList<QString> values;

    // The id is the key itself, so two dimensions with the same key share an id.
    QString id() const { return key; }

    bool operator==(const ClassifierDimension &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("key", &ClassifierDimension::key),
                               wire::field("label", &ClassifierDimension::label),
                               wire::field("values", &ClassifierDimension::values));
    }
};

struct UsageClassifier {
    QString id;
    QString name;
    QString model;
    double sampling_rate = 0;   // 0 to 1
    QString prompt;
    QList<ClassifierDimension> dimensions;
    bool active = false;
    QMap<QString, qint64> coverage;   // per status ("succeeded", "pending", "failed"); missing means 0
    // created_at and updated_at stay as the relay's text; nothing here parses them.
    QString created_at;
    QString updated_at;

    bool operator==(const UsageClassifier &) const = default;
    // wireFields lists all ten members; a new member needs its entry here to be read or written.
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &UsageClassifier::id), wire::field("name", &UsageClassifier::name),
                               wire::field("model", &UsageClassifier::model),
                               wire::field("sampling_rate", &UsageClassifier::sampling_rate),
                               wire::field("prompt", &UsageClassifier::prompt),
                               wire::field("dimensions", &UsageClassifier::dimensions),
                               wire::field("active", &UsageClassifier::active),
                               wire::field("coverage", &UsageClassifier::coverage),
                               wire::field("created_at", &UsageClassifier::created_at),
                               wire::field("updated_at", &UsageClassifier::updated_at));
    }
};

/// The body of a create or an update.
struct ClassifierInput {
    // Unlike the other records in this file, ClassifierInput declares no operator==.
    QString name;
    QString model;
    double sampling_rate = 0;
    QString prompt;
    QList<ClassifierDimension> dimensions;
    bool active = false;

    // The keys match UsageClassifier's, so a listed classifier's editable fields can be copied
    // into an input one for one.
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("name", &ClassifierInput::name),
                               wire::field("model", &ClassifierInput::model),
                               wire::field("sampling_rate", &ClassifierInput::sampling_rate),
                               wire::field("prompt", &ClassifierInput::prompt),
                               wire::field("dimensions", &ClassifierInput::dimensions),
                               wire::field("active", &ClassifierInput::active));
    }
};

/// One classification of one generation by one classifier.
struct ClassificationActivity {
    QString id;
    QString generation_id;
    QString classifier_id;
    QString classifier_name;   // its name at the time
    QString status;
    QMap<QString, QString> tags;   // dimension key to value; empty while nothing is assigned
    // error_code, model_id and provider are optional members, unlike the plain QString fields
    // around them.
    std::optional<QString> error_code;
    std::optional<QString> model_id;
    std::optional<QString> provider;
    QString created_at;

    // The defaulted comparison covers every member, the tags map and the optional fields included.
    bool operator==(const ClassificationActivity &) const = default;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &ClassificationActivity::id),
                               wire::field("generation_id", &ClassificationActivity::generation_id),
                               wire::field("classifier_id", &ClassificationActivity::classifier_id),
                               wire::field("classifier_name", &ClassificationActivity::classifier_name),
                               wire::field("status", &ClassificationActivity::status),
                               wire::field("tags", &ClassificationActivity::tags),
                               wire::field("error_code", &ClassificationActivity::error_code),
                               wire::field("model_id", &ClassificationActivity::model_id),
                               wire::field("provider", &ClassificationActivity::provider),
                               wire::field("created_at", &ClassificationActivity::created_at));
    }
};
