#pragma once

// A scripted server answering by path: each request's path (its query left out, no leading "/")
// picks its answer; any other path gets a 404.

#include "support/ScriptedHttpServer.h"

#include <QMap>

inline void serveByPath(ScriptedHttpServer &server, QMap<QByteArray, ScriptedResponse> routes)
{
    server.setHandler([routes = std::move(routes)](const RecordedRequest &request) {
        QByteArray path = request.target.mid(1);
        if (const qsizetype query = path.indexOf('?'); query >= 0)
            path.truncate(query);
        return routes.value(path, ScriptedResponse{404, QByteArrayLiteral("{\"error\":\"not found\"}")});
    });
}

/// A text of `length` characters with no place to break: the worst case for a row.
inline QString unbroken(const QString &stem, int length)
{
    QString text;
    while (text.size() < length)
        text += stem;
    return text.left(length);
}
