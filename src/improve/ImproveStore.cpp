/*
 * Drives the Improve screen: it loads suggestions from the relay, plans and writes guide-file
 * changes on worker threads, tells the relay of writes and undos, and changes suggestion status.
 * Each write is entered in an ImproveWriteRecord before the file is touched, and marked reported
 * only once the relay accepts it; open() sends any unmarked entries again. Every coroutine takes a
 * QPointer to the store and the current round before awaiting, and drops its result if the store
 * is gone or reset() has moved the round on. Previews add a per-suggestion generation and plan
 * sequence for the same purpose. Files touched by apply and undo are counted in m_lockedFiles, so
 * each of them refuses a file another action holds.
 */
#include "improve/ImproveStore.h"

#include "improve/ImproveWriteRecord.h"
#include "improveapply/GuideWriter.h"
#include "project/GuideDetection.h"
#include "relay/Attempt.h"
#include "relay/RelayClient.h"

#include <QDateTime>
#include <QDir>
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// Number of worker threads doing file work right now. onThread raises it on the calling thread
// before the worker starts and lowers it on the worker thread afterwards, so it has to be atomic.
std::atomic<int> g_fileWorkUnderWay{0};

// What work done on a thread of its own ended with: its value, or what it threw.
template <typename R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};

// Runs `work` on a thread of its own and resumes on the calling (GUI) thread with its outcome,
// counting it in `underWay` (when given) while it runs. Nothing waits for that thread, so work
// that hangs holds only it, never the window or the quit. Touches nothing of the caller after
// resuming, so the caller may be gone by then.
template <typename R, typename F>
QCoro::Task<Outcome<R>> onThread(F work, std::atomic<int> *underWay)
{
    // The promise is shared with the detached thread, so it lives until the thread has posted its
    // result even if the awaiting coroutine is destroyed first.
    auto promise = std::make_shared<QPromise<Outcome<R>>>();
    QFuture<Outcome<R>> future = promise->future();
    promise->start();
    if (underWay)
        ++*underWay;
    std::thread([promise, work = std::move(work), underWay] {
        Outcome<R> outcome;
        try {
            // Any exception is caught and carried back, because an exception escaping a
            // std::thread would end the process.
            outcome.value = work();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        promise->addResult(std::move(outcome));
        promise->finish();
        // The count is lowered only after the result is posted, so for a moment it can still
        // include a job whose awaiting coroutine has already resumed.
        if (underWay)
            --*underWay;
    }).detach();
    Outcome<R> outcome = co_await future;
    co_return outcome;
}

// The outcome of file work done on a worker thread: its value, or the text of its error.
template <typename R>
struct FileWork {
    std::optional<R> value;
    QString error;
};

// What the relay is told of a write this application made, from its record of the write: the
// same whether told right after the write or again at a later opening.
ImproveApplyInput reportOf(const ImproveWriteRecord::Entry &entry)
{
    ImproveApplyInput input;
    // An entry without an agent is sent with an empty one. A missing resolved path falls back to
    // the recorded absolute path.
    input.agent = entry.agent.value_or(QString());
    input.path = entry.relative_path;
    input.resolved_path = entry.resolved_path.value_or(entry.path);
    input.inserted_text = entry.inserted_text;
    input.content_sha256 = entry.content_sha256;
    input.created_file = entry.created_file;
    return input;
}

// File work (planning, writing, undoing) on a thread of its own, counted in fileWorkUnderWay().
template <typename R, typename F>
QCoro::Task<FileWork<R>> offThread(F work)
{
    QCoro::Task<Outcome<R>> running = onThread<R>(std::move(work), &g_fileWorkUnderWay);
    Outcome<R> outcome = co_await running;
    FileWork<R> result;
    result.value = std::move(outcome.value);
    // Value and error never both appear: on a throw the value stays empty and the error holds
    // what() of a std::exception, or "Unknown error" for anything else.
    if (outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception &error) {
            result.error = QString::fromUtf8(error.what());
        } catch (...) {
            result.error = QStringLiteral("Unknown error");
        }
    }
    co_return result;
}

