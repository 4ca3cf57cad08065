// Helpers shared by the core module's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vls/vlsCom.h"

namespace vlscore {

// Number of units before the terminator; 0 for null.
size_t WideLength(const WCHAR* text) noexcept;

// UTF-8 form of a UTF-16 text (a lone surrogate becomes U+FFFD), for
// handing paths to the system. Throws std::bad_alloc.
std::string WideToUtf8(const WCHAR* text);

// A new malloc block holding the ASCII text widened; null when out of memory.
WCHAR* NewWideFromAscii(const char* text) noexcept;

// A new malloc block holding a copy of n units and a terminator.
WCHAR* NewWideCopy(const WCHAR* text, size_t n) noexcept;

// The value of an environment variable read as hexadecimal, or fallback
// when it is unset or not a hexadecimal number.
uint32_t HexFromEnvironment(const char* name, uint32_t fallback) noexcept;

// The prefix that the fixed system paths are put under (VLS_ROOT, no
// trailing '/'); empty by default.
std::string RootPrefix();

// "c:\qo-rt\system\..." names the same system directory as
// "/c/qo-rt/system/": the drive form mapped to a path; others unchanged.
std::string DriveFormToPath(std::string path);

// Whether n units of text can stand as a storage name inside the system
// directory: not empty, not "." or "..", no '/' or '\'.
bool IsPlainStorageName(const WCHAR* text, size_t n) noexcept;

}  // namespace vlscore

// Resets of each seam, combined by vlscore_test::ResetCoreState.
namespace vlscore_test {
void ResetTraceState();
void ResetRtLogState();
void ResetGuidState();
void ResetTimestampState();
void ResetRegistrarState();
}  // namespace vlscore_test
