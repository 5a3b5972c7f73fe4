#pragma once

// What the capture pipeline's tests wait for.

#include "support/Patience.h"

#include "terminal/CaptureUploadThread.h"
#include "terminal/TerminalPipeline.h"

#include <QTest>

#include <atomic>
#include <memory>

namespace capture_probes {

/// Lets a pipeline go and waits until the upload thread has done what the pipeline left it (its
/// spool files are closed and removed there, and its folder in the spool after them): a test's
/// temporary folder removed meanwhile would be left half removed. False if that takes too long.
inline bool letPipelineGo(TerminalPipelinePtr &pipeline)
{
    const std::weak_ptr<TerminalPipeline> gone = pipeline;
    pipeline.reset();
    if (!QTest::qWaitFor([&] { return gone.expired(); }, testing_support::kPatienceMs))
        return false;
    // The upload thread takes its work in turn: once this has run, what came before it has too.
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(CaptureUploadThread::context(), [reached] { *reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return reached->load(); }, testing_support::kPatienceMs);
}

} // namespace capture_probes
