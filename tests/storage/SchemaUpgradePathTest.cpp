// Five starts of one system, each running the schema steps in the storage's
// start-up order, while the example dictionary's module is swapped between
// its builds: creation with version 3, an upgrade to 4, a start without
// change, an upgrade to 5 under another file name, and a downgrade back to 3.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "support/FakeObject.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/objects/TestSchema.h"
#include "support/storage/SchemaStart.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"

namespace {

namespace fs = std::filesystem;
using support::TestGuid;
using Versions = std::pair<uint32_t, uint32_t>;

constexpr NeoClassID kDictionaryClass = 21;
const GUID kExample = fixture::kExampleDictionaryID;

// Looks up the record through the database of a running start, taking the lock itself. A missing
// record and a missing value both give an empty result, which compares unequal to any expected
// pair.
std::optional<Versions> ReadRecord(CNeoDatabase* db, const GUID& id) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, 0xE0C10001, &id, 2)) return std::nullopt;
    TNeoSwizzler<CNeoPersist> record;
    if (!db->findObject(record, CNeoSelect(kDictionaryClass, false, key.get(), nullptr), -1) || !record)
        return std::nullopt;
    Versions v{};
    if (!record->getValue(0x58C00002, kU32DataType, &v.first) || !record->getValue(0x58C00003, kU32DataType, &v.second))
        return std::nullopt;
    return v;
}

std::string Resource(const std::string& module, const char* name) {
    char* text = nullptr;
    if (FAILED(vlsGetStringResourceA(nullptr, module.c_str(), name, &text, 64)) || !text) return "<none>";
    std::string value = text;
    // The text is copied into `value` first, as the buffer is gone after this call.
    vlsFreeString(text);
    return value;
}

// An unreadable file yields a marker instead of an error, so a search for a log line simply finds
// nothing.
std::string Bytes(const std::string& path) { return support::ReadFileBytes(path).value_or("<missing>"); }

// Maps file names to contents, so comparing two results notices added, removed and altered files
// alike. A folder that cannot be opened gives an empty map through the error code instead of an
// exception.
std::map<std::string, std::string> Folder(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out[e.path().filename().string()] = Bytes(e.path().string());
    return out;
}

class SchemaUpgradePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlscore_test::SetRtLogEcho(false);
        support::RegistrarComponent& c = sys.AddDictionary(kExample, "ExampleDD", 3);
        // Set through the reference into the registrar's entry, and before the write below so that
        // it reaches the file. Start 2 depends on this bound for the format versions it expects.
        c.patchBound = 2;
        sys.WriteRegistrar();
    }
    void TearDown() override { vlscore_test::ResetCoreState(); }

    // The example dictionary's module becomes `fixture` (installed as
    // `file`), registered with `version` and its cache section marked for a
    // rebuild, as an installation does; a module of another name goes.
    void Swap(const std::string& fixture, const std::string& file, uint32_t version) {
        // With an error code, removing a file that is not there does not throw, which is the usual
        // case for one of the two names.
        std::error_code ec;
        for (const char* old : {"ExampleDD.out", "ExampleV5DD.out"})
            if (file != old) fs::remove(sys.ModulePath(old), ec);
        const std::string path = sys.Install(fixture, file);
        for (auto& c : sys.registrar.components)
            if (c.id == kExample) {
                // The path is registered anew along with the version because the file name may
                // differ from the previous one, as in start 4.
                c.path = path;
                c.schemaVersion = version;
                c.state = 23;
            }
        sys.WriteRegistrar();
    }
    // The installation's mark is taken back once a start used it.
    void Settle() {
        // Clears the state of every component, not just the example's.
        for (auto& c : sys.registrar.components) c.state = 0;
        sys.WriteRegistrar();
    }
    std::string Log() { return Bytes(sys.System() + "vlsSchema.log"); }
    std::string Last() { return sys.System() + "Last/"; }

    support::SchemaSystem sys;
};

