#include "Translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

bool loadNamed(QTranslator& translator, const QString& name, const QStringList& fallbackDirs) {
    if (translator.load(name, QString(), QString(), QString())) return true;
    for (const QString& dir : fallbackDirs) {
        if (translator.load(name, dir)) return true;
    }
    return false;
}

}  // namespace

bool loadTranslation(QTranslator& translator, const QLocale& locale,
                     const QStringList& fallbackDirs) {
    if (loadNamed(translator, locale.name(), fallbackDirs)) return true;
    // zh_CN, zh_TW, zh_HK, zh_SG: the program's texts are Simplified Chinese,
    // the nearest there is for all of them.
    if (locale.language() == QLocale::Chinese) return false;
    return loadNamed(translator, QStringLiteral("en"), fallbackDirs);
}

bool loadQtTranslation(QTranslator& translator, const QLocale& locale, const QString& qtDir) {
    if (locale.language() == QLocale::English || locale.language() == QLocale::C) return false;
    const QString dir =
        qtDir.isEmpty() ? QLibraryInfo::location(QLibraryInfo::TranslationsPath) : qtDir;
    // Every Chinese locale shows the program's Simplified texts: Qt's buttons in
    // the same script, not Traditional "確定" beside them in one message.
    const QLocale qtLocale = locale.language() == QLocale::Chinese ? QLocale(QLocale::Chinese, QLocale::China) : locale;
    return translator.load(qtLocale, QStringLiteral("qtbase"), QStringLiteral("_"), dir);
}

QStringList installedTranslationDirs() {
    // Installed, the program lives in lib/tavo/; in the build folder, in bin/.
    const QDir programDir(QCoreApplication::applicationDirPath());
    return {programDir.absoluteFilePath("../../share/TavoClient/translations"),
            programDir.absoluteFilePath("../share/TavoClient/translations")};
}
