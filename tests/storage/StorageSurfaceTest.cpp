// The interface surface: identity, the registrar, the file operations, the
// information getters and the fixed answers.
#include <filesystem>
#include <fstream>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/RegistrarFile.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsString.h"

namespace storagetest {
namespace {

// The expected pointers are built with static_cast because each base of the storage has its own
// address inside the object, so handing out the wrong base would fail even with S_OK.
// IID_IUnknown, IID_IvlsStorage and CLSID_vlsNeoStorage must all give the same IvlsStorage
// address. The rows with nullptr are identifiers the storage has to refuse.
TEST_F(StorageTest, QueryInterfaceAnswersEveryFaceOnce) {
    struct Row {
        const IID* iid;
        void* expected;
    } rows[] = {
        {&IID_IUnknown, static_cast<IvlsStorage*>(&s)},
        {&IID_IvlsStorage, static_cast<IvlsStorage*>(&s)},
        {&IID_IvlsStorageForDowngrade, static_cast<IvlsStorageForDowngrade*>(&s)},
        {&IID_IvlsFastStorage, static_cast<IvlsFastStorage*>(&s)},
        {&IID_IvlsAtomicCommit, static_cast<IvlsAtomicCommit*>(&s)},
        {&IID_IvlsChangeTarget, static_cast<IvlsChangeTarget*>(&s)},
        {&IID_IvlsAsyncChangeNotifier, static_cast<IvlsAsyncChangeNotifier*>(&s)},
        {&IID_IvlsStorageImport, static_cast<IvlsStorageImport*>(&s)},
        {&IID_IvlsDictionaryDependencies, static_cast<IvlsDictionaryDependencies*>(&s)},
        {&IID_IvlsDictionaryMapping, static_cast<IvlsDictionaryMapping*>(&s)},
        {&IID_IvlsStorageUpgraded, static_cast<IvlsStorageUpgraded*>(&s)},
        {&IID_IvlsStorageDowngraded, static_cast<IvlsStorageDowngraded*>(&s)},
        {&IID_IvlsStorageRelease, static_cast<IvlsStorageRelease*>(&s)},
        {&IID_IvlsChangeListSource, static_cast<IvlsChangeListSource*>(&s)},
        {&IID_IvlsStorageImport2, static_cast<IvlsStorageImport2*>(&s)},
        {&IID_IvlsInternalStorage, static_cast<IvlsInternalStorage*>(&s)},
        {&IID_IvlsStorageInitialized, static_cast<IvlsStorageInitialized*>(&s)},
        {&CLSID_vlsNeoStorage, static_cast<IvlsStorage*>(&s)},
        {&IID_IvlsChangeNotify, nullptr},
        {&IID_IvlsObject, nullptr},
    };
    for (const auto& row : rows) {
        // A non-null start value shows that a refused query writes null instead of leaving the
        // caller's pointer alone.
        void* p = reinterpret_cast<void*>(1);
        const int32_t before = T::RefCount(s);
        HRESULT hr = s.QueryInterface(*row.iid, &p);
        EXPECT_EQ(p, row.expected);
        if (row.expected) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(T::RefCount(s), before + 1);
            // Gives back the reference the successful query added, so the next row starts from the
            // same count.
            s.Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(T::RefCount(s), before);
        }
    }
    EXPECT_EQ(s.QueryInterface(IID_IvlsStorage, nullptr), E_POINTER);
}

// The file face is implemented but never handed out.
TEST_F(StorageTest, PersistFileIsNotAnswered) {
    // The face is reached by converting the object directly to its base, so no QueryInterface
    // takes part here.
    IPersistFile* file = &s;
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(file->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_vlsNeoStorage);
    EXPECT_EQ(file->GetClassID(nullptr), E_POINTER);
    EXPECT_EQ(file->SaveCompleted(u"x"), S_OK);
}

// Each row arms one condition after the registrar is created and before SetRegistrar reads the
// figure. The registrar and the notification hook must be installed in all three rows, even where
// SetRegistrar returns an error; only the kit's cache size depends on whether the figure could be
// read.
TEST(StorageRegistrar, CacheFigureAndHook) {
    support::LockdownGuard guard;
    struct Row {
        const char* name;
        std::function<void()> arm;
        HRESULT expected;
        bool applied;
    } rows[] = {
        {"figure applied", [] {}, S_OK, true},
        {"second face off", [] { vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar2, false); }, E_NOINTERFACE,
         false},
        {"figure fails", [] { vlscore_test::SetRegistrarAnswer("GetDatabaseCacheSize", E_ACCESSDENIED); },
         E_ACCESSDENIED, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::RegistrarRoot root;
        support::RegistrarFile file;
        file.cacheMemory = 33554432;
        ASSERT_TRUE(file.WriteTo(root.store()));
        IvlsRegistrar* registrar = nullptr;
        ASSERT_EQ(vlsGetRegistrar(&registrar), S_OK);
        // A known starting size: 1000 still being there afterwards proves that a failed row did
        // not touch the cache.
        CNeoRecyclable::SetCacheSize(1000, 500);
        row.arm();
        // Starts as a failure, so S_OK below can only have been written by the constructor.
        HRESULT hr = E_FAIL;
        auto* s = new CvlsNeoStorage(hr);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(s->SetRegistrar(registrar), row.expected);
        // The limit is the figure divided by 61440, rounded down: 33554432 / 61440 gives 546. A
        // storage that got no figure holds 546 as well, so this check cannot tell the rows apart;
        // the cache size on the next line does.
        EXPECT_EQ(T::UncommittedLimit(*s), row.applied ? 546u : 546u);
        EXPECT_EQ(CNeoRecyclable::GetCacheSize(), row.applied ? 33554432u : 1000u);
        // The hook is a pair of process-wide words, the handler and its context, and the context
        // must be this very storage.
        EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, s);
        EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotify, &CvlsNeoStorage::NeoNotifyHandler);
        EXPECT_EQ(T::Registrar(*s), registrar);
        // The test drops its own reference first; releasing the storage then destroys it, and its
        // destructor has to clear the context so that the kit is not left with a dangling pointer.
        registrar->Release();
        s->Release();
        EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, nullptr);
    }
}

