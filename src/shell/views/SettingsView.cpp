/*
 * The settings sheet: it builds five form sections (relay, interrupt queue, window, improve loop,
 * cli) into the sheet body and ties each control to a store. Most controls write to AppState or
 * AuthStore as soon as the user acts, and follow those stores' change signals back, so edits made
 * elsewhere also show here. The Improve automation is reset when the sheet is built, loaded on its
 * first show, and redrawn by showImprove on each store change. The terminal working directory is
 * the one value held back until an edit is finished, Done is pressed or the dialog ends.
 */
#include "shell/views/SettingsView.h"

#include "auth/AuthStore.h"
#include "auth/RelayProcessManager.h"
#include "improve/ImproveSettingsStore.h"
#include "providers/views/ProviderSetupView.h"
#include "routing/views/GatewayAccessView.h"
#include "presets/views/ClassifierManagementView.h"
#include "presets/views/PresetManagementView.h"
#include "shell/AppState.h"
#include "ui/ErrorText.h"
#include "ui/FormParts.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include "ui/PlainButton.h"
#include <QVBoxLayout>

SettingsView::SettingsView(AppState *app, AuthStore *auth, ImproveSettingsStore *improve,
                           RelayProcessManager *relayProcess, QWidget *parent)
    : Sheet(QSize(380, 560), QStringLiteral("settings"), QString(), parent, Sheet::NoCloseButton)
    , m_app(app)
    , m_auth(auth)
    , m_improve(improve)
    , m_relayProcess(relayProcess)
{
    setObjectName(QStringLiteral("settingsSheet"));
    setWindowTitle(QStringLiteral("Settings"));
    body()->setContentsMargins(0, Theme::Spacing::xl, Theme::Spacing::l, Theme::Spacing::xl);
    body()->setSpacing(Theme::Spacing::xxl);
    buildRelaySection();
    buildQueueSection();
    buildWindowSection();
    buildImproveSection();
    buildCLISection();
    // The trailing stretch takes the spare height, so the sections stay packed at the top.
    body()->addStretch(1);

    m_done = Kit::outlinedButton(QStringLiteral("Done"), this, Theme::bodyFont());
    m_done->setObjectName(QStringLiteral("done"));
    // Done commits before accepting; the finished handler then runs the commit a second time,
    // which does nothing because the first call cleared the field's modified flag.
    connect(m_done, &QAbstractButton::clicked, this, [this] {
        commitWorkingDirectory();
        accept();
    });
    footer()->addWidget(m_done, 0, Qt::AlignLeft);
    // This also covers ways of ending the sheet that skip Done, such as Escape or Sign out's
    // close, so a typed folder is not lost.
    connect(this, &QDialog::finished, this, &SettingsView::commitWorkingDirectory);

    // Each presentation starts with nothing known of the Improve automation and no error.
    m_improve->reset();
    connect(m_improve, &ImproveSettingsStore::changed, this, &SettingsView::showImprove);
    // Drawn at once so the controls match what the reset left: with no settings present, the
    // switch is unchecked and disabled and the cadence is hidden.
    showImprove();
}

