// The page of remembered boxes in a real scene: its rows follow the ServerList,
// a picked row shows the box's details, the delete button removes that entry
// from the list and its row at once, the return button hides the page.

#include <QSignalSpy>
#include <QTest>

#include "PanelTestKit.h"
#include "ServerList.h"
#include "panels/HistoryLabel.h"
#include "panels/HistoryPanel.h"
#include "panels/ServerInfoWindow.h"

namespace {

ServerList::ServerInfo box(int i) {
    ServerList::ServerInfo info;
    info.ipv4 = QStringLiteral("10.1.0.%1").arg(i + 1);
    info.port = quint16(9000 + i);
    info.name = QStringLiteral("box-%1").arg(i);
    info.serial = QStringLiteral("S%1").arg(i);
    return info;
}

struct Fixture {
    SceneView view;
    ServerList list;
    HistoryPanel* page;

    explicit Fixture(int entries) {
        // bringToFront puts each new box first: add in reverse for box-0 .. box-n-1.
        for (int i = entries - 1; i >= 0; --i) list.bringToFront(box(i));
        page = new HistoryPanel(&list);
        view.scene().addItem(page);
        page->rebuild();
        page->show();
    }

    QStringList shownNames() {
        QStringList names;
        for (auto* row : visibleItems<HistoryLabel>(view.scene())) names << row->text();
        return names;
    }
    QStringList listNames() {
        QStringList names;
        for (int i = 0; i < list.count(); ++i) names << list.at(i).name;
        return names;
    }
    ServerInfoWindow* info() {
        const auto all = visibleItems<ServerInfoWindow>(view.scene());
        return all.isEmpty() ? nullptr : all.first();
    }
    RoundedRectButton* deleteButton() {
        for (QGraphicsItem* item : view.scene().items())
            if (auto* b = dynamic_cast<RoundedRectButton*>(item); b && b->isVisible()) return b;
        return nullptr;
    }
};

qreal rowCentre(int i) { return 60 + 25 + 50 * i; }

}  // namespace

class tst_HistoryPanel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }

    void rowsFollowTheList();
    void pickShowsDetails();
    void deleteRemovesEntry_data();
    void deleteRemovesEntry();
    void returnHidesPage();
    void wheel();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

void tst_HistoryPanel::rowsFollowTheList() {
    Fixture f(3);
    QCOMPARE(f.shownNames(), f.listNames());
    const auto rows = visibleItems<HistoryLabel>(f.view.scene());
    for (int i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i]->index(), i);
        QCOMPARE(rows[i]->scenePos(), QPointF(0, 60 + 50 * i));
    }
    // The list changed behind the page's back: rebuild shows the change.
    f.list.bringToFront(box(9));
    f.page->rebuild();
    QCOMPARE(f.shownNames(), f.listNames());
    QCOMPARE(f.shownNames().first(), QStringLiteral("box-9"));
}

void tst_HistoryPanel::pickShowsDetails() {
    Fixture f(3);
    QVERIFY(!f.info());
    clickAt(f.view.view(), QPointF(300, rowCentre(1)));  // the whole row, corner included
    QVERIFY(f.info());
    QCOMPARE(f.info()->values(), (QStringList{"box-1", "10.1.0.2", "S1"}));
    QCOMPARE(f.info()->scenePos(), QPointF(21, 80));
    QCOMPARE(f.info()->size(), QSizeF(280, 165));
    // Picking only shows: the list is as it was.
    QCOMPARE(f.listNames(), (QStringList{"box-0", "box-1", "box-2"}));
}

void tst_HistoryPanel::deleteRemovesEntry_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("picked");
    QTest::addColumn<QStringList>("left");

    QTest::newRow("first of three") << 3 << 0 << QStringList{"box-1", "box-2"};
    QTest::newRow("middle of three") << 3 << 1 << QStringList{"box-0", "box-2"};
    QTest::newRow("last of three") << 3 << 2 << QStringList{"box-0", "box-1"};
    QTest::newRow("the only one") << 1 << 0 << QStringList{};
}

void tst_HistoryPanel::deleteRemovesEntry() {
    QFETCH(int, entries);
    QFETCH(int, picked);
    QFETCH(QStringList, left);

    Fixture f(entries);
    clickAt(f.view.view(), QPointF(60, rowCentre(picked)));
    QVERIFY(f.info());
    RoundedRectButton* remove = f.deleteButton();
    QVERIFY(remove);
    QCOMPARE(remove->scenePos(), QPointF(21 + 100, 80 + 125));
    clickOn(f.view.view(), remove);

    QVERIFY(!f.info());
    QCOMPARE(f.listNames(), left);
    QCOMPARE(f.shownNames(), left);
    // The remaining rows carry their new positions: a pick shows the right box.
    if (!left.isEmpty()) {
        clickAt(f.view.view(), QPointF(60, rowCentre(left.size() - 1)));
        QCOMPARE(f.info()->values().first(), left.last());
    }
}

void tst_HistoryPanel::returnHidesPage() {
    Fixture f(2);
    clickAt(f.view.view(), QPointF(60, rowCentre(0)));
    QVERIFY(f.info());
    QSignalSpy visible(f.page, &QGraphicsWidget::visibleChanged);
    clickOn(f.view.view(), visibleItems<ReturnButton>(f.view.scene()).value(0));
    QVERIFY(!f.page->isVisible());
    QCOMPARE(visible.count(), 1);
    f.page->show();
    QVERIFY(!f.info());  // the details closed with the page
}

void tst_HistoryPanel::wheel() {
    Fixture f(12);
    auto offset = [&] {
        return int(60 - visibleItems<HistoryLabel>(f.view.scene()).first()->scenePos().y());
    };
    QList<int> seen;
    for (int i = 0; i < 8; ++i) {
        wheelAt(f.view.view(), QPointF(150, 300), -120);
        seen << offset();
    }
    QCOMPARE(seen, (QList<int>{30, 60, 90, 120, 150, 180, 180, 180}));
    f.page->rebuild();
    QCOMPARE(offset(), 0);
}

QTEST_MAIN(tst_HistoryPanel)
#include "tst_HistoryPanel.moc"
