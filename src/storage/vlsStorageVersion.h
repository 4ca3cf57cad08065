// The format version word of a database file, read without the kit: bytes
// 0-3 of the file, little-endian. The client layer knows the same routine as
// ReadConfigFileVersion.
#pragma once

#include <cstdint>

#include "qo/zor/StringBase.h"
#include "vls/vlsCom.h"

// Sets *version to 0, then reads the word: S_OK, or E_FAIL for a missing
// file, one that cannot be opened for reading or one shorter than four
// bytes (the word stays 0). E_POINTER for a null version. Writes nothing.
HRESULT vlsinGetStorageVersion(const qo::zor::String& path, uint32_t* version);

inline HRESULT ReadConfigFileVersion(const qo::zor::String& path, uint32_t* version) {
    return vlsinGetStorageVersion(path, version);
}
