#include "vlsObject.h"

#include <utility>

#include "qo/zor/Check.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsClass.h"
#include "vlsEnumAttributeID.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"
#include "vlsValue.h"

namespace {

// The kit allocates with the throwing functions: the methods that read or
// write record values turn its std::bad_alloc into the report and
// E_OUTOFMEMORY.
constexpr char kSigGetString[] = "virtual HRESULT CvlsNeoObject::GetString(vlsAttributeID, wchar_t**)";
constexpr char kSigSetString[] = "virtual HRESULT CvlsNeoObject::SetString(vlsAttributeID, const wchar_t*)";
constexpr char kSigSetScalar[] = "HRESULT CvlsNeoObject::SetScalar(vlsAttributeID, u8, T)";
constexpr char kSigSetGuid[] = "virtual HRESULT CvlsNeoObject::SetGuid(vlsAttributeID, GUID)";
constexpr char kSigRevert[] = "virtual HRESULT CvlsNeoObject::Revert()";

}  // namespace

// ---- Construction and lifetime ---------------------------------------------------

CvlsNeoObject::CvlsNeoObject(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record)
    : m_Record(std::move(record)), m_RefCount(1), m_Storage(&storage) {
    Register();
}

CvlsNeoObject::CvlsNeoObject(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record, const GUID& id)
    : m_Record(std::move(record)), m_RefCount(1), m_Storage(&storage) {
    Register();
    DBGuardLock lock;
    m_Record->setValue(kOwnGuidTag, kGuidDataType, &id);
}

void CvlsNeoObject::Register() {
    DBGuardLock lock;
    m_Registered = m_Storage->AddOutboundObject(this);
}

CvlsNeoObject::~CvlsNeoObject() {
    // Release runs this under g_DBGuard; the lock is recursive, so a wrapper
    // deleted by another path is still safe.
    DBGuardLock lock;
    m_Storage->RemoveOutboundObject(this);
    if (m_Class) {
        m_Class->Release();
        m_Class = nullptr;
    }
    m_Record.assign(nullptr);
}

HRESULT CvlsNeoObject::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    void* p = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsObject || iid == IID_IvlsObject2)
        p = static_cast<IvlsObjectWithNeoID*>(this);
    else if (iid == IID_IvlsRootObject)
        p = static_cast<IvlsRootObject*>(this);
    else if (iid == IID_IvlsFastObject || iid == IID_IvlsFastObject2)
        p = static_cast<IvlsFastObject2*>(this);
    else if (iid == IID_IvlsPersistStream)
        p = static_cast<IvlsPersistStream*>(this);
    else if (iid == CLSID_vlsNeoObject || iid == IID_IvlsObjectWithNeoID)
        p = static_cast<IvlsObjectWithNeoID*>(this);
    else if (iid == IID_IvlsObject3)
        p = static_cast<IvlsObject3*>(this);
    if (!p) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *out = p;
    return S_OK;
}

ULONG CvlsNeoObject::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoObject::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) {
        DBGuardLock lock;
        delete this;
    }
    return static_cast<ULONG>(n);
}

// ---- Identity and class -------------------------------------------------------------

HRESULT CvlsNeoObject::GetID(GUID* id) {
    if (!id) return E_POINTER;
    return GetGuid(kOwnGuidTag, id);
}

HRESULT CvlsNeoObject::GetNeoID(LONG* id) {
    if (!id) return E_POINTER;
    *id = m_Record->getID();
    return S_OK;
}

HRESULT CvlsNeoObject::InternalGetClass(CvlsNeoClass** cls) {
    VLS_ASSERT(cls);
    DBGuardLock lock;
    return InternalGetClassLocked(cls);
}

HRESULT CvlsNeoObject::InternalGetClassLocked(CvlsNeoClass** cls) {
    if (m_Class) {
        *cls = m_Class;
        return S_OK;
    }
    // The class GUID comes from the record only: falling back to the class
    // for it would ask for the very class being looked up.
    GUID classID = GUID_NULL;
    if (!m_Record->getValue(kClassGuidTag, kGuidDataType, &classID)) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsNeoClass* found = nullptr;
    HRESULT hr = m_Storage->InternalGetClass(classID, &found);
    if (FAILED(hr)) return hr;
    if (VLS_NEVER(found == nullptr)) return E_UNEXPECTED;
    m_Class = found;
    *cls = found;
    return hr;
}

HRESULT CvlsNeoObject::GetClass(IvlsClass** cls) {
    if (!cls) return E_POINTER;
    DBGuardLock lock;
    CvlsNeoClass* view = nullptr;
    HRESULT hr = InternalGetClass(&view);
    if (FAILED(hr)) {
        *cls = nullptr;
        return hr;
    }
    view->AddRef();
    *cls = view;
    return hr;
}

