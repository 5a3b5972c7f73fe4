#pragma once

#include <QWidget>

/// A horizontal rule 1 px high across the width it is given, in the rule colour.
class RuleView : public QWidget {
    Q_OBJECT
public:
    explicit RuleView(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
