// An enumerator over its own copy of dictionary dependency records, in the
// order they were given. One caller at a time; only the reference count is
// atomic.
#pragma once

#include <cstddef>

#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsStorage.h"

class CvlsNeoEnumDependency : public IvlsEnumDictionaryDependency {
public:
    // Reference count 0: the first QueryInterface gives the caller's reference.
    CvlsNeoEnumDependency();
    virtual ~CvlsNeoEnumDependency();

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Count 0: the total number of records in *fetched (E_INVALIDARG without
    // one). Otherwise up to count records from the cursor; S_FALSE when fewer.
    HRESULT Next(ULONG count, vlsDictionaryDependency* records, ULONG* fetched) override;
    // S_FALSE, at the end, when fewer than count records remain.
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    // Always E_FAIL; *copy becomes null.
    HRESULT Clone(IvlsEnumDictionaryDependency** copy) override;

    // Replaces the records by a copy; the cursor goes to the first.
    // Throws std::bad_alloc when the copy cannot be made (nothing changed).
    HRESULT Initialize(const qo::zor::Vector<vlsDictionaryDependency>& records);

private:
    qo::zor::osdep::AtomicCounter m_RefCount;
    qo::zor::Vector<vlsDictionaryDependency> m_Dependencies;
    size_t m_Current = 0;  // index of the next record to hand out
};
