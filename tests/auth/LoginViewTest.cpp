/*
 * Drives the sign-in screen against an AuthStore, either end to end through a RelayStandIn relay
 * process or through the scripted FakeRelay, and checks which card is shown, what the fields and
 * buttons hold, and which requests were sent. The fixture puts a fresh in-memory keychain in place
 * before each test. makeStore and bundledStore write relayURL into QSettings before building the
 * store, which then works with that URL. Tests move through the flow by typing into child widgets
 * found by object name and waiting with qWaitFor for a card or a state, and many save a picture of
 * the screen at each step.
 */
#include "auth/AuthStore.h"
#include "ui/InkButton.h"
#include "ui/Theme.h"
#include "ui/PlainButton.h"
#include "platform/KeychainHelper.h"
#include "auth/views/LoginView.h"
#include "ui/WrappedText.h"
#include "auth/RelayLaunchError.h"
#include "platform/ConfigFolder.h"
#include "platform/KeychainBackend.h"

#include "FakeRelay.h"
#include "Printers.h"
#include "support/AuthProbes.h"
#include "support/Quiet.h"
#include "support/RelayStandIn.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QHostAddress>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace auth_probes;
using namespace view_testing;

namespace {

using Kind = AuthStore::State::Kind;

// Also the base of the parametrized suites below; the keychain member keeps the in-memory backend
// set in SetUp reachable for the whole test.
class LoginViewTest : public ::testing::Test {
protected:
    // A new backend per test, so a token stored by one test is never found by the next.
    void SetUp() override
    {
        keychain = std::make_shared<InMemoryKeychainBackend>();
        KeychainHelper::setBackend(keychain);
    }

    /// A store for `url` that does not launch anything and bootstraps only when told.
    std::unique_ptr<AuthStore> makeStore(const QString &url, bool bootstrap, std::function<void()> launcher = {})
    {
        QSettings().setValue(QStringLiteral("relayURL"), url);
        AuthStore::Options options;
        options.bootstrapOnCreation = bootstrap;
        // A 1 ms pause and two launch probes keep a bootstrap that finds no relay short enough for
        // the waits below.
        options.probePause = std::chrono::milliseconds(1);
        options.launchProbes = 2;
        options.startRelay = launcher ? launcher : [] { ADD_FAILURE() << "nothing may be launched here"; };
        return std::make_unique<AuthStore>(options);
    }

    /// A store for a stand-in relay at the bundled relay's URL (local, on the launch port) that
    /// launches nothing; `launchedDatabase` says which relay, if any, the application launched.
    static std::unique_ptr<AuthStore> bundledStore(const RelayStandIn &relay,
                                                   std::function<std::optional<QString>()> launchedDatabase)
    {
        QSettings().setValue(QStringLiteral("relayURL"), relay.baseUrl().toString());
        AuthStore::Options options;
        options.bootstrapOnCreation = false;
        options.launchPort = relay.port();
        options.startRelay = [] { ADD_FAILURE() << "a relay answers: nothing may be launched"; };
        // The store asks this callback which database the launched relay uses; nullopt means the
        // application launched none.
        options.launchedRelayDatabase = std::move(launchedDatabase);
        return std::make_unique<AuthStore>(options);
    }

    std::unique_ptr<LoginView> makeView(AuthStore *store)
    {
        auto view = std::make_unique<LoginView>(store);
        // A fixed 320 px width; the long-error test checks that the width stays at 320.
        view->resize(320, 480);
        view->show();
        return view;
    }

    static bool waitForCard(LoginView &view, const QString &card)
    {
        return QTest::qWaitFor([&] { return currentCard(&view) == card; }, 15000);
    }

    // Looks only at the errorLine labels of the card on screen and returns the first visible one;
    // nullptr means no error is shown.
    static QLabel *visibleError(LoginView &view)
    {
        QWidget *card = shownCard(&view);
        for (QLabel *line : card->findChildren<QLabel *>(QStringLiteral("errorLine")))
            if (line->isVisible())
                return line;
        return nullptr;
    }

    static QString errorShown(LoginView &view)
    {
        QLabel *line = visibleError(view);
        return line ? line->text() : QString();
    }

