// Change cascading over the storage double: which expert is told of which
// object, in which order the experts are called, how their changes come
// back stamped, and what a failure or a failed wrap leaves behind.
#include <algorithm>

#include "config/CascadeSupport.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsResourceExpertWrapper.h"

namespace {

using namespace cascade_test;
using Lines = std::vector<std::string>;

// Owns the one reference a cascade hands out through &p and gives it back at scope end, also when
// an ASSERT leaves the test early. Writing through &p does not release what p held before, so each
// call needs a fresh Out. A copy would release the same reference twice.
template <class I>
struct Out {
    I* p = nullptr;
    ~Out() {
        if (p) p->Release();
    }
};

// These are only class ids. A class has an expert once the test binds one with Resource or
// ObjectExpert, so kZ is the unbound class in one test and a bound one in another.
const GUID kX = ClassGuid(1);
const GUID kY = ClassGuid(2);
const GUID kZ = ClassGuid(3);

// With nothing to tell anyone the cascade still succeeds and hands out a list, so a caller can use
// the result without a special case. The composite is clean and carries its own source: kind 7,
// the server composite id and an empty name.
TEST_F(CascadeTest, EmptyCascadeHandsOutAnEmptyComposite) {
    Out<IvlsChangeList> out;
    EXPECT_EQ(Cascade(Source(), {}, {}, {}, &out.p), S_OK);
    ASSERT_NE(out.p, nullptr);
    // S_FALSE is a success code too, so clean and dirty can only be told apart by comparing the
    // exact value.
    EXPECT_EQ(out.p->IsDirty(), S_FALSE);
    vlsChangeSource s{};
    out.p->GetSource(&s);
    EXPECT_EQ(s.kind, 7u);
    EXPECT_EQ(s.id, VLS_CHANGELIST_SERVER_COMPOSITE);
    EXPECT_EQ(s.name[0], 0);
    EXPECT_TRUE(ExpertCalls().empty());
}

// Each class lookup overwrites the answer of the one before. For {kZ, kX} the S_FALSE of kZ gives
// way to the S_OK of kX. For {kX, kZ} the last lookup says S_FALSE, but the batched call to expert
// 1 follows and sets S_OK again.
TEST_F(CascadeTest, AnswerIsTheLastLookupsAnswer) {
    Resource(1, kX);
    struct Row {
        const char* name;
        std::vector<GUID> classes;  // of the added objects, in order
        HRESULT answer;
    } rows[] = {
        {"only unbound", {kZ}, S_FALSE},
        {"unbound then bound", {kZ, kX}, S_OK},
        // The expert's call and commit come after the lookups.
        {"bound then unbound", {kX, kZ}, S_OK},
    };
    uint32_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<IvlsObject*> added;
        // The counter runs on across the rows, so no two rows share an object number: the rows use
        // object 1, then 2 and 3, then 4 and 5.
        for (const GUID& cls : row.classes) added.push_back(Obj(++n, cls));
        Out<IvlsChangeList> out;
        EXPECT_EQ(Cascade(Source(), added, {}, {}, &out.p), row.answer);
        EXPECT_NE(out.p, nullptr);
    }
}

// Both experts are bound to kX, yet expert 2 gets no call at all. Expert 1 receives the addition,
// the removal and the modification in one UpdateResources call. A line reads method, expert
// number, object number, and the call itself is logged with object 0.
TEST_F(CascadeTest, OnlyTheFirstOfTwoResourceExpertsIsTold) {
    Resource(1, kX);
    Resource(2, kX);
    Out<IvlsChangeList> out;
    ASSERT_EQ(Cascade(Source(), {Obj(1, kX)}, {Obj(2, kX)}, {Modified(Obj(3, kX))}, &out.p), S_OK);
    EXPECT_EQ(ExpertCalls(), (Lines{"UpdateResources.added 1 1", "UpdateResources.removed 1 2",
                                    "UpdateResources.modified 1 3", "UpdateResources 1 0"}));
    const auto modified = ctl::Calls("UpdateResources.modified");
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_EQ(modified[0].attributes, (std::vector<vlsAttributeID>{kAttributeA, kAttributeB}));
}

