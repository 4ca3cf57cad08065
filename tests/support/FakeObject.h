// Test doubles for the object model and the storage as the value, change and
// observer layers see them:
//
//   FakeObject   attributes by ID with the capacity/count protocol of the
//                array getters, a call log and scriptable failures
//   FakeClass    a class whose meta-attributes answer a type per attribute
//   FakeMetaAttribute, FakeBlob
//   FakeStorage  GetObject by GUID (VLS_E_OBJECT_NOT_FOUND for null/unknown),
//                optional downgrade face with temporary objects
//
// Every fake starts with one reference (the creator's) and deletes itself at
// zero; refCount() lets a test check the balance.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/RefCounted.h"
#include "vls/vlsObject.h"
#include "vls/vlsStorage.h"

namespace support {

// Scriptable failures and a call log shared by the fakes.
class Script {
public:
    // Every later call of the named operation answers hr (until cleared).
    void Fail(const std::string& op, HRESULT hr) {
        std::lock_guard<std::mutex> g(mutex_);
        failures_[op] = hr;
    }
    void ClearFailure(const std::string& op) {
        std::lock_guard<std::mutex> g(mutex_);
        failures_.erase(op);
    }
    // The named getter answers success with a null interface pointer.
    void NullOnSuccess(const std::string& op) {
        std::lock_guard<std::mutex> g(mutex_);
        nullOnSuccess_.insert(op);
    }

    // A copy: plug-ins may call the double from several threads at once.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    size_t CallCount(const std::string& op) const;
    void ClearCalls() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }

protected:
    // Logs the call; a scripted failure is returned through hr.
    bool Failing(const std::string& op, HRESULT* hr);
    bool NullAnswer(const std::string& op) const {
        std::lock_guard<std::mutex> g(mutex_);
        return nullOnSuccess_.count(op) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, HRESULT> failures_;
    std::set<std::string> nullOnSuccess_;
    std::vector<std::string> calls_;
};

class FakeBlob : public IvlsBlob, public RefCounted, public Script {
public:
    FakeBlob() = default;
    explicit FakeBlob(std::vector<BYTE> bytes) : bytes(std::move(bytes)) {}

    // The object answered for CLSID_vlsClientBlob (none: E_NOINTERFACE).
    // One reference is held.
    void SetClientBlob(FakeBlob* client);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT SetBytes(ULONG count, BYTE* data) override;
    HRESULT GetBytes(ULONG capacity, BYTE* data, ULONG* count) override;
    HRESULT AppendBytes(ULONG count, BYTE* data) override;

    std::vector<BYTE> bytes;

protected:
    ~FakeBlob() override;

private:
    FakeBlob* client_ = nullptr;
};

class FakeMetaAttribute : public IvlsMetaAttribute, public RefCounted, public Script {
public:
    FakeMetaAttribute(vlsAttributeID id, vlsAttributeType type) : id_(id), type_(type) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT GetID(ULONG* id) override;
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetType(vlsAttributeType* type) override;
    HRESULT GetStorage(vlsAttributeStorage* storage) override;

private:
    vlsAttributeID id_;
    vlsAttributeType type_;
};

class FakeStorage;
class FakeClass;

// One attribute as the fake holds it; `type` is the _vlsAttributeType code.
struct FakeAttribute {
    uint32_t type = vlsUnspecifiedType;
    LONG i32 = 0;
    ULONG u32 = 0;
    double f64 = 0;
    GUID guid = GUID_NULL;
    std::optional<std::u16string> str;
    IvlsBlob* blob = nullptr;        // one reference held
    IvlsObject* ref = nullptr;       // one reference held, null for none
    std::vector<LONG> i32s;
    std::vector<ULONG> u32s;
    std::vector<double> f64s;
    std::vector<GUID> guids;
    std::vector<std::optional<std::u16string>> strs;
    std::vector<IvlsObject*> refs;   // one reference per non-null entry
};

// The object operations, shared by FakeObject and FakeClass.
template <class Base>
class FakeObjectT : public Base, public RefCounted, public Script {
public:
    explicit FakeObjectT(const GUID& id = GUID_NULL) : id_(id) {}

