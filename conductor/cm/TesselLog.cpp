// Where the codec's log lines go in the signalling stack: the trace library at
// level 5 and ACE's log at debug priority. Kept in the stack's library (and forced
// into every program that links it, see conductor/CMakeLists.txt), because the
// codec itself links no logger.
#include "Nimlog.h"
#include "TesselPdu.h"

#include <ace/Log_Msg.h>

extern "C" void tessel_call_line(const char* file, int line, const char* function, const char* what,
                                 int callId, int callSeq) {
    ::trace(NIM_DETAIL, "%s:%d (%s) %s call:[%d:%d]", file, line, function, what, callId, callSeq);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("--%s call:[%d:%d]\n"), what, callId, callSeq));
}
