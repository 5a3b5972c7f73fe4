#pragma once

#include <QComboBox>

#include <functional>

/// The drop-down: values held as given and shown by a title (capitals unless told otherwise), in
/// a 1 px outline with the caret, an ink highlight in its list. Inside a scrolled sheet it takes
/// the mouse wheel only while it has the focus, so scrolling past it changes nothing.
class DropDown : public QComboBox {
    Q_OBJECT
public:
    using Title = std::function<QString(const QString &)>;

    explicit DropDown(QWidget *parent = nullptr);
    /// A current value that is not among the values stays chosen as itself until another is picked.
    DropDown(const QStringList &values, const QString &current, QWidget *parent, Title title = {});

    QString value() const;
    /// Chooses the value (no activated signal).
    void setValue(const QString &value);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
};