TEST(StorageRegistrar, SmallFigureSetsTheThreshold) {
    support::LockdownGuard guard;
    support::RegistrarRoot root;
    support::RegistrarFile file;
    // The extra 5 bytes check the rounding: 614405 / 61440 is 10 with a remainder of 5, so the
    // limit must be exactly 10. Unlike 546, this value differs from the one a storage has without
    // a figure.
    file.cacheMemory = 61440 * 10 + 5;
    ASSERT_TRUE(file.WriteTo(root.store()));
    IvlsRegistrar* registrar = nullptr;
    ASSERT_EQ(vlsGetRegistrar(&registrar), S_OK);
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    EXPECT_EQ(s->SetRegistrar(registrar), S_OK);
    EXPECT_EQ(T::UncommittedLimit(*s), 10u);
    registrar->Release();
    s->Release();
}

// The cache figure is optional: a registrar that holds none leaves the
// kit's cache as it is and the storage usable.
TEST(StorageRegistrar, NoFigureStoredKeepsTheCache) {
    support::LockdownGuard guard;
    support::RegistrarRoot root;
    support::RegistrarFile file;
    // The file is written without setting cacheMemory, and SetRegistrar must still return S_OK,
    // unlike the case where reading the figure is denied.
    ASSERT_TRUE(file.WriteTo(root.store()));
    IvlsRegistrar* registrar = nullptr;
    ASSERT_EQ(vlsGetRegistrar(&registrar), S_OK);
    CNeoRecyclable::SetCacheSize(1000, 500);
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    EXPECT_EQ(s->SetRegistrar(registrar), S_OK);
    EXPECT_EQ(T::UncommittedLimit(*s), 546u);
    EXPECT_EQ(CNeoRecyclable::GetCacheSize(), 1000u);
    EXPECT_EQ(T::Registrar(*s), registrar);
    registrar->Release();
    s->Release();
}

// Passing null is a valid call: there is no figure to read, but the hook still has to be
// installed.
TEST(StorageRegistrar, NullRegistrarStillInstallsTheHook) {
    support::LockdownGuard guard;
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    EXPECT_EQ(s->SetRegistrar(nullptr), S_OK);
    EXPECT_EQ(T::Registrar(*s), nullptr);
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, s);
    // The handler is called directly with null arguments: it answers 0 for kNeoNotifyNeedMeta and
    // 1 for the other code tried, so neither path may dereference those pointers.
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(kNeoNotifyNeedMeta, nullptr, nullptr, s), 0u);
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(7, nullptr, nullptr, s), 1u);
    s->Release();
}

// The hook words are cleared only while they still name the storage.
TEST(StorageRegistrar, DestructorLeavesAnotherStoragesHook) {
    support::LockdownGuard guard;
    HRESULT hr = E_FAIL;
    auto* first = new CvlsNeoStorage(hr);
    auto* second = new CvlsNeoStorage(hr);
    first->SetRegistrar(nullptr);
    // The second call overwrites the process-wide words, so from here on the first storage no
    // longer owns them. If its destructor cleared them without comparing, the second storage would
    // lose its notifications.
    second->SetRegistrar(nullptr);
    first->Release();
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, second);
    second->Release();
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, nullptr);
}

