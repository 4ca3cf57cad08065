// Formatted text without a fixed buffer, for trace lines and reports that
// carry paths and names of any length.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "qo/zor/StringBase.h"

// printf-style text, never cut; empty when the format fails.
std::string vlsFormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vlsFormatTextV(const char* format, va_list args);
// One plain trace line (category ' ') when the trace mask has `mask`; the
// text is built only then.
void vlsTraceFormat(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A wide text (a path) as UTF-8; a text that does not convert exactly is
// narrowed unit by unit instead.
std::string vlsNarrowText(const qo::zor::String& text);