QString cleanPath(const QString &path)
{
    // Paths used as lock keys are cleaned first, so for example "a/./b" and "a/b" lock the same
    // file.
    return QDir::cleanPath(path);
}

struct Planned {
    QString url;
    GuideMerge::Plan plan;
};

QString recordFile()
{
    try {
        return ImproveWriteRecord::standardFile();
    } catch (const std::exception &) {
        return QString();   // no data folder: every write fails with the record's own error
    }
}

} // namespace

// The write record is held by shared pointer so that worker-thread jobs can keep it alive after
// the store is gone.
ImproveStore::ImproveStore(ClientSource client, FolderProvider projectFolder, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_folder(std::move(projectFolder))
    , m_record(std::make_shared<ImproveWriteRecord>(recordFile()))
{
}

ImproveStore::~ImproveStore() = default;

const ImproveStore::PendingApply *ImproveStore::pending(const QString &id) const
{
    // Returns a pointer into m_pending that stays usable only until the hash is next changed;
    // apply copies the entry before its first await for this reason.
    const auto found = m_pending.constFind(id);
    return found == m_pending.constEnd() ? nullptr : &*found;
}

std::optional<QString> ImproveStore::planError(const QString &id) const
{
    const auto found = m_planErrors.constFind(id);
    if (found == m_planErrors.constEnd())
        return std::nullopt;
    return *found;
}

bool ImproveStore::isFileBusy(const QString &path) const
{
    // An empty path is never busy. Any other path is cleaned and looked up in the lock counts.
    return !path.isEmpty() && m_lockedFiles.contains(cleanPath(path));
}

const ImproveSuggestion *ImproveStore::suggestion(const QString &id) const
{
    if (!m_suggestions)
        return nullptr;
    // A linear search of the loaded list. The pointer lives only as long as that list, which the
    // next successful load replaces.
    for (const ImproveSuggestion &suggestion : m_suggestions->suggestions) {
        if (suggestion.id == id)
            return &suggestion;
    }
    return nullptr;
}

bool ImproveStore::isFree(Lock lock) const
{
    // Lock::leftOut skips the store-wide busy check, so only the caller's per-suggestion and
    // per-file conditions remain.
    return lock == Lock::leftOut || !isAnyBusy();
}

bool ImproveStore::canChangeStatus(const QString &, Lock lock) const
{
    return isFree(lock);
}

bool ImproveStore::canApply(const QString &id, Lock lock) const
{
    const PendingApply *entry = pending(id);
    // Applying needs a finished plan that did not find the text already present, and a file that
    // no other action holds.
    return entry && !entry->plan.alreadyPresent && isFree(lock) && !isFileBusy(entry->url);
}

bool ImproveStore::canReword(const QString &id, Lock lock) const
{
    const PendingApply *entry = pending(id);
    return entry && isFree(lock) && !isFileBusy(entry->url);
}

bool ImproveStore::canUndo(const QString &, const ImproveApplication &application, Lock lock) const
{
    // Undo does not need an open preview, only an application that is not yet undone and a free
    // file.
    return !application.undone_at && isFree(lock) && !isFileBusy(application.resolved_path);
}

qint64 ImproveStore::dismissedCount(const ImproveSuggestionList &list)
{
    return list.counts.value(QStringLiteral("dismissed"), 0);
}

qint64 ImproveStore::activeCount(const ImproveSuggestionList &list)
{
    // Missing keys count as zero. For example, counts of open 4 and snoozed 2 give 6.
    return list.counts.value(QStringLiteral("open"), 0) + list.counts.value(QStringLiteral("snoozed"), 0);
}

QString ImproveStore::readState(const ImproveProcessing &processing)
{
    // For example, pending 0 with 5 read gives "All 5 conversations read.", and pending 3 gives "3
    // conversations not read yet."; a negative pending count is treated as zero.
    const qint64 pending = processing.sessions_pending;
    const qint64 read = processing.sessions_processed;
    if (pending < 1) {
        if (read == 0)
            return QStringLiteral("No conversations read yet.");
        return QStringLiteral("All ") + QString::number(read) + QStringLiteral(" conversations read.");
    }
    if (pending == 1)
        return QStringLiteral("1 conversation not read yet.");
    return QString::number(pending) + QStringLiteral(" conversations not read yet.");
}

QString ImproveStore::shortStamp(const QString &time)
{
    // Every Z is dropped; the result then keeps characters 5–9 and 11–15 of an ISO stamp. Input
    // shorter than 16 characters after the drop comes back exactly as given, Z included.
    QString t = time;
    t.remove(QLatin1Char('Z'));
    if (t.size() < 16)
        return time;
    return t.mid(5, 5) + QLatin1Char(' ') + t.mid(11, 5);
}

QString ImproveStore::noTargetsText()
{
    return QStringLiteral("This suggestion names no file to write.");
}

QString ImproveStore::notAnImproveTargetText(const QString &path)
{
    return path + QStringLiteral(" is not one of the guide files or skills Improve writes, so it was left alone.");
}

QString ImproveStore::notWrittenHereText(const QString &resolvedPath)
{
    return resolvedPath + QStringLiteral(" was not written by Improve on this computer, so nothing was undone.");
}

QString ImproveStore::otherProjectText(const QString &resolvedPath)
{
    return resolvedPath + QStringLiteral(" was written in another project, so nothing was undone. ")
           + QStringLiteral("Open that project again to undo this.");
}

void ImproveStore::reset()
{
    // Locked files are left alone. Each apply or undo unlocks its own file in finish even after a
    // reset, which keeps the counts balanced.
    ++m_round;
    m_suggestions.reset();
    m_showDismissed = false;
    m_previewing.clear();
    m_pending.clear();
    m_planErrors.clear();
    m_planning.clear();
    m_busy.clear();
    m_drafting.clear();
    // Loading starts true, so the screen shows a load in progress until open() ends and clears it.
    m_loading = true;
    m_processing = false;
    m_error.reset();
    m_previewGeneration.clear();
    m_planSequence.clear();
    Q_EMIT changed();
}

void ImproveStore::lockFile(const QString &path)
{
    // Locks are counted rather than kept in a set, so two holders of one file need two unlocks. An
    // unlock with no holder is ignored.
    ++m_lockedFiles[cleanPath(path)];
}

void ImproveStore::unlockFile(const QString &path)
{
    const QString key = cleanPath(path);
    auto found = m_lockedFiles.find(key);
    if (found == m_lockedFiles.end())
        return;
    if (--*found <= 0)
        m_lockedFiles.erase(found);
}

void ImproveStore::closePreview(const QString &id)
{
    m_previewing.remove(id);
    m_pending.remove(id);
    m_planErrors.remove(id);
    m_planning.remove(id);
    // Raising the generation makes any plan or wording still running for this suggestion drop its
    // answer.
    ++m_previewGeneration[id];
}

void ImproveStore::takeRecordNotice()
{
    // A notice from the record becomes the visible error and replaces whatever error was shown.
    if (std::optional<QString> notice = m_record->takeNotice())
        m_error = std::move(notice);
}

QCoro::Task<void> ImproveStore::resendReports()
{
    const QPointer<ImproveStore> self(this);
    const std::shared_ptr<ImproveWriteRecord> record = m_record;
    QCoro::Task<FileWork<QList<ImproveWriteRecord::Entry>>> reading =
        offThread<QList<ImproveWriteRecord::Entry>>([record] { return record->unreported(); });
    const FileWork<QList<ImproveWriteRecord::Entry>> unreported = co_await reading;
    if (!self)
        co_return;
    self->takeRecordNotice();
    const RelayClientPtr client = self->m_client();
    // Nothing is sent when there is no client or the record could not be read; the entries stay
    // unmarked for a later opening.
    if (!client || !unreported.value)
        co_return;
    QList<ImproveWriteRecord::Entry> reported;
    for (const ImproveWriteRecord::Entry &entry : *unreported.value) {
        // Entries made before the agent was kept cannot be reported; the write was made, so
        // the relay is told exactly what the first report said.
        if (!entry.agent || entry.already_present)
            continue;
        // Entries are reported one at a time, each awaited, so open() loads the list only after
        // all of them have been answered.
        auto call = client->applySuggestion(entry.suggestion_id, reportOf(entry));
        const Attempt<ImproveSuggestion> answer = co_await attempt(std::move(call));
        if (answer)
            reported.append(entry);   // a failure is tried again at the next opening
        // Stopping here still marks the entries already accepted, because the marking below uses
        // the captured record, not the store.
        if (!self)
            break;
    }
    if (reported.isEmpty())
        co_return;
    // The round is noted in the record at once, with one write of the file. What is not noted
    // (the write failed, the application quit first) is reported again next time, which the
    // relay takes as the same write.
    QCoro::Task<FileWork<bool>> marking = offThread<bool>([record, reported] {
        record->markReported(reported);
        return true;
    });
    const FileWork<bool> marked = co_await marking;
    Q_UNUSED(marked);
}

QCoro::Task<void> ImproveStore::open()
{
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    // Earlier unmarked writes are sent before the list is read, so the list is loaded after the
    // relay has heard of them.
    QCoro::Task<void> resend = resendReports();
    co_await resend;
    if (!self || round != self->m_round)
        co_return;
    QCoro::Task<void> load = loadSuggestions();
    co_await load;
    if (!self || round != self->m_round)
        co_return;
    self->m_loading = false;
    Q_EMIT self->changed();
}

QCoro::Task<void> ImproveStore::loadSuggestions()
{
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    const RelayClientPtr client = m_client();
    Attempt<ImproveSuggestionList> list;
    if (client) {
        auto call = client->improveSuggestions(m_showDismissed, listLimit);
        list = co_await attempt(std::move(call));
    } else {
        list.error = QStringLiteral("not signed in");
    }
    if (!self || round != self->m_round)
        co_return;
    // A failure keeps the previous list and only sets the error. A success does not clear an
    // earlier error.
    if (list)
        self->m_suggestions = *list;
    else
        self->m_error = list.error;
    Q_EMIT self->changed();
}

QCoro::Task<void> ImproveStore::toggleDismissed()
{
    // The flag is flipped before loading because loadSuggestions reads m_showDismissed when it
    // builds the request.
    m_showDismissed = !m_showDismissed;
    Q_EMIT changed();
    QCoro::Task<void> load = loadSuggestions();
    co_await load;
}

QCoro::Task<void> ImproveStore::process()
{
    // A second call while a scan is under way returns at once.
    if (m_processing)
        co_return;
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    m_processing = true;
    m_error.reset();
    Q_EMIT changed();
    const RelayClientPtr client = m_client();
    Attempt<ImproveScanResult> scan;
    if (client) {
        auto call = client->scanImprovements(false);
        scan = co_await attempt(std::move(call));
    } else {
        scan.error = QStringLiteral("not signed in");
    }
    if (!self || round != self->m_round)
        co_return;
    // A failed scan ends processing without a reload, so the list on screen stays as it was.
    if (!scan) {
        self->m_error = scan.error;
        self->m_processing = false;
        Q_EMIT self->changed();
        co_return;
    }
    QCoro::Task<void> load = self->loadSuggestions();
    co_await load;
    if (!self || round != self->m_round)
        co_return;
    self->m_processing = false;
    Q_EMIT self->changed();
}

QCoro::Task<void> ImproveStore::togglePreview(QString id)
{
    // Closing an open preview also drops its plan, its plan error and any plan still running.
    if (m_previewing.contains(id)) {
        closePreview(id);
        Q_EMIT changed();
        co_return;
    }
    m_previewing.insert(id);
    // Opening raises the generation too, so a plan left over from an earlier opening of this
    // preview is dropped.
    ++m_previewGeneration[id];
    Q_EMIT changed();
    QCoro::Task<void> plan = preparePlan(id, std::nullopt);
    co_await plan;
}

QCoro::Task<void> ImproveStore::preparePlan(QString id, std::optional<QString> body)
{
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    // Three values guard the result: the round (reset), the generation (preview closed or
    // reopened) and the sequence, raised at each plan so only the latest plan lands. For example,
    // a wording starts plan 2 while plan 1 still runs; plan 1's answer then sees sequence 2 and is
    // dropped.
    const quint64 generation = m_previewGeneration.value(id);
    const quint64 sequence = ++m_planSequence[id];
    m_planErrors.remove(id);
    const ImproveSuggestion *found = suggestion(id);
    if (!found || found->targets.isEmpty()) {
        m_planErrors.insert(id, noTargetsText());
        Q_EMIT changed();
        co_return;
    }
    // Only the first target is planned and written.
    const ImproveTarget target = found->targets.first();
    if (!GuideDetection::isImproveTarget(target.path, target.artifact)) {
        m_pending.remove(id);
        m_planErrors.insert(id, notAnImproveTargetText(target.path));
        Q_EMIT changed();
        co_return;
    }
    const QString section = found->section;
    const QString text = body.value_or(found->body);
    // Without a folder provider the root is an empty string.
    const QString root = m_folder ? m_folder() : QString();
    m_planning.insert(id);
    Q_EMIT changed();

    // The job captures copies of everything it needs, so it touches no store state on the worker
    // thread.
    auto job = [root, target, section, text] {
        auto [url, plan] = GuideWriter::plan(root, target.path, target.artifact, section, text);
        return Planned{url, plan};
    };
    QCoro::Task<FileWork<Planned>> work = offThread<Planned>(job);
    FileWork<Planned> planned = co_await work;
    if (!self || round != self->m_round || generation != self->m_previewGeneration.value(id)
        || sequence != self->m_planSequence.value(id))
        co_return;
    self->m_planning.remove(id);
    if (planned.value) {
        std::optional<ImproveDraft> draft;
        // A re-plan keeps the wording drafted for the previous plan.
        if (const PendingApply *previous = self->pending(id))
            draft = previous->draft;
        self->m_pending.insert(id, PendingApply{target, root, planned.value->url, section, planned.value->plan, draft});
    } else {
        self->m_pending.remove(id);
        self->m_planErrors.insert(id, planned.error);
    }
    Q_EMIT self->changed();
}

QCoro::Task<void> ImproveStore::apply(QString id)
{
    if (!canApply(id))
        co_return;
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    // Copied because the pending entry may be replaced or removed while this coroutine is
    // suspended.
    const PendingApply entry = *pending(id);
    m_busy.insert(id, entry.url);
    lockFile(entry.url);
    m_error.reset();
    Q_EMIT changed();

    // Ends the action: the file is free again, and the screen (when it is still this opening's)
    // shows the outcome.
    auto finish = [self, round, id, url = entry.url](std::optional<QString> error) {
        if (!self)
            return;
        self->unlockFile(url);
        if (round == self->m_round) {
            self->m_busy.remove(id);
            if (error)
                self->m_error = error;
        }
        Q_EMIT self->changed();
    };

    // The write is recorded before it is made, so that nothing this application wrote is ever
    // missing from its record; a write that fails takes a new entry out again.
    ImproveWriteRecord::Entry record;
    record.suggestion_id = id;
    record.root = entry.root;
    record.path = QDir::cleanPath(entry.url);
    record.relative_path = entry.target.path;
    record.artifact = entry.target.artifact;
    record.section = entry.section;
    record.inserted_text = entry.plan.insertedText;
    record.content_sha256 = GuideWriter::sha256(entry.plan.contents);
    record.created_file = entry.plan.createsFile;
    record.already_present = entry.plan.alreadyPresent;
    record.written_at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    record.agent = entry.target.agent;
    record.resolved_path = entry.url;
    record.report_pending = true;
    auto job = [entry, record, written = m_record] {
        // The entry is removed after a failed write only if no entry for this suggestion and path
        // existed before the add.
        const bool known = written->find(record.suggestion_id, record.path).has_value();
        written->add(record);
        try {
            return GuideWriter::apply(entry.root, entry.url, entry.plan);
        } catch (...) {
            if (!known) {
                try {
                    written->remove(record.suggestion_id, record.path);
                } catch (const std::exception &) {
                    // An entry for a write that did not happen is harmless: its undo finds nothing.
                }
            }
            // Rethrown so that offThread turns it into the error text that finish shows.
            throw;
        }
    };
    QCoro::Task<FileWork<GuideWriter::Applied>> work = offThread<GuideWriter::Applied>(job);
    FileWork<GuideWriter::Applied> written = co_await work;
    if (!self)
        co_return;
    self->takeRecordNotice();
    if (!written.value) {
        finish(written.error);
        co_return;
    }

    // The file is written; only now is the relay told, what the record says of the write.
    const RelayClientPtr client = self->m_client();
    Attempt<ImproveSuggestion> reported;
    if (client) {
        // If this report fails, the entry is not marked, and resendReports sends it again at the
        // next opening.
        auto call = client->applySuggestion(id, reportOf(record));
        reported = co_await attempt(std::move(call));
    } else {
        reported.error = QStringLiteral("not signed in");
    }
    if (!self)
        co_return;
    if (!reported) {
        finish(reported.error);
        co_return;
    }
    // The relay has it: not reported again at the next opening.
    offThread<bool>([written = self->m_record, record] {
        written->markReported({record});
        return true;
    });
    // After a reset the preview and the list belong to another opening, so only finish runs.
    if (round == self->m_round) {
        self->closePreview(id);
        Q_EMIT self->changed();
        QCoro::Task<void> load = self->loadSuggestions();
        co_await load;
    }
    finish(std::nullopt);
}

QCoro::Task<void> ImproveStore::undo(QString id, QString applicationId)
{
    const ImproveSuggestion *found = suggestion(id);
    if (!found)
        co_return;
    std::optional<ImproveApplication> application;
    // If several applications share the id, the last one is used.
    for (const ImproveApplication &candidate : found->applications) {
        if (candidate.id == applicationId)
            application = candidate;
    }
    if (!application || !canUndo(id, *application))
        co_return;

    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    const QString root = m_folder ? m_folder() : QString();
    const QString file = application->resolved_path;
    m_error.reset();
    m_busy.insert(id, file);
    lockFile(file);
    Q_EMIT changed();
    auto finish = [self, round, id, file](std::optional<QString> error) {
        if (!self)
            return;
        self->unlockFile(file);
        if (round == self->m_round) {
            self->m_busy.remove(id);
            if (error)
                self->m_error = error;
        }
        Q_EMIT self->changed();
    };

    // The relay's record only names the write; what is taken out, and where, is this
    // application's own record of it. That file must be the one the same target names in the
    // current project; otherwise the user is working on another project and nothing is touched.
    auto job = [root, id, file, written = m_record] {
        // The text of each throw below becomes the shown error, through offThread and finish.
        const std::optional<ImproveWriteRecord::Entry> own = written->find(id, file);
        if (!own || !GuideDetection::isImproveTarget(own->relative_path, own->artifact))
            throw std::runtime_error(notWrittenHereText(file).toStdString());
        // The place where the recorded relative path resolves in the current project must be the
        // recorded absolute path.
        if (!ImproveWriteRecord::sameFile(GuideMerge::resolve(root, own->relative_path), own->path))
            throw std::runtime_error(otherProjectText(own->path).toStdString());
        // A write that found its text already present changed nothing, so the file is left as it
        // is, but the relay is still told of the undo.
        if (!own->already_present)
            GuideWriter::undo(root, own->path, own->artifact, own->inserted_text, own->section, own->content_sha256);
        return *own;
    };
    QCoro::Task<FileWork<ImproveWriteRecord::Entry>> work = offThread<ImproveWriteRecord::Entry>(job);
    FileWork<ImproveWriteRecord::Entry> undone = co_await work;
    if (!self)
        co_return;
    self->takeRecordNotice();
    if (!undone.value) {
        finish(undone.error);
        co_return;
    }
    const ImproveApplication written = *application;

    const RelayClientPtr client = self->m_client();
    Attempt<ImproveApplication> told;
    if (client) {
        auto call = client->undoApplication(written.id);
        told = co_await attempt(std::move(call));
    } else {
        told.error = QStringLiteral("not signed in");
    }
    if (!self)
        co_return;
    if (!told) {
        finish(told.error);
        co_return;
    }
    // Undone on both sides: the entry goes (a failure to forget it is harmless, its undo finds
    // nothing left to take out).
    offThread<bool>([record = self->m_record, entry = *undone.value] {
        record->remove(entry.suggestion_id, entry.path);
        return true;
    });
    if (round == self->m_round) {
        QCoro::Task<void> load = self->loadSuggestions();
        co_await load;
    }
    finish(std::nullopt);
}

QCoro::Task<void> ImproveStore::dismiss(QString id)
{
    return changeStatus(std::move(id), StatusChange::dismiss);
}

QCoro::Task<void> ImproveStore::snooze(QString id)
{
    return changeStatus(std::move(id), StatusChange::snooze);
}

QCoro::Task<void> ImproveStore::reopen(QString id)
{
    return changeStatus(std::move(id), StatusChange::reopen);
}

QCoro::Task<void> ImproveStore::changeStatus(QString id, StatusChange change)
{
    if (!canChangeStatus(id))
        co_return;
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    // The suggestion is marked busy with an empty path, so no file lock is taken.
    m_busy.insert(id, QString());
    m_error.reset();
    Q_EMIT changed();

    const RelayClientPtr client = m_client();
    Attempt<ImproveSuggestion> answer;
    if (!client) {
        answer.error = QStringLiteral("not signed in");
    } else if (change == StatusChange::dismiss) {
        auto call = client->dismissSuggestion(id);
        answer = co_await attempt(std::move(call));
    } else if (change == StatusChange::snooze) {
        auto call = client->snoozeSuggestion(id, snoozeDays);
        answer = co_await attempt(std::move(call));
    } else {
        auto call = client->reopenSuggestion(id);
        answer = co_await attempt(std::move(call));
    }
    if (!self || round != self->m_round)
        co_return;
    // On success the list is reloaded before busy clears, so the suggestion already shows its new
    // status when its controls free up.
    if (answer) {
        QCoro::Task<void> load = self->loadSuggestions();
        co_await load;
        if (!self || round != self->m_round)
            co_return;
    } else {
        self->m_error = answer.error;
    }
    self->m_busy.remove(id);
    Q_EMIT self->changed();
}

QCoro::Task<void> ImproveStore::reword(QString id)
{
    if (!canReword(id))
        co_return;
    const QPointer<ImproveStore> self(this);
    const quint64 round = m_round;
    // The generation is taken now so that, later, it shows whether the preview this wording is for
    // is still the one open.
    const quint64 generation = m_previewGeneration.value(id);
    m_drafting.insert(id);
    m_error.reset();
    Q_EMIT changed();

    const RelayClientPtr client = m_client();
    Attempt<ImproveDraft> draft;
    if (client) {
        auto call = client->draftSuggestionWording(id);
        draft = co_await attempt(std::move(call));
    } else {
        draft.error = QStringLiteral("not signed in");
    }
    if (!self || round != self->m_round)
        co_return;
    if (!draft) {
        self->m_drafting.remove(id);
        self->m_error = draft.error;
        Q_EMIT self->changed();
        co_return;
    }
    // A wording for a preview that has since been closed, reopened or applied belongs to no plan.
    if (generation != self->m_previewGeneration.value(id) || !self->m_previewing.contains(id)) {
        self->m_drafting.remove(id);
        Q_EMIT self->changed();
        co_return;
    }
    // The plan is rebuilt with the drafted body as its text. preparePlan carries over the previous
    // entry's draft, so the new draft can only be set after it.
    QCoro::Task<void> plan = self->preparePlan(id, draft->body);
    co_await plan;
    if (!self || round != self->m_round)
        co_return;
    self->m_drafting.remove(id);
    // The draft is kept only if the preview was not closed or reopened during planning and the
    // planning produced an entry.
    if (generation == self->m_previewGeneration.value(id)) {
        auto entry = self->m_pending.find(id);
        if (entry != self->m_pending.end())
            entry->draft = *draft;
    }
    Q_EMIT self->changed();
}

int ImproveStore::fileWorkUnderWay()
{
    // Also counts jobs whose store is gone, because the counter belongs to no store.
    return g_fileWorkUnderWay.load();
}