    // Test set-up (no call logged, no failure applied).
    void SetID(const GUID& id) { id_ = id; }
    void SetStorage(FakeStorage* storage);     // one reference held
    void SetClass(FakeClass* cls);             // one reference held
    FakeClass* fakeClass() const { return class_; }
    // The attribute as held, or null.
    const FakeAttribute* Find(vlsAttributeID id) const;
    bool Has(vlsAttributeID id) const { return Find(id) != nullptr; }
    void Remove(vlsAttributeID id);
    // Declares the attribute's type on the class (creating a FakeClass when
    // none is set), so that type lookups through the schema find it.
    void Declare(vlsAttributeID id, vlsAttributeType type);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* classIDs, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID id, LONG value) override;
    HRESULT SetU32(vlsAttributeID id, ULONG value) override;
    HRESULT SetF64(vlsAttributeID id, double value) override;
    HRESULT SetGuid(vlsAttributeID id, GUID value) override;
    HRESULT SetString(vlsAttributeID id, const WCHAR* value) override;
    HRESULT SetBlob(vlsAttributeID id, IvlsBlob* blob) override;
    HRESULT SetReference(vlsAttributeID id, IvlsObject* target) override;
    HRESULT SetI32Array(vlsAttributeID id, ULONG count, LONG* values) override;
    HRESULT SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) override;
    HRESULT SetF64Array(vlsAttributeID id, ULONG count, double* values) override;
    HRESULT SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) override;
    HRESULT SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) override;
    HRESULT SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) override;
    HRESULT GetI32(vlsAttributeID id, LONG* value) override;
    HRESULT GetU32(vlsAttributeID id, ULONG* value) override;
    HRESULT GetF64(vlsAttributeID id, double* value) override;
    HRESULT GetGuid(vlsAttributeID id, GUID* value) override;
    HRESULT GetString(vlsAttributeID id, WCHAR** value) override;
    HRESULT GetBlob(vlsAttributeID id, IvlsBlob** blob) override;
    HRESULT GetReference(vlsAttributeID id, IvlsObject** target) override;
    HRESULT GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) override;
    HRESULT GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) override;
    HRESULT GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) override;
    HRESULT GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) override;
    HRESULT GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) override;
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) override;
    HRESULT AddToReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID** e) override;
    HRESULT Clone(int32_t, IvlsObject** copy) override;
    HRESULT GetAccess(ULONG* access) override;
    HRESULT SetAccess(ULONG) override { return E_NOTIMPL; }
    HRESULT GetStorage(IvlsStorage** storage) override;

protected:
    ~FakeObjectT() override;
    // A fresh attribute record for a write, releasing what the old one held.
    FakeAttribute& Slot(vlsAttributeID id, uint32_t type);
    // The attribute for a read of that type, or null (not held / other type).
    const FakeAttribute* Typed(vlsAttributeID id, uint32_t type) const;

    GUID id_;
    FakeStorage* storage_ = nullptr;
    FakeClass* class_ = nullptr;
    std::map<vlsAttributeID, FakeAttribute> attributes_;
};

class FakeObject : public FakeObjectT<IvlsObject> {
public:
    using FakeObjectT<IvlsObject>::FakeObjectT;
};

class FakeClass : public FakeObjectT<IvlsClass> {
public:
    using FakeObjectT<IvlsClass>::FakeObjectT;

    // The type GetMetaAttribute(id)->GetType answers.
    void DefineType(vlsAttributeID id, vlsAttributeType type) { types_[id] = type; }
    // Class identifiers IsType answers S_OK for (the class's own ID always).
    void AddBase(const GUID& base) { bases_.push_back(base); }
    bool IsOfType(const GUID& type) const;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetBaseClass(IvlsClass** base) override;
    // No such attribute: VLS_E_ATTRIBUTE_UNREADABLE and a null pointer.
    HRESULT GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) override;
    HRESULT EnumMetaAttributes(IvlsEnumAttributeID** ids) override;