    std::shared_ptr<InMemoryKeychainBackend> keychain;
};

QString readCode(const RelayStandIn &relay, const QString &email)
{
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex());
    QFile file(relay.databaseFolder() + QStringLiteral("/login-codes/") + hash + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}

// --- against the stand-in relay ------------------------------------------------------------------

TEST_F(LoginViewTest, EmailCodeSignInEndToEnd)
{
    RelayStandIn::Options options;
    options.localAuth = false;   // the local sign-in is refused, quietly
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    // Bootstraps at creation, so the store starts in checking and moves to the e-mail card by
    // itself once the local sign-in is refused.
    auto store = makeStore(relay.baseUrl().toString(), true);
    auto view = makeView(store.get());

    ASSERT_TRUE(waitForCard(*view, QStringLiteral("email")));
    EXPECT_EQ(store->authError(), std::nullopt);
    EXPECT_EQ(visibleError(*view), nullptr);
    auto *sendButton = child<InkButton>(view.get(), "sendCodeButton");
    // SEND CODE stays disabled while the field is empty.
    EXPECT_FALSE(sendButton->isEnabled());
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-email")));

    // Leading spaces and capitals, to show that the address is trimmed and matched without regard
    // to case.
    QTest::keyClicks(child<QLineEdit>(view.get(), "emailField"), QStringLiteral("  Dev@Example.com"));
    EXPECT_TRUE(sendButton->isEnabled());
    click(sendButton);
    // While the request is in flight the view is submitting and the button shows an ellipsis and
    // cannot be pressed again.
    EXPECT_TRUE(isSubmitting(view.get()));
    EXPECT_EQ(sendButton->shownText(), QStringLiteral("…"));
    EXPECT_FALSE(sendButton->isEnabled());
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-email-sending")));

    ASSERT_TRUE(waitForCard(*view, QStringLiteral("code")));
    // The card can change before submitting ends, so the label is read only after both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isSubmitting(view.get()); }, testing_support::kPatienceMs));
    // The address in capitals, whatever its stored case.
    EXPECT_EQ(child<QLabel>(view.get(), "codeSentTo")->text(), QStringLiteral("CODE SENT TO DEV@EXAMPLE.COM."));
    EXPECT_EQ(store->state().email.toLower(), QStringLiteral("dev@example.com"));
    // The state keeps the address's own case; only the label is in capitals.
    EXPECT_NE(store->state().email, QStringLiteral("DEV@EXAMPLE.COM"));
    const QString code = readCode(relay, QStringLiteral("dev@example.com"));
    ASSERT_EQ(code.size(), 6);

    // A wrong code: the relay's message, in capitals, and the typed code kept for correction.
    const QString wrong = QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
    auto *codeField = child<QLineEdit>(view.get(), "codeField");
    QTest::keyClicks(codeField, wrong);
    QTest::keyClick(codeField, Qt::Key_Return);
    // Waits for the error and for the end of submitting together, since the error line is filled
    // while the request finishes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->authError().has_value() && !isSubmitting(view.get()); }, 10000));
    // The relay's message in capitals, its request id as the relay wrote it.
    EXPECT_TRUE(errorShown(*view).startsWith(QStringLiteral("INVALID CODE (req_"))) << errorShown(*view).toStdString();
    EXPECT_EQ(codeField->text(), wrong);
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("code"));
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-code-refused")));

