// The server panel in a real scene: rows of found boxes in answer order, what a
// click on a row, its info corner, the cross and the menu do, wheel scrolling,
// the typed-address dialog and the history page over the panel.

#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "PanelTestKit.h"
#include "ServerList.h"
#include "graphics/ConfigCloseButton.h"
#include "graphics/MenuButton.h"
#include "graphics/RoundedRectButton.h"
#include "graphics/ServerPanelMenuItem.h"
#include "panels/GraphicsLineEditItem.h"
#include "panels/HistoryLabel.h"
#include "panels/HistoryPanel.h"
#include "panels/ServerInfoWindow.h"
#include "panels/ServerLabel.h"
#include "panels/ServerPanel.h"
#include "panels/ServerPanelMenu.h"
#include "panels/SetupWindow.h"

namespace {

ServerList::ServerInfo box(int i) {
    ServerList::ServerInfo info;
    info.ipv4 = QStringLiteral("192.168.1.%1").arg(10 + i);
    info.port = quint16(8000 + i);
    info.name = QStringLiteral("会议室 %1").arg(i);
    info.serial = QStringLiteral("SN-%1").arg(i);
    info.version = 0x02000003;
    return info;
}

// One panel as the main window has it: the found list, the remembered list and
// the panel at the scene's origin.
struct Fixture {
    SceneView view;
    QList<ServerList::ServerInfo> found;
    ServerList history;
    ServerPanel* panel;

    Fixture() {
        panel = new ServerPanel(&found, &history);
        view.scene().addItem(panel);
    }

    // A detection round answered by `n` boxes.
    void answer(int n) {
        found.clear();
        panel->clearServers();
        for (int i = 0; i < n; ++i) {
            found << box(i);
            panel->addServer(i, found.last());
        }
    }

    QList<ServerLabel*> rows() { return visibleItems<ServerLabel>(view.scene()); }
    template <typename T>
    T* only() {
        const QList<T*> all = allItems<T>();
        return all.size() == 1 ? all.first() : nullptr;
    }
    template <typename T>
    QList<T*> allItems() {
        QList<T*> all;
        for (QGraphicsItem* item : view.scene().items())
            if (auto* t = dynamic_cast<T*>(item)) all << t;
        return all;
    }
    // The info window of the panel itself (the history page has its own).
    ServerInfoWindow* panelInfo() {
        for (auto* w : allItems<ServerInfoWindow>())
            if (w->parentItem() == panel) return w;
        return nullptr;
    }
    ServerPanelMenuItem* menuItem(int i) {
        QList<ServerPanelMenuItem*> items = allItems<ServerPanelMenuItem>();
        std::sort(items.begin(), items.end(),
                  [](auto* a, auto* b) { return a->pos().y() < b->pos().y(); });
        return items.value(i);
    }
    void openMenu() { clickOn(view.view(), only<MenuButton>()); }
    // Opens the typed-address dialog through the menu.
    void openSetup() {
        openMenu();
        clickOn(view.view(), menuItem(1));
    }
};

constexpr qreal kRowsTop = 60;
qreal rowCentre(int i) { return kRowsTop + 25 + 50 * i; }

}  // namespace

class tst_ServerPanel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }

    void rowsInAnswerOrder();
    void rowClick_data();
    void rowClick();
    void crossReportsNone();
    void newRoundReplacesRows();
    void wheel_data();
    void wheel();
    void menuToggles();
    void typedAddress_data();
    void typedAddress();
    void refusedAddressStaysInDialog();
    void historyCoversPanel();
    void nothingFoundShowsWhatHelps();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

void tst_ServerPanel::rowsInAnswerOrder() {
    Fixture f;
    f.answer(4);
    const QList<ServerLabel*> rows = f.rows();
    QCOMPARE(rows.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(rows[i]->index(), i);
        QCOMPARE(rows[i]->text(), f.found[i].name);
        QCOMPARE(rows[i]->scenePos(), QPointF(0, kRowsTop + 50 * i));
        QCOMPARE(rows[i]->size(), QSizeF(322, 50));
    }
}

