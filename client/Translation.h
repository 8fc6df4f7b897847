// The user-interface translation. The program's own texts are Chinese: Chinese
// locales run with them as they stand, every other locale gets English. Qt's
// own texts (the buttons of message boxes) follow the locale from Qt's
// installed translations. Called once by the entry function; GUI thread.
#pragma once

#include <QStringList>

class QLocale;
class QTranslator;

// Loads "<locale name>.qm" (for example de_DE.qm, then de.qm with Qt's rule of
// cutting the name back at the last underscore) from the working directory,
// then from each of `fallbackDirs` in turn. When there is none and the locale
// is not Chinese, loads "en.qm" the same way. Returns whether a file was loaded;
// without one the program's own texts are shown.
bool loadTranslation(QTranslator& translator, const QLocale& locale,
                     const QStringList& fallbackDirs);

// Loads Qt's own translation ("qtbase_<language>.qm") for `locale` from
// `qtDir`, by default Qt's installed translations folder; for every Chinese
// locale the Simplified one (zh_CN), the script of the program's own texts.
// English needs none: returns false then, and when the file is not installed.
bool loadQtTranslation(QTranslator& translator, const QLocale& locale,
                       const QString& qtDir = QString());

// The folder the build and the installation put the translations in, relative
// to the program: <program dir>/../share/TavoClient/translations.
QStringList installedTranslationDirs();