TEST_F(StorageTest, GetURL) {
    // Starts non-null, so the check below cannot pass on an untouched pointer.
    WCHAR* url = reinterpret_cast<WCHAR*>(1);
    ASSERT_EQ(s.GetURL(&url), S_OK);
    ASSERT_NE(url, nullptr);
    std::u16string got(url);
    // The returned string belongs to the caller and is released with vlsFreeString, here after its
    // content has been copied.
    vlsFreeString(url);
    // Widening byte by byte matches the real conversion only while the test path is plain ASCII.
    EXPECT_EQ(got, std::u16string(world.path().begin(), world.path().end()));
    EXPECT_EQ(s.GetURL(nullptr), E_POINTER);
    WCHAR* cur = nullptr;
    EXPECT_EQ(s.GetCurFile(&cur), S_OK);
    vlsFreeString(cur);
}

// Two different failures: without a database GetURL gives E_FAIL, and with a database whose name
// is empty it gives E_NOTIMPL. In both cases the output pointer must be null, so a caller has
// nothing to free.
TEST(StorageFile, GetURLWithoutDatabaseOrName) {
    support::LockdownGuard guard;
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    WCHAR* url = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(s->GetURL(&url), E_FAIL);
    EXPECT_EQ(url, nullptr);
    // A database object without a file has an empty name.
    TNeoSwizzler<CNeoDatabase> db;
    {
        // The lock covers only the creation of the database and is released at the end of this
        // block, before the storage is used.
        DBGuardLock lock;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    }
    T::AttachDatabase(*s, db.get());
    EXPECT_EQ(s->GetURL(&url), E_NOTIMPL);
    EXPECT_EQ(url, nullptr);
    s->Release();
    // The database reference is dropped explicitly while this lock is held. Locals are destroyed
    // in reverse order, so the lock would already be gone by the time the destructor of db ran.
    DBGuardLock lock;
    db.assign(nullptr);
}

// S_OK means there are unsaved changes and S_FALSE means there are none. Both are success codes,
// so the exact value has to be compared; SUCCEEDED would be true either way.
TEST_F(StorageTest, IsDirtyFollowsTheDatabase) {
    EXPECT_EQ(s.IsDirty(), S_FALSE);
    Ref<CvlsNeoObject> o = world.MakeObject(1);
    ASSERT_EQ(o->SetI32(tags::kI32, 5), S_OK);
    EXPECT_EQ(s.IsDirty(), S_OK);
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    EXPECT_EQ(s.IsDirty(), S_FALSE);
}

TEST_F(StorageTest, SaveUnderTheSameNameCommitsInPlace) {
    Ref<CvlsNeoObject> o = world.MakeObject(1);
    ASSERT_EQ(o->SetI32(tags::kI32, 41), S_OK);
    std::u16string path(world.path().begin(), world.path().end());
    EXPECT_EQ(s.Save(path.c_str(), TRUE), S_OK);
    int32_t v = 0;
    // The value is read back from the file on disk and not through the storage, which proves that
    // Save really committed.
    ASSERT_TRUE(StorageWorld::ReadI32FromFile(world.path(), 1, &v));
    EXPECT_EQ(v, 41);
    EXPECT_EQ(ModifyRecords(s), 0u);  // the list was handed on by Commit
}

TEST_F(StorageTest, SaveUnderANewNameFillsThatFile) {
    Ref<CvlsNeoObject> a = world.MakeObject(1), b = world.MakeObject(2);
    ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
    const std::string other = world.dir() + "/copy.vls";
    std::u16string path(other.begin(), other.end());
    // The second argument, the remember flag of IPersistFile, is FALSE, yet the storage moves on
    // to the new file, as the later commit shows.
    EXPECT_EQ(s.Save(path.c_str(), FALSE), S_OK);
    int32_t v = 0;
    ASSERT_TRUE(StorageWorld::ReadI32FromFile(other, 1, &v));
    EXPECT_EQ(v, 11);
    // Object 2 had no value set by this test; it must be in the new file all the same, because the
    // whole content is carried over and not just the changed object.
    EXPECT_TRUE(StorageWorld::ExistsInFile(other, 2));
    // The storage goes on with the new file.
    ASSERT_EQ(a->SetI32(tags::kI32, 12), S_OK);
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    ASSERT_TRUE(StorageWorld::ReadI32FromFile(other, 1, &v));
    EXPECT_EQ(v, 12);
}

