#include "shell/views/SettingsView.h"

#include "auth/AuthStore.h"
#include "auth/views/OnboardingView.h"
#include "auth/RelayProcessManager.h"
#include "shell/AppState.h"
#include "shell/views/DrawerContent.h"
#include "ui/ErrorText.h"
#include "ui/LabelText.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"
#include "terminal/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QColor inkAt(double opacity)
{
    QColor colour = Theme::ink();
    colour.setAlphaF(float(opacity));
    return colour;
}

void colour(QWidget *widget, const QColor &ink)
{
    QPalette palette = widget->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, ink);
    widget->setPalette(palette);
}

QLabel *note(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::mono(10, QFont::DemiBold));
    label->setWordWrap(true);
    colour(label, inkAt(0.5));
    return label;
}

QLineEdit *field(const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setFont(Theme::mono(13, QFont::Medium));
    edit->setPlaceholderText(placeholder);
    return edit;
}

QCheckBox *toggle(const QString &text, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setFont(Theme::mono(13, QFont::Medium));
    colour(box, Theme::ink());
    return box;
}

QPushButton *largeButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(Theme::mono(13, QFont::Medium));
    button->setAutoDefault(false);
    return button;
}

QPushButton *smallButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(Theme::mono(10, QFont::DemiBold));
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

/// A text field bound to a store's text: edits go to the store, the store's changes come back
/// (without disturbing the field while its text already matches).
void follow(QLineEdit *edit, const QString &value)
{
    if (edit->text() != value)
        edit->setText(value);
}

} // namespace

SettingsView::SettingsView(AppState *app, AuthStore *auth, TerminalDrawerController *drawer, CLIStatusStore *cli,
                           QWidget *parent)
    : QDialog(parent)
    , m_app(app)
    , m_auth(auth)
    , m_drawer(drawer)
    , m_cli(cli)
{
    setObjectName(QStringLiteral("settingsSheet"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(380, 560);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    setPalette(palette);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);
    column->addWidget(new LabelText(QStringLiteral("settings"), this));
    column->addSpacing(8);
    column->addWidget(new RuleView(this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *sections = new QWidget();
    sections->setAutoFillBackground(false);
    auto *sectionsLayout = new QVBoxLayout(sections);
    sectionsLayout->setContentsMargins(0, 12, 0, 12);
    sectionsLayout->setSpacing(16);
    buildRelaySection(sections, sectionsLayout);
    buildQueueSection(sections, sectionsLayout);
    buildWindowSection(sections, sectionsLayout);
    buildImproveSection(sections, sectionsLayout);
    buildCLISection(sections, sectionsLayout);
    sectionsLayout->addStretch(1);
    scroll->setWidget(sections);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    column->addSpacing(10);
    m_done = largeButton(QStringLiteral("Done"), this);
    m_done->setObjectName(QStringLiteral("done"));
    connect(m_done, &QPushButton::clicked, this, [this] {
        commitWorkingDirectory();
        accept();
    });
    column->addWidget(m_done, 0, Qt::AlignLeft);
    connect(this, &QDialog::finished, this, &SettingsView::commitWorkingDirectory);

    showImprove();
}

QVBoxLayout *SettingsView::section(const QString &title, QWidget *parent, QVBoxLayout *into)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(6);
    layout->addWidget(new LabelText(title, box));
    into->addWidget(box);
    return layout;
}

void SettingsView::buildRelaySection(QWidget *parent, QVBoxLayout *into)
{
    QVBoxLayout *items = section(QStringLiteral("relay"), parent, into);
    QWidget *box = items->parentWidget();
    items->addWidget(new LabelText(QStringLiteral("url"), box));
    m_relayURL = field(QStringLiteral("http://127.0.0.1:8787/"), box);
    m_relayURL->setObjectName(QStringLiteral("relayURL"));
    m_relayURL->setText(m_auth->relayURLString());
    // Every edit goes to the store at once; a text that parses gets a new client and bootstrap.
    connect(m_relayURL, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_auth)
            m_auth->setRelayURLString(text);
    });
    connect(m_auth, &AuthStore::relayURLStringChanged, this, [this] { follow(m_relayURL, m_auth->relayURLString()); });
    items->addWidget(m_relayURL);

    QString folder;
    try {
        folder = RelayProcessManager::shared().applicationSupportURL().toLocalFile();
    } catch (const std::exception &) {
        folder.clear(); // no configuration folder: its path and button are left out
    }
    if (!folder.isEmpty()) {
        items->addWidget(note(QStringLiteral("The default local relay starts and stops with Orvanta. Provider keys and "
                                             "model inventory can live in:"),
                              box));
        const QString envPath = QDir(folder).filePath(QStringLiteral("relay.env"));
        m_envPath = new QLabel(envPath, box);
        m_envPath->setObjectName(QStringLiteral("relayEnvPath"));
        m_envPath->setTextFormat(Qt::PlainText);
        m_envPath->setFont(Theme::mono(10, QFont::DemiBold));
        m_envPath->setWordWrap(true);
        m_envPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_envPath->setMaximumHeight(2 * QFontMetrics(m_envPath->font()).lineSpacing() + 2);
        items->addWidget(m_envPath);
        auto *open = smallButton(QStringLiteral("Open Configuration Folder"), box);
        const QString configFolder = QFileInfo(envPath).path();
        connect(open, &QPushButton::clicked, this,
                [configFolder] { QDesktopServices::openUrl(QUrl::fromLocalFile(configFolder)); });
        items->addWidget(open);
        items->addWidget(note(QStringLiteral("Name the file relay.env and restart Orvanta after changes. Secrets stay "
                                             "outside the app bundle."),
                              box));
    }
    // The provider, gateway key, preset and classifier sheets add their buttons here.
}