void tst_ServerPanel::rowClick_data() {
    QTest::addColumn<qreal>("x");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("selected");  // -2: no choice reported
    QTest::addColumn<int>("details");   // row whose details show, -1 none

    QTest::newRow("name of row 0") << 60.0 << 0 << 0 << -1;
    QTest::newRow("middle of row 2") << 200.0 << 2 << 2 << -1;
    QTest::newRow("left edge of row 1") << 2.0 << 1 << 1 << -1;
    QTest::newRow("just left of the info corner") << 278.0 << 1 << 1 << -1;
    QTest::newRow("info picture of row 1") << 292.0 << 1 << -2 << 1;
    QTest::newRow("info corner, right edge of row 2") << 320.0 << 2 << -2 << 2;
}

void tst_ServerPanel::rowClick() {
    QFETCH(qreal, x);
    QFETCH(int, row);
    QFETCH(int, selected);
    QFETCH(int, details);

    Fixture f;
    f.answer(3);
    QSignalSpy chosen(f.panel, &ServerPanel::selected);
    clickAt(f.view.view(), QPointF(x, rowCentre(row)));

    if (selected == -2) {
        QCOMPARE(chosen.count(), 0);
    } else {
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).toInt(), selected);
    }
    ServerInfoWindow* info = f.panelInfo();
    QVERIFY(info);
    QCOMPARE(info->isVisible(), details >= 0);
    if (details >= 0) {
        QCOMPARE(info->values(), (QStringList{f.found[details].name, f.found[details].ipv4,
                                              f.found[details].serial}));
        QCOMPARE(info->scenePos(), QPointF(21, 80));
        // A click on the open details is not a click on the row below.
        clickAt(f.view.view(), QPointF(60, 100));
        QCOMPARE(chosen.count(), 0);
    }
}

void tst_ServerPanel::crossReportsNone() {
    Fixture f;
    f.answer(2);
    f.openMenu();
    QVERIFY(f.only<ServerPanelMenu>()->isVisible());
    QSignalSpy chosen(f.panel, &ServerPanel::selected);

    QList<ConfigCloseButton*> crosses;
    for (auto* c : f.allItems<ConfigCloseButton>())
        if (c->parentItem() == f.panel) crosses << c;
    QCOMPARE(crosses.size(), 1);
    QCOMPARE(crosses[0]->scenePos(), QPointF(280, 21));
    clickOn(f.view.view(), crosses[0]);

    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toInt(), -1);
    QVERIFY(!f.only<ServerPanelMenu>()->isVisible());
    QVERIFY(!f.only<SetupWindow>()->isVisible());
    QVERIFY(!f.panelInfo()->isVisible());
}

void tst_ServerPanel::newRoundReplacesRows() {
    Fixture f;
    f.answer(12);
    for (int i = 0; i < 3; ++i) wheelAt(f.view.view(), QPointF(100, 200), -120);
    QCOMPARE(f.rows().first()->scenePos().y(), kRowsTop - 90);

    f.found.clear();
    f.panel->clearServers();
    QVERIFY(f.rows().isEmpty());
    ServerList::ServerInfo other = box(7);
    other.name = QStringLiteral("新的主机");
    f.found << other;
    f.panel->addServer(0, other);

    const QList<ServerLabel*> rows = f.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0]->text(), QStringLiteral("新的主机"));
    QCOMPARE(rows[0]->scenePos(), QPointF(0, kRowsTop));
    // One row: nothing to scroll any more.
    wheelAt(f.view.view(), QPointF(100, 80), -120);
    QCOMPARE(rows[0]->scenePos(), QPointF(0, kRowsTop));
    // The old rows go away for good once control is back in the event loop.
    QTRY_COMPARE(f.allItems<ServerLabel>().size(), 1);
}

void tst_ServerPanel::wheel_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("notches");
    QTest::addColumn<QList<int>>("offsets");  // how far the rows moved up after each notch

    QTest::newRow("8 rows stay") << 8 << 3 << QList<int>{0, 0, 0};
    QTest::newRow("9 rows move once") << 9 << 3 << QList<int>{30, 30, 30};
    QTest::newRow("12 rows stop at 180")
        << 12 << 8 << QList<int>{30, 60, 90, 120, 150, 180, 180, 180};
    QTest::newRow("no rows") << 0 << 2 << QList<int>{0, 0};
}

