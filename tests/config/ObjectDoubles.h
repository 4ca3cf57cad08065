// A storage object double for the configuration objects' tests: every slot
// of the five object interfaces records "Name(args)" and answers kAnswer, so
// a test sees that a call arrives unchanged and its answer comes back. It
// answers CLSID_vlsNeoObject like a storage object; single faces can be
// refused or made to answer success with a null pointer.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/FakeConfigStorage.h"
#include "support/FakeObject.h"
#include "support/RefCounted.h"
#include "vls/vlsIds.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"

namespace object_test {

// A success code, as its top bit is clear, but different from S_OK. A wrapper that returns its own
// S_OK instead of passing the answer on is therefore noticed.
inline constexpr HRESULT kAnswer = static_cast<HRESULT>(0x00041234);

class RecordingInner : public IvlsObject2,
                       public IvlsRootObject,
                       public IvlsFastObject2,
                       public IvlsPersistStream,
                       public IvlsObject3,
                       public support::RefCounted {
public:
    RecordingInner() : RefCounted(Owner::Count) {}

    // In order of arrival. QueryInterface, AddRef and Release leave no entry, so reference
    // handling does not disturb the comparison of forwarded calls.
    std::vector<std::string> calls;
    std::set<std::string> refused;    // interface names answered E_NOINTERFACE
    std::set<std::string> nullFaces;  // interface names answered S_OK with null

    // Clears the out pointer first, so a refused or null face leaves null behind. A reference is
    // taken only when a pointer is really handed out.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        void* answer = nullptr;
        const char* name = nullptr;
        // These four share one pointer, which keeps the object's identity the same for each of
        // them. Only IvlsObject2 has its own name: putting "IvlsObject" into refused also refuses
        // IUnknown and CLSID_vlsNeoObject, but not IvlsObject2.
        if (iid == IID_IUnknown || iid == IID_IvlsObject || iid == IID_IvlsObject2 || iid == CLSID_vlsNeoObject) {
            // The cast to the exact base has to happen before the pointer becomes void*, because
            // each base sits at its own address and the caller will read the pointer as that
            // interface.
            answer = static_cast<IvlsObject2*>(this);
            name = iid == IID_IvlsObject2 ? "IvlsObject2" : "IvlsObject";
        } else if (iid == IID_IvlsRootObject) {
            answer = static_cast<IvlsRootObject*>(this);
            name = "IvlsRootObject";
        } else if (iid == IID_IvlsFastObject || iid == IID_IvlsFastObject2) {
            answer = static_cast<IvlsFastObject2*>(this);
            // Both versions go by this one name, so an entry "IvlsFastObject2" in either set has
            // no effect.
            name = "IvlsFastObject";
        } else if (iid == IID_IvlsPersistStream) {
            answer = static_cast<IvlsPersistStream*>(this);
            name = "IvlsPersistStream";
        } else if (iid == IID_IvlsObject3) {
            answer = static_cast<IvlsObject3*>(this);
            name = "IvlsObject3";
        }
        // The null check must come first: for an unknown interface name is still null, and a
        // string cannot be built from it. A name in both sets is refused, as this test precedes
        // the one for nullFaces.
        if (!answer || refused.count(name)) return E_NOINTERFACE;
        if (nullFaces.count(name)) return S_OK;
        AddRef();
        *out = answer;
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // Builds the text from the name and the arguments in the order given: Rec("SetRoot", 1)
    // records "SetRoot(1)", and Rec("Revert") records "Revert()". The first flag keeps a comma
    // from appearing before the first argument.
    template <class... A>
    HRESULT Rec(const char* name, const A&... args) {
        std::ostringstream s;
        s << name << '(';
        bool first = true;
        ((s << (first ? "" : ","), Put(s, args), first = false), ...);
        s << ')';
        calls.push_back(s.str());
        return kAnswer;
    }
    // Uses the same text form as the storage double, so a test can build its expected string with
    // FakeConfigStorage::Text.
    static void Put(std::ostringstream& s, const GUID& g) { s << support::FakeConfigStorage::Text(g); }
    static void Put(std::ostringstream& s, int32_t v) { s << v; }
    static void Put(std::ostringstream& s, uint32_t v) { s << v; }
    static void Put(std::ostringstream& s, double v) { s << v; }
    template <class P>
    static void Put(std::ostringstream& s, P* p) {
        // Pointers are recorded by address and never followed, so null is fine and a test checks
        // that the very same pointer arrived. The cast keeps a character pointer from being
        // printed as text.
        s << static_cast<const void*>(p);
    }

    // Like the other slots, this writes nothing to its out parameter although the answer is a
    // success code, so a test must not rely on the value behind it.
    HRESULT GetID(GUID* id) override { return Rec("GetID", id); }
    HRESULT GetClass(IvlsClass** c) override { return Rec("GetClass", c); }
    HRESULT IsType(ULONG n, GUID* t, LONG* i) override { return Rec("IsType", n, t, i); }
    HRESULT Check(IvlsError** e) override { return Rec("Check", e); }
    HRESULT Commit(IvlsError** e) override { return Rec("Commit", e); }
    HRESULT Revert() override { return Rec("Revert"); }
    HRESULT EnumAttributes(IvlsEnumAttributeID** e) override { return Rec("EnumAttributes", e); }
    HRESULT SetI32(vlsAttributeID a, LONG v) override { return Rec("SetI32", a, v); }
    HRESULT SetU32(vlsAttributeID a, ULONG v) override { return Rec("SetU32", a, v); }
    HRESULT SetF64(vlsAttributeID a, double v) override { return Rec("SetF64", a, v); }
    HRESULT SetGuid(vlsAttributeID a, GUID v) override { return Rec("SetGuid", a, v); }
    HRESULT SetString(vlsAttributeID a, const WCHAR* v) override { return Rec("SetString", a, v); }
    HRESULT SetBlob(vlsAttributeID a, IvlsBlob* v) override { return Rec("SetBlob", a, v); }
    // Only the address is noted; no reference to the passed object is taken, so its count stays as
    // the caller left it.
    HRESULT SetReference(vlsAttributeID a, IvlsObject* v) override { return Rec("SetReference", a, v); }
    HRESULT SetI32Array(vlsAttributeID a, ULONG n, LONG* v) override { return Rec("SetI32Array", a, n, v); }
    HRESULT SetU32Array(vlsAttributeID a, ULONG n, ULONG* v) override { return Rec("SetU32Array", a, n, v); }
    HRESULT SetF64Array(vlsAttributeID a, ULONG n, double* v) override { return Rec("SetF64Array", a, n, v); }
    HRESULT SetGuidArray(vlsAttributeID a, ULONG n, GUID* v) override { return Rec("SetGuidArray", a, n, v); }
    HRESULT SetStringArray(vlsAttributeID a, ULONG n, WCHAR** v) override { return Rec("SetStringArray", a, n, v); }
    HRESULT SetReferenceArray(vlsAttributeID a, ULONG n, IvlsObject** v) override {
        return Rec("SetReferenceArray", a, n, v);
    }
    HRESULT GetI32(vlsAttributeID a, LONG* v) override { return Rec("GetI32", a, v); }
    HRESULT GetU32(vlsAttributeID a, ULONG* v) override { return Rec("GetU32", a, v); }
    HRESULT GetF64(vlsAttributeID a, double* v) override { return Rec("GetF64", a, v); }
    HRESULT GetGuid(vlsAttributeID a, GUID* v) override { return Rec("GetGuid", a, v); }
    HRESULT GetString(vlsAttributeID a, WCHAR** v) override { return Rec("GetString", a, v); }
    HRESULT GetBlob(vlsAttributeID a, IvlsBlob** v) override { return Rec("GetBlob", a, v); }
    HRESULT GetReference(vlsAttributeID a, IvlsObject** v) override { return Rec("GetReference", a, v); }
    HRESULT GetI32Array(vlsAttributeID a, ULONG c, LONG* v, ULONG* n) override { return Rec("GetI32Array", a, c, v, n); }
    HRESULT GetU32Array(vlsAttributeID a, ULONG c, ULONG* v, ULONG* n) override { return Rec("GetU32Array", a, c, v, n); }
    HRESULT GetF64Array(vlsAttributeID a, ULONG c, double* v, ULONG* n) override {
        return Rec("GetF64Array", a, c, v, n);
    }
    HRESULT GetGuidArray(vlsAttributeID a, ULONG c, GUID* v, ULONG* n) override { return Rec("GetGuidArray", a, c, v, n); }
    HRESULT GetStringArray(vlsAttributeID a, ULONG c, WCHAR** v, ULONG* n) override {
        return Rec("GetStringArray", a, c, v, n);
    }
    HRESULT GetReferenceArray(vlsAttributeID a, ULONG c, IvlsObject** v, ULONG* n) override {
        return Rec("GetReferenceArray", a, c, v, n);
    }
    HRESULT AddToReferenceArray(vlsAttributeID a, IvlsObject* v) override { return Rec("AddToReferenceArray", a, v); }
    HRESULT RemoveFromReferenceArray(vlsAttributeID a, IvlsObject* v) override {
        return Rec("RemoveFromReferenceArray", a, v);
    }
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* q, vlsAttributeID a, IvlsEnumID** e) override {
        return Rec("GetReferenceArrayAsEnum", q, a, e);
    }
    HRESULT Clone(int32_t f, IvlsObject** c) override { return Rec("Clone", f, c); }
    HRESULT GetAccess(ULONG* a) override { return Rec("GetAccess", a); }
    HRESULT SetAccess(ULONG a) override { return Rec("SetAccess", a); }
    HRESULT GetStorage(IvlsStorage** s) override { return Rec("GetStorage", s); }
    HRESULT Clone2(int32_t f, IvlsObject** c) override { return Rec("Clone2", f, c); }
    HRESULT SetRoot(int32_t r) override { return Rec("SetRoot", r); }
    HRESULT IsRoot() override { return Rec("IsRoot"); }
    // The overloads that take an extra GUID record a name ending in C, so a test can tell them
    // from the shorter ones of the same name, which may be reached through another interface.
    HRESULT GetReference(vlsAttributeID a, GUID c, IvlsObject** v) override { return Rec("GetReferenceC", a, c, v); }
    HRESULT GetReferenceArray(vlsAttributeID a, ULONG n, GUID c, IvlsObject** v, ULONG* k) override {
        return Rec("GetReferenceArrayC", a, n, c, v, k);
    }
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* q, vlsAttributeID a, GUID c, IvlsEnumID** e) override {
        return Rec("GetReferenceArrayAsEnumC", q, a, c, e);
    }
    HRESULT Save(IvlsOutputStream* s) override { return Rec("Save", s); }
    HRESULT Load(IvlsInputStream* s) override { return Rec("Load", s); }
    HRESULT Clone3(int32_t a, int32_t b, IvlsObject** c) override { return Rec("Clone3", a, b, c); }