void SettingsView::buildRelaySection()
{
    QVBoxLayout *items = Form::section(QStringLiteral("relay"), content(), body());
    QWidget *box = items->parentWidget();
    items->addWidget(new LabelText(QStringLiteral("url"), box));
    m_relayURL = Kit::textField(QStringLiteral("http://127.0.0.1:8787/"), QString(), box);
    m_relayURL->setObjectName(QStringLiteral("relayURL"));
    m_relayURL->setText(m_auth->relayURLString());
    // Every edit goes to the store at once; a text that parses gets a new client and bootstrap.
    connect(m_relayURL, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_auth)
            m_auth->setRelayURLString(text);
    });
    // Picks up URL changes made outside this sheet.
    connect(m_auth, &AuthStore::relayURLStringChanged, this,
            [this] { Form::follow(m_relayURL, m_auth->relayURLString()); });
    items->addWidget(m_relayURL);

    QString folder;
    // The folder lookup may throw or there may be no relay process; either way the folder stays
    // empty and this whole block is skipped.
    try {
        if (m_relayProcess)
            folder = m_relayProcess->applicationSupportURL().toLocalFile();
    } catch (const std::exception &) {
        folder.clear(); // no configuration folder: its path and button are left out
    }
    if (!folder.isEmpty()) {
        items->addWidget(Form::note(QStringLiteral("The default local relay starts and stops with Orvanta. Provider "
                                                   "keys and model inventory can live in:"),
                                    box));
        const QString envPath = QDir(folder).filePath(QStringLiteral("relay.env"));
        m_envPath = new QLabel(envPath, box);
        m_envPath->setObjectName(QStringLiteral("relayEnvPath"));
        m_envPath->setTextFormat(Qt::PlainText);
        m_envPath->setFont(Theme::smallFont());
        m_envPath->setWordWrap(true);
        m_envPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Caps the path label at two lines, plus two pixels, however long the path wraps.
        m_envPath->setMaximumHeight(2 * QFontMetrics(m_envPath->font()).lineSpacing() + 2);
        items->addWidget(m_envPath);
        auto *open = Kit::outlinedButton(QStringLiteral("Open Configuration Folder"), box, Theme::smallFont());
        open->setObjectName(QStringLiteral("openConfigurationFolder"));
        // The folder that holds relay.env, which is the configuration folder itself.
        const QString configFolder = QFileInfo(envPath).path();
        auto *openFailed = Form::note(QString(), box);
        openFailed->setObjectName(QStringLiteral("openFolderFailed"));
        openFailed->setTextInteractionFlags(Qt::TextSelectableByMouse);
        openFailed->hide();
        // Captures the folder by value and the note by pointer; the note is a child of the section
        // box, so it lives as long as the button does.
        connect(open, &QAbstractButton::clicked, this, [configFolder, openFailed] {
            // Without a file manager (or xdg-open) nothing would happen at all: say so, and where.
            const bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(configFolder));
            // A later successful open clears and hides any earlier failure text.
            openFailed->setText(opened ? QString()
                                       : QStringLiteral("No program could open the folder (is xdg-open installed?). "
                                                        "It is %1")
                                             .arg(configFolder));
            openFailed->setVisible(!opened);
        });
        items->addWidget(open);
        items->addWidget(openFailed);
        items->addWidget(Form::note(QStringLiteral("Name the file relay.env and restart Orvanta after changes. "
                                                   "Secrets stay outside the installed program."),
                                    box));
    }
    m_providers = Kit::outlinedButton(QStringLiteral("Configure API Providers…"), box, Theme::bodyFont());
    m_providers->setObjectName(QStringLiteral("configureProviders"));
    connect(m_providers, &QAbstractButton::clicked, this, [this] {
        // One provider sheet at a time: while one is recorded, or with no auth store, the press
        // does nothing.
        if (m_providerSheet || !m_auth)
            return;
        m_providerSheet = new ProviderSetupView(m_auth, this);
        m_providerSheet->show();
    });
    items->addWidget(m_providers, 0, Qt::AlignLeft);
    m_gatewayKeys = Kit::outlinedButton(QStringLiteral("Manage Gateway API Keys…"), box, Theme::bodyFont());
    m_gatewayKeys->setObjectName(QStringLiteral("manageGatewayKeys"));
    connect(m_gatewayKeys, &QAbstractButton::clicked, this, &SettingsView::showGatewayAccess);
    items->addWidget(m_gatewayKeys, 0, Qt::AlignLeft);
    m_presetsButton = Kit::outlinedButton(QStringLiteral("Manage Agent Presets…"), box, Theme::bodyFont());
    m_presetsButton->setObjectName(QStringLiteral("managePresets"));
    connect(m_presetsButton, &QAbstractButton::clicked, this, [this] {
        // Same single-sheet rule as the provider button.
        if (m_presetSheet || !m_auth)
            return;
        m_presetSheet = new PresetManagementView(m_auth->clientSource(), this);
        m_presetSheet->show();
    });
    items->addWidget(m_presetsButton, 0, Qt::AlignLeft);
    m_classifiersButton = Kit::outlinedButton(QStringLiteral("Manage Usage Classifiers…"), box, Theme::bodyFont());
    m_classifiersButton->setObjectName(QStringLiteral("manageClassifiers"));
    connect(m_classifiersButton, &QAbstractButton::clicked, this, [this] {
        // Same single-sheet rule as the provider button.
        if (m_classifierSheet || !m_auth)
            return;
        m_classifierSheet = new ClassifierManagementView(m_auth->clientSource(), this);
        m_classifierSheet->show();
    });
    items->addWidget(m_classifiersButton, 0, Qt::AlignLeft);
}