    codeField->clear();
    // The right code with spaces around it is still accepted by the relay.
    QTest::keyClicks(codeField, QStringLiteral(" ") + code + QStringLiteral(" "));
    click(child<InkButton>(view.get(), "verifyButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind == Kind::signedIn; }, 10000));
    EXPECT_EQ(store->state().user.email, QStringLiteral("dev@example.com"));
    // Once signed in the login view shows only its progress card.
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("progress"));
    const auto stored = KeychainHelper::get(AuthStore::tokenAccount(relay.baseUrl().toString()));
    ASSERT_TRUE(stored.has_value());
    // The token saved under the URL's account opens v1/me on the relay; the first element of the
    // pair request() returns is the HTTP status.
    EXPECT_EQ(relay.request("GET", QStringLiteral("v1/me"), {}, *stored).first, 200);
}

// Reads unpadded base32 in upper case: each character adds 5 bits, and a byte is written whenever
// 8 or more are held. For example "ME" gives 12 and 4, buffer 12·32+4 = 388 with 10 bits, byte
// (388 >> 2) & 0xff = 97, and 2 bits left over, which are dropped at the end.
QByteArray base32Decode(const QByteArray &text)
{
    static const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QByteArray out;
    // The buffer keeps shifting left and wraps as unsigned, which does no harm because only its
    // lowest 12 bits are ever read.
    quint32 buffer = 0;
    int bits = 0;
    for (char c : text) {
        buffer = (buffer << 5) | quint32(alphabet.indexOf(c));
        bits += 5;
        if (bits >= 8) {
            out.append(char((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

// Computes a six-digit time-step code: the step as an 8-byte big-endian counter, HMAC-SHA1 with
// the decoded secret, then the low 4 bits of the last digest byte choose an offset of 0 to 15.
// Four bytes from there, read big-endian with the top bit cleared, are taken modulo 1000000 and
// padded with zeros; offset 15 plus 4 bytes stays inside the 20-byte digest.
QString totp(const QByteArray &secret, qint64 step)
{
    QByteArray counter(8, 0);
    qToBigEndian(quint64(step), counter.data());
    const QByteArray digest = QMessageAuthenticationCode::hash(counter, base32Decode(secret), QCryptographicHash::Sha1);
    const int offset = digest.at(digest.size() - 1) & 0x0f;
    const quint32 value = qFromBigEndian<quint32>(digest.constData() + offset) & 0x7fffffff;
    return QStringLiteral("%1").arg(value % 1000000, 6, 10, QLatin1Char('0'));
}

TEST_F(LoginViewTest, SecondFactorSignInEndToEnd)
{
    const QByteArray secret = "JBFHX9CSUMMI2IFV";
    RelayStandIn::Options options;
    options.localAuth = false;
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    QProcess setTotp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), relay.databasePath());
    setTotp.setProcessEnvironment(env);
    setTotp.start(RelayStandIn::interpreter(),
                  {RelayStandIn::scriptPath(), QStringLiteral("set-totp"), QStringLiteral("mfa@example.com"),
                   QString::fromLatin1(secret)});
    ASSERT_TRUE(setTotp.waitForFinished(15000));
    ASSERT_EQ(setTotp.exitCode(), 0) << setTotp.readAllStandardError().toStdString();

    auto store = makeStore(relay.baseUrl().toString(), true);
    auto view = makeView(store.get());
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("email")));
    auto *emailField = child<QLineEdit>(view.get(), "emailField");
    QTest::keyClicks(emailField, QStringLiteral("mfa@example.com"));
    QTest::keyClick(emailField, Qt::Key_Return);
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("code")));
    const QString code = readCode(relay, QStringLiteral("mfa@example.com"));
    auto *codeField = child<QLineEdit>(view.get(), "codeField");
    QTest::keyClicks(codeField, code);
    QTest::keyClick(codeField, Qt::Key_Return);

    // Once the e-mail code is accepted, the relay asks for the second factor and the view changes
    // cards.
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("secondFactor")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isSubmitting(view.get()); }, testing_support::kPatienceMs));
    auto *factorField = child<QLineEdit>(view.get(), "secondFactorField");
    // The new card starts empty: neither the second-factor field nor the code typed on the earlier
    // card carries over, and its verify button is disabled.
    EXPECT_TRUE(factorField->text().isEmpty());
    EXPECT_TRUE(typedCode(view.get()).isEmpty());
    EXPECT_FALSE(child<InkButton>(view.get(), "secondFactorVerifyButton")->isEnabled());
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-second-factor")));

    // Codes change every 30 seconds; step numbers the current window.
    const qint64 step = QDateTime::currentSecsSinceEpoch() / 30;
    QString wrong = QStringLiteral("000000");
    // Counts up from 000000 until it finds a code that matches neither the previous, the current
    // nor the next window, so it stays wrong whichever of those the relay checks and even if the
    // clock moves on meanwhile.
    while (wrong == totp(secret, step - 1) || wrong == totp(secret, step) || wrong == totp(secret, step + 1))
        wrong = QStringLiteral("%1").arg(wrong.toInt() + 1, 6, 10, QLatin1Char('0'));
    QTest::keyClicks(factorField, wrong);
    click(child<InkButton>(view.get(), "secondFactorVerifyButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->authError().has_value() && !isSubmitting(view.get()); }, 10000));
    EXPECT_TRUE(errorShown(*view).startsWith(QStringLiteral("INVALID AUTHENTICATION CODE (req_")))
        << errorShown(*view).toStdString();
    EXPECT_EQ(factorField->text(), wrong);
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-second-factor-refused")));

    factorField->clear();
    // Computed again at typing time rather than from step, in case a window boundary passed during
    // the refused attempt.
    QTest::keyClicks(factorField, totp(secret, QDateTime::currentSecsSinceEpoch() / 30));
    QTest::keyClick(factorField, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind == Kind::signedIn; }, 10000));
    EXPECT_EQ(store->state().user.email, QStringLiteral("mfa@example.com"));
    EXPECT_EQ(store->authError(), std::nullopt);
}

// --- checking, unreachable, retry ----------------------------------------------------------------

