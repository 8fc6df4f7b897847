// The typed-address dialog: which texts are sent as an address (host and port
// out of the URL) and which are refused with a message, and its cross.

#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "PanelTestKit.h"
#include "graphics/ConfigCloseButton.h"
#include "panels/GraphicsLineEditItem.h"
#include "panels/SetupWindow.h"

// Drives a SetupWindow alone in a small scene: a test fills the field, emits its returnPressed
// signal by hand, and reads back the message, the status, the visibility and the setup signal. The
// tests build their own scene and dialog, and the dialog is added to the scene and shown before
// anything is typed. The theme scope is the one thing they share; it lives from before the first
// test until after the last. The address table feeds one test body, where an empty expected host
// means that the text must be refused and nothing sent.
class tst_SetupWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    // Ends the theme scope while the application object still exists, because QTest runs this
    // before the main function returns.
    void cleanupTestCase() { m_theme.reset(); }

    void address_data();
    void address();
    void foundClosesARefusalKeepsItOpen();
    void crossOnlyHides();
    void looks();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

// In accepted rows a port of -1 is what QUrl::port() gives when the address names none. In refused
// rows the port column is not looked at.
void tst_SetupWindow::address_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("host");  // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");  // the refusal shown

    const QString bad = QStringLiteral("主机地址无效");
    const QString badPort = QStringLiteral("端口无效");
    QTest::newRow("address") << "192.168.1.20"
                             << "192.168.1.20" << -1 << "";
    QTest::newRow("address and port") << "192.168.1.20:9000"
                                      << "192.168.1.20" << 9000 << "";
    // The spaces are dropped from the address that is sent but stay in the field, since address()
    // compares the field with the typed text.
    QTest::newRow("spaces around") << "  10.0.0.1:80 "
                                   << "10.0.0.1" << 80 << "";
    QTest::newRow("host name") << "tavo-box"
                               << "tavo-box" << -1 << "";
    QTest::newRow("trailing colon") << "10.0.0.1:"
                                    << "10.0.0.1" << -1 << "";
    // 65535 is the last port accepted. The rows for 0 and 65536 hold the values just outside the
    // range 1 to 65535.
    QTest::newRow("highest port") << "10.0.0.1:65535"
                                  << "10.0.0.1" << 65535 << "";
    QTest::newRow("empty") << ""
                           << "" << -1 << "请输入主机地址";
    // Spaces alone count as no address at all, so the message asks for one instead of calling it
    // invalid.
    QTest::newRow("only spaces") << "   "
                                 << "" << -1 << "请输入主机地址";
    QTest::newRow("port only") << ":9000"
                               << "" << -1 << bad;
    QTest::newRow("port not a number") << "10.0.0.1:abc"
                                       << "" << -1 << badPort;
    QTest::newRow("port 0") << "10.0.0.1:0"
                            << "" << -1 << badPort;
    QTest::newRow("port too large") << "10.0.0.1:65536"
                                    << "" << -1 << badPort;
    QTest::newRow("space inside") << "10.0.0.1 2"
                                  << "" << -1 << bad;
    QTest::newRow("path") << "10.0.0.1/setup"
                          << "" << -1 << bad;
    QTest::newRow("user") << "admin@10.0.0.1"
                          << "" << -1 << bad;
    QTest::newRow("IPv6") << "[::1]:9000"
                          << "" << -1 << bad;
    // The expected host is the ASCII form that QUrl::host() returns for this name. The next row
    // has an ending for which Qt returns the Unicode form, and that one is refused.
    QTest::newRow("name in its ASCII form") << "会议室"
                                            << "xn--6oqp91ads1b" << -1 << "";
    QTest::newRow("name Qt keeps in Unicode") << "会议室.cn"
                                              << "" << -1 << bad;
    QTest::newRow("name past 15 characters") << "meeting-room-101.example.com:9000"
                                             << "meeting-room-101.example.com" << 9000 << "";
    // DNS names end at 253 characters.
    const QString label(63, QLatin1Char('a'));
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    const QString longest = label + '.' + label + '.' + label + '.' + QString(61, QLatin1Char('b'));
    QTest::newRow("longest name") << longest << longest << -1 << "";
    // Pasted from a browser's address bar: the host and port count.
    QTest::newRow("with a scheme") << "http://10.231.7.1"
                                   << "10.231.7.1" << -1 << "";
    // A lone slash after the port is accepted, as browsers add it. Once text follows the slash, as
    // in the next row, the address is refused.
    QTest::newRow("with a scheme, port and slash") << "https://tavo-box:9000/"
                                                   << "tavo-box" << 9000 << "";
    QTest::newRow("with a scheme and a path") << "http://10.231.7.1/setup"
                                              << "" << -1 << bad;
    // One more character makes 254. The last label is then 62 long and still within the limit of
    // 63, so only the total length is broken.
    QTest::newRow("name too long") << longest + "b"
                                   << "" << -1 << "主机地址过长";
}

