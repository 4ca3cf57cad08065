// Sample values of every type code, owning their blocks (free them with
// vlsClearValue), and small helpers to build and read values in tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vls/vlsValue.h"

namespace support {

// A typical non-empty value of the type code (a code above 14 gives a value
// with that code and no payload). References name TestGuid(0x5E0 + i).
vlsValue SampleValue(uint32_t type);

vlsValue StringValue(std::optional<std::u16string> text);
vlsValue I32ArrayValue(const std::vector<LONG>& values);
vlsValue U32ArrayValue(const std::vector<ULONG>& values);
vlsValue StringArrayValue(const std::vector<std::optional<std::u16string>>& values);
vlsValue GuidValue(const GUID& g);
vlsValue ReferenceValue(const GUID& g, uint32_t word = 0);
vlsValue ReferenceArrayValue(const std::vector<GUID>& ids);

// Equality through vlsCompareValue.
bool SameValue(const vlsValue& a, const vlsValue& b);

// Takes a text handed out by the code under test and frees it; nullopt for
// null.
std::optional<std::u16string> TakeText(WCHAR* text);

}  // namespace support
