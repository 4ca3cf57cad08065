// The stored object's array attributes and blob objects.
//
// Every array lies in one blob member of the record (vlsArray.h). A read the
// record cannot answer falls back to the class record's default; a write
// changes the record in place, then reports the old and the new array to the
// change entry; when the entry fails the old array is written back, so the
// record and the change list agree.
#include <memory>
#include <type_traits>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsArray.h"
#include "vlsBlob.h"
#include "vlsClass.h"
#include "vlsObject.h"
#include "vlsValue.h"

namespace {

// The kPt strings name an allocation point and kSigGetBlob the method to report. SetArray and
// GetBlob hand them to the qo::zor allocation helpers, so each has to stay with the call it is
// passed to.
constexpr char kPtSetArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject.h\"280";
constexpr char kPtGetBlob[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"719";
constexpr char kSigGetBlob[] = "virtual HRESULT CvlsNeoObject::GetBlob(vlsAttributeID, IvlsBlob**)";

// The signature is picked at compile time and passed to OutOfMemory when SetArray cannot allocate.
// The final branch takes whatever type the tests before it did not match, so a new element type
// would be reported as the wchar_t* form until it gets a branch of its own.
template <class V>
constexpr const char* SetArraySignature() {
    if constexpr (std::is_same_v<V, LONG>)
        return "HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = i32]";
    else if constexpr (std::is_same_v<V, ULONG>)
        return "HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = u32]";
    else if constexpr (std::is_same_v<V, double>)
        return "HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = f64]";
    else if constexpr (std::is_same_v<V, GUID>)
        return "HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = GUID]";
    else
        return "HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = wchar_t*]";
}

template <class V>
constexpr vlsAttributeType ArrayType() {
    if constexpr (std::is_same_v<V, WCHAR*>)
        return vlsStringArrayType;
    else
        return vlsArrayTraits<V>::kType;
}

// String arrays hold pointers to separately allocated blocks, while the other element types are
// plain fixed-size values. This flag selects the code for counting, copying, packing and freeing.
// It matches WCHAR* exactly, so const WCHAR* would take the fixed-size path.
template <class V>
constexpr bool kIsStrings = std::is_same_v<V, WCHAR*>;

// Element count of the array a blob holds.
template <class V>
ULONG StoredCount(const ENeoBlob& blob) {
    if constexpr (kIsStrings<V>)
        return vlsBlobStringCount(blob);
    else
        return vlsBlobElementCount<V>(blob);
}

// At most `capacity` (> 0) elements of the blob into `values`; strings as new
// blocks.
template <class V>
HRESULT CopyOut(ENeoBlob& blob, ULONG capacity, V* values, ULONG* copied) {
    if constexpr (kIsStrings<V>) {
        // The string form can fail where the fixed-size form returns S_OK, so callers have to test
        // the result before they use *copied.
        return vlsBlobToArray<WCHAR*>(blob, capacity, values, *copied);
    } else {
        *copied = vlsBlobCopyElements(blob, capacity, values);
        return S_OK;
    }
}

// The blob contents of `count` elements.
template <class V>
HRESULT Pack(ENeoBlob& blob, ULONG count, V* values) {
    // An empty array is packed by leaving the blob as it came in. SetArray passes a newly made
    // empty one, which then stores an array without elements.
    if (count == 0) return S_OK;
    if constexpr (kIsStrings<V>) {
        return vlsBlobFromArray<WCHAR*>(blob, count, values);
    } else {
        // The byte length is narrowed to 32 bits here, which is why SetArray tests a new count
        // with vlsArrayBytesFit beforehand. Three doubles give 3 * 8 = 24 bytes.
        blob.createBlob(values, static_cast<uint32_t>(count * sizeof(V)), false);
        return S_OK;
    }
}

// The copy of the current elements a setter keeps for the change record.
template <class V>
struct OldElements {
    std::unique_ptr<V[]> elements;
    // Stays 0 until the copy has succeeded, so the destructor frees just the strings that were
    // copied and does not touch unfilled slots.
    ULONG count = 0;
    // This body runs before the elements member is destroyed, so the strings are freed while the
    // array that points to them still exists.
    ~OldElements() {
        if constexpr (kIsStrings<V>)
            for (ULONG i = 0; i < count; ++i) vlsFreeString(elements[i]);
    }
};

}  // namespace

// ---- Class defaults ------------------------------------------------------------------

template <class V>
HRESULT CvlsNeoObject::GetArrayCount(vlsAttributeID id, ULONG, ULONG* count) {
    // ReadArray and SetArray call in here with the lock already held, so the lock has to stay
    // re-enterable on one thread.
    DBGuardLock lock;
    CvlsNeoClass* view = nullptr;
    const HRESULT hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    if (!count) return E_POINTER;
    ENeoBlob* blob = vlsHeldBlob(view->GetRecord(), id);
    if (!blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    *count = StoredCount<V>(*blob);
    return S_OK;
}

template <class V>
HRESULT CvlsNeoObject::GetArray(vlsAttributeID id, ULONG capacity, V* values, ULONG* count) {
    DBGuardLock lock;
    CvlsNeoClass* view = nullptr;
    HRESULT hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    // The class default asks for the count pointer also when elements are
    // wanted.
    if (!count) return E_POINTER;
    if (capacity > 0 && !values) return E_POINTER;
    ENeoBlob* blob = vlsHeldBlob(view->GetRecord(), id);
    if (!blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    if (capacity == 0) {
        *count = StoredCount<V>(*blob);
        return S_OK;
    }
    // The number goes through a local so that *count keeps its earlier value when the copy fails.
    ULONG copied = 0;
    hr = CopyOut(*blob, capacity, values, &copied);
    if (FAILED(hr)) return hr;
    *count = copied;
    return S_OK;
}

// ---- Getters -------------------------------------------------------------------------

template <class V>
HRESULT CvlsNeoObject::ReadArray(vlsAttributeID id, ULONG capacity, V* values, ULONG* count) {
    // Capacity 0 is a pure size query and needs count. Other capacities need values, and count is
    // then optional as long as the record itself holds the array.
    if (capacity == 0) {
        if (!count) return E_POINTER;
    } else {
        if (!values) return E_POINTER;
        if (count) *count = 0;
    }
    DBGuardLock lock;
    ENeoBlob* blob = vlsHeldBlob(m_Record.get(), id);
    // The class default applies when the record holds no blob at all. A held blob without elements
    // is still the object's own value and stops the fallback.
    if (!blob) return capacity == 0 ? GetArrayCount<V>(id, 0, count) : GetArray<V>(id, capacity, values, count);
    ULONG n = 0;
    if (capacity == 0) {
        n = StoredCount<V>(*blob);
    } else {
        // With 5 elements stored and a capacity of 3, the copy stops after 3 and *count receives
        // 3, not 5. A caller that wants the total asks with capacity 0 first.
        const HRESULT hr = CopyOut(*blob, capacity, values, &n);
        if (FAILED(hr)) return hr;
    }
    if (count) *count = n;
    return S_OK;
}

// V is deduced from the type of values, which is all that tells the typed getters apart.
HRESULT CvlsNeoObject::GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) {
    return ReadArray(id, capacity, values, count);
}
HRESULT CvlsNeoObject::GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) {
    return ReadArray(id, capacity, values, count);
}
HRESULT CvlsNeoObject::GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) {
    return ReadArray(id, capacity, values, count);
}
HRESULT CvlsNeoObject::GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) {
    return ReadArray(id, capacity, values, count);
}
HRESULT CvlsNeoObject::GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) {
    return ReadArray(id, capacity, values, count);
}

