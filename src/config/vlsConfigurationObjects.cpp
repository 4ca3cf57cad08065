// The configuration's object operations: every object it hands out is a
// configuration object around the storage's own.
#include <memory>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsConfigurationObject.h"
#include "vlsEnumObject.h"
#include "vlsObjectExpertWrapper.h"
#include "vlsSmartObject.h"

using vls_config::Guarded;

namespace {

// The top bit is set, so FAILED is true for it. EnumObjects answers it when a non-null query does
// not yield CLSID_vlsNeoQuery.
constexpr HRESULT kForeignQuery = static_cast<HRESULT>(0x8004030C);

constexpr char kSigTransform[] = "HRESULT CvlsCfgConfiguration::TransformInternalToExternal(IvlsObject*, CvlsCfgObject**)";
constexpr char kSigCreateInstances[] = "virtual HRESULT CvlsCfgConfiguration::CreateInstances(vlsID, u32, IvlsObject**)";
constexpr char kSigEnumObjects[] =
    "HRESULT CvlsCfgConfiguration::InternalEnumObjects(CvlsNeoQuery*, CvlsNeoEnumExternalObject**)";
constexpr char kSigObjects[] = "HRESULT CvlsCfgConfiguration::<object operation>";

// Wraps what a storage lookup handed out (hr its answer); the storage's
// reference is always given back.
HRESULT WrapLookup(CvlsCfgConfiguration* self, HRESULT hr, IvlsObject* inner, IvlsObject** object) {
    *object = nullptr;
    // A failed lookup may still have set inner; that reference is dropped here, and the caller
    // sees the storage's own error.
    if (FAILED(hr)) {
        if (inner) inner->Release();
        return hr;
    }
    // S_OK without an object would let the caller use a null pointer, so it becomes E_FAIL. Any
    // other success code, such as S_FALSE, passes through with *object null.
    if (!inner) return hr == S_OK ? E_FAIL : hr;
    HRESULT wrap = self->TransformInternalToExternal(inner, object);
    inner->Release();
    // A wrapping failure replaces the storage's answer. Otherwise the storage's own success code
    // survives: a lookup that answered S_FALSE with an object still answers S_FALSE once it is
    // wrapped.
    return FAILED(wrap) ? wrap : hr;
}

}  // namespace

// Builds the wrapper around internal but does not release internal on any path, so a caller that
// owns a reference must still release it. *external is null after every failure past the first
// check.
HRESULT CvlsCfgConfiguration::TransformInternalToExternal(IvlsObject* internal, IvlsObject** external) {
    if (!external) return E_POINTER;
    *external = nullptr;
    if (!internal) return E_POINTER;
    return qo::zor::ReportingOutOfMemory(kSigTransform, [&]() -> HRESULT {
        // A class with an object expert gets a smart object; the manager
        // answers S_FALSE while its gate is off or when there is none.
        CvlsCfgObjectExpert* expert = nullptr;
        HRESULT hr = m_ExpertManager.GetObjectExpertForObject(internal, &expert);
        if (FAILED(hr)) return hr;
        CvlsCfgObject* made = nullptr;
        if (hr == S_OK && expert) {
            made = qo::zor::NewNoThrow<CvlsCfgSmartObject>(vls_config::kPtTransformSmart, this, internal, expert);
            // The expert's reference passes to the smart object once that exists. Without one
            // nobody else would give it back, so it is released here.
            if (!made) expert->Release();
        } else {
            made = qo::zor::NewNoThrow<CvlsCfgDumbObject>(vls_config::kPtTransformPlain, this, internal);
        }
        if (!made) return qo::zor::OutOfMemory(kSigTransform);
        *external = static_cast<IvlsObject2*>(made);
        // A literal S_OK, because hr may still be S_FALSE from the expert lookup when a plain
        // object was made, and WrapLookup's callers should not see that.
        return S_OK;
    });
}

HRESULT CvlsCfgConfiguration::GetObject(vlsID id, IvlsObject** object) {
    return Guarded(kSigObjects, [&]() -> HRESULT {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!m_Storage) return E_FAIL;
        IvlsObject* inner = nullptr;
        HRESULT hr = m_Storage->GetObject(id, &inner);
        return WrapLookup(this, hr, inner, object);
    });
}

// The lookup with a class goes to the fast storage, so that pointer is the one tested, not
// m_Storage.
HRESULT CvlsCfgConfiguration::GetObject(vlsID id, vlsID classID, IvlsObject** object) {
    return Guarded(kSigObjects, [&]() -> HRESULT {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!m_FastStorage) return E_FAIL;
        IvlsObject* inner = nullptr;
        HRESULT hr = m_FastStorage->GetObject(id, classID, &inner);
        return WrapLookup(this, hr, inner, object);
    });
}

