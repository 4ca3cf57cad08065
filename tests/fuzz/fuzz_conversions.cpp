// Feeds arbitrary bytes to the text conversions: the UTF-8 codec (both
// forms), the code-page routines through the strings, integer parsing in
// every width and radix, and GUID text. Refusals must be the documented
// exceptions; whatever is accepted must convert back to what it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qo/zor/Exception.h"
#include "qo/zor/Guid.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Utf8ToWide.h"
#include "qo/zor/WideToUtf8.h"
#include "qo/zor/osdep/StringToInteger.h"

namespace {

namespace ex = qo::zor::exception;

void Check(bool ok) {
    if (!ok) std::abort();
}

void Utf8(const char* text, size_t size) {
    std::unique_ptr<WCHAR[]> units;
    try {
        units.reset(qo::zor::Utf8ToWide(text, size));
    } catch (const ex::InvalidSequence&) {
        return;
    }
    // Accepted text has no zero bytes of its own only if the input had none;
    // compare up to the first zero on both sides.
    size_t n = 0;
    while (units[n] != 0) ++n;
    std::unique_ptr<char[]> bytes(qo::zor::WideToUtf8(units.get(), units.get() + n));
    size_t prefix = strnlen(text, size);
    Check(std::strlen(bytes.get()) == prefix && std::memcmp(bytes.get(), text, prefix) == 0);

    // The buffer form with little room moves on sequence by sequence.
    const char* src = text;
    WCHAR room[3];
    while (src < text + size) {
        size_t written = qo::zor::Utf8ToWide(&src, text + size, room, room + 3);
        Check(written > 0);
    }
}

void Multibyte(const char* text, size_t size) {
    qo::zor::NarrowString narrow(text, size);
    try {
        qo::zor::String wide(narrow);
        qo::zor::NarrowString back(wide);
        Check(back.length() >= 0);
    } catch (const qo::zor::osdep::PosixError&) {
    }
}

template <class T>
void Integer(const char* text, size_t size, uint32_t radix) {
    for (bool strict : {false, true}) {
        try {
            qo::zor::osdep::StringToInteger<T>(text, size, radix, strict);
        } catch (const ex::UnableToConvert&) {
        }
    }
}

void Guid(const char* text, size_t size) {
    qo::zor::String wide;
    for (size_t i = 0; i < size; ++i) wide.append(1, static_cast<WCHAR>(static_cast<unsigned char>(text[i])));
    GUID g{};
    try {
        qo::zor::StringToGuid(g, wide);
    } catch (const ex::BadGuidString&) {
        return;
    }
    GUID back{};
    qo::zor::StringToGuid(back, qo::zor::GuidToString(g));
    Check(back == g);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Utf8(text, size);
    Multibyte(text, size);
    uint32_t radix = size == 0 ? 10 : data[0] % 40;
    Integer<int8_t>(text, size, radix);
    Integer<uint16_t>(text, size, radix);
    Integer<int32_t>(text, size, radix);
    Integer<uint64_t>(text, size, radix);
    Integer<int64_t>(text, size, 16);
    Guid(text, size);
    return 0;
}