// ---- Setters -------------------------------------------------------------------------

template <class V>
HRESULT CvlsNeoObject::SetArray(vlsAttributeID id, ULONG count, V* values) {
    if (count > 0 && !values) return E_POINTER;
    if constexpr (kIsStrings<V>) {
        // One null string refuses the whole array before the lock is taken or the record is
        // touched.
        for (ULONG i = 0; i < count; ++i)
            if (!values[i]) return E_POINTER;
    } else {
        if (!vlsArrayBytesFit(count, sizeof(V))) return E_INVALIDARG;
    }
    DBGuardLock lock;

    // The current array (the class default counts) is the old value.
    ENeoBlob* held = vlsHeldBlob(m_Record.get(), id);
    ULONG current = 0;
    HRESULT hr = S_OK;
    if (held)
        current = StoredCount<V>(*held);
    else
        hr = GetArrayCount<V>(id, 0, &current);
    if (FAILED(hr)) return hr;
    OldElements<V> old;
    if (current > 0) {
        // The old elements are copied out before setValue below, because held points at the
        // record's current blob, which is about to be replaced.
        old.elements.reset(qo::zor::NewArrayNoThrow<V>(kPtSetArray, current));
        if (!old.elements) return qo::zor::OutOfMemory(SetArraySignature<V>());
        ULONG copied = 0;
        hr = held ? CopyOut(*held, current, old.elements.get(), &copied)
                  : GetArray<V>(id, current, old.elements.get(), &copied);
        if (FAILED(hr)) return hr;
        old.count = copied;
    }

    ENeoBlob fresh(nullptr, false);
    hr = Pack(fresh, count, values);
    if (FAILED(hr)) return hr;
    ENeoBlob* freshPointer = &fresh;
    // Up to this line a failure leaves the record untouched. After it, a failure has to put the
    // old array back.
    if (!m_Record->setValue(id, kBlobDataType, &freshPointer)) return VLS_E_ATTRIBUTE_UNREADABLE;

    CvlsValue oldValue, newValue;
    oldValue.InternalSetArray(old.count, old.elements.get());
    newValue.InternalSetArray(count, values);
    hr = m_Storage->RecordAttributeChange(this, id, oldValue, newValue);
    // Both arrays still have owners, old.elements and the caller, so the values let go of them
    // before they are destroyed. The failure path below also needs old.elements again.
    oldValue.Detach();
    newValue.Detach();
    if (FAILED(hr)) {
        ENeoBlob back(nullptr, false);
        if (SUCCEEDED(Pack(back, old.count, old.elements.get()))) {
            ENeoBlob* backPointer = &back;
            m_Record->setValue(id, kBlobDataType, &backPointer);
        }
        // The caller gets the error of the change entry, whatever came of putting the old array
        // back.
        return hr;
    }
    return S_OK;
}

