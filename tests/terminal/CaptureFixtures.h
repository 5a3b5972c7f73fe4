#pragma once

// What the capture tests share: a pipeline that keeps what it captured to look at, and a relay
// that is slow to take the first upload.

#include "relay/RelayClient.h"
#include "support/ScriptedHttpServer.h"
#include "terminal/TerminalPipeline.h"

#include <QStringList>
#include <QUrl>

#include <memory>

namespace capture_fixtures {

// A pipeline whose relay session never opens keeps every capture in `pending` to look at.
inline TerminalPipelinePtr localPipeline()
{
    return TerminalPipeline::create(std::make_shared<RelayClient>(QUrl("http://127.0.0.1:9/"), std::nullopt));
}

// What was captured on `stream` so far, block by block.
inline QStringList captured(const TerminalPipelinePtr &pipeline, const QString &stream)
{
    QStringList texts;
    for (const TerminalEventChunk &chunk : pipeline->pending())
        if (chunk.stream == stream)
            texts.append(chunk.data);
    return texts;
}

// A relay that opens session "s1" and takes four seconds over the first upload, 10 ms over each
// after it.
inline void lagFirstUpload(ScriptedHttpServer &relay)
{
    auto uploads = std::make_shared<int>(0);
    relay.setHandler([uploads](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions")
            return ScriptedResponse{201, R"({"id":"s1","started_at":"2026-01-01T00:00:00Z"})"};
        ScriptedResponse answer{200, R"({"accepted":1})"};
        if (request.target.endsWith("/events"))
            answer.delayMs = ++*uploads == 1 ? 4000 : 10;
        return answer;
    });
}

} // namespace capture_fixtures