void SettingsView::showGatewayAccess()
{
    // A new sheet at each press, over this one; it reads the shared client at each call.
    auto *sheet = new GatewayAccessView(m_auth ? m_auth->clientSource() : ClientSource(), this);
    // open() shows the sheet window-modal and returns without waiting.
    sheet->open();
}

void SettingsView::buildQueueSection()
{
    QVBoxLayout *items = Form::section(QStringLiteral("interrupt queue"), content(), body());
    QWidget *box = items->parentWidget();
    m_demo = Kit::checkBox(QStringLiteral("Use demo queue data"), box, Theme::bodyFont());
    m_demo->setObjectName(QStringLiteral("useMock"));
    m_demo->setChecked(m_app->useMock());
    // clicked fires only for user presses, so setChecked from the store does not write back.
    connect(m_demo, &QCheckBox::clicked, this, [this](bool checked) {
        if (m_app)
            m_app->setUseMock(checked);
    });
    items->addWidget(m_demo);

    m_hosted = new QWidget(box);
    m_hosted->setObjectName(QStringLiteral("hostedRelay"));
    auto *hosted = new QVBoxLayout(m_hosted);
    hosted->setContentsMargins(0, 0, 0, 0);
    hosted->setSpacing(Theme::Spacing::s);
    hosted->addWidget(Form::note(QStringLiteral("Uses the authenticated relay above by default. These fields allow "
                                                "a compatible hosted relay."),
                                 m_hosted));
    hosted->addWidget(new LabelText(QStringLiteral("snapshot base url"), m_hosted));
    m_baseURL = Kit::textField(QStringLiteral("https://relay.example.com/"), QString(), m_hosted);
    m_baseURL->setObjectName(QStringLiteral("baseURL"));
    m_baseURL->setText(m_app->baseURLString());
    connect(m_baseURL, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_app)
            m_app->setBaseURLString(text);
    });
    hosted->addWidget(m_baseURL);
    hosted->addWidget(new LabelText(QStringLiteral("bearer token"), m_hosted));
    m_token = Kit::textField(QStringLiteral("token"), QString(), m_hosted);
    m_token->setObjectName(QStringLiteral("token"));
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setText(m_app->token());
    connect(m_token, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_app)
            m_app->setToken(text);
    });
    hosted->addWidget(m_token);
    m_reconnect = Kit::outlinedButton(QStringLiteral("Reconnect"), m_hosted, Theme::smallFont());
    m_reconnect->setObjectName(QStringLiteral("reconnect"));
    connect(m_reconnect, &QAbstractButton::clicked, this, [this] {
        if (m_app)
            m_app->connect();
    });
    hosted->addWidget(m_reconnect);
    items->addWidget(m_hosted);

    // Any one of the three signals re-reads all four values; the hosted fields are hidden while
    // demo data is in use.
    const auto followApp = [this] {
        m_demo->setChecked(m_app->useMock());
        m_hosted->setVisible(!m_app->useMock());
        Form::follow(m_baseURL, m_app->baseURLString());
        Form::follow(m_token, m_app->token());
    };
    connect(m_app, &AppState::useMockChanged, this, followApp);
    connect(m_app, &AppState::baseURLStringChanged, this, followApp);
    connect(m_app, &AppState::tokenChanged, this, followApp);
    // followApp has not run yet, so the initial visibility is set here.
    m_hosted->setVisible(!m_app->useMock());
}

