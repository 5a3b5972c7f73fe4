#pragma once

#include <QProxyStyle>

/// The application's style: Fusion, with scroll bars drawn in the kit's ink, since Fusion paints
/// the handle in the button colour, which is paper here (a white handle on a white track, the
/// track the only thing seen). The track is a faint tint, the handle a solid grey where the view
/// is.
class KitStyle : public QProxyStyle {
    Q_OBJECT
public:
    KitStyle();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};
