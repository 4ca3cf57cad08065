/*
 * Builds the call records and the null-answer trace and polls the lockdown event, with no state of
 * its own.
 */
#include "vlsInProcessClientTrace.h"

#include "vlsConfiguration.h"

namespace vls_client {

bool LockedDown() { return !g_LockdownEvent || g_LockdownEvent->tryWait(); }

void Record(char marker, const char* signature, std::initializer_list<vlTracerArg> args) {
    // An empty list takes the record without an argument array.
    if (args.size() == 0)
        vlTracer0(marker, kTraceCall, signature).Trace();
    else
        vlTracerX(marker, kTraceCall, signature, static_cast<uint32_t>(args.size()), args.begin()).Trace();
}

void TraceNullAnswer() {
    TraceIfEnabled("in-process client: a query or enumeration succeeded with a null pointer", kTraceError);
}

}  // namespace vls_client
