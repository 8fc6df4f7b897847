// The name by which the desktop's screen-share dialog is made the dialog of one
// of the program's windows (the portal's parent_window): "x11:<X id in hex>"
// on X11 and XWayland, "wayland:<handle>" on Wayland, where the compositor
// exports the window's surface under a handle (xdg-foreign, the protocol's
// second version where the compositor offers it, else its first)
// that another client, the dialog's, can name it by.
//
// Owned by the window it names (its QObject parent). GUI thread only: on
// Wayland it talks on Qt's own connection to the compositor, through an event
// queue of its own, so that none of Qt's events are taken from Qt.
#pragma once

#include <QObject>
#include <QString>

class QWindow;

class ParentWindowHandle : public QObject {
    Q_OBJECT
public:
    explicit ParentWindowHandle(QWindow* window);
    // Ends the export: the handle names nothing from then on.
    ~ParentWindowHandle() override;

    // The window's name for the portal; empty where there is none (a window not
    // created yet, another platform, a compositor that exports no windows; the
    // dialog then stands alone). On Wayland the export is made on the first
    // call and kept while Qt keeps the window's surface.
    QString handle();

private:
    struct Export;
    QString waylandHandle();

    QWindow* m_window;
    Export* m_export = nullptr;  // the Wayland export; null until made
};
