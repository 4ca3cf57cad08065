// The storage's clone of a stored object, and its reference-array fast path.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsCore.h"
#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

namespace {

constexpr char kPtCloneWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"5858";
constexpr char kSigClone[] = "HRESULT CvlsNeoStorage::CloneObject(CvlsNeoObject*, CvlsNeoObject**, bool, bool)";

}  // namespace

// Meant for clean-up after a failure, so it throws nothing itself: an exception here would replace
// the error being handled. Null arguments and records that are not stored are ignored, which lets
// callers pass whatever they have.
void vls_storage::RemoveQuietly(CNeoDatabase* db, CNeoPersist* record) {
    if (!db || !record || !record->isStored()) return;
    try {
        db->removeObject(record, true);
    } catch (const NeoError&) {
    } catch (...) {
        TraceIfEnabled("Fatal error: Caught DB exception removeObject", kTraceFatal);
    }
}

// Adds an empty record of the source's kind first, gives it a new GUID and a wrapper, then copies
// the contents and enters the clone in the change list. On success the caller owns the wrapper's
// reference.
HRESULT CvlsNeoStorage::CloneObject(CvlsNeoObject* source, CvlsNeoObject** copy, bool first, bool second) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    if (!source) return E_POINTER;
    DBGuardLock lock;
    CNeoDatabase* db = m_Database.get();
    if (!db) return E_FAIL;
    TNeoSwizzler<CNeoPersist> sourceRecord(source->GetRecord());
    TNeoSwizzler<CNeoPersist> record;
    try {
        sourceRecord->getAnother(record, nullptr);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigClone);
    }
    if (!record) return E_FAIL;
    try {
        db->addObject(record.get(), true, 0);
    } catch (const NeoError&) {
        return VLS_E_DISK_OR_KIT;
    } catch (...) {
        TraceIfEnabled("Fatal error: Caught DB exception addObject", kTraceFatal);
        return E_FAIL;
    }

    GUID id = GUID_NULL;
    HRESULT hr = vlsCreateGuid(&id);
    CvlsNeoObject* wrapper = nullptr;
    // Collects the further records that the copying makes, so that a failure can take them back.
    std::vector<TNeoSwizzler<CNeoPersist>> added;
    if (SUCCEEDED(hr)) hr = NewTrackedWrapper(wrapper, kPtCloneWrapper, kSigClone, *this, record, id);
    if (SUCCEEDED(hr)) {
        // Preset for the case that CopyNeoPersist returns false; only a completed copy replaces it
        // with the change list's result.
        hr = E_FAIL;
        try {
            if (CopyNeoPersist(sourceRecord, first, second, record, &added)) {
                // The copy never writes the own GUID; it is written again in
                // case a public member of the source carried one.
                record->setValue(kOwnGuidTag, kGuidDataType, &id);
                hr = m_pChangeList ? m_pChangeList->AppendAddObject(wrapper, 0) : E_OUTOFMEMORY;
            }
        } catch (const std::bad_alloc&) {
            hr = qo::zor::OutOfMemory(kSigClone);
        }
    }
    // With duplicates A and B made in that order, B is removed first, then A, then the clone.
    if (FAILED(hr)) {
        // No record of the call stays: the duplicates first, then the clone.
        for (auto it = added.rbegin(); it != added.rend(); ++it) vls_storage::RemoveQuietly(db, it->get());
        vls_storage::RemoveQuietly(db, record.get());
        if (wrapper) wrapper->Release();
        return hr;
    }
    *copy = wrapper;
    return hr;
}

