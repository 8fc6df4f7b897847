// A system tray as desktops offer it over D-Bus (the StatusNotifierWatcher
// that KDE, GNOME's AppIndicator extension and others run): Qt finds it on the
// session bus and puts its tray icons there. Test-only. The watcher answers on
// a thread of its own, since the program under test asks it with blocking
// calls from the GUI thread; the rest is GUI thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QThread>

class TrayWatcher;

class FakeTrayHost : public QObject {
    Q_OBJECT
public:
    FakeTrayHost();
    ~FakeTrayHost() override;

    // Takes the watcher's name on a connection of its own to the session bus.
    bool start();
    // The icons registered so far, by their bus names.
    QStringList items() const { return m_items; }
    // Activates (clicks) the icon registered last.
    bool activateLast();
    // The object path of the menu the icon registered last offers (its "Menu"
    // property); empty when it could not be read.
    QString menuOfLast();

private slots:
    void add(const QString& service) { m_items << service; }

private:
    QThread m_thread;
    TrayWatcher* m_watcher;
    QDBusConnection m_bus{QString()};
    QStringList m_items;
};

// The watcher object on the bus; lives in FakeTrayHost's thread.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    bool hostRegistered() const { return true; }

public slots:
    // D-Bus method names, as the interface spells them.
    void RegisterStatusNotifierItem(const QString& service) {  // NOLINT(readability-identifier-naming)
        emit registered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}  // NOLINT(readability-identifier-naming)

signals:
    void registered(const QString& service);
};
