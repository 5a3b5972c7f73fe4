#pragma once

// Whether the selected tab's capture reaches the relay: "NOT SYNCING — <error>", a dot with
// "SYNCED" once the relay holds everything captured, "SYNCING…" while captures wait to be sent, or
// "STARTING…"; when captures had to be given up, how much, so no loss goes unseen.

#include <QString>
#include <QWidget>

#include <optional>

class SyncBadge : public QWidget {
    Q_OBJECT
public:
    enum class Kind { starting, syncing, synced, notSyncing };

    explicit SyncBadge(QWidget *parent = nullptr);

    /// `synced`: nothing captured waits to be sent.
    void setState(const std::optional<QString> &sessionId, const std::optional<QString> &lastError,
                  qint64 droppedBytes, bool synced = true);

    Kind kind() const { return m_kind; }
    /// The whole text as shown (before it is cut to fit).
    QString text() const { return m_text; }

    static Kind kindFor(const std::optional<QString> &sessionId, const std::optional<QString> &lastError,
                        bool synced = true);
    static QString textFor(const std::optional<QString> &sessionId, const std::optional<QString> &lastError,
                           qint64 droppedBytes, bool synced = true);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind = Kind::starting;
    QString m_text;
};
