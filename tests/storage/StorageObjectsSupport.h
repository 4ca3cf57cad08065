// The stored-object tests' world: a database made by Create over the kit,
// the registrar file of the core stand-in and the ExampleDD module loaded by
// the class map, with helpers to make, find and inspect objects.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "FixtureDictionaries.h"
#include "StorageTestSupport.h"
#include "neo/NeoKitTest.h"
#include "support/FakeObject.h"
#include "support/Ref.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsIds.h"
#include "vlsChange.h"
#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace storagetest {

using support::DatabaseWorld;
using support::Ref;
using support::TestGuid;
using T = CvlsNeoStorageTesting;
namespace tags = support::tags;

inline constexpr HRESULT kNoObject = static_cast<HRESULT>(0x80040303);
inline constexpr HRESULT kUnknownClass = static_cast<HRESULT>(0x80040301);
inline constexpr HRESULT kUnreadable = static_cast<HRESULT>(0x80040305);
inline constexpr HRESULT kForeign = static_cast<HRESULT>(0x8004030C);
inline constexpr HRESULT kKitError = static_cast<HRESULT>(0x80040329);

inline const GUID& BaseClass() { return support::kBaseClassGuid; }
inline const GUID& DerivedClass() { return support::kDerivedClassGuid; }
inline const GUID& GrandClass() { return fixture::kGrandDerivedClassID; }

// An out-argument value that no call writes.
template <class P>
P* Sentinel() {
    return reinterpret_cast<P*>(uintptr_t{0x10});
}

