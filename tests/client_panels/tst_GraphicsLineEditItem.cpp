// The one-field editor: Return and Enter report returnPressed and never start a
// new line; every other key edits as in any text item. Whatever arrives, typed
// or pasted, stays one line within the maximum length.

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

#include "PanelTestKit.h"
#include "panels/GraphicsLineEditItem.h"

class tst_GraphicsLineEditItem : public QObject {
    Q_OBJECT
private slots:
    void keys_data();
    void keys();
    void staysOneLine_data();
    void staysOneLine();
};

// `typed` is entered first, then `key` is sent with `modifiers`; `text` and `returns` are the
// content and the number of returnPressed signals expected afterwards.
void tst_GraphicsLineEditItem::keys_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("returns");

    QTest::newRow("Return") << "10.0.0.1" << int(Qt::Key_Return) << 0 << "10.0.0.1" << 1;
    QTest::newRow("Enter on the keypad")
        << "10.0.0.1" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "10.0.0.1" << 1;
    // In an ordinary text item Shift+Return inserts a line separator, which adds no block. The
    // comparison of the text catches that case, the block count would not.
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
    // The view passes key events to the scene's focus item, so without this the typed keys would
    // not reach the field.
    field->setFocus();
    QVERIFY(field->textInteractionFlags() & Qt::TextEditable);
    QSignalSpy spy(field, &GraphicsLineEditItem::returnPressed);

    QTest::keyClicks(&view.view(), typed);
    QCOMPARE(field->toPlainText(), typed);
    // sendKeyEvent takes the event's text separately from the key code; only the letter row needs
    // one to insert.
    const QString keyText = key == Qt::Key_A ? QStringLiteral("a") : QString();
    QTest::sendKeyEvent(QTest::Click, &view.view(), Qt::Key(key), keyText,
                        Qt::KeyboardModifiers(modifiers));

    // The spy has been listening since before the typing, so a signal sent by an ordinary
    // character would be counted too.
    QCOMPARE(spy.count(), returns);
    QCOMPARE(field->toPlainText(), text);
    QCOMPARE(field->document()->blockCount(), 1);
}

// A maxLength of 0 means no limit. `typed` goes in before `pasted`, and an empty `pasted` skips
// the paste.
void tst_GraphicsLineEditItem::staysOneLine_data() {
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("text");

    const QString eighty(80, QLatin1Char('x'));
    QTest::newRow("pasted lines are joined")
        << 0 << "" << "10.0.0.1\n:8090\r\n" << "10.0.0.1:8090";
    QTest::newRow("pasted into typed text")
        << 21 << "10." << "0.0.1\n" << "10.0.0.1";
    // The limit of 21 fits the longest address with a port: 15 + 1 + 5 characters. The typed text
    // has 22, so its final 9 is dropped.
    QTest::newRow("typing stops at the limit")
        << 21 << "255.255.255.255:655359" << "" << "255.255.255.255:65535";
    QTest::newRow("a long paste is cut") << 21 << "" << eighty << eighty.left(21);
    // 80 letters in a text width of 240 would have to be 3 pixels wide each to fit, so a field
    // that wraps would grow here.
    QTest::newRow("no limit: long text stays on one line") << 0 << eighty << "" << eighty;
}

void tst_GraphicsLineEditItem::staysOneLine() {
    QFETCH(int, maxLength);
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, text);

    SceneView view(QSizeF(300, 60));
    auto* field = new GraphicsLineEditItem;
    field->setTextWidth(240);
    field->setMaxLength(maxLength);
    view.scene().addItem(field);
    field->setFocus();
    // Measured while the field is empty, as the reference for one line.
    const qreal oneLine = field->boundingRect().height();

    QTest::keyClicks(&view.view(), typed);
    if (!pasted.isEmpty()) {
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(&view.view(), Qt::Key_V, Qt::ControlModifier);
    }
    QCOMPARE(field->toPlainText(), text);
    QCOMPARE(field->document()->blockCount(), 1);
    // Wrapped text is still a single block, so only the height reveals a second visual line.
    QCOMPARE(field->boundingRect().height(), oneLine);
    // The cursor ends behind the last character kept, also after a cut or joined paste.
    QCOMPARE(field->textCursor().position(), text.size());
    // The field goes on editing at its cursor.
    QTest::keyClick(&view.view(), Qt::Key_Backspace);
    QCOMPARE(field->toPlainText(), text.left(text.size() - 1));
    // Undoing never brings back what did not fit.
    for (int i = 0; i < 4; ++i) {
        // The first undo can bring back the character Backspace removed; the further ones reach
        // into the typing and pasting, where a cut text could reappear in full.
        QTest::keyClick(&view.view(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(field->document()->blockCount(), 1);
        // With no limit set there is no length to check.
        QVERIFY(maxLength == 0 || field->toPlainText().size() <= maxLength);
    }
}

QTEST_MAIN(tst_GraphicsLineEditItem)
#include "tst_GraphicsLineEditItem.moc"