QString deadLocalURL()
{
    // Listening on port 0 lets the system pick a free port, and closing it at once leaves a
    // loopback URL where nothing answers.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

TEST_F(LoginViewTest, UnreachableCardShowsTheLaunchErrorAndRetries)
{
    const QString url = deadLocalURL();
    int launches = 0;
    QSettings().setValue(QStringLiteral("relayURL"), url);
    AuthStore::Options options;
    options.bootstrapOnCreation = false;
    // A launch port equal to the URL's port makes the URL the bundled relay's, so a bootstrap that
    // finds nothing calls startRelay.
    options.launchPort = QUrl(url).port();
    options.startRelay = [&] {
        ++launches;
        // Every launch fails with this message, which the unreachable card shows in capitals.
        throw RelayLaunchError(QStringLiteral("Python 3 is required to run the local relay."));
    };
    AuthStore store(options);
    // An error held before any bootstrap must not show while the store is still checking.
    store.setAuthError(QStringLiteral("an earlier failure"));
    auto view = makeView(&store);

    // Checking: the indicator alone, even with an error held.
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("progress"));
    EXPECT_EQ(visibleError(*view), nullptr);
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-checking")));

    // Not awaited: the bootstrap proceeds while waitForCard runs the event loop.
    store.bootstrap();
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("unreachable")));
    EXPECT_EQ(errorShown(*view), QStringLiteral("PYTHON 3 IS REQUIRED TO RUN THE LOCAL RELAY."));
    EXPECT_EQ(child<QLabel>(view.get(), "relayCommand")->text(), QStringLiteral("./cloud_app/src/relay/run.sh"));
    EXPECT_TRUE(child<QLabel>(view.get(), "relayCommand")->textInteractionFlags() & Qt::TextSelectableByMouse);
    auto *retry = child<InkButton>(view.get(), "retryButton");
    EXPECT_TRUE(retry->isEnabled());
    EXPECT_EQ(retry->shownText(), QStringLiteral("RETRY"));
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-unreachable")));

    // Retrying puts the progress card back and disables the button with "CHECKING…" until the new
    // bootstrap ends.
    click(retry);
    EXPECT_TRUE(isRetrying(view.get()));
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_EQ(retry->shownText(), QStringLiteral("CHECKING…"));
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("progress"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !isRetrying(view.get()); }, 15000));
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("unreachable"));
    EXPECT_TRUE(retry->isEnabled());
    EXPECT_EQ(retry->shownText(), QStringLiteral("RETRY"));
    // One launch for the first bootstrap and one for the retry.
    EXPECT_EQ(launches, 2);
}

// The bundled relay's URL blames the installation; any other names the URL it tried and points to
// the settings.
struct UnreachableCase {
    const char *name;
    // Chooses whether the launch port equals the dead URL's port, that is, whether the URL counts
    // as the bundled relay's.
    bool bundled;
};
void PrintTo(const UnreachableCase &c, std::ostream *os) { *os << c.name; }

class LoginViewUnreachable : public LoginViewTest, public testing::WithParamInterface<UnreachableCase> {};

TEST_P(LoginViewUnreachable, NamesTheURLAndOffersSettings)
{
    const QString url = deadLocalURL();
    QSettings().setValue(QStringLiteral("relayURL"), url);
    AuthStore::Options options;
    options.bootstrapOnCreation = false;
    // Port 1 never matches a port chosen by deadLocalURL, so the URL is not the bundled relay's.
    options.launchPort = GetParam().bundled ? QUrl(url).port() : 1;
    options.launchProbes = 1;
    options.probePause = std::chrono::milliseconds(1);
    // A launcher that does nothing, so the probes simply find no relay.
    options.startRelay = [] {};
    AuthStore store(options);
    auto view = makeView(&store);
    QSignalSpy wanted(view.get(), &LoginView::settingsWanted);

    store.bootstrap();
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("unreachable")));
    const QString text = child<QLabel>(view.get(), "unreachableText")->text();
    if (GetParam().bundled)
        EXPECT_EQ(text, QStringLiteral("Orvanta could not start its bundled relay runtime. Reinstall the app, or for "
                                       "source development run:"));
    else
        EXPECT_TRUE(text.contains(url) && !text.contains(QStringLiteral("Reinstall"))) << text.toStdString();
    // The command for running the relay from source is shown only for the bundled relay's URL.
    EXPECT_EQ(child<QLabel>(view.get(), "relayCommand")->isVisibleTo(view.get()), GetParam().bundled);
    savePicture(view.get(), QStringLiteral("login-unreachable-") + QLatin1String(GetParam().name));

    auto *settings = child<QAbstractButton>(view.get(), "settingsButton");
    ASSERT_TRUE(settings->isVisible());
    // The settings button only asks for the settings through settingsWanted, exactly once per
    // click.
    click(settings);
    EXPECT_EQ(wanted.size(), 1);
}

