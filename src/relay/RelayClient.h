#pragma once

// The client of the relay's JSON API under v1/.
//
// Every operation builds its request from `baseURL` and `token` as they are when it starts, then
// never touches the client again, so a replaced client keeps working for whoever still holds it.
// Failures: RelayError for what the client detects itself (bad URL, no token, failed status, no
// HTTP answer), TransportError and wire::JsonDecodeError / wire::JsonEncodeError unchanged.
//
// The lists a screen shows (gateway keys, router usage and generations, Improve suggestions,
// classifiers and their activity, connected apps' toolkits and connections) may hold thousands of
// records: their answers are read off the GUI thread (relay/OffThreadDecode.h), and stopping the
// `stop` they are given abandons the transfer.
//
// Coroutine style (g++ 12 mishandles temporaries inside co_await expressions): arguments are taken
// by value, and every co_await takes named values and stores its result in a named local.

#include "relay/AuthRecords.h"
#include "relay/RelayClientFwd.h"
#include "relay/ClassifierRecords.h"
#include "relay/ConnectedAppsRecords.h"
#include "relay/GatewayRecords.h"
#include "relay/ImproveRecords.h"
#include "relay/PresetRecords.h"
#include "relay/ProjectRecords.h"
#include "relay/RelayError.h"
#include "relay/RouterCatalogRecords.h"
#include "relay/RouterUsageRecords.h"
#include "relay/TerminalRecords.h"
#include "relay/WireCodec.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkRequest>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stop_token>

class RelayClient {
public:
    RelayClient(QUrl baseURL, std::optional<QString> token);

    QUrl baseURL() const { return m_baseURL; }
    std::optional<QString> token() const { return m_token; }
    /// Written only by the sign-in store, on the GUI thread.
    void setToken(std::optional<QString> token) { m_token = std::move(token); }

    /// GET v1/health with a 3 s time-out and no headers; true only for status 200. Never throws.
    QCoro::Task<bool> isReachable() const;

    // Sign-in
    QCoro::Task<AuthResponse> signInLocally() const;
    QCoro::Task<CodeSentResponse> requestCode(QString email) const;
    QCoro::Task<SignInOutcome> verifyCode(QString email, QString code) const;
    QCoro::Task<AuthResponse> verifySecondFactor(QString ticket, QString code) const;
    /// Sends the given token's sign-out; never fails, never waits for anyone to care.
    QCoro::Task<void> logout(std::optional<QString> token) const;
    /// The same sign-out, telling whether the relay has taken it: true once it answered that the
    /// token is revoked or unknown to it (nothing is left to revoke, also for a relay URL that
    /// cannot be used); false when no answer came or the relay could not take it now.
    QCoro::Task<bool> revoke(QString token) const;
    QCoro::Task<RelayUser> currentUser() const;

    // Terminal capture, run events, agent status
    QCoro::Task<CLIStatusResponse> cliStatus() const;
    /// With a key, the relay answers a create sent again under the same key with the session it
    /// already made, so a retry after a lost answer makes no second session.
    QCoro::Task<TerminalSessionCreated> createTerminalSession(QString source,
                                                              std::optional<QString> idempotencyKey = std::nullopt) const;
    QCoro::Task<void> appendTerminalEvents(QString sessionId, QList<TerminalEventChunk> chunks) const;
    QCoro::Task<void> endTerminalSession(QString sessionId) const;
    /// Sends an upload body already encoded, as {"chunks": [...]} or in another body type the relay
    /// named when it opened the session (the bytes go out as they are), on a connection of its own
    /// driven by the calling thread (relay/SocketPost.h); gives the relay's count of accepted chunks.
    QCoro::Task<qint64> appendEncodedTerminalEvents(QString sessionId, QByteArray body,
                                                    QByteArray contentType = "application/json") const;
    QCoro::Task<void> recordRunEvent(RunEventInput event) const;
    QCoro::Task<void> recordProviderHealth(QString provider, bool success, qint64 latencyMs) const;