// The cascade remembers only the class it looked up last. Three objects of kX in a row cost one
// walk, while kX, kY, kX costs three, because kY has displaced kX by the time the third object
// comes.
TEST_F(CascadeTest, ConsecutiveObjectsOfOneClassShareOneLookup) {
    Resource(1, kX, false);
    Resource(2, kY, false);
    struct Row {
        const char* name;
        std::vector<GUID> classes;
        size_t lookups;  // class walks that reached the registrar
        Lines calls;
    } rows[] = {
        {"one run", {kX, kX, kX}, 1, {"AddResourceForObject 1 1", "AddResourceForObject 1 2", "AddResourceForObject 1 3"}},
        {"another class between", {kX, kY, kX}, 3,
         {"AddResourceForObject 1 1", "AddResourceForObject 1 3", "AddResourceForObject 2 2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows number their objects from 1 again, so the previous row's objects go first. The
        // vector holds plain pointers, which means that clearing it without the releases would
        // leak them.
        for (auto* o : objects) o->Release();
        objects.clear();
        std::vector<IvlsObject*> added;
        for (size_t i = 0; i < row.classes.size(); ++i) added.push_back(Obj(static_cast<uint32_t>(i + 1), row.classes[i]));
        // Cleared after the setup and right before the cascade, so the count below covers only the
        // walks of this row's call.
        registrar.bindingQueries.clear();
        ctl::Reset();
        // Refusing this interface makes the cascade call AddResourceForObject once per object
        // instead of one UpdateResources. The answers are scripted after the reset so that it
        // cannot wipe them.
        ctl::Answer(Id(1), "QI:IvlsResourceExpert4", E_NOINTERFACE);
        ctl::Answer(Id(2), "QI:IvlsResourceExpert4", E_NOINTERFACE);
        Out<IvlsChangeList> out;
        ASSERT_EQ(Cascade(Source(), added, {}, {}, &out.p), S_OK);
        // Each object's class chain is one class deep: one query per walk.
        EXPECT_EQ(registrar.bindingQueries.size(), row.lookups);
        // The experts' order is their wrappers' (checked below).
        Lines calls = ExpertCalls();
        // Sorting groups the lines by expert number and then by object number, which is the order
        // in which the rows list them. For kX, kY, kX both calls to expert 1 come before the one
        // to expert 2.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, row.calls);
    }
}

// A modification goes to the class's resource expert if that one is batched and is not itself the
// source of the change. Otherwise it goes to the object expert, if there is one and it accepts the
// source's kind. If that fails too, nobody is told and the cascade still succeeds.
TEST_F(CascadeTest, ModificationGoesToABatchedExpertElseToTheObjectExpert) {
    // The last enumerator cannot be called ObjectExpert: it would hide the fixture method of that
    // name, which the loop below calls.
    enum To { Nobody, ResourceExpert, ObjectExpertOf };
    struct Row {
        const char* name;
        bool batched;
        bool objectExpert;
        DWORD sourceKind;
        bool ownSource;  // the source is the resource expert itself
        To to;
    } rows[] = {
        {"batched", true, true, 8, false, ResourceExpert},
        {"not batched, object expert", false, true, 8, false, ObjectExpertOf},
        {"not batched, no object expert", false, false, 8, false, Nobody},
        {"batched but its own source", true, true, 5, true, ObjectExpertOf},
        {"object expert refuses the source", false, true, 2, false, Nobody},
    };
    uint32_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctl::Reset();
        ++n;
        // Each row gets a class and experts of its own, so bindings left by earlier rows cannot
        // answer. The first row has n = 1 and uses class 21, resource expert 21, object expert 41
        // and object 1.
        const GUID cls = ClassGuid(20 + n);
        const GUID re = Resource(20 + n, cls, row.batched);
        if (row.objectExpert) ObjectExpert(40 + n, cls);
        IvlsObject* o = Obj(n, cls);
        Out<IvlsChangeList> out;
        // With ownSource the change claims to come from the resource expert just bound, which is
        // what makes the cascade pass it over. Only success is required, since the exact success
        // code is not the subject here.
        EXPECT_TRUE(SUCCEEDED(Cascade(Source(row.sourceKind, row.ownSource ? re : GUID_NULL), {}, {}, {Modified(o)}, &out.p)));
        const std::string r = std::to_string(20 + n), e = std::to_string(40 + n), obj = std::to_string(n);
        Lines expected;
        if (row.to == ResourceExpert) expected = {"UpdateResources.modified " + r + " " + obj, "UpdateResources " + r + " 0"};
        if (row.to == ObjectExpertOf)
            expected = {"Attach " + e + " " + obj, "Commit " + e + " " + obj, "Detach " + e + " " + obj};
        EXPECT_EQ(ExpertCalls(), expected);
        // Whichever expert was chosen must see both changed attributes in their order. For a row
        // that expects nobody the list of calls is empty and the loop checks nothing.
        for (const auto& call : ctl::Calls(row.to == ObjectExpertOf ? "Commit" : "UpdateResources.modified"))
            EXPECT_EQ(call.attributes, (std::vector<vlsAttributeID>{kAttributeA, kAttributeB}));
    }
}

// The source names expert 1, so the object of kX reaches nobody. The filter works per expert and
// not per cascade: expert 2 still hears of its own object.
TEST_F(CascadeTest, AnExpertIsNotShownItsOwnChanges) {
    Resource(1, kX, false);
    Resource(2, kY, false);
    Out<IvlsChangeList> out;
    ASSERT_EQ(Cascade(Source(4, Id(1)), {Obj(1, kX), Obj(2, kY)}, {}, {}, &out.p), S_OK);
    EXPECT_EQ(ExpertCalls(), (Lines{"AddResourceForObject 2 2"}));
}

// The code of the failing expert comes back unchanged. The second addition, the removal and the
// modification of a kY object are there only to show that the failure stops them.
TEST_F(CascadeTest, FailingResourceExpertEndsTheCascade) {
    Resource(1, kX, false);
    ObjectExpert(9, kY);
    Resource(2, kZ, true);
    ctl::Answer(Id(1), "AddResourceForObject", E_ACCESSDENIED);
    Out<IvlsChangeList> out;
    EXPECT_EQ(Cascade(Source(), {Obj(1, kX), Obj(2, kX), Obj(5, kZ)}, {Obj(3, kX)}, {Modified(Obj(4, kY))}, &out.p),
              E_ACCESSDENIED);
    // The batched expert comes first; then the first addition fails, and
    // neither the second, the object expert nor the removals are reached.
    EXPECT_EQ(ExpertCalls(), (Lines{"UpdateResources.added 2 5", "UpdateResources 2 0", "AddResourceForObject 1 1"}));
    ASSERT_NE(out.p, nullptr);  // the caller reverts what it holds
}

// The order comes from comparing wrapper addresses, which can differ from run to run, so the
// expected order is computed and not written down. The kY object is added first, so the order of
// the additions alone would put expert 2 in front.
TEST_F(CascadeTest, BatchedExpertsAreCalledInAscendingWrapperOrder) {
    Resource(1, kX);
    Resource(2, kY);
    CvlsCfgResourceExpert* x = WrapperOf(kX);
    CvlsCfgResourceExpert* y = WrapperOf(kY);
    ASSERT_TRUE(x && y && x != y);
    const std::string first = x < y ? "1" : "2";
    const std::string second = x < y ? "2" : "1";
    Out<IvlsChangeList> out;
    ASSERT_EQ(Cascade(Source(), {Obj(1, kY), Obj(2, kX)}, {}, {}, &out.p), S_OK);
    const auto updates = ctl::Calls("UpdateResources");
    ASSERT_EQ(updates.size(), 2u);
    // An expert's number is kept in Data1 of its id, so it can be compared with the "1" or "2"
    // chosen above.
    EXPECT_EQ(std::to_string(updates[0].component.Data1), first);
    EXPECT_EQ(std::to_string(updates[1].component.Data1), second);
}

// Each expert's changes become a nested list stamped with that expert as source. The batched
// expert of kind 2 shows as source kind 4, the per-object expert of kind 3 as 5, and the object
// expert as 3. The lists stand in the order of the calls, and the long library name is cut to its
// first 15 characters.
TEST_F(CascadeTest, EachExpertsChangesCarryItsSource) {
    // A batched expert of kind 2 with a long library name, a per-object
    // expert of kind 3, and an object expert (kind 3).
    Resource(1, kX, true, 2, "scriptedexpertwithalongname.out");
    Resource(2, kY, false, 3);
    ObjectExpert(9, kZ);
    // The changes are tied to the method through which each expert is reached: UpdateResources for
    // a batched one, AddResourceForObject for one told object by object, Commit for the object
    // expert.
    ChangesOn(Id(1), "UpdateResources", 0x20, kZ);
    ChangesOn(Id(2), "AddResourceForObject", 0x30, kZ);
    ChangesOn(Id(9), "Commit", 0x40, kZ);
    Out<IvlsChangeList> out;
    ASSERT_EQ(Cascade(Source(), {Obj(1, kX), Obj(2, kY)}, {}, {Modified(Obj(3, kZ))}, &out.p), S_OK);
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(out.p->IsDirty(), S_OK);
    EXPECT_EQ(Nested(out.p), (Lines{"1:4:1:scriptedexpertw", "1:5:2:scripted", "1:3:9:beta"}));
}

// Object experts are disabled while a resource expert runs, and afterwards the former state
// returns. Both states are tried because a cascade that simply enabled them at the end would pass
// the open round and fail the closed one.
TEST_F(CascadeTest, ResourceExpertCallLeavesTheObjectExpertGateAsItWas) {
    Resource(1, kX, false);
    for (BOOL open : {TRUE, FALSE}) {
        SCOPED_TRACE(open ? "open" : "closed");
        c->ExpertManager().EnableObjectExperts(open);
        BOOL disabledDuring = FALSE;
        // Set up anew in each round, since it writes to a flag that lives only for that round.
        RecordGateDuring(c->ExpertManager(), Id(1), "AddResourceForObject", &disabledDuring);
        Out<IvlsChangeList> out;
        ASSERT_EQ(Cascade(Source(), {Obj(1, kX)}, {}, {}, &out.p), S_OK);
        EXPECT_TRUE(disabledDuring);
        EXPECT_EQ(c->ExpertManager().AreObjectExpertsDisabled(), open ? FALSE : TRUE);
    }
}

// The expert sees a different pointer than the storage's object but the same object id, so it
// works on a wrapper and can still tell which object is meant.
TEST_F(CascadeTest, ExpertsGetFacadeObjectsOverTheStoragesObjects) {
    Resource(1, kX);
    IvlsObject* o = Obj(1, kX);
    Out<IvlsChangeList> out;
    ASSERT_EQ(Cascade(Source(), {o}, {}, {}, &out.p), S_OK);
    const auto added = ctl::Calls("UpdateResources.added");
    ASSERT_EQ(added.size(), 1u);
    ASSERT_NE(added[0].objectPointer, nullptr);
    EXPECT_NE(added[0].objectPointer, o);
    EXPECT_EQ(added[0].object, Id(0x101));
    // Every wrapped object was released again.
    EXPECT_EQ(objects[0]->refCount(), 1u);
}

// Wrapping happens on three routes: for a batched expert, for one told object by object, and for
// an object expert. On each of them a failure must return E_OUTOFMEMORY before the expert is
// called and leave no reference on the object.
TEST_F(CascadeTest, FailedWrapEndsThePassWithoutCallingTheExpert) {
    struct Row {
        const char* name;
        bool batched;
        bool modified;
    } rows[] = {{"batched", true, false}, {"one by one", false, false}, {"object expert", false, true}};
    uint32_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctl::Reset();
        // The class uses n before Obj increments it, so the third row has class 12, resource
        // expert 12, object expert 32 and object 3.
        GUID cls = ClassGuid(10 + n);
        Resource(10 + n, cls, row.batched);
        if (row.modified) ObjectExpert(30 + n, cls);
        IvlsObject* o = Obj(++n, cls);
        static_cast<void>(WrapperOf(cls)->SupportsUpdateResources());  // loaded before the fault
        vlscore_test::FailPoint(vls_config::kPtIppWrapObject);
        Out<IvlsChangeList> out;
        if (row.modified)
            EXPECT_EQ(Cascade(Source(), {}, {}, {Modified(o)}, &out.p), E_OUTOFMEMORY);
        else
            EXPECT_EQ(Cascade(Source(), {o}, {}, {}, &out.p), E_OUTOFMEMORY);
        vlscore_test::ResetTestHook();
        EXPECT_TRUE(ExpertCalls().empty());
        EXPECT_EQ(static_cast<support::FakeObject*>(o)->refCount(), 1u);
        support::TakeOutOfMemoryReports();
    }
}

