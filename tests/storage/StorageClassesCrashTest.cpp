// A process that dies while a changed class is rebuilt leaves the old class
// record, none, or the new one, never two; a storage over the file then
// ensures the class to exactly one record.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ClassesTestSupport.h"

namespace classestest {
namespace {

constexpr NeoClassID kOwner = fixture::kTreeOwnerClass;

class ClassesCrashTest : public ClassesTest {
protected:
    // Rebuilds the owner class (removal, commit, creation, commit).
    HRESULT Rebuild() {
        MarkChanged(kOwner);
        TNeoSwizzler<CNeoPersist> r;
        return s().EnsureClass(kOwner, &r, true, true);
    }
    // Opens a copy of the database file (its journal rolled forward or back).
    TNeoSwizzler<CNeoDatabase> OpenCopy(const std::string& copy) {
        namespace fs = std::filesystem;
        const std::string path = world().DatabasePath();
        std::error_code ec;
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec);
        fs::remove(copy + ".jnl", ec);
        if (fs::exists(path + ".jnl")) fs::copy_file(path + ".jnl", copy + ".jnl", ec);
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        EXPECT_EQ(db->open(CNeoString(copy.c_str()), 0xC0000000u, 1), 0);
        return db;
    }
};

TEST_F(ClassesCrashTest, EveryKitCrashPointLeavesAtMostOneClassRecord) {
    Start();
    Ensure(kOwner);
    neokit_test::ResetCounters();
    ASSERT_EQ(Rebuild(), S_OK);
    const uint64_t ops = neokit_test::OpCount();
    ASSERT_GT(ops, 0u);
    const vlsDictionaryClassEntry* meta = Data(kOwner)->m_pMeta;
    ASSERT_NE(meta, nullptr);

    std::set<std::string> verdicts;
    for (uint64_t at = 1; at <= ops + 1; ++at) {
        SCOPED_TRACE(testing::Message() << "crash at op " << at);
        Fresh();
        const int32_t old = Ensure(kOwner);
        // The module of the parent's class map serves the storages below.
        meta = Data(kOwner)->m_pMeta;
        const pid_t pid = fork();
        if (pid == 0) {
            neokit_test::ArmCrash(static_cast<int64_t>(at));
            _exit(SUCCEEDED(Rebuild()) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));

        const std::string copy = world().system().root() + "/copy.vls";
        TNeoSwizzler<CNeoDatabase> file = OpenCopy(copy);
        const auto ids = ClassRecordIDs(file.get(), Tree(kOwner));
        ASSERT_LE(ids.size(), 1u) << "never two class records";
        const std::string verdict = ids.empty() ? "none" : ids[0] == old ? "old" : "new";
        verdicts.insert(verdict);
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(verdict, "new");
        }

        // A storage over the file ensures the class to one record again.
        HRESULT hr = E_FAIL;
        CvlsNeoStorage* fresh = new CvlsNeoStorage(hr);
        ASSERT_EQ(hr, S_OK);
        T::AttachDatabase(*fresh, file.get());
        ASSERT_EQ(T::EnterClassRecord(*fresh, Tree(kOwner), kOwner, kConfiguredClassID, 0, meta), S_OK);
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_EQ(fresh->EnsureClass(kOwner, &r, true, true), S_OK);
        EXPECT_EQ(ClassRecordIDs(file.get(), Tree(kOwner)).size(), 1u);
        if (verdict != "none") {
            EXPECT_EQ(r ? r->getID() : 0, ids[0]);
        }
        r = nullptr;
        fresh->Release();  // closes the copy
        file = nullptr;
    }
    EXPECT_TRUE(verdicts.count("old")) << "early crash points keep the old record";
    EXPECT_TRUE(verdicts.count("none")) << "between the removal's commit and the creation's";
    EXPECT_TRUE(verdicts.count("new")) << "the last run completes";
}

}  // namespace
}  // namespace classestest
