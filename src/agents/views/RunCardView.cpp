#include "agents/views/RunCardView.h"

#include "ui/ActivityIndicator.h"
#include "ui/ClippedText.h"
#include "ui/Disclosure.h"
#include "ui/DotMark.h"
#include "ui/ElidedText.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/Theme.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The expanded output grows with its text up to this height, then scrolls on its own.
constexpr int kMaxOutputHeight = 240;

// Laying out one wrapped paragraph costs more than its length (a 200,000-character line took
// seconds, two million minutes), while the view lays out only the paragraphs it shows. So a longer
// line is shown as several paragraphs of at most this many characters; what is copied (COPY
// OUTPUT, or a selection) is the output itself, without those breaks.
constexpr qsizetype kMaxShownLine = RunCardView::maxShownLineLength;

// The characters that end a paragraph when a text document takes in plain text.
bool endsParagraph(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator
        || c == QChar(0xfdd0) || c == QChar(0xfdd1);
}

/// The run's output as shown: extra paragraph breaks cut lines at `kMaxShownLine`.
class OutputText : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    /// Shows `output`; when it extends what is shown, only the new part is laid out.
    void showOutput(const QString &output)
    {
        if (output == m_output)
            return;
        const bool grows = !m_output.isEmpty() && output.size() > m_output.size() && output.startsWith(m_output);
        if (!grows) {
            m_output.clear();
            m_breaks.clear();
            m_joined.clear();
            m_lineLength = 0;
            setPlainText(shownForm(output));
        } else {
            // Output only grows while a run goes on: add the new part instead of laying out it all again.
            QTextCursor cursor(document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(shownForm(output.mid(m_output.size())));
        }
        m_output = output;
    }

protected:
    QMimeData *createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        auto *data = new QMimeData;
        data->setText(m_output.mid(outputPosition(cursor.selectionStart()),
                                   outputPosition(cursor.selectionEnd()) - outputPosition(cursor.selectionStart())));
        return data;
    }

private:
    /// `text` (which follows what is already shown) with a break wherever a line reaches the cap,
    /// and with each CR LF as the one LF a document would make of it.
    QString shownForm(const QString &text)
    {
        qsizetype shownEnd = m_output.size() + m_breaks.size() - m_joined.size();
        QString shown;
        shown.reserve(text.size() + text.size() / kMaxShownLine + 1);
        qsizetype from = 0;
        const auto copyUpTo = [&](qsizetype at) {
            shown += QStringView(text).mid(from, at - from);
            shownEnd += at - from;
            from = at;
        };
        for (qsizetype at = 0; at < text.size(); ++at) {
            const QChar c = text.at(at);
            if (endsParagraph(c)) {
                if (c == QLatin1Char('\r') && at + 1 < text.size() && text.at(at + 1) == QLatin1Char('\n')) {
                    copyUpTo(at);
                    m_joined.append(shownEnd);
                    from = at + 1;   // the LF stands for both
                }
                m_lineLength = 0;
                continue;
            }
            // A surrogate pair stays whole: the break goes before it when only half would fit.
            const qsizetype width = c.isHighSurrogate() ? 2 : 1;
            if (m_lineLength + width > kMaxShownLine && !c.isLowSurrogate()) {
                copyUpTo(at);
                m_breaks.append(shownEnd);
                shown += QLatin1Char('\n');
                ++shownEnd;
                m_lineLength = 0;
            }
            ++m_lineLength;
        }
        copyUpTo(text.size());
        return shown;
    }

    /// The output position of a shown position: the added breaks before it do not count, the
    /// joined CR LF pairs count twice.
    qsizetype outputPosition(qsizetype shown) const
    {
        const auto countBefore = [shown](const QList<qsizetype> &positions) {
            return std::lower_bound(positions.cbegin(), positions.cend(), shown) - positions.cbegin();
        };
        return shown - countBefore(m_breaks) + countBefore(m_joined);
    }

    QString m_output;
    QList<qsizetype> m_breaks;   // shown positions of the added breaks
    QList<qsizetype> m_joined;   // shown positions of the LFs that stand for CR LF
    qsizetype m_lineLength = 0;   // characters of the last shown line
};

} // namespace