void tst_ServerPanel::wheel() {
    QFETCH(int, rows);
    QFETCH(int, notches);
    QFETCH(QList<int>, offsets);

    Fixture f;
    f.answer(rows);
    // The first row's place tells how far the list moved; with no rows, an added
    // probe row would change the limit, so the list item itself is measured.
    auto offset = [&] {
        const QList<ServerLabel*> r = visibleItems<ServerLabel>(f.view.scene());
        return r.isEmpty() ? 0 : int(kRowsTop - r.first()->scenePos().y());
    };
    for (int i = 0; i < notches; ++i) {
        wheelAt(f.view.view(), QPointF(150, 300), -120);
        QCOMPARE(offset(), offsets[i]);
    }
    // Back up to the top, and not beyond it.
    for (int i = 0; i < notches + 2; ++i) wheelAt(f.view.view(), QPointF(150, 300), 120);
    QCOMPARE(offset(), 0);
    if (rows > 0) QCOMPARE(f.rows().first()->scenePos().y(), kRowsTop);
}

void tst_ServerPanel::menuToggles() {
    Fixture f;
    f.answer(6);
    auto* menu = f.only<ServerPanelMenu>();
    QVERIFY(!menu->isVisible());
    QCOMPARE(menu->scenePos(), QPointF(178, 49));
    f.openMenu();
    QVERIFY(menu->isVisible());
    f.openMenu();
    QVERIFY(!menu->isVisible());

    // The details close when the menu opens; the dialog opens from the menu and
    // closes when the menu is asked for again.
    clickAt(f.view.view(), QPointF(300, rowCentre(0)));
    QVERIFY(f.panelInfo()->isVisible());
    f.openMenu();
    QVERIFY(!f.panelInfo()->isVisible());
    clickOn(f.view.view(), f.menuItem(1));
    QVERIFY(!menu->isVisible());
    QVERIFY(f.only<SetupWindow>()->isVisible());
    f.openMenu();
    QVERIFY(!f.only<SetupWindow>()->isVisible());
    QVERIFY(menu->isVisible());

    // Details asked for while the menu or the dialog is open replace them.
    clickAt(f.view.view(), QPointF(300, rowCentre(1)));
    QVERIFY(f.panelInfo()->isVisible());
    QVERIFY(!menu->isVisible());
    f.openSetup();
    QVERIFY(!f.panelInfo()->isVisible());
    clickAt(f.view.view(), QPointF(300, rowCentre(5)));
    QVERIFY(f.panelInfo()->isVisible());
    QVERIFY(!f.only<SetupWindow>()->isVisible());
}

void tst_ServerPanel::typedAddress_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("address and port, Return")
        << "192.168.1.20:9000" << int(Qt::Key_Return) << "192.168.1.20" << 9000;
    QTest::newRow("bare address, Enter") << "10.0.0.7" << int(Qt::Key_Enter) << "10.0.0.7" << -1;
    QTest::newRow("host name, Return")
        << "tavo-box:18000" << int(Qt::Key_Return) << "tavo-box" << 18000;
}

void tst_ServerPanel::typedAddress() {
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(QString, host);
    QFETCH(int, port);

    Fixture f;
    f.openSetup();
    auto* setup = f.only<SetupWindow>();
    QVERIFY(setup->isVisible());
    QCOMPARE(setup->scenePos(), QPointF(21, 80));
    QSignalSpy sent(f.panel, &ServerPanel::manualSetupServer);

    // The field has the keyboard as soon as the dialog shows.
    QTest::keyClicks(&f.view.view(), typed);
    QCOMPARE(setup->field()->toPlainText(), typed);
    QTest::keyClick(&f.view.view(), Qt::Key(key));

    QCOMPARE(sent.count(), 1);
    const QUrl url = sent.at(0).at(0).toUrl();
    QCOMPARE(url.host(), host);
    QCOMPARE(url.port(), port);
    // Open until the main window reports the box's answer.
    QVERIFY(setup->isVisible());
    QVERIFY(!setup->status().isEmpty());
    f.panel->typedAddressFound();
    QVERIFY(!setup->isVisible());
    QCOMPARE(setup->field()->toPlainText(), typed);  // kept, without a line break
}