void SettingsView::buildQueueSection(QWidget *parent, QVBoxLayout *into)
{
    QVBoxLayout *items = section(QStringLiteral("interrupt queue"), parent, into);
    QWidget *box = items->parentWidget();
    m_demo = toggle(QStringLiteral("Use demo queue data"), box);
    m_demo->setObjectName(QStringLiteral("useMock"));
    m_demo->setChecked(m_app->useMock());
    connect(m_demo, &QCheckBox::clicked, this, [this](bool checked) {
        if (m_app)
            m_app->setUseMock(checked);
    });
    items->addWidget(m_demo);

    m_hosted = new QWidget(box);
    m_hosted->setObjectName(QStringLiteral("hostedRelay"));
    auto *hosted = new QVBoxLayout(m_hosted);
    hosted->setContentsMargins(0, 0, 0, 0);
    hosted->setSpacing(6);
    hosted->addWidget(note(QStringLiteral("Uses the authenticated relay above by default. These fields allow a "
                                          "compatible hosted relay."),
                           m_hosted));
    hosted->addWidget(new LabelText(QStringLiteral("snapshot base url"), m_hosted));
    m_baseURL = field(QStringLiteral("https://relay.example.com/"), m_hosted);
    m_baseURL->setObjectName(QStringLiteral("baseURL"));
    m_baseURL->setText(m_app->baseURLString());
    connect(m_baseURL, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_app)
            m_app->setBaseURLString(text);
    });
    hosted->addWidget(m_baseURL);
    hosted->addWidget(new LabelText(QStringLiteral("bearer token"), m_hosted));
    m_token = field(QStringLiteral("token"), m_hosted);
    m_token->setObjectName(QStringLiteral("token"));
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setText(m_app->token());
    connect(m_token, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_app)
            m_app->setToken(text);
    });
    hosted->addWidget(m_token);
    m_reconnect = smallButton(QStringLiteral("Reconnect"), m_hosted);
    m_reconnect->setObjectName(QStringLiteral("reconnect"));
    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        if (m_app)
            m_app->connect();
    });
    hosted->addWidget(m_reconnect);
    items->addWidget(m_hosted);

    const auto followApp = [this] {
        m_demo->setChecked(m_app->useMock());
        m_hosted->setVisible(!m_app->useMock());
        follow(m_baseURL, m_app->baseURLString());
        follow(m_token, m_app->token());
    };
    connect(m_app, &AppState::useMockChanged, this, followApp);
    connect(m_app, &AppState::baseURLStringChanged, this, followApp);
    connect(m_app, &AppState::tokenChanged, this, followApp);
    m_hosted->setVisible(!m_app->useMock());
}

