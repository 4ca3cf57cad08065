/*
 * Renders trace records as narrow text: a record builds its line in a string stream, each
 * argument's value passes through its formatter to an overload of vlTracerValueText, and CopyOut
 * cuts the finished line to the caller's buffer.
 */
#include "vlTracer.h"

#include <cstring>

#include "qo/zor/Guid.h"
#include "qo/zor/StringBase.h"

void vlTracerValueText(std::ostringstream& out, int32_t value) { out << value; }
void vlTracerValueText(std::ostringstream& out, uint32_t value) { out << value; }
void vlTracerValueText(std::ostringstream& out, double value) { out << value; }

void vlTracerValueText(std::ostringstream& out, const GUID& value) {
    qo::zor::String text;
    qo::zor::GuidToString(value, text);
    out << qo::zor::NarrowString(text).c_str();
}

void vlTracerValueText(std::ostringstream& out, const WCHAR* value) {
    if (!value) {
        out << "(NULL)";
        return;
    }
    qo::zor::NarrowString narrow{qo::zor::String(value)};
    out.write(narrow.c_str(), static_cast<std::streamsize>(narrow.length()));
}

char* vlTracer::CopyOut(const std::ostringstream& text, char* buffer, uint32_t size) {
    const std::string s = text.str();
    buffer[0] = '\0';
    // strncat appends, so the buffer has to start as an empty string. It adds its zero after at
    // most size - 1 characters: with size 8, "Func: abc" arrives as "Func: a".
    std::strncat(buffer, s.c_str(), size - 1);
    return buffer;
}

char* vlTracer0::GetStringContentsA(char* buffer, uint32_t size) {
    // Has to come before CopyOut, where size - 1 would wrap around for a size of 0.
    if (!buffer || size == 0) return buffer;
    std::ostringstream out;
    out << "Func: " << (m_Function ? m_Function : "");
    return CopyOut(out, buffer, size);
}

char* vlTracerX::GetStringContentsA(char* buffer, uint32_t size) {
    if (!buffer || size == 0) return buffer;
    std::ostringstream out;
    out << "Func: " << (m_Function ? m_Function : "") << " Args: ";
    // An entry without a formatter is skipped whole, its name included.
    for (uint32_t i = 0; i < m_ArgCount; ++i)
        if (m_Args[i].formatter) m_Args[i].formatter(out, m_Args[i]);
    return CopyOut(out, buffer, size);
}

void TraceIfEnabled(const char* text, uint32_t mask, bool flag) {
    if (vls_vlTracer::GetTraceMask() & mask) vls_vlTracer::TraceOutput(kTracePlain, text, flag);
}