void tst_ServerPanel::refusedAddressStaysInDialog() {
    Fixture f;
    f.openSetup();
    auto* setup = f.only<SetupWindow>();
    QSignalSpy sent(f.panel, &ServerPanel::manualSetupServer);

    QTest::keyClicks(&f.view.view(), "192.168.1.20:99999");
    QTest::keyClick(&f.view.view(), Qt::Key_Return);
    QCOMPARE(sent.count(), 0);
    QVERIFY(setup->isVisible());
    QCOMPARE(setup->message(), QStringLiteral("端口无效"));

    // Mending the port and pressing the save button sends it.
    QTest::keyClick(&f.view.view(), Qt::Key_Backspace);
    QCOMPARE(setup->field()->toPlainText(), QStringLiteral("192.168.1.20:9999"));
    RoundedRectButton* save = nullptr;
    for (auto* b : f.allItems<RoundedRectButton>())
        if (b->parentItem() == setup) save = b;
    QVERIFY(save);
    clickOn(f.view.view(), save);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toUrl().port(), 9999);
    QVERIFY(setup->message().isEmpty());
}

void tst_ServerPanel::historyCoversPanel() {
    Fixture f;
    f.answer(3);
    f.history.bringToFront(box(5));
    f.history.bringToFront(box(6));

    f.openMenu();
    clickOn(f.view.view(), f.menuItem(0));
    auto* history = f.only<HistoryPanel>();
    QVERIFY(history->isVisible());
    QVERIFY(!f.only<ServerPanelMenu>()->isVisible());
    // The found rows are gone from view; the remembered ones are listed.
    for (ServerLabel* row : f.allItems<ServerLabel>()) QVERIFY(!row->isVisible());
    const QList<HistoryLabel*> remembered = visibleItems<HistoryLabel>(f.view.scene());
    QCOMPARE(remembered.size(), 2);
    QCOMPARE(remembered[0]->text(), f.history.at(0).name);
    QCOMPARE(remembered[1]->text(), f.history.at(1).name);

    // A click where a found row was picks nothing; one where the menu button
    // lies below the page's title opens no menu.
    QSignalSpy chosen(f.panel, &ServerPanel::selected);
    clickAt(f.view.view(), QPointF(60, rowCentre(2)));
    QCOMPARE(chosen.count(), 0);
    clickAt(f.view.view(), QPointF(260, 31));
    QVERIFY(!f.only<ServerPanelMenu>()->isVisible());

    clickOn(f.view.view(), f.only<ReturnButton>());
    QVERIFY(!history->isVisible());
    QVERIFY(!f.only<ServerPanelMenu>()->isVisible());
    QCOMPARE(f.rows().size(), 3);
    clickAt(f.view.view(), QPointF(60, rowCentre(2)));
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toInt(), 2);
}

void tst_ServerPanel::nothingFoundShowsWhatHelps() {
    Fixture f;
    QCOMPARE(f.panel->helpText(), QString());
    f.panel->setSearch(ServerPanel::Search::NothingFound);
    // What helps: the same network, no guest or isolated Wi-Fi, the firewall's ports.
    const QString help = f.panel->helpText();
    for (const char* part : {"同一网络", "访客网络", "客户端隔离", "UDP 8089", "UDP 8345"})
        QVERIFY2(help.contains(QString::fromUtf8(part)), part);
    RoundedRectButton* add = f.panel->addByAddressButton();
    QVERIFY(add->isVisible());
    QCOMPARE(add->text, QString::fromUtf8("按地址添加"));
    // Below the help, not over it.
    QVERIFY(add->y() > 120);
    clickOn(f.view.view(), add);
    QVERIFY(f.only<SetupWindow>()->isVisible());
    f.only<SetupWindow>()->hide();

    // A row, or a round under way again, takes it away.
    f.answer(1);
    QCOMPARE(f.panel->helpText(), QString());
    QVERIFY(!add->isVisible());
    f.answer(0);
    f.panel->setSearch(ServerPanel::Search::Running);
    QCOMPARE(f.panel->helpText(), QString());
    f.panel->setSearch(ServerPanel::Search::NothingFound);
    QVERIFY(add->isVisible());
}

QTEST_MAIN(tst_ServerPanel)
#include "tst_ServerPanel.moc"