protected:
    // Protected, so the double can be neither a local variable nor deleted from outside. It is
    // made with new and ends through Release.
    ~RecordingInner() override = default;
};

// A storage double with objects by GUID: lookups hand out the stored object,
// CreateInstance makes FakeObjects (TestGuid(101) onwards) and can fail at
// the n-th call, RemoveObject records the GUID.
class ObjectStorage : public support::FakeConfigStorage {
public:
    std::map<GUID, IvlsObject*> objects;  // one reference each
    std::vector<std::string> removed;
    // created counts failed calls as well. With 2 here, the first call makes TestGuid(101), the
    // second answers E_ACCESSDENIED, and the third makes TestGuid(103).
    int createFailsAt = 0;  // 1-based; 0: never
    int created = 0;
    // Gives back the one reference held per entry. Objects that a test puts into the map itself
    // must therefore come with a reference for the map to own.
    ~ObjectStorage() override {
        for (auto& [id, o] : objects) o->Release();
    }
    // A hit carries a new reference for the caller on top of the map's own; a miss leaves null and
    // answers a failure code.
    HRESULT GetObject(vlsID id, IvlsObject** object) override {
        *object = nullptr;
        auto it = objects.find(id);
        if (it == objects.end()) return static_cast<HRESULT>(0x80040304);
        *object = it->second;
        (*object)->AddRef();
        return S_OK;
    }
    // The second id is ignored, so a lookup cannot fail because of the kind of object asked for.
    HRESULT GetObject(vlsID id, vlsID, IvlsObject** object) override { return GetObject(id, object); }
    HRESULT CreateInstance(vlsID, BOOL, IvlsObject** object) override {
        // Counts before comparing, which makes the limit 1-based; with 0 the comparison never
        // matches, as created is at least 1 here.
        if (++created == createFailsAt) return E_ACCESSDENIED;
        auto* o = new support::FakeObject(support::TestGuid(100 + created));
        o->SetReference(0x20C00016, nullptr);
        // The map takes over the reference from creation, and the AddRef below adds the caller's,
        // so the object outlives whichever of the two lets go first.
        objects[support::TestGuid(100 + created)] = o;
        o->AddRef();
        *object = o;
        return S_OK;
    }
    // Only records the request. The object stays in the map, so later lookups still find it.
    HRESULT RemoveObject(vlsID id, IvlsError**) override {
        removed.push_back(Text(id));
        return S_OK;
    }
};

}  // namespace object_test
