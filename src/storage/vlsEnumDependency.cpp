// The dictionary dependency enumerator and the storage's EnumDependencies.
#include "vlsEnumDependency.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsString.h"

using namespace vls_storage;

CvlsNeoEnumDependency::CvlsNeoEnumDependency() : m_RefCount(0) {}

CvlsNeoEnumDependency::~CvlsNeoEnumDependency() = default;

HRESULT CvlsNeoEnumDependency::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // Both interface IDs yield the same pointer, so the identity of the object does not depend on
    // which one was asked for.
    if (iid == IID_IUnknown || iid == IID_IvlsEnumDictionaryDependency) {
        *out = static_cast<IvlsEnumDictionaryDependency*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoEnumDependency::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoEnumDependency::Release() {
    // The new count is kept in a local, since the members are gone once the object has deleted
    // itself.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoEnumDependency::Next(ULONG count, vlsDictionaryDependency* records, ULONG* fetched) {
    // The size query leaves the cursor alone and ignores `records`, which may be null here.
    if (count == 0) {
        if (!fetched) return E_INVALIDARG;
        *fetched = static_cast<ULONG>(m_Dependencies.size());
        return S_OK;
    }
    if (!records) return E_POINTER;
    ULONG copied = 0;
    // With 5 records and the cursor at 3, a request for 4 copies 2, leaves the cursor at 5 and
    // returns S_FALSE.
    while (copied < count && m_Current < m_Dependencies.size())
        records[copied++] = m_Dependencies[m_Current++];
    if (fetched) *fetched = copied;
    return copied == count ? S_OK : S_FALSE;
}

HRESULT CvlsNeoEnumDependency::Skip(ULONG count) {
    // Compared with what remains: a huge count must not step a pointer past the end.
    const size_t remaining = m_Dependencies.size() - m_Current;
    // The cursor never passes the size, so the subtraction above cannot wrap. With 5 records and
    // the cursor at 3, Skip(2) returns S_OK and Skip(3) returns S_FALSE; both end at 5.
    if (count > remaining) {
        m_Current = m_Dependencies.size();
        return S_FALSE;
    }
    m_Current += count;
    return S_OK;
}

HRESULT CvlsNeoEnumDependency::Reset() {
    m_Current = 0;
    return S_OK;
}

HRESULT CvlsNeoEnumDependency::Clone(IvlsEnumDictionaryDependency** copy) {
    if (copy) *copy = nullptr;
    return E_FAIL;
}

HRESULT CvlsNeoEnumDependency::Initialize(const qo::zor::Vector<vlsDictionaryDependency>& records) {
    // The copy is the only step that allocates. It is made before the members are touched, and the
    // swap then hands the old records to the local, which frees them.
    qo::zor::Vector<vlsDictionaryDependency> copy(records);
    m_Dependencies.swap(copy);
    m_Current = 0;
    return S_OK;
}

// ---- CvlsNeoStorage::EnumDependencies ------------------------------------------------

HRESULT CvlsNeoStorage::EnumDependencies(IvlsEnumDictionaryDependency** dependencies) {
    if (!dependencies) return E_POINTER;
    *dependencies = nullptr;
    DBGuardLock lock;
    qo::zor::Vector<vlsDictionaryDependency> records;
    IvlsEnumComponents* components = nullptr;
    // Declared outside the try block, like `components`, so that the handlers can still free the
    // strings of a component whose round was broken off.
    _vlsComponent2 component{};
    HRESULT hr = S_OK;
    try {
        // A failing enumeration is not reported: the caller gets an empty list.
        if (m_pRegistrar &&
            SUCCEEDED(m_pRegistrar->EnumComponents(vlsDictionaryComponent, &components)) &&
            components) {
            for (;;) {
                // Cleared each round, so that no string pointer freed in the last round is still
                // there when Next fills the structure or fails.
                component = _vlsComponent2{};
                component.size = sizeof(component);
                ULONG fetched = 0;
                if (components->Next(1, &component, &fetched) != S_OK) {
                    vlsFreeComponent2Strings(&component);
                    break;
                }
                if (qo::zor::TestHookFails(kPtDependencyAppend)) throw std::bad_alloc();
                // The component's one schema version fills both version fields of the record.
                records.push_back(vlsDictionaryDependency{component.id, component.schemaVersion,
                                                          component.schemaVersion});
                vlsFreeComponent2Strings(&component);
            }
        }
        CvlsNeoEnumDependency* made = qo::zor::NewNoThrow<CvlsNeoEnumDependency>(kPtDependencyEnum);
        if (!made) throw std::bad_alloc();
        try {
            // The new enumerator still has a count of 0 and no owner, so a throw here must be
            // answered with a plain delete.
            made->Initialize(records);
        } catch (...) {
            delete made;
            throw;
        }
        // This takes the first reference, which is the caller's. From here on the object lives by
        // its count.
        hr = made->QueryInterface(IID_IvlsEnumDictionaryDependency,
                                  reinterpret_cast<void**>(dependencies));
    } catch (const std::bad_alloc&) {
        vlsFreeComponent2Strings(&component);
        *dependencies = nullptr;
        hr = qo::zor::OutOfMemory(kSigEnumDependencies);
    } catch (...) {
        // A registrar that throws: no enumerator, and the process goes on.
        vlsFreeComponent2Strings(&component);
        *dependencies = nullptr;
        Trace(0x1, "CvlsNeoStorage::EnumDependencies - unexpected exception");
        hr = E_FAIL;
    }
    // Reached after success and after both handlers, so the registrar's enumerator is released on
    // each of these paths.
    if (components) components->Release();
    return hr;
}
