// The user-interface translation: one file named after the system locale.
// Called once by the entry function; GUI thread.
#pragma once

#include <QStringList>

class QLocale;
class QTranslator;

// Loads "<locale name>.qm" (for example zh_CN.qm, then zh.qm with Qt's rule of
// cutting the name back at the last underscore) from the working directory;
// when there is none there, from each of `fallbackDirs` in turn. Returns
// whether a file was loaded; without one the program's own texts are shown.
bool loadTranslation(QTranslator& translator, const QLocale& locale,
                     const QStringList& fallbackDirs);

// The folder the build and the installation put the translations in, relative
// to the program: <program dir>/../share/TavoClient/translations.
QStringList installedTranslationDirs();
