#pragma once

#include <QHash>
#include <QTextEdit>

#include <memory>

class QTextDocument;

/// Text in the small font that wraps onto as many lines as it needs, breaking inside a word (a
/// long path, a token) where the word does not fit, so it never widens its column; as tall as its
/// text. Selectable texts can be selected and copied, the others behave as labels.
class WrappedText : public QTextEdit {
    Q_OBJECT
public:
    enum class Selection { No, Yes };

    WrappedText(const QString &value, const QFont &font, const QColor &colour, Selection selection,
                QWidget *parent = nullptr);
    ~WrappedText() override;

    /// Shows `value`, leaving the view alone when it is already shown.
    void setText(const QString &value);
    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Layouts ask for a few widths again and again: each is measured once, on a copy of the text
    // made once.
    mutable std::unique_ptr<QTextDocument> m_measure;
    mutable QHash<int, int> m_heights;
};