HRESULT CvlsNeoObject::IsType(ULONG count, GUID* types, LONG* index) {
    DBGuardLock lock;
    CvlsNeoClass* view = nullptr;
    HRESULT hr = InternalGetClass(&view);
    if (FAILED(hr)) return hr;
    return view->IsType(count, types, index);
}

HRESULT CvlsNeoObject::GetStorage(IvlsStorage** storage) {
    if (!storage) return E_POINTER;
    return m_Storage->QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage));
}

// ---- Trivial operations ---------------------------------------------------------------

HRESULT CvlsNeoObject::Check(IvlsError** error) {
    if (error) *error = nullptr;
    return S_OK;
}

HRESULT CvlsNeoObject::Commit(IvlsError** error) {
    if (error) *error = nullptr;
    return S_OK;
}

HRESULT CvlsNeoObject::Revert() {
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigRevert, [&] {
        return m_Record->revert(m_Storage->GetNeoDatabase()) ? S_OK : E_FAIL;
    });
}

HRESULT CvlsNeoObject::GetAccess(ULONG* access) {
    if (!access) return E_POINTER;
    *access = 0;
    return S_OK;
}

HRESULT CvlsNeoObject::SetAccess(ULONG) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::Load(IvlsInputStream*) { return E_NOTIMPL; }

// Blob contents change through the blob object only.
HRESULT CvlsNeoObject::SetBlob(vlsAttributeID, IvlsBlob* blob) { return blob ? E_FAIL : E_POINTER; }

HRESULT CvlsNeoObject::GetReference(vlsAttributeID, GUID, IvlsObject** target) {
    if (target) *target = nullptr;
    return E_NOTIMPL;
}

HRESULT CvlsNeoObject::SetRoot(int32_t root) {
    DBGuardLock lock;
    m_IsRoot = root != 0;
    return S_OK;
}

HRESULT CvlsNeoObject::IsRoot() {
    DBGuardLock lock;
    return m_IsRoot ? S_OK : S_FALSE;
}

// ---- Getters with class fallback --------------------------------------------------------
//
// The record answers first; when it does not hold the member, the class
// view answers from the class record (the default) or with
// VLS_E_ATTRIBUTE_UNREADABLE. The *Locked forms run under the caller's hold
// of g_DBGuard, so a setter reads the current value without taking it again.

template <class T>
HRESULT CvlsNeoObject::ReadLocked(vlsAttributeID id, uint8_t dataType, T* value) {
    if (m_Record->getValue(id, dataType, value)) return S_OK;
    CvlsNeoClass* view = nullptr;
    const HRESULT hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    return view->ReadDefault(id, dataType, value);
}

HRESULT CvlsNeoObject::ReadGuidLocked(vlsAttributeID id, GUID* value) {
    // Read into a zeroed local: the caller's GUID changes only on success.
    GUID read = GUID_NULL;
    if (m_Record->getValue(id, kGuidDataType, &read)) {
        *value = read;
        return S_OK;
    }
    // The class record's own GUID is the class's identity, no default of its
    // objects: an object record without one has no identity.
    if (id == kOwnGuidTag) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsNeoClass* view = nullptr;
    const HRESULT hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    return view->ReadDefaultGuid(id, value);
}

HRESULT CvlsNeoObject::ReadStringLocked(vlsAttributeID id, WCHAR** value) {
    bool held = false;
    HRESULT hr = ReadStringMember(m_Record.get(), id, value, &held);
    if (held) return hr;
    CvlsNeoClass* view = nullptr;
    hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    return view->ReadDefaultString(id, value);
}

HRESULT CvlsNeoObject::GetI32(vlsAttributeID id, LONG* value) {
    if (!value) return E_POINTER;
    *value = 0;
    DBGuardLock lock;
    return ReadLocked(id, kI32DataType, value);
}

HRESULT CvlsNeoObject::GetU32(vlsAttributeID id, ULONG* value) {
    if (!value) return E_POINTER;
    *value = 0;
    DBGuardLock lock;
    return ReadLocked(id, kU32DataType, value);
}

HRESULT CvlsNeoObject::GetF64(vlsAttributeID id, double* value) {
    if (!value) return E_POINTER;
    *value = 0.0;
    DBGuardLock lock;
    return ReadLocked(id, kF64DataType, value);
}

HRESULT CvlsNeoObject::GetGuid(vlsAttributeID id, GUID* value) {
    if (!value) return E_POINTER;
    DBGuardLock lock;
    return ReadGuidLocked(id, value);
}

HRESULT CvlsNeoObject::GetString(vlsAttributeID id, WCHAR** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigGetString, [&] { return ReadStringLocked(id, value); });
}

