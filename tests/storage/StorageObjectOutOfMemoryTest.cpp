// Every allocation point of the object lookups, creation and removal, failed
// once each: E_OUTOFMEMORY with one report and the lockdown, nothing left
// half-made, and the storage goes on working.
#include "StorageObjectsSupport.h"
#include "support/LockdownGuard.h"
#include "support/OomSweep.h"
#include "vlsStorageInternal.h"

namespace storagetest {
namespace {

// Runs each operation under a sweep of injected allocation failures and checks what is left
// behind. An operation takes its baselines, makes one call, compares the state according to the
// result and returns the HRESULT; SweepOutOfMemory repeats it and hands back the names of the
// points it met. Contains then looks for the expected names, so a point the call no longer reaches
// fails the test instead of dropping out unnoticed. One lambda serves successful and failed runs
// alike, so it must leave the storage fit for the next run.
bool Contains(const std::vector<std::string>& points, const char* point) {
    for (const auto& p : points)
        if (p == point) return true;
    return false;
}

// A wrapper that cannot register with the storage still works, so that
// point has no failure to show.
support::SweepOptions Options(std::function<void()> after = {}) {
    support::SweepOptions options;
    options.skip = [](const std::string& p) { return p == vls_storage::kPtAddOutbound; };
    options.after = std::move(after);
    return options;
}

class ObjectOutOfMemory : public ObjectsTest {
protected:
    // Runs op once first: the class map's first load is behind us then, and
    // every run passes the same points.
    std::vector<std::string> Sweep(const std::function<HRESULT()>& op, std::function<void()> after = {}) {
        // The result is dropped, but the run has its full effects: it uses up one object in
        // Removal and adds one in Creation.
        op();
        return support::SweepOutOfMemory(op, Options(std::move(after)));
    }
    // A lookup that hands out a wrapper or nothing.
    template <class Lookup>
    std::function<HRESULT()> Handing(Lookup lookup) {
        return [lookup] {
            // The sentinel is not null, so a null after a failure proves that the lookup itself
            // cleared the out argument.
            IvlsObject* out = Sentinel<IvlsObject>();
            const HRESULT hr = lookup(&out);
            if (SUCCEEDED(hr)) {
                EXPECT_NE(out, nullptr);
                out->Release();
            } else {
                EXPECT_EQ(out, nullptr);
            }
            return hr;
        };
    }
    support::LockdownGuard guard;
};

TEST_F(ObjectOutOfMemory, Lookups) {
    Ref<IvlsObject> o = Make();
    const GUID id = IdOf(o.get());
    const LONG record = RecordID(o.get());
    auto usable = [&] {
        Ref<IvlsObject> again;
        EXPECT_EQ(is().GetObject(id, again.out()), S_OK);
    };
    EXPECT_TRUE(Contains(Sweep(Handing([&](IvlsObject** out) { return is().GetObject(id, out); }), usable),
                         vls_storage::kPtGetObjectByGuid));
    EXPECT_TRUE(Contains(
        Sweep(Handing([&](IvlsObject** out) { return downgrade().GetObjectNoTemporaryChecking(id, out); }), usable),
        vls_storage::kPtGetObjectNoTemporary));
    EXPECT_TRUE(Contains(
        Sweep(Handing([&](IvlsObject** out) { return fast().GetObject(id, BaseClass(), out); }), usable),
        vls_storage::kPtGetObjectOfClass));
    // By record id: the pair is entered before the wrapper is made, so a
    // failed wrapper still leaves it mapped.
    auto byID = [&] {
        // Without this the pair entered by an earlier run would still be cached, and finding it
        // below would say nothing about the present call.
        T::ForgetGuids(s());
        IvlsObject* out = Sentinel<IvlsObject>();
        const HRESULT hr = internal().GetObject(record, &out);
        int32_t mapped = 0;
        EXPECT_TRUE(T::IDForGuid(s(), id, &mapped));
        EXPECT_EQ(mapped, record);
        if (SUCCEEDED(hr)) out->Release();
        else EXPECT_EQ(out, nullptr);
        return hr;
    };
    EXPECT_TRUE(Contains(Sweep(byID, usable), vls_storage::kPtInternalGetObject));
    vlsID ids[1] = {id};
    EXPECT_TRUE(Contains(Sweep([&] {
                             IvlsObject* got[1] = {};
                             const HRESULT hr = is().GetObjects(1, ids, got);
                             // Goes by the slot and not by hr, so a reference is given back
                             // whatever result the batch call reports.
                             if (got[0]) got[0]->Release();
                             return hr;
                         }),
                         vls_storage::kPtGetObjectByGuid));
}

TEST_F(ObjectOutOfMemory, Creation) {
    const struct {
        const char* name;
        std::function<HRESULT(IvlsObject**)> create;
        // Names that must turn up in the row's sweep. Only the last row passes an old record id,
        // 77, so only it must also reach the point where the translation from 77 to the new record
        // is made.
        std::vector<const char*> points;
    } rows[] = {
        {"CreateInstance", [&](IvlsObject** out) { return is().CreateInstance(BaseClass(), TRUE, out); },
         {vls_storage::kPtCreateWrapper}},
        {"CreateInstances",
         [&](IvlsObject** out) { return is().CreateInstances(BaseClass(), 1, out); },
         {vls_storage::kPtCreateWrapper}},
        {"with an old record id",
         [&](IvlsObject** out) { return s().CreateInstanceWithGUID(BaseClass(), nullptr, 77, false, out); },
         {vls_storage::kPtCreateWrapper, vls_storage::kPtCreateTranslation}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto op = [&] {
            // Counted afresh in each run, because the successful runs before it have added records
            // and changes of their own.
            const size_t records = RecordCount(), adds = Changes(vlsAddObjectChangeType);
            const size_t maps = T::GuidMapSizes(s());
            IvlsObject* out = nullptr;
            const HRESULT hr = r.create(&out);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(RecordCount(), records + 1);
                out->Release();
            } else {
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(RecordCount(), records) << "the record was taken back";
                EXPECT_EQ(Changes(vlsAddObjectChangeType), adds);
                EXPECT_EQ(T::GuidMapSizes(s()), maps);
            }
            return hr;
        };
        const auto points = Sweep(op, [&] { EXPECT_TRUE(Make()); });
        for (const char* p : r.points) EXPECT_TRUE(Contains(points, p)) << p;
        // This point is matched by its literal text, path, quotes and number included, so a change
        // in any of them fails the check.
        EXPECT_TRUE(Contains(points, "TestHookNT\"./source/Common/vlsChangeList\"171")) << "the add change";
        int32_t to = 0;
        // If 77 has no translation there is nothing to check. If it has one, it must lead to a
        // live record: a failed creation that took its record back but kept the translation would
        // be caught here.
        if (T::Translation(s(), 77, &to)) {
            DBGuardLock lock;
            EXPECT_NE(db()->getObject(to), nullptr) << "a translation names a record that exists";
        }
    }
}

TEST_F(ObjectOutOfMemory, Removal) {
    // One committed object per run.
    std::vector<Ref<IvlsObject>> objects;
    // All three rows draw from this one supply through next, which is not reset between rows; the
    // unfailed first run of each sweep takes an object too.
    for (int i = 0; i < 24; ++i) objects.push_back(Make());
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);
    size_t next = 0;
    const struct {
        const char* name;
        std::function<HRESULT(IvlsObject*)> remove;
    } rows[] = {
        {"by wrapper", [&](IvlsObject* o) { return fast().RemoveObject(o); }},
        {"by GUID", [&](IvlsObject* o) { return is().RemoveObject(IdOf(o), nullptr); }},
        {"by GUID within a class", [&](IvlsObject* o) { return fast().RemoveObjectByClass(IdOf(o), BaseClass()); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto op = [&] {
            // Running out gives an error instead of an index past the end; more points in a sweep
            // may call for more objects above.
            if (next >= objects.size()) return E_UNEXPECTED;
            IvlsObject* o = objects[next++].get();
            // Successful removals stay parked and queued until the end of the test, so a failed
            // run is compared with these counts and not with zero.
            const size_t parked = T::ParkedCount(s()), removes = Changes(vlsRemoveObjectChangeType);
            const HRESULT hr = r.remove(o);
            if (FAILED(hr)) {
                DBGuardLock lock;
                EXPECT_EQ(Record(o)->getFlags() & kTemporaryRecordFlag, 0) << "the mark was taken back";
                EXPECT_FALSE(T::IsParked(s(), Wrapper(o)));
                EXPECT_EQ(T::ParkedCount(s()), parked);
                EXPECT_EQ(Changes(vlsRemoveObjectChangeType), removes) << "nothing queued";
                Ref<IvlsObject> visible;
                EXPECT_EQ(is().GetObject(IdOf(o), visible.out()), S_OK);
            }
            return hr;
        };
        const auto points = Sweep(op);
        EXPECT_TRUE(Contains(points, vls_storage::kPtRemoveParked));
        EXPECT_TRUE(Contains(points, "TestHookNT\"./source/Common/vlsChangeList\"241")) << "the remove change";
    }
    // Ends the change set with the removals that succeeded in all three rows.
    EXPECT_EQ(s().FinalizeChanges(), S_OK);
}

}  // namespace
}  // namespace storagetest
