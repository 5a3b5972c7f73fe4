#include "providers/views/ProviderSetupView.h"

#include "auth/KeychainHelper.h"
#include "providers/ProviderConfigurationStore.h"
#include "providers/ProviderFormat.h"
#include "providers/views/ProviderEditorView.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/ErrorText.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QLabel *text(const QString &value, int size, QFont::Weight weight, const QColor &colour, QWidget *parent)
{
    QLabel *label = makeText(value, Theme::mono(size, weight), colour, parent);
    label->setWordWrap(true);
    return label;
}

/// A box on a faint ink tint, its content inset.
QWidget *tinted(double opacity, int inset, QWidget *parent, QVBoxLayout **layout)
{
    auto *box = new QWidget(parent);
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    QColor fill = Theme::paper();
    const QColor ink = Theme::ink();
    // The tint over paper, so the box looks the same on any background.
    fill.setRgbF(float(1 - opacity + opacity * ink.redF()), float(1 - opacity + opacity * ink.greenF()),
                 float(1 - opacity + opacity * ink.blueF()));
    palette.setColor(QPalette::Window, fill);
    box->setPalette(palette);
    *layout = new QVBoxLayout(box);
    (*layout)->setContentsMargins(inset, inset, inset, inset);
    return box;
}

PlainButton *cardButton(const QString &title, QWidget *parent)
{
    return new PlainButton(title, Theme::smallFont(), Theme::ink(), parent);
}

const QString testTitle = QStringLiteral("TEST 1 TOKEN");
const QString testingTitle = QStringLiteral("TESTING…");

} // namespace

ProviderSetupView::ProviderSetupView(AuthStore *auth, QWidget *parent)
    : ProviderSetupView(auth, ProviderSetupModel::Options{}, parent)
{}

