// The one-field editor: Return and Enter report returnPressed and never start a
// new line; every other key edits as in any text item.

#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include "PanelTestKit.h"
#include "panels/GraphicsLineEditItem.h"

class tst_GraphicsLineEditItem : public QObject {
    Q_OBJECT
private slots:
    void keys_data();
    void keys();
};

void tst_GraphicsLineEditItem::keys_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("returns");

    QTest::newRow("Return") << "10.0.0.1" << int(Qt::Key_Return) << 0 << "10.0.0.1" << 1;
    QTest::newRow("Enter on the keypad")
        << "10.0.0.1" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "10.0.0.1" << 1;
    QTest::newRow("Shift+Return") << "a" << int(Qt::Key_Return) << int(Qt::ShiftModifier) << "a"
                                  << 1;
    QTest::newRow("Backspace edits")
        << "10.0.0.12" << int(Qt::Key_Backspace) << 0 << "10.0.0.1" << 0;
    QTest::newRow("a letter is typed") << "box" << int(Qt::Key_A) << 0 << "boxa" << 0;
}

void tst_GraphicsLineEditItem::keys() {
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(int, returns);

    SceneView view(QSizeF(300, 60));
    auto* field = new GraphicsLineEditItem;
    field->setTextWidth(240);
    view.scene().addItem(field);
    field->setFocus();
    QVERIFY(field->textInteractionFlags() & Qt::TextEditable);
    QSignalSpy spy(field, &GraphicsLineEditItem::returnPressed);

    QTest::keyClicks(&view.view(), typed);
    QCOMPARE(field->toPlainText(), typed);
    const QString keyText = key == Qt::Key_A ? QStringLiteral("a") : QString();
    QTest::sendKeyEvent(QTest::Click, &view.view(), Qt::Key(key), keyText,
                        Qt::KeyboardModifiers(modifiers));

    QCOMPARE(spy.count(), returns);
    QCOMPARE(field->toPlainText(), text);
    QCOMPARE(field->document()->blockCount(), 1);
}

QTEST_MAIN(tst_GraphicsLineEditItem)
#include "tst_GraphicsLineEditItem.moc"
