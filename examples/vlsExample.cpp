// A small tour of what the store offers so far: GUIDs in store order and in
// their text form, and UTF-8 text carried through the wide strings.
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/Guid.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Utf8ToWide.h"
#include "qo/zor/WideToUtf8.h"
#include "qo/zor/osdep/IntegerToString.h"
#include "vls/vlsCom.h"

namespace {

// Narrow (UTF-8) view of a wide string for printing.
qo::zor::NarrowString Narrow(const qo::zor::String& s) { return qo::zor::NarrowString(s); }

void ShowGuids() {
    std::map<GUID, const char*> byId;
    byId[{0x00000100, 0, 0, {}}] = "second";
    byId[{0x00000001, 0, 0, {}}] = "first";
    byId[{0x0123ABCD, 0x4567, 0x89EF, {1, 2, 3, 4, 5, 6, 7, 8}}] = "third";
    std::printf("GUIDs in store order, as text and read back:\n");
    for (const auto& [id, name] : byId) {
        qo::zor::String text = qo::zor::GuidToString(id);
        GUID back{};
        qo::zor::StringToGuid(back, text);
        std::printf("  %s  %-6s  %s\n", Narrow(text).c_str(), name, back == id ? "round trip ok" : "MISMATCH");
    }
    GUID untouched = GUID_NULL;
    try {
        qo::zor::StringToGuid(untouched, qo::zor::String(u"{not-a-guid}"));
    } catch (const qo::zor::exception::Exception& e) {
        std::printf("  \"{not-a-guid}\" refused: %s (0x%08X)\n", e.what(), static_cast<unsigned>(e.getErrorCode()));
    }
}

void ShowText() {
    const char utf8[] = "Gr\xC3\xBC\xC3\x9F" "e, 20 \xE2\x82\xAC";
    std::printf("UTF-8 text through the wide string:\n");
    qo::zor::String wide{qo::zor::NarrowString(utf8)};
    std::printf("  \"%s\": %zu bytes -> %zu wide units -> \"%s\"\n", utf8, sizeof utf8 - 1, wide.length(),
                Narrow(wide).c_str());
    qo::zor::String key(u"Config");
    std::printf("  case-insensitive keys: \"Config\" == \"CONFIG\" is %s\n",
                key == qo::zor::String(u"CONFIG") ? "true" : "false");

    // The library's own codec writes each 16-bit unit by itself.
    std::unique_ptr<char[]> encoded(qo::zor::WideToUtf8(wide.begin(), wide.end()));
    std::unique_ptr<WCHAR[]> decoded(qo::zor::Utf8ToWide(encoded.get(), std::char_traits<char>::length(encoded.get())));
    std::printf("  own codec round trip: %s\n", qo::zor::String(decoded.get()).compareOrdinal(wide) == 0 ? "ok" : "MISMATCH");
    std::printf("  -1 as text: %s (radix 10), %s (radix 16)\n",
                Narrow(qo::zor::osdep::IntegerToString(int32_t{-1}, 10)).c_str(),
                Narrow(qo::zor::osdep::IntegerToString(int32_t{-1}, 16)).c_str());
}

}  // namespace

int main() {
    try {
        ShowGuids();
        ShowText();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