// Names each instance after its case, giving suffixes such as "bundled" and "other".
INSTANTIATE_TEST_SUITE_P(URLs, LoginViewUnreachable,
                         testing::Values(UnreachableCase{"bundled", true}, UnreachableCase{"other", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A local relay URL without a port is the bundled relay's: the relay is launched on its own port,
// which the URL does not name, so the probes find nothing where the URL points. The card says what is
// so (not that the installation is broken), and its button puts the launch port in the URL, which
// then reaches the relay.
TEST_F(LoginViewTest, ALocalURLWithoutAPortSaysWhereTheRelayRunsAndOffersThatPort)
{
    {
        // A URL without a port means port 80 over http, so the test cannot hold if something
        // already answers there.
        QTcpSocket web;
        web.connectToHost(QHostAddress::LocalHost, 80);
        if (web.waitForConnected(testing_support::kPatienceMs))
            GTEST_SKIP() << "something listens on port 80 here";
    }
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString portless = QStringLiteral("http://127.0.0.1/");
    const QString launched = QStringLiteral("http://127.0.0.1:%1/").arg(relay.port());
    QSettings().setValue(QStringLiteral("relayURL"), portless);
    AuthStore::Options options;
    options.bootstrapOnCreation = false;
    options.launchPort = relay.port();   // the stand-in plays the launched relay
    options.launchProbes = 1;
    options.probePause = std::chrono::milliseconds(1);
    int launches = 0;
    options.startRelay = [&] { ++launches; };
    AuthStore store(options);
    // Known before any bootstrap: the portless URL with the launch port put in.
    EXPECT_EQ(store.launchPortURL(), launched);
    auto view = makeView(&store);

    store.bootstrap();
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("unreachable")));
    // With a single probe the store launches once and then gives up.
    EXPECT_EQ(launches, 1);
    const QString text = child<QLabel>(view.get(), "unreachableText")->text();
    // The text must name the port the relay runs on, the URL as configured, the port 80 it
    // implies, and the URL with the launch port.
    for (const QString &part : {QStringLiteral("runs on port %1").arg(relay.port()), portless,
                                QStringLiteral("port 80"), launched})
        EXPECT_TRUE(text.contains(part)) << part.toStdString() << " in " << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Reinstall"))) << text.toStdString();
    EXPECT_FALSE(child<QLabel>(view.get(), "relayCommand")->isVisibleTo(view.get()));
    auto *usePort = child<PlainButton>(view.get(), "useLaunchPort");
    ASSERT_TRUE(usePort->isVisibleTo(view.get()));
    EXPECT_EQ(usePort->label()->text(), QStringLiteral("USE PORT %1").arg(relay.port()));
    savePicture(view.get(), QStringLiteral("login-unreachable-portless"));

    click(usePort);
    EXPECT_EQ(store.relayURLString(), launched);
    EXPECT_EQ(QSettings().value(QStringLiteral("relayURL")).toString(), launched);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().kind == Kind::signedIn; }, 15000))
        << store.state().describe().toStdString();
    // A URL that names its port, or is not the bundled relay's, has no other port to offer.
    EXPECT_EQ(store.launchPortURL(), std::nullopt);
}

// The relay the application launched writes e-mail codes to files next to its database; the
// sign-in screen names that folder, and the file the code is in, for it alone.
TEST_F(LoginViewTest, TheCodeFileHintNamesTheLaunchedRelaysFolder)
{
    RelayStandIn::Options relayOptions;
    relayOptions.localAuth = false;   // on to the e-mail sign-in
    RelayStandIn relay(relayOptions);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    // This relay is the one the application launched, with its database where the stand-in's is.
    const auto owned = bundledStore(relay, [&] { return std::optional<QString>(relay.databasePath()); });
    AuthStore &store = *owned;
    auto view = makeView(&store);
    store.bootstrap();
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("email")));

    // Looked up inside the e-mail card, because the code card has a child with the same name.
    auto *emailHint = view->findChild<QWidget *>(QStringLiteral("email"))->findChild<WrappedText *>(QStringLiteral("codeFileHint"));
    ASSERT_NE(emailHint, nullptr);
    const QString folder = relay.databaseFolder() + QStringLiteral("/login-codes");
    EXPECT_TRUE(emailHint->isVisibleTo(view.get()));
    EXPECT_TRUE(emailHint->text().contains(folder)) << emailHint->text().toStdString();
    // The folder named is the launched relay's, not the application's configuration folder.
    EXPECT_FALSE(emailHint->text().contains(ConfigFolder::path())) << emailHint->text().toStdString();

    QTest::keyClicks(child<QLineEdit>(view.get(), "emailField"), QStringLiteral(" Dev@Example.com"));
    click(child<InkButton>(view.get(), "sendCodeButton"));
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("code")));
    auto *codeHint = view->findChild<QWidget *>(QStringLiteral("code"))->findChild<WrappedText *>(QStringLiteral("codeFileHint"));
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("dev@example.com"), QCryptographicHash::Sha256).toHex());
    const QString codeFile = folder + QLatin1Char('/') + hash + QStringLiteral(".txt");
    EXPECT_TRUE(codeHint->isVisibleTo(view.get()));
    EXPECT_TRUE(codeHint->text().contains(codeFile)) << codeHint->text().toStdString();
    // The file named is where the relay wrote the code.
    EXPECT_EQ(readCode(relay, QStringLiteral("dev@example.com")).size(), 6);
    EXPECT_TRUE(QFileInfo::exists(codeFile));
    // The whole name shows, ".txt" included: wrapped inside the hash, never wider than its card.
    ASSERT_TRUE(QTest::qWaitFor([&] { return codeHint->height() >= codeHint->heightForWidth(codeHint->width()); }, testing_support::kPatienceMs));
    EXPECT_LE(codeHint->width(), codeHint->parentWidget()->width());
    // More than two lines at that width shows that the long path wrapped instead of widening the
    // card.
    EXPECT_GT(codeHint->heightForWidth(codeHint->width()), 2 * codeHint->fontMetrics().lineSpacing());
    savePicture(view.get(), QStringLiteral("login-code-launched"));

    // Another relay URL is not the launched relay's: no folder is named.
    store.setRelayURLString(QStringLiteral("http://127.0.0.1:9/"));
    store.setState(AuthStore::State::needsEmail());
    EXPECT_FALSE(emailHint->isVisibleTo(view.get()));
}

