/*
 * Turns a kit iterator over database records into an enumeration of the GUIDs stored in them. Step
 * filters with IsListableRecord, reads the GUID and moves the iterator on; batch Next repeats it
 * under one hold of g_DBGuard. Skip and the count query go straight to the iterator, without that
 * filter. A null iterator acts as an empty enumeration.
 */
#include "vlsEnumID.h"

#include <climits>
#include <cstdio>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"

namespace {

constexpr char kPtClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumID\"193";
constexpr char kSigReset[] = "virtual HRESULT CvlsNeoEnumID::Reset()";
constexpr char kSigClone[] = "virtual HRESULT CvlsNeoEnumID::Clone(IvlsEnumID**)";

}  // namespace

// Class mode does not test the new-record flag, so a class record carrying it can still pass; in
// object mode either flag rules a record out.
bool IsListableRecord(CNeoPersist* record, bool classMode, const CvlsNeoQuery* query) {
    const uint16_t flags = record->getFlags();
    if (classMode) {
        if (!(flags & kClassRecordFlag)) return false;
    } else if (flags & (kClassRecordFlag | kNewRecordFlag)) {
        return false;
    }
    if ((flags & kTemporaryRecordFlag) || record->isTemporary()) return false;
    // A selection that is not deep accepts only its exact class ID; without a query no class test
    // is made.
    if (query && !query->GetSelection().getDeep() && record->getClassID() != query->GetSelection().getClassID())
        return false;
    return true;
}

// Call only from inside a catch handler: the bare throw re-raises the exception being handled, and
// with none in flight it would end the process.
HRESULT AnswerCaughtEnumeratorError() noexcept {
    try {
        throw;
    } catch (NeoError code) {
        char text[80];
        std::snprintf(text, sizeof text, "Fatal error: Caught DB exception next (0x%08X)",
                      static_cast<unsigned>(code));
        TraceIfEnabled(text, kTraceFatal);
    } catch (...) {
        TraceIfEnabled("Fatal error: Caught DB exception next", kTraceFatal);
    }
    return E_FAIL;
}

CvlsNeoEnumID::CvlsNeoEnumID(IvlsStorage* owner, CvlsNeoQuery* query, TNeoSwizzler<CNeoIterator>& iterator,
                             bool classMode)
    : m_RefCount(1), m_Owner(owner), m_Query(query), m_Iterator(iterator), m_ClassMode(classMode) {
    if (m_Owner) m_Owner->AddRef();
    if (m_Query) m_Query->AddRef();
}

CvlsNeoEnumID::~CvlsNeoEnumID() {
    DBGuardLock lock;
    if (m_Owner) m_Owner->Release();
    if (m_Query) m_Query->Release();
    // Let go here because the lock ends with this body, before the members are destroyed; the
    // member's own destructor would run after that.
    m_Iterator.assign(nullptr);
}

HRESULT CvlsNeoEnumID::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumID || iid == CLSID_vlsNeoEnumID) {
        AddRef();
        *out = static_cast<IvlsEnumID*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoEnumID::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoEnumID::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) {
        DBGuardLock lock;
        delete this;
    }
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoEnumID::Step(GUID* id) {
    // The batch holds g_DBGuard across all its steps.
    if (!m_Iterator) return S_FALSE;
    try {
        TNeoSwizzler<CNeoPersist> record;
        m_Iterator->currentObject(record);
        while (record && !IsListableRecord(record.get(), m_ClassMode, m_Query)) m_Iterator->nextObject(record);
        if (!record) return S_FALSE;
        GUID own = GUID_NULL;
        if (!record->getValue(kOwnGuidTag, kGuidDataType, &own)) return S_FALSE;
        // The GUID has to be read before this call, which puts the following record into the same
        // variable. The caller's slot is written last, so an exception here leaves it untouched.
        m_Iterator->nextObject(record);
        *id = own;
        return S_OK;
    } catch (...) {
        return AnswerCaughtEnumeratorError();
    }
}

HRESULT CvlsNeoEnumID::Next(ULONG count, GUID* ids, ULONG* fetched) {
    DBGuardLock lock;
    if (!fetched) return E_POINTER;
    if (count == 0) {
        *fetched = m_Iterator ? static_cast<ULONG>(m_Iterator->getCount()) : 0;
        return S_OK;
    }
    if (!ids) return E_POINTER;
    ULONG filled = 0;
    while (filled < count) {
        const HRESULT hr = Step(&ids[filled]);
        if (hr == S_FALSE) break;
        // S_FALSE is a success code, so the end needs its own test above. If the third step fails,
        // *fetched is 2 and the first two slots hold their GUIDs.
        if (FAILED(hr)) {
            *fetched = filled;
            return hr;
        }
        ++filled;
    }
    *fetched = filled;
    return filled == count ? S_OK : S_FALSE;
}

HRESULT SkipIterator(CNeoIterator* iterator, ULONG count) {
    if (!iterator) return count == 0 ? S_OK : E_FAIL;
    // More than the kit can count is more than any database holds.
    if (count > static_cast<ULONG>(INT32_MAX)) {
        // A plain cast would turn 3000000000 into -1294967296, so the iterator is moved by the
        // largest int32_t instead and the call reports failure.
        iterator->skip(INT32_MAX);
        return E_FAIL;
    }
    return iterator->skip(static_cast<int32_t>(count)) ? S_OK : E_FAIL;
}

HRESULT CvlsNeoEnumID::Skip(ULONG count) {
    DBGuardLock lock;
    return SkipIterator(m_Iterator.get(), count);
}

HRESULT CvlsNeoEnumID::Reset() {
    DBGuardLock lock;
    // The kit collects the selection again, allocating as it goes.
    return qo::zor::ReportingOutOfMemory(kSigReset, [&] {
        if (m_Iterator) m_Iterator->reset();
        return S_OK;
    });
}

HRESULT CvlsNeoEnumID::Clone(IvlsEnumID** copy) {
    if (!copy) return E_POINTER;
    DBGuardLock lock;
    *copy = nullptr;
    TNeoSwizzler<CNeoIterator> iterator;
    try {
        if (m_Iterator) iterator = m_Iterator->copy();
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigClone);
    }
    // Since a null iterator means an empty enumeration, going on without the copy would give a
    // clone that quietly lists nothing.
    if (m_Iterator && !iterator) return E_FAIL;
    CvlsNeoEnumID* clone = qo::zor::NewNoThrow<CvlsNeoEnumID>(kPtClone, m_Owner, m_Query, iterator, m_ClassMode);
    if (!clone) return qo::zor::OutOfMemory(kSigClone);
    *copy = clone;
    return S_OK;
}
