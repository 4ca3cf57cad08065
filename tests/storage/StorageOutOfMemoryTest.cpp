// Every allocation point of the storage core, failed once each.
#include <initializer_list>
#include <set>

#include "vls/vlsCoreTesting.h"

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/OomSweep.h"
#include "vlsNeoInterimLookups.h"
#include "vlsStorageInternal.h"

namespace storagetest {
namespace {

// Runs op once first: points of first-use work elsewhere (the registrar
// reading its store) are then behind us, and every run passes the same ones.
std::vector<std::string> Sweep(const std::function<HRESULT()>& op, const support::SweepOptions& options = {}) {
    // The status of this first run is dropped. The returned list holds the texts of the points
    // passed, which the tests search with Contains.
    op();
    return support::SweepOutOfMemory(op, options);
}

// Fails each named point once by its text (for operations whose first run
// passes points of first-use work elsewhere, which would shift a count):
// the operation answers E_OUTOFMEMORY with one report and the lockdown.
void DriveByText(const std::function<HRESULT()>& op, std::initializer_list<const char*> points) {
    op();
    for (const char* point : points) {
        SCOPED_TRACE(point);
        // The guard is made anew for each point, so the IsSet check below speaks for this point's
        // failure and not for the one before it.
        support::LockdownGuard guard;
        vlscore_test::FailPoint(point);
        EXPECT_EQ(op(), E_OUTOFMEMORY);
        // The hook is reset before the checks, so nothing that runs after op() can still meet the
        // failing point.
        vlscore_test::ResetTestHook();
        EXPECT_TRUE(support::LockdownGuard::IsSet());
        auto log = vlscore_test::TakeRtLog();
        // This has to be an ASSERT, because the next line reads log[0] and an empty log has no
        // such element.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, E_OUTOFMEMORY);
    }
}

// True for a point whose text does not contain vlsStorage followed by a closing quote. A text
// holding ./source/Servers/In/Neo/vlsStorage" gives false, while one from a file whose name merely
// begins with vlsStorage, such as vlsStorageParked", gives true because the quote does not follow
// directly.
bool OwnPointsOnly(const std::string& point) { return point.find("vlsStorage\"") == std::string::npos; }

// Compares by text, not by address: p is a std::string, so == looks at the characters of point.
bool Contains(const std::vector<std::string>& points, const char* point) {
    for (const auto& p : points)
        if (p == point) return true;
    return false;
}

TEST(StorageOutOfMemory, Construction) {
    support::LockdownGuard guard;
    DriveByText(
        [] {
            HRESULT hr = E_FAIL;
            auto* s = new CvlsNeoStorage(hr);
            // The constructor reports through hr and still leaves an object behind when it fails,
            // so the reference is released whatever hr says. hr is a local of the lambda and
            // outlives the storage.
            s->Release();
            return hr;
        },
        {vls_storage::kPtCtorChangeList, vls_storage::kPtCtorInitiatedEvent, vls_storage::kPtCtorCompletedEvent});
}

TEST_F(StorageTest, CommitAndHandOver) {
    support::LockdownGuard guard;
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    int32_t v = 0;
    auto commit = Sweep([&] {
        // Each run writes a new number (1, 2, 3 and so on), so that every commit has a change to
        // carry. The write can be the step that fails, and its status is then the answer of the
        // run.
        HRESULT hr = a->SetI32(tags::kI32, ++v);
        return FAILED(hr) ? hr : s.Commit(0x8, nullptr);
    });
    EXPECT_TRUE(Contains(commit, vls_storage::kPtCommitFreshList));
    auto handOver = Sweep([&] {
        // v goes on counting from where the first sweep left it, so no value is written twice in a
        // row.
        HRESULT hr = a->SetI32(tags::kI32, ++v);
        if (FAILED(hr)) return hr;
        IvlsChangeList* out = nullptr;
        hr = s.CommitChanges(nullptr, &out);
        // The lock is taken only after CommitChanges has returned and covers the release of the
        // list. On a failed run out may still be null, hence the test.
        DBGuardLock lock;
        if (out) out->Release();
        return hr;
    });
    EXPECT_TRUE(Contains(handOver, vls_storage::kPtCommitChangesFreshList));
    // Locals are destroyed in reverse order, so the lock would be gone before a lets go of its
    // object. The explicit reset drops the reference while the lock is still held.
    DBGuardLock lock;
    a.reset();
}

TEST(StorageOutOfMemory, ObserverManager) {
    support::LockdownGuard guard;
    support::ObserverLog log;
    Ref<support::RecordingNotifier> n;
    *n.out() = new support::RecordingNotifier("n", &log);
    // Each run builds its own storage. On a shared one the observer manager would exist after the
    // first run, and its allocation point would not be passed again.
    auto points = Sweep([&] {
        HRESULT hr = E_FAIL;
        auto* s = new CvlsNeoStorage(hr);
        if (SUCCEEDED(hr)) hr = s->AddNotifier(n.get());
        // S_FALSE means that the removal is still pending, so it is asked for again until the
        // answer is something else. That last answer does not go into hr.
        if (SUCCEEDED(hr))
            while (s->RemoveNotifier(n.get()) == S_FALSE) {
            }
        s->Release();
        return hr;
    }, support::SweepOptions{E_OUTOFMEMORY, {}, {}, OwnPointsOnly, true});
    EXPECT_TRUE(Contains(points, vls_storage::kPtObserverManager));
}

TEST_F(StorageTest, BookkeepingPoints) {
    support::LockdownGuard guard;
    TNeoSwizzler<CNeoPersist> target, other, holder;
    {
        DBGuardLock lock;
        target = support::MakeObjectRecord(world.db(), support::kBaseClass, TestGuid(2), support::kBaseClassGuid);
        other = support::MakeObjectRecord(world.db(), support::kBaseClass, TestGuid(3), support::kBaseClassGuid);
        holder = support::MakeObjectRecord(world.db(), support::kBaseClass, TestGuid(1), support::kBaseClassGuid);
        const int32_t ids[2] = {target->getID(), other->getID()};
        ENeoBlob blob;
        blob.createBlob(ids, sizeof ids);
        // For a blob, setValue takes the address of a pointer to the blob, not the blob itself,
        // hence the extra variable.
        ENeoBlob* p = &blob;
        ASSERT_TRUE(holder->setValue(tags::kReferenceArray, kNeoBlobDataType, &p));
        // Commits the three records, which gives the revert in the removal sweep below a state to
        // go back to.
        world.db()->commit();
    }
    auto ensure = Sweep([&] {
        // The set is new for each run; IDs left by an earlier run could let the call skip work and
        // change the points it passes.
        std::set<int32_t> ids;
        return s.AddObjRefsToEnsureSet(holder, ids);
    });
    EXPECT_TRUE(Contains(ensure, vls_storage::kPtEnsureSetArray));
    auto get = Sweep([&] {
        CvlsNeoObject* o = nullptr;
        HRESULT hr = s.InternalGetObject(holder->getID(), &o);
        DBGuardLock lock;
        if (o) o->Release();
        return hr;
    }, support::SweepOptions{E_OUTOFMEMORY, {}, {},
                             // a wrapper that cannot register still works
                             [](const std::string& p) { return p == vls_storage::kPtAddOutbound; }, true});
    EXPECT_TRUE(Contains(get, vls_storage::kPtInternalGetObject));
    DriveByText(
        [&] {
            // There is no object at 0x40, so the add and the remove can only work with the address
            // itself. The removal also runs after a failed add and must cope with an address that
            // was never entered.
            CvlsNeoObject* fake = reinterpret_cast<CvlsNeoObject*>(0x40);
            HRESULT hr = s.AddOutboundObject(fake);
            s.RemoveOutboundObject(fake);
            return hr;
        },
        {vls_storage::kPtAddOutbound});
    auto remove = Sweep([&] {
        std::set<int32_t> visited;
        HRESULT hr = s.RecursivelyRemoveObject(holder.get(), visited);
        DBGuardLock lock;
        // Undoes the removal, whether it was complete or broken off halfway, so that the next run
        // finds holder and its references again.
        world.db()->revert();
        return hr;
    });
    EXPECT_TRUE(Contains(remove, vls_storage::kPtRemoveArray));
    DBGuardLock lock;
    // The three swizzlers were declared before the lock and would outlive it, so they let go of
    // their records here, while it is held.
    target.assign(nullptr);
    other.assign(nullptr);
    holder.assign(nullptr);
}

}  // namespace
}  // namespace storagetest