// The InitRoutine controls of the ExampleDD the class map loaded (the same
// module, found by its absolute path; it must be loaded already).
class InitControls {
public:
    explicit InitControls(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (!m_handle) return;
        m_set = reinterpret_cast<fixture::SetInitAnswerProc>(dlsym(m_handle, fixture::kSetInitAnswerEntry));
        m_get = reinterpret_cast<fixture::GetInitCallProc>(dlsym(m_handle, fixture::kGetInitCallEntry));
    }
    ~InitControls() {
        if (m_set) m_set(S_OK);
        if (m_handle) dlclose(m_handle);
    }
    InitControls(const InitControls&) = delete;
    InitControls& operator=(const InitControls&) = delete;
    bool ok() const { return m_set && m_get; }
    void SetAnswer(HRESULT hr) { m_set(hr); }
    fixture::ExampleInitCall Last() {
        fixture::ExampleInitCall call{};
        m_get(&call);
        return call;
    }

private:
    void* m_handle;
    fixture::SetInitAnswerProc m_set = nullptr;
    fixture::GetInitCallProc m_get = nullptr;
};

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
        world.Write();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        ASSERT_EQ(DatabaseWorld::Create(*storage, nullptr), S_OK);
        // The class records the setters read defaults from and the add
        // changes name the class by.
        MakeClassRecords({BaseClass(), DerivedClass(), GrandClass()});
        DBGuardLock lock;
        for (const GUID* c : {&BaseClass(), &DerivedClass(), &GrandClass()}) {
            CNeoPersist* r = db()->getObject(ClassRecordID(*c));
            ASSERT_NE(r, nullptr);
            const int32_t i = support::kDefaultI32;
            const uint32_t u = support::kDefaultU32;
            const double f = support::kDefaultF64;
            ASSERT_TRUE(r->setValue(tags::kI32, kI32DataType, &i));
            ASSERT_TRUE(r->setValue(tags::kU32, kU32DataType, &u));
            ASSERT_TRUE(r->setValue(tags::kF64, kF64DataType, &f));
            ASSERT_TRUE(r->setValue(tags::kGuid, kGuidDataType, &support::kDefaultGuid));
            ENeoBlob text;
            text.setBlob(support::kDefaultString, sizeof support::kDefaultString);
            ASSERT_TRUE(r->setValue(tags::kString, kStringDataType, &text));
        }
        db()->commit();
    }
    int32_t ClassRecordID(const GUID& cls) {
        DBGuardLock lock;
        CvlsNeoClassMap::ClassData* data = nullptr;
        EXPECT_EQ(T::ClassMap(*storage).GetClassData(cls, false, &data), S_OK);
        return data ? data->m_RecordID : 0;
    }
    void TearDown() override {
        neokit_test::DisarmThrows();
        vlscore_test::ResetTestHook();
        storage.reset();
        vlscore_test::ResetCoreState();
    }

    CvlsNeoStorage& s() { return *storage; }
    IvlsStorage& is() { return *storage; }
    IvlsFastStorage& fast() { return *storage; }
    IvlsInternalStorage& internal() { return *storage; }
    IvlsStorageForDowngrade& downgrade() { return *storage; }
    CNeoDatabase* db() { return T::Database(*storage); }
    size_t RecordCount() {
        DBGuardLock lock;
        return db()->getRecordCount();
    }
    std::string ModulePath() { return world.system().ModulePath("ExampleDD.out"); }

    // A new object of the class (mapped, its add change in the own list).
    Ref<IvlsObject> Make(const GUID& cls = BaseClass()) {
        Ref<IvlsObject> o;
        EXPECT_EQ(is().CreateInstance(cls, TRUE, o.out()), S_OK);
        return o;
    }
    // A new object with the caller's GUID (the maps left as they were).
    Ref<IvlsObject> MakeWith(const GUID& id, const GUID& cls = BaseClass()) {
        CvlsNeoObject* w = nullptr;
        EXPECT_EQ(s().InternalCreateInstanceWithGUID(cls, &id, nullptr, true, &w), S_OK);
        return Ref<IvlsObject>(static_cast<IvlsObjectWithNeoID*>(w));
    }
    // Makes the class record of each class as class creation does.
    void MakeClassRecords(std::initializer_list<GUID> classes) {
        DBGuardLock lock;
        std::set<CvlsNeoClassMap::ClassData*> entries;
        for (const GUID& c : classes) {
            CvlsNeoClassMap::ClassData* data = nullptr;
            ASSERT_EQ(T::ClassMap(*storage).GetClassData(c, true, &data), S_OK);
            entries.insert(data);
        }
        ASSERT_EQ(s().CreateClassRecords(entries), S_OK);
    }

    static GUID IdOf(IvlsObject* o) {
        GUID g = GUID_NULL;
        EXPECT_EQ(o->GetID(&g), S_OK);
        return g;
    }
    static CvlsNeoObject* Wrapper(IvlsObject* o) {
        return static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(o));
    }
    static CNeoPersist* Record(IvlsObject* o) { return Wrapper(o)->GetRecord(); }
    static int32_t RecordID(IvlsObject* o) {
        DBGuardLock lock;
        return Record(o)->getID();
    }
    // Records of one type in the storage's own change list.
    size_t Changes(DWORD type) {
        DBGuardLock lock;
        CvlsChangeList* list = T::ChangeList(*storage);
        return list ? list->GetRecords(type).size() : 0;
    }
    // The cache never names a record that does not carry the GUID.
    void ExpectCacheTruthful() {
        DBGuardLock lock;
        for (int32_t id = 1; id < static_cast<int32_t>(db()->getNextID()); ++id) {
            GUID g = GUID_NULL;
            if (!T::GuidForID(*storage, id, &g)) continue;
            CNeoPersist* r = db()->getObject(id);
            if (!r) continue;  // a stale pair of a gone record is harmless: it is verified
            GUID own = GUID_NULL;
            r->getValue(kOwnGuidTag, kGuidDataType, &own);
            int32_t back = 0;
            if (T::IDForGuid(*storage, g, &back) && back == id) {
                EXPECT_EQ(own, g) << "record " << id << " is cached under a GUID it does not carry";
            }
        }
    }

    DatabaseWorld world;
    DatabaseWorld::StoragePtr storage;
};

}  // namespace storagetest
