/*
 * Keeps one handle alive for as long as a reference to its wrapper exists, then destroys it
 * according to its type. vlsCreateHandleWrapper allocates a wrapper with count 0, stores the
 * handle through Init, and returns the first reference through QueryInterface. The last Release
 * deletes the wrapper, whose destructor frees the handle. One mutex guards both the count and the
 * stored handle.
 */
#include "vlsHandleWrapper.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"

CvlsHandleWrapper::CvlsHandleWrapper() : m_RefCount(0), m_pHandle(nullptr), m_HandleType(0) {}

CvlsHandleWrapper::~CvlsHandleWrapper() { DestroyHandle(); }

// Called from the destructor, so it takes no lock: no reference is left by then. The type given to
// Init decides the cast, so a handle passed with the wrong type would be deleted as the wrong
// holder.
void CvlsHandleWrapper::DestroyHandle() {
    if (!m_pHandle) return;
    switch (m_HandleType) {
        case vlsHandleTypeEvent: {
            auto* holder = static_cast<CvlsEventHolder*>(m_pHandle);
            // The event goes first because its only pointer here is inside the holder. A null
            // event is fine, since delete ignores null.
            delete holder->m_pEvent;
            delete holder;
            break;
        }
        case vlsHandleTypeNamedEvent: {
            auto* holder = static_cast<CvlsNamedEventHolder*>(m_pHandle);
            delete holder->m_pEvent;
            delete holder;  // and the name with it
            break;
        }
        default:
            // Not owned: the caller keeps it.
            break;
    }
    m_pHandle = nullptr;
}

HRESULT CvlsHandleWrapper::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IvlsHandleWrapper || iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IvlsHandleWrapper*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CvlsHandleWrapper::AddRef() {
    qo::zor::osdep::MutexLock hold(m_Mutex);
    return ++m_RefCount;
}

ULONG CvlsHandleWrapper::Release() {
    uint32_t count;
    {
        qo::zor::osdep::MutexLock hold(m_Mutex);
        count = --m_RefCount;
    }
    // Decided on the decremented value outside the mutex: exactly one
    // releaser sees 0, and the mutex is not held while it is destroyed.
    if (count == 0) delete this;
    return count;
}

// Hands out the raw pointer without taking a reference. For the owned types it is valid only while
// the caller holds a reference on the wrapper.
HRESULT CvlsHandleWrapper::GetHandle(uintptr_t* handle) {
    if (!handle) return E_POINTER;
    qo::zor::osdep::MutexLock hold(m_Mutex);
    *handle = reinterpret_cast<uintptr_t>(m_pHandle);
    return S_OK;
}

// Only stores the pointer and its type. For the two event types the destructor will delete the
// holder, so the caller must not delete it after this succeeds.
HRESULT CvlsHandleWrapper::Init(void* handle, VlsSupportedHandleType type) {
    if (!handle) return E_INVALIDARG;
    qo::zor::osdep::MutexLock hold(m_Mutex);
    m_pHandle = handle;
    m_HandleType = type;
    return S_OK;
}

namespace {
// The fault point's text is fixed (tests arm it byte for byte).
constexpr char kPtCreateAlloc[] = "TestHookNT\"./source/Common/vlsHandleWrapper\"112";
constexpr char kSigCreate[] =
    "HRESULT vlsCreateHandleWrapper(void*, IvlsHandleWrapper**, VlsSupportedHandleType)";
}  // namespace

// On success the wrapper owns a handle of an event type. When the allocation fails the handle has
// not been stored anywhere, so it remains the caller's to free.
HRESULT vlsCreateHandleWrapper(void* handle, IvlsHandleWrapper** out, VlsSupportedHandleType type) {
    if (!out) return E_POINTER;
    if (!handle) {
        *out = nullptr;
        return E_INVALIDARG;
    }
    CvlsHandleWrapper* wrapper = nullptr;
    HRESULT hr = qo::zor::NewOrReport(wrapper, kPtCreateAlloc, kSigCreate);
    if (FAILED(hr)) {
        *out = nullptr;
        return hr;
    }
    hr = wrapper->Init(handle, type);
    if (FAILED(hr)) {
        // The count is still 0 here and the destructor is private, so going up to 1 and back to 0
        // is how the wrapper is destroyed.
        wrapper->AddRef();
        wrapper->Release();  // frees it; the handle stays the caller's
        return hr;
    }
    // Raises the count from 0 to 1; that reference belongs to the caller.
    return wrapper->QueryInterface(IID_IvlsHandleWrapper, reinterpret_cast<void**>(out));
}
