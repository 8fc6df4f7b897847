#include "HostWindow.h"

#include <QGraphicsDropShadowEffect>
#include <QWidget>

namespace {

constexpr int kShadowMargin = 20;

}  // namespace

void setUpHostWindow(QWidget& host, QWidget& content) {
    host.setWindowFlags(Qt::FramelessWindowHint);
    host.setAttribute(Qt::WA_TranslucentBackground);
    host.setWindowTitle("TavoClient");

    // Qt's default shadow colour; the widget owns its effect.
    auto* shadow = new QGraphicsDropShadowEffect;
    shadow->setBlurRadius(20.0);
    shadow->setOffset(0, 0);
    content.setGraphicsEffect(shadow);
    content.move(kShadowMargin, kShadowMargin);
    host.resize(content.width() + 2 * kShadowMargin, content.height() + 2 * kShadowMargin);
}