// The starts build on each other: each finds the database, the log and the Last folder as the one
// before left them, so their order cannot be changed. Each start sits in its own block and ends
// before the next module swap.
TEST_F(SchemaUpgradePathTest, FiveStarts) {
    const std::string m = sys.ModuleFolder();

    // 1. Creation with version 3.
    {
        support::SchemaStart start(sys.DatabasePath(), true);
        ASSERT_EQ(start.Run(), S_OK);
        EXPECT_EQ(ReadRecord(start.db(), VelDictionaryID), Versions(1, 1));
        EXPECT_EQ(ReadRecord(start.db(), kExample), Versions(3, 3));
        const std::string log = Log();
        EXPECT_NE(log.find("ADDED: \"" + m + "vlsCoreDD.out\" (version 1)\n"), std::string::npos);
        EXPECT_NE(log.find("ADDED: \"" + m + "ExampleDD.out\" (version 3)\n"), std::string::npos);
        // The Last folder now holds a copy of the modules and the registrar, which later starts
        // name as the old side of a change.
        for (const char* f : {"vlsCoreDD.out", "ExampleDD.out", "vls.vlr"}) EXPECT_TRUE(fs::is_regular_file(Last() + f)) << f;
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> object =
            support::MakeObjectRecord(start.db(), support::kBaseClass, TestGuid(1), support::kBaseClassGuid);
        const int32_t value = 41;
        ASSERT_TRUE(object->setValue(support::tags::kI32, kI32DataType, &value));
        // Committed while this start still owns the database, so that start 2 can find the value
        // 41 after the upgrade.
        start.db()->commit(0, true, 0);
    }

    // 2. Version 4 in place of 3.
    Swap("v4/ExampleDD", "ExampleDD.out", 4);
    {
        support::SchemaStart start(sys.DatabasePath());
        ASSERT_EQ(start.Run(), S_OK);
        // The file name is unchanged, so the line gives only the old version; start 4, with a new
        // name, also gives the path of the old file.
        EXPECT_NE(Log().find("UPGRADED: \"" + m + "ExampleDD.out\" (version 4) from version 3\n"), std::string::npos);
        EXPECT_EQ(ReadRecord(start.db(), kExample), Versions(4, 4));
        EXPECT_EQ(ReadRecord(start.db(), VelDictionaryID), Versions(1, 1));
        DBGuardLock lock;
        // Format members beyond the bound of 2 carry the new version.
        CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(support::kBaseClass);
        ASSERT_NE(meta, nullptr);
        std::map<NeoTag, uint32_t> formats;
        // Walks the class's own members only. The cast is valid because isFormatMember was checked
        // first.
        for (CNeoMember* f = meta->getOwnMembers()->getFirst(); f; f = f->getNext())
            if (f->isFormatMember()) formats[f->getTag()] = static_cast<CNeoFormatMember*>(f)->fFormatVersion;
        // With a bound of 2, members 1 and 2 keep their versions, while 3 and 4 both carry 4, the
        // version being installed. Comparing the whole map also catches a format member that
        // should not be there.
        const std::map<NeoTag, uint32_t> stamped = {{fixture::FormatMemberTag(1), 1},
                                                    {fixture::FormatMemberTag(2), 2},
                                                    {fixture::FormatMemberTag(3), 4},
                                                    {fixture::FormatMemberTag(4), 4},
                                                    {fixture::kQualifiedFormatTag, 1}};
        EXPECT_EQ(formats, stamped);
        auto& dictionaries = start.map().Dictionaries();
        // Checked first, because at() below throws when the key is absent.
        ASSERT_TRUE(dictionaries.count(kExample));
        for (auto* c : dictionaries.at(kExample)->m_Classes) EXPECT_EQ(c->m_bChanged, 1) << c->m_NeoClassID;
        EXPECT_TRUE(start.map().ClassesByID().count(fixture::kAddedClass));
        // The object of start 1 reads back.
        TNeoSwizzler<CNeoKeyBase> key;
        const GUID id = TestGuid(1);
        ASSERT_TRUE(CNeoKeyBase::GetByClassID(key, kGuidKeyClass, 0xE0C10001, &id, 2));
        TNeoSwizzler<CNeoPersist> object;
        ASSERT_TRUE(start.db()->findObject(object, CNeoSelect(support::kBaseClass, false, key.get(), nullptr), -1));
        // Starts at 0 so that a read which stores nothing cannot pass for 41.
        int32_t value = 0;
        EXPECT_TRUE(object->getValue(support::tags::kI32, kI32DataType, &value));
        EXPECT_EQ(value, 41);
        // The upgrade has also renewed the copy in Last, so start 4 can report version 4 as its
        // predecessor.
        EXPECT_EQ(Resource(Last() + "ExampleDD.out", "SchemaVersion"), "4");
    }

    // 3. No change.
    Settle();
    {
        // Log, folder, cache and checksum are all captured before the start is constructed, so
        // anything it writes at whatever stage shows up as a difference.
        const std::string logBefore = Log();
        const auto lastBefore = Folder(Last());
        const std::string cache = Bytes(sys.CachePath()), checksum = Bytes(sys.ChecksumPath());
        support::SchemaStart start(sys.DatabasePath());
        ASSERT_EQ(start.Run(), S_OK);
        EXPECT_EQ(Log(), logBefore);
        EXPECT_TRUE(start.added.empty() && start.upgraded.empty() && start.downgraded.empty());
        // Identical files alone would not show a record rewritten with the same values; the count
        // of row writes does.
        EXPECT_EQ(start.applyRowWrites, 0u);
        // Run the closing step before comparing, so that its effect on Last, the cache and the
        // checksum is covered too.
        start.Finish();
        EXPECT_EQ(Folder(Last()), lastBefore);
        EXPECT_EQ(Bytes(sys.CachePath()), cache);
        EXPECT_EQ(Bytes(sys.ChecksumPath()), checksum);
    }

    // 4. Version 5 under another file name.
    Swap("ExampleV5DD", "ExampleV5DD.out", 5);
    {
        support::SchemaStart start(sys.DatabasePath());
        ASSERT_EQ(start.Run(), S_OK);
        EXPECT_NE(Log().find("UPGRADED: \"" + m + "ExampleV5DD.out\" (version 5) from \"" + Last() +
                             "ExampleDD.out\" (version 4)\n"),
                  std::string::npos);
        EXPECT_EQ(ReadRecord(start.db(), kExample), Versions(5, 5));
        EXPECT_EQ(Resource(Last() + "ExampleV5DD.out", "SchemaVersion"), "5");
        // The copy follows the new file name, and the one under the old name must go, or Last
        // would hold two builds of one dictionary.
        EXPECT_FALSE(fs::exists(Last() + "ExampleDD.out"));
    }

    // 5. Back to version 3.
    Settle();
    Swap("ExampleDD", "ExampleDD.out", 3);
    {
        support::SchemaStart start(sys.DatabasePath());
        // Only detection runs here; the downgrade is then taken through its steps by hand: query,
        // load version 5, unload.
        ASSERT_EQ(start.Detect(), S_OK);
        EXPECT_NE(Log().find("DOWNGRADED: \"" + m + "ExampleDD.out\" (version 3) from \"" + Last() +
                             "ExampleV5DD.out\" (version 5)\n"),
                  std::string::npos);
        DBGuardLock lock;
        qo::zor::Vector<vlsStorageDowngrade> info;
        ASSERT_EQ(start.map().GetDictionaryInfoForDowngrade(info), S_OK);
        // The core dictionary did not change version, so the example is the only entry.
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].dictionary, kExample);
        EXPECT_EQ(info[0].oldVersion, 5u);
        EXPECT_EQ(info[0].newVersion, 3u);
        EXPECT_EQ(start.map().LoadPreviousDictionaries(false), S_OK);
        // The installed module is version 3 by now, so this class can only come from the previous
        // generation's copy.
        EXPECT_NE(CNeoMetaClassBase::FindByID(fixture::kAddedClass), nullptr) << "version 5's classes are loaded";
        EXPECT_EQ(start.map().UnloadDictionaries(), S_OK);
        // After the unload both installed modules are back under their own names. The suffix is
        // joined directly to the file name, as in "ExampleDD.outDisableLoadForDowngrade".
        for (const char* f : {"vlsCoreDD.out", "ExampleDD.out"}) {
            EXPECT_TRUE(fs::is_regular_file(sys.ModulePath(f))) << f;
            EXPECT_FALSE(fs::exists(sys.ModulePath(f) + "DisableLoadForDowngrade")) << f;
        }
    }
}

}  // namespace
