/*
 * Enumerates stored objects for an in-process client so that it receives client objects and not
 * the inner ones. Next fetches a batch into scratch memory, has the client wrap each entry through
 * TransformInternalToExternal, and writes to the caller's array only once the whole batch is
 * wrapped. Skip, Reset and SkipReverse move the inner enumerator, and Clone wraps a copy of it for
 * the same client.
 */
#include "vlsInProcessClientEnumObject.h"

#include <memory>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientObject.h"
#include "vlsInProcessClientTrace.h"

namespace {
constexpr char kSigNext[] = "virtual HRESULT CvlsInProcessClientEnumObject::Next(u32, IvlsObject**, u32*)";
constexpr char kSigClone[] = "virtual HRESULT CvlsInProcessClientEnumObject::Clone(IvlsEnumObject**)";
}  // namespace

CvlsInProcessClientEnumObject::CvlsInProcessClientEnumObject(CvlsInProcessClientCfg& client, IvlsEnumObject* inner)
    : m_Inner(inner), m_Client(&client) {
    m_Client->AddRef();
    if (m_Inner) m_Inner->AddRef();
}

CvlsInProcessClientEnumObject::~CvlsInProcessClientEnumObject() {
    if (m_Inner) m_Inner->Release();
    m_Client->Release();
}

HRESULT CvlsInProcessClientEnumObject::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    // The bidirectional interface is answered without asking the inner enumerator; whether that
    // one can go backwards shows only when SkipReverse queries it.
    if (iid == IID_IUnknown || iid == IID_IvlsEnumObject || iid == IID_IvlsEnumObjectBiDirectional) {
        AddRef();
        *object = static_cast<IvlsEnumObjectBiDirectional*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsInProcessClientEnumObject::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsInProcessClientEnumObject::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsInProcessClientEnumObject::Next(ULONG count, IvlsObject** objects, ULONG* fetched) {
    if (!m_Inner) return E_FAIL;
    if (count == 0) return E_INVALIDARG;
    if (!objects) return E_POINTER;
    std::unique_ptr<CvlsInProcessClientObject*[]> wrapped(
        qo::zor::NewArrayNoThrow<CvlsInProcessClientObject*>(vls_config::kPtIpcEnumObjectWrapped, count));
    if (!wrapped) return qo::zor::OutOfMemory(kSigNext);
    std::unique_ptr<IvlsObject*[]> inner(qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtIpcEnumObjectInner, count));
    if (!inner) return qo::zor::OutOfMemory(kSigNext);
    // Nulled so that an entry the inner Next counts but leaves unfilled is seen as null below and
    // fails the call with E_FAIL.
    for (ULONG i = 0; i < count; ++i) inner[i] = nullptr;
    ULONG n = 0;
    HRESULT hr = m_Inner->Next(count, inner.get(), &n);
    if (FAILED(hr)) {
        if (fetched) *fetched = 0;
        return hr;
    }
    // A count above the room given would run past both scratch arrays: with count 4 and n 6, only
    // 4 entries are looked at.
    if (n > count) n = count;
    for (ULONG i = 0; i < n; ++i) {
        wrapped[i] = nullptr;
        const HRESULT w = inner[i] ? m_Client->TransformInternalToExternal(inner[i], &wrapped[i]) : E_FAIL;
        // The inner reference from Next is dropped whether or not the wrap worked. A failure at i
        // = 2 of n = 4 then leaves wrapped[0], wrapped[1] and inner[3] to release.
        if (inner[i]) inner[i]->Release();
        if (FAILED(w)) {
            // Nothing of the call is handed out: what was made and what
            // was fetched after the failure goes back.
            for (ULONG k = 0; k < i; ++k) wrapped[k]->Release();
            for (ULONG k = i + 1; k < n; ++k)
                if (inner[k]) inner[k]->Release();
            if (fetched) *fetched = 0;
            return w;
        }
    }
    // The wrappers' references pass to the caller here; the unique_ptrs free just the arrays.
    for (ULONG i = 0; i < n; ++i) objects[i] = wrapped[i]->AsObject();
    if (fetched) *fetched = n;
    return hr;
}

HRESULT CvlsInProcessClientEnumObject::Skip(ULONG count) { return m_Inner ? m_Inner->Skip(count) : E_FAIL; }

HRESULT CvlsInProcessClientEnumObject::Reset() { return m_Inner ? m_Inner->Reset() : E_FAIL; }

HRESULT CvlsInProcessClientEnumObject::SkipReverse(ULONG count) {
    if (!m_Inner) return E_FAIL;
    IvlsEnumObjectBiDirectional* back = nullptr;
    HRESULT hr = m_Inner->QueryInterface(IID_IvlsEnumObjectBiDirectional, reinterpret_cast<void**>(&back));
    if (FAILED(hr)) return hr;
    // Success with a null pointer is traced and answered as a missing interface.
    if (!back) {
        vls_client::TraceNullAnswer();
        return E_NOINTERFACE;
    }
    hr = back->SkipReverse(count);
    back->Release();
    return hr;
}

HRESULT CvlsInProcessClientEnumObject::Clone(IvlsEnumObject** copy) {
    if (!m_Inner) return E_FAIL;
    if (!copy) return E_POINTER;
    *copy = nullptr;
    IvlsEnumObject* inner = nullptr;
    const HRESULT hr = m_Inner->Clone(&inner);
    if (FAILED(hr)) return hr;
    if (!inner) return E_FAIL;
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientEnumObject>(vls_config::kPtIpcEnumObjectClone, *m_Client, inner);
    inner->Release();
    if (!made) return qo::zor::OutOfMemory(kSigClone);
    *copy = made;
    return hr;
}
