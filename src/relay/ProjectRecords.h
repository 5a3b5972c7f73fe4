#pragma once

// Relay projects and their shared context items.

#include "relay/WireCodec.h"

#include <QList>
#include <QString>

/// A folder of this machine registered with the relay under a name.
struct TeskProject {
    QString id;
    QString name;
    QString root_path;   // absolute; may be empty
    QString created_at;
    QString updated_at;

    bool operator==(const TeskProject &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &TeskProject::id), wire::field("name", &TeskProject::name),
                               wire::field("root_path", &TeskProject::root_path),
                               wire::field("created_at", &TeskProject::created_at),
                               wire::field("updated_at", &TeskProject::updated_at));
    }
};

/// One saved context item: an explicit memory or a synced guide file.
struct ProjectContextItem {
    QString id;
    QString title;
    QString content;
    QString source;   // "file:<relative path>" for a synced guide, "" for an explicit memory
    QString updated_at;

    bool operator==(const ProjectContextItem &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &ProjectContextItem::id),
                               wire::field("title", &ProjectContextItem::title),
                               wire::field("content", &ProjectContextItem::content),
                               wire::field("source", &ProjectContextItem::source),
                               wire::field("updated_at", &ProjectContextItem::updated_at));
    }
};

/// The items matching a query, assembled into one text within a character budget.
struct ContextPack {
    QList<ProjectContextItem> items;
    QString content;   // empty: nothing matched
    qint64 character_count = 0;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("items", &ContextPack::items), wire::field("content", &ContextPack::content),
                               wire::field("character_count", &ContextPack::character_count));
    }
};

/// A context item to save in a project; only ever written.
struct ContextItemInput {
    QString title;
    QString content;
    QString source;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("title", &ContextItemInput::title),
                               wire::field("content", &ContextItemInput::content),
                               wire::field("source", &ContextItemInput::source));
    }
};
