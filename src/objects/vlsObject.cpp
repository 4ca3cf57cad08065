#include "vlsObject.h"

#include "qo/zor/Check.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"
#include "vlsValue.h"

// ---- Construction and lifetime ---------------------------------------------------

CvlsNeoObject::CvlsNeoObject(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record)
    : m_RefCount(1), m_Storage(&storage), m_Record(record) {
    Register();
}

CvlsNeoObject::CvlsNeoObject(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record, const GUID& id)
    : m_RefCount(1), m_Storage(&storage), m_Record(record) {
    Register();
    DBGuardLock lock;
    m_Record->setValue(kOwnGuidTag, kGuidDataType, &id);
}

void CvlsNeoObject::Register() {
    DBGuardLock lock;
    static_cast<void>(m_Storage->AddOutboundObject(this));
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
    if (m_Class) {
        *cls = m_Class;
        return S_OK;
    }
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
    return m_Record->revert(m_Storage->GetNeoDatabase()) ? S_OK : E_FAIL;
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

HRESULT CvlsNeoObject::GetReference(vlsAttributeID, GUID, IvlsObject**) { return E_NOTIMPL; }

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

namespace {

// The record's answer, or the class view's for the same attribute.
template <class T, class ClassRead>
HRESULT ReadWithFallback(CvlsNeoObject& self, CNeoPersist* record, vlsAttributeID id, uint8_t dataType, T* value,
                         ClassRead classRead) {
    DBGuardLock lock;
    if (record->getValue(id, dataType, value)) return S_OK;
    CvlsNeoClass* view = nullptr;
    HRESULT hr = self.InternalGetClass(&view);
    if (FAILED(hr)) return hr;
    return classRead(view);
}

}  // namespace

HRESULT CvlsNeoObject::GetI32(vlsAttributeID id, LONG* value) {
    if (!value) return E_POINTER;
    *value = 0;
    return ReadWithFallback(*this, m_Record.get(), id, kI32DataType, value,
                            [&](CvlsNeoClass* c) { return c->GetI32(id, value); });
}

HRESULT CvlsNeoObject::GetU32(vlsAttributeID id, ULONG* value) {
    if (!value) return E_POINTER;
    *value = 0;
    return ReadWithFallback(*this, m_Record.get(), id, kU32DataType, value,
                            [&](CvlsNeoClass* c) { return c->GetU32(id, value); });
}

HRESULT CvlsNeoObject::GetF64(vlsAttributeID id, double* value) {
    if (!value) return E_POINTER;
    *value = 0.0;
    return ReadWithFallback(*this, m_Record.get(), id, kF64DataType, value,
                            [&](CvlsNeoClass* c) { return c->GetF64(id, value); });
}

HRESULT CvlsNeoObject::GetGuid(vlsAttributeID id, GUID* value) {
    if (!value) return E_POINTER;
    DBGuardLock lock;
    // Read into a zeroed local: the caller's GUID changes only on success.
    GUID read = GUID_NULL;
    if (m_Record->getValue(id, kGuidDataType, &read)) {
        *value = read;
        return S_OK;
    }
    CvlsNeoClass* view = nullptr;
    HRESULT hr = InternalGetClass(&view);
    if (FAILED(hr)) return hr;
    return view->GetGuid(id, value);
}

HRESULT CvlsNeoObject::GetString(vlsAttributeID id, WCHAR** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    DBGuardLock lock;
    bool held = false;
    HRESULT hr = ReadStringMember(m_Record.get(), id, value, &held);
    if (held) return hr;
    CvlsNeoClass* view = nullptr;
    hr = InternalGetClass(&view);
    if (FAILED(hr)) return hr;
    return view->GetString(id, value);
}

// ---- Setters ------------------------------------------------------------------------------

HRESULT CvlsNeoObject::WriteAndRecord(vlsAttributeID id, uint8_t dataType, const void* newBuffer,
                                      const void* oldBuffer, const vlsValue* oldValue, const vlsValue* newValue) {
    if (!m_Record->setValue(id, dataType, newBuffer)) return VLS_E_ATTRIBUTE_UNREADABLE;
    const HRESULT hr = m_Storage->RecordAttributeChange(this, id, oldValue, newValue);
    if (FAILED(hr)) {
        // A change that cannot be recorded would be missed by revert and by
        // observers: the write is taken back.
        m_Record->setValue(id, dataType, oldBuffer);
        return hr;
    }
    return S_OK;
}

namespace {

template <class T>
HRESULT ScalarValues(T oldValue, T newValue, CvlsValue& oldHolder, CvlsValue& newHolder) {
    HRESULT hr = oldHolder.InternalSet(oldValue);
    if (SUCCEEDED(hr)) hr = newHolder.InternalSet(newValue);
    return hr;
}

}  // namespace

HRESULT CvlsNeoObject::SetI32(vlsAttributeID id, LONG value) {
    DBGuardLock lock;
    LONG old = 0;
    if (FAILED(GetI32(id, &old))) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsValue oldValue, newValue;
    HRESULT hr = ScalarValues(old, value, oldValue, newValue);
    if (FAILED(hr)) return hr;
    return WriteAndRecord(id, kI32DataType, &value, &old, oldValue, newValue);
}

HRESULT CvlsNeoObject::SetU32(vlsAttributeID id, ULONG value) {
    DBGuardLock lock;
    ULONG old = 0;
    if (FAILED(GetU32(id, &old))) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsValue oldValue, newValue;
    HRESULT hr = ScalarValues(old, value, oldValue, newValue);
    if (FAILED(hr)) return hr;
    return WriteAndRecord(id, kU32DataType, &value, &old, oldValue, newValue);
}

HRESULT CvlsNeoObject::SetF64(vlsAttributeID id, double value) {
    DBGuardLock lock;
    double old = 0.0;
    if (FAILED(GetF64(id, &old))) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsValue oldValue, newValue;
    HRESULT hr = ScalarValues(old, value, oldValue, newValue);
    if (FAILED(hr)) return hr;
    return WriteAndRecord(id, kF64DataType, &value, &old, oldValue, newValue);
}

HRESULT CvlsNeoObject::SetString(vlsAttributeID id, const WCHAR* value) {
    ENeoBlob newBlob(nullptr, false);
    if (!BuildStringBlob(value, newBlob)) return E_INVALIDARG;
    DBGuardLock lock;
    WCHAR* current = nullptr;
    if (FAILED(GetString(id, &current))) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsValue oldValue, newValue;
    HRESULT hr = oldValue.InternalSet(static_cast<const WCHAR*>(current));
    ENeoBlob oldBlob(nullptr, false);
    if (SUCCEEDED(hr) && !BuildStringBlob(current, oldBlob)) hr = E_INVALIDARG;
    vlsFreeString(current);
    if (SUCCEEDED(hr)) hr = newValue.InternalSet(value);
    if (FAILED(hr)) return hr;
    return WriteAndRecord(id, kStringDataType, &newBlob, &oldBlob, oldValue, newValue);
}

HRESULT CvlsNeoObject::SetGuid(vlsAttributeID id, GUID value) {
    DBGuardLock lock;
    GUID old = GUID_NULL;
    // An unreadable current value does not stop the write; GUID_NULL is
    // recorded as the old value.
    if (FAILED(GetGuid(id, &old))) old = GUID_NULL;
    CvlsValue oldValue, newValue;
    HRESULT hr = oldValue.InternalSet(&old);
    if (SUCCEEDED(hr)) hr = newValue.InternalSet(&value);
    if (SUCCEEDED(hr) && (!oldValue.value().guid || !newValue.value().guid)) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    return WriteAndRecord(id, kGuidDataType, &value, &old, oldValue, newValue);
}

// ---- Left for the array, reference, enumeration, clone and save work -------------------------

HRESULT CvlsNeoObject::EnumAttributes(IvlsEnumAttributeID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    return E_NOTIMPL;  // TODO: attribute-ID enumerators
}

HRESULT CvlsNeoObject::GetBlob(vlsAttributeID, IvlsBlob** blob) {
    if (!blob) return E_POINTER;
    *blob = nullptr;
    return E_NOTIMPL;  // TODO: blob objects
}

// TODO: references, arrays and the array-in-blob encoding.
HRESULT CvlsNeoObject::SetReference(vlsAttributeID, IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::SetI32Array(vlsAttributeID, ULONG, LONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::SetU32Array(vlsAttributeID, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::SetF64Array(vlsAttributeID, ULONG, double*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::SetGuidArray(vlsAttributeID, ULONG, GUID*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::SetStringArray(vlsAttributeID, ULONG, WCHAR**) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::SetReferenceArray(vlsAttributeID, ULONG, IvlsObject**) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetReference(vlsAttributeID, IvlsObject** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    return E_NOTIMPL;
}
HRESULT CvlsNeoObject::GetI32Array(vlsAttributeID, ULONG, LONG*, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetU32Array(vlsAttributeID, ULONG, ULONG*, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetF64Array(vlsAttributeID, ULONG, double*, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetGuidArray(vlsAttributeID, ULONG, GUID*, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetStringArray(vlsAttributeID, ULONG, WCHAR**, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID, ULONG, IvlsObject**, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::AddToReferenceArray(vlsAttributeID, IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::RemoveFromReferenceArray(vlsAttributeID, IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    return E_NOTIMPL;
}
HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID, ULONG, GUID, IvlsObject**, ULONG*) { return E_NOTIMPL; }
HRESULT CvlsNeoObject::GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, GUID, IvlsEnumID** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    return E_NOTIMPL;
}

// TODO: clones and the save stream.
HRESULT CvlsNeoObject::Clone(int32_t, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return E_NOTIMPL;
}
HRESULT CvlsNeoObject::Clone2(int32_t, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return E_NOTIMPL;
}
HRESULT CvlsNeoObject::Clone3(int32_t, int32_t, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return E_NOTIMPL;
}
HRESULT CvlsNeoObject::Save(IvlsOutputStream*) { return E_NOTIMPL; }
