#include "vlsNeoGlobalCriticalSection.h"

#include <cstddef>

#include "qo/zor/Check.h"

namespace {

// Acquisitions taken through lock objects by this thread, per mutex. A
// thread rarely locks more than one mutex this way; a short list is enough.
struct Hold {
    qo::zor::osdep::Mutex* mutex;
    uint32_t depth;
};
constexpr size_t kMaxMutexes = 4;
thread_local Hold t_holds[kMaxMutexes];

Hold* FindHold(qo::zor::osdep::Mutex* mutex, bool create) noexcept {
    Hold* free = nullptr;
    for (Hold& h : t_holds) {
        if (h.mutex == mutex && h.depth > 0) return &h;
        if (!free && h.depth == 0) free = &h;
    }
    if (!create || !free) return nullptr;
    free->mutex = mutex;
    return free;
}

}  // namespace

CvlsNeoGlobalCriticalSection::CvlsNeoGlobalCriticalSection(qo::zor::osdep::Mutex* mutex)
    : m_RefCount(0), m_Mutex(mutex) {}

CvlsNeoGlobalCriticalSection::~CvlsNeoGlobalCriticalSection() = default;

HRESULT CvlsNeoGlobalCriticalSection::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsCriticalSection) {
        *out = static_cast<IvlsCriticalSection*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoGlobalCriticalSection::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoGlobalCriticalSection::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoGlobalCriticalSection::Lock() {
    m_Mutex->acquire();
    Hold* h = FindHold(m_Mutex, true);
    // More distinct mutexes than slots on one thread: an untracked hold could
    // never be unlocked, so it is not taken. Cannot happen with the one
    // process-wide lock.
    if (VLS_NEVER(h == nullptr)) {
        m_Mutex->release();
        return E_UNEXPECTED;
    }
    ++h->depth;
    return S_OK;
}

HRESULT CvlsNeoGlobalCriticalSection::Unlock() {
    Hold* h = FindHold(m_Mutex, false);
    if (!h) return E_UNEXPECTED;
    --h->depth;
    m_Mutex->release();
    return S_OK;
}
