// Doubles for the locked facade's tests:
//
//   RecordingInnerConfiguration  the configuration under the facade: every member
//                           records "Name" (thread-safe), answers S_OK unless
//                           scripted, and hands out `give` (a reference each)
//                           where it returns objects; remembers the objects
//                           passed in
//   FakeEnumObject          an object enumerator over a list, with a scripted
//                           Next answer and fetched count
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeObject.h"
#include "support/RefCounted.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsStorage.h"

namespace support {

class FakeEnumObject : public IvlsEnumObject, public RefCounted {
public:
    // Holds a reference to each object.
    explicit FakeEnumObject(std::vector<IvlsObject*> objects);

    // Next answers `answer` with at most `limit` objects (no limit: -1).
    HRESULT answer = S_OK;
    long limit = -1;
    int clones = 0;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumObject** copy) override;

protected:
    ~FakeEnumObject() override;

private:
    std::vector<IvlsObject*> objects_;
    size_t next_ = 0;
};

class RecordingInnerConfiguration : public IvlsConfiguration,
                               public IvlsFastStorage,
                               public IvlsDictionaryMapping,
                               public RefCounted {
public:
    RecordingInnerConfiguration() : RefCounted(Owner::Test) {}
    ~RecordingInnerConfiguration() override;

    // ---- control ------------------------------------------------------------
    void SetAnswer(const std::string& op, HRESULT hr);
    // Handed out (one reference each) by the members that give objects;
    // null gives null. One reference is held.
    void Give(IvlsObject* object);
    void Give(IvlsClass* cls);
    // What FastEnumObjects hands out (the reference is given away).
    FakeEnumObject* enumToGive = nullptr;
    // Runs inside the named member (after recording it), e.g. to block.
    void During(const std::string& op, std::function<void()> action);
    // The interface QueryInterface refuses (by name: "fast", "mapping").
    std::string refused;

    std::vector<std::string> Calls() const;
    size_t CallCount(const std::string& op) const;
    void ClearCalls();
    // The object arguments last passed to the members that take objects.
    std::vector<IvlsObject*> passed;
    ULONG lastCount = 0;

    // ---- IUnknown ------------------------------------------------------------
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // ---- IvlsStorage, IvlsConfiguration ---------------------------------------
    HRESULT GetURL(WCHAR**) override { return Record("GetURL"); }
    HRESULT SetLocale(vlsLocale) override { return Record("SetLocale"); }
    HRESULT GetLocale(vlsLocale*) override { return Record("GetLocale"); }
    HRESULT CreateClassQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery**) override { return Record("CreateClassQuery"); }
    HRESULT CreateObjectQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery**) override {
        return Record("CreateObjectQuery");
    }
    HRESULT GetClass(vlsID classID, IvlsClass** cls) override;
    HRESULT EnumClasses(IvlsQuery*, IvlsEnumID**) override { return Record("EnumClasses"); }
    HRESULT AddObserver(ULONG, vlsID, IvlsStorageObserver*) override { return Record("AddObserver"); }
    HRESULT RemoveObserver(IvlsStorageObserver*) override { return Record("RemoveObserver"); }
    HRESULT Commit(ULONG, IvlsError**) override { return Record("Commit"); }
    HRESULT Revert() override { return Record("Revert"); }
    HRESULT ExportToFile(ULONG, vlsID*, const WCHAR*) override { return Record("ExportToFile"); }
    HRESULT ImportFromFile(const WCHAR*) override { return Record("ImportFromFile"); }
    HRESULT ReserveSpace(vlsID, ULONG) override { return Record("ReserveSpace"); }
    HRESULT CreateInstance(vlsID, BOOL, IvlsObject** object) override;
    HRESULT CreateInstances(vlsID, ULONG count, IvlsObject** objects) override;
    HRESULT AddObjectAsRemote(IvlsObject* object) override;
    HRESULT RemoveObject(vlsID, IvlsError**) override { return Record("RemoveObject"); }
    HRESULT RemoveObjects(ULONG, vlsID*) override { return Record("RemoveObjects"); }
    HRESULT GetObject(vlsID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID*, IvlsObject** objects) override;
    HRESULT GetObjectI32Value(vlsID, vlsAttributeID, LONG*) override { return Record("GetObjectI32Value"); }
    HRESULT GetObjectU32Value(vlsID, vlsAttributeID, ULONG*) override { return Record("GetObjectU32Value"); }
    HRESULT GetObjectF64Value(vlsID, vlsAttributeID, double*) override { return Record("GetObjectF64Value"); }
    HRESULT GetObjectStringValue(vlsID, vlsAttributeID, WCHAR**) override { return Record("GetObjectStringValue"); }
    HRESULT GetObjectGuidValue(vlsID, vlsAttributeID, vlsID*) override { return Record("GetObjectGuidValue"); }
    HRESULT GetObjectReferenceValue(vlsID, vlsAttributeID, IvlsObject** value) override;
    HRESULT EnumObjects(IvlsQuery*, IvlsEnumID**) override { return Record("EnumObjects"); }
    HRESULT AddIndex(vlsID, vlsAttributeID) override { return Record("AddIndex"); }
    HRESULT RemoveIndex(vlsID, vlsAttributeID) override { return Record("RemoveIndex"); }
    HRESULT UpdateIndices() override { return Record("UpdateIndices"); }
    HRESULT GetStorage(IvlsStorage**) override { return Record("GetStorage"); }
    HRESULT SetStorage(IvlsStorage*) override { return Record("SetStorage"); }
    HRESULT Logon(const WCHAR*, const WCHAR*, const WCHAR*) override { return Record("Logon"); }
    HRESULT Logoff() override { return Record("Logoff"); }
    HRESULT AddConfigurationObserver(IvlsConfigurationObserver*) override { return Record("AddConfigurationObserver"); }
    HRESULT RemoveConfigurationObserver(IvlsConfigurationObserver*) override {
        return Record("RemoveConfigurationObserver");
    }
    HRESULT DeployToStorage(IvlsObject* object, IvlsStorage*) override;
    HRESULT RunResourceExperts(ULONG, vlsID*) override { return Record("RunResourceExperts"); }

    // ---- IvlsFastStorage --------------------------------------------------------
    HRESULT EnumObjects(IvlsQuery*, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID, vlsID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID*, vlsID*, IvlsObject** objects) override;
    HRESULT RemoveObjectByClass(vlsID, vlsID) override { return Record("RemoveObjectByClass"); }
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG count, IvlsObject** objects) override;

    // ---- IvlsDictionaryMapping ---------------------------------------------------
    HRESULT GetDictionary(vlsID, vlsID*) override { return Record("GetDictionary"); }
    HRESULT GetClasses(vlsID, IvlsEnumID**) override { return Record("GetClasses"); }

private:
    HRESULT Record(const std::string& op);
    // The given object with a reference, or null.
    IvlsObject* Handed();

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, HRESULT> answers_;
    std::map<std::string, std::function<void()>> during_;
    IvlsObject* give_ = nullptr;
    IvlsClass* giveClass_ = nullptr;
};

}  // namespace support