// Looks up by the storage's numeric record. The internal storage does the work, yet m_Storage must
// be set as well, or the answer is E_FAIL.
HRESULT CvlsCfgConfiguration::GetObject(LONG recordID, IvlsObject** object) {
    return Guarded(kSigObjects, [&]() -> HRESULT {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!m_Storage || !m_InternalStorage) return E_FAIL;
        IvlsObject* inner = nullptr;
        HRESULT hr = m_InternalStorage->GetObject(recordID, &inner);
        return WrapLookup(this, hr, inner, object);
    });
}

// Creates one instance and wraps it; an instance the caller does not receive
// is removed again, so that no later commit stores it.
static HRESULT CreateWrapped(CvlsCfgConfiguration* self, IvlsStorage* storage, vlsID classID, BOOL flag,
                             IvlsObject** object) {
    *object = nullptr;
    IvlsObject* inner = nullptr;
    HRESULT hr = storage->CreateInstance(classID, flag, &inner);
    // A success without an instance counts as a failure, so after a success code from here *object
    // is set.
    if (FAILED(hr) || !inner) {
        if (inner) inner->Release();
        return FAILED(hr) ? hr : E_FAIL;
    }
    HRESULT wrap = self->TransformInternalToExternal(inner, object);
    if (FAILED(wrap)) {
        // Removal works by id, so the id has to be read while inner is still held. The removal's
        // own answer is dropped, as the caller needs to learn why the wrapping failed.
        GUID id = GUID_NULL;
        if (SUCCEEDED(inner->GetID(&id))) static_cast<void>(storage->RemoveObject(id, nullptr));
        hr = wrap;
    }
    inner->Release();
    return hr;
}

HRESULT CvlsCfgConfiguration::CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) {
    return Guarded(kSigObjects, [&]() -> HRESULT {
        if (!m_Storage) return E_FAIL;
        if (!object) return E_POINTER;
        // Any non-zero flag reaches the storage as exactly TRUE: 5 becomes 1.
        return CreateWrapped(this, m_Storage, classID, flag != 0 ? TRUE : FALSE, object);
    });
}

// All or nothing: the instances collect in a private array, and the caller's array is written
// after the last one has succeeded. On failure objects keeps whatever it held before.
HRESULT CvlsCfgConfiguration::CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) {
    return Guarded(kSigObjects, [&]() -> HRESULT {
        if (!objects) return E_POINTER;
        if (!m_Storage) return E_FAIL;
        if (count == 0) return S_FALSE;
        std::unique_ptr<IvlsObject*[]> made(qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtCreateInstances, count));
        if (!made) return qo::zor::OutOfMemory(kSigCreateInstances);
        ULONG n = 0;
        HRESULT hr = S_OK;
        // n counts the finished instances. With count 3 and a failure on the third, n stays 2 and
        // the rollback covers entries 0 and 1; CreateWrapped has already dealt with the third.
        for (; n < count; ++n) {
            hr = CreateWrapped(this, m_Storage, classID, TRUE, &made[n]);
            if (FAILED(hr)) break;
        }
        if (FAILED(hr)) {
            // The caller gets no object, so none may stay pending either.
            for (ULONG i = 0; i < n; ++i) {
                GUID id = GUID_NULL;
                if (SUCCEEDED(made[i]->GetID(&id))) static_cast<void>(m_Storage->RemoveObject(id, nullptr));
                made[i]->Release();
            }
            return hr;
        }
        // The references move to the caller. The unique_ptr then frees the pointer array alone,
        // not the objects it names.
        for (ULONG i = 0; i < count; ++i) objects[i] = made[i];
        return hr;
    });
}

// Enumerates through the fast storage and puts an enumerator around the result that converts each
// object through this configuration. A null query is accepted and passed on as it is.
HRESULT CvlsCfgConfiguration::EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) {
    return Guarded(kSigObjects, [&]() -> HRESULT {
        if (!objects) return E_POINTER;
        *objects = nullptr;
        if (query) {
            void* own = nullptr;
            // QueryInterface serves as a type test here. The pointer it yields is released at
            // once, and the storage receives the caller's original query pointer.
            if (FAILED(query->QueryInterface(CLSID_vlsNeoQuery, &own)) || !own) return kForeignQuery;
            static_cast<IUnknown*>(own)->Release();
        }
        if (!m_FastStorage) return E_FAIL;
        IvlsEnumObject* inner = nullptr;
        HRESULT hr = m_FastStorage->EnumObjects(query, &inner);
        if (FAILED(hr)) {
            if (inner) inner->Release();
            return hr;
        }
        if (!inner) return E_FAIL;
        void* neo = nullptr;
        if (FAILED(inner->QueryInterface(CLSID_vlsNeoEnumObject, &neo)) || !neo) {
            inner->Release();
            return E_FAIL;
        }
        // The void pointer is first read as IvlsEnumObjectBiDirectional and then cast down, so
        // that the compiler can adjust the address. A direct cast to the class could give a wrong
        // pointer where the base does not lie at its start.
        auto* source = static_cast<CvlsNeoEnumObject*>(static_cast<IvlsEnumObjectBiDirectional*>(neo));
        CvlsNeoEnumExternalObject* external = nullptr;
        HRESULT made = S_OK;
        // Exceptions are caught here so that the two releases below still run. Any exception ends
        // as a null external and is reported as out of memory.
        try {
            external = qo::zor::NewNoThrow<CvlsNeoEnumExternalObject>(
                vls_config::kPtEnumObjects, *source, static_cast<CvlsInternalToExternal*>(this),
                static_cast<IvlsConfiguration3*>(this));
        } catch (...) {
            external = nullptr;
        }
        // Two references are held at this point, one from the QueryInterface and one from
        // EnumObjects. Both go back whether or not the wrapper was made.
        source->Release();
        inner->Release();
        if (!external) made = qo::zor::OutOfMemory(kSigEnumObjects);
        if (FAILED(made)) return made;
        *objects = external;
        return hr;
    });
}