TEST_F(LoginViewTest, ARelayTheAppDidNotLaunchGetsNoCodeFileHint)
{
    // The bundled relay's own URL, but answered by a relay someone else started: where it keeps
    // its codes is not known, so no folder is named.
    RelayStandIn::Options relayOptions;
    relayOptions.localAuth = false;
    RelayStandIn relay(relayOptions);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    // The application launched no relay here, so the store does not know where the codes are kept.
    const auto owned = bundledStore(relay, [] { return std::optional<QString>(); });
    AuthStore &store = *owned;
    auto view = makeView(&store);
    store.bootstrap();
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("email")));
    auto *emailHint = view->findChild<QWidget *>(QStringLiteral("email"))->findChild<WrappedText *>(QStringLiteral("codeFileHint"));
    EXPECT_FALSE(emailHint->isVisibleTo(view.get()));

    QTest::keyClicks(child<QLineEdit>(view.get(), "emailField"), QStringLiteral("dev@example.com"));
    click(child<InkButton>(view.get(), "sendCodeButton"));
    ASSERT_TRUE(waitForCard(*view, QStringLiteral("code")));
    auto *codeHint = view->findChild<QWidget *>(QStringLiteral("code"))->findChild<WrappedText *>(QStringLiteral("codeFileHint"));
    EXPECT_FALSE(codeHint->isVisibleTo(view.get()));
    for (const WrappedText *hint : {emailHint, codeHint})
        EXPECT_FALSE(hint->text().contains(QLatin1Char('/'))) << hint->text().toStdString();
}

// --- form rules, against a scripted relay --------------------------------------------------------

TEST_F(LoginViewTest, BlankInputSendsNothingAndResendUsesTheFieldsText)
{
    FakeRelay relay;
    // Without a bootstrap nothing reaches the relay until the view sends something; the state is
    // set by hand.
    auto store = makeStore(relay.url(), false);
    store->setState(AuthStore::State::needsEmail());
    auto view = makeView(store.get());

    auto *emailField = child<QLineEdit>(view.get(), "emailField");
    QTest::keyClicks(emailField, QStringLiteral("   "));
    EXPECT_FALSE(child<InkButton>(view.get(), "sendCodeButton")->isEnabled());
    QTest::keyClick(emailField, Qt::Key_Return);
    // Return in a field holding only spaces sends nothing.
    EXPECT_TRUE(relay.server.requests().isEmpty());   // and the one request below is the resend's

    // The code card for an address held in the state; "Resend code" sends the field's own text.
    store->setState(AuthStore::State::codeSent(QStringLiteral("Held@Example.com")));
    EXPECT_EQ(child<QLabel>(view.get(), "codeSentTo")->text(), QStringLiteral("CODE SENT TO HELD@EXAMPLE.COM."));
    auto *resend = child<QAbstractButton>(view.get(), "resendCodeButton");
    // Resend takes the e-mail field's text, not the address in the state; spaces only, so nothing
    // is sent.
    click(resend);   // the field holds only spaces: nothing
    EXPECT_TRUE(relay.server.requests().isEmpty());

    emailField->setText(QStringLiteral("typed@example.com"));
    click(resend);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relay.server.requests().isEmpty(); }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.server.requests().size(), 1) << "the blank ones sent nothing";
    // The one request carries the field's text, not the address held in the state.
    EXPECT_EQ(relay.server.requests().front().body, R"({"email":"typed@example.com"})");
}

