/*
 * The demo queue works like this: the constructor seeds two interrupts and ties the timer to
 * tick(); connect() reports online, pushes the current snapshot and starts the timer; each tick
 * may add a templated interrupt or shift the usage figures, then pushes the snapshot again;
 * submitVerdict() waits a pause, then removes the answered interrupt and counts it as done. Every
 * push goes through the handler stored by connect(), so nothing is reported before connect() is
 * called.
 */
#include "shell/MockClient.h"

#include "relay/Pause.h"
#include "shell/ClientError.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace {

struct Template {
    const char *name;
    InterruptKind kind;
    const char *prompt;
    QStringList options;
};

const QList<Template> &templates()
{
    static const QList<Template> list{
        {"release-notes", InterruptKind::approval, "Publish v0.4.1 release notes to the public repo?",
         {QStringLiteral("Approve"), QStringLiteral("Reject")}},
        {"db-backfill", InterruptKind::choice,
         "Backfill strategy for the orphaned rows \u2014 batch or single transaction?",
         {QStringLiteral("Batch"), QStringLiteral("Single transaction")}},
        {"support-reply", InterruptKind::question,
         "Customer asking for a refund outside policy \u2014 how should I respond?",
         {QStringLiteral("Offer credit"), QStringLiteral("Escalate"), QStringLiteral("Decline")}},
    };
    return list;
}

} // namespace

MockClient::MockClient(QObject *parent)
    : MockClient(Environment{}, parent)
{}

MockClient::MockClient(Environment environment, QObject *parent)
    : TeskClient(parent)
    , m_env(std::move(environment))
{
    // An environment that leaves a function empty gets the system clock or the global generator in
    // its place.
    if (!m_env.now)
        m_env.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!m_env.random)
        m_env.random = [](qint64 low, qint64 high) { return low + qint64(QRandomGenerator::global()->bounded(quint64(high - low + 1))); };

    const QDateTime created = m_env.now();
    Interrupt first;
    first.id = newId();
    first.runId = QStringLiteral("run-aurora");
    first.runName = QStringLiteral("aurora-migrate");
    first.kind = InterruptKind::approval;
    first.prompt = QStringLiteral("Delete 4 stale feature branches on origin?");
    first.options = {QStringLiteral("Approve"), QStringLiteral("Reject")};
    // Raised 140 s and 40 s before creation, so the seeded items already look as if they have been
    // waiting.
    first.raisedAt = created.addSecs(-140);
    first.detail = seededDetail();
    first.actionToolkit = QStringLiteral("github");
    first.actionSlug = QStringLiteral("GITHUB_DELETE_A_REFERENCE");
    first.target = QStringLiteral("example-org/agent-sandbox");

    Interrupt second;
    second.id = newId();
    second.runId = QStringLiteral("run-triage");
    second.runName = QStringLiteral("triage-bot");
    second.kind = InterruptKind::question;
    second.prompt = QStringLiteral("Which service owns the /v1/events 500s from last night \u2014 billing or ingest?");
    second.options = {QStringLiteral("Billing"), QStringLiteral("Ingest"), QStringLiteral("Not sure")};
    second.raisedAt = created.addSecs(-40);

    m_snapshot.running = 3;
    m_snapshot.done = 12;
    m_snapshot.usage = Usage{72, 18, 812000};
    m_snapshot.interrupts = {first, second};

    m_timer.setInterval(m_env.tickInterval);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
}

QString MockClient::seededDetail()
{
    return QStringLiteral("{\n"
                          "  \"branches\": [\"feat/old-router\", \"feat/spike-ui\",\n"
                          "               \"fix/flaky-test\", \"chore/deps-bump\"],\n"
                          "  \"remote\": \"origin\"\n"
                          "}");
}

QString MockClient::newId()
{
    // Ids are upper-case UUIDs without braces.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void MockClient::connect(SnapshotHandler onSnapshot, ConnectionHandler onConnectionChange)
{
    m_onSnapshot = std::move(onSnapshot);
    // The handler hears "online" at once, since there is no network to wait for.
    if (onConnectionChange)
        onConnectionChange(true);
    if (m_onSnapshot)
        m_onSnapshot(m_snapshot);
    m_timer.start();
}

void MockClient::disconnect()
{
    // Only the timer stops; the stored snapshot handler stays, so a verdict that finishes later
    // still reports.
    m_timer.stop();
}

void MockClient::tick()
{
    ++m_runCounter;
    // Counter 4, 8, 12… adds one interrupt, but only while fewer than four wait, so ticks never
    // grow the list past four.
    if (m_runCounter % 4 == 0 && m_snapshot.interrupts.size() < 4)
        m_snapshot.interrupts.append(randomInterrupt());
    // Counter 5, 10, 15… moves usage, and only when a usage record exists; at counter 20 both
    // steps run.
    if (m_runCounter % 5 == 0 && m_snapshot.usage) {
        m_snapshot.usage->spendDeltaPct = m_env.random(-5, 30);
        const qint64 step = m_env.random(-3, 4);
        // The limit stays within 0..100, e.g. 98 with a step of +4 gives 100.
        m_snapshot.usage->limitPct = std::clamp<qint64>(m_snapshot.usage->limitPct + step, 0, 100);
    }
    if (m_onSnapshot)
        m_onSnapshot(m_snapshot);
}

Interrupt MockClient::randomInterrupt()
{
    // Index 0..2, one of the three templates.
    const Template &t = templates().at(int(m_env.random(0, templates().size() - 1)));
    Interrupt interrupt;
    interrupt.id = newId();
    interrupt.runId = QString::fromLatin1(t.name);
    interrupt.runName = interrupt.runId;
    interrupt.kind = t.kind;
    interrupt.prompt = QString::fromUtf8(t.prompt);
    interrupt.options = t.options;
    interrupt.raisedAt = m_env.now();
    return interrupt;
}

QCoro::Task<void> MockClient::submitVerdict(QString interruptId, Verdict verdict)
{
    Q_UNUSED(verdict); // every answer is accepted alike
    QPointer<MockClient> self(this);
    // Ends early when the client goes, so no verdict outlives it.
    Pause pause{this, m_env.verdictPause, Qt::PreciseTimer};
    co_await pause;
    // The client went during the pause, so nothing is left to answer.
    if (!self)
        throw ClientError::notConnected();
    // Runs on the GUI thread after the pause, so it never overlaps a tick.
    QList<Interrupt> &interrupts = self->m_snapshot.interrupts;
    const auto matches = [&](const Interrupt &i) { return i.id == interruptId; };
    // An id that is not queued, for example one answered twice, counts as answered elsewhere.
    if (std::none_of(interrupts.begin(), interrupts.end(), matches))
        throw ClientError::alreadyResolved();
    interrupts.removeIf(matches);
    self->m_snapshot.done += 1;
    if (self->m_onSnapshot)
        self->m_onSnapshot(self->m_snapshot);
}
