#include "support/FakeObject.h"

#include <algorithm>
#include <cstring>

#include "support/Blocks.h"

namespace support {

// ---- Script -----------------------------------------------------------------

size_t Script::CallCount(const std::string& op) const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), op));
}

bool Script::Failing(const std::string& op, HRESULT* hr) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back(op);
    auto it = failures_.find(op);
    if (it == failures_.end()) return false;
    *hr = it->second;
    return true;
}

// ---- FakeBlob ---------------------------------------------------------------

FakeBlob::~FakeBlob() {
    if (client_) client_->Release();
}

void FakeBlob::SetClientBlob(FakeBlob* client) {
    if (client) client->AddRef();
    if (client_) client_->Release();
    client_ = client;
}

HRESULT FakeBlob::QueryInterface(REFIID iid, void** out) {
    HRESULT hr;
    if (Failing("QueryInterface", &hr)) return hr;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsBlob) {
        *out = static_cast<IvlsBlob*>(this);
        AddRef();
        return S_OK;
    }
    if (iid == CLSID_vlsClientBlob) {
        if (NullAnswer("QueryInterface")) return S_OK;
        if (!client_) return E_NOINTERFACE;
        *out = static_cast<IvlsBlob*>(client_);
        client_->AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT FakeBlob::SetBytes(ULONG count, BYTE* data) {
    HRESULT hr;
    if (Failing("SetBytes", &hr)) return hr;
    if (count > 0 && !data) return E_POINTER;
    bytes.assign(data, data + count);
    return S_OK;
}

HRESULT FakeBlob::GetBytes(ULONG capacity, BYTE* data, ULONG* count) {
    HRESULT hr;
    if (Failing("GetBytes", &hr)) return hr;
    if (!count) return E_POINTER;
    const ULONG size = static_cast<ULONG>(bytes.size());
    if (capacity == 0) {
        *count = size;
        return S_OK;
    }
    if (!data) return E_POINTER;
    const ULONG n = std::min(capacity, size);
    if (n) std::memcpy(data, bytes.data(), n);
    *count = n;
    return capacity < size ? S_FALSE : S_OK;
}

HRESULT FakeBlob::AppendBytes(ULONG, BYTE* data) { return data ? E_NOTIMPL : E_POINTER; }

// ---- FakeMetaAttribute ------------------------------------------------------

HRESULT FakeMetaAttribute::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsMetaAttribute) {
        *out = static_cast<IvlsMetaAttribute*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT FakeMetaAttribute::GetID(ULONG* id) {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
}

HRESULT FakeMetaAttribute::GetName(WCHAR** name) {
    if (!name) return E_POINTER;
    *name = DupText(u"attribute");
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT FakeMetaAttribute::GetType(vlsAttributeType* type) {
    HRESULT hr;
    if (Failing("GetType", &hr)) return hr;
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
}

HRESULT FakeMetaAttribute::GetStorage(vlsAttributeStorage* storage) {
    if (!storage) return E_POINTER;
    *storage = vlsAttributeStoragePersistent;
    return S_OK;
}

// ---- FakeObjectT ------------------------------------------------------------

namespace {

void ReleaseHeld(FakeAttribute& a) {
    if (a.blob) a.blob->Release();
    if (a.ref) a.ref->Release();
    for (IvlsObject* o : a.refs)
        if (o) o->Release();
    a.blob = nullptr;
    a.ref = nullptr;
    a.refs.clear();
}

template <class T>
HRESULT ReadArray(const std::vector<T>& stored, ULONG capacity, T* values, ULONG* count) {
    if (!count) return E_POINTER;
    if (capacity == 0 && !values) {
        *count = static_cast<ULONG>(stored.size());
        return S_OK;
    }
    if (!values) return E_POINTER;
    const ULONG n = std::min(capacity, static_cast<ULONG>(stored.size()));
    for (ULONG i = 0; i < n; ++i) values[i] = stored[i];
    *count = n;
    return S_OK;
}

}  // namespace

template <class Base>
FakeObjectT<Base>::~FakeObjectT() {
    for (auto& [id, a] : attributes_) ReleaseHeld(a);
    if (class_) class_->Release();
    if (storage_) storage_->Release();
}

template <class Base>
void FakeObjectT<Base>::SetStorage(FakeStorage* storage) {
    if (storage) storage->AddRef();
    if (storage_) storage_->Release();
    storage_ = storage;
}

template <class Base>
void FakeObjectT<Base>::SetClass(FakeClass* cls) {
    if (cls) cls->AddRef();
    if (class_) class_->Release();
    class_ = cls;
}

template <class Base>
const FakeAttribute* FakeObjectT<Base>::Find(vlsAttributeID id) const {
    auto it = attributes_.find(id);
    return it == attributes_.end() ? nullptr : &it->second;
}

template <class Base>
void FakeObjectT<Base>::Remove(vlsAttributeID id) {
    auto it = attributes_.find(id);
    if (it == attributes_.end()) return;
    ReleaseHeld(it->second);
    attributes_.erase(it);
}

template <class Base>
void FakeObjectT<Base>::Declare(vlsAttributeID id, vlsAttributeType type) {
    if (!class_) {
        class_ = new FakeClass(TestGuid(0xC1A55));
    }
    class_->DefineType(id, type);
}

template <class Base>
FakeAttribute& FakeObjectT<Base>::Slot(vlsAttributeID id, uint32_t type) {
    FakeAttribute& a = attributes_[id];
    ReleaseHeld(a);
    a = FakeAttribute{};
    a.type = type;
    return a;
}

template <class Base>
const FakeAttribute* FakeObjectT<Base>::Typed(vlsAttributeID id, uint32_t type) const {
    const FakeAttribute* a = Find(id);
    return a && a->type == type ? a : nullptr;
}

template <class Base>
HRESULT FakeObjectT<Base>::QueryInterface(REFIID iid, void** out) {
    HRESULT hr;
    if (Failing("QueryInterface", &hr)) return hr;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsObject) {
        *out = static_cast<IvlsObject*>(this);
        this->AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetID(GUID* id) {
    HRESULT hr;
    if (Failing("GetID", &hr)) return hr;
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetClass(IvlsClass** cls) {
    HRESULT hr;
    // Scripted failures come first, so that a probe with a null pointer can
    // see E_NOTIMPL.
    if (Failing("GetClass", &hr)) {
        if (cls) *cls = nullptr;
        return hr;
    }
    if (!cls) return E_POINTER;
    *cls = nullptr;
    if (NullAnswer("GetClass")) return S_OK;
    if (!class_) return E_FAIL;
    *cls = class_;
    class_->AddRef();
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::IsType(ULONG count, GUID* classIDs, LONG* index) {
    HRESULT hr;
    if (Failing("IsType", &hr)) return hr;
    if (!index) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    if (!classIDs) return E_POINTER;
    *index = -1;
    if (!class_) return S_FALSE;
    for (ULONG i = 0; i < count; ++i)
        if (class_->IsOfType(classIDs[i])) {
            *index = static_cast<LONG>(i);
            return S_OK;
        }
    return S_FALSE;
}

template <class Base>
HRESULT FakeObjectT<Base>::Check(IvlsError** error) {
    if (error) *error = nullptr;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::Commit(IvlsError** error) {
    if (error) *error = nullptr;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::EnumAttributes(IvlsEnumAttributeID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    return E_NOTIMPL;
}

#define VLS_FAKE_CALL(op)                    \
    do {                                     \
        HRESULT scripted_;                   \
        if (Failing(op, &scripted_)) return scripted_; \
    } while (0)

template <class Base>
HRESULT FakeObjectT<Base>::SetI32(vlsAttributeID id, LONG value) {
    VLS_FAKE_CALL("SetI32");
    Slot(id, vlsI32Type).i32 = value;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetU32(vlsAttributeID id, ULONG value) {
    VLS_FAKE_CALL("SetU32");
    Slot(id, vlsU32Type).u32 = value;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetF64(vlsAttributeID id, double value) {
    VLS_FAKE_CALL("SetF64");
    Slot(id, vlsF64Type).f64 = value;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetGuid(vlsAttributeID id, GUID value) {
    VLS_FAKE_CALL("SetGuid");
    Slot(id, vlsGuidType).guid = value;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetString(vlsAttributeID id, const WCHAR* value) {
    VLS_FAKE_CALL("SetString");
    Slot(id, vlsStringType).str = TextOf(value);
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetBlob(vlsAttributeID id, IvlsBlob* blob) {
    VLS_FAKE_CALL("SetBlob");
    if (!blob) return E_POINTER;
    blob->AddRef();
    Slot(id, vlsBlobType).blob = blob;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetReference(vlsAttributeID id, IvlsObject* target) {
    VLS_FAKE_CALL("SetReference");
    if (target) target->AddRef();
    Slot(id, vlsReferenceType).ref = target;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetI32Array(vlsAttributeID id, ULONG count, LONG* values) {
    VLS_FAKE_CALL("SetI32Array");
    if (count && !values) return E_POINTER;
    Slot(id, vlsI32ArrayType).i32s.assign(values, values + count);
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) {
    VLS_FAKE_CALL("SetU32Array");
    if (count && !values) return E_POINTER;
    Slot(id, vlsU32ArrayType).u32s.assign(values, values + count);
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetF64Array(vlsAttributeID id, ULONG count, double* values) {
    VLS_FAKE_CALL("SetF64Array");
    if (count && !values) return E_POINTER;
    Slot(id, vlsF64ArrayType).f64s.assign(values, values + count);
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) {
    VLS_FAKE_CALL("SetGuidArray");
    if (count && !values) return E_POINTER;
    Slot(id, vlsGuidArrayType).guids.assign(values, values + count);
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) {
    VLS_FAKE_CALL("SetStringArray");
    if (count && !values) return E_POINTER;
    FakeAttribute& a = Slot(id, vlsStringArrayType);
    for (ULONG i = 0; i < count; ++i) a.strs.push_back(TextOf(values[i]));
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) {
    VLS_FAKE_CALL("SetReferenceArray");
    if (count && !targets) return E_POINTER;
    FakeAttribute& a = Slot(id, vlsReferenceArrayType);
    for (ULONG i = 0; i < count; ++i) {
        if (targets[i]) targets[i]->AddRef();
        a.refs.push_back(targets[i]);
    }
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetI32(vlsAttributeID id, LONG* value) {
    VLS_FAKE_CALL("GetI32");
    if (!value) return E_POINTER;
    *value = 0;
    const FakeAttribute* a = Typed(id, vlsI32Type);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    *value = a->i32;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetU32(vlsAttributeID id, ULONG* value) {
    VLS_FAKE_CALL("GetU32");
    if (!value) return E_POINTER;
    *value = 0;
    const FakeAttribute* a = Typed(id, vlsU32Type);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    *value = a->u32;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetF64(vlsAttributeID id, double* value) {
    VLS_FAKE_CALL("GetF64");
    if (!value) return E_POINTER;
    *value = 0;
    const FakeAttribute* a = Typed(id, vlsF64Type);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    *value = a->f64;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetGuid(vlsAttributeID id, GUID* value) {
    VLS_FAKE_CALL("GetGuid");
    if (!value) return E_POINTER;
    const FakeAttribute* a = Typed(id, vlsGuidType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    *value = a->guid;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetString(vlsAttributeID id, WCHAR** value) {
    VLS_FAKE_CALL("GetString");
    if (!value) return E_POINTER;
    *value = nullptr;
    const FakeAttribute* a = Typed(id, vlsStringType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    // A stored object hands out an empty text for an empty attribute.
    *value = DupText(a->str.value_or(u""));
    return *value ? S_OK : E_OUTOFMEMORY;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetBlob(vlsAttributeID id, IvlsBlob** blob) {
    VLS_FAKE_CALL("GetBlob");
    if (!blob) return E_POINTER;
    *blob = nullptr;
    if (NullAnswer("GetBlob")) return S_OK;
    const FakeAttribute* a = Typed(id, vlsBlobType);
    if (!a || !a->blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    *blob = a->blob;
    a->blob->AddRef();
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetReference(vlsAttributeID id, IvlsObject** target) {
    VLS_FAKE_CALL("GetReference");
    if (!target) return E_POINTER;
    *target = nullptr;
    const FakeAttribute* a = Typed(id, vlsReferenceType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    if (NullAnswer("GetReference")) return S_OK;
    if (!a->ref) return S_FALSE;
    *target = a->ref;
    a->ref->AddRef();
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) {
    VLS_FAKE_CALL("GetI32Array");
    const FakeAttribute* a = Typed(id, vlsI32ArrayType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    return ReadArray(a->i32s, capacity, values, count);
}

template <class Base>
HRESULT FakeObjectT<Base>::GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) {
    VLS_FAKE_CALL("GetU32Array");
    const FakeAttribute* a = Typed(id, vlsU32ArrayType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    return ReadArray(a->u32s, capacity, values, count);
}

template <class Base>
HRESULT FakeObjectT<Base>::GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) {
    VLS_FAKE_CALL("GetF64Array");
    const FakeAttribute* a = Typed(id, vlsF64ArrayType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    return ReadArray(a->f64s, capacity, values, count);
}

template <class Base>
HRESULT FakeObjectT<Base>::GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) {
    VLS_FAKE_CALL("GetGuidArray");
    const FakeAttribute* a = Typed(id, vlsGuidArrayType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    return ReadArray(a->guids, capacity, values, count);
}

template <class Base>
HRESULT FakeObjectT<Base>::GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) {
    VLS_FAKE_CALL("GetStringArray");
    const FakeAttribute* a = Typed(id, vlsStringArrayType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    if (!count) return E_POINTER;
    if (capacity == 0 && !values) {
        *count = static_cast<ULONG>(a->strs.size());
        return S_OK;
    }
    if (!values) return E_POINTER;
    const ULONG n = std::min(capacity, static_cast<ULONG>(a->strs.size()));
    for (ULONG i = 0; i < n; ++i) values[i] = a->strs[i] ? DupText(*a->strs[i]) : nullptr;
    *count = n;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets,
                                             ULONG* count) {
    VLS_FAKE_CALL("GetReferenceArray");
    const FakeAttribute* a = Typed(id, vlsReferenceArrayType);
    if (!a) return VLS_E_ATTRIBUTE_UNREADABLE;
    if (!count) return E_POINTER;
    if (capacity == 0 && !targets) {
        *count = static_cast<ULONG>(a->refs.size());
        return S_OK;
    }
    if (!targets) return E_POINTER;
    const ULONG n = std::min(capacity, static_cast<ULONG>(a->refs.size()));
    for (ULONG i = 0; i < n; ++i) {
        targets[i] = a->refs[i];
        if (targets[i]) targets[i]->AddRef();
    }
    *count = n;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::AddToReferenceArray(vlsAttributeID, IvlsObject* target) {
    return target ? E_NOTIMPL : E_POINTER;
}

template <class Base>
HRESULT FakeObjectT<Base>::RemoveFromReferenceArray(vlsAttributeID, IvlsObject* target) {
    return target ? E_NOTIMPL : E_POINTER;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    return E_NOTIMPL;
}

template <class Base>
HRESULT FakeObjectT<Base>::Clone(int32_t, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return E_NOTIMPL;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetAccess(ULONG* access) {
    if (!access) return E_POINTER;
    *access = 0;
    return S_OK;
}

template <class Base>
HRESULT FakeObjectT<Base>::GetStorage(IvlsStorage** storage) {
    VLS_FAKE_CALL("GetStorage");
    if (!storage) return E_POINTER;
    *storage = nullptr;
    if (NullAnswer("GetStorage")) return S_OK;
    if (!storage_) return E_FAIL;
    *storage = storage_;
    storage_->AddRef();
    return S_OK;
}

template class FakeObjectT<IvlsObject>;
template class FakeObjectT<IvlsClass>;

// ---- FakeClass --------------------------------------------------------------

bool FakeClass::IsOfType(const GUID& type) const {
    return type == id_ || std::find(bases_.begin(), bases_.end(), type) != bases_.end();
}

HRESULT FakeClass::QueryInterface(REFIID iid, void** out) {
    if (out && iid == IID_IvlsClass) {
        *out = static_cast<IvlsClass*>(this);
        AddRef();
        return S_OK;
    }
    return FakeObjectT<IvlsClass>::QueryInterface(iid, out);
}

HRESULT FakeClass::GetClass(IvlsClass** cls) {
    if (!cls) return E_POINTER;
    *cls = this;
    AddRef();
    return S_OK;
}

HRESULT FakeClass::GetName(WCHAR** name) {
    if (!name) return E_POINTER;
    *name = DupText(u"FakeClass");
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT FakeClass::GetBaseClass(IvlsClass** base) {
    if (!base) return E_POINTER;
    *base = nullptr;
    return S_FALSE;
}

HRESULT FakeClass::GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) {
    VLS_FAKE_CALL("GetMetaAttribute");
    if (!attribute) return E_POINTER;
    *attribute = nullptr;
    if (NullAnswer("GetMetaAttribute")) return S_OK;
    auto it = types_.find(id);
    if (it == types_.end()) return VLS_E_ATTRIBUTE_UNREADABLE;
    *attribute = new FakeMetaAttribute(id, it->second);
    return S_OK;
}

HRESULT FakeClass::EnumMetaAttributes(IvlsEnumAttributeID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    return E_NOTIMPL;
}

// ---- FakeStorage ------------------------------------------------------------

FakeStorage::~FakeStorage() {
    for (auto& [id, o] : objects_) o->Release();
}

void FakeStorage::Add(IvlsObject* object, bool temporary) {
    GUID id;
    object->GetID(&id);
    object->AddRef();
    auto it = objects_.find(id);
    if (it != objects_.end()) {
        it->second->Release();
        it->second = object;
    } else {
        objects_[id] = object;
    }
    if (temporary)
        temporary_.insert(id);
    else
        temporary_.erase(id);
}

HRESULT FakeStorage::QueryInterface(REFIID iid, void** out) {
    HRESULT hr;
    if (Failing("QueryInterface", &hr)) return hr;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsStorage) {
        *out = static_cast<IvlsStorage*>(this);
    } else if (iid == IID_IvlsStorageForDowngrade && offerDowngrade_) {
        if (NullAnswer("QueryInterface")) return S_OK;
        *out = static_cast<IvlsStorageForDowngrade*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT FakeStorage::Lookup(const vlsID& id, bool withTemporary, IvlsObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto f = failFor_.find(id);
    if (f != failFor_.end()) return f->second;
    if (id == GUID_NULL) return VLS_E_OBJECT_NOT_FOUND;
    auto it = objects_.find(id);
    if (it == objects_.end()) return VLS_E_OBJECT_NOT_FOUND;
    if (!withTemporary && temporary_.count(id)) return VLS_E_OBJECT_NOT_FOUND;
    *object = it->second;
    it->second->AddRef();
    return S_OK;
}

HRESULT FakeStorage::GetObject(vlsID id, IvlsObject** object) {
    VLS_FAKE_CALL("GetObject");
    return Lookup(id, false, object);
}

HRESULT FakeStorage::GetObjectNoTemporaryChecking(vlsID id, IvlsObject** object) {
    VLS_FAKE_CALL("GetObjectNoTemporaryChecking");
    return Lookup(id, true, object);
}

}  // namespace support
