// The handle wrapper: a reference-counted owner of one synchronisation
// handle, so that a queued request and a waiting caller can share a
// completion event and the last of them to let go destroys it.
#pragma once

#include <atomic>

#include "qo/zor/osdep/Event.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "vls/vlsObservers.h"

// Holder behind a handle of type vlsHandleTypeEvent: the wrapper deletes the
// event (when set) and then the holder, both allocated with new. The second
// word is the outcome the observer manager leaves for a waiter: set when the
// request was dropped instead of carried out.
struct CvlsEventHolder {
    qo::zor::osdep::Event* m_pEvent;
    std::atomic<bool> m_Dropped;
};

// Holder behind a handle of type vlsHandleTypeNamedEvent: the named event
// (when set), then its name, then the holder.
struct CvlsNamedEventHolder {
    qo::zor::osdep::NamedEvent* m_pEvent;
    qo::zor::String m_Name;
};

class CvlsHandleWrapper final : public IvlsHandleWrapper {
public:
    CvlsHandleWrapper();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetHandle(uintptr_t* handle) override;

    // Takes ownership of a non-null handle of the given type.
    HRESULT Init(void* handle, VlsSupportedHandleType type);

private:
    ~CvlsHandleWrapper();
    void DestroyHandle();

    uint32_t m_RefCount;
    void* m_pHandle;
    qo::zor::osdep::Mutex m_Mutex;
    uint32_t m_HandleType;
};
