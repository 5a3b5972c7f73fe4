#pragma once

#include "ui/KeyButton.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>

#include <optional>

/// A plain-style button whose label is a row of widgets (text, marks, a spinner) laid out by the
/// caller. It paints only an optional background fill or outline, and the kit's focus ring; a
/// disabled button is drawn faded unless told to keep its colours.
class PlainButton : public KeyButton {
    Q_OBJECT
public:
    explicit PlainButton(QWidget *parent = nullptr);
    /// A button showing one text; a wrapping one grows as tall as its text needs at its width
    /// (breaking inside a word too long for a line) instead of cutting it.
    enum class Wrap { No, Yes };
    PlainButton(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr,
                Wrap wrap = Wrap::No);

    QHBoxLayout *row() const { return m_row; }
    /// The text label of a button made with one text.
    QLabel *label() const { return m_label; }
    /// Shows another text on a button made with one text (its accessible text follows).
    void setTitle(const QString &title);

    void setFill(std::optional<QColor> fill);
    void setOutlined(bool outlined);
    void setFadesWhenDisabled(bool fades);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    /// The label setTitle() changes, for a button that lays out its own row.
    void setTitleLabel(QLabel *label) { m_label = label; }
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateFade();

    QHBoxLayout *m_row;
    QLabel *m_label = nullptr;
    std::optional<QColor> m_fill;
    bool m_fades = true;
    bool m_outlined = false;
};