// A failed switch must leave the storage attached to its old file: the change made after the
// refusal has to arrive there through an ordinary Commit.
TEST_F(StorageTest, SaveRefusesAForeignFileAndKeepsTheOldOne) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    const std::string foreign = world.dir() + "/foreign.txt";
    {
        // The inner block closes the stream, so all 8192 bytes are on disk before Save looks at
        // the file.
        std::ofstream f(foreign);
        f << std::string(4096 * 2, 'x');
    }
    std::u16string path(foreign.begin(), foreign.end());
    EXPECT_EQ(s.Save(path.c_str(), FALSE), E_FAIL);
    ASSERT_EQ(a->SetI32(tags::kI32, 77), S_OK);
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    int32_t v = 0;
    ASSERT_TRUE(StorageWorld::ReadI32FromFile(world.path(), 1, &v));
    EXPECT_EQ(v, 77);
    // The refused file must be neither truncated nor extended.
    EXPECT_EQ(std::filesystem::file_size(foreign), 4096u * 2);
}

TEST_F(StorageTest, SaveRefusesPathsItCannotCarry) {
    std::u16string longUnits(256, u'a');
    std::u16string longBytes = u"/" + std::u16string(100, u'\u00e9');  // 201 bytes
    longBytes += std::u16string(60, u'b');                              // 261 bytes, 161 units
    // A high surrogate without its partner has no valid UTF-8 form. The closing 0 is needed
    // because the array is turned into a string through a pointer.
    const char16_t lone[] = {u'/', u't', 0xD800, u'x', 0};
    struct Row {
        const char* name;
        std::u16string path;
    } rows[] = {{"256 units", longUnits}, {"over 255 bytes", longBytes}, {"unpaired surrogate", lone}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(s.Save(row.path.c_str(), FALSE), E_INVALIDARG);
    }
    EXPECT_EQ(s.Save(nullptr, FALSE), E_POINTER);
    // After all the refusals the storage must still report its original path.
    WCHAR* url = nullptr;
    ASSERT_EQ(s.GetURL(&url), S_OK);
    EXPECT_EQ(std::u16string(url), std::u16string(world.path().begin(), world.path().end()));
    vlsFreeString(url);
}

TEST_F(StorageTest, SaveTracesAnExceptionOfTheKit) {
    const std::string other = world.dir() + "/copy.vls";
    std::u16string path(other.begin(), other.end());
    vlscore_test::SetTraceMask(0x1);
    vlscore_test::CaptureTrace(true);
    // Leaves an uncommitted change behind, so the commit made by Save has something to write.
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    ASSERT_EQ(a->SetI32(tags::kI32, 3), S_OK);
    // The commit after the switch throws: Commit's own trace and E_FAIL.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kCommit, 1, neokit_test::ThrowKind::kOther);
    EXPECT_EQ(s.Save(path.c_str(), FALSE), E_FAIL);
    // The lines are collected before capturing is switched off.
    auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    bool traced = false;
    for (auto& l : lines) traced |= l.find("Fatal error: Caught DB exception commit") != std::string::npos;
    EXPECT_TRUE(traced);
}

