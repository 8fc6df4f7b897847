#include "Translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTranslator>

bool loadTranslation(QTranslator& translator, const QLocale& locale,
                     const QStringList& fallbackDirs) {
    const QString name = locale.name();
    if (translator.load(name, QString(), QString(), QString())) return true;
    for (const QString& dir : fallbackDirs) {
        if (translator.load(name, dir)) return true;
    }
    return false;
}

QStringList installedTranslationDirs() {
    return {QDir(QCoreApplication::applicationDirPath())
                .absoluteFilePath("../share/TavoClient/translations")};
}