ProviderSetupView::ProviderSetupView(AuthStore *auth, ProviderSetupModel::Options options, QWidget *parent)
    : QDialog(parent)
    , m_store(new ProviderConfigurationStore(this))
    , m_model(new ProviderSetupModel(auth, m_store, std::move(options), this))
{
    setObjectName(QStringLiteral("providerSetupSheet"));
    setWindowTitle(QStringLiteral("API Providers"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(600, 680);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    setPalette(palette);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setSpacing(8);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(new LabelText(QStringLiteral("api providers"), this));
    titles->addWidget(makeText(QStringLiteral("KEYCHAIN SECRETS · RELAY-SIDE EXECUTION"), Theme::smallFont(),
                               Theme::inkAt(0.5), this));
    header->addLayout(titles);
    header->addStretch(1);
    m_progress = new ActivityIndicator(Theme::ink(), 12, this);
    m_progress->setObjectName(QStringLiteral("applying"));
    m_progress->hide();
    header->addWidget(m_progress);
    m_close = new PlainButton(QStringLiteral("✕"), Theme::bodyFont(), Theme::ink(), this);
    m_close->setObjectName(QStringLiteral("close"));
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(m_close);
    column->addLayout(header);
    column->addSpacing(8);
    column->addWidget(new RuleView(this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget();
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 14, 0, 14);
    m_column->setSpacing(14);

    QVBoxLayout *securityLayout = nullptr;
    m_security = tinted(0.06, 10, content, &securityLayout);
    m_security->setObjectName(QStringLiteral("securityNote"));
    securityLayout->setSpacing(6);
    securityLayout->addWidget(text(QStringLiteral("API keys are stored in the desktop keyring (Secret Service) and injected only into the managed "
                                                  "loopback relay process. They are never written to providers.json, "
                                                  "relay.env, route history, or app logs."),
                                   13, QFont::Medium, Theme::ink(), m_security));
    securityLayout->addWidget(text(QStringLiteral("Testing performs a real one-token request and may incur a tiny provider "
                                                  "charge. ZDR is a routing declaration—enable it only when your upstream "
                                                  "agreement actually provides zero-data-retention handling."),
                                   10, QFont::DemiBold, Theme::inkAt(0.55), m_security));
    m_column->addWidget(m_security);

    auto *empty = new OutlinedBox(nullptr, content);
    empty->setObjectName(QStringLiteral("emptyState"));
    empty->contentLayout()->setContentsMargins(12, 12, 12, 12);
    QLabel *emptyText = text(QStringLiteral("NO API MODELS CONFIGURED. CLAUDE AND CODEX SUBSCRIPTION CLIS STILL WORK "
                                            "THROUGH THE TERMINAL AND LOCAL ORCHESTRATOR."),
                             10, QFont::DemiBold, Theme::inkAt(0.55), empty);
    emptyText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    empty->contentLayout()->addWidget(emptyText);
    m_empty = empty;
    m_column->addWidget(m_empty);

    m_cardsBox = new QWidget(content);
    m_cardsLayout = new QVBoxLayout(m_cardsBox);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(14);
    m_column->addWidget(m_cardsBox);

    m_add = new PlainButton(QStringLiteral("ADD PROVIDER MODEL"), Theme::bodyFont(), Theme::paper(), content);
    m_add->setObjectName(QStringLiteral("addProvider"));
    m_add->setFill(Theme::ink());
    m_add->row()->setContentsMargins(12, 6, 12, 6);
    connect(m_add, &QAbstractButton::clicked, this, [this] { openEditor(std::nullopt); });
    m_column->addWidget(m_add, 0, Qt::AlignLeft);

    QVBoxLayout *messageLayout = nullptr;
    QWidget *messageBox = tinted(0.08, 9, content, &messageLayout);
    messageBox->setObjectName(QStringLiteral("messageCard"));
    m_message = text(QString(), 10, QFont::DemiBold, Theme::ink(), messageBox);
    m_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    messageLayout->addWidget(m_message);
    m_column->addWidget(messageBox);
    m_column->addStretch(1);

    scroll->setWidget(content);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    connect(m_store, &ProviderConfigurationStore::profilesChanged, this, &ProviderSetupView::buildCards);
    connect(m_model, &ProviderSetupModel::changed, this, &ProviderSetupView::showModelState);
    buildCards();
}

ProviderSetupView::Card ProviderSetupView::makeCard(const ProviderProfile &profile)
{
    Card card;
    card.id = profile.id;
    // Read once here: painting never reaches the keychain.
    card.credentialStored =
        KeychainHelper::get(ProviderConfigurationStore::credentialAccount(profile.api_key_env)).has_value();

    auto *box = new OutlinedBox(nullptr, m_cardsBox);
    box->setObjectName(QStringLiteral("providerCard"));
    QVBoxLayout *layout = box->contentLayout();
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(7);
    layout->setAlignment(Qt::Alignment());
    card.box = box;

    auto *titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    card.mark = new DotMark(8, card.credentialStored, box);
    titleRow->addWidget(card.mark, 0, Qt::AlignVCenter);
    card.title = makeText(Theme::caps(profile.display_name), Theme::bodyFont(), Theme::ink(), box);
    titleRow->addWidget(card.title, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    if (profile.data_policy == QLatin1String("zdr")) {
        auto *badge = new OutlinedBox(nullptr, box);
        badge->setObjectName(QStringLiteral("zdrBadge"));
        badge->contentLayout()->setContentsMargins(5, 2, 5, 2);
        badge->contentLayout()->addWidget(makeText(QStringLiteral("ZDR"), Theme::smallFont(), Theme::ink(), badge));
        card.zdr = badge;
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    layout->addLayout(titleRow);

    card.route = text(ProviderFormat::routeLine(profile), 10, QFont::DemiBold, Theme::inkAt(0.55), box);
    layout->addWidget(card.route);
    card.cost = text(ProviderFormat::costLine(profile), 10, QFont::DemiBold, Theme::inkAt(0.5), box);
    layout->addWidget(card.cost);
    card.result = text(QString(), 10, QFont::DemiBold, Theme::ink(), box);
    card.result->setObjectName(QStringLiteral("testResult"));
    card.result->hide();
    layout->addWidget(card.result);

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(14);
    card.edit = cardButton(QStringLiteral("EDIT"), box);
    card.test = cardButton(testTitle, box);
    card.remove = cardButton(QStringLiteral("DELETE"), box);
    buttons->addWidget(card.edit);
    buttons->addWidget(card.test);
    buttons->addStretch(1);
    buttons->addWidget(card.remove);
    layout->addLayout(buttons);

    connect(card.edit, &QAbstractButton::clicked, this, [this, profile] { openEditor(profile); });
    connect(card.test, &QAbstractButton::clicked, this, [this, profile] { m_model->test(profile); });
    connect(card.remove, &QAbstractButton::clicked, this, [this, profile] { m_model->deleteProfile(profile); });
    return card;
}

void ProviderSetupView::buildCards()
{
    for (const Card &card : std::as_const(m_cards))
        delete card.box;
    m_cards.clear();
    const QList<ProviderProfile> profiles = m_store->profiles();
    for (const ProviderProfile &profile : profiles) {
        m_cards.append(makeCard(profile));
        m_cardsLayout->addWidget(m_cards.last().box);
    }
    m_empty->setVisible(profiles.isEmpty());
    m_cardsBox->setVisible(!profiles.isEmpty());
    showModelState();
}

void ProviderSetupView::showModelState()
{
    m_progress->setVisible(m_model->isApplying());
    const std::optional<QString> message = m_model->message();
    m_message->setText(message ? Theme::caps(ErrorText::readable(*message)) : QString());
    m_message->parentWidget()->setVisible(message.has_value());

    const std::optional<QString> probing = m_model->probingModel();
    const QMap<QString, QString> results = m_model->probeMessages();
    for (const Card &card : std::as_const(m_cards)) {
        const QString title = probing == card.id ? testingTitle : testTitle;
        card.test->label()->setText(title);
        card.test->setText(title);
        card.test->setEnabled(!probing && card.credentialStored && !m_model->isApplying());
        const auto result = results.constFind(card.id);
        card.result->setVisible(result != results.cend());
        if (result != results.cend())
            card.result->setText(Theme::caps(ErrorText::readable(*result)));
    }
}

void ProviderSetupView::openEditor(std::optional<ProviderProfile> profile)
{
    if (m_editor)
        m_editor->close();
    auto *editor = new ProviderEditorView(m_store, std::move(profile), this);
    m_editor = editor;
    connect(editor, &ProviderEditorView::saved, this, [this, editor] {
        editor->close();
        m_model->startApply();
    });
    editor->show();
}