TEST_F(CascadeTest, OutOfMemoryOnEachPointLeavesNothingBehind) {
    Resource(1, kX);
    std::vector<IvlsObject*> added = {Obj(1, kX), Obj(2, kX)};
    std::vector<IvlsObject*> removed = {Obj(3, kX)};
    // A modified object's failed lookup is replaced by its object-expert
    // lookup (see below), so the sweep's modification has no object: the
    // modified array is still made, empty.
    std::vector<vlsCascadedModifyChange> modified;
    {
        Out<IvlsChangeList> warm;  // the expert is loaded before the sweep
        ASSERT_EQ(Cascade(Source(), added, removed, modified, &warm.p), S_OK);
    }
    support::SweepOptions options;
    // Points before an object enters a table pass the hook but allocate nothing.
    options.skip = [](const std::string& p) {
        return p == vls_config::kPtCascadeSortAdded || p == vls_config::kPtCascadeSortRemoved ||
               p == vls_config::kPtCascadeSortModified || p == vls_config::kPtCascadeSortObjectExpert;
    };
    options.after = [&] {
        // Runs between attempts. A count above 1 would show that a failed attempt kept a wrapper
        // or a reference.
        for (auto* o : objects) EXPECT_EQ(o->refCount(), 1u);
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            IvlsChangeList* out = nullptr;
            HRESULT hr = Cascade(Source(), added, removed, modified, &out);
            // The list is released whatever the result, because a failing cascade can still hand
            // one out.
            if (out) out->Release();
            return hr;
        },
        options);
    // Makes sure the sweep really came past these allocations. Without this check, a sweep that
    // met none of them would pass unnoticed.
    for (const char* p : {vls_config::kPtCascadeComposite, vls_config::kPtCascadeAddedArray,
                          vls_config::kPtCascadeRemovedArray, vls_config::kPtCascadeModifiedArray,
                          vls_config::kPtIppWrapObject})
        EXPECT_NE(std::find(points.begin(), points.end(), p), points.end()) << p;
}

