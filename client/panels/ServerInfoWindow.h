// The details dialog of one box: name, address and serial, and, on the history
// page, a button that deletes the remembered box (accept()). Owned by its page;
// GUI thread only. Its cross only hides it.
#pragma once

#include "graphics/GraphicsWidget.h"
#include "ServerList.h"

class QGraphicsSimpleTextItem;

class ServerInfoWindow : public GraphicsWidget {
    Q_OBJECT
public:
    explicit ServerInfoWindow(bool withDelete, QGraphicsItem* parent = nullptr);

    void setInfo(const ServerList::ServerInfo& info);

    // The full texts shown, in order name, address, serial.
    QStringList values() const { return m_values; }

signals:
    void accept();

private:
    QGraphicsSimpleTextItem* m_name;
    QGraphicsSimpleTextItem* m_ipv4;
    QGraphicsSimpleTextItem* m_serial;
    QStringList m_values;
};
