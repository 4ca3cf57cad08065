// Attribute values read from and written to objects, through the typed
// getters and setters of IvlsObject. References are resolved through the
// object's storage.
#include <type_traits>

#include "qo/zor/Check.h"
#include "qo/zor/ComPtr.h"
#include "vlsValue.h"
#include "vlsValueCommon.h"

using namespace vls_values;
using qo::zor::ComPtr;

namespace {

// Fault-injection points, one per allocation site. Their texts are fixed:
// tests arm them byte for byte.
constexpr char kPointGetGuid[] = "TestHookNT\"./source/Common/vlsValue\"402";
constexpr char kPointGetBlob[] = "TestHookNT\"./source/Common/vlsValue\"420";
constexpr char kPointGetReference[] = "TestHookNT\"./source/Common/vlsValue\"437";
constexpr char kPointGetArray[] = "TestHookNT\"./source/Common/vlsValue\"462";
constexpr char kPointGetReferenceArray[] = "TestHookNT\"./source/Common/vlsValue\"478";
constexpr char kPointGetReferenceObjects[] = "TestHookNT\"./source/Common/vlsValue\"483";
constexpr char kPointSetReferenceObjects[] = "TestHookNT\"./source/Common/vlsValue\"560";
constexpr char kPointSetNoTempReferenceObjects[] = "TestHookNT\"./source/Common/vlsValue\"633";

// These signatures go into the out-of-memory report, so a failed allocation inside a helper is
// reported under the public function it works for.
constexpr char kSigGet[] = "HRESULT vlsGetValue(IvlsObject*, vlsAttributeID, vlsValue*)";
constexpr char kSigSet[] = "HRESULT vlsSetValue(IvlsObject*, vlsAttributeID, const vlsValue*)";
constexpr char kSigSetNoTemp[] =
    "HRESULT vlsSetValueNoTemporaryChecking(IvlsObject*, vlsAttributeID, const vlsValue*)";

// Nulls the pointer after the release, so a slot that was already released is skipped if it is
// passed again.
template <class T>
void ReleaseIfNotNull(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// Releases the entries only; the block that holds them stays with the caller. Null entries are
// skipped, so a zero-filled block can be passed with its full count even when just part of it was
// filled.
void ReleaseObjects(IvlsObject** objects, uint32_t count) {
    if (!objects) return;
    for (uint32_t i = 0; i < count; ++i) ReleaseIfNotNull(objects[i]);
}

}  // namespace

// Goes from the object to its class and from there to the meta-attribute for the id, returning the
// first failure. Until GetType is reached, the caller's type is left untouched.
HRESULT vlsGetAttributeType(IvlsObject* object, vlsAttributeID id, vlsAttributeType* type) {
    if (!object || !type) return E_POINTER;
    ComPtr<IvlsClass> cls;
    HRESULT hr = object->GetClass(cls.put());
    if (FAILED(hr)) return hr;
    VLS_REQUIRE(cls);
    ComPtr<IvlsMetaAttribute> meta;
    hr = cls->GetMetaAttribute(id, meta.put());
    cls.reset();
    if (FAILED(hr)) return hr;
    VLS_REQUIRE(meta);
    return meta->GetType(type);
}

namespace {

// Reads an array attribute: the count first, then the elements into a new
// block. The value keeps count 0 and null on every failure.
template <class T>
HRESULT GetArray(IvlsObject* object, vlsAttributeID id, vlsValue* value,
                 HRESULT (IvlsObject::*getter)(vlsAttributeID, ULONG, T*, ULONG*)) {
    ULONG count = 0;
    // Capacity 0 with a null buffer asks only for the number of elements. The second call passes
    // the real capacity and gets back how many were written.
    HRESULT hr = (object->*getter)(id, 0, nullptr, &count);
    if (FAILED(hr) || count == 0) return hr;
    T* block = nullptr;
    // The zero fill is needed for text arrays: the failure path below frees each slot, and one the
    // getter did not write must hold null, not a stray pointer.
    hr = AllocElements(block, kPointGetArray, kSigGet, count, true);
    if (FAILED(hr)) return hr;
    ULONG got = 0;
    hr = (object->*getter)(id, count, block, &got);
    // A got above count would make the value promise elements beyond its block, so it ends as a
    // failure even when the getter succeeded: count 3 with got 4 gives E_FAIL.
    if (FAILED(hr) || got > count) {
        if constexpr (std::is_same_v<T, WCHAR*>)
            for (ULONG i = 0; i < count; ++i) vlsFreeString(block[i]);
        vlsFreeString(block);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The value takes the block over only after the checks have passed. If the second call wrote
    // fewer elements than the first announced, the smaller number is kept.
    value->count = got;
    value->ptr = block;
    if (got == 0) {
        vlsFreeString(block);
        value->ptr = nullptr;
    }
    return hr;
}

// Fetches the referenced objects and keeps only their ids. It needs two blocks: refs, which the
// value ends up owning, and a temporary pointer array whose entries each hold a reference until
// their id has been read.
HRESULT GetReferenceArrayValue(IvlsObject* object, vlsAttributeID id, vlsValue* value) {
    ULONG count = 0;
    HRESULT hr = object->GetReferenceArray(id, 0, nullptr, &count);
    if (FAILED(hr) || count == 0) return hr;
    vlsReference* refs = nullptr;
    hr = AllocElements(refs, kPointGetReferenceArray, kSigGet, count, true);
    if (FAILED(hr)) return hr;
    IvlsObject** objects = nullptr;
    hr = AllocElements(objects, kPointGetReferenceObjects, kSigGet, count, true);
    if (FAILED(hr)) {
        // The value does not own refs yet, so vlsClearValue could not free it later.
        vlsFreeString(refs);
        return hr;
    }
    ULONG got = 0;
    hr = object->GetReferenceArray(id, count, objects, &got);
    if (FAILED(hr) || got > count) {
        // Uses count and not got, since got may be unset or too large here. The zero fill
        // guarantees that slots without an object are null.
        ReleaseObjects(objects, count);
        vlsFreeString(objects);
        vlsFreeString(refs);
        return FAILED(hr) ? hr : E_FAIL;
    }
    for (ULONG i = 0; i < got; ++i) {
        if (!objects[i]) continue;  // an empty entry: the null GUID, word 0
        // Only the id is filled in; the rest of the record stays zero from the allocation.
        objects[i]->GetID(&refs[i].id);
        ReleaseIfNotNull(objects[i]);
    }
    vlsFreeString(objects);
    value->count = got;
    value->refArray = refs;
    if (got == 0) {
        vlsFreeString(refs);
        value->refArray = nullptr;
    }
    return hr;
}

}  // namespace

// The value's type selects the branch; a type taken from the schema is stored in the value and
// stays there even if the read then fails. An earlier payload is dropped without being freed, so
// clear a value that owns blocks before reusing it. Leaving the switch by break means a single
// block could not be allocated and leads to the report at the end; the array helpers make that
// report themselves.
HRESULT vlsGetValue(IvlsObject* object, vlsAttributeID id, vlsValue* value) {
    if (!object || !value) return E_POINTER;
    HRESULT hr = S_OK;
    if (value->type == vlsUnspecifiedType) {
        vlsAttributeType type = vlsUnspecifiedType;
        hr = vlsGetAttributeType(object, id, &type);
        if (SUCCEEDED(hr)) value->type = type;
    }
    const uint32_t type = value->type;
    // A failed schema lookup also leaves here: the type is still 0 and hr carries the error. A
    // type above the last one returns S_OK with the payload untouched.
    if (type < vlsI32Type || type > vlsGuidArrayType) return hr;
    // Has to precede the getters, because the early returns below, for empty arrays, empty blobs
    // and failed allocations, rely on count 0 and a null pointer being in place.
    ResetPayload(value);

    switch (type) {
    case vlsI32Type: return object->GetI32(id, &value->i32);
    case vlsU32Type: return object->GetU32(id, &value->u32);
    case vlsF64Type: return object->GetF64(id, &value->f64);
    case vlsStringType: return object->GetString(id, &value->str);
    case vlsGuidType: {
        auto* g = static_cast<GUID*>(AllocBlock(kPointGetGuid, 1, sizeof(GUID), true));
        if (!g) break;
        // Attached before the read, so if the getter fails the value still owns the block and
        // vlsClearValue can free it.
        value->guid = g;
        return object->GetGuid(id, g);
    }
    case vlsBlobType: {
        ComPtr<IvlsBlob> blob;
        hr = object->GetBlob(id, blob.put());
        if (FAILED(hr)) return hr;
        VLS_REQUIRE(blob);
        ULONG size = 0;
        hr = blob->GetBytes(0, nullptr, &size);
        if (FAILED(hr) || size == 0) return hr;
        auto* bytes = static_cast<BYTE*>(AllocBlock(kPointGetBlob, size, 1));
        if (!bytes) break;  // the blob is released on the way out
        ULONG got = 0;
        hr = blob->GetBytes(size, bytes, &got);
        blob.reset();
        // Zero bytes on a successful second read count as an empty blob: the block is freed and
        // the success code returned. More bytes than the block holds gives E_FAIL.
        if (FAILED(hr) || got == 0 || got > size) {
            vlsFreeString(bytes);
            return FAILED(hr) || got == 0 ? hr : E_FAIL;
        }
        value->count = got;
        value->blob = bytes;
        return hr;
    }
    case vlsReferenceType: {
        auto* r = static_cast<vlsReference*>(
            AllocBlock(kPointGetReference, 1, sizeof(vlsReference), true));
        if (!r) break;
        value->ref = r;
        ComPtr<IvlsObject> target;
        hr = object->GetReference(id, target.put());
        // Only S_OK promises a target. With another success code, or a failure, the value keeps
        // its block but holds an empty reference, the null GUID with word 0.
        if (hr == S_OK) {
            VLS_REQUIRE(target);
            target->GetID(&r->id);
        } else {
            *r = vlsReference{};
        }
        return hr;
    }
    case vlsI32ArrayType: return GetArray<LONG>(object, id, value, &IvlsObject::GetI32Array);
    case vlsU32ArrayType: return GetArray<ULONG>(object, id, value, &IvlsObject::GetU32Array);
    case vlsF64ArrayType: return GetArray<double>(object, id, value, &IvlsObject::GetF64Array);
    case vlsStringArrayType:
        return GetArray<WCHAR*>(object, id, value, &IvlsObject::GetStringArray);
    case vlsGuidArrayType: return GetArray<GUID>(object, id, value, &IvlsObject::GetGuidArray);
    case vlsReferenceArrayType: return GetReferenceArrayValue(object, id, value);
    }
    return qo::zor::OutOfMemory(kSigGet);
}

namespace {

// The storage of the object, for resolving references.
HRESULT StorageOf(IvlsObject* object, ComPtr<IvlsStorage>& storage) {
    HRESULT hr = object->GetStorage(storage.put());
    if (FAILED(hr)) return hr;
    VLS_REQUIRE(storage);
    return hr;
}

// A storage that lacks this interface makes the lenient setters fail; they do not fall back to the
// strict lookup.
HRESULT DowngradeFaceOf(IvlsStorage* storage, ComPtr<IvlsStorageForDowngrade>& face) {
    HRESULT hr = storage->QueryInterface(IID_IvlsStorageForDowngrade, face.putVoid());
    if (FAILED(hr)) return hr;
    VLS_REQUIRE(face);
    return hr;
}

// Writes into the blob the object already hands out instead of setting a new one. If that blob
// answers for CLSID_vlsClientBlob, the bytes go through that interface, otherwise through the blob
// itself.
HRESULT SetBlobValue(IvlsObject* object, vlsAttributeID id, const vlsValue& v) {
    ComPtr<IvlsBlob> blob;
    HRESULT hr = object->GetBlob(id, blob.put());
    if (FAILED(hr)) return hr;
    VLS_REQUIRE(blob);
    ComPtr<IvlsBlob> client;
    if (SUCCEEDED(blob->QueryInterface(CLSID_vlsClientBlob, client.putVoid()))) {
        VLS_REQUIRE(client);
        return client->SetBytes(v.count, v.blob);
    }
    return blob->SetBytes(v.count, v.blob);
}

// Resolves the reference-array entries and sets the array. `lenient` drops
// entries that cannot be resolved instead of failing.
HRESULT SetReferenceArrayValue(IvlsObject* object, vlsAttributeID id, const vlsValue& v,
                               bool lenient) {
    // An empty array has nothing to resolve, so it is set without asking for the storage.
    if (v.count == 0) return object->SetReferenceArray(id, 0, nullptr);
    ComPtr<IvlsStorage> storage;
    HRESULT hr = StorageOf(object, storage);
    if (FAILED(hr)) return hr;
    ComPtr<IvlsStorageForDowngrade> down;
    // In strict mode down stays null; the loop touches it only when lenient is set.
    if (lenient && FAILED(hr = DowngradeFaceOf(storage.get(), down))) return hr;
    IvlsObject** objects = nullptr;
    hr = AllocElements(objects,
                       lenient ? kPointSetNoTempReferenceObjects : kPointSetReferenceObjects,
                       lenient ? kSigSetNoTemp : kSigSet, v.count, true);
    if (FAILED(hr)) return hr;
    // n counts the filled slots while i walks the entries, so a dropped entry leaves no gap. With
    // entries A, missing, B the lenient mode sets A, B with n = 2, while the strict mode fails at
    // the second. A null GUID that is not found keeps its place as a null slot in both modes.
    uint32_t n = 0;
    for (uint32_t i = 0; i < v.count; ++i) {
        const GUID& target = v.refArray[i].id;
        ComPtr<IvlsObject> found;
        const HRESULT got = lenient ? down->GetObjectNoTemporaryChecking(target, found.put())
                                    : storage->GetObject(target, found.put());
        if (SUCCEEDED(got)) {
            // detach hands the reference over to the array; otherwise found would release the
            // object at the end of this iteration.
            objects[n++] = found.detach();
        } else if (got == VLS_E_OBJECT_NOT_FOUND && target == GUID_NULL) {
            objects[n++] = nullptr;  // an empty entry
        } else {
            // Lenient drops what cannot be found, never what memory refused.
            if (lenient && got != E_OUTOFMEMORY) continue;
            // Keeping the error in hr skips SetReferenceArray below, so the attribute is not
            // overwritten with the entries resolved so far.
            hr = got;
            break;
        }
    }
    if (SUCCEEDED(hr)) hr = object->SetReferenceArray(id, n, objects);
    // Runs after success and failure alike. After a break, n covers just the slots filled before
    // the failing entry.
    ReleaseObjects(objects, n);
    vlsFreeString(objects);
    return hr;
}

// A missing record or a null GUID clears the reference without a lookup. Otherwise the id is first
// resolved, because SetReference takes an object. Unlike in the array case, lenient drops nothing
// here: a target that cannot be found returns the lookup's error and leaves the attribute as it
// was.
HRESULT SetReferenceValue(IvlsObject* object, vlsAttributeID id, const vlsValue& v, bool lenient) {
    if (!v.ref || v.ref->id == GUID_NULL) return object->SetReference(id, nullptr);
    ComPtr<IvlsStorage> storage;
    HRESULT hr = StorageOf(object, storage);
    if (FAILED(hr)) return hr;
    ComPtr<IvlsObject> target;
    if (lenient) {
        ComPtr<IvlsStorageForDowngrade> down;
        hr = DowngradeFaceOf(storage.get(), down);
        if (SUCCEEDED(hr)) hr = down->GetObjectNoTemporaryChecking(v.ref->id, target.put());
    } else {
        hr = storage->GetObject(v.ref->id, target.put());
    }
    if (SUCCEEDED(hr)) hr = object->SetReference(id, target.get());
    return hr;
}

}  // namespace

// The checks run before the payload is touched: a type outside the range gives E_FAIL, and a count
// of 3 with a null pointer gives E_POINTER. A null GUID pointer is written as GUID_NULL and a null
// text as the empty text. References are resolved with the strict lookup.
HRESULT vlsSetValue(IvlsObject* object, vlsAttributeID id, const vlsValue* value) {
    if (!object || !value) return E_POINTER;
    const vlsValue& v = *value;
    if (v.type < vlsI32Type || v.type > vlsGuidArrayType) return E_FAIL;
    // A count without the elements it promises is refused: writing an empty
    // or partial array instead would lose the caller's data silently.
    if (BrokenPayload(v)) return E_POINTER;
    switch (v.type) {
    case vlsI32Type: return object->SetI32(id, v.i32);
    case vlsU32Type: return object->SetU32(id, v.u32);
    case vlsF64Type: return object->SetF64(id, v.f64);
    case vlsGuidType: return object->SetGuid(id, v.guid ? *v.guid : GUID_NULL);
    case vlsStringType: return object->SetString(id, v.str ? v.str : u"");
    case vlsBlobType: return SetBlobValue(object, id, v);
    case vlsI32ArrayType: return object->SetI32Array(id, v.count, v.i32Array);
    case vlsU32ArrayType: return object->SetU32Array(id, v.count, v.u32Array);
    case vlsF64ArrayType: return object->SetF64Array(id, v.count, v.f64Array);
    case vlsStringArrayType: return object->SetStringArray(id, v.count, v.strArray);
    case vlsGuidArrayType: return object->SetGuidArray(id, v.count, v.guidArray);
    case vlsReferenceType: return SetReferenceValue(object, id, v, false);
    case vlsReferenceArrayType:
        // The marker stands for no array; it cannot be written as one.
        if (v.count == vlsReferenceArrayMarker) return E_INVALIDARG;
        return SetReferenceArrayValue(object, id, v, false);
    }
    return E_FAIL;
}

// Only the two reference types are handled here; other types go to vlsSetValue, which also does
// the range check. The reference array does not pass through there, so its payload and marker
// checks are repeated. A marker with a null pointer does not count as broken and therefore gets
// E_INVALIDARG, not E_POINTER.
HRESULT vlsSetValueNoTemporaryChecking(IvlsObject* object, vlsAttributeID id,
                                       const vlsValue* value) {
    if (!object || !value) return E_POINTER;
    const vlsValue& v = *value;
    if (v.type == vlsReferenceType) return SetReferenceValue(object, id, v, true);
    if (v.type != vlsReferenceArrayType) return vlsSetValue(object, id, value);
    if (BrokenPayload(v)) return E_POINTER;
    if (v.count == vlsReferenceArrayMarker) return E_INVALIDARG;
    return SetReferenceArrayValue(object, id, v, true);
}