// ---- value getters ----------------------------------------------------------

namespace {

// Reads the value from the object that GetObject hands out, not from the storage's own, so a class
// with an object expert is read through its smart object. Each call costs a full lookup and a
// wrapper.
template <class Get>
HRESULT ValueOf(CvlsCfgConfiguration* self, vlsID id, Get&& get) {
    IvlsObject* object = nullptr;
    HRESULT hr = static_cast<IvlsConfiguration3*>(self)->GetObject(id, &object);
    if (FAILED(hr)) return hr;
    // GetObject can answer a success code other than S_OK with no object; there is nothing to read
    // then.
    if (!object) return E_FAIL;
    hr = get(object);
    object->Release();
    return hr;
}

}  // namespace

HRESULT CvlsCfgConfiguration::GetObjectI32Value(vlsID id, vlsAttributeID attribute, LONG* value) {
    return ValueOf(this, id, [&](IvlsObject* o) { return o->GetI32(attribute, value); });
}
HRESULT CvlsCfgConfiguration::GetObjectU32Value(vlsID id, vlsAttributeID attribute, ULONG* value) {
    return ValueOf(this, id, [&](IvlsObject* o) { return o->GetU32(attribute, value); });
}
HRESULT CvlsCfgConfiguration::GetObjectF64Value(vlsID id, vlsAttributeID attribute, double* value) {
    return ValueOf(this, id, [&](IvlsObject* o) { return o->GetF64(attribute, value); });
}
HRESULT CvlsCfgConfiguration::GetObjectStringValue(vlsID id, vlsAttributeID attribute, WCHAR** value) {
    return ValueOf(this, id, [&](IvlsObject* o) { return o->GetString(attribute, value); });
}
HRESULT CvlsCfgConfiguration::GetObjectGuidValue(vlsID id, vlsAttributeID attribute, vlsID* value) {
    return ValueOf(this, id, [&](IvlsObject* o) { return o->GetGuid(attribute, value); });
}
HRESULT CvlsCfgConfiguration::GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) {
    return ValueOf(this, id, [&](IvlsObject* o) { return o->GetReference(attribute, value); });
}

// ---- GetObjects ---------------------------------------------------------------

HRESULT CvlsCfgConfiguration::GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) {
    // The zero count is tested before ids, so a null ids with count 0 answers S_FALSE, not
    // E_POINTER.
    if (!m_Storage) return E_FAIL;
    if (!objects) return E_POINTER;
    if (count == 0) return S_FALSE;
    if (!ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        hr = static_cast<IvlsConfiguration3*>(this)->GetObject(ids[i], &objects[i]);
        if (FAILED(hr)) {
            // Counts down from the failed entry to 0. With i = 2, k takes 2, 1 and 0; testing
            // before decrementing keeps the unsigned k from wrapping. Entries after i are left
            // untouched.
            for (ULONG k = i + 1; k-- > 0;) {
                if (objects[k]) objects[k]->Release();
                objects[k] = nullptr;
            }
            return hr;
        }
    }
    return hr;
}

// Unlike the overload without classes, this one keeps what it found: each failed slot is null and
// the others stay valid. Without a fast storage every lookup answers E_FAIL, and so does the whole
// call.
HRESULT CvlsCfgConfiguration::GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) {
    if (!ids || !classIDs || !objects) return E_POINTER;
    if (count == 0) return S_OK;
    ULONG failed = 0;
    HRESULT last = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        last = GetObject(ids[i], classIDs[i], &objects[i]);
        if (FAILED(last)) ++failed;
    }
    if (failed == 0) return S_OK;
    // With three ids, one failure gives S_FALSE and three failures give the last error. Callers
    // that get S_FALSE must test each slot.
    return failed == count ? last : S_FALSE;
}
