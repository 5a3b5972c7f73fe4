#pragma once

#include <functional>

class QObject;

// The thread the capture uploads are sent from, and the spool files written on.
namespace CaptureUploadThread {

/// The object whose thread it is, for queued calls; the thread starts with the first call and stops
/// with the application.
QObject *context();
/// Stops the thread once it has done the work already handed to it, and waits for it to end; a
/// later context() starts it anew.
void stop();
/// Runs `work` on the upload thread when that runs and this is another thread; here otherwise.
void runThereOrHere(const std::function<void()> &work);

} // namespace CaptureUploadThread
