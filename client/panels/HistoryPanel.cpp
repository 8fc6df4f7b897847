/*
 * Shows the remembered boxes as scrolling rows and lets the user open or delete one. The
 * constructor leaves the list empty; rebuild() fills it from the ServerList. A clicked row sends
 * its index to selectSlot(), which stores it and opens the info window, whose accept signal makes
 * d() remove that entry.
 */
#include "panels/HistoryPanel.h"
#include "GuiThread.h"

#include "panels/HistoryLabel.h"
#include "panels/PanelLook.h"
#include "graphics/ReturnButton.h"
#include "panels/ServerInfoWindow.h"
#include "ServerList.h"

#include <QGraphicsLinearLayout>
#include <QGraphicsSceneWheelEvent>

HistoryPanel::HistoryPanel(ServerList* servers, QGraphicsItem* parent)
    : QGraphicsWidget(parent), m_servers(servers) {
    TC_ASSERT_GUI_THREAD();
    resize(322, 570);
    panel_look::paintWhite(this);
    panel_look::addTitle(this, tr("历史保存主机"), QPointF(25, 21));
    panel_look::addTitleLine(this);
    auto* back = new ReturnButton(this);
    back->setPos(280, 21);
    connect(back, &GraphicsButton::clicked, this, &HistoryPanel::r);

    m_container = panel_look::addRowContainer(this);
    // Makes the first, empty list, so that a wheel turn before any rebuild() has one to work on.
    panel_look::resetRows(m_container, m_list, m_layout, m_scroll, m_scrollLimit);

    m_infoWindow = new ServerInfoWindow(true, this);
    m_infoWindow->setPos(21, 80);
    m_infoWindow->hide();
    connect(m_infoWindow, &ServerInfoWindow::accept, this, &HistoryPanel::d);
}

void HistoryPanel::rebuild() {
    TC_ASSERT_GUI_THREAD();
    panel_look::resetRows(m_container, m_list, m_layout, m_scroll, m_scrollLimit);
    for (int i = 0; i < m_servers->count(); ++i) {
        // A row carries its entry's position at this moment, so rows are valid only until the
        // ServerList changes.
        auto* row = new HistoryLabel(i, m_servers->at(i).name, m_list);
        connect(row, &HistoryLabel::clicked, this, &HistoryPanel::selectSlot);
        panel_look::appendRow(m_layout, row, m_scrollLimit);
    }
}

void HistoryPanel::wheelEvent(QGraphicsSceneWheelEvent* event) {
    TC_ASSERT_GUI_THREAD();
    panel_look::scrollRows(m_list, event->delta(), m_scroll, m_scrollLimit);
    event->accept();
}

void HistoryPanel::selectSlot(int index) {
    TC_ASSERT_GUI_THREAD();
    // The list may have become shorter since the rows were made.
    if (index < 0 || index >= m_servers->count()) return;
    m_index = index;
    m_infoWindow->setInfo(m_servers->at(index));
    m_infoWindow->show();
}

void HistoryPanel::r() {
    TC_ASSERT_GUI_THREAD();
    hide();
    // Hidden on its own account too, or it would reappear with the page the next time that is
    // shown.
    m_infoWindow->hide();
}

void HistoryPanel::d() {
    TC_ASSERT_GUI_THREAD();
    m_infoWindow->hide();
    m_servers->removeAt(m_index);
    m_index = -1;
    // Entries after the removed one moved down by one, so the rows need new indices.
    rebuild();
}
