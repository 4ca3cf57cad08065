// The schema of the whole-store tests: three classes of one dictionary
// (wholestoreDD.out), each bound to a scripted resource expert of its own,
// so that a change to one class cascades to the expert of the next. Shared
// by the dictionary, the driver and the test program.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

namespace vls_wholestore {

// wholestoreDD.out: entry vlsGetDictionary_wholestore, schema version 1 (and
// a newer generation, version 2, built into its own folder).
inline constexpr GUID kDictionaryID = {
    0x3B7C2A00, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x01}};

// Classes X, Y and Z (kit classes 7201-7203, base VlConfigured).
inline constexpr GUID kClassX = {
    0x3B7C2A01, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x11}};
inline constexpr GUID kClassY = {
    0x3B7C2A02, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x12}};
inline constexpr GUID kClassZ = {
    0x3B7C2A03, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x13}};
inline constexpr int32_t kKitClassX = 7201;

// Members of every class (the tags are the attribute identifiers).
inline constexpr uint32_t kValue = 0x5AC07201;  // i32
inline constexpr uint32_t kLabel = 0xB8C07202;  // text
inline constexpr uint32_t kExtra = 0x5AC07203;  // i32, schema version 2 only

// The scripted experts of X, Y and Z (components of scripted.out).
inline constexpr GUID kExpertX = {
    0x3B7C2A21, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x21}};
inline constexpr GUID kExpertY = {
    0x3B7C2A22, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x22}};
inline constexpr GUID kExpertZ = {
    0x3B7C2A23, 0x41D2, 0x4F6A, {0x9C, 0x11, 0x70, 0x5E, 0x2D, 0x8A, 0x10, 0x23}};

}  // namespace vls_wholestore