    // Gateway completion, provider probe, gateway API keys
    /// Stopping `stop` abandons the transfer under way.
    QCoro::Task<GatewayCompletion> complete(GatewayCompletionInput input, std::stop_token stop = {}) const;
    QCoro::Task<ProviderProbeResult> probeProvider(QString modelId) const;
    QCoro::Task<QList<GatewayAPIKey>> gatewayAPIKeys(std::stop_token stop = {}) const;
    /// A zero-data-retention flag is sent true exactly when `input.enforceZDRGroups` holds its group:
    /// "anthropic", "openai", "google", "xai" or "other".
    QCoro::Task<GatewayAPIKeyCreated> createGatewayAPIKey(GatewayAPIKeyInput input) const;
    QCoro::Task<void> revokeGatewayAPIKey(QString id) const;

    // Router catalog, policy and route preview
    QCoro::Task<RouterCatalog> routerCatalog() const;
    QCoro::Task<RouteDecision> previewRoute(RoutePreviewInput input) const;
    /// Gives the policy as the relay stored it.
    QCoro::Task<RouterPolicy> saveRouterPolicy(RouterPolicy policy) const;

    // Router usage, budgets and generations
    QCoro::Task<RouterUsage> routerUsage(std::stop_token stop = {}) const;
    QCoro::Task<QList<RouterGeneration>> routerGenerations(std::stop_token stop = {}) const;
    QCoro::Task<QList<RouterBudget>> routerBudgets() const;
    /// Sets the account-wide budget of one period; neither argument is checked here.
    QCoro::Task<RouterBudget> saveRouterBudget(QString period, double limitUSD) const;

    // Improve
    QCoro::Task<ImproveScanResult> scanImprovements(bool force) const;
    QCoro::Task<ImproveSuggestionList> improveSuggestions(bool includeDismissed, qint64 limit,
                                                          std::stop_token stop = {}) const;
    QCoro::Task<ImproveSuggestion> dismissSuggestion(QString id) const;
    QCoro::Task<ImproveSuggestion> snoozeSuggestion(QString id, qint64 days) const;
    QCoro::Task<ImproveSuggestion> reopenSuggestion(QString id) const;
    QCoro::Task<ImproveDraft> draftSuggestionWording(QString id) const;
    /// Reports a write the application has already made to the project.
    QCoro::Task<ImproveSuggestion> applySuggestion(QString id, ImproveApplyInput input) const;
    /// Reports that the application has taken a write back out (`id` is the application's).
    QCoro::Task<ImproveApplication> undoApplication(QString id) const;
    QCoro::Task<ImproveSettings> improveSettings() const;
    /// Sends only the settings given; with neither it sends {}.
    QCoro::Task<ImproveSettings> setImproveSettings(std::optional<bool> automatic,
                                                    std::optional<qint64> cadenceHours) const;

    // Presets
    QCoro::Task<QList<InferencePreset>> inferencePresets() const;
    /// Creates the preset or captures a new designated version of it; gives the stored preset.
    QCoro::Task<InferencePreset> saveInferencePreset(QString slug, PresetCaptureInput input) const;
    QCoro::Task<InferencePreset> designatePresetVersion(QString slug, qint64 version) const;
    QCoro::Task<void> deleteInferencePreset(QString slug) const;

    // Usage classifiers
    QCoro::Task<QList<UsageClassifier>> usageClassifiers(std::stop_token stop = {}) const;
    QCoro::Task<QList<ClassificationActivity>> classificationActivity(std::stop_token stop = {}) const;
    /// Without an id a new classifier is created (POST); with one, even an empty one, that
    /// classifier is replaced (PUT). Gives the stored classifier.
    QCoro::Task<UsageClassifier> saveUsageClassifier(std::optional<QString> id, ClassifierInput input) const;
    QCoro::Task<void> deleteUsageClassifier(QString id) const;

    // Projects and shared context
    QCoro::Task<QList<TeskProject>> projects() const;
    /// Registers a folder as a project; gives the relay's record of it.
    QCoro::Task<TeskProject> upsertProject(QString name, QString rootPath) const;
    QCoro::Task<QList<ProjectContextItem>> contextItems(QString projectId) const;
    QCoro::Task<ProjectContextItem> saveContext(QString projectId, ContextItemInput input) const;
    QCoro::Task<ContextPack> contextPack(QString projectId, QString query, qint64 characterBudget) const;
    QCoro::Task<void> deleteContext(QString projectId, QString itemId) const;

