/*
 * Answers tray icon registrations on the session bus and calls the newest icon back as a desktop
 * would. A registration is emitted on the watcher's thread and queued to add() on the host's
 * thread, so m_items grows only while the latter processes events. menuOfLast() and activateLast()
 * then address the last bus name in that list.
 */
#include "FakeTrayHost.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {
const char kConnection[] = "fake-tray-host";
}

FakeTrayHost::FakeTrayHost() : m_watcher(new TrayWatcher) {
    // Qt moves only objects without a parent, so the watcher has none and is deleted when its
    // thread finishes.
    m_watcher->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_watcher, &QObject::deleteLater);
    connect(m_watcher, &TrayWatcher::registered, this, &FakeTrayHost::add);
    m_thread.start();
}

bool FakeTrayHost::start() {
    m_bus = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), kConnection);
    // The object goes up before the name, so whoever sees the name can already reach it.
    return m_bus.isConnected() &&
           m_bus.registerObject(
               "/StatusNotifierWatcher", m_watcher,
               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
           m_bus.registerService("org.kde.StatusNotifierWatcher");
}

FakeTrayHost::~FakeTrayHost() {
    if (m_bus.isConnected()) {
        m_bus.unregisterService("org.kde.StatusNotifierWatcher");
        m_bus.unregisterObject("/StatusNotifierWatcher");
    }
    QDBusConnection::disconnectFromBus(kConnection);
    m_thread.quit();
    // Destroying a QThread that still runs aborts the program.
    m_thread.wait();
}

QString FakeTrayHost::menuOfLast() {
    if (m_items.isEmpty()) return QString();
    QDBusMessage get = QDBusMessage::createMethodCall(m_items.last(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierItem") << QString("Menu");
    const QDBusMessage reply = m_bus.call(get, QDBus::BlockWithGui);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return QString();
    // Get wraps the property in a D-Bus variant; a value of another type ends as an empty path.
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    return qvariant_cast<QDBusObjectPath>(value).path();
}

bool FakeTrayHost::activateLast() {
    if (m_items.isEmpty()) return false;
    QDBusMessage click = QDBusMessage::createMethodCall(m_items.last(), "/StatusNotifierItem",
                                                        "org.kde.StatusNotifierItem", "Activate");
    click << 10 << 10;
    // The icon lives in this same process: keep its events flowing meanwhile.
    return m_bus.call(click, QDBus::BlockWithGui).type() == QDBusMessage::ReplyMessage;
}
