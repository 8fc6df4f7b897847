// Entry of the desktop program: crash dump, single instance, translation, the
// shadowed host window around the main window, session notifications, and the
// tear-down order that lets the main window release the control library and
// write the list of remembered boxes.
#include "MainWindow.h"
#include "Translation.h"
#include "platform/CrashHandler.h"
#include "platform/SingleInstance.h"
#include "platform/WinEventFilter.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

namespace {

// The transparent margin around the main window where its shadow is painted.
constexpr int kShadowMargin = 20;

}  // namespace

int main(int argc, char* argv[])
{
    installCrashHandler("TavoClient.dmp");

    QApplication app(argc, argv);
    app.setDesktopFileName("tavo-client");

    // Declared in this order so that the stack unwinds in the tear-down order:
    // event filter, host window (with the main window), translator, server,
    // socket, application.
    QLocalSocket probe;
    QLocalServer guard;
    if (claimInstance(probe, guard, "TavoClient") != InstanceClaim::Held)
        return -1;

    QTranslator translator;
    if (loadTranslation(translator, QLocale::system(), installedTranslationDirs()))
        app.installTranslator(&translator);

    QWidget host;
    host.setWindowFlags(Qt::FramelessWindowHint);
    host.setAttribute(Qt::WA_TranslucentBackground);
    host.setWindowTitle("TavoClient");

    auto* mainWindow = new MainWindow(&host);
    auto* shadow = new QGraphicsDropShadowEffect;
    shadow->setBlurRadius(20.0);
    shadow->setOffset(0, 0);
    mainWindow->setGraphicsEffect(shadow);
    mainWindow->move(kShadowMargin, kShadowMargin);
    host.resize(mainWindow->width() + 2 * kShadowMargin, mainWindow->height() + 2 * kShadowMargin);
    host.show();

    WinEventFilter filter;
    QObject::connect(&filter, &WinEventFilter::lock, mainWindow, &MainWindow::stop, Qt::QueuedConnection);
    QObject::connect(&filter, &WinEventFilter::displayChange, mainWindow, &MainWindow::displayChange,
                     Qt::QueuedConnection);

    const int result = app.exec();
    guard.close();
    return result;
}
