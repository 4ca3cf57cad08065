/*
 * Presents an inner object enumerator so that the objects it yields reach the caller wrapped by
 * the facade. Next gives the shared array reader a lambda that fetches from the inner enumerator,
 * Skip and Reset go straight to that enumerator, and Clone puts a new wrapper on the same facade
 * around the inner copy. Each wrapper owns one reference to its inner enumerator and drops it on
 * destruction.
 */
#include "vlsIppEnumObject.h"

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsConfigPoints.h"
#include "vlsIppConfiguration.h"
#include "vlsIppObject.h"

namespace {

constexpr char kSigNext[] = "virtual HRESULT CvlsIppEnumObject::Next(u32, IvlsObject**, u32*)";
constexpr char kSigClone[] = "virtual HRESULT CvlsIppEnumObject::Clone(IvlsEnumObject**)";

}  // namespace

CvlsIppEnumObject::CvlsIppEnumObject(CvlsIppConfiguration& facade, IvlsEnumObject* inner) noexcept
    : m_Facade(facade), m_Inner(inner) {}

CvlsIppEnumObject::~CvlsIppEnumObject() {
    if (m_Inner) m_Inner->Release();
}

HRESULT CvlsIppEnumObject::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumObject) {
        *object = static_cast<IvlsEnumObject*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsIppEnumObject::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsIppEnumObject::Release() {
    const int32_t left = m_RefCount.decrement();
    // The count starts at 0, so a new wrapper needs an AddRef or QueryInterface before its first
    // Release.
    if (left == 0) delete this;
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

HRESULT CvlsIppEnumObject::Next(ULONG count, IvlsObject** objects, ULONG* fetched) {
    if (count == 0) return E_INVALIDARG;
    if (!objects) return E_POINTER;
    // The inner enumerator fills the reader's temp array, and is asked for the same count that
    // bounds the caller's array.
    return vls_ipp::ReadReferenceArray(m_Facade, vls_config::kPtIppEnumNext, kSigNext, count, objects, fetched,
                                       [&](IvlsObject** temp, ULONG* n) { return m_Inner->Next(count, temp, n); });
}

HRESULT CvlsIppEnumObject::Skip(ULONG count) { return m_Inner->Skip(count); }
HRESULT CvlsIppEnumObject::Reset() { return m_Inner->Reset(); }

HRESULT CvlsIppEnumObject::Clone(IvlsEnumObject** copy) {
    if (!copy) return E_POINTER;
    IvlsEnumObject* local = nullptr;
    HRESULT hr = m_Inner->Clone(&local);
    if (FAILED(hr)) return hr;
    // A success without a copy becomes E_FAIL, so no wrapper is built around null.
    if (!local) return E_FAIL;
    auto* wrapper = qo::zor::NewNoThrow<CvlsIppEnumObject>(vls_config::kPtIppEnumClone, m_Facade, local);
    if (!wrapper) {
        // With no wrapper to take over the copy's reference, it is dropped here.
        local->Release();
        return qo::zor::OutOfMemory(kSigClone);
    }
    // The query raises the new wrapper's count from 0 to 1, which is the caller's reference.
    return wrapper->QueryInterface(IID_IvlsEnumObject, reinterpret_cast<void**>(copy));
}
