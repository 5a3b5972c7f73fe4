/*
 * Fills the shared record sheet with one card per usage classifier. The constructor hands the base
 * its texts, then has the card list build each card on demand from the sheet model's classifiers
 * by index, storing it in m_cards at that index. Two model signals drive updates. A change to the
 * activity rebuilds every row the list holds. Any other change only refreshes the spinner, the
 * empty state and the error. Each card's EDIT opens the editor over the sheet with a copy of the
 * classifier, and DELETE passes that copy to the model's remove.
 */
#include "presets/views/ClassifierManagementView.h"

#include "presets/views/ClassifierEditorView.h"
#include "ui/ActivityIndicator.h"
#include "ui/DropDown.h"
#include "ui/ErrorCard.h"
#include "ui/DotMark.h"
#include "ui/ElidedText.h"
#include "ui/ErrorText.h"
#include "ui/WrappedText.h"
#include "ui/Kit.h"
#include "ui/OutlinedBox.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace presets;
using namespace presets::views;

ClassifierManagementView::ClassifierManagementView(ClientSource client, QWidget *parent)
    : RecordSheetOf({QSize(700, 760), QStringLiteral("usage classifiers"), QStringLiteral("ASYNC · ZERO REQUEST LATENCY · CONTENT-FREE TAGS"),
                   QStringLiteral("Usage Classifiers"),
                   QStringLiteral("Classifiers sample completed API generations and tag them against your taxonomy using a "
                                  "small structured-output model. The original response is never delayed. Only "
                                  "dimension/value tags and failure status are retained; classifier transcripts stay in "
                                  "memory and tool schemas are reduced to names."),
                   QStringLiteral("NO CLASSIFIERS · ADD TASK FAMILY, DIFFICULTY, AUDIENCE, OR COST-CENTER VISIBILITY"),
                   QStringLiteral("CREATE CLASSIFIER"), QStringLiteral("classifierSheet"),
                   QStringLiteral("classifierCards"), QStringLiteral("createClassifier")}, client, parent)
{
    // Ties m_cards and this view to the list before follow starts building rows into m_cards.
    m_cardList->forgetDropped(m_cards, this);
    // Cards are made as they come into view, in the order of the list; a change patches them.
    m_cardList->follow(m_model, int(m_model->classifiers().size()), [this](int index, QWidget *parent) {
        // The card is stored at the row's own index before its box is handed back as the row
        // widget, so m_cards positions match model positions.
        RowList::place(m_cards, index, makeCard(m_model->classifiers().at(index), parent));
        return m_cards.at(index).box;
    });
    // The cards show the recent activity: the live ones are made again from it.
    connect(m_model, &ClassifierSheetModel::activityChanged, this,
            [this] { m_cardList->replaceRows(0, m_cardList->count()); });
    // A plain change only updates the list state; existing cards are left as they are.
    connect(m_model, &ClassifierSheetModel::changed, this, &ClassifierManagementView::refresh);
    // Called once directly so the list state is shown before the first change arrives.
    refresh();
}

void ClassifierManagementView::refresh()
{
    // Empty is judged on the classifiers alone; showListState hides the empty note while working,
    // so the first load does not claim there are none.
    showListState(m_model->working(), m_model->classifiers().isEmpty(), m_model->errorMessage());
}

ClassifierManagementView::Card ClassifierManagementView::makeCard(const UsageClassifier &classifier, QWidget *parent)
{
    Card card;
    card.id = classifier.id;
    // The header row is already the first line of the card's column, so the widgets added to it
    // sit above the summary and counts lines.
    const auto [box, layout, header] = newCard(QStringLiteral("classifierCard"), parent);
    card.box = box;
    // The dot takes classifier.active as it is when the card is made; a later change shows only
    // once the card is made again.
    card.mark = new DotMark(8, classifier.active, box);
    card.mark->setObjectName(QStringLiteral("activeMark"));
    header->addWidget(card.mark, 0, Qt::AlignVCenter);
    // Upper-cased and elided, with stretch 1, so a long name gives way instead of pushing the
    // buttons out.
    card.name = new ElidedText(classifier.name.toUpper(), Theme::bodyFont(), Theme::ink(), box);
    card.name->setObjectName(QStringLiteral("name"));
    header->addWidget(card.name, 1);
    card.edit = Kit::smallButton(QStringLiteral("EDIT"), box);
    card.edit->setObjectName(QStringLiteral("edit"));
    // The classifier is captured by value, so EDIT opens the record as it was when this card was
    // made, whatever the model's list holds later.
    connect(card.edit, &QAbstractButton::clicked, this, [this, classifier] { openEditor(classifier); });
    header->addWidget(card.edit);
    card.remove = Kit::smallButton(QStringLiteral("DELETE"), box);
    card.remove->setObjectName(QStringLiteral("delete"));
    // Also removes the captured copy, not whatever sits at this index now.
    connect(card.remove, &QAbstractButton::clicked, this, [this, classifier] { m_model->remove(classifier); });
    header->addWidget(card.remove);

    card.summary = WrappedText::rowLine(summaryLine(classifier), Theme::muted(), box);
    card.summary->setObjectName(QStringLiteral("summary"));
    layout->addWidget(card.summary);
    card.counts = WrappedText::rowLine(countsLine(classifier), Theme::faded(), box);
    card.counts->setObjectName(QStringLiteral("counts"));
    layout->addWidget(card.counts);

    // Activity is filtered by this classifier's id; with none, neither the rule nor any rows are
    // added, and the card ends at its counts line.
    const QList<ClassificationActivity> recent = recentRows(m_model->activity(), classifier.id);
    if (!recent.isEmpty())
        layout->addWidget(new RuleView(box));
    for (const ClassificationActivity &entry : recent) {
        auto *row = new QHBoxLayout();
        row->setSpacing(Theme::Spacing::m);
        ActivityRow parts;
        const QFont font = Theme::smallFont();
        // Tags and model names may be long: each part is cut to its share of the line.
        parts.status = Kit::text(entry.status.toUpper(), font, Theme::muted(), box);
        parts.result = new ElidedText(activityResult(entry), font, Theme::muted(), box);
        // A missing model id shows as an empty right-hand part.
        parts.model = new ElidedText(entry.model_id.value_or(QString()).toUpper(), font, Theme::muted(), box);
        parts.model->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        parts.status->setObjectName(QStringLiteral("activityStatus"));
        parts.result->setObjectName(QStringLiteral("activityResult"));
        parts.model->setObjectName(QStringLiteral("activityModel"));
        row->addWidget(parts.status);
        // Stretch 3 against 2 gives the result three fifths and the model two fifths of the width
        // left after the status, which keeps its natural width.
        row->addWidget(parts.result, 3);
        row->addWidget(parts.model, 2);
        layout->addLayout(row);
        // card.rows keeps each row's labels in the order of recent.
        card.rows << parts;
    }
    return card;
}
