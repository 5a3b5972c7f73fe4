#pragma once

// The relay's Improve automation (whether new transcript is read automatically, and how often),
// as the settings sheet shows and changes it. The settings live in the relay: this store only
// holds what it last loaded or saved, whether a change is under way and why the last one failed.

#include "relay/ClientSource.h"
#include "relay/ImproveRecords.h"
#include "relay/RelayClient.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ImproveSettingsStore : public QObject {
    Q_OBJECT
public:
    /// The shared relay client as it is at each call; none while there is no client.

    explicit ImproveSettingsStore(ClientSource client, QObject *parent = nullptr);

    /// Hours of each cadence the user can pick, in the picker's order.
    static QList<qint64> cadenceHours();

    /// As last loaded or saved; absent before the first load and after a failed one.
    const std::optional<ImproveSettings> &settings() const { return m_settings; }
    /// A change is under way.
    bool isBusy() const { return m_busy; }
    /// Why the last change failed; cleared when the next change starts.
    const std::optional<QString> &error() const { return m_error; }

    /// Back to nothing known, not busy and no error, as each presentation of the settings sheet
    /// starts. Calls still under way end unheard.
    void reset();
    /// Reads the relay's settings. Any failure leaves them absent and is not reported; busy and
    /// error are left as they are.
    QCoro::Task<void> load();
    /// Asks the relay for a change; an absent argument is left out of the request. A failure keeps
    /// its description in `error` and loads the settings again before the store stops being busy.
    QCoro::Task<void> change(std::optional<bool> automatic, std::optional<qint64> cadenceHours);

Q_SIGNALS:
    /// Settings, busy or error changed.
    void changed();
    /// A load or a change has ended (a change that fails settles twice: its reload, then itself).
    void settled();

private:
    ClientSource m_client;
    std::optional<ImproveSettings> m_settings;
    bool m_busy = false;
    std::optional<QString> m_error;
    /// Moves on at each reset; a call that started before drops its answer.
    quint64 m_round = 0;
};
