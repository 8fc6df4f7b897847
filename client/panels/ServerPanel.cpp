/*
 * Builds the list page with its menu, dialogs and history page once, then shows and hides them as
 * buttons, rows and the owner require. Rows, search text and help share one area: clearServers
 * brings the text back, setSearch words it and decides on the help, and addServer hides both. Rows
 * carry indexes into the found list, which showInfo reads and selected passes on. Slots that open
 * a dialog hide the others first, and both ways out of the list go through hideDialogs before the
 * signal.
 */
#include "panels/ServerPanel.h"
#include "GuiThread.h"

#include "graphics/ConfigCloseButton.h"
#include "graphics/GraphicsTheme.h"
#include "panels/HistoryPanel.h"
#include "graphics/MenuButton.h"
#include "graphics/RoundedRectButton.h"
#include "panels/PanelLook.h"
#include "panels/ServerInfoWindow.h"
#include "panels/ServerLabel.h"
#include "panels/ServerPanelMenu.h"
#include "panels/SetupWindow.h"

#include <QGraphicsLinearLayout>
#include <QGraphicsSceneWheelEvent>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QKeyEvent>
#include <QPen>

ServerPanel::ServerPanel(const QList<ServerList::ServerInfo>* found, ServerList* history,
                         QGraphicsItem* parent)
    : QGraphicsWidget(parent), m_found(found) {
    TC_ASSERT_GUI_THREAD();
    resize(322, 570);
    panel_look::paintWhite(this);
    // Needed for Escape to reach keyPressEvent; SetupWindow also checks this flag before it hands
    // the focus back on closing.
    setFlag(ItemIsFocusable);

    m_container = panel_look::addRowContainer(this);
    // m_list and m_layout are null until this call, and addServer needs both.
    panel_look::resetRows(m_container, m_list, m_layout, m_scroll, m_scrollLimit);

    // Under the rows' window, in the place of the first row.
    m_searchText = new QGraphicsSimpleTextItem(this);
    m_searchText->setBrush(QColor(102, 102, 102));
    m_searchText->setFont(panel_look::rowFont());
    m_help = new QGraphicsTextItem(this);
    m_help->setDefaultTextColor(QColor(102, 102, 102));
    m_help->setFont(buttonFont("Microsoft YaHei", 9, QFont::Normal));
    m_help->setTextWidth(272);
    m_help->setPlainText(tr("请检查：\n• 电脑和主机在同一网络中：访客网络或开启了“客户端隔离”的 Wi-Fi 会阻止搜索。\n"
                            "• 防火墙放行主机的 UDP 8089 端口和本机的 UDP 8345 端口。\n"
                            "也可以直接输入主机的地址："));
    m_help->setPos(25, 120);
    // The y of 0 is provisional: showHelp places the button below the help text each time it shows
    // them.
    m_addByAddress = panel_look::addActionButton(this, tr("按地址添加"), QPointF(101, 0), 120);
    connect(m_addByAddress, &GraphicsButton::clicked, this, &ServerPanel::manualSetupServerSlot);
    // Must come after the text, the help and the button exist, since it touches all three; it also
    // hides the help and the button at the start.
    setSearch(Search::Running);

    panel_look::addTitle(this, tr("选择主机"), QPointF(25, 21));
    panel_look::addTitleLine(this);
    auto* cross = new ConfigCloseButton(graphicsTheme().primaryColor, this);
    cross->setPos(280, 21);
    auto* menuButton = new MenuButton(this);
    menuButton->setPos(250, 24);
    connect(cross, &GraphicsButton::clicked, this, &ServerPanel::quit);
    connect(menuButton, &GraphicsButton::clicked, this, &ServerPanel::menuRequest);

    // Made in stacking order: the dialogs above the rows, the history page above all.
    m_menu = new ServerPanelMenu(this);
    m_menu->setPos(178, 49);
    m_menu->hide();
    connect(m_menu, &ServerPanelMenu::historyClicked, this, &ServerPanel::historySlot);
    connect(m_menu, &ServerPanelMenu::setupClicked, this, &ServerPanel::manualSetupServerSlot);

    m_setupWindow = new SetupWindow(this);
    m_setupWindow->setPos(21, 80);
    m_setupWindow->hide();
    connect(m_setupWindow, &SetupWindow::setup, this, &ServerPanel::manualSetupServer);

    m_infoWindow = new ServerInfoWindow(false, this);
    m_infoWindow->setPos(21, 80);
    m_infoWindow->hide();

    m_historyPanel = new HistoryPanel(history, this);
    m_historyPanel->setPos(0, 0);
    m_historyPanel->hide();
    // Connected after the hide above, so construction does not trigger the slot.
    connect(m_historyPanel, &QGraphicsWidget::visibleChanged, this, &ServerPanel::historyCloseSlot);
}

// The search text returns with the wording of the last setSearch, and the help is left as it was.
// The caller sets the state afterwards.
void ServerPanel::clearServers() {
    TC_ASSERT_GUI_THREAD();
    panel_look::resetRows(m_container, m_list, m_layout, m_scroll, m_scrollLimit);
    m_searchText->show();
}