// SEND CODE and VERIFY are black bars with white text whether or not they can be pressed yet.
TEST_F(LoginViewTest, ADisabledSubmitBarKeepsItsColours)
{
    FakeRelay relay;
    auto store = makeStore(relay.url(), false);
    // Grabs the whole window and samples the bar 3 px from its left edge at half its height; the
    // point is scaled by the device pixel ratio because the grabbed image is in device pixels.
    const auto barColour = [&](InkButton *bar) {
        const QImage shot = bar->window()->grab().toImage();
        const QPoint at = bar->mapTo(bar->window(), QPoint(3, bar->height() / 2)) * shot.devicePixelRatio();
        return shot.pixelColor(at);
    };
    const struct {
        AuthStore::State state;
        const char *bar;
    } cases[] = {{AuthStore::State::needsEmail(), "sendCodeButton"},
                 {AuthStore::State::codeSent(QStringLiteral("a@b.c")), "verifyButton"}};
    for (const auto &c : cases) {
        store->setState(c.state);
        auto view = makeView(store.get());
        auto *bar = child<InkButton>(view.get(), c.bar);
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 10000)) << c.bar;
        ASSERT_FALSE(bar->isEnabled()) << c.bar << ": nothing typed yet";
        // No graphics effect, such as an opacity effect, may dim the bar while it is disabled.
        EXPECT_EQ(bar->graphicsEffect(), nullptr) << c.bar;
        EXPECT_EQ(barColour(bar), Theme::ink()) << c.bar;
    }
}

TEST_F(LoginViewTest, ACodeWithSpacesIsSentAsTypedAndAFailureKeepsIt)
{
    FakeRelay relay;
    relay.verifyStatus = 401;
    // The verify endpoint refuses with 401 and this message, which the view shows in capitals.
    relay.verifyBody = FakeRelay::error(QStringLiteral("no response from relay"));
    auto store = makeStore(relay.url(), false);
    store->setState(AuthStore::State::codeSent(QStringLiteral("a@b.c")));
    auto view = makeView(store.get());
    auto *verify = child<InkButton>(view.get(), "verifyButton");
    auto *codeField = child<QLineEdit>(view.get(), "codeField");

    EXPECT_FALSE(verify->isEnabled());
    QTest::keyClicks(codeField, QStringLiteral("  12 34 "));
    EXPECT_TRUE(verify->isEnabled());
    click(verify);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isSubmitting(view.get()); }, testing_support::kPatienceMs));

    // The code is sent exactly as typed, spaces included, beside the address from the state.
    EXPECT_EQ(relay.requestsTo("/v1/auth/verify-code").front().body, R"({"code":"  12 34 ","email":"a@b.c"})");
    EXPECT_EQ(errorShown(*view), QStringLiteral("NO RESPONSE FROM RELAY"));
    EXPECT_EQ(codeField->text(), QStringLiteral("  12 34 "));
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("code"));
}

TEST_F(LoginViewTest, AMegabyteOfRelayErrorIsShownCutToAReadableLength)
{
    // The relay's message as it sent it, a megabyte of it, reaches the store whole; the screen
    // shows its beginning only, so laying out the word-wrapped line stays cheap.
    FakeRelay relay;
    relay.verifyStatus = 400;
    // 2^20 x characters after a readable prefix, all in one long word.
    const QString huge = QStringLiteral("code rejected: ") + QString(1 << 20, QLatin1Char('x'));
    relay.verifyBody = FakeRelay::error(huge);
    auto store = makeStore(relay.url(), false);
    store->setState(AuthStore::State::codeSent(QStringLiteral("a@b.c")));
    auto view = makeView(store.get());
    QTest::keyClicks(child<QLineEdit>(view.get(), "codeField"), QStringLiteral("123456"));
    click(child<InkButton>(view.get(), "verifyButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->authError().has_value() && !isSubmitting(view.get()); }, 10000));
    // The store holds the whole message; only the screen shortens it.
    EXPECT_GT(store->authError()->size(), 1 << 20);

    const QString shown = errorShown(*view);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("CODE REJECTED: XXXX"))) << shown.left(80).toStdString();
    // Zero-width spaces the view may put in to break the long word are not counted, and what
    // remains, ellipsis included, is at most 301 characters.
    EXPECT_LE(QString(shown).remove(QChar(0x200B)).size(), 301);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    // A short height and an unchanged width show that the long word neither grew the line nor
    // widened the screen.
    EXPECT_LT(visibleError(*view)->height(), 200);
    EXPECT_EQ(view->width(), 320) << "the long word widened the screen";
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-huge-error")));
}