private:
    std::map<vlsAttributeID, vlsAttributeType> types_;
    std::vector<GUID> bases_;
};

class FakeStorage : public IvlsStorage, public IvlsStorageForDowngrade, public RefCounted, public Script {
public:
    FakeStorage() = default;

    // Registers an object under its GUID (one reference held). A temporary
    // object is found only through the downgrade face.
    void Add(IvlsObject* object, bool temporary = false);
    // GetObject for this GUID answers hr (both faces).
    void FailFor(const GUID& id, HRESULT hr) { failFor_[id] = hr; }
    // QueryInterface(IID_IvlsStorageForDowngrade) answers E_NOINTERFACE.
    void OfferDowngrade(bool offer) { offerDowngrade_ = offer; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT GetObject(vlsID id, IvlsObject** object) override;
    HRESULT GetObjectNoTemporaryChecking(vlsID id, IvlsObject** object) override;

    // The rest of the storage surface is not used by the layers the fakes
    // serve: E_NOTIMPL.
    HRESULT GetURL(WCHAR**) override { return E_NOTIMPL; }
    HRESULT SetLocale(vlsLocale) override { return E_NOTIMPL; }
    HRESULT GetLocale(vlsLocale*) override { return E_NOTIMPL; }
    HRESULT CreateClassQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery**) override { return E_NOTIMPL; }
    HRESULT CreateObjectQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery**) override { return E_NOTIMPL; }
    HRESULT GetClass(vlsID, IvlsClass**) override { return E_NOTIMPL; }
    HRESULT EnumClasses(IvlsQuery*, IvlsEnumID**) override { return E_NOTIMPL; }
    HRESULT AddObserver(ULONG, vlsID, IvlsStorageObserver*) override { return E_NOTIMPL; }
    HRESULT RemoveObserver(IvlsStorageObserver*) override { return E_NOTIMPL; }
    HRESULT Commit(ULONG, IvlsError**) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT ExportToFile(ULONG, vlsID*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT ImportFromFile(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT ReserveSpace(vlsID, ULONG) override { return E_NOTIMPL; }
    HRESULT CreateInstance(vlsID, BOOL, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT CreateInstances(vlsID, ULONG, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT AddObjectAsRemote(IvlsObject*) override { return E_NOTIMPL; }
    HRESULT RemoveObject(vlsID, IvlsError**) override { return E_NOTIMPL; }
    HRESULT RemoveObjects(ULONG, vlsID*) override { return E_NOTIMPL; }
    HRESULT GetObjects(ULONG, vlsID*, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT GetObjectI32Value(vlsID, vlsAttributeID, LONG*) override { return E_NOTIMPL; }
    HRESULT GetObjectU32Value(vlsID, vlsAttributeID, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetObjectF64Value(vlsID, vlsAttributeID, double*) override { return E_NOTIMPL; }
    HRESULT GetObjectStringValue(vlsID, vlsAttributeID, WCHAR**) override { return E_NOTIMPL; }
    HRESULT GetObjectGuidValue(vlsID, vlsAttributeID, vlsID*) override { return E_NOTIMPL; }
    HRESULT GetObjectReferenceValue(vlsID, vlsAttributeID, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT EnumObjects(IvlsQuery*, IvlsEnumID**) override { return E_NOTIMPL; }
    HRESULT AddIndex(vlsID, vlsAttributeID) override { return E_NOTIMPL; }
    HRESULT RemoveIndex(vlsID, vlsAttributeID) override { return E_NOTIMPL; }
    HRESULT UpdateIndices() override { return E_NOTIMPL; }

protected:
    ~FakeStorage() override;

private:
    HRESULT Lookup(const vlsID& id, bool withTemporary, IvlsObject** object);

    std::map<GUID, IvlsObject*> objects_;
    std::set<GUID> temporary_;
    std::map<GUID, HRESULT> failFor_;
    bool offerDowngrade_ = true;
};

// A GUID with Data1 = n and the rest zero, for readable tests.
constexpr GUID TestGuid(uint32_t n) { return GUID{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

}  // namespace support
