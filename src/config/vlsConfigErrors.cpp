/*
 * Rethrows the exception in flight to sort it by type, and turns it into an HRESULT.
 */
#include "vlsConfigErrors.h"

#include <cstdio>
#include <new>

#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"

namespace vls_config {

HRESULT HResultFromCurrentException(const char* signature) noexcept {
    try {
        // With no exception being handled, this bare throw would call std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(signature);
    } catch (const qo::zor::exception::Exception& e) {
        const HRESULT code = e.getErrorCode();
        // A success code would report work as done that was cut short.
        return FAILED(code) ? code : E_FAIL;
    } catch (...) {
        // A longer text is cut to 299 characters plus the terminator, without allocating.
        char text[300];
        std::snprintf(text, sizeof text, "%s - unexpected exception", signature ? signature : "");
        TraceIfEnabled(text, kTraceError);
        return E_UNEXPECTED;
    }
}

}  // namespace vls_config
