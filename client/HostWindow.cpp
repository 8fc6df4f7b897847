#include "HostWindow.h"
#include "GuiThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QWidget>

namespace {

constexpr int kShadowMargin = 20;

}  // namespace

namespace {

// The window manager's close (Alt+F4, the task bar) ends the program as the
// exit button does: the program does not end by Qt's last-window rule, and a
// host hidden this way could never be shown again.
class QuitOnClose : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) QCoreApplication::quit();
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void setUpHostWindow(QWidget& host, QWidget& content) {
    TC_ASSERT_GUI_THREAD();
    host.installEventFilter(new QuitOnClose(&host));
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

void enableHighDpiScaling() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // 150 % stays 1.5: rounding it to 2 would make the window a third too big.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
