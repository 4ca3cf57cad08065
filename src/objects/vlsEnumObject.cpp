/*
 * Walks a kit iterator over stored records and turns each one that passes the filter into a new
 * wrapper, or into the configuration's object for that wrapper. The batch Next calls the virtual
 * single-step Next, so the external enumerator replaces only that step and inherits batching,
 * skipping and reset. The position lives in the shared kit iterator, not in the enumerator.
 * Methods call one another with the database lock already held, so that lock has to be re-entrant.
 */
#include "vlsEnumObject.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsEnumID.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"
#include "vlsObject.h"

namespace {

constexpr char kPtWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumObject\"226";
constexpr char kPtClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumObject\"182";
constexpr char kPtExternalClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumObject\"306";

constexpr char kSigNext[] = "virtual HRESULT CvlsNeoEnumObject::Next(IvlsObject**)";
constexpr char kSigReset[] = "virtual HRESULT CvlsNeoEnumObject::Reset()";
constexpr char kSigClone[] = "virtual HRESULT CvlsNeoEnumObject::Clone(IvlsEnumObject**)";
constexpr char kSigExternalClone[] = "virtual HRESULT CvlsNeoEnumExternalObject::Clone(IvlsEnumObject**)";

}  // namespace

// ---- CvlsNeoEnumObject -------------------------------------------------------------------------

CvlsNeoEnumObject::CvlsNeoEnumObject(IvlsStorage* owner, CvlsNeoQuery* query, TNeoSwizzler<CNeoIterator>& iterator,
                                     CvlsNeoStorageServices* storage)
    : m_RefCount(1), m_Owner(owner), m_Query(query), m_Iterator(iterator), m_Storage(storage) {
    if (m_Owner) m_Owner->AddRef();
    if (m_Query) m_Query->AddRef();
}

// The count starts at 1 instead of being copied: the new enumerator belongs to its creator alone,
// whatever references the source has.
CvlsNeoEnumObject::CvlsNeoEnumObject(const CvlsNeoEnumObject& source)
    : IvlsEnumObjectBiDirectional(),
      m_RefCount(1),
      m_Owner(source.m_Owner),
      m_Query(source.m_Query),
      m_Iterator(source.m_Iterator),
      m_Storage(source.m_Storage) {
    if (m_Owner) m_Owner->AddRef();
    if (m_Query) m_Query->AddRef();
}

CvlsNeoEnumObject::~CvlsNeoEnumObject() {
    DBGuardLock lock;
    // Dropped here by hand because a member's own destructor runs after this body, when the lock
    // is free again and the owner's reference is already gone.
    m_Iterator.assign(nullptr);
    if (m_Owner) m_Owner->Release();
    if (m_Query) m_Query->Release();
}

HRESULT CvlsNeoEnumObject::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumObject || iid == IID_IvlsEnumObjectBiDirectional ||
        iid == CLSID_vlsNeoEnumObject) {
        AddRef();
        *out = static_cast<IvlsEnumObjectBiDirectional*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoEnumObject::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoEnumObject::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) {
        // Taken before the delete so that a derived destructor runs under the lock too. The lock
        // is a local, so it outlives the object.
        DBGuardLock lock;
        delete this;
    }
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoEnumObject::Next(IvlsObject** object) {
    DBGuardLock lock;
    if (!m_Iterator) return S_FALSE;
    CvlsNeoObject* wrapper = nullptr;
    try {
        TNeoSwizzler<CNeoPersist> record;
        // The iterator stands on the next candidate, so the step looks before it moves. With a
        // class record A followed by objects B and C, one call passes A, wraps B and leaves the
        // iterator on C.
        m_Iterator->currentObject(record);
        while (record && !IsListableRecord(record.get(), false, m_Query)) m_Iterator->nextObject(record);
        if (!record) return S_FALSE;
        if (!m_Storage) return qo::zor::OutOfMemory(kSigNext);
        const HRESULT made = NewTrackedWrapper(wrapper, kPtWrapper, kSigNext, *m_Storage, record);
        // The iterator has not moved past this record yet, so a later call tries the same one
        // again.
        if (FAILED(made)) return made;
        // Moves on before the object is handed out: if this throws, the handler can still release
        // the wrapper and the caller's pointer stays untouched.
        m_Iterator->nextObject(record);
        *object = static_cast<IvlsObjectWithNeoID*>(wrapper);
        return S_OK;
    } catch (...) {
        // A wrapper made before the kit failed is not handed out.
        if (wrapper) wrapper->Release();
        return AnswerCaughtEnumeratorError();
    }
}

