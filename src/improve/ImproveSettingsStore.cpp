/*
 * Keeps the relay's Improve automation settings for the settings sheet: load reads them, change
 * asks the relay to alter them, and reset starts over. Each coroutine takes a guarded pointer and
 * the current round before its first await. When it resumes, it drops its answer if the store is
 * gone or reset has moved the round on. The sheet follows the store through changed and settled.
 */
#include "improve/ImproveSettingsStore.h"

#include "relay/Attempt.h"

#include <QPointer>

ImproveSettingsStore::ImproveSettingsStore(ClientSource client, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
{}

QList<qint64> ImproveSettingsStore::cadenceHours()
{
    return {1, 6, 12, 24};
}

void ImproveSettingsStore::reset()
{
    // Raising the round makes every load or change still waiting on the relay drop its answer when
    // it resumes.
    ++m_round;
    m_settings.reset();
    m_busy = false;
    m_error.reset();
    Q_EMIT changed();
}

QCoro::Task<void> ImproveSettingsStore::load()
{
    const QPointer<ImproveSettingsStore> self(this);
    const quint64 round = m_round;
    const RelayClientPtr client = m_client();
    std::optional<ImproveSettings> loaded;
    if (client) {
        auto call = client->improveSettings();
        const Attempt<ImproveSettings> answer = co_await attempt(std::move(call));
        if (answer)
            loaded = *answer;   // a failure says nothing: the settings stay unknown
    }
    // This check catches both a destroyed store and a reset that happened while the request was
    // out.
    if (!self || self->m_round != round)
        co_return;
    self->m_settings = loaded;
    Q_EMIT self->changed();
    Q_EMIT self->settled();
}

QCoro::Task<void> ImproveSettingsStore::change(std::optional<bool> automatic, std::optional<qint64> cadenceHours)
{
    const QPointer<ImproveSettingsStore> self(this);
    const quint64 round = m_round;
    // Busy is set and the old error cleared before the request goes out, so the sheet shows the
    // change as under way at once.
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    const RelayClientPtr client = m_client();
    std::optional<QString> failure;
    std::optional<ImproveSettings> saved;
    if (!client) {
        failure = QStringLiteral("not signed in");
    } else {
        auto call = client->setImproveSettings(automatic, cadenceHours);
        const Attempt<ImproveSettings> answer = co_await attempt(std::move(call));
        if (answer)
            saved = *answer;
        else
            failure = answer.error;
    }
    if (!self || self->m_round != round)
        co_return;
    if (saved) {
        self->m_settings = saved;
    } else {
        // The error is kept, and a fresh load then replaces the settings with what the relay
        // holds; the store stays busy until that load ends, and settles once more after it.
        self->m_error = failure;
        // The controls show what the relay holds after all.
        auto reload = self->load();
        co_await reload;
        if (!self || self->m_round != round)
            co_return;
    }
    self->m_busy = false;
    Q_EMIT self->changed();
    Q_EMIT self->settled();
}
