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

}  // namespace vls_client
