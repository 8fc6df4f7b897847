// Sends ACE's log facility (ACE_DEBUG, ACE_ERROR: the signalling stack's debug
// lines and ACE's own complaints) to the trace library instead of standard
// error, so that a program using the control library prints nothing of it on
// its terminal. One process-wide backend, never destroyed: the I/O thread may
// still log while static objects are torn down at exit.
//
// Thread rules: install from any thread, once ACE is initialised; ACE calls
// log() on the thread that logs, with the record's text already formatted.
#pragma once

#include <ace/Log_Msg_Backend.h>

#include <sys/types.h>

namespace cm {

class AceTraceBackend : public ACE_Log_Msg_Backend {
public:
    // Makes the backend ACE's custom one and turns ACE's standard-error output
    // off for the whole process. Idempotent.
    static void install();

    // Trace level of an ACE priority: debug, trace and information lines are
    // detail (5), warnings 3, errors and worse failures (2).
    static int levelOf(unsigned long priority);

    int open(const ACE_TCHAR* loggerKey) override;
    int reset() override;
    int close() override;
    ssize_t log(ACE_Log_Record& record) override;
};

}  // namespace cm