// The shades of the tagline and of the error line's band.
TEST_F(LoginViewTest, TheTaglineAndTheErrorLineHaveTheirShades)
{
    FakeRelay relay;
    auto store = makeStore(relay.url(), false);
    store->setState(AuthStore::State::codeSent(QStringLiteral("a@b.c")));
    store->setAuthError(QStringLiteral("The code has expired."));
    auto view = makeView(store.get());
    QLabel *error = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (error = visibleError(*view)) != nullptr; }, 10000));
    const struct {
        const char *what;
        QColor colour;
        double alpha;
    } cases[] = {
        {"tagline", child<QLabel>(view.get(), "tagline")->palette().color(QPalette::WindowText), 0.55},
        {"error band", error->palette().color(QPalette::Window), 0.08},
        {"error text", error->palette().color(QPalette::WindowText), 1.0},
    };
    for (const auto &c : cases) {
        // The colour without its alpha must be black ink, and only the alpha differs between the
        // three, each within 0.002 of its expected value.
        EXPECT_EQ(c.colour.rgb() & 0xFFFFFF, 0u) << c.what << " is not ink";
        EXPECT_NEAR(c.colour.alphaF(), c.alpha, 0.002) << c.what;
    }
    // Without autoFillBackground the Window colour of the band would not be painted.
    EXPECT_TRUE(error->autoFillBackground());
}

TEST_F(LoginViewTest, ChangeEmailAndStartOverGoBackWithoutSending)
{
    FakeRelay relay;
    auto store = makeStore(relay.url(), false);
    store->setState(AuthStore::State::needsEmail());
    auto view = makeView(store.get());
    auto *emailField = child<QLineEdit>(view.get(), "emailField");
    QTest::keyClicks(emailField, QStringLiteral("me@example.com"));

    store->setState(AuthStore::State::codeSent(QStringLiteral("me@example.com")));
    QTest::keyClicks(child<QLineEdit>(view.get(), "codeField"), QStringLiteral("999"));
    store->setAuthError(QStringLiteral("invalid code"));
    // Going back from the code card sets needsEmail, clears the error and the typed code, and
    // keeps the address in its field.
    click(child<QAbstractButton>(view.get(), "changeEmailButton"));

    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    EXPECT_EQ(store->authError(), std::nullopt);
    EXPECT_EQ(currentCard(view.get()), QStringLiteral("email"));
    EXPECT_EQ(emailField->text(), QStringLiteral("me@example.com"));
    EXPECT_EQ(visibleError(*view), nullptr);
    EXPECT_TRUE(typedCode(view.get()).isEmpty());

    store->setState(AuthStore::State::needsSecondFactor(QStringLiteral("me@example.com"), QStringLiteral("t"),
                                                        {SecondFactor::passkey}));
    store->setAuthError(QStringLiteral("kept until start over"));
    QWidget *passkey = view->findChild<QWidget *>(QStringLiteral("passkey"));
    // The passkey card has its own start-over button, found inside that card.
    click(passkey->findChild<QAbstractButton *>(QStringLiteral("startOverButton")));
    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    EXPECT_EQ(store->authError(), std::nullopt);
    // For 200 ms after both actions the relay receives no request.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.server.requests().isEmpty(); }, 200));
}

struct MethodsCase {
    const char *name;
    // The second-factor methods the relay offers, and the card name expected for them.
    QList<SecondFactor> methods;
    const char *card;
};

void PrintTo(const MethodsCase &c, std::ostream *os)
{
    *os << c.name;
}

class SecondFactorCard : public LoginViewTest, public ::testing::WithParamInterface<MethodsCase> {};

TEST_P(SecondFactorCard, FollowsTheOfferedMethods)
{
    const MethodsCase &c = GetParam();
    // Port 9 and no bootstrap: the state is set directly and the relay is never asked anything.
    auto store = makeStore(QStringLiteral("http://127.0.0.1:9/"), false);
    auto view = makeView(store.get());
    store->setState(
        AuthStore::State::needsSecondFactor(QStringLiteral("a@b.c"), QStringLiteral("ticket"), c.methods));
    store->setAuthError(QStringLiteral("invalid or expired second-factor ticket; sign in again"));

    EXPECT_EQ(currentCard(view.get()), QString::fromLatin1(c.card));
    EXPECT_EQ(errorShown(*view), QStringLiteral("INVALID OR EXPIRED SECOND-FACTOR TICKET; SIGN IN AGAIN"));
    QWidget *card = shownCard(view.get());
    const bool hasForm = card->findChild<QLineEdit *>() != nullptr;
    // Only the secondFactor card has a field to type into; the passkey card has none.
    EXPECT_EQ(hasForm, QString::fromLatin1(c.card) == QLatin1String("secondFactor"));
    EXPECT_TRUE(savePicture(view.get(), QStringLiteral("login-second-factor-") + QString::fromLatin1(c.name)));
}

// An offer that includes totp shows the secondFactor card; passkey alone or an empty list shows
// the passkey card.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondFactorCard,
    ::testing::Values(MethodsCase{"totp_and_passkey", {SecondFactor::passkey, SecondFactor::totp}, "secondFactor"},
                      MethodsCase{"passkey_only", {SecondFactor::passkey}, "passkey"},
                      MethodsCase{"none", {}, "passkey"}));

} // namespace