HRESULT CvlsNeoObject::SetI32Array(vlsAttributeID id, ULONG count, LONG* values) { return SetArray(id, count, values); }
HRESULT CvlsNeoObject::SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) {
    return SetArray(id, count, values);
}
HRESULT CvlsNeoObject::SetF64Array(vlsAttributeID id, ULONG count, double* values) {
    return SetArray(id, count, values);
}
HRESULT CvlsNeoObject::SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) {
    return SetArray(id, count, values);
}
HRESULT CvlsNeoObject::SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) {
    return SetArray(id, count, values);
}

// The templates are defined in this source file, so a use in another one, such as
// GetReferenceArrayCount calling GetArrayCount<LONG>, needs an explicit instantiation to link.
template HRESULT CvlsNeoObject::GetArrayCount<LONG>(vlsAttributeID, ULONG, ULONG*);
template HRESULT CvlsNeoObject::GetArray<LONG>(vlsAttributeID, ULONG, LONG*, ULONG*);

// ---- Blob objects --------------------------------------------------------------------

HRESULT CvlsNeoObject::GetBlob(vlsAttributeID id, IvlsBlob** blob) {
    if (!blob) return E_POINTER;
    *blob = nullptr;
    DBGuardLock lock;
    ENeoBlob* own = vlsHeldBlob(m_Record.get(), id);
    // Stays null when the record holds the blob itself. Otherwise it carries this object's record
    // to the new blob object, whose contents then come from the class record.
    CNeoPersist* fallbackRecord = nullptr;
    if (!own) {
        // Over the class default, owned by this object: a write goes into
        // this object's record, never into the class record.
        CvlsNeoClass* view = nullptr;
        const HRESULT hr = InternalGetClassLocked(&view);
        if (FAILED(hr)) return hr;
        own = vlsHeldBlob(view->GetRecord(), id);
        if (!own) return VLS_E_ATTRIBUTE_UNREADABLE;
        fallbackRecord = m_Record.get();
    }
    CvlsNeoBlob* made = nullptr;
    const HRESULT hr = qo::zor::NewOrReport(made, kPtGetBlob, kSigGetBlob, id, own,
                                            static_cast<IvlsObject*>(static_cast<IvlsObjectWithNeoID*>(this)),
                                            m_Storage, fallbackRecord);
    if (FAILED(hr)) return hr;
    *blob = made;
    return S_OK;
}
