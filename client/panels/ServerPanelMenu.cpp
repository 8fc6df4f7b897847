/*
 * Stacks two items in a framed box and forwards each item's click as a signal of its own; it
 * neither hides itself nor opens anything.
 */
#include "panels/ServerPanelMenu.h"
#include "GuiThread.h"

#include "panels/PanelLook.h"
#include "graphics/ServerPanelMenuItem.h"

ServerPanelMenu::ServerPanelMenu(QGraphicsItem* parent) : GraphicsWidget(parent) {
    TC_ASSERT_GUI_THREAD();
    resize(134, 84);
    panel_look::addFrame(this, QSizeF(134, 84));
    auto* history = new ServerPanelMenuItem(tr("历史保存主机"), this);
    history->setPos(0, 0);
    auto* setup = new ServerPanelMenuItem(tr("手动添加主机"), this);
    // Half of the height of 84, so the two items share the frame equally.
    setup->setPos(0, 42);
    connect(history, &GraphicsButton::clicked, this, &ServerPanelMenu::historyClicked);
    connect(setup, &GraphicsButton::clicked, this, &ServerPanelMenu::setupClicked);
}
