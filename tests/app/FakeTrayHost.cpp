/*
 * Answers tray registrations on a worker thread and gathers the icons' bus names on the GUI thread
 * through a queued signal. start() has to succeed before icons can register; activateLast() then
 * calls the newest.
 */
#include "FakeTrayHost.h"

#include <QDBusMessage>

namespace {
const char kConnection[] = "fake-tray-host";
}

FakeTrayHost::FakeTrayHost() : m_watcher(new TrayWatcher)
{
    m_watcher->moveToThread(&m_thread);
    // Without a parent the watcher can change threads; its own thread deletes it on finishing.
    connect(&m_thread, &QThread::finished, m_watcher, &QObject::deleteLater);
    connect(m_watcher, &TrayWatcher::registered, this, &FakeTrayHost::add);
    m_thread.start();
}

bool FakeTrayHost::start()
{
    m_bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), kConnection);
    // The object is exported before the name is taken, so a caller that sees the name finds it.
    return m_bus.isConnected()
           && m_bus.registerObject("/StatusNotifierWatcher", m_watcher,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)
           && m_bus.registerService("org.kde.StatusNotifierWatcher");
}

FakeTrayHost::~FakeTrayHost()
{
    // Withdrawn while the watcher still exists; stopping the thread deletes it.
    if (m_bus.isConnected()) {
        m_bus.unregisterService("org.kde.StatusNotifierWatcher");
        m_bus.unregisterObject("/StatusNotifierWatcher");
    }
    QDBusConnection::disconnectFromBus(kConnection);
    m_thread.quit();
    m_thread.wait();
}

bool FakeTrayHost::activateLast()
{
    if (m_items.isEmpty())
        return false;
    QDBusMessage click = QDBusMessage::createMethodCall(m_items.last(), "/StatusNotifierItem",
                                                        "org.kde.StatusNotifierItem", "Activate");
    click << 10 << 10;
    // The icon lives in this same process: keep its events flowing meanwhile.
    return m_bus.call(click, QDBus::BlockWithGui).type() == QDBusMessage::ReplyMessage;
}