void SettingsView::buildWindowSection(QWidget *parent, QVBoxLayout *into)
{
    QVBoxLayout *items = section(QStringLiteral("window"), parent, into);
    m_alwaysOnTop = toggle(QStringLiteral("Always on top"), items->parentWidget());
    m_alwaysOnTop->setObjectName(QStringLiteral("alwaysOnTop"));
    m_alwaysOnTop->setChecked(m_app->alwaysOnTop());
    connect(m_alwaysOnTop, &QCheckBox::clicked, this, [this](bool checked) {
        if (m_app)
            m_app->setAlwaysOnTop(checked);
    });
    connect(m_app, &AppState::alwaysOnTopChanged, this, [this] { m_alwaysOnTop->setChecked(m_app->alwaysOnTop()); });
    items->addWidget(m_alwaysOnTop);
}

QList<qint64> SettingsView::cadenceHours()
{
    return {1, 6, 12, 24};
}

void SettingsView::buildImproveSection(QWidget *parent, QVBoxLayout *into)
{
    QVBoxLayout *items = section(QStringLiteral("improve loop"), parent, into);
    QWidget *box = items->parentWidget();
    m_automatic = toggle(QStringLiteral("Read new transcript automatically"), box);
    m_automatic->setObjectName(QStringLiteral("improveAutomatic"));
    connect(m_automatic, &QCheckBox::clicked, this, [this](bool checked) {
        // The switch shows what the relay holds; the click only asks for the change.
        showImprove();
        setImprove(checked, std::nullopt);
    });
    items->addWidget(m_automatic);

    m_cadence = new QComboBox(box);
    m_cadence->setObjectName(QStringLiteral("improveCadence"));
    m_cadence->setFont(Theme::mono(10, QFont::DemiBold));
    m_cadence->addItems({QStringLiteral("every hour"), QStringLiteral("every 6 hours"), QStringLiteral("every 12 hours"),
                         QStringLiteral("once a day")});
    m_cadence->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_cadence, &QComboBox::activated, this, [this](int index) {
        const qint64 hours = cadenceHours().value(index);
        showImprove();
        setImprove(std::nullopt, hours);
    });
    items->addWidget(m_cadence);

    items->addWidget(note(QStringLiteral("Off by default. The scan is local and deterministic \u2014 it counts where you "
                                         "corrected or steered an agent and clusters what you repeated. Nothing is "
                                         "written to a file without you seeing the exact diff first."),
                          box));
    m_improveErrorText = new QLabel(box);
    m_improveErrorText->setObjectName(QStringLiteral("improveError"));
    m_improveErrorText->setTextFormat(Qt::PlainText);
    m_improveErrorText->setFont(Theme::mono(10, QFont::DemiBold));
    m_improveErrorText->setWordWrap(true);
    colour(m_improveErrorText, Theme::ink());
    items->addWidget(m_improveErrorText);
}

void SettingsView::buildCLISection(QWidget *parent, QVBoxLayout *into)
{
    QVBoxLayout *items = section(QStringLiteral("cli"), parent, into);
    QWidget *box = items->parentWidget();
    m_connectCLIs = largeButton(QStringLiteral("Connect CLIs"), box);
    m_connectCLIs->setObjectName(QStringLiteral("connectCLIs"));
    connect(m_connectCLIs, &QPushButton::clicked, this, &SettingsView::showOnboarding);
    items->addWidget(m_connectCLIs, 0, Qt::AlignLeft);

    items->addSpacing(6);
    items->addWidget(new LabelText(QStringLiteral("terminal working directory"), box));
    m_workingDirectory = field(QStringLiteral("~/Orvanta"), box);
    m_workingDirectory->setObjectName(QStringLiteral("workingDirectory"));
    m_workingDirectory->setText(m_app->terminalWorkingDirectory());
    // The folder is taken when the edit is finished (Return, leaving the field, closing the
    // sheet), not at every keystroke: each assignment creates the folder, and half-typed paths
    // would leave a trail of empty folders behind.
    connect(m_workingDirectory, &QLineEdit::editingFinished, this, &SettingsView::commitWorkingDirectory);
    connect(m_app, &AppState::terminalWorkingDirectoryChanged, this, [this] {
        if (!m_workingDirectory->isModified())
            follow(m_workingDirectory, m_app->terminalWorkingDirectory());
    });
    items->addWidget(m_workingDirectory);
    auto *choose = smallButton(QStringLiteral("Choose Folder\u2026"), box);
    choose->setObjectName(QStringLiteral("chooseFolder"));
    connect(choose, &QPushButton::clicked, this, &SettingsView::chooseWorkingDirectory);
    items->addWidget(choose);
    items->addWidget(note(QStringLiteral("Where the terminal drawer's shells start, so Claude Code/Codex aren't trusted "
                                         "with your whole home folder by default."),
                          box));
    items->addSpacing(6);
    m_signOut = smallButton(QStringLiteral("Sign out"), box);
    m_signOut->setObjectName(QStringLiteral("signOut"));
    QPalette palette = m_signOut->palette();
    palette.setColor(QPalette::ButtonText, inkAt(0.6));
    m_signOut->setPalette(palette);
    connect(m_signOut, &QPushButton::clicked, this, [this] {
        if (m_auth)
            m_auth->signOut();
        close();
    });
    items->addWidget(m_signOut);
}