TEST_F(CascadeTest, ModifiedObjectsFailedLookupGivesWayToItsObjectExpert) {
    Resource(1, kX);
    ObjectExpert(9, kX);
    IvlsObject* o = Obj(1, kX);
    // Resolves the wrapper while lookups still work, before the next line makes them fail.
    static_cast<void>(WrapperOf(kX));
    // The failure hits the object-expert lookup as well, so expert 9 is not found although it is
    // bound. The cascade then answers S_FALSE from that second lookup, and the E_ACCESSDENIED of
    // the first is lost.
    registrar.bindingFailure = E_ACCESSDENIED;  // every class walk finds nothing now
    Out<IvlsChangeList> out;
    EXPECT_EQ(Cascade(Source(), {}, {}, {Modified(o)}, &out.p), S_FALSE);
    registrar.bindingFailure = S_OK;
    EXPECT_TRUE(ExpertCalls().empty());
}

TEST_F(CascadeTest, OwnAllocationsReportWithTheCascadesSignature) {
    // Before any expert committed anything the caller gets no list.
    Resource(1, kX);
    IvlsObject* o = Obj(1, kX);
    // Loads the expert beforehand, so that the armed point is met by the cascade and not by the
    // loading.
    static_cast<void>(WrapperOf(kX)->SupportsUpdateResources());
    for (const char* point : {vls_config::kPtCascadeComposite, vls_config::kPtCascadeAddedArray,
                              vls_config::kPtCascadeRemovedArray, vls_config::kPtCascadeModifiedArray}) {
        SCOPED_TRACE(point);
        ctl::Reset();
        vlscore_test::ClearRtLog();
        vlscore_test::FailPoint(point);
        // A value that is neither null nor a real list, so the null check below proves that the
        // cascade itself cleared the pointer.
        IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(0x10);
        // The same object is added, removed and modified, so each of the three arrays has
        // something to hold.
        EXPECT_EQ(Cascade(Source(), {o}, {o}, {Modified(o)}, &out), E_OUTOFMEMORY);
        vlscore_test::ResetTestHook();
        EXPECT_EQ(out, nullptr);
        const auto log = vlscore_test::TakeRtLog();
        // One failure must give exactly one entry. Its origin is compared as a whole string, so a
        // change to the signature of CascadeChanges has to be made here as well.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, E_OUTOFMEMORY);
        EXPECT_EQ(log[0].text, "Fatal error: Out of memory");
        EXPECT_EQ(log[0].where,
                  "virtual HRESULT CvlsCfgConfiguration::CascadeChanges(vlsChangeSource, u32, IvlsObject**, u32, "
                  "IvlsObject**, u32, const vlsCascadedModifyChange*, IvlsChangeList**)");
        EXPECT_TRUE(ExpertCalls().empty());
        EXPECT_EQ(static_cast<support::FakeObject*>(o)->refCount(), 1u);
    }
}