void tst_SetupWindow::address() {
    QFETCH(QString, typed);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, message);

    SceneView view(QSizeF(300, 200));
    auto* dialog = new SetupWindow;
    // The scene takes ownership of the dialog, which is why no test deletes it.
    view.scene().addItem(dialog);
    dialog->show();
    QSignalSpy sent(dialog, &SetupWindow::setup);

    dialog->field()->setPlainText(typed);
    // Emitting the signal directly needs neither keyboard focus nor an active window.
    emit dialog->field()->returnPressed();

    QCOMPARE(dialog->message(), message);
    QCOMPARE(dialog->field()->toPlainText(), typed);
    if (host.isEmpty()) {
        QCOMPARE(sent.count(), 0);
        QVERIFY(dialog->isVisible());
    } else {
        QCOMPARE(sent.count(), 1);
        const QUrl url = sent.at(0).at(0).toUrl();
        QCOMPARE(url.host(), host);
        QCOMPARE(url.port(), port);
        // Open, saying that it looks, until the box's answer or its absence.
        QVERIFY(dialog->isVisible());
        // Only the first eight characters are looked for, so the check also holds where a long
        // name is shortened on display: meeting-room-101.example.com is searched for as
        // "meeting-".
        QVERIFY2(dialog->status().contains(host.left(8)), qPrintable(dialog->status()));
    }
    // A refusal answers the text it was about: editing the field takes it away.
    if (!message.isEmpty()) {
        // The added character makes the text differ from the refused one even when that was empty.
        // Putting the old text back and pressing Return must then bring the same refusal again.
        dialog->field()->setPlainText(typed + QLatin1Char('0'));
        QVERIFY(dialog->message().isEmpty());
        dialog->field()->setPlainText(typed);
        emit dialog->field()->returnPressed();
        QCOMPARE(dialog->message(), message);
    }
    // A message does not outlive the dialog: it is gone when it opens again.
    dialog->hide();
    dialog->show();
    QVERIFY(dialog->message().isEmpty());
}

void tst_SetupWindow::foundClosesARefusalKeepsItOpen() {
    SceneView view(QSizeF(300, 200));
    auto* dialog = new SetupWindow;
    view.scene().addItem(dialog);
    dialog->show();
    dialog->field()->setPlainText(QStringLiteral("10.0.0.9"));
    emit dialog->field()->returnPressed();
    QVERIFY(dialog->isVisible());
    // The test stands in for whoever looks for the box and reports the answer through found() or
    // refuse().
    dialog->found();
    QVERIFY(!dialog->isVisible());

    // No box answered: said with the address, the dialog open again. A long
    // name gives way in its middle; the words of the message stay whole.
    const QString name = QStringLiteral("meeting-room-4.floor-3.building-west.example.com");
    const QString format = QString::fromUtf8("%1 上没有主机应答");
    // The format and the address are passed apart, so that shortening can be limited to the
    // address.
    dialog->refuse(format, name);
    QVERIFY(dialog->isVisible());
    const QString shown = dialog->message();
    QVERIFY2(shown.startsWith("meeting-ro"), qPrintable(shown));
    QVERIFY2(shown.endsWith(QString::fromUtf8(".com 上没有主机应答")), qPrintable(shown));
    QVERIFY(shown.contains(QChar(0x2026)));
    QCOMPARE(dialog->status(), QString());
    // Short enough, it is whole.
    dialog->refuse(format, QStringLiteral("10.0.0.9"));
    QCOMPARE(dialog->message(), QString::fromUtf8("10.0.0.9 上没有主机应答"));
}

void tst_SetupWindow::crossOnlyHides() {
    SceneView view(QSizeF(300, 200));
    auto* dialog = new SetupWindow;
    view.scene().addItem(dialog);
    dialog->show();
    dialog->field()->setPlainText(QStringLiteral("10.0.0.9"));
    QSignalSpy sent(dialog, &SetupWindow::setup);
    // value(0) gives a null pointer when no cross is visible, so the next check fails cleanly
    // instead of reading past an empty list.
    ConfigCloseButton* cross = visibleItems<ConfigCloseButton>(view.scene()).value(0);
    QVERIFY(cross);
    QCOMPARE(cross->pos(), QPointF(240, 20));
    clickOn(view.view(), cross);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(sent.count(), 0);
    // Closing with the cross sends nothing and keeps the typed text for the next opening.
    QCOMPARE(dialog->field()->toPlainText(), QStringLiteral("10.0.0.9"));
}

void tst_SetupWindow::looks() {
    SceneView view(QSizeF(300, 200));
    auto* dialog = new SetupWindow;
    view.scene().addItem(dialog);
    dialog->show();
    QCOMPARE(dialog->size(), QSizeF(280, 160));
    QCOMPARE(dialog->field()->pos(), QPointF(20, 65));
    QCOMPARE(dialog->field()->textWidth(), 240.0);
    // The rendered area is the dialog's own rectangle at the scene's origin, so the pixel
    // positions below are positions in the dialog.
    const QImage image = renderScene(view.scene(), QRectF(0, 0, 280, 160), Qt::white);
    const QColor teal(79, 210, 194);
    QVERIFY(isTealTint(image.pixel(0, 80)));      // the frame
    VERIFY_PIXEL(image, 140, 113, teal);          // the save button's fill
    const QRgb fieldFrame = image.pixel(20, 75);  // the field's black frame, antialiased
    // Blended with the white background the black line is some shade of grey, so equal red and
    // green below 160 is asked for, not pure black. The teal, with red 79 and green 210, would
    // fail this.
    QVERIFY2(qRed(fieldFrame) < 160 && qRed(fieldFrame) == qGreen(fieldFrame),
             describe(fieldFrame).constData());
    // Focused, the field draws no outline of its own below its frame.
    QCOMPARE(countPixels(image, QRect(30, 87, 230, 6), QColor(Qt::black), 90), 0);
    // A minimum count, not an exact picture, keeps the check independent of how the font draws the
    // letters.
    QVERIFY(countPixels(image, QRect(20, 18, 120, 24), teal, 60) > 20);  // the title
}

QTEST_MAIN(tst_SetupWindow)
#include "tst_SetupWindow.moc"
