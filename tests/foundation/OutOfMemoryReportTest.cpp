/*
 * Tests what happens when memory runs out: a report sets a system-wide lockdown event and writes
 * one log entry, and the failing method returns E_OUTOFMEMORY. A small sample method passes
 * through two named test points, and arming one of them simulates the failed allocation. The guard
 * keeps the event from leaking between tests, so it has to exist before any report is made. The
 * reference counting policy and the null-tolerant AddRef helper are covered at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LockdownGuard.h"
#include "qo/zor/AddRefIfNotNull.h"
#include "qo/zor/RefCountedThreadSafePolicy.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

namespace vt = vlscore_test;

// The prefix matters: arming a TestHookNT point makes the allocation behind it yield null, while
// arming a plain TestHook point changes nothing.
constexpr char kNTPoint[] = "TestHookNT\"./source/Common/vlsSample\"12";
constexpr char kPlainPoint[] = "TestHook\"./source/Common/vlsSample\"20";
constexpr char kSignature[] = "virtual HRESULT CvlsSample::MakeItem(int**)";

class OutOfMemoryReport : public ::testing::Test {
protected:
    // As a fixture member it is created before each test body and destroyed after it, so every
    // test of this fixture starts with the lockdown event clear.
    support::LockdownGuard guard_;
};

// A sample interface method in the system's convention: a plain point, then
// a non-throwing allocation behind its "TestHookNT" point.
struct Counted {
    // Counting constructor runs lets a test prove that a failed allocation built no object.
    static inline std::atomic<int> constructed{0};
    Counted() { ++constructed; }
};
HRESULT MakeItem(Counted** out) {
    // The plain point is passed before the allocation's point; a test below compares the recorded
    // sequence in this order.
    qo::zor::TestHookPoint(kPlainPoint);
    Counted* item = qo::zor::NewNoThrow<Counted>(kNTPoint);
    // OutOfMemory makes the report and supplies the return value. The out parameter is left
    // untouched on this path.
    if (!item) return qo::zor::OutOfMemory(kSignature);
    *out = item;
    return S_OK;
}

TEST_F(OutOfMemoryReport, SetsLockdownAndWritesOneEntry) {
    EXPECT_FALSE(support::LockdownGuard::IsSet()) << "no lockdown left over from another test";
    ReportFatalOutOfMemory(kSignature);
    EXPECT_TRUE(support::LockdownGuard::IsSet());
    // Taking the log also empties it, which is why the second report below again finds exactly one
    // entry.
    auto log = vt::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(log[0].code), 0x8007000Eu);
    EXPECT_EQ(log[0].text, "Fatal error: Out of memory");
    EXPECT_EQ(log[0].where, kSignature);

    // A second report signals again; the event stays set.
    ReportFatalOutOfMemory(nullptr);
    EXPECT_TRUE(support::LockdownGuard::IsSet());
    log = vt::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    // A null signature is allowed and is logged as an empty location.
    EXPECT_EQ(log[0].where, "");
}

TEST_F(OutOfMemoryReport, ArmedNTPointFailsWithoutCallingTheAllocator) {
    vt::FailPoint(kNTPoint);
    // The counter is static and shared by the tests, so it is reset before the call.
    Counted::constructed = 0;
    Counted* item = nullptr;
    EXPECT_EQ(MakeItem(&item), E_OUTOFMEMORY);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(Counted::constructed.load(), 0);
    EXPECT_TRUE(support::LockdownGuard::IsSet());
    auto log = vt::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].where, kSignature);
}

TEST_F(OutOfMemoryReport, ArmedPlainPointHasNoEffect) {
    vt::FailPoint(kPlainPoint);
    vt::RecordPoints(true);
    Counted* item = nullptr;
    EXPECT_EQ(MakeItem(&item), S_OK);
    ASSERT_NE(item, nullptr);
    delete item;
    EXPECT_FALSE(support::LockdownGuard::IsSet());
    EXPECT_TRUE(vt::RtLogEntries().empty());
    // Both points are recorded although the first was armed, so execution went on past it to the
    // allocation.
    EXPECT_EQ(vt::PointsSeen(), (std::vector<std::string>{kPlainPoint, kNTPoint}));
}

TEST_F(OutOfMemoryReport, BadAllocInsideTheHelperBecomesTheReport) {
    // The return type is spelled out because a body that only throws would be deduced as void.
    EXPECT_EQ(qo::zor::ReportingOutOfMemory(kSignature, []() -> HRESULT { throw std::bad_alloc(); }),
              E_OUTOFMEMORY);
    EXPECT_EQ(vt::TakeRtLog().size(), 1u);
    // Only std::bad_alloc is turned into a report. Other return values pass through unchanged, and
    // other exceptions reach the caller without a log entry.
    EXPECT_EQ(qo::zor::ReportingOutOfMemory(kSignature, [] { return S_FALSE; }), S_FALSE);
    EXPECT_THROW(qo::zor::ReportingOutOfMemory(kSignature, []() -> HRESULT { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_TRUE(vt::RtLogEntries().empty());
}

// A lockdown event that cannot be opened (a directory stands where the
// semaphore's file would be) must not let an exception out of the report,
// and the entry is still written.
TEST_F(OutOfMemoryReport, FailingEventStillLogsAndNeverThrows) {
    std::string name = qo::zor::osdep::NamedEvent::SystemName(support::LockdownGuard::Name());
    // On Linux a named semaphore "/x" is backed by the file /dev/shm/sem.x, so the leading slash
    // is dropped. A directory of that name makes opening it fail.
    std::string blocker = "/dev/shm/sem." + name.substr(1);
    if (mkdir(blocker.c_str(), 0700) != 0) GTEST_SKIP() << "no /dev/shm to block the semaphore in";
    EXPECT_NO_THROW(ReportFatalOutOfMemory(kSignature));
    // The blocker is removed before the assertions, so a failed ASSERT cannot leave it behind in
    // the system.
    rmdir(blocker.c_str());
    auto log = vt::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].where, kSignature);
    EXPECT_FALSE(support::LockdownGuard::IsSet());
}

// The event of a report made under one guard is gone for the next test and
// for a later run: nothing is left in the system.
TEST(Lockdown, DoesNotOutliveItsGuard) {
    {
        support::LockdownGuard guard;
        ReportFatalOutOfMemory(kSignature);
        EXPECT_TRUE(support::LockdownGuard::IsSet());
    }
    // Remove returns false because the guard's destructor has already taken the event away.
    EXPECT_FALSE(qo::zor::osdep::NamedEvent::Remove(support::LockdownGuard::Name()));
    support::LockdownGuard guard;
    EXPECT_FALSE(support::LockdownGuard::IsSet());
}

struct Policy : qo::zor::RefCountedThreadSafePolicy {
    explicit Policy(std::atomic<int>* deletions) : deletions_(deletions) {}
    ~Policy() override { ++*deletions_; }
    std::atomic<int>* deletions_;
};

TEST(RefCountedThreadSafePolicy, LastReleaseDeletesOnce) {
    std::atomic<int> deletions{0};
    auto* p = new Policy(&deletions);
    // A new object starts at count 0, not 1, so its creator must add a reference before releasing
    // one.
    EXPECT_EQ(p->ReferenceCount(), 0);
    EXPECT_EQ(p->AddReference(), 1u);
    EXPECT_EQ(p->AddReference(), 2u);
    EXPECT_EQ(p->ReleaseReference(), 1);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(p->ReleaseReference(), 0);
    EXPECT_EQ(deletions.load(), 1);

    // Holders on many threads.
    p = new Policy(&deletions);
    // This reference is held for the whole run, so the paired calls on the 8 threads cannot bring
    // the count to 0 and delete the object early.
    p->AddReference();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([p] {
            for (int i = 0; i < 1000; ++i) {
                p->AddReference();
                p->ReleaseReference();
            }
        });
    for (auto& th : threads) th.join();
    // Still 1 from the first object; the second is deleted by the release that follows.
    EXPECT_EQ(deletions.load(), 1);
    p->ReleaseReference();
    EXPECT_EQ(deletions.load(), 2);
}

struct FakeInterface {
    int addRefs = 0;
    ULONG AddRef() { return static_cast<ULONG>(++addRefs); }
};

TEST(AddRefIfNotNull, TakesAReferenceOnlyWhenThereIsAnObject) {
    FakeInterface f;
    // The helper returns its argument, so taking a reference and storing the pointer can be one
    // expression; null comes back as null.
    EXPECT_EQ(AddRefIfNotNull(&f), &f);
    EXPECT_EQ(f.addRefs, 1);
    EXPECT_EQ(AddRefIfNotNull(static_cast<FakeInterface*>(nullptr)), nullptr);
}

}  // namespace
