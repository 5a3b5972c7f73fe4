#pragma once

#include <QDialog>

#include <optional>

class ActivityIndicator;
class ErrorCard;
class LabelText;
class PlainButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

/// The frame every sheet and editor is built on: a window-modal dialog on paper of the fixed size
/// its screen is given, a header (title, optional caption, a spinner while busy, the close button),
/// a rule, a scrolling column for the sheet's own content, an optional footer under the column, and
/// the error card, which shows next to the control that caused the error and scrolls into view.
/// Escape closes it; it deletes itself when closed.
class Sheet : public QDialog {
    Q_OBJECT
public:
    enum Option {
        NoOptions = 0,
        Panes = 1,    // side-by-side panes that scroll on their own (the column scrolls only when short)
        NoRule = 2,   // no rule between the header and the column
        NoCloseButton = 4, // closed by a button of its own (in the footer) or Escape
        NoScroll = 8, // a column that fits the sheet: no scroll area around it
    };
    Q_DECLARE_FLAGS(Options, Option)

    Sheet(QSize size, const QString &title, const QString &caption, QWidget *parent = nullptr,
          Options options = NoOptions);

    /// The scrolling column the sheet fills (14 px above and below, `spacing` between items).
    QVBoxLayout *body() const { return m_column; }
    QWidget *content() const { return m_content; }
    /// Null with NoScroll.
    QScrollArea *scrollArea() const { return m_scroll; }
    /// A column under the scrolling one, 10 px below it, made on first use: the buttons that stay
    /// in view (Done).
    QVBoxLayout *footer();
    ActivityIndicator *progress() const { return m_progress; }
    PlainButton *closeButton() const { return m_close; }
    LabelText *titleLabel() const { return m_title; }
    /// The small line under the title (hidden while it has no text).
    QLabel *captionLabel() const { return m_caption; }
    void setCaption(const QString &caption);
    ErrorCard *errorCard() const { return m_error; }

    /// Shows the message in the error card right below `near` (the button that caused it; at the
    /// end of the column when none is given or it is gone) and scrolls the card into view;
    /// nothing hides it.
    void showError(const std::optional<QString> &message, QWidget *near = nullptr);

protected:
    /// Opens at the top of the window it is presented over, centred across it, as a sheet comes
    /// down from a window's title bar (kept on its screen).
    void showEvent(QShowEvent *event) override;

private:
    void placeErrorCard(QWidget *near);

    QVBoxLayout *m_outer = nullptr;
    QVBoxLayout *m_footer = nullptr;
    QVBoxLayout *m_column = nullptr;
    QWidget *m_content = nullptr;
    QScrollArea *m_scroll = nullptr;
    ActivityIndicator *m_progress = nullptr;
    PlainButton *m_close = nullptr;
    LabelText *m_title = nullptr;
    QLabel *m_caption = nullptr;
    ErrorCard *m_error = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(Sheet::Options)
