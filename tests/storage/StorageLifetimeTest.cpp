// Construction and destruction of the storage object.
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/RegistrarFile.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorageInternal.h"

namespace storagetest {
namespace {

// Probes the guard from a second thread, so a guard that the calling thread still holds shows up
// as false. The probe gives back what it took and get() waits for it, so the guard is left as it
// was found.
bool GuardFreeForOthers() {
    return std::async(std::launch::async, [] {
               bool got = g_DBGuard.mutex().tryAcquire();
               if (got) g_DBGuard.release();
               return got;
           }).get();
}

// One way for the constructor to end. The three flags say how far it got, in the order list, first
// event, second event, so a later flag is true only when the earlier ones are.
struct CtorRow {
    const char* name;
    std::function<void()> arm;
    HRESULT expected;
    bool hasList;
    bool hasFirstEvent;
    bool hasBothEvents;
    size_t reports;  // out-of-memory log entries
};

// From the second row on, each row stops the constructor one step later, so the set of members
// that exist grows: nothing, nothing, the list, then the list and the first event. Each of these
// partly built objects must still be destructible.
TEST(StorageConstruction, Table) {
    const CtorRow rows[] = {
        {"normal", [] {}, S_OK, true, true, true, 0},
        {"guid fails", [] { vlscore_test::FailNextGuids(1, E_FAIL); }, E_FAIL, false, false, false, 0},
        {"list fault point", [] { vlscore_test::FailPoint(vls_storage::kPtCtorChangeList); }, E_OUTOFMEMORY, false,
         false, false, 1},
        {"first event fault point", [] { vlscore_test::FailPoint(vls_storage::kPtCtorInitiatedEvent); },
         E_OUTOFMEMORY, true, false, false, 1},
        {"second event fault point", [] { vlscore_test::FailPoint(vls_storage::kPtCtorCompletedEvent); },
         E_OUTOFMEMORY, true, true, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::LockdownGuard guard;
        // Emptied first, so that the count compared with row.reports holds this row's entries
        // alone.
        vlscore_test::ClearRtLog();
        row.arm();
        // Starts as success, so a failing row passes only if the constructor itself wrote the
        // error.
        HRESULT hr = S_OK;
        // Failure comes back through hr and not as an exception, so there is an object to inspect
        // and to delete in every row.
        auto* s = new CvlsNeoStorage(hr);
        EXPECT_EQ(hr, row.expected);
        EXPECT_EQ(T::ChangeList(*s) != nullptr, row.hasList);
        EXPECT_EQ(T::HasInitiatedEvent(*s), row.hasFirstEvent);
        EXPECT_EQ(T::HasEvents(*s), row.hasBothEvents);
        EXPECT_EQ(T::RefCount(*s), 1);
        // Asked once here and once after the delete: neither the constructor, on any of its exits,
        // nor the destructor may keep the guard.
        EXPECT_TRUE(GuardFreeForOthers());
        auto log = vlscore_test::TakeRtLog();
        EXPECT_EQ(log.size(), row.reports);
        // Running out of memory is also expected to set the lockdown. The GUID row fails with
        // E_FAIL and expects no log entry.
        if (row.reports) {
            EXPECT_EQ(log[0].code, E_OUTOFMEMORY);
            EXPECT_EQ(log[0].where, "CvlsNeoStorage::CvlsNeoStorage(HRESULT&)");
            EXPECT_TRUE(support::LockdownGuard::IsSet());
        }
        // Deleted directly at a reference count of 1, which runs the destructor on whatever
        // members the row left in place.
        delete s;
        // The environment is static and outlives the storage, so a callback or context left in it
        // would point to a destroyed object.
        EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotify, nullptr);
        EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotifyContext, nullptr);
        EXPECT_TRUE(GuardFreeForOthers());
    }
}

TEST(StorageConstruction, NormalStateAndSettings) {
    support::LockdownGuard guard;
    StorageWorld world;
    CvlsNeoStorage& s = world.storage();
    CvlsChangeList* list = T::ChangeList(s);
    ASSERT_NE(list, nullptr);
    vlsChangeSource source{};
    // The list must carry the identity of the storage that owns it: its source id is compared with
    // the storage's own id below.
    ASSERT_EQ(list->GetSource(&source), S_OK);
    EXPECT_EQ(source.kind, 8u);
    EXPECT_EQ(source.id, T::SourceID(s));
    EXPECT_NE(T::SourceID(s), GUID_NULL);
    EXPECT_EQ(std::u16string(source.name), u"vls");
    EXPECT_EQ(T::UncommittedLimit(s), 546u);
    // A lower bound, since a container may reserve more than it was asked for.
    EXPECT_GE(T::ParkedCapacity(s), 128u);
    // No registrar store: every setting takes its default.
    EXPECT_EQ(T::JournalingSetting(s), 1u);
    EXPECT_EQ(T::Journaling(s), 1u);
    EXPECT_EQ(T::ValidateIntegrity(s), 1u);
    EXPECT_EQ(T::CheckpointLimit(s), 3);
    EXPECT_EQ(T::CheckpointsEnabled(s), 1u);
}

TEST(StorageConstruction, SettingsCallThatFillsNothingLeavesZeros) {
    support::LockdownGuard guard;
    // Must be set before the constructor runs, because that is when the settings are read.
    ASSERT_TRUE(vlscore_test::SetRegistrarAnswer("vlsGetServerSettings", E_FAIL));
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    // A failed settings call does not fail construction. The five settings then read 0, not the
    // defaults of the test above, such as 3 for the checkpoint limit.
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(T::JournalingSetting(*s), 0u);
    EXPECT_EQ(T::Journaling(*s), 0u);
    EXPECT_EQ(T::ValidateIntegrity(*s), 0u);
    EXPECT_EQ(T::CheckpointLimit(*s), 0);
    EXPECT_EQ(T::CheckpointsEnabled(*s), 0u);
    s->Release();
}

// The events are system-wide: a child process opening the same names sees
// what this one set.
TEST(StorageConstruction, EventsAreSystemWide) {
    support::LockdownGuard guard;
    HRESULT hr = E_FAIL;
    auto* s = new CvlsNeoStorage(hr);
    ASSERT_EQ(hr, S_OK);
    // Opens one of the names the living storage uses. The child opens it again for itself, so
    // seeing it set there proves shared state and not memory copied by fork.
    qo::zor::osdep::NamedEvent mine(qo::zor::String(u"QO:VLS:AsyncGetCfgInitiatedEvent"), true, false);
    mine.set();
    pid_t pid = fork();
    if (pid == 0) {
        qo::zor::osdep::NamedEvent theirs(qo::zor::String(u"QO:VLS:AsyncGetCfgInitiatedEvent"), true, false);
        // _exit leaves at once, so the child does not go on to run the parent's remaining tests or
        // exit handlers. Status 0 means that the event was seen as set.
        _exit(theirs.isSet() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED comes first because a child ended by a signal has no exit status to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    s->Release();
    // Both names are removed after the storage is released, so the state set here is not carried
    // into a later run.
    qo::zor::osdep::NamedEvent::Remove(qo::zor::String(u"QO:VLS:AsyncGetCfgInitiatedEvent"));
    qo::zor::osdep::NamedEvent::Remove(qo::zor::String(u"QO:VLS:AsyncGetCfgCompletedEvent"));
}

// A name the system refuses makes the event throw: E_FAIL, still
// destroyable. The namespace is read once per process, so this runs in a
// fresh one.
TEST(StorageConstructionChild, EventThatCannotOpen) {
    // An ordinary run of the whole suite skips this body. The parent test below sets the variable
    // before it starts the child.
    if (!::getenv("VLS_STORAGE_EVENT_CHILD")) GTEST_SKIP() << "runs as a child process only";
    HRESULT hr = S_OK;
    // The second of the two events is never reached, and even the first must be reported as
    // absent.
    auto* s = new CvlsNeoStorage(hr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_FALSE(T::HasInitiatedEvent(*s));
    delete s;
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fNotify, nullptr);
    EXPECT_TRUE(GuardFreeForOthers());
}

TEST(StorageConstruction, EventThatCannotOpenFailsConstruction) {
    pid_t pid = fork();
    if (pid == 0) {
        ::setenv("VLS_NAMESPACE", std::string(400, 'n').c_str(), 1);
        ::setenv("VLS_STORAGE_EVENT_CHILD", "1", 1);
        // Environment variables survive execl, while the process image is replaced, so the
        // namespace is read afresh. The filter limits the new run to the one child test.
        execl("/proc/self/exe", "test_storage", "--gtest_filter=StorageConstructionChild.EventThatCannotOpen",
              static_cast<char*>(nullptr));
        // Reached only if execl failed. The non-zero status then fails the parent's check.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A throw at the second setTemporary: a kit code is ignored, anything else
// traced; either way every wrapper is released (its record loses the
// wrapper's reference) and the loop goes on.
TEST(StorageDestruction, ParkedWrappersUnmarkedAndReleased) {
    struct Row {
        neokit_test::ThrowKind kind;
        bool traced;
    } rows[] = {{neokit_test::ThrowKind::kKitCode, false}, {neokit_test::ThrowKind::kOther, true}};
    for (const auto& row : rows) {
        support::LockdownGuard guard;
        // Each row needs a world of its own, since its storage is destroyed on the way.
        StorageWorld world;
        std::vector<TNeoSwizzler<CNeoPersist>> records;
        for (uint32_t n = 1; n <= 3; ++n) {
            Ref<CvlsNeoObject> o = world.MakeObject(n);
            T::Park(world.storage(), o.get());
            DBGuardLock lock;
            // A reference of the test's own keeps the record alive, so its use count can still be
            // read after the storage is gone.
            records.emplace_back(o->GetRecord());
            o.reset();  // the parked reference is the last
        }
        // A record nobody parked shows what closing the database drops.
        TNeoSwizzler<CNeoPersist> control;
        {
            DBGuardLock lock;
            control = support::MakeObjectRecord(world.db(), support::kBaseClass, TestGuid(9), support::kBaseClassGuid);
        }
        world.CommitNow();
        // Counted after the commit, so that any references the commit takes or drops stay out of
        // the difference.
        const int32_t controlBefore = control->getUseCount();
        int32_t before[3];
        for (int i = 0; i < 3; ++i) before[i] = records[i]->getUseCount();
        vlscore_test::SetTraceMask(0x1);
        vlscore_test::CaptureTrace(true);
        // The second call is the one that throws, which leaves a parked wrapper before it and one
        // after it to show that the loop continues.
        neokit_test::ArmThrow(neokit_test::ThrowOp::kSetTemporary, 2, row.kind);
        // The world gives up its reference and this Release drops it, which runs the destructor
        // while the throw is armed.
        world.release()->Release();
        neokit_test::DisarmThrows();
        auto lines = vlscore_test::TakeTraceLines();
        vlscore_test::CaptureTrace(false);
        // Closing drops references too, and the control record measures how many. If it goes from
        // 3 to 2, closeDrop is 1, and a parked record that stood at 4 must end at 4 - 1 - 1 = 2.
        const int32_t closeDrop = controlBefore - control->getUseCount();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i]->getUseCount(), before[i] - 1 - closeDrop) << i;
        bool traced = false;
        for (auto& l : lines) traced |= l.find("Fatal error: Caught DB exception from setTemporary") != std::string::npos;
        EXPECT_EQ(traced, row.traced);
        // Record 1 is left out, because its call was the one that threw.
        EXPECT_FALSE(records[0]->isTemporary());
        EXPECT_FALSE(records[2]->isTemporary());
        // The records are let go under the guard, as they were taken.
        DBGuardLock lock;
        records.clear();
        control.assign(nullptr);
    }
}

TEST(StorageDestruction, ParkedRecordsAreThereAfterReopen) {
    support::LockdownGuard guard;
    std::string path;
    {
        StorageWorld world;
        // Copied while the world is there to ask. The storage is released before the file is
        // looked into, so the check reads what was stored and not what is in memory.
        path = world.path();
        Ref<CvlsNeoObject> a = world.MakeObject(1);
        T::Park(world.storage(), a.get());
        {
            DBGuardLock lock;
            // Leaves the parked reference as the last one, so the storage alone decides what
            // becomes of the object.
            a.reset();
        }
        world.release()->Release();
        EXPECT_TRUE(StorageWorld::ExistsInFile(path, 1));
    }
}

}  // namespace
}  // namespace storagetest
