// The process-wide database lock as a reference-counted interface, so that a
// caller can hold it across several calls (to read a consistent set of
// objects, say). Every such object locks the same mutex, in practice
// g_DBGuard; the object neither owns nor destroys it.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/Mutex.h"
#include "vls/vlsObject.h"

class CvlsNeoGlobalCriticalSection : public IvlsCriticalSection {
public:
    // Count 0: the QueryInterface that hands the object out takes the first
    // reference.
    explicit CvlsNeoGlobalCriticalSection(qo::zor::osdep::Mutex* mutex);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    // At zero the object goes; a hold taken through it stays.
    ULONG Release() override;

    // Takes the mutex, waiting without limit; recursive for the holder.
    HRESULT Lock() override;
    // Releases one Lock of the calling thread. A thread that took none
    // through a lock object gets E_UNEXPECTED and nothing is released: an
    // object-model call up the same stack may own the hold.
    HRESULT Unlock() override;

    virtual ~CvlsNeoGlobalCriticalSection();

    // The reference count, for tests.
    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    qo::zor::osdep::AtomicCounter m_RefCount;
    qo::zor::osdep::Mutex* m_Mutex;
};