TEST_F(CascadeTest, OutOfMemoryAfterAnExpertCommittedKeepsItsChangesForTheRevert) {
    // The first expert (by wrapper address) commits a change; the second's
    // arrays cannot be made: the caller still gets the first one's changes.
    Resource(1, kX);
    Resource(2, kY);
    CvlsCfgResourceExpert* x = WrapperOf(kX);
    CvlsCfgResourceExpert* y = WrapperOf(kY);
    ASSERT_TRUE(x && y);
    // Both experts are loaded now, so that nothing but the cascade's own work runs once the hook
    // is set.
    x->SupportsUpdateResources();
    y->SupportsUpdateResources();
    const GUID first = x < y ? Id(1) : Id(2);
    ChangesOn(first, "UpdateResources", 0x20, kZ);
    int arrays = 0;
    // Each batched expert gets its own array of additions. The hook lets the first one pass with 0
    // and fails the second with 1, which strikes after the first expert has committed.
    vlscore_test::OnPoint(vls_config::kPtCascadeAddedArray, [&](const char*) { return ++arrays == 2 ? 1 : 0; });
    IvlsChangeList* out = nullptr;
    EXPECT_EQ(Cascade(Source(), {Obj(1, kX), Obj(2, kY)}, {}, {}, &out), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->IsDirty(), S_OK);
    EXPECT_EQ(ctl::Calls("UpdateResources").size(), 1u);
    out->Release();
}

// Called on the interface directly, because the Cascade helper takes vectors and could not pair a
// count with a null array. The second call shows that a missing out-pointer is refused even when
// all counts are zero.
TEST_F(CascadeTest, NullArraysWithCountsAreRefused) {
    IvlsChangeList* out = nullptr;
    EXPECT_EQ(static_cast<IvlsChangeCascader*>(c)->CascadeChanges(Source(), 1, nullptr, 0, nullptr, 0, nullptr, &out),
              E_POINTER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(static_cast<IvlsChangeCascader*>(c)->CascadeChanges(Source(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
              E_POINTER);
}

}  // namespace
