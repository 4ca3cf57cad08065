// The storage's schema operations over real dictionary modules: the kit's
// hook that loads a class's dictionary on demand, the dictionary records
// ApplySchemaChanges writes, and the format members PatchDataDictionaries
// stamps.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "qo/zor/ComPtr.h"
#include "support/FakeObject.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageSchemaTesting.h"
#include "vlsStorageTesting.h"

namespace {

using support::TestGuid;
using ST = CvlsNeoStorageSchemaTesting;
using SchemaInfo = CvlsNeoStorage::SchemaInfo;
using Versions = std::pair<uint32_t, uint32_t>;  // meta-data, data

// The class of the stored dictionary record and the tags of its three fields: the dictionary's
// GUID, which is also the lookup key, then the meta-data version and the data version. ReadRecord
// and PutRecord go to the kit directly with these, so the expectations do not depend on the
// storage's own code.
constexpr NeoClassID kDictionaryClass = 21;
constexpr NeoTag kIdentifierTag = 0xE0C10001;
constexpr NeoTag kMetaVersionTag = 0x58C00002;
constexpr NeoTag kDataVersionTag = 0x58C00003;
// What ApplySchemaChanges returns, and also logs, when its commit throws.
constexpr HRESULT kApplyFailed = static_cast<HRESULT>(0x8004030F);
const GUID kExample = fixture::kExampleDictionaryID;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Looks the record up by its GUID key. A missing record and a record lacking either version give
// the same nullopt, so the caller cannot tell the two apart.
std::optional<Versions> ReadRecord(CNeoDatabase* db, const GUID& id) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kIdentifierTag, &id, 2)) return std::nullopt;
    TNeoSwizzler<CNeoPersist> record;
    if (!db->findObject(record, CNeoSelect(kDictionaryClass, false, key.get(), nullptr), -1) || !record)
        return std::nullopt;
    // Values that no row expects: a getValue that reports success without storing anything shows
    // up as a mismatch instead of passing as zero.
    Versions v{0xDEAD, 0xDEAD};
    if (!record->getValue(kMetaVersionTag, kU32DataType, &v.first) ||
        !record->getValue(kDataVersionTag, kU32DataType, &v.second))
        return std::nullopt;
    return v;
}

// Commits at once, so the setup leaves no pending work that a later commit under test would write
// along with its own. A failed ASSERT here leaves only this helper; the calling test runs on.
void PutRecord(CNeoDatabase* db, const GUID& id, Versions v) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, kDictionaryClass, nullptr));
    ASSERT_TRUE(record->setValue(kIdentifierTag, kGuidDataType, &id));
    ASSERT_TRUE(record->setValue(kMetaVersionTag, kU32DataType, &v.first));
    ASSERT_TRUE(record->setValue(kDataVersionTag, kU32DataType, &v.second));
    db->addObject(record.get(), true, 0);
    db->commit(0, true, 0);
}

