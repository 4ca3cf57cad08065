// Trace records of interface methods. A record is a few stack stores that
// point at the caller's own variables; its text is built only when the trace
// mask selects it and the core module asks for it, so a record that is not
// emitted costs one mask call and one bit test and allocates nothing.
//
//   const vlTracerArg args[] = {VLS_TRACE_ARG("aid", aid), VLS_TRACE_ARG("value", value)};
//   vlTracerX(kTraceEntry, kTraceCall, __PRETTY_FUNCTION__, args).Trace();
//
// Texts: "Func: " and the function, then for argument records " Args: " and
// each argument as name=value followed by one blank ("name=(NULL) " when the
// value is not available). Never put a secret into an argument array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include "vls/vlsCom.h"
#include "vls/vlsCore.h"

// Markers and trace-mask categories.
inline constexpr char kTraceEntry = '>';
inline constexpr char kTraceExit = '<';
inline constexpr char kTracePlain = ' ';
inline constexpr uint32_t kTraceFatal = 0x01;
inline constexpr uint32_t kTraceError = 0x02;
inline constexpr uint32_t kTraceWarning = 0x04;
inline constexpr uint32_t kTraceCall = 0x10;
inline constexpr uint32_t kTraceInformation = 0x20;

struct vlTracerArg;
using vlTracerFormatter = void (*)(std::ostringstream&, const vlTracerArg&);

// One traced argument: its printed name, the address of its value (null:
// not available) and the formatter for the value's type.
struct vlTracerArg {
    const char* name;
    const void* value;
    vlTracerFormatter formatter;
};

// Value texts, one per traced type. A type of another subsystem (an expert
// name, say) adds its own overload next to the type.
void vlTracerValueText(std::ostringstream& out, int32_t value);
void vlTracerValueText(std::ostringstream& out, uint32_t value);
void vlTracerValueText(std::ostringstream& out, double value);
void vlTracerValueText(std::ostringstream& out, const GUID& value);
void vlTracerValueText(std::ostringstream& out, const WCHAR* value);  // null: "(NULL)"
// Pointers other than wide texts print as pointers.
template <class P>
    requires(!std::is_same_v<std::remove_cv_t<P>, WCHAR>)
void vlTracerValueText(std::ostringstream& out, P* value) {
    out << static_cast<const void*>(value);
}
template <class E>
    requires std::is_enum_v<E>
void vlTracerValueText(std::ostringstream& out, E value) {
    out << static_cast<int>(value);
}

// Appends "name=" text " " of the argument, or "name=(NULL) ".
template <class T>
void vlTracerStringContents(std::ostringstream& out, const vlTracerArg& arg) {
    out << arg.name;
    if (!arg.value) {
        out << "=(NULL) ";
        return;
    }
    out << '=';
    vlTracerValueText(out, *static_cast<const T*>(arg.value));
    out << ' ';
}

// An argument entry for a variable of type T.
template <class T>
constexpr vlTracerArg vlTraceArg(const char* name, const T* value) noexcept {
    return {name, value, &vlTracerStringContents<T>};
}
#define VLS_TRACE_ARG(name, variable) vlTraceArg(name, &(variable))

// The system's side of a trace record.
class vlTracer : public vls_vlTracer {
public:
    // Hands the record to the core module when the mask selects it.
    void Trace() {
        if (GetTraceMask() & m_CategoryMask) TraceArgsHelper();
    }

protected:
    constexpr vlTracer(char marker, uint32_t categoryMask, const char* function) noexcept
        : vls_vlTracer(static_cast<unsigned char>(marker), categoryMask, function) {}
    ~vlTracer() = default;
    // Copies the stream's text into buffer, at most size - 1 characters,
    // always terminated. size must be at least 1.
    static char* CopyOut(const std::ostringstream& text, char* buffer, uint32_t size);
};

// A record without arguments.
class vlTracer0 : public vlTracer {
public:
    constexpr vlTracer0(char marker, uint32_t categoryMask, const char* function) noexcept
        : vlTracer(marker, categoryMask, function) {}
    // A size of 0 leaves the buffer untouched.
    char* GetStringContentsA(char* buffer, uint32_t size) override;
};

// A record with arguments, printed in array order.
class vlTracerX : public vlTracer {
public:
    uint32_t m_ArgCount;
    const vlTracerArg* m_Args;

    constexpr vlTracerX(char marker, uint32_t categoryMask, const char* function, uint32_t count,
                        const vlTracerArg* args) noexcept
        : vlTracer(marker, categoryMask, function), m_ArgCount(count), m_Args(args) {}
    template <size_t N>
    constexpr vlTracerX(char marker, uint32_t categoryMask, const char* function,
                        const vlTracerArg (&args)[N]) noexcept
        : vlTracerX(marker, categoryMask, function, static_cast<uint32_t>(N), args) {}
    // A size of 0 leaves the buffer untouched.
    char* GetStringContentsA(char* buffer, uint32_t size) override;
};

// Writes text as a plain line (blank marker) when the mask shares a bit
// with mask.
void TraceIfEnabled(const char* text, uint32_t mask, bool flag = false);
