// The operation pattern of the client configuration, shared by its source
// files: lockdown check, entry record, work, exit record; a std::bad_alloc
// gives the out-of-memory report and E_OUTOFMEMORY without an exit record.
#pragma once

#include <initializer_list>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsInProcessClientTrace.h"

namespace vls_client {

template <class Body, class Exit>
HRESULT Traced(const char* signature, std::initializer_list<vlTracerArg> entry, Body&& body, Exit&& exit) {
    if (LockedDown()) return E_OUTOFMEMORY;
    try {
        Record(kTraceEntry, signature, entry);
        const HRESULT hr = body();
        exit(hr);
        return hr;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(signature);
    }
}

// The same without records.
template <class Body>
HRESULT Checked(const char* signature, Body&& body) {
    if (LockedDown()) return E_OUTOFMEMORY;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(signature);
    }
}

}  // namespace vls_client