// A storage over a scratch system with the core and ExampleDD (in the given
// build) registered, and a journaled kit database attached to it.
class SchemaStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlscore_test::SetRtLogEcho(false);
        vlscore_test::SetTraceMask(0x21);
        vlscore_test::CaptureTrace(true);
    }
    // The armed failures go first, because Stop closes the database and a failure left by a test
    // that ended early could strike there.
    void TearDown() override {
        neokit_test::Disarm();
        neokit_test::DisarmThrows();
        Stop();
        vlscore_test::CaptureTrace(false);
        vlscore_test::ResetCoreState();
    }

    // May be called again in one test, after Stop. The patch bound has to be set before
    // WriteRegistrar writes the registrations out. The class map is not built here: a test that
    // needs it calls InitMap, and some check the storage without it.
    void Start(const std::string& fixture = "ExampleDD", uint32_t version = fixture::kExampleVersion,
               std::optional<uint32_t> patchBound = std::nullopt) {
        auto& c = sys.AddDictionary(kExample, fixture, version, "ExampleDD.out");
        c.patchBound = patchBound;
        sys.WriteRegistrar();
        HRESULT hr = E_FAIL;
        storage = new CvlsNeoStorage(hr);
        ASSERT_EQ(hr, S_OK);
        registrar = sys.Registrar();
        (void)storage->SetRegistrar(registrar.get());
        DBGuardLock lock;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        // Journaling is chosen before the open, so the database is journaled from its first
        // commit.
        db->setJournaling(true);
        ASSERT_EQ(db->open(CNeoString(sys.DatabasePath().c_str()), 0xC0000000u, 1), 0);
        CvlsNeoStorageTesting::AttachDatabase(*storage, db.get());
    }
    // Does nothing harmful before the first Start, when both storage and db are null; the table
    // tests rely on this, calling it at the top of every pass.
    void Stop() {
        DBGuardLock lock;
        if (storage) {
            // The database is detached before the release, since the fixture and not the storage
            // closes it below.
            CvlsNeoStorageTesting::AttachDatabase(*storage, nullptr);
            storage->Release();
            storage = nullptr;
        }
        if (db && db->isOpen()) db->close(0);
        db.assign(nullptr);
    }
    CvlsNeoClassMap& Map() { return ST::ClassMap(*storage); }
    HRESULT InitMap() {
        DBGuardLock lock;
        return Map().Initialize(sys.DatabasePathW().c_str(), true, false);
    }
    // Null when the class map has no entry for the example dictionary. The entry belongs to the
    // map, so it is looked up anew on each call.
    CvlsNeoClassMap::DictionaryData* Example() {
        auto it = Map().Dictionaries().find(kExample);
        return it == Map().Dictionaries().end() ? nullptr : it->second;
    }

    support::SchemaSystem sys;
    // Holds the one reference made in Start; Stop gives it back with Release and nothing deletes
    // it directly.
    CvlsNeoStorage* storage = nullptr;
    qo::zor::ComPtr<IvlsRegistrar> registrar;
    TNeoSwizzler<CNeoDatabase> db;
};

// ---- the hook ---------------------------------------------------------------------------

using SchemaHookTest = SchemaStorageTest;

// The hook answers 1 to let the kit go on and 0 to make it fail. Only kNeoNotifyNeedMeta needs a
// context and a class ID, and lacking either one is a failure.
TEST_F(SchemaHookTest, OtherCodesGoOnAndANullContextFails) {
    Start();
    NeoClassID id = support::kBaseClass;
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(7, db.get(), &id, storage), 1u);
    // With nothing but nulls, this passes only if a code the hook does not handle is answered
    // before any pointer is used.
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(0, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(kNeoNotifyNeedMeta, db.get(), &id, nullptr), 0u);
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(kNeoNotifyNeedMeta, db.get(), nullptr, storage), 0u);
    // A class the class map does not hold.
    NeoClassID unknown = 9999;
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(kNeoNotifyNeedMeta, db.get(), &unknown, storage), 0u);
}

TEST_F(SchemaHookTest, RecordOfAnUnloadedClassLoadsItsDictionary) {
    Start();
    ASSERT_EQ(InitMap(), S_OK);
    DBGuardLock lock;
    // Unloading drops the modules and their metaclasses but keeps the map's entries, as the checks
    // below show. That entry is what lets the hook find the right module from a bare class ID.
    ASSERT_EQ(Map().UnloadDictionaries(), S_OK);
    ASSERT_EQ(CNeoMetaClassBase::FindByID(support::kBaseClass), nullptr);
    ASSERT_NE(Example(), nullptr);
    ASSERT_EQ(Example()->m_pLibrary, nullptr);
    // Empties the log, so that the single load expected below can only come from the hook.
    sys.TakeLog();
    // The kit meets class 101 while making a record in the database.
    TNeoSwizzler<CNeoPersist> record;
    ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, support::kDerivedClass, db.get()));
    EXPECT_NE(Example()->m_pLibrary, nullptr);
    EXPECT_EQ(sys.TakeLog(), std::vector<std::string>{"load ExampleDD"});
    ASSERT_NE(CNeoMetaClassBase::FindByID(support::kBaseClass), nullptr);
    EXPECT_NE(CNeoMetaClassBase::FindByID(support::kDerivedClass), nullptr);
    EXPECT_STREQ(record->getMetaClass(db.get())->getName(), "TestDerived");
    // The marker of the class being loaded must be cleared afterwards; left set, it would make the
    // next request for that class fail, as AskingAgainForTheClassBeingRegisteredFails shows.
    EXPECT_EQ(ST::LoadingClassID(), 0);
    // Asked again for a class already known: nothing to load, answer 1.
    NeoClassID id = support::kBaseClass;
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(kNeoNotifyNeedMeta, db.get(), &id, storage), 1u);
    EXPECT_TRUE(sys.TakeLog().empty());
}

