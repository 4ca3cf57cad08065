// The load log of a fixture module (see FixtureDictionaries.h).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "FixtureDictionaries.h"

namespace fixture {

inline void AppendToLog(const char* what) {
    const char* path = std::getenv(kLogVariable);
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %s\n", what, VLS_FIXTURE_NAME);
        std::fclose(f);
    }
}

struct LoadLog {
    LoadLog() { AppendToLog("load"); }
    ~LoadLog() { AppendToLog("unload"); }
};

// Writes the two identity GUIDs an InitRoutine is asked for: the base GUID
// into a class record, the class GUID into an object record.
inline HRESULT WriteIdentity(CNeoPersist* record, int32_t classRecord, const GUID& classID, const GUID& baseID) {
    if (!record) return E_POINTER;
    if (classRecord) return record->setValue(0xE0C10004, 0xE0, &baseID) ? S_OK : E_FAIL;
    return record->setValue(0xE0C10003, 0xE0, &classID) ? S_OK : E_FAIL;
}

}  // namespace fixture

#define VLS_FIXTURE_LOAD_LOG static const fixture::LoadLog vls_fixture_load_log
