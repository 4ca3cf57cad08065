/*
 * Formats text in two passes, one to measure and one to write, and sends it to the tracer or back
 * to the caller; wide text is narrowed here too.
 */
#include "vlsTraceFormat.h"

#include <cstdio>

#include <new>

#include "qo/zor/osdep/FileUtil.h"
#include "vls/vlsCore.h"

std::string vlsFormatTextV(const char* format, va_list args) {
    // The measuring pass uses up `args`, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (n > 0) {
        // One byte more for the terminator, cut off again below: "abc" gives n = 3, a buffer of 4
        // and a text of 3.
        text.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

std::string vlsFormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vlsFormatTextV(format, args);
    va_end(args);
    return text;
}

void vlsTraceFormat(uint32_t mask, const char* format, ...) {
    if (!(vls_vlTracer::GetTraceMask() & mask)) return;
    va_list args;
    va_start(args, format);
    const std::string line = vlsFormatTextV(format, args);
    va_end(args);
    vls_vlTracer::TraceOutput(' ', line.c_str(), false);
}

std::string vlsNarrowText(const qo::zor::String& text) {
    try {
        return qo::zor::osdep::filesys::Narrow(text);
    } catch (const std::bad_alloc&) {
        // Lack of memory goes to the caller; other exceptions lead to the fallback.
        throw;
    } catch (...) {
        return qo::zor::NarrowString(text).c_str();
    }
}
