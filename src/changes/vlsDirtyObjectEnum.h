// The enumerator that EnumDirtyObjects hands out: its own copy of the
// object pointers, one reference on each, and a cursor.
#pragma once

#include <atomic>
#include <vector>

#include "vls/vlsChanges.h"

class CvlsDirtyObjectEnum : public IvlsEnumObject {
public:
    // Copies the pointers (std::bad_alloc escapes before any reference is
    // taken) and references every non-null one. Reference count 0.
    CvlsDirtyObjectEnum(const std::vector<IvlsObject*>& objects, size_t cursor);
    CvlsDirtyObjectEnum(const CvlsDirtyObjectEnum&) = delete;
    CvlsDirtyObjectEnum& operator=(const CvlsDirtyObjectEnum&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumObject** out) override;

    virtual ~CvlsDirtyObjectEnum();

private:
    std::atomic<uint32_t> m_refs{0};
    std::vector<IvlsObject*> m_objects;
    size_t m_cursor;
};