HRESULT CvlsNeoEnumObject::Next(ULONG count, IvlsObject** objects, ULONG* fetched) {
    DBGuardLock lock;
    if (!fetched) return E_POINTER;
    // The count includes records the filter would pass over, so it can exceed the number of
    // objects delivered.
    if (count == 0) {
        *fetched = m_Iterator ? static_cast<ULONG>(m_Iterator->getCount()) : 0;
        return S_OK;
    }
    if (!objects) return E_POINTER;
    ULONG filled = 0;
    while (filled < count) {
        // Must start null: the base step writes it on success only, and the tests below read it
        // after every answer.
        IvlsObject* one = nullptr;
        const HRESULT hr = Next(&one);  // the external enumerator's step, when it is one
        if (hr == S_FALSE && !one) break;
        if (FAILED(hr)) {
            if (one) one->Release();
            *fetched = filled;
            // The objects already stored stay with the caller, who must release *fetched of them
            // despite the failure.
            return hr;
        }
        objects[filled++] = one;
    }
    *fetched = filled;
    // With 3 objects left, a count of 5 fills 3 slots and gives S_FALSE; a count of 3 gives S_OK,
    // and only the next call reports the end.
    return filled == count ? S_OK : S_FALSE;
}

HRESULT CvlsNeoEnumObject::Skip(ULONG count) {
    DBGuardLock lock;
    // Counts stored records, not delivered objects: with a filtered A before B and C, Skip(2)
    // leaves C next.
    return SkipIterator(m_Iterator.get(), count);
}

HRESULT CvlsNeoEnumObject::SkipReverse(ULONG count) {
    DBGuardLock lock;
    if (!m_Iterator) return S_OK;
    // Declared after the lock, so the last record's reference is dropped while the lock is still
    // held.
    TNeoSwizzler<CNeoPersist> dropped;
    // Once at the start, further steps back change nothing. A kit error
    // stops the steps and is answered, never thrown to the caller.
    try {
        for (ULONG i = 0; i < count; ++i)
            if (!m_Iterator->previousObject(dropped)) break;
    } catch (...) {
        return AnswerCaughtEnumeratorError();
    }
    return S_OK;
}

HRESULT CvlsNeoEnumObject::Reset() {
    DBGuardLock lock;
    // The kit collects the selection again, allocating as it goes.
    return qo::zor::ReportingOutOfMemory(kSigReset, [&] {
        // Rewinds every clone as well, since they share this iterator.
        if (m_Iterator) m_Iterator->reset();
        return S_OK;
    });
}

HRESULT CvlsNeoEnumObject::Clone(IvlsEnumObject** copy) {
    if (!copy) return E_POINTER;
    DBGuardLock lock;
    *copy = nullptr;
    // The copy's initial count of 1 becomes the caller's reference, so no AddRef follows.
    CvlsNeoEnumObject* clone = qo::zor::NewNoThrow<CvlsNeoEnumObject>(kPtClone, *this);
    if (!clone) return qo::zor::OutOfMemory(kSigClone);
    *copy = clone;
    return S_OK;
}

// ---- CvlsNeoEnumExternalObject -----------------------------------------------------------------

CvlsNeoEnumExternalObject::CvlsNeoEnumExternalObject(const CvlsNeoEnumObject& source,
                                                     CvlsInternalToExternal* configuration, IUnknown* owner)
    : CvlsNeoEnumObject(source), m_Configuration(configuration), m_ConfigurationOwner(owner) {
    if (m_ConfigurationOwner) m_ConfigurationOwner->AddRef();
}

CvlsNeoEnumExternalObject::~CvlsNeoEnumExternalObject() {
    if (m_ConfigurationOwner) m_ConfigurationOwner->Release();
}

ULONG CvlsNeoEnumExternalObject::Release() {
    // Read into a local because the base Release may delete this object. If the enumerator holds
    // the owner's last reference, the count goes 1 to 2 here, back to 1 in the destructor, and to
    // 0 only after the base call has given up its lock.
    IUnknown* owner = m_ConfigurationOwner;
    if (owner) owner->AddRef();
    const ULONG left = CvlsNeoEnumObject::Release();
    if (owner) owner->Release();
    return left;
}

HRESULT CvlsNeoEnumExternalObject::Next(IvlsObject** object) {
    DBGuardLock lock;
    IvlsObject* internal = nullptr;
    // The qualified name prevents virtual dispatch, which would call this method again without
    // end.
    HRESULT hr = CvlsNeoEnumObject::Next(&internal);
    IvlsObject* external = nullptr;
    if (hr == S_OK) {
        // The base step has already moved the iterator, so a failed transformation uses up its
        // record and the next call goes on with the following one.
        hr = m_Configuration ? m_Configuration->TransformInternalToExternal(internal, &external) : E_FAIL;
        if (FAILED(hr) && external) {
            external->Release();
            external = nullptr;
        }
    }
    *object = external;
    if (internal) internal->Release();
    return hr;
}

HRESULT CvlsNeoEnumExternalObject::Clone(IvlsEnumObject** copy) {
    if (!copy) return E_POINTER;
    DBGuardLock lock;
    *copy = nullptr;
    CvlsNeoEnumExternalObject* clone =
        qo::zor::NewNoThrow<CvlsNeoEnumExternalObject>(kPtExternalClone, *this, m_Configuration, m_ConfigurationOwner);
    if (!clone) return qo::zor::OutOfMemory(kSigExternalClone);
    *copy = clone;
    return S_OK;
}
