// Trace records and the lockdown test shared by the client layer's classes.
#pragma once

#include <initializer_list>

#include "trace/vlTracer.h"
#include "vls/vlsCom.h"

namespace vls_client {

// True when the out-of-memory lockdown is on (or its event was never made):
// the client configuration then refuses every checked operation.
bool LockedDown();

// An entry argument: the variable itself.
template <class T>
vlTracerArg In(const char* name, const T& value) noexcept {
    return vlTraceArg(name, &value);
}
// An out argument: the value stored through the pointer ("(NULL)" for null).
template <class T>
vlTracerArg Out(const char* name, T* pointer) noexcept {
    return vlTraceArg(name, pointer);
}

// One call record ('>' or '<') under the call bit of the trace mask.
void Record(char marker, const char* signature, std::initializer_list<vlTracerArg> args);

// Traces that a query or enumeration succeeded with a null pointer.
void TraceNullAnswer();

// One held reference, released at the end of the scope.
template <class I>
struct Held {
    I* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
    void** out() { return reinterpret_cast<void**>(&p); }
};

// Queries `from` for I into held; a query that succeeds with null is
// E_NOINTERFACE, traced.
template <class I>
HRESULT Query(IUnknown* from, const IID& iid, Held<I>& held) {
    HRESULT hr = from->QueryInterface(iid, held.out());
    if (SUCCEEDED(hr) && !held.p) {
        TraceNullAnswer();
        return E_NOINTERFACE;
    }
    return hr;
}

}  // namespace vls_client
