/*
 * Builds a bordered card for one agent run. A header holds a status dot, agent, safety, optional
 * preset, status text and a cancel button; below it sit the prompt, cut to two lines, and then
 * either a working row or a collapsible output view. The card keeps its own copy of the run:
 * setRun swaps in a different one, and refresh then rewrites every part from it. The output view
 * is filled only while expanded, and refreshOutputText appends just the new tail when output has
 * grown. Cancel leaves the card only as the cancelRequested signal.
 */
#include "agents/RunCardView.h"

#include "shell/components/ActivityIndicator.h"
#include "shell/components/Theme.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The expanded output grows with its text up to this height, then scrolls on its own.
constexpr int kMaxOutputHeight = 240;

// Theme ink with its alpha replaced, for the dimmer labels: 0.5 for safety and preset, 0.7 for the
// prompt.
QColor inkAt(double alpha)
{
    QColor colour = Theme::ink();
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// The text colour is set through the palette's WindowText role rather than a style sheet.
QLabel *makeLabel(int size, QFont::Weight weight, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFont(Theme::mono(size, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

/// A plain button without bezel, as the monochrome screens draw them.
void makePlain(QPushButton *button)
{
    button->setFlat(true);
    button->setAutoDefault(false);   // Return in the sheet must never cancel a run
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; background: transparent; "
                                         "color: black; }"));
}

/// The status dot: an 8 px circle filled by status, with a 1 px ink outline.
class StatusDotShape : public QWidget {
public:
    explicit StatusDotShape(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(8, 8);
    }

    void setFill(const QColor &fill)
    {
        // Skips the repaint when the colour is unchanged, since refresh sets the fill on every run
        // update.
        if (fill == m_fill)
            return;
        m_fill = fill;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(m_fill);
        painter.setPen(QPen(Theme::ink(), 1));
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    // Paper is also the fill statusFill gives every run that is neither running nor completed.
    QColor m_fill = Theme::paper();
};

/// Text cut to two lines, the second ending in an ellipsis when more follows.
class TwoLineLabel : public QLabel {
public:
    explicit TwoLineLabel(QWidget *parent)
        : QLabel(parent)
    {
        // The Ignored horizontal policy lets the card decide the label's width instead of the
        // text's natural width; relayout fixes the height.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setTextFormat(Qt::PlainText);
    }

    void setFullText(const QString &text)
    {
        if (text == m_full)
            return;
        m_full = text;
        relayout();
    }

    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        relayout();
    }

private:
    void relayout()
    {
        // The 20 px floor keeps the layout meaningful before the label has been given a real
        // width.
        const int available = std::max(20, width());
        const QFontMetrics metrics(font());
        QString text = m_full;
        // Newlines become Unicode line separators so QTextLayout ends the first line at them
        // instead of treating them as ordinary characters.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(text, font());
        layout.beginLayout();
        QTextLine first = layout.createLine();
        QString shown;
        int lines = 0;
        if (first.isValid()) {
            first.setLineWidth(available);
            // The first line is whatever QTextLayout fits into the width, ending at a wrap point
            // or just after a line separator.
            shown = text.mid(first.textStart(), first.textLength());
            lines = 1;
            QString rest = text.mid(first.textStart() + first.textLength());
            if (shown.endsWith(QChar::LineSeparator))
                shown.chop(1);
            // The second line is the rest up to its next separator, and any separator after it
            // means more text follows, so an ellipsis is added before elision. For example,
            // "a\nb\nc" shows "a" and then "b …".
            if (!rest.isEmpty()) {
                const bool more = rest.contains(QChar::LineSeparator);
                QString second = rest.section(QChar::LineSeparator, 0, 0);
                if (more)
                    second += QStringLiteral(" …");
                shown += QLatin1Char('\n') + metrics.elidedText(second, Qt::ElideRight, available);
                lines = 2;
            }
        }
        layout.endLayout();
        QLabel::setText(shown);
        // The height is fixed to one or two line spacings; empty text still reserves one line.
        setFixedHeight(metrics.lineSpacing() * std::max(1, lines));
    }

    QString m_full;
};

} // namespace

RunCardView::RunCardView(const AgentRun &run, QWidget *parent)
    : OutlinedBox(nullptr, parent)
    , m_run(run)
{
    // The Maximum vertical policy keeps the card at its content's height rather than letting it
    // stretch.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto *inner = new QWidget(this);
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(9, 9, 9, 9);
    column->setSpacing(6);
    contentLayout()->addWidget(inner);

    // Header row
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_dot = new StatusDotShape(inner);
    m_agent = makeLabel(13, QFont::Medium, Theme::ink(), inner);
    m_safety = makeLabel(10, QFont::DemiBold, inkAt(0.5), inner);
    m_preset = makeLabel(10, QFont::DemiBold, inkAt(0.5), inner);
    m_status = makeLabel(10, QFont::DemiBold, Theme::ink(), inner);
    m_cancel = new QPushButton(QStringLiteral("CANCEL"), inner);
    m_cancel->setFont(Theme::mono(10, QFont::DemiBold));
    makePlain(m_cancel);
    header->addWidget(m_dot, 0, Qt::AlignVCenter);
    header->addWidget(m_agent, 0, Qt::AlignVCenter);
    header->addWidget(m_safety, 0, Qt::AlignVCenter);
    header->addWidget(m_preset, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(m_status, 0, Qt::AlignVCenter);
    header->addWidget(m_cancel, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // Prompt
    auto *prompt = new TwoLineLabel(inner);
    prompt->setFont(Theme::mono(10, QFont::DemiBold));
    QPalette promptPalette = prompt->palette();
    promptPalette.setColor(QPalette::WindowText, inkAt(0.7));
    prompt->setPalette(promptPalette);
    m_prompt = prompt;
    column->addWidget(m_prompt);

    // Output area: the working row, or the disclosure group.
    m_working = new QWidget(inner);
    auto *workingRow = new QHBoxLayout(m_working);
    workingRow->setContentsMargins(0, 0, 0, 0);
    workingRow->setSpacing(8);
    m_workingIndicator = new ActivityIndicator(Theme::ink(), 10, m_working);
    workingRow->addWidget(m_workingIndicator, 0, Qt::AlignVCenter);
    auto *workingText = makeLabel(10, QFont::DemiBold, Theme::ink(), m_working);
    workingText->setText(QStringLiteral("AGENT IS WORKING…"));
    workingRow->addWidget(workingText, 0, Qt::AlignVCenter);
    workingRow->addStretch(1);
    column->addWidget(m_working);

    m_outputGroup = new QWidget(inner);
    auto *group = new QVBoxLayout(m_outputGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(0);
    m_toggle = new QToolButton(m_outputGroup);
    m_toggle->setFont(Theme::mono(10, QFont::DemiBold));
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toggle->setArrowType(Qt::RightArrow);
    m_toggle->setAutoRaise(true);
    m_toggle->setCursor(Qt::PointingHandCursor);
    m_toggle->setIconSize(QSize(8, 8));
    m_toggle->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; color: black; }"));
    group->addWidget(m_toggle, 0, Qt::AlignLeft);

    m_outputContent = new QWidget(m_outputGroup);
    auto *content = new QVBoxLayout(m_outputContent);
    content->setContentsMargins(0, 5, 0, 0);
    content->setSpacing(4);
    m_outputText = new QPlainTextEdit(m_outputContent);
    m_outputText->setReadOnly(true);
    m_outputText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_outputText->setFrameShape(QFrame::NoFrame);
    m_outputText->setFont(Theme::mono(10, QFont::DemiBold));
    m_outputText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_outputText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_outputText->document()->setDocumentMargin(0);
    QPalette outputPalette = m_outputText->palette();
    outputPalette.setColor(QPalette::Base, Theme::paper());
    outputPalette.setColor(QPalette::Text, Theme::ink());
    m_outputText->setPalette(outputPalette);
    content->addWidget(m_outputText);
    m_copy = new QPushButton(QStringLiteral("COPY OUTPUT"), m_outputContent);
    m_copy->setFont(Theme::mono(10, QFont::DemiBold));
    m_copy->setAutoDefault(false);
    content->addWidget(m_copy, 0, Qt::AlignLeft);
    group->addWidget(m_outputContent);
    column->addWidget(m_outputGroup);

    connect(m_outputText->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this](const QSizeF &size) {
                // The plain-text layout measures in lines.
                const int lines = std::max(1, static_cast<int>(size.height()));
                // Three lines at a 14 px spacing give 3 × 14 + 10 = 52 px. From 17 lines on, the
                // 240 px cap holds and the view scrolls.
                const int height = lines * QFontMetrics(m_outputText->font()).lineSpacing() + 10;
                m_outputText->setFixedHeight(std::min(kMaxOutputHeight, height));
            });
    // The card stops nothing itself; it only emits the run's id for its owner to act on.
    connect(m_cancel, &QPushButton::clicked, this, [this] { Q_EMIT cancelRequested(m_run.id); });
    connect(m_toggle, &QToolButton::clicked, this, [this] { setOutputExpanded(!m_expanded); });
    connect(m_copy, &QPushButton::clicked, this, [this] {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        // Copies m_run.output, the run as last passed in, whether or not the view is expanded.
        clipboard->setText(m_run.output);
    });

    // Fills every part from the run passed in, so a new card needs no separate setRun.
    refresh();
}

QColor RunCardView::statusFill(AgentRunStatus status)
{
    // Running and completed runs get a solid ink dot; every other status leaves the dot
    // paper-filled.
    return status == AgentRunStatus::running || status == AgentRunStatus::completed ? Theme::ink() : Theme::paper();
}

QString RunCardView::outputTitle(const AgentRun &run)
{
    // Without an exit code the title is plain; with exit code 2 it reads "OUTPUT · EXIT 2".
    if (!run.exitCode)
        return QStringLiteral("OUTPUT");
    return QStringLiteral("OUTPUT · EXIT %1").arg(*run.exitCode);
}

void RunCardView::setRun(const AgentRun &run)
{
    // An equal run changes nothing, so repeated updates with the same run cost no relayout.
    if (run == m_run)
        return;
    m_run = run;
    refresh();
}

void RunCardView::setOutputExpanded(bool expanded)
{
    m_expanded = expanded;
    m_toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    // This ignores whether output is empty, because refresh hides the whole group when there is no
    // output.
    m_outputContent->setVisible(expanded);
    // Expanding brings the text up to date, because refresh leaves the text alone while the card
    // is collapsed.
    if (expanded)
        refreshOutputText();
}

void RunCardView::refresh()
{
    // m_dot and m_prompt are held as plain widget pointers, so they are cast back to the shapes
    // the constructor built.
    static_cast<StatusDotShape *>(m_dot)->setFill(statusFill(m_run.status));
    m_agent->setText(Theme::caps(rawValue(m_run.agent)));
    m_safety->setText(Theme::caps(rawValue(m_run.safety)));
    m_preset->setVisible(m_run.preset.has_value());
    if (m_run.preset)
        m_preset->setText(Theme::caps(QStringLiteral("@preset/") + *m_run.preset));
    m_status->setText(Theme::caps(rawValue(m_run.status)));
    // Cancel is offered only while starting or running; a cancelling or finished run hides it.
    m_cancel->setVisible(m_run.status == AgentRunStatus::starting || m_run.status == AgentRunStatus::running);
    static_cast<TwoLineLabel *>(m_prompt)->setFullText(m_run.prompt);

    const bool empty = m_run.output.isEmpty();
    // The working row shows only for a running run with no output yet; once output arrives, the
    // disclosure group takes its place.
    m_working->setVisible(empty && m_run.status == AgentRunStatus::running);
    m_outputGroup->setVisible(!empty);
    m_toggle->setText(outputTitle(m_run));
    m_outputContent->setVisible(m_expanded && !empty);
    // While collapsed, m_shownOutput stays behind the run's output until the next expand.
    if (m_expanded)
        refreshOutputText();
}

void RunCardView::refreshOutputText()
{
    const QString &output = m_run.output;
    if (output == m_shownOutput)
        return;
    QScrollBar *bar = m_outputText->verticalScrollBar();
    // This counts as growth only when the old text is non-empty and a strict prefix of the new
    // one. Shown "ab" with output "abcd" appends "cd", while "xy" or a shorter text rebuilds the
    // view.
    const bool grows =
        !m_shownOutput.isEmpty() && output.size() > m_shownOutput.size() && output.startsWith(m_shownOutput);
    // Whether to follow is decided before inserting: a view at the bottom stays there, and one
    // scrolled up stays where the reader left it.
    const bool follow = grows && bar->value() == bar->maximum();
    if (grows) {
        // Output only grows while a run goes on: add the new part instead of laying out it all again.
        QTextCursor cursor(m_outputText->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(output.mid(m_shownOutput.size()));
    } else {
        // Any other change, including the first fill, lays out the whole text again.
        m_outputText->setPlainText(output);
    }
    // Kept so the next call can compare against what the view now holds.
    m_shownOutput = output;
    if (follow)
        bar->setValue(bar->maximum());
}
