// The page that lists the boxes found in the current detection round, with its
// menu, the typed-address dialog, the history page and the details dialog.
// Created once by the main window and added to its scene; the found list and the
// remembered list are the main window's (not owned). GUI thread only.
// It reports only the chosen row (or -1 when closed) and a typed address.
#pragma once

#include "ServerList.h"

#include <QGraphicsWidget>
#include <QList>
#include <QUrl>

class HistoryPanel;
class QGraphicsLinearLayout;
class QGraphicsSimpleTextItem;
class QGraphicsTextItem;
class RoundedRectButton;
class ServerInfoWindow;
class ServerPanelMenu;
class SetupWindow;

class ServerPanel : public QGraphicsWidget {
    Q_OBJECT
public:
    ServerPanel(const QList<ServerList::ServerInfo>* found, ServerList* history,
                QGraphicsItem* parent = nullptr);

    // Drops every row and starts an empty list at the top.
    void clearServers();
    // Appends a row for `info`; `index` is its place in the found list.
    void addServer(int index, const ServerList::ServerInfo& info);

    // What the list says while it has no row: a detection round is under way,
    // or the last round ended without an answer; then also what helps (the
    // same network, the firewall's ports) and a button that opens the
    // typed-address dialog. A row hides it.
    enum class Search { Running, NothingFound };
    void setSearch(Search state);
    // The text shown in place of the rows; empty while rows are listed.
    QString searchText() const;
    // The help shown with "nothing found", empty when it is not shown.
    QString helpText() const;
    // The "add by address" button of that state.
    RoundedRectButton* addByAddressButton() const { return m_addByAddress; }

    // The typed address could not be used: the typed-address dialog opens
    // again with `format` naming `name` (SetupWindow::refuse).
    void refuseTypedAddress(const QString& format, const QString& name);
    // The box at the typed address answered: the dialog closes.
    void typedAddressFound();

signals:
    void selected(int index);
    void manualSetupServer(QUrl url);

protected:
    void wheelEvent(QGraphicsSceneWheelEvent* event) override;
    // Escape closes the list, as its cross does (an open typed-address dialog
    // takes the Escape first and closes only itself).
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void historySlot();
    void historyCloseSlot();
    void manualSetupServerSlot();
    void selectSlot(int index);
    void quit();
    void menuRequest();
    void showInfo(int index);

private:
    void hideDialogs();
    void showHelp(bool shown);

    QGraphicsWidget* m_container;
    QGraphicsWidget* m_list = nullptr;
    QGraphicsLinearLayout* m_layout = nullptr;
    int m_scroll = 0;
    int m_scrollLimit = 0;
    ServerPanelMenu* m_menu;
    SetupWindow* m_setupWindow;
    HistoryPanel* m_historyPanel;
    ServerInfoWindow* m_infoWindow;
    const QList<ServerList::ServerInfo>* m_found;
    QGraphicsSimpleTextItem* m_searchText;
    QGraphicsTextItem* m_help;
    RoundedRectButton* m_addByAddress;
};
