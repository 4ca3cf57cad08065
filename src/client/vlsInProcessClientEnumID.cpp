/*
 * Wraps an identifier enumerator so that an in-process client holds a counted object of its own
 * and not the inner one. Calls go to the inner enumerator, a null inner is answered with E_FAIL,
 * and Clone wraps the inner copy again so that the same rules follow it.
 */
#include "vlsInProcessClientEnumID.h"

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"

namespace {
constexpr char kSigClone[] = "virtual HRESULT CvlsInProcessClientEnumID::Clone(IvlsEnumID**)";
}

CvlsInProcessClientEnumID::CvlsInProcessClientEnumID(IvlsEnumID* inner) : m_Inner(inner) {
    if (m_Inner) m_Inner->AddRef();
}

CvlsInProcessClientEnumID::~CvlsInProcessClientEnumID() {
    if (m_Inner) m_Inner->Release();
}

HRESULT CvlsInProcessClientEnumID::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumID) {
        AddRef();
        *object = static_cast<IvlsEnumID*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsInProcessClientEnumID::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsInProcessClientEnumID::Release() {
    // The count is kept in a local because delete this ends the object's life; m_RefCount may not
    // be read after it.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsInProcessClientEnumID::Next(ULONG count, vlsID* ids, ULONG* fetched) {
    if (!m_Inner) return E_FAIL;
    if (count == 0) return E_INVALIDARG;
    return m_Inner->Next(count, ids, fetched);
}

HRESULT CvlsInProcessClientEnumID::Skip(ULONG count) { return m_Inner ? m_Inner->Skip(count) : E_FAIL; }

HRESULT CvlsInProcessClientEnumID::Reset() { return m_Inner ? m_Inner->Reset() : E_FAIL; }

HRESULT CvlsInProcessClientEnumID::Clone(IvlsEnumID** copy) {
    if (!m_Inner) return E_FAIL;
    if (!copy) return E_POINTER;
    *copy = nullptr;
    IvlsEnumID* inner = nullptr;
    const HRESULT hr = m_Inner->Clone(&inner);
    if (FAILED(hr)) return hr;
    if (!inner) return E_FAIL;
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientEnumID>(vls_config::kPtIpcEnumIDClone, inner);
    // The constructor has taken its own reference, so the one from the inner Clone is given back
    // whether or not the allocation worked.
    inner->Release();
    if (!made) return qo::zor::OutOfMemory(kSigClone);
    *copy = made;
    return hr;
}