// ---- Setters ------------------------------------------------------------------------------
//
// The current value (the class default counts) is the old value; a value
// that cannot be read stops the write, except for GUIDs. The record takes
// the new value, then the change entry gets both; when the entry fails, the
// record gets the old value back, so no write goes unrecorded. A record
// without an own value gets none back, not the default as its own.

HRESULT CvlsNeoObject::WriteAndRecord(vlsAttributeID id, uint8_t dataType, const void* newBuffer,
                                      const void* oldBuffer, const vlsValue* oldValue, const vlsValue* newValue) {
    const bool held = m_Record->holds(id);
    if (!m_Record->setValue(id, dataType, newBuffer)) return VLS_E_ATTRIBUTE_UNREADABLE;
    HRESULT hr = E_OUTOFMEMORY;
    try {
        hr = m_Storage->RecordAttributeChange(this, id, oldValue, newValue);
    } catch (const std::bad_alloc&) {
        qo::zor::ReportFatalOutOfMemory(kSigSetScalar);
    }
    if (FAILED(hr)) {
        // No write goes unrecorded: the old value goes back whatever the
        // recording threw.
        if (held)
            m_Record->setValue(id, dataType, oldBuffer);
        else
            m_Record->forget(id);
        return hr;
    }
    return S_OK;
}

template <class T>
HRESULT CvlsNeoObject::SetScalar(vlsAttributeID id, uint8_t dataType, T value) {
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigSetScalar, [&] {
        T old = 0;
        if (FAILED(ReadLocked(id, dataType, &old))) return VLS_E_ATTRIBUTE_UNREADABLE;
        CvlsValue oldValue, newValue;
        HRESULT hr = oldValue.InternalSet(old);
        if (SUCCEEDED(hr)) hr = newValue.InternalSet(value);
        if (FAILED(hr)) return hr;
        return WriteAndRecord(id, dataType, &value, &old, oldValue, newValue);
    });
}

HRESULT CvlsNeoObject::SetI32(vlsAttributeID id, LONG value) { return SetScalar(id, kI32DataType, value); }
HRESULT CvlsNeoObject::SetU32(vlsAttributeID id, ULONG value) { return SetScalar(id, kU32DataType, value); }
HRESULT CvlsNeoObject::SetF64(vlsAttributeID id, double value) { return SetScalar(id, kF64DataType, value); }

HRESULT CvlsNeoObject::SetString(vlsAttributeID id, const WCHAR* value) {
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigSetString, [&] {
        ENeoBlob newBlob(nullptr, false);
        if (!BuildStringBlob(value, newBlob)) return E_INVALIDARG;
        WCHAR* current = nullptr;
        if (FAILED(ReadStringLocked(id, &current))) return VLS_E_ATTRIBUTE_UNREADABLE;
        struct Current {
            WCHAR*& p;
            ~Current() { vlsFreeString(p); }
        } held{current};
        CvlsValue oldValue, newValue;
        HRESULT hr = oldValue.InternalSet(static_cast<const WCHAR*>(current));
        ENeoBlob oldBlob(nullptr, false);
        if (SUCCEEDED(hr) && !BuildStringBlob(current, oldBlob)) hr = E_INVALIDARG;
        if (SUCCEEDED(hr)) hr = newValue.InternalSet(value);
        if (FAILED(hr)) return hr;
        return WriteAndRecord(id, kStringDataType, &newBlob, &oldBlob, oldValue, newValue);
    });
}

HRESULT CvlsNeoObject::SetGuid(vlsAttributeID id, GUID value) {
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigSetGuid, [&] {
        GUID old = GUID_NULL;
        // An unreadable current value does not stop the write; GUID_NULL is
        // recorded as the old value.
        if (FAILED(ReadGuidLocked(id, &old))) old = GUID_NULL;
        CvlsValue oldValue, newValue;
        HRESULT hr = oldValue.InternalSet(&old);
        if (SUCCEEDED(hr)) hr = newValue.InternalSet(&value);
        if (FAILED(hr)) return hr;
        return WriteAndRecord(id, kGuidDataType, &value, &old, oldValue, newValue);
    });
}

// ---- Attribute enumeration ------------------------------------------------------------------------

HRESULT CvlsNeoObject::EnumAttributes(IvlsEnumAttributeID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    DBGuardLock lock;
    // The object's attributes leave out members that are never saved.
    CNeoMetaClassBase* meta = m_Record->getMetaClass();
    CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
    CvlsNeoEnumAttributeID* e = qo::zor::NewNoThrow<CvlsNeoEnumAttributeID>(
        "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1759", members, members ? members->getFirst() : nullptr, true,
        meta);
    if (!e) return qo::zor::OutOfMemory("HRESULT CvlsNeoObject::InternalEnumAttributes(CvlsNeoEnumAttributeID**)");
    *ids = e;
    return S_OK;
}
