/*
 * Wire records for connected apps reached through the relay and for project insights: the
 * service's status, the toolkits that can be connected, the user's connections, the link that
 * completes a new connection, and an insights summary with its suggestions. Each lists its JSON
 * keys through wireFields under the same names as its members. None of them declares operator==. A
 * connection names its toolkit by slug, which is also what the toolkit's id() returns.
 */
#pragma once

// Connected apps (proxied by the relay) and project insights.

#include "relay/WireCodec.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

struct ComposioStatus {
    bool configured = false;   // toolkits and connections are worth asking for
    QList<QString> toolkits;
    std::optional<QString> reason;   // why they are not, in the relay's words

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("configured", &ComposioStatus::configured),
                               wire::field("toolkits", &ComposioStatus::toolkits),
                               wire::field("reason", &ComposioStatus::reason));
    }
};

/// One connectable application.
struct ComposioToolkit {
    QString slug;   // sent as "toolkit" when connecting
    QString name;
    QString description;

    // The slug serves as the id, so a connection's toolkit field can be matched against it.
    QString id() const { return slug; }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("slug", &ComposioToolkit::slug), wire::field("name", &ComposioToolkit::name),
                               wire::field("description", &ComposioToolkit::description));
    }
};

/// One of the user's connections.
struct ComposioConnection {
    QString id;
    QString toolkit;   // the slug of the toolkit connected
    QString status;    // "ACTIVE" once connected
    // created_at is optional here, while the other fields are plain texts.
    std::optional<QString> created_at;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &ComposioConnection::id),
                               wire::field("toolkit", &ComposioConnection::toolkit),
                               wire::field("status", &ComposioConnection::status),
                               wire::field("created_at", &ComposioConnection::created_at));
    }
};

/// Where the user completes a new connection.
struct ComposioLink {
    // redirect_url is a plain text, while connected_account_id is optional.
    QString redirect_url;
    std::optional<QString> connected_account_id;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("redirect_url", &ComposioLink::redirect_url),
                               wire::field("connected_account_id", &ComposioLink::connected_account_id));
    }
};

/// One piece of advice.
struct InsightSuggestion {
    QString id;
    QString priority;   // "warning" is drawn differently
    QString title;
    QString detail;
    QString action;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &InsightSuggestion::id),
                               wire::field("priority", &InsightSuggestion::priority),
                               wire::field("title", &InsightSuggestion::title),
                               wire::field("detail", &InsightSuggestion::detail),
                               wire::field("action", &InsightSuggestion::action));
    }
};

struct Insights {
    qint64 terminal_sessions = 0;
    qint64 terminal_events = 0;
    QList<QString> connected_apps;
    // integration_activity and the other count maps are keyed by text.
    QMap<QString, qint64> integration_activity;
    qint64 recent_external_activity = 0;
    qint64 project_count = 0;
    qint64 context_items = 0;
    qint64 preset_count = 0;
    qint64 classifier_count = 0;
    // classification_status holds a count per status text.
    QMap<QString, qint64> classification_status;
    QMap<QString, QMap<QString, qint64>> classification_tags;   // per classifier, count per tag
    qint64 gateway_requests = 0;
    // The only non-integer figure is gateway_spend_usd, a double.
    double gateway_spend_usd = 0;
    QList<InsightSuggestion> suggestions;
    // summary is a single text beside the structured counts.
    QString summary;

    // All fifteen members are listed, each under its own name.
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("terminal_sessions", &Insights::terminal_sessions),
                               wire::field("terminal_events", &Insights::terminal_events),
                               wire::field("connected_apps", &Insights::connected_apps),
                               wire::field("integration_activity", &Insights::integration_activity),
                               wire::field("recent_external_activity", &Insights::recent_external_activity),
                               wire::field("project_count", &Insights::project_count),
                               wire::field("context_items", &Insights::context_items),
                               wire::field("preset_count", &Insights::preset_count),
                               wire::field("classifier_count", &Insights::classifier_count),
                               wire::field("classification_status", &Insights::classification_status),
                               wire::field("classification_tags", &Insights::classification_tags),
                               wire::field("gateway_requests", &Insights::gateway_requests),
                               wire::field("gateway_spend_usd", &Insights::gateway_spend_usd),
                               wire::field("suggestions", &Insights::suggestions),
                               wire::field("summary", &Insights::summary));
    }
};