void SettingsView::buildWindowSection()
{
    QVBoxLayout *items = Form::section(QStringLiteral("window"), content(), body());
    m_alwaysOnTop = Kit::checkBox(QStringLiteral("Always on top"), items->parentWidget(), Theme::bodyFont());
    m_alwaysOnTop->setObjectName(QStringLiteral("alwaysOnTop"));
    m_alwaysOnTop->setChecked(m_app->alwaysOnTop());
    connect(m_alwaysOnTop, &QCheckBox::clicked, this, [this](bool checked) {
        if (m_app)
            m_app->setAlwaysOnTop(checked);
    });
    connect(m_app, &AppState::alwaysOnTopChanged, this, [this] { m_alwaysOnTop->setChecked(m_app->alwaysOnTop()); });
    items->addWidget(m_alwaysOnTop);
}

// The cadence combo's four entries are matched to this list by position, so the two must keep the
// same order and length.
QList<qint64> SettingsView::cadenceHours()
{
    return ImproveSettingsStore::cadenceHours();
}

void SettingsView::buildImproveSection()
{
    QVBoxLayout *items = Form::section(QStringLiteral("improve loop"), content(), body());
    QWidget *box = items->parentWidget();
    m_automatic = Kit::checkBox(QStringLiteral("Read new transcript automatically"), box, Theme::bodyFont());
    m_automatic->setObjectName(QStringLiteral("improveAutomatic"));
    connect(m_automatic, &QCheckBox::clicked, this, [this](bool checked) {
        // The switch shows what the relay holds; the click only asks for the change.
        showImprove();
        if (m_improve)
            m_improve->change(checked, std::nullopt);
    });
    items->addWidget(m_automatic);

    m_cadence = new QComboBox(box);
    m_cadence->setObjectName(QStringLiteral("improveCadence"));
    m_cadence->setFont(Theme::smallFont());
    m_cadence->addItems({QStringLiteral("every hour"), QStringLiteral("every 6 hours"), QStringLiteral("every 12 hours"),
                         QStringLiteral("once a day")});
    m_cadence->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_cadence, &QComboBox::activated, this, [this](int index) {
        // activated fires only for user picks. Picking index 2 sends the third value in
        // cadenceHours; an index past the list's end gives 0 through QList::value.
        const qint64 hours = cadenceHours().value(index);
        // As with the switch, the shown selection reverts to the stored cadence until the store
        // reports the change.
        showImprove();
        if (m_improve)
            m_improve->change(std::nullopt, hours);
    });
    items->addWidget(m_cadence);

    items->addWidget(Form::note(QStringLiteral("Off by default. The scan is local and deterministic \u2014 it counts "
                                               "where you corrected or steered an agent and clusters what you "
                                               "repeated. Nothing is written to a file without you seeing the exact "
                                               "diff first."),
                                box));
    // Hidden or filled by showImprove whenever the store's error changes.
    m_improveErrorText = Form::note(QString(), box, Theme::ink());
    m_improveErrorText->setObjectName(QStringLiteral("improveError"));
    items->addWidget(m_improveErrorText);
}