TEST_F(SchemaHookTest, ClassMissingFromTheLoadedModuleFailsWithTrace) {
    // The class map knows class 102 from version 4; the file now holds
    // version 3, which lacks it.
    Start("v4/ExampleDD", fixture::kExampleV4Version);
    ASSERT_EQ(InitMap(), S_OK);
    DBGuardLock lock;
    // The order matters: the map is built from version 4, then the module is unloaded, then the
    // file is replaced. The hook thus has to load again and gets the version 3 file.
    ASSERT_EQ(Map().UnloadDictionaries(), S_OK);
    sys.Install("ExampleDD");
    vlscore_test::TakeTraceLines();
    NeoClassID id = fixture::kAddedClass;
    EXPECT_EQ(CvlsNeoStorage::NeoNotifyHandler(kNeoNotifyNeedMeta, db.get(), &id, storage), 0u);
    const std::string expected = "CvlsNeoStorage::LoadNeoMetaClass() - class ID 102 is missing from the global "
                                 "CNeoMetaClassTable after loading \"" +
                                 sys.ModulePath("ExampleDD.out") + "\"";
    EXPECT_TRUE(Contains(vlscore_test::TakeTraceLines(), expected));
    EXPECT_EQ(ST::LoadingClassID(), 0);
    // The classes the module has are registered all the same.
    EXPECT_NE(CNeoMetaClassBase::FindByID(support::kBaseClass), nullptr);
}

// Setting the marker by hand imitates a request for class 100 that arrives while class 100 is
// still being registered. It must be refused with the same trace as a class missing from its
// module.
TEST_F(SchemaHookTest, AskingAgainForTheClassBeingRegisteredFails) {
    Start();
    ASSERT_EQ(InitMap(), S_OK);
    ST::SetLoadingClassID(support::kBaseClass);
    vlscore_test::TakeTraceLines();
    EXPECT_EQ(storage->LoadNeoMetaClass(nullptr, support::kBaseClass), E_FAIL);
    EXPECT_TRUE(Contains(vlscore_test::TakeTraceLines(), "class ID 100 is missing"));
    // Another class of the same dictionary is not refused.
    EXPECT_EQ(storage->LoadNeoMetaClass(nullptr, support::kDerivedClass), S_OK);
    // The inner load puts back the marker it found, 100, and does not reset it to 0, so an outer
    // load still in progress stays protected.
    EXPECT_EQ(ST::LoadingClassID(), support::kBaseClass);
    // The marker belongs to no single storage object, so it would otherwise carry over into later
    // tests.
    ST::SetLoadingClassID(0);
}

// ---- dictionary records ------------------------------------------------------------------

using ApplySchemaTest = SchemaStorageTest;