void SettingsView::commitWorkingDirectory()
{
    if (!m_app || !m_workingDirectory->isModified())
        return;
    m_workingDirectory->setModified(false);
    m_app->setTerminalWorkingDirectory(m_workingDirectory->text());
}

void SettingsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_loadedOnShow)
        return;
    m_loadedOnShow = true;
    loadImprove();
}

void SettingsView::showImprove()
{
    const bool present = m_improve.has_value();
    m_automatic->setChecked(present && m_improve->automatic);
    m_automatic->setEnabled(present && !m_improveBusy);
    m_cadence->setVisible(present && m_improve->automatic);
    m_cadence->setEnabled(!m_improveBusy);
    // A cadence other than the four entries selects none.
    m_cadence->setCurrentIndex(present ? int(cadenceHours().indexOf(m_improve->cadence_hours)) : -1);
    m_improveErrorText->setVisible(m_improveError.has_value());
    m_improveErrorText->setText(Theme::caps(ErrorText::readable(m_improveError.value_or(QString()))));
}

QCoro::Task<void> SettingsView::loadImprove()
{
    const QPointer<SettingsView> self(this);
    const RelayClientPtr client = m_auth ? m_auth->client() : RelayClientPtr();
    std::optional<ImproveSettings> loaded;
    if (client) {
        try {
            const ImproveSettings answer = co_await client->improveSettings();
            loaded = answer;
        } catch (const std::exception &) {
            // Nothing to say: the switch stays off and disabled.
        }
    }
    if (!self)
        co_return;
    self->m_improve = loaded;
    self->showImprove();
    Q_EMIT self->improveSettled();
}

QCoro::Task<void> SettingsView::setImprove(std::optional<bool> automatic, std::optional<qint64> cadenceHours)
{
    const QPointer<SettingsView> self(this);
    m_improveBusy = true;
    m_improveError.reset();
    showImprove();
    const RelayClientPtr client = m_auth ? m_auth->client() : RelayClientPtr();
    std::optional<QString> failure;
    std::optional<ImproveSettings> saved;
    if (!client) {
        failure = QStringLiteral("not signed in");
    } else {
        try {
            const ImproveSettings answer = co_await client->setImproveSettings(automatic, cadenceHours);
            saved = answer;
        } catch (const std::exception &error) {
            failure = errorDescription(error);
        }
    }
    if (!self)
        co_return;
    if (saved) {
        self->m_improve = saved;
    } else {
        self->m_improveError = failure;
        co_await self->loadImprove();
        if (!self)
            co_return;
    }
    self->m_improveBusy = false;
    self->showImprove();
    Q_EMIT self->improveSettled();
}

void SettingsView::chooseWorkingDirectory()
{
    if (!m_app)
        return;
    const QString chosen = QFileDialog::getExistingDirectory(this, QString(), m_app->terminalWorkingDirectory());
    if (chosen.isEmpty() || !m_app)
        return;
    m_workingDirectory->setModified(false);
    m_app->setTerminalWorkingDirectory(chosen);
}

void SettingsView::openTerminal()
{
    if (!m_drawer || !m_auth)
        return;
    const RelayClientPtr client = m_auth->client();
    if (m_drawer->isOpen())
        return;
    // The drawer's record of its shells' folder is left to the root view.
    const QPointer<CLIStatusStore> cli = m_cli;
    const QPointer<AppState> app = m_app;
    const QPointer<TerminalDrawerController> drawer = m_drawer;
    m_drawer->open([client, cli, app, drawer] { return makeDrawerContent(client, cli, app, drawer); });
}

void SettingsView::showOnboarding()
{
    if (m_onboarding)
        return;
    auto *sheet = new OnboardingView(m_cli, m_auth, [this] { openTerminal(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    m_onboarding = sheet;
    sheet->open();
}