void SettingsView::buildCLISection()
{
    QVBoxLayout *items = Form::section(QStringLiteral("cli"), content(), body());
    QWidget *box = items->parentWidget();
    m_connectCLIs = Kit::outlinedButton(QStringLiteral("Connect CLIs"), box, Theme::bodyFont());
    m_connectCLIs->setObjectName(QStringLiteral("connectCLIs"));
    // The sheet only emits the signal; whoever owns the sheet decides what opens.
    connect(m_connectCLIs, &QAbstractButton::clicked, this, &SettingsView::onboardingWanted);
    items->addWidget(m_connectCLIs, 0, Qt::AlignLeft);

    items->addSpacing(Theme::Spacing::s);
    items->addWidget(new LabelText(QStringLiteral("terminal working directory"), box));
    m_workingDirectory = Kit::textField(QStringLiteral("~/Orvanta"), QString(), box);
    m_workingDirectory->setObjectName(QStringLiteral("workingDirectory"));
    m_workingDirectory->setText(m_app->terminalWorkingDirectory());
    // The folder is taken when the edit is finished (Return, leaving the field, closing the
    // sheet), not at every keystroke: each assignment creates the folder, and half-typed paths
    // would leave a trail of empty folders behind.
    connect(m_workingDirectory, &QLineEdit::editingFinished, this, &SettingsView::commitWorkingDirectory);
    // A change arriving while the user has uncommitted typing in the field does not overwrite it.
    connect(m_app, &AppState::terminalWorkingDirectoryChanged, this, [this] {
        if (!m_workingDirectory->isModified())
            Form::follow(m_workingDirectory, m_app->terminalWorkingDirectory());
    });
    items->addWidget(m_workingDirectory);
    auto *choose = Kit::outlinedButton(QStringLiteral("Choose Folder\u2026"), box, Theme::smallFont());
    choose->setObjectName(QStringLiteral("chooseFolder"));
    connect(choose, &QAbstractButton::clicked, this, &SettingsView::chooseWorkingDirectory);
    items->addWidget(choose);
    items->addWidget(Form::note(QStringLiteral("Where the terminal drawer's shells start, so Claude Code/Codex "
                                               "aren't trusted with your whole home folder by default."),
                                box));
    items->addSpacing(Theme::Spacing::s);
    m_signOut = Kit::outlinedButton(QStringLiteral("Sign out"), box, Theme::smallFont(), Theme::muted());
    m_signOut->setObjectName(QStringLiteral("signOut"));
    // Closing the sheet ends the dialog, so finished still runs the folder commit after sign-out.
    connect(m_signOut, &QAbstractButton::clicked, this, [this] {
        if (m_auth)
            m_auth->signOut();
        close();
    });
    items->addWidget(m_signOut);
}

void SettingsView::commitWorkingDirectory()
{
    // Unmodified means nothing typed since the last commit or follow; this keeps a second call
    // after Done from setting the folder again.
    if (!m_app || !m_workingDirectory->isModified())
        return;
    // The flag is cleared before the store is set, so the change signal that follows finds the
    // field unmodified and lets follow write the stored value back.
    m_workingDirectory->setModified(false);
    m_app->setTerminalWorkingDirectory(m_workingDirectory->text());
}

void SettingsView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // Loads only on the first show of this sheet object; later shows keep whatever the store
    // holds.
    if (m_loadedOnShow)
        return;
    m_loadedOnShow = true;
    if (m_improve)
        m_improve->load();
}

void SettingsView::showImprove()
{
    // Gives the reference below something to bind to when there is no store.
    const std::optional<ImproveSettings> none;
    const std::optional<ImproveSettings> &improve = m_improve ? m_improve->settings() : none;
    const bool busy = m_improve && m_improve->isBusy();
    const std::optional<QString> error = m_improve ? m_improve->error() : std::nullopt;
    const bool present = improve.has_value();
    m_automatic->setChecked(present && improve->automatic);
    // The switch stays disabled until settings are known and while a change or load is in
    // progress.
    m_automatic->setEnabled(present && !busy);
    m_cadence->setVisible(present && improve->automatic);
    m_cadence->setEnabled(!busy);
    // A cadence other than the four entries selects none.
    m_cadence->setCurrentIndex(present ? int(cadenceHours().indexOf(improve->cadence_hours)) : -1);
    m_improveErrorText->setVisible(error.has_value());
    // Set even when hidden; with no error the readable text is built from an empty string.
    m_improveErrorText->setText(Theme::caps(ErrorText::readable(error.value_or(QString()))));
}

void SettingsView::chooseWorkingDirectory()
{
    if (!m_app)
        return;
    // The picker starts at the current folder and returns an empty string when cancelled.
    const QString chosen = QFileDialog::getExistingDirectory(this, QString(), m_app->terminalWorkingDirectory());
    // The store is checked again because the modal picker may have run for a long time.
    if (chosen.isEmpty() || !m_app)
        return;
    // Drops any typed but uncommitted text so that the picked folder wins; the store's change
    // signal then writes the picked path into the field.
    m_workingDirectory->setModified(false);
    m_app->setTerminalWorkingDirectory(chosen);
}