// An added entry writes its own two versions; an upgrade or downgrade sets both versions to the
// target, so a record {3, 1} upgraded from 3 to 5 becomes {5, 5}. A removed dictionary keeps its
// record, a change without a record is traced but creates none, and an offline storage changes
// nothing.
TEST_F(ApplySchemaTest, RecordsFollowTheFourLists) {
    const GUID a = kExample, b = TestGuid(0xB), c = TestGuid(0xC);
    struct Row {
        const char* name;
        bool offline;
        std::vector<std::pair<GUID, Versions>> existing;
        std::vector<SchemaInfo> added, removed;
        std::vector<vlsStorageUpgrade> upgraded, downgraded;
        std::map<GUID, Versions> after;
        std::vector<GUID> absent;
        // Whether the call may write to the database at all. It is true as soon as one list entry
        // leads to a changed record, even if another entry finds none.
        bool commits;
    };
    const Row rows[] = {
        {"offline", true, {{a, {3, 3}}}, {{b, 1, 1}}, {}, {{a, 3, 5}}, {}, {{a, {3, 3}}}, {b}, false},
        {"nothing to do", false, {{a, {3, 3}}}, {}, {}, {}, {}, {{a, {3, 3}}}, {}, false},
        {"added", false, {}, {{b, 2, 1}, {c, 7, 7}}, {}, {}, {}, {{b, {2, 1}}, {c, {7, 7}}}, {}, true},
        {"upgraded 3 to 5", false, {{a, {3, 1}}}, {}, {}, {{a, 3, 5}}, {}, {{a, {5, 5}}}, {}, true},
        {"downgraded", false, {{a, {5, 5}}}, {}, {}, {}, {{a, 5, 3}}, {{a, {3, 3}}}, {}, true},
        {"removed keeps its record", false, {{b, {1, 1}}}, {}, {{b, 1, 1}}, {}, {}, {{b, {1, 1}}}, {}, false},
        {"missing record", false, {}, {}, {}, {{c, 1, 2}}, {{c, 2, 1}}, {}, {c}, false},
        {"missing record beside an added one", false, {}, {{b, 1, 1}}, {}, {{c, 1, 2}}, {}, {{b, {1, 1}}}, {c},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The database must be closed before its file is deleted. Start then makes a new file at
        // the same path, so no record of the previous row is left.
        Stop();
        std::remove(sys.DatabasePath().c_str());
        Start();
        for (const auto& [id, v] : row.existing) PutRecord(db.get(), id, v);
        ST::SetOffline(*storage, row.offline);
        qo::zor::Vector<SchemaInfo> added, removed;
        qo::zor::Vector<vlsStorageUpgrade> upgraded, downgraded;
        for (const auto& x : row.added) added.push_back(x);
        for (const auto& x : row.removed) removed.push_back(x);
        for (const auto& x : row.upgraded) upgraded.push_back(x);
        for (const auto& x : row.downgraded) downgraded.push_back(x);
        vlscore_test::TakeTraceLines();
        // PutRecord's commits above also count, so the counters start again just before the call
        // under test.
        neokit_test::ResetCounters();
        EXPECT_EQ(storage->ApplySchemaChanges(added, removed, upgraded, downgraded, db.get()), S_OK);
        EXPECT_EQ(neokit_test::RowWriteCount() > 0, row.commits);
        // Without changes the call must not even start an empty commit. This is checked before the
        // ReadRecord calls below, so they cannot disturb the count.
        if (!row.commits) {
            EXPECT_EQ(neokit_test::OpCount(), 0u);
        }
        EXPECT_FALSE(db->isDirty());
        for (const auto& [id, v] : row.after) EXPECT_EQ(ReadRecord(db.get(), id), v);
        for (const GUID& id : row.absent) EXPECT_EQ(ReadRecord(db.get(), id), std::nullopt);
        // The trace is due only when an upgrade or downgrade met no record. The "offline" row has
        // an upgrade and an absent GUID but returns early, so it expects no trace; "missing
        // record" expects one.
        const bool missing = !row.offline && (!row.upgraded.empty() || !row.downgraded.empty()) && !row.absent.empty();
        EXPECT_EQ(Contains(vlscore_test::TakeTraceLines(), "no dictionary record for"), missing);
    }
}

TEST_F(ApplySchemaTest, UpgradeMarksTheDictionaryClassesOnceTheMapIsBuilt) {
    Start();
    PutRecord(db.get(), kExample, {3, 3});
    qo::zor::Vector<SchemaInfo> none;
    qo::zor::Vector<vlsStorageUpgrade> change, empty;
    change.push_back({kExample, 3, 4});
    // Before the map is built there is no class to mark.
    EXPECT_EQ(storage->ApplySchemaChanges(none, none, change, empty, db.get()), S_OK);
    EXPECT_EQ(ReadRecord(db.get(), kExample), Versions(4, 4));

    ASSERT_EQ(InitMap(), S_OK);
    ASSERT_TRUE(Map().MapBuilt());
    auto marks = [&] {
        std::vector<int> m;
        for (auto* cls : Example()->m_Classes) m.push_back(cls->m_bChanged);
        return m;
    };
    // Gives a known start, whatever the map's build and the earlier call left in the marks.
    auto clear = [&] {
        for (auto* cls : Example()->m_Classes) cls->m_bChanged = 0;
    };
    ASSERT_EQ(Example()->m_Classes.size(), 3u);
    clear();
    // The same 3 to 4 entry goes in as a downgrade: the list it stands in decides about the marks,
    // not its numbers.
    EXPECT_EQ(storage->ApplySchemaChanges(none, none, empty, change, db.get()), S_OK);
    EXPECT_EQ(marks(), (std::vector<int>{0, 0, 0})) << "a downgrade marks nothing";
    EXPECT_EQ(storage->ApplySchemaChanges(none, none, change, empty, db.get()), S_OK);
    EXPECT_EQ(marks(), (std::vector<int>{1, 1, 1}));
    // The other classes stay as they were.
    for (const auto& [id, cls] : Map().ClassesByID())
        if (cls->m_pDictionary != Example()) {
            EXPECT_EQ(cls->m_bChanged, 0) << id;
        }
}

TEST_F(ApplySchemaTest, FailedCommitIsLoggedOnce) {
    Start();
    qo::zor::Vector<SchemaInfo> added, none;
    qo::zor::Vector<vlsStorageUpgrade> empty;
    added.push_back({kExample, 3, 3});
    vlscore_test::TakeTraceLines();
    // Emptied so that the size check below proves exactly one entry for the one failure.
    vlscore_test::ClearRtLog();
    neokit_test::ArmFailure(1, 13);  // SQLITE_FULL at the commit's first write
    EXPECT_EQ(storage->ApplySchemaChanges(added, none, empty, empty, db.get()), kApplyFailed);
    neokit_test::Disarm();
    const auto log = vlscore_test::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, kApplyFailed);
    EXPECT_EQ(log[0].text, "Fatal error: Caught DB exception applying schema changes");
    EXPECT_EQ(log[0].where, "CvlsNeoStorage::ApplySchemaChanges");
    EXPECT_TRUE(Contains(vlscore_test::TakeTraceLines(), "Fatal error: Caught DB exception applying schema changes"));
    // The work stays in the database as the kit left it: a later commit
    // makes the record durable.
    {
        // Nothing is added again here: the record can only come from the work the failed commit
        // left pending.
        DBGuardLock lock;
        db->commit(0, true, 0);
    }
    EXPECT_EQ(ReadRecord(db.get(), kExample), Versions(3, 3));
}