    // Connected apps and insights
    /// Sent without a token, signed in or not.
    QCoro::Task<ComposioStatus> composioStatus() const;
    QCoro::Task<QList<ComposioToolkit>> composioToolkits(std::stop_token stop = {}) const;
    QCoro::Task<QList<ComposioConnection>> composioConnections(std::stop_token stop = {}) const;
    QCoro::Task<ComposioLink> createComposioConnection(QString toolkit) const;
    QCoro::Task<Insights> insights() const;

    /// A request ready to send: what the builder made of a path, a method and the auth flag.
    struct Request {
        QNetworkRequest request;
        QByteArray method;
    };

    /// Builds the request for a path relative to the base URL; throws RelayError
    /// "invalid relay URL" or "not signed in".
    Request request(const QString &path, const QByteArray &method, bool auth) const;

    /// The most any answer may hold: far above any record the relay sends, low enough that a
    /// relay sending without end cannot exhaust memory.
    static constexpr qint64 kMaxAnswerBytes = 16 * 1024 * 1024;

    /// Runs a request; gives the body of a 2xx answer, else throws. Stopping `stop` aborts the
    /// transfer, which then fails with the transport's cancellation error. An answer that passes
    /// `maxAnswerBytes` (or announces more) is abandoned while it arrives: RelayError
    /// answerTooLargeText(maxAnswerBytes).
    static QCoro::Task<QByteArray> send(Request request, std::optional<QByteArray> body = std::nullopt,
                                        std::stop_token stop = {}, qint64 maxAnswerBytes = kMaxAnswerBytes);

    /// The error of an answer cut off at `maxAnswerBytes`.
    static QString answerTooLargeText(qint64 maxAnswerBytes);

    /// The text of a failed status: the relay's envelope, an object of texts with "error", or
    /// "relay returned N".
    static QString errorText(int status, const QByteArray &body);

    /// GET of a path, answer read as T.
    template<class T>
    QCoro::Task<T> get(QString path, bool auth = true) const
    {
        Request built = request(path, "GET", auth);
        const QByteArray answer = co_await send(std::move(built));
        co_return wire::decode<T>(answer);
    }

    /// POST of a JSON object of texts, answer read as T.
    template<class T>
    QCoro::Task<T> post(QString path, QMap<QString, QString> body, bool auth = true) const
    {
        Request built = request(path, "POST", auth);
        std::optional<QByteArray> bytes = wire::encode(body);
        const QByteArray answer = co_await send(std::move(built), std::move(bytes));
        co_return wire::decode<T>(answer);
    }

    /// POST of any writable record, answer read as T.
    template<class T, class Body>
    QCoro::Task<T> postRaw(QString path, Body body, bool auth = true) const
    {
        Request built = request(path, "POST", auth);
        std::optional<QByteArray> bytes = wire::encode(body);
        const QByteArray answer = co_await send(std::move(built), std::move(bytes));
        co_return wire::decode<T>(answer);
    }

    /// An operation whose answer is not read: build, write the body if any, send, drop the bytes.
    QCoro::Task<void> sendIgnoringAnswer(QString path, QByteArray method, std::optional<QByteArray> body,
                                         bool auth = true) const;

    /// An operation of its own with a record body: the body is written after the request is built,
    /// so a bad URL or a missing token is reported before a body that cannot be written.
    template<class T, class Body>
    QCoro::Task<T> callRaw(QString path, QByteArray method, Body body, bool auth = true,
                           std::stop_token stop = {}) const
    {
        Request built = request(path, method, auth);
        std::optional<QByteArray> bytes = wire::encode(body);
        const QByteArray answer = co_await send(std::move(built), std::move(bytes), std::move(stop));
        co_return wire::decode<T>(answer);
    }

private:
    QUrl m_baseURL;
    std::optional<QString> m_token;
};