void ServerPanel::setSearch(Search state) {
    TC_ASSERT_GUI_THREAD();
    m_searchText->setText(state == Search::Running ? tr("正在搜索主机…") : tr("未找到主机"));
    const QRectF box = m_searchText->boundingRect();
    // Centres the text in the panel's width and in the first row's height: a text 100 wide starts
    // at x (322 - 100) / 2 = 111. It is measured anew because the two wordings differ in width.
    m_searchText->setPos((322 - box.width()) / 2, 60 + (panel_look::kRowHeight - box.height()) / 2);
    // isVisibleTo(this) ignores whether the panel itself is hidden, so the state can be set before
    // the page is shown. While rows are listed the text is hidden, and the help stays hidden with
    // it. After a round with rows, clearServers must therefore run before NothingFound is set.
    showHelp(m_searchText->isVisibleTo(this) && state == Search::NothingFound);
}

void ServerPanel::showHelp(bool shown) {
    TC_ASSERT_GUI_THREAD();
    m_help->setVisible(shown);
    m_addByAddress->setVisible(shown);
    // The help's height depends on font and wrapping, so it is measured: with the help at y 120
    // and 90 high, the button goes to 220.
    if (shown) m_addByAddress->setY(m_help->y() + m_help->boundingRect().height() + 10);
}

QString ServerPanel::searchText() const {
    TC_ASSERT_GUI_THREAD();
    return m_searchText->isVisibleTo(this) ? m_searchText->text() : QString();
}

QString ServerPanel::helpText() const {
    TC_ASSERT_GUI_THREAD();
    return m_help->isVisibleTo(this) ? m_help->toPlainText() : QString();
}

// The row keeps `index` and sends it back with its signals, so it must match the box's position in
// the found list or a click would pick another box.
void ServerPanel::addServer(int index, const ServerList::ServerInfo& info) {
    TC_ASSERT_GUI_THREAD();
    auto* row = new ServerLabel(index, info.name, m_list);
    connect(row, &ServerLabel::clicked, this, &ServerPanel::selectSlot);
    connect(row, &ServerLabel::info, this, &ServerPanel::showInfo);
    panel_look::appendRow(m_layout, row, m_scrollLimit);
    m_searchText->hide();
    showHelp(false);
}

// The other dialogs are hidden here because refuse() itself shows the typed-address dialog,
// perhaps after the user had closed it and opened something else.
void ServerPanel::refuseTypedAddress(const QString& format, const QString& name) {
    TC_ASSERT_GUI_THREAD();
    m_menu->hide();
    m_infoWindow->hide();
    m_setupWindow->refuse(format, name);
}

void ServerPanel::typedAddressFound() {
    TC_ASSERT_GUI_THREAD();
    m_setupWindow->found();
}

void ServerPanel::wheelEvent(QGraphicsSceneWheelEvent* event) {
    TC_ASSERT_GUI_THREAD();
    panel_look::scrollRows(m_list, event->delta(), m_scroll, m_scrollLimit);
    // Accepted even when there is nothing to scroll, so the wheel does not pass to items beneath
    // the panel.
    event->accept();
}

void ServerPanel::historySlot() {
    TC_ASSERT_GUI_THREAD();
    // Rebuilt before each showing, so the page starts from the current remembered list. show()
    // then triggers historyCloseSlot, which hides the menu and the rows.
    m_historyPanel->rebuild();
    m_historyPanel->show();
}

// Runs on both showing and hiding of the history page, despite its name. The rows come back when
// the page goes; the menu stays closed.
void ServerPanel::historyCloseSlot() {
    TC_ASSERT_GUI_THREAD();
    if (m_historyPanel->isVisible()) {
        m_menu->hide();
        m_container->hide();
    } else {
        m_container->show();
    }
}

void ServerPanel::manualSetupServerSlot() {
    TC_ASSERT_GUI_THREAD();
    m_menu->hide();
    m_setupWindow->show();
    m_infoWindow->hide();
}

void ServerPanel::selectSlot(int index) {
    TC_ASSERT_GUI_THREAD();
    // Hidden before the signal, so the receiver finds the page without open dialogs, and so does
    // its next showing.
    hideDialogs();
    emit selected(index);
}

void ServerPanel::quit() {
    TC_ASSERT_GUI_THREAD();
    hideDialogs();
    emit selected(-1);
}

void ServerPanel::menuRequest() {
    TC_ASSERT_GUI_THREAD();
    // The history page does not take presses on its empty title band, so a click
    // there reaches the menu button below it; the menu belongs to the found rows.
    if (m_historyPanel->isVisible()) return;
    m_setupWindow->hide();
    // A second click on the button closes the menu again.
    m_menu->setVisible(!m_menu->isVisible());
    m_infoWindow->hide();
}

void ServerPanel::showInfo(int index) {
    TC_ASSERT_GUI_THREAD();
    // The found list belongs to the owner and can change while rows are on screen, so the index is
    // checked at the time of the click. A bad one leaves the open dialogs as they are.
    if (!m_found || index < 0 || index >= m_found->size()) return;
    // One dialog at a time: the details take the place of the menu and the
    // typed-address dialog.
    m_menu->hide();
    m_setupWindow->hide();
    m_infoWindow->setInfo(m_found->at(index));
    m_infoWindow->show();
}

void ServerPanel::hideDialogs() {
    TC_ASSERT_GUI_THREAD();
    m_menu->hide();
    m_setupWindow->hide();
    m_infoWindow->hide();
}

void ServerPanel::keyPressEvent(QKeyEvent* event) {
    TC_ASSERT_GUI_THREAD();
    // Other keys go to the base class, which keeps their normal handling.
    if (event->key() != Qt::Key_Escape) {
        QGraphicsWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    quit();
}
