// The desktop program's thread rules, checked: the windows, their items and
// FacadeThread's members run on the thread of the application object.
// TC_ASSERT_GUI_THREAD() opens such a method; on another thread it aborts with
// "<file>:<line> <function>: not on the GUI thread" (with TAVO_THREAD_CHECKS,
// see threadcheck/include/ThreadRole.h). Before the application object exists
// nothing can race a window, and the check passes.
// TC_ASSERT_QT_THREAD(thread, name) opens what must run on one QThread of the
// program's own (FacadeThread's worker): "not on the <name>" otherwise.
#pragma once

#include "ThreadRole.h"

#include <QCoreApplication>
#include <QThread>

inline bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

#if defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS
#define TC_ASSERT_GUI_THREAD()                                                             \
    do {                                                                                   \
        if (!onGuiThread()) ::threadcheck::fail(__FILE__, __LINE__, __func__, "not on the GUI thread"); \
    } while (0)
#define TC_ASSERT_QT_THREAD(thread, name)                                                 \
    do {                                                                                   \
        if (QThread::currentThread() != (thread))                                          \
            ::threadcheck::fail(__FILE__, __LINE__, __func__, "not on the ", name);        \
    } while (0)
#else
#define TC_ASSERT_GUI_THREAD() ((void)0)
#define TC_ASSERT_QT_THREAD(thread, name) ((void)0)
#endif