// ---- format members ------------------------------------------------------------------------

using PatchSchemaTest = SchemaStorageTest;

// Format versions of TestBase's own format members, by tag.
std::map<NeoTag, uint32_t> FormatVersions() {
    DBGuardLock lock;
    std::map<NeoTag, uint32_t> out;
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(support::kBaseClass);
    // An unregistered class gives an empty map, which then fails the caller's comparison.
    if (!meta || !meta->getOwnMembers()) return out;
    for (CNeoMember* m = meta->getOwnMembers()->getFirst(); m; m = m->getNext())
        if (m->isFormatMember()) out[m->getTag()] = static_cast<CNeoFormatMember*>(m)->fFormatVersion;
    return out;
}

// Member n starts at format version n, and only members above the bound are stamped. With bound 2,
// members 1 and 2 keep 1 and 2 while 3 and 4 become 7; with bound 4 none changes; without a bound
// all four become 7.
TEST_F(PatchSchemaTest, MembersBeyondTheBoundTakeTheNewVersion) {
    // This format member is among the class's own too, yet stays at 1 in every row, even without a
    // bound.
    const NeoTag q = fixture::kQualifiedFormatTag;
    auto f = fixture::FormatMemberTag;
    struct Row {
        const char* name;
        std::optional<uint32_t> bound;
        std::map<NeoTag, uint32_t> after;
    };
    const Row rows[] = {
        {"no bound", std::nullopt, {{f(1), 7}, {f(2), 7}, {f(3), 7}, {f(4), 7}, {q, 1}}},
        {"bound 2", 2u, {{f(1), 1}, {f(2), 2}, {f(3), 7}, {f(4), 7}, {q, 1}}},
        {"bound 4", 4u, {{f(1), 1}, {f(2), 2}, {f(3), 3}, {f(4), 4}, {q, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The stamps sit in the registered metaclass, so each row needs a new start: "bound 2"
        // expects member 1 at 1 again after "no bound" made it 7.
        Stop();
        Start("v4/ExampleDD", fixture::kExampleV4Version, row.bound);
        ASSERT_EQ(InitMap(), S_OK);
        qo::zor::Vector<vlsStorageUpgrade> upgraded;
        upgraded.push_back({kExample, 3, 4});
        vlscore_test::TakeTraceLines();
        // The stamped version is the argument 7, not the entry's target 4; the entry's 3 appears
        // in the trace as the last installed version.
        EXPECT_EQ(storage->PatchDataDictionaries(7, upgraded), S_OK);
        EXPECT_EQ(FormatVersions(), row.after);
        EXPECT_TRUE(Contains(vlscore_test::TakeTraceLines(),
                             "CvlsNeoStorage::PatchDataDictionaries() - patching dictionary \"v4/ExampleDD\", version=7, "
                             "lastInstalledSchemaVersion=3"));
    }
}

TEST_F(PatchSchemaTest, EmptyListAsksNothingAndARegistrarFailureStops) {
    Start("v4/ExampleDD", fixture::kExampleV4Version);
    ASSERT_EQ(InitMap(), S_OK);
    // A baseline rather than zero, since the setup may have asked the registrar already.
    const uint64_t before = vlscore_test::RegistrarCalls("GetComponent");
    qo::zor::Vector<vlsStorageUpgrade> upgraded;
    EXPECT_EQ(storage->PatchDataDictionaries(7, upgraded), S_OK);
    EXPECT_EQ(vlscore_test::RegistrarCalls("GetComponent"), before);

    upgraded.push_back({kExample, 3, 4});
    upgraded.push_back({VelDictionaryID, 1, 2});
    vlscore_test::SetRegistrarAnswer("GetComponent", E_ACCESSDENIED);
    vlscore_test::TakeTraceLines();
    EXPECT_EQ(storage->PatchDataDictionaries(7, upgraded), E_ACCESSDENIED);
    // Two entries are listed but the count rises by one: the first failure ends the loop and its
    // code is returned unchanged.
    EXPECT_EQ(vlscore_test::RegistrarCalls("GetComponent"), before + 1);
    EXPECT_TRUE(Contains(vlscore_test::TakeTraceLines(),
                         "CvlsNeoStorage::PatchDataDictionaries() - GetComponent({E7A3D100-5C1A-4E2B-9F10-"
                         "314253647501}) failed, error 0x80070005"));
    // No bound is set here, so a stamp would have turned member 4 into 7.
    EXPECT_EQ(FormatVersions()[fixture::FormatMemberTag(4)], 4u) << "nothing stamped";
}

}  // namespace