RunCardView::RunCardView(const AgentRun &run, QWidget *parent)
    : OutlinedBox(nullptr, parent)
    , m_run(run)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto *inner = new QWidget(this);
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(9, 9, 9, 9);
    column->setSpacing(Theme::Spacing::s);
    contentLayout()->addWidget(inner);

    // Header row
    auto *header = new QHBoxLayout;
    header->setSpacing(Theme::Spacing::m);
    m_dot = new DotMark(8, false, inner);
    m_agent = Kit::text(QString(), Theme::bodyFont(), Theme::ink(), inner);
    m_safety = Kit::text(QString(), Theme::smallFont(), Theme::faded(), inner);
    // A preset's slug may be long: it is cut, whole in its tooltip, so the status and CANCEL stay.
    m_preset = new ElidedText(QString(), Theme::smallFont(), Theme::faded(), inner);
    m_preset->setObjectName(QStringLiteral("preset"));
    m_status = Kit::text(QString(), Theme::smallFont(), Theme::ink(), inner);
    m_status->setObjectName(QStringLiteral("status"));
    m_cancel = Kit::smallButton(QStringLiteral("CANCEL"), inner);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    header->addWidget(m_dot, 0, Qt::AlignVCenter);
    header->addWidget(m_agent, 0, Qt::AlignVCenter);
    header->addWidget(m_safety, 0, Qt::AlignVCenter);
    header->addWidget(m_preset, 1, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(m_status, 0, Qt::AlignVCenter);
    header->addWidget(m_cancel, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // Prompt
    m_prompt = new ClippedText(Theme::smallFont(), Theme::soft(), 2, inner, ClippedText::More::Marked);
    m_prompt->setObjectName(QStringLiteral("prompt"));
    column->addWidget(m_prompt);

    // Output area: the working row, or the disclosure group.
    m_working = new QWidget(inner);
    m_working->setObjectName(QStringLiteral("workingRow"));
    auto *workingRow = new QHBoxLayout(m_working);
    workingRow->setContentsMargins(0, 0, 0, 0);
    workingRow->setSpacing(Theme::Spacing::m);
    m_workingIndicator = new ActivityIndicator(Theme::ink(), 10, m_working);
    workingRow->addWidget(m_workingIndicator, 0, Qt::AlignVCenter);
    auto *workingText = Kit::text(QStringLiteral("AGENT IS WORKING…"), Theme::smallFont(), Theme::ink(), m_working);
    workingRow->addWidget(workingText, 0, Qt::AlignVCenter);
    workingRow->addStretch(1);
    column->addWidget(m_working);

    m_outputGroup = new QWidget(inner);
    auto *group = new QVBoxLayout(m_outputGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(0);
    m_toggle = new Disclosure(QString(), m_outputGroup);
    m_toggle->setObjectName(QStringLiteral("outputToggle"));
    group->addWidget(m_toggle, 0, Qt::AlignLeft);

    m_outputContent = new QWidget(m_outputGroup);
    auto *content = new QVBoxLayout(m_outputContent);
    content->setContentsMargins(0, 5, 0, 0);
    content->setSpacing(Theme::Spacing::xs);
    m_outputText = new OutputText(m_outputContent);
    m_outputText->setObjectName(QStringLiteral("outputText"));
    m_outputText->setReadOnly(true);
    m_outputText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_outputText->setFrameShape(QFrame::NoFrame);
    m_outputText->setFont(Theme::smallFont());
    m_outputText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_outputText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_outputText->document()->setDocumentMargin(0);
    QPalette outputPalette = m_outputText->palette();
    outputPalette.setColor(QPalette::Base, Theme::paper());
    outputPalette.setColor(QPalette::Text, Theme::ink());
    m_outputText->setPalette(outputPalette);
    content->addWidget(m_outputText);
    m_copy = Kit::outlinedButton(QStringLiteral("COPY OUTPUT"), m_outputContent, Theme::smallFont());
    m_copy->setObjectName(QStringLiteral("copyButton"));
    content->addWidget(m_copy, 0, Qt::AlignLeft);
    group->addWidget(m_outputContent);
    column->addWidget(m_outputGroup);

    connect(m_outputText->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this](const QSizeF &size) {
                // The plain-text layout measures in lines.
                const int lines = std::max(1, static_cast<int>(size.height()));
                const int height = lines * QFontMetrics(m_outputText->font()).lineSpacing() + 10;
                m_outputText->setFixedHeight(std::min(kMaxOutputHeight, height));
            });
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { Q_EMIT cancelRequested(m_run.id); });
    connect(m_toggle, &QAbstractButton::toggled, this, [this](bool open) {
        if (open != m_expanded)
            setOutputExpanded(open);
    });
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(m_run.output);
    });

    refresh();
}

QColor RunCardView::statusFill(AgentRunStatus status)
{
    return status == AgentRunStatus::running || status == AgentRunStatus::completed ? Theme::ink() : Theme::paper();
}

QString RunCardView::outputTitle(const AgentRun &run)
{
    if (!run.exitCode)
        return QStringLiteral("OUTPUT");
    return QStringLiteral("OUTPUT · EXIT %1").arg(*run.exitCode);
}

void RunCardView::setRun(const AgentRun &run)
{
    if (run == m_run)
        return;
    m_run = run;
    refresh();
}

void RunCardView::setOutputExpanded(bool expanded)
{
    m_expanded = expanded;
    m_toggle->setOpen(expanded);
    m_outputContent->setVisible(expanded);
    if (expanded)
        refreshOutputText();
}

void RunCardView::refresh()
{
    m_dot->setFill(statusFill(m_run.status));
    m_agent->setText(Theme::caps(rawValue(m_run.agent)));
    m_safety->setText(Theme::caps(rawValue(m_run.safety)));
    m_preset->setVisible(m_run.preset.has_value());
    if (m_run.preset)
        m_preset->setFullText(Theme::caps(QStringLiteral("@preset/") + *m_run.preset));
    m_status->setText(Theme::caps(rawValue(m_run.status)));
    m_cancel->setVisible(m_run.status == AgentRunStatus::starting || m_run.status == AgentRunStatus::running);
    // The task as written is the headline; shared context added in front of it is not.
    m_prompt->setFullText(m_run.task.isEmpty() ? m_run.prompt : m_run.task);

    const bool empty = m_run.output.isEmpty();
    m_working->setVisible(empty && m_run.status == AgentRunStatus::running);
    m_outputGroup->setVisible(!empty);
    m_toggle->setTitle(outputTitle(m_run));
    m_outputContent->setVisible(m_expanded && !empty);
    if (m_expanded)
        refreshOutputText();
}

void RunCardView::refreshOutputText()
{
    const QString &output = m_run.output;
    auto *text = static_cast<OutputText *>(m_outputText);
    QScrollBar *bar = m_outputText->verticalScrollBar();
    const bool follow = bar->value() == bar->maximum() && !m_shownOutput.isEmpty() && output.startsWith(m_shownOutput);
    text->showOutput(output);
    m_shownOutput = output;
    if (follow)
        bar->setValue(bar->maximum());
}
