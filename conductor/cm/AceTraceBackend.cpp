#include "AceTraceBackend.h"

#include "Nimlog.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>

#include <mutex>

namespace cm {

void AceTraceBackend::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        static AceTraceBackend* backend = new AceTraceBackend;
        ACE_Log_Msg::msg_backend(backend);
        // The flags are the process's, not the calling thread's.
        ACE_Log_Msg* log = ACE_LOG_MSG;
        log->set_flags(ACE_Log_Msg::CUSTOM);
        log->clr_flags(ACE_Log_Msg::STDERR);
    });
}

int AceTraceBackend::levelOf(unsigned long priority) {
    switch (priority) {
    case LM_ERROR:
    case LM_CRITICAL:
    case LM_ALERT:
    case LM_EMERGENCY:
        return NIM_FAILURE;
    case LM_WARNING:
        return NIM_WARNING;
    default:
        return NIM_DETAIL;
    }
}

int AceTraceBackend::open(const ACE_TCHAR*) { return 0; }
int AceTraceBackend::reset() { return 0; }
int AceTraceBackend::close() { return 0; }

ssize_t AceTraceBackend::log(ACE_Log_Record& record) {
    // ACE_DEBUG and ACE_ERROR note their call site in the thread's ACE_Log_Msg
    // just before the record is made; the function is not known to ACE.
    ACE_Log_Msg* site = ACE_LOG_MSG;
    const char* file = site->file();
    const char* text = record.msg_data();
    ::trace(levelOf(record.type()), "%s:%d (%s) %s", file && *file ? file : "ace", site->linenum(),
            "ACE_Log_Msg", text ? text : "");
    return 0;
}

}  // namespace cm
