/*
 * Answers the I/O-thread check from the role kept by the reactor's implementation object.
 */
#include "ThreadCheck.h"

#include "ReactorThread.h"

namespace cm::iocheck {

bool onIoThreadOrIdle(const ReactorThreadImp* thread) { return !thread || thread->ioRole().currentOrUnbound(); }

// Even when null, the argument has imp()'s pointer type, so the overload above is chosen.
bool onIoThreadOrIdle(const ReactorThread* thread) { return onIoThreadOrIdle(thread ? thread->imp() : nullptr); }

}  // namespace cm::iocheck
