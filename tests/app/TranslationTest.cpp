// The translation named after the locale: the working directory first, then
// the installed folder; the built English file stands in for any language.
#include "Translation.h"

#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {

const QString kBuiltEnglish = QStringLiteral(TAVO_TRANSLATIONS_DIR "/en.qm");

QString translated(const QTranslator& translator) {
    return translator.translate("MainWindow", "请选择主机");
}

}  // namespace

class TranslationTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void workingDirectoryFirst();
    void nameCutBackAtTheUnderscore();
    void installedFolderWhenNoneHere();
    void noneAnywhere();
    void languageOfTheLocale_data();
    void languageOfTheLocale();
    void qtTextsFollowTheLocale_data();
    void qtTextsFollowTheLocale();
    void everyTextOfTheProgramIsTranslated();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_old;
};

void TranslationTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_old = QDir::currentPath();
    QDir::setCurrent(m_dir->path());
}

void TranslationTest::cleanup() { QDir::setCurrent(m_old); }

void TranslationTest::workingDirectoryFirst() {
    QVERIFY(QFile::copy(kBuiltEnglish, "de_DE.qm"));
    QTemporaryDir installed;  // holds nothing: must not be needed
    QTranslator translator;
    QVERIFY(loadTranslation(translator, QLocale("de_DE"), {installed.path()}));
    QCOMPARE(translated(translator), QString("Choose a box"));
}

void TranslationTest::nameCutBackAtTheUnderscore() {
    QVERIFY(QFile::copy(kBuiltEnglish, "de.qm"));
    QTranslator translator;
    QVERIFY(loadTranslation(translator, QLocale("de_AT"), {}));
    QCOMPARE(translated(translator), QString("Choose a box"));
}

void TranslationTest::installedFolderWhenNoneHere() {
    QTranslator translator;
    QVERIFY(loadTranslation(translator, QLocale("en_GB"), {QStringLiteral(TAVO_TRANSLATIONS_DIR)}));
    QCOMPARE(translated(translator), QString("Choose a box"));
}

void TranslationTest::noneAnywhere() {
    QTranslator translator;
    QVERIFY(
        !loadTranslation(translator, QLocale("zh_CN"), {QStringLiteral(TAVO_TRANSLATIONS_DIR)}));
    QVERIFY(translator.isEmpty());
}

void TranslationTest::languageOfTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    const QString chinese = QString::fromUtf8("请选择主机");
    QTest::newRow("de_DE") << "de_DE" << "Choose a box";
    QTest::newRow("fr_FR") << "fr_FR" << "Choose a box";
    QTest::newRow("en_US") << "en_US" << "Choose a box";
    QTest::newRow("C") << "C" << "Choose a box";
    QTest::newRow("zh_CN") << "zh_CN" << chinese;
    QTest::newRow("zh_TW") << "zh_TW" << chinese;
    QTest::newRow("zh_HK") << "zh_HK" << chinese;
}

void TranslationTest::languageOfTheLocale() {
    // Only English is built: Chinese locales keep the program's own texts,
    // every other locale is shown in English.
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QTranslator translator;
    const bool loaded =
        loadTranslation(translator, QLocale(locale), {QStringLiteral(TAVO_TRANSLATIONS_DIR)});
    QCOMPARE(loaded, !locale.startsWith("zh"));
    const QString shown = translated(translator);
    QCOMPARE(shown.isEmpty() ? QString::fromUtf8("请选择主机") : shown, text);
}

void TranslationTest::qtTextsFollowTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("cancel");
    QTest::addColumn<QString>("ok");
    QTest::newRow("zh_CN") << "zh_CN" << QString::fromUtf8("取消") << QString::fromUtf8("确定");
    // The program's texts are Simplified there too: one script in one window.
    QTest::newRow("zh_TW") << "zh_TW" << QString::fromUtf8("取消") << QString::fromUtf8("确定");
    QTest::newRow("zh_HK") << "zh_HK" << QString::fromUtf8("取消") << QString::fromUtf8("确定");
    QTest::newRow("de_DE") << "de_DE" << "Abbrechen" << QString();
    QTest::newRow("fr_FR") << "fr_FR" << "Annuler" << QString();
    QTest::newRow("en_US") << "en_US" << QString() << QString();
}

void TranslationTest::qtTextsFollowTheLocale() {
    // The buttons of the program's message boxes are Qt's own texts.
    QFETCH(QString, locale);
    QFETCH(QString, cancel);
    QFETCH(QString, ok);
    QTranslator translator;
    QCOMPARE(loadQtTranslation(translator, QLocale(locale)), !cancel.isEmpty());
    QCOMPARE(translator.translate("QPlatformTheme", "Cancel"), cancel);
    if (!ok.isEmpty()) QCOMPARE(translator.translate("QPlatformTheme", "OK"), ok);
}

void TranslationTest::everyTextOfTheProgramIsTranslated() {
    // The build runs lupdate over the program on a copy of en.ts: a text
    // without English is marked unfinished there (update_translations brings
    // it into the source file for translating).
    QFile ts(QStringLiteral(TAVO_TS_FILE));
    QVERIFY(ts.open(QIODevice::ReadOnly));
    const QByteArray content = ts.readAll();
    QVERIFY(content.contains("<context>"));
    QVERIFY2(!content.contains("type=\"unfinished\""),
             "en.ts has texts without an English translation");
    QVERIFY2(!content.contains("type=\"vanished\"") && !content.contains("type=\"obsolete\""),
             "en.ts keeps translations of texts the program no longer has");
}

QTEST_GUILESS_MAIN(TranslationTest)
#include "TranslationTest.moc"
