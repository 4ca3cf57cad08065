// The registrar's fault-injection points and its test controls, in one
// place. Every allocation of the registrar passes its own point first; a
// non-zero answer makes the operation fail with E_OUTOFMEMORY as if that
// allocation had failed. The core module does not report out-of-memory
// itself: its callers do.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

namespace vlscore::points {

inline constexpr char kNewStore[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"101";  // a store of a path
inline constexpr char kReadStore[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"102";  // the file's text and model
inline constexpr char kNewRegistrar[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"103";  // a registrar object
inline constexpr char kRegistrarKey[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"104";  // a named registrar's name
inline constexpr char kNewEnumerator[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"105";  // EnumComponents, Clone
inline constexpr char kRecordText[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"106";  // each text of a record
inline constexpr char kPathText[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"107";  // GetConfigurationPath
inline constexpr char kBoundIds[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"108";  // GetComponentsForID
inline constexpr char kPreviousStore[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"109";  // the Last folder's copy
inline constexpr char kPreviousList[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"110";  // its path array
inline constexpr char kPreviousPath[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"111";  // each of its paths
inline constexpr char kWriteValue[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"112";  // a Set...'s value
inline constexpr char kWriteState[] =
    "TestHookNT\"./source/Common/vlsRegistrar\"113";  // the new text and model

}  // namespace vlscore::points

namespace vlscore {

// True when the hook makes the allocation at this point fail.
bool PointFails(const char* point) noexcept;

// The operations the test seam can answer and counts.
enum class RegistrarOp : uint32_t {
    GetRegistrar,
    GetNamedRegistrar,
    GetNamedRegistrar2,
    GetServerSettings,
    GetConfigurationPath,
    SetConfigurationPath,
    GetComponent,
    EnumComponents,
    Next,
    Skip,
    Reset,
    Clone,
    GetSchemaVersion,
    SetSchemaVersion,
    GetDatabaseCacheSize,
    GetComponentsForID,
    GetPreviousDictionaries,
    DefaultStorageCreated,
    CacheWritten,
    Count
};

// Counts the call; true with *answer set when the seam answers it instead.
bool SeamAnswers(RegistrarOp op, HRESULT* answer) noexcept;

// Whether registrar objects answer this optional interface now.
bool InterfaceAnswered(const IID& iid) noexcept;

}  // namespace vlscore
