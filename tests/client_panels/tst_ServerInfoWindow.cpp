// The details dialog: what it shows, its two sizes, the delete button's accept()
// and the cross that only hides.

#include <QSignalSpy>
#include <QTest>

#include "PanelTestKit.h"
#include "ServerList.h"
#include "graphics/ConfigCloseButton.h"
#include "panels/ServerInfoWindow.h"

class tst_ServerInfoWindow : public QObject {
    Q_OBJECT
private slots:
    // One theme serves all tests; it is released in cleanupTestCase, while the application still
    // exists.
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }

    void shape_data();
    void shape();
    void values();
    void crossOnlyHides();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

// The remembered box's dialog is 35 higher to make room for the delete button, which spans y 125
// to 151 and would not fit into a height of 130.
void tst_ServerInfoWindow::shape_data() {
    QTest::addColumn<bool>("withDelete");
    QTest::addColumn<qreal>("height");
    QTest::newRow("found box") << false << 130.0;
    QTest::newRow("remembered box") << true << 165.0;
}

void tst_ServerInfoWindow::shape() {
    QFETCH(bool, withDelete);
    QFETCH(qreal, height);

    SceneView view(QSizeF(300, 200));
    auto* dialog = new ServerInfoWindow(withDelete);
    view.scene().addItem(dialog);
    QCOMPARE(dialog->size(), QSizeF(280, height));
    QSignalSpy accepted(dialog, &ServerInfoWindow::accept);

    // Without the delete button no other visible item may be a RoundedRectButton, hence the
    // expected 0.
    const QList<RoundedRectButton*> buttons = visibleItems<RoundedRectButton>(view.scene());
    QCOMPARE(buttons.size(), withDelete ? 1 : 0);
    if (withDelete) {
        // Centred: 100 on the left, 80 of button and 100 on the right make up the width of 280.
        QCOMPARE(buttons[0]->pos(), QPointF(100, 125));
        QCOMPARE(buttons[0]->size(), QSizeF(80, 26));
        QCOMPARE(buttons[0]->text, QStringLiteral("删除主机"));
        clickOn(view.view(), buttons[0]);
        QCOMPARE(accepted.count(), 1);
        QVERIFY(dialog->isVisible());  // the page that owns it decides
    }
    // The dialog sits at the scene's origin, so image pixels equal dialog coordinates. Columns 0
    // and 279 are its outermost ones, and the white background lets the tint of the frame stand
    // out.
    const QImage image = renderScene(view.scene(), QRectF(0, 0, 280, height), Qt::white);
    QVERIFY(isTealTint(image.pixel(0, int(height / 2))));  // the frame
    QVERIFY(isTealTint(image.pixel(279, int(height / 2))));
}

void tst_ServerInfoWindow::values() {
    SceneView view(QSizeF(300, 200));
    auto* dialog = new ServerInfoWindow(false);
    view.scene().addItem(dialog);
    ServerList::ServerInfo info;
    info.name = QStringLiteral("会议室 A");
    info.ipv4 = QStringLiteral("192.168.1.20");
    info.serial = QString(63, QLatin1Char('7'));  // the longest serial a box sends
    info.port = 8000;
    dialog->setInfo(info);
    // values() gives the full strings, including the serial that is shortened on display.
    QCOMPARE(dialog->values(), (QStringList{info.name, info.ipv4, info.serial}));

    // Every value starts at x 80 and stays inside the frame, the long one elided.
    QList<QGraphicsSimpleTextItem*> texts;
    // Only the values stand at x 80, so the position tells them from the dialog's other texts.
    for (QGraphicsItem* item : dialog->childItems())
        if (auto* t = dynamic_cast<QGraphicsSimpleTextItem*>(item); t && t->pos().x() == 80)
            texts << t;
    QCOMPARE(texts.size(), 3);
    // Sorting by height gives name, address, serial, whatever order the children were added in.
    std::sort(texts.begin(), texts.end(),
              [](auto* a, auto* b) { return a->pos().y() < b->pos().y(); });
    QCOMPARE(texts[0]->text(), info.name);
    QCOMPARE(texts[1]->text(), info.ipv4);
    // U+2026 is the ellipsis that ends an elided text.
    QVERIFY(texts[2]->text().endsWith(QChar(0x2026)));
    // The text's own rectangle is mapped into the dialog, where a right edge of at most 275 keeps
    // 5 pixels clear of the width of 280.
    for (auto* t : texts)
        QVERIFY2(t->mapRectToParent(t->boundingRect()).right() <= 275, qPrintable(t->text()));
}

void tst_ServerInfoWindow::crossOnlyHides() {
    SceneView view(QSizeF(300, 200));
    auto* dialog = new ServerInfoWindow(true);
    view.scene().addItem(dialog);
    QSignalSpy accepted(dialog, &ServerInfoWindow::accept);
    // value(0) yields null for an empty list, so a missing cross fails the next check instead of
    // crashing.
    ConfigCloseButton* cross = visibleItems<ConfigCloseButton>(view.scene()).value(0);
    QVERIFY(cross);
    QCOMPARE(cross->pos(), QPointF(245, 15));
    clickOn(view.view(), cross);
    QVERIFY(!dialog->isVisible());
    // The cross must not send accept, since that signal is what the delete button reports; closing
    // the details would otherwise count as a request to remove the box.
    QCOMPARE(accepted.count(), 0);
}

QTEST_MAIN(tst_ServerInfoWindow)
#include "tst_ServerInfoWindow.moc"
