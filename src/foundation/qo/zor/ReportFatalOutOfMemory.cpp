#include "qo/zor/ReportFatalOutOfMemory.h"

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/NamedEvent.h"

namespace {
constexpr char16_t kLockdownEventName[] = u"LockdownVLSEvent";
constexpr char kOutOfMemoryText[] = "Fatal error: Out of memory";
}  // namespace

void ReportFatalOutOfMemory(const char* signature) noexcept {
    // Open (creating when missing) and set the lockdown event; it is closed
    // again before the log entry. A failure here must not leave the caller's
    // catch handler with a new exception, and the log still gets its entry.
    try {
        qo::zor::osdep::NamedEvent lockdown(qo::zor::String(kLockdownEventName), true, true);
        lockdown.set();
    } catch (...) {
    }
    RtLog_listLog(0, E_OUTOFMEMORY, 0, kOutOfMemoryText, signature ? signature : "");
}
