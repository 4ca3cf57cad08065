// Power loss at the kit's directory entries: the journal a commit creates
// and the removal that folds it at close. The kit's entry hook hands them
// to the file layer's model (support/PowerLoss.h), so a name whose directory
// was not synced may come back or go away at the cut. A commit that
// returned must be found, and a close that returned must leave no journal
// (else every next start would recover one). The lock files of the
// configuration files live in /dev/shm, which a power cut empties: the
// next start makes them again.

#include "PowerLossGenerations.h"
#include "StartupSupport.h"
#include "neo/NeoKitTest.h"
#include "support/PowerLoss.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoInterimLookups.h"
#include "vlsStorageTesting.h"

namespace {

using namespace startup_test;
using powerloss::Expect;
using powerloss::Step;
namespace fs = std::filesystem;

class PowerLossKitEntriesTest : public ::testing::Test {
protected:
    static constexpr uint32_t kObjects = 3;

    void SetUp() override {
        world.system().AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", 3);
        world.Write();
        support::TestSchema schema;
        ASSERT_TRUE(KitFile::Write(D, kObjects, 100));
        ASSERT_FALSE(Exists(jnl));
        file = Read(D);
    }

    // The new values, committed; with `close` the database is closed too.
    bool Commit(bool close) {
        support::TestSchema schema;
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        if (db->open(CNeoString(D.c_str()), 0xC0000000u, 1) != 0) return false;
        for (uint32_t n = 1; n <= kObjects; ++n) {
            TNeoSwizzler<CNeoPersist> record;
            InterimFindObjectRecord(db.get(), support::TestGuid(n), record);
            if (!record) return false;
            const int32_t v = 200 + int32_t(n - 1);
            record->setValue(support::tags::kI32, kNeoLongDataType, &v);
        }
        db->commit();
        return !close || db->close(0) == 0;
    }

    // The next start: the lock files went with the power, a journal left
    // is recovered. The values found, or empty when the start failed.
    std::vector<int32_t> NextStart() {
        std::error_code ec;
        const std::string ns = std::getenv("VLS_NAMESPACE") ? std::getenv("VLS_NAMESPACE") : "";
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            const std::string n = e.path().filename().string();
            if (!ns.empty() && n.rfind(ns, 0) == 0 && n.ends_with(".lock"))
                fs::remove(e.path(), ec);
        }
        KeepForeignJournalAside(D);  // as the start-up does
        if (Exists(jnl)) {
            auto storage = world.NewStorage();
            if (!storage) return {};
            {
                DBGuardLock lock;
                if (FAILED(CvlsNeoStorageTesting::ClassMap(*storage)
                               .InitializeAndCheckForSchemaChanges(options.get())))
                    return {};
            }
            if (FAILED(storage->ApplyJournalAtStartup(options.get()))) return {};
        }
        support::TestSchema schema;
        std::vector<int32_t> values;
        if (!KitFile::Read(D, kObjects, values)) return {};
        return values;
    }

    ScopedTimeZone zone{"UTC0"};
    support::DatabaseWorld world;
    const std::string D = world.DatabasePath();
    const std::string jnl = D + ".jnl";
    const Options options{D};
    std::string file;
    const std::vector<int32_t> before{100, 101, 102}, after{200, 201, 202};
};

TEST_F(PowerLossKitEntriesTest, CommitIntoANewJournalAndTheCloseThatRemovesIt) {
    for (bool close : {false, true}) {
        Step s;
        s.name = close ? "commit and close" : "commit left in a new journal";
        s.lay = [this] {
            std::error_code ec;
            fs::remove(jnl, ec);
            Write(D, file);
        };
        s.run = [this, close] {
            if (!Commit(close)) _exit(4);
        };
        s.check = [this, close](bool finished) {
            std::string why;
            if (finished && close) why += Expect(!Exists(jnl), "the folded journal came back");
            const std::vector<int32_t> found = NextStart();
            why += Expect(!found.empty(), "the next start fails");
            if (finished)
                why += Expect(found == after, "the returned commit is lost");
            else
                why += Expect(found == before || found == after, "a mixed state");
            return why;
        };
        powerloss::ExpectWholeAtEveryCrash(s);
    }
}

}  // namespace