// With too little room the call returns S_FALSE, reports the number needed and writes no entry:
// room for 1 with 2 stored gives count 2 and an untouched out[0]. With room for 2 or 3 it returns
// S_OK, and count is the number stored, not the room offered.
TEST_F(StorageTest, InformationGetters) {
    std::vector<vlsStorageUpgrade> stored = {{TestGuid(1), 1, 2}, {TestGuid(2), 3, 4}};
    T::SetUpgradeInfo(s, stored);
    vlsStorageUpgrade out[3] = {};
    ULONG count = 99;
    EXPECT_EQ(s.GetUpgradeInformation(1, out, &count), S_FALSE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[0].dictionary, GUID_NULL);
    EXPECT_EQ(s.GetUpgradeInformation(2, out, &count), S_OK);
    EXPECT_EQ(out[1].dictionary, TestGuid(2));
    EXPECT_EQ(out[1].newVersion, 4u);
    EXPECT_EQ(s.GetUpgradeInformation(3, out, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(s.GetUpgradeInformation(3, nullptr, &count), E_POINTER);
    EXPECT_EQ(s.GetUpgradeInformation(3, out, nullptr), E_POINTER);
    vlsStorageDowngrade down[1];
    // With nothing stored, a room of 0 is enough and gives S_OK, but the array pointer is still
    // required, as the null case below shows.
    EXPECT_EQ(s.GetDowngradeInformation(0, down, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(s.GetDowngradeInformation(0, nullptr, &count), E_POINTER);
}

// The two lookups treat their output differently on failure: GetDictionary resets it to GUID_NULL,
// while LookupComponentWord leaves the caller's value as it was.
TEST_F(StorageTest, GetDictionaryOfAnUnknownClass) {
    GUID dictionary = TestGuid(5);
    EXPECT_EQ(s.GetDictionary(TestGuid(6), &dictionary), static_cast<HRESULT>(0x80040301));
    EXPECT_EQ(dictionary, GUID_NULL);
    EXPECT_EQ(s.GetDictionary(TestGuid(6), nullptr), E_POINTER);
    EXPECT_EQ(s.GetNeoClassID(TestGuid(6)), -1);
    uint32_t word = 5;
    EXPECT_EQ(s.LookupComponentWord(TestGuid(6), &word), E_FAIL);
    EXPECT_EQ(word, 5u);
}

// The calls run in order while the table is being initialised, so all of them have been made
// before the first answer is compared. E_NOTIMPL and E_FAIL are kept apart because callers may
// depend on the exact code.
TEST_F(StorageTest, FixedAnswers) {
    vlsLocale locale = 0;
    struct Row {
        const char* name;
        HRESULT got;
        HRESULT expected;
    } rows[] = {
        {"SetLocale", s.SetLocale(1), E_NOTIMPL},
        {"GetLocale", s.GetLocale(&locale), E_NOTIMPL},
        {"ReserveSpace", s.ReserveSpace(TestGuid(1), 3), E_NOTIMPL},
        {"AddIndex", s.AddIndex(TestGuid(1), 1), E_NOTIMPL},
        {"RemoveIndex", s.RemoveIndex(TestGuid(1), 1), E_NOTIMPL},
        {"UpdateIndices", s.UpdateIndices(), E_NOTIMPL},
        {"ExportToFile", s.ExportToFile(0, nullptr, u"x"), E_FAIL},
        {"ImportFromFile2", s.ImportFromFile2(u"x", nullptr, nullptr), E_FAIL},
        {"AddDependency", s.AddDependency(nullptr), E_FAIL},
        {"RemoveDependency", s.RemoveDependency(TestGuid(1)), E_FAIL},
        {"NotifyAddChildObjectChange", s.NotifyAddChildObjectChange(nullptr), S_OK},
        {"SaveCompleted", s.SaveCompleted(nullptr), S_OK},
    };
    for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// A registrar whose QueryInterface for its second face succeeds without
// handing one out.
class BrokenRegistrar : public IvlsRegistrar, public support::RefCounted {
public:
    BrokenRegistrar() : RefCounted(Owner::Test) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        // Success is reported while the output stays at the null written above, which is the
        // contradictory answer this class exists to give.
        if (iid == IID_IvlsRegistrar2) return S_OK;
        if (iid == IID_IUnknown || iid == IID_IvlsRegistrar) {
            *out = static_cast<IvlsRegistrar*>(this);
            // A successful query hands out a counted reference, which the storage has to release
            // again.
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    // The remaining methods are fixed failures that only make the class complete enough to be
    // created.
    HRESULT GetConfigurationPath(WCHAR** path) override {
        *path = nullptr;
        return E_FAIL;
    }
    HRESULT SetConfigurationPath(const WCHAR*) override { return E_FAIL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT GetComponent(vlsID, _vlsComponent2*) override { return E_FAIL; }
    HRESULT EnumComponents(vlsComponentType, IvlsEnumComponents**) override { return E_FAIL; }
};

// A caller that looked only at the result code would call through a null pointer. The storage must
// check the pointer too and turn this answer into E_NOINTERFACE, leaving the limit and the cache
// alone but still installing the hook.
TEST(StorageRegistrar, SecondFaceAnsweredWithoutAPointerIsNoInterface) {
    support::LockdownGuard guard;
    BrokenRegistrar registrar;
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    CNeoRecyclable::SetCacheSize(1000, 500);
    EXPECT_EQ(s->SetRegistrar(&registrar), E_NOINTERFACE);
    EXPECT_EQ(T::UncommittedLimit(*s), 546u);
    EXPECT_EQ(CNeoRecyclable::GetCacheSize(), 1000u);
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, s);
    s->Release();
    // The registrar lives on the stack, so the storage must have given back its references by now;
    // one is left.
    EXPECT_EQ(registrar.refCount(), 1u);
}

}  // namespace
}  // namespace storagetest
