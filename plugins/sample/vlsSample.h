// The example's schema: one class of the sample dictionary and the resource
// expert bound to it. Shared by the two plug-ins and their tests; the example
// program carries its own copy of the few values it needs, as a program
// built apart from these plug-ins would.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

namespace vls_sample {

// sampleDD.out: entry vlsGetDictionary_sample, schema version 1.
inline constexpr GUID kDictionaryID = {0x5A3D1E00, 0x7C21, 0x4B9E, {0x8F, 0x30, 0x6A, 0x1B, 0x2C, 0x3D, 0x4E, 0x01}};
inline constexpr uint32_t kVersion = 1;

// SampleDevice (kit class 7100, base VlConfigured).
inline constexpr GUID kDeviceClassID = {0x5A3D1E10, 0x7C21, 0x4B9E, {0x8F, 0x30, 0x6A, 0x1B, 0x2C, 0x3D, 0x4E, 0x10}};
inline constexpr int32_t kDeviceClass = 7100;
// Its attributes (the tags are also the attribute identifiers): the two the
// example sets, and the one the expert derives from the set point.
inline constexpr uint32_t kName = 0xB8C07101;      // text
inline constexpr uint32_t kSetpoint = 0x5AC07102;  // i32
inline constexpr uint32_t kLimit = 0x5AC07103;     // i32: kLimitFactor * set point

inline constexpr int32_t kLimitFactor = 2;

// The class GUID every stored object carries (the core dictionary's member).
inline constexpr uint32_t kClassIdentifier = 0xE0C10003;

// sampleExpert.out: the resource expert's component.
inline constexpr GUID kExpertID = {0x5A3D1E20, 0x7C21, 0x4B9E, {0x8F, 0x30, 0x6A, 0x1B, 0x2C, 0x3D, 0x4E, 0x20}};

// The limit the expert writes for a set point; it saturates instead of
// overflowing.
constexpr int32_t LimitFor(int32_t setpoint) {
    const int64_t v = static_cast<int64_t>(setpoint) * kLimitFactor;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace vls_sample
