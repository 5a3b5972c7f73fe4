#include "terminal/CaptureUploadThread.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// Uploads are sent from a thread of their own, each on a socket of its own that this thread's event
// loop carries (relay/SocketPost.h): on the GUI thread, which a flood of terminal output keeps busy,
// a batch of a few megabytes would leave only as fast as that loop came round to its socket, and
// the upload's work would come out of the terminal's time.
QThread *uploadThread = nullptr;
QObject *uploadContext = nullptr;

} // namespace

void CaptureUploadThread::stop()
{
    if (!uploadThread)
        return;
    // Quit from the thread itself, after the work already handed to it (a spool file's removal, a
    // write): quit() from here ends its loop at once, dropping whatever is still queued.
    QMetaObject::invokeMethod(uploadContext, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    uploadThread->wait();
    delete uploadThread;
    uploadThread = nullptr;
    uploadContext = nullptr;
}

QObject *CaptureUploadThread::context()
{
    if (!uploadContext) {
        uploadThread = new QThread;
        uploadThread->setObjectName(QStringLiteral("capture uploads"));
        uploadContext = new QObject;
        uploadContext->moveToThread(uploadThread);
        QObject::connect(uploadThread, &QThread::finished, uploadContext, &QObject::deleteLater);
        uploadThread->start();
        // Stopped with the application, before the objects it uses go.
        qAddPostRoutine(stop);
    }
    return uploadContext;
}

void CaptureUploadThread::runThereOrHere(const std::function<void()> &work)
{
    if (uploadThread && uploadThread->isRunning() && QThread::currentThread() != uploadThread)
        QMetaObject::invokeMethod(uploadContext, work, Qt::QueuedConnection);
    else
        work();
}
