// Entry of the desktop program: crash dump, single instance, translation, the
// shadowed host window around the main window, session notifications, and the
// tear-down order that lets the main window release the control library and
// write the list of remembered boxes.
#include "HostWindow.h"
#include "MainWindow.h"
#include "Translation.h"
#include "graphics/GraphicsTheme.h"
#include "platform/CrashHandler.h"
#include "platform/QuitOnSignal.h"
#include "platform/SingleInstance.h"
#include "platform/WinEventFilter.h"

#include <QApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: tavo-client [--help | --version] [Qt's options]\n"
    "Mirrors this computer's screen and sound to a Tavo presentation box on the\n"
    "local network: the window finds the boxes, the big round button starts and\n"
    "stops the mirroring. Only one copy runs per user; starting it again brings\n"
    "its window forward.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Qt's own options (-platform NAME, ...) go to Qt. Without a window: tavo(1).\n"
    "Files: ~/.local/share/TavoClient/ (tavo-client(1)).\n";

}  // namespace

int main(int argc, char* argv[]) {
    // The program's own options, answered before anything starts (no display
    // is needed for them); Qt reads its own (-platform, ...).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("TavoClient %s\n", TAVO_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    installCrashHandler("TavoClient.dmp");

    enableHighDpiScaling();
    QApplication app(argc, argv);
    QuitOnSignal quitOnSignal;
    app.setDesktopFileName("tavo-client");
    app.setWindowIcon(QIcon(":/icon/tray.bmp"));
    installFontSubstitutes();

    // Declared in this order so that the stack unwinds in the tear-down order:
    // event filter, host window (with the main window), translator, server,
    // socket, application.
    QLocalSocket probe;
    QLocalServer guard;
    switch (claimInstance(probe, guard, "TavoClient")) {
    case InstanceClaim::Held: break;
    case InstanceClaim::OtherRunning:
        // What a desktop user expects from starting it again: the running
        // copy's window comes forward.
        askToShow(probe);
        return -1;
    case InstanceClaim::ListenFailed: return -1;
    }

    QTranslator translator;
    if (loadTranslation(translator, QLocale::system(), installedTranslationDirs()))
        app.installTranslator(&translator);
    QTranslator qtTranslator;
    if (loadQtTranslation(qtTranslator, QLocale::system())) app.installTranslator(&qtTranslator);

    QWidget host;
    auto* mainWindow = new MainWindow(&host);
    setUpHostWindow(host, *mainWindow);
    host.show();
    serveShowRequests(guard, [mainWindow] { mainWindow->showWindow(); });

    WinEventFilter filter;
    QObject::connect(&filter, &WinEventFilter::lock, mainWindow, &MainWindow::stop,
                     Qt::QueuedConnection);
    QObject::connect(&filter, &WinEventFilter::displayChange, mainWindow,
                     &MainWindow::displayChange, Qt::QueuedConnection);

    // A signal during start-up (while a message was open) already ended it.
    const int result = quitOnSignal.requested() ? 0 : app.exec();
    guard.close();
    return result;
}
