// The server panel's drop-down menu: "历史保存主机" (the remembered boxes) above
// "手动添加主机" (type an address). Owned by the server panel; GUI thread only.
// It only reports which item was clicked; the panel decides what happens.
#pragma once

#include "graphics/GraphicsWidget.h"

class ServerPanelMenu : public GraphicsWidget {
    Q_OBJECT
public:
    explicit ServerPanelMenu(QGraphicsItem* parent = nullptr);

signals:
    void historyClicked();
    void setupClicked();
};
