// The page of remembered boxes: one row per entry of the main window's
// ServerList, the details of a picked entry with a delete button, and a return
// button. Owned by the server panel, which it covers while visible; the list is
// the main window's (not owned). GUI thread only. Picking a row only shows the
// box's details; it never chooses it for mirroring.
#pragma once

#include <QGraphicsWidget>

class QGraphicsLinearLayout;
class ServerInfoWindow;
class ServerList;

class HistoryPanel : public QGraphicsWidget {
    Q_OBJECT
public:
    HistoryPanel(ServerList* servers, QGraphicsItem* parent = nullptr);

    // Recreates the rows from the remembered list, scrolled to the top.
    void rebuild();

protected:
    void wheelEvent(QGraphicsSceneWheelEvent* event) override;

private slots:
    void selectSlot(int index);
    void r();
    void d();

private:
    ServerList* m_servers;
    QGraphicsWidget* m_container;
    QGraphicsWidget* m_list = nullptr;
    QGraphicsLinearLayout* m_layout = nullptr;
    int m_scroll = 0;
    int m_scrollLimit = 0;
    ServerInfoWindow* m_infoWindow;
    int m_index = -1;
};
