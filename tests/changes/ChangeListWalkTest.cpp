// The walks of a change list: apply with rollback, revert, cascade, replay
// into a sink, dump; composites and self or cyclic appends.
#include <gtest/gtest.h>

#include "ChangeTestHelpers.h"
#include "support/OomSweep.h"
#include "support/vlsAllocFail.h"
#include "vlsString.h"

using namespace changetest;
using support::CallLog;
using support::FakeCascader;
using support::FakeChangeTarget;
using support::I32;
using support::RecordingDumper;
using support::RecordingNotify;
using support::ValueText;

namespace {

// The reference taken here goes to whoever receives the pointer, as a COM out parameter demands.
// The list is left without changes, so IsDirty answers S_FALSE for it, and the cascade tests rely
// on that to see when nothing gets appended.
IvlsChangeList* NewCascadeList() {
    auto* l = new CvlsChangeList(7, TestGuid(700), nullptr);
    l->AddRef();
    return l;
}

// Each test starts from an empty list whose source shows as #800 in the logs. Fakes write their
// calls into one shared log, so a test checks the order across target, notify, cascader and dumper
// by comparing that log as a whole.
class ChangeListWalkTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The list must go first: its records hold references to the fake objects, and Balanced
        // would count those as leaks. Lists local to a test body are already released, because
        // TearDown runs after the body returns.
        list.reset();
        EXPECT_TRUE(objects.Balanced());
    }
    // Records one attribute change from oldValue to newValue. A failing ASSERT here leaves only
    // this helper, not the calling test, which then goes on with a shorter list.
    void Modify(IvlsChangeList* l, uint32_t object, vlsAttributeID id, int32_t oldValue,
                int32_t newValue) {
        vlsValue o = I32(oldValue), n = I32(newValue);
        ASSERT_EQ(l->AppendModifyObject(objects.Make(object), id, &o, &n, FALSE), S_OK);
    }
    // add #1, add-child #2 (parent #1), modify #3 #4 #5, remove #6
    void Fill(IvlsChangeList* l) {
        ASSERT_EQ(l->AppendAddObject(objects.Make(1), FALSE), S_OK);
        // One entry, matching the count of 1 passed below; the target logs it in decimal, so 0x10
        // and -1 appear as "path 16:-1".
        vlsChildPathEntry path[] = {{0x10, -1}};
        ASSERT_EQ(l->AppendAddChildObject(objects.Make(1), objects.Make(2), 1, path), S_OK);
        Modify(l, 3, 1, 30, 31);
        Modify(l, 4, 1, 40, 41);
        Modify(l, 5, 1, 50, 51);
        ASSERT_EQ(l->AppendRemoveObject(objects.Make(6)), S_OK);
    }

    // Members are destroyed in reverse order, so the core state outlives the objects, the log and
    // the list. Keep it declared first.
    vlscore_test::ScopedCoreState core;
    Objects objects;
    CallLog log;
    Ref<IvlsChangeList> list = MakeList();
};

// ---------------------------------------------------------------------------
// Apply

TEST_F(ChangeListWalkTest, ApplyWalksMapsInOrderBetweenBeginAndEnd) {
    Fill(list.get());
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    // The TRUE given here comes out as the trailing "flag" of "DoAdd #7"; the adds made with FALSE
    // log none.
    ASSERT_EQ(nested->AppendAddObject(objects.Make(7), TRUE), S_OK);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    FakeChangeTarget target(&log);
    // Objects the target hands back replace the records' own references
    // (checked for balance when the test ends).
    FakeObject* stored3 = objects.Make(3);
    FakeObject* stored6 = objects.Make(6);
    target.Produce(stored3);
    target.Produce(stored6);
    EXPECT_EQ(list->ApplyChanges(&target), S_OK);
    // Read while the list is still alive, so the count includes what its record holds. Fill passed
    // other fake objects with the same ids, and their references have to be given back when these
    // take their place.
    EXPECT_EQ(stored3->refCount(), 2u);
    EXPECT_EQ(stored6->refCount(), 2u);
    // The list's own records run as add, add-child, modify, remove, and composites follow. The
    // nested list gets its own Begin and End inside the outer pair, so the outer End comes last
    // and carries the result of the whole walk.
    EXPECT_EQ(log, (CallLog{"Begin", "DoAdd #1 class #900", "DoAddChild #2 parent #1 path 16:-1",
                            "DoModify #3 1=31", "DoModify #4 1=41", "DoModify #5 1=51",
                            "DoRemove #6 class #900", "Begin", "DoAdd #7 class #900 flag",
                            "End 00000000", "End 00000000"}));
    // The walk must leave no reference to the target behind.
    EXPECT_EQ(target.refCount(), 1u);
}

TEST_F(ChangeListWalkTest, FailingModifyRollsBackOnlyItsOwnMap) {
    Fill(list.get());
    FakeChangeTarget target(&log);
    // The second DoModify is the one for #4. Only #3 was modified before it, so only #3 is undone,
    // back to its old value 30; the add and the add-child stay applied and the removal of #6 is
    // never tried.
    target.FailCall("DoModify", 2, E_ACCESSDENIED);
    target.endAnswersOwn = true;
    target.endResult = VLS_E_DATABASE;
    // EndChanges is told 80070005, the real failure, but its own answer wins over that code. A
    // caller therefore sees what the target made of the error, not necessarily the error itself.
    EXPECT_EQ(list->ApplyChanges(&target), VLS_E_DATABASE);  // the answer of EndChanges
    EXPECT_EQ(log, (CallLog{"Begin", "DoAdd #1 class #900", "DoAddChild #2 parent #1 path 16:-1",
                            "DoModify #3 1=31", "DoModify #4 1=41", "UndoModify #3 1=30",
                            "End 80070005"}));
}

TEST_F(ChangeListWalkTest, NoRollbackAnswerKeepsTheMapApplied) {
    Fill(list.get());
    FakeChangeTarget target(&log);
    // Same failure position as in the rollback test, but this code tells the walk to leave #3
    // modified. It still reaches EndChanges, as 80040311, and the caller.
    target.FailCall("DoModify", 2, VLS_E_NO_ROLLBACK);
    EXPECT_EQ(list->ApplyChanges(&target), VLS_E_NO_ROLLBACK);
    EXPECT_EQ(log.back(), "End 80040311");
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // "does not begin with Undo" check.
    for (const auto& line : log) EXPECT_EQ(line.rfind("Undo", 0), std::string::npos) << line;
}

TEST_F(ChangeListWalkTest, FailingCompositeRevertsEarlierCompositesEvenWithoutRollback) {
    Ref<IvlsChangeList> first = MakeList(8, 801), second = MakeList(8, 802);
    ASSERT_EQ(first->AppendAddObject(objects.Make(1), FALSE), S_OK);
    ASSERT_EQ(second->AppendAddObject(objects.Make(2), FALSE), S_OK);
    ASSERT_EQ(list->AppendChanges(first.get()), S_OK);
    ASSERT_EQ(list->AppendChanges(second.get()), S_OK);
    FakeChangeTarget target(&log);
    // Calls are counted across composites: DoAdd #1 in the first list is call 1 and DoAdd #2 in
    // the second is call 2, so the first composite is complete when the second fails.
    target.FailCall("DoAdd", 2, VLS_E_NO_ROLLBACK);
    EXPECT_EQ(list->ApplyChanges(&target), VLS_E_NO_ROLLBACK);
    // The no-rollback code holds only inside the list that met it. The outer list still reverts
    // the composite that had succeeded, giving "UndoAdd #1" after the inner End and before its own
    // End. A revert has no Begin and End of its own.
    EXPECT_EQ(log, (CallLog{"Begin", "Begin", "DoAdd #1 class #900", "End 00000000", "Begin",
                            "DoAdd #2 class #900", "End 80040311", "UndoAdd #1",
                            "End 80040311"}));
}

TEST_F(ChangeListWalkTest, ModifiedAndRemovedObjectIsMarkedBeforeModifying) {
    Modify(list.get(), 3, 1, 0, 1);
    Modify(list.get(), 4, 1, 0, 1);
    ASSERT_EQ(list->AppendRemoveObject(objects.Make(3)), S_OK);
    FakeChangeTarget target(&log);
    // With this set the target takes the OptModify call in place of DoModify, and that call can
    // say that the object is also going to be removed.
    target.offerOptMods = true;
    EXPECT_EQ(list->ApplyChanges(&target), S_OK);
    // The removal of #3 was appended after both modifies and is carried out after them, yet the
    // first modify already carries the "removed" mark. The walk has to look among the removals
    // before it reaches them; #4 has no removal and gets no mark.
    EXPECT_EQ(log, (CallLog{"Begin", "OptModify removed #3 1=1", "OptModify #4 1=1",
                            "DoRemove #3 class #900", "End 00000000"}));
}

TEST_F(ChangeListWalkTest, EmptyListAndFailedBegin) {
    FakeChangeTarget target(&log);
    RecordingNotify notify(&log);
    FakeCascader cascader(&log, NewCascadeList);
    // A junk pointer, so that the null check below proves the call cleared the out parameter and
    // did not just leave it alone.
    IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(0x1);
    EXPECT_EQ(list->ApplyChanges(&target), S_FALSE);
    EXPECT_EQ(list->RevertChanges(&target), S_FALSE);
    EXPECT_EQ(list->CascadeChanges(&cascader, &out), S_FALSE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(list->NotifyChanges(&notify), S_FALSE);
    // An empty list answers S_FALSE before touching the target, the cascader or the sink, so not
    // even a Begin is logged. Dump differs: it brackets an empty list with begin and end and
    // answers S_OK.
    EXPECT_TRUE(log.empty());
    RecordingDumper dumper(&log);
    EXPECT_EQ(list->DumpChanges(&dumper), S_OK);
    EXPECT_EQ(log, (CallLog{"BeginDump", "EndDump 00000000"}));

    log.clear();
    Fill(list.get());
    target.beginResult = E_ACCESSDENIED;
    EXPECT_EQ(list->ApplyChanges(&target), E_ACCESSDENIED);
    // When Begin fails there is no matching End, and no record is applied.
    EXPECT_EQ(log, CallLog{"Begin"});
}

TEST_F(ChangeListWalkTest, ApplyAgainAfterFailureAppliesEverythingAgain) {
    Fill(list.get());
    FakeChangeTarget target(&log);
    // Only the first DoRemove fails. The earlier maps stay applied, since a failure rolls back its
    // own map alone.
    target.FailCall("DoRemove", 1, E_FAIL);
    EXPECT_EQ(list->ApplyChanges(&target), E_FAIL);
    log.clear();
    EXPECT_EQ(list->ApplyChanges(&target), S_OK);
    // Begin, the six records of Fill and End make 8 lines. The list keeps no note of what the
    // failed run had applied, so the second run repeats the adds and modifies too.
    EXPECT_EQ(log.size(), 8u);
}

TEST_F(ChangeListWalkTest, OutOfMemoryWhileRememberingAnAppliedRecord) {
    // The allocation right after the plain point is the one that remembers
    // the record; it fails once.
    for (const char* point : {"TestHook\"./source/Common/vlsChangeList\"1299",
                              "TestHook\"./source/Common/vlsChangeList\"1341"}) {
        SCOPED_TRACE(point);
        log.clear();
        // Both rounds share the fixture's list, so the second must not inherit the records and the
        // composite of the first.
        list->ClearChanges();
        Ref<IvlsChangeList> nested = MakeList(8, 801);
        ASSERT_EQ(nested->AppendAddObject(objects.Make(7), FALSE), S_OK);
        ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
        Modify(list.get(), 3, 1, 30, 31);
        Modify(list.get(), 4, 1, 40, 41);
        bool armed = false;
        const bool inMap = std::string(point).find("1299") != std::string::npos;
        // The hook can be reached once per record or composite. The armed flag limits the injected
        // failure to the first pass, so the allocations of the undo work that follows are not hit.
        vlscore_test::OnPoint(point, [&](const char*) {
            if (!armed) support::FailNthAllocation(1);
            armed = true;
            return 0;
        });
        FakeChangeTarget target(&log);
        // The target's log must not take the failing allocation.
        log.reserve(64);
        EXPECT_EQ(list->ApplyChanges(&target), E_OUTOFMEMORY);
        // Disarm and unhook before the checks, which allocate strings and vectors themselves.
        support::DisarmAllocationFailure();
        vlscore_test::ResetTestHook();
        if (inMap) {
            // #3 was modified but could not be remembered, and is undone all the same. Without
            // that step the target would keep 31 with nothing left to revert it; #4 is never
            // tried.
            EXPECT_EQ(log, (CallLog{"Begin", "DoModify #3 1=31", "UndoModify #3 1=30",
                                    "End 8007000E"}));
            EXPECT_EQ(TakeOomReports(),
                      std::vector<std::string>{
                          "HRESULT CvlsChangeList::ApplyChanges(const std::map<vlsID, CvlsChange*, "
                          "std::less<vlsID>, std::allocator<std::pair<const vlsID, CvlsChange*> > "
                          ">&, IvlsChangeTarget*)"});
        } else {
            // The same rule one level up: the composite was fully applied before remembering it
            // failed, so it is reverted at once. The modifies of #3 and #4 belong to a map that
            // had already finished and stay.
            EXPECT_EQ(log, (CallLog{"Begin", "DoModify #3 1=31", "DoModify #4 1=41", "Begin",
                                    "DoAdd #7 class #900", "End 00000000", "UndoAdd #7",
                                    "End 8007000E"}));
            // The two ApplyChanges overloads differ only in their container parameter, so the full
            // signature in the report shows which of them ran out of memory.
            EXPECT_EQ(TakeOomReports(),
                      std::vector<std::string>{
                          "HRESULT CvlsChangeList::ApplyChanges(const std::list<CvlsChange*, "
                          "std::allocator<CvlsChange*> >&, IvlsChangeTarget*)"});
        }
    }
}

TEST_F(ChangeListWalkTest, ApplyThenRevertRestoresEveryAttribute) {
    FakeChangeTarget target(&log);
    FakeObject* o = objects.Make(3);
    // The target starts with 101, 102 and 103 for attributes 1 to 3, values the list is never
    // told.
    for (vlsAttributeID id = 1; id <= 3; ++id) target.SetCurrent(TestGuid(3), id, I32(100 + id));
    vlsValue n = I32(7);
    // Attribute 2 has no recorded old value; 3 is recorded with a stale one.
    vlsValue stale = I32(-1);
    ASSERT_EQ(list->AppendModifyObject(o, 1, nullptr, &n, FALSE), S_OK);
    ASSERT_EQ(list->AppendModifyObject(o, 2, nullptr, &n, FALSE), S_OK);
    ASSERT_EQ(list->AppendModifyObject(o, 3, &stale, &n, FALSE), S_OK);
    ASSERT_EQ(list->ApplyChanges(&target), S_OK);
    for (vlsAttributeID id = 1; id <= 3; ++id)
        EXPECT_EQ(ValueText(target.Current(TestGuid(3), id)), "7");
    // Revert must use what the target held when the change was applied. Attribute 3 returns to 103
    // and not to the recorded -1, and attributes 1 and 2, recorded with a null old value, return
    // to 101 and 102.
    EXPECT_EQ(list->RevertChanges(&target), S_OK);
    for (vlsAttributeID id = 1; id <= 3; ++id)
        EXPECT_EQ(ValueText(target.Current(TestGuid(3), id)), std::to_string(100 + id));
}

// ---------------------------------------------------------------------------
// Revert

TEST_F(ChangeListWalkTest, RevertOrder) {
    Ref<IvlsChangeList> first = MakeList(8, 801), second = MakeList(8, 802);
    ASSERT_EQ(first->AppendAddObject(objects.Make(10), FALSE), S_OK);
    ASSERT_EQ(second->AppendAddObject(objects.Make(11), FALSE), S_OK);
    ASSERT_EQ(list->AppendChanges(first.get()), S_OK);
    ASSERT_EQ(list->AppendChanges(second.get()), S_OK);
    Fill(list.get());
    ASSERT_EQ(list->AppendAddObject(objects.Make(9), FALSE), S_OK);
    ASSERT_EQ(list->AppendRemoveObject(objects.Make(8)), S_OK);
    FakeChangeTarget target(&log);
    EXPECT_EQ(list->RevertChanges(&target), S_OK);
    // Everything runs backwards: composites from last to first, then removes, modifies and adds,
    // each from the highest id to the lowest. Child #2 gets no undo call of its own, and there is
    // no Begin or End.
    EXPECT_EQ(log, (CallLog{"UndoAdd #11", "UndoAdd #10", "UndoRemove #8", "UndoRemove #6",
                            "UndoModify #5 1=50", "UndoModify #4 1=40", "UndoModify #3 1=30",
                            "UndoAdd #9", "UndoAdd #1"}));
    log.clear();
    // The first run made three UndoModify calls, so the fifth overall is the second of this run.
    // That is #4, because #5 comes first.
    target.FailCall("UndoModify", 5, E_FAIL);  // the second modify revert of this run
    EXPECT_EQ(list->RevertChanges(&target), E_FAIL);
    // A failing revert stops where it is: nothing after #4 is undone, and #5 is not modified
    // again.
    EXPECT_EQ(log.back(), "UndoModify #4 1=40");
}

// ---------------------------------------------------------------------------
// Cascade

TEST_F(ChangeListWalkTest, CascadeHandsArraysAndAppendsNestedResults) {
    Fill(list.get());
    // A removal known only by its id, with no object. It still counts in the removed array, giving
    // 2 together with #6.
    ASSERT_EQ(list->AppendRemoveObjectID(TestGuid(20), TestGuid(900)), S_OK);
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    vlsChildPathEntry path[] = {{1, 1}};
    ASSERT_EQ(nested->AppendAddChildObject(objects.Make(30), objects.Make(31), 1, path), S_OK);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    FakeCascader cascader(&log, NewCascadeList);
    Ref<IvlsChangeList> out;
    // The outer call passes 1 added, 2 removed and 3 modified; the add-child of Fill is in none of
    // these counts. The nested list is then cascaded separately under its own source #801.
    EXPECT_EQ(list->CascadeChanges(&cascader, out.out()), S_OK);
    // The nested list holds only an add-child change: zero counts, null arrays.
    EXPECT_EQ(log, (CallLog{"Cascade src #800 1/2/3", "Cascade src #801 0/0/0"}));
    EXPECT_TRUE(cascader.addedNull && cascader.removedNull && cascader.modifiedNull);
    ASSERT_TRUE(out);
    // Each cascade answered a fresh (empty) list: nothing was appended.
    EXPECT_EQ(out->IsDirty(), S_FALSE);
    EXPECT_EQ(NameOf(out.get()), "");
}

TEST_F(ChangeListWalkTest, CascadeArraysCarryObjectsAndModifications) {
    Fill(list.get());
    ASSERT_EQ(list->AppendRemoveObjectID(TestGuid(20), TestGuid(900)), S_OK);
    FakeCascader cascader(&log, NewCascadeList);
    Ref<IvlsChangeList> out;
    ASSERT_EQ(list->CascadeChanges(&cascader, out.out()), S_OK);
    EXPECT_EQ(cascader.added, 1u);
    EXPECT_EQ(cascader.removed, 2u);
    // The cascader sees the new values, in id order, and not the old ones.
    EXPECT_EQ(cascader.modifiedText, (std::vector<std::string>{"#3 1=31", "#4 1=41", "#5 1=51"}));
}

// A cascader whose lists carry changes: the nested results are appended
// whole to the list returned for the outer one.
IvlsChangeList* NewDirtyCascadeList() {
    // Every call records the same removal of #77, so an outer and a nested result built here dump
    // to identical lines.
    auto* l = new CvlsChangeList(7, TestGuid(700), nullptr);
    l->AddRef();
    l->AppendRemoveObjectID(TestGuid(77), TestGuid(900));
    return l;
}

TEST_F(ChangeListWalkTest, CascadeAppendsDirtyNestedResults) {
    Modify(list.get(), 3, 1, 0, 1);
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    Modify(nested.get(), 4, 1, 0, 1);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    FakeCascader cascader(&log, NewDirtyCascadeList);
    Ref<IvlsChangeList> out;
    ASSERT_EQ(list->CascadeChanges(&cascader, out.out()), S_OK);
    CallLog dumped;
    RecordingDumper dumper(&dumped);
    out->DumpChanges(&dumper);
    // Its own removal and the nested result as a composite (with its own
    // begin and end).
    EXPECT_EQ(dumped.size(), 6u);
    EXPECT_EQ(dumped[1], dumped[3]);
}

TEST_F(ChangeListWalkTest, CascadeFailuresAndBrokenCascaders) {
    Fill(list.get());
    struct Case {
        const char* point;
    } points[] = {{"TestHookNT\"./source/Common/vlsChangeList\"431"},
                  {"TestHookNT\"./source/Common/vlsChangeList\"439"},
                  {"TestHookNT\"./source/Common/vlsChangeList\"451"}};
    FakeCascader cascader(&log, NewCascadeList);
    for (const Case& c : points) {
        SCOPED_TRACE(c.point);
        // Each point fails before the cascader is called, which is why the log is still empty
        // after the loop. The junk out pointer must come back null even on these early exits.
        FailPoint(c.point);
        IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(0x1);
        EXPECT_EQ(list->CascadeChanges(&cascader, &out), E_OUTOFMEMORY);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(TakeOomReports(),
                  std::vector<std::string>{"virtual HRESULT CvlsChangeList::CascadeChanges("
                                           "IvlsChangeCascader*, IvlsChangeList**)"});
        // Reset in each round; otherwise the previous point would still be failing when the next
        // one is tested.
        vlscore_test::ResetTestHook();
    }
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(list->CascadeChanges(&cascader, nullptr), E_POINTER);
    EXPECT_EQ(list->CascadeChanges(nullptr, nullptr), E_POINTER);

    // A cascader failure is returned; composites are not cascaded then.
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    Modify(nested.get(), 9, 1, 0, 1);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    cascader.result = E_ABORT;
    Ref<IvlsChangeList> out;
    EXPECT_EQ(list->CascadeChanges(&cascader, out.out()), E_ABORT);
    // One line means that only the outer list was cascaded and the composite was skipped.
    EXPECT_EQ(log.size(), 1u);

    // Success without a list, while a composite has results to deliver.
    log.clear();
    // With no factory the cascader succeeds but returns no list, for the outer and the nested call
    // alike. Nothing waits to be appended, so the null result is acceptable here; SplitCascader
    // below covers the case where it is not.
    FakeCascader broken(&log, nullptr);
    IvlsChangeList* none = nullptr;
    EXPECT_EQ(list->CascadeChanges(&broken, &none), S_OK);  // nested results: null lists too
    EXPECT_EQ(none, nullptr);
}

// Answers success without a list for the outer call and a list with a
// change for the nested one: the nested result has nowhere to go.
class SplitCascader : public IvlsChangeCascader {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // This object lives on the stack of the test, so the counts are fixed numbers and Release
    // never deletes it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CascadeChanges(vlsChangeSource, DWORD, IvlsObject**, DWORD, IvlsObject**, DWORD,
                           const vlsCascadedModifyChange*, IvlsChangeList** out) override {
        *out = calls++ == 0 ? nullptr : NewDirtyCascadeList();
        return S_OK;
    }
    int calls = 0;
};

TEST_F(ChangeListWalkTest, CascaderSuccessWithoutListIsRefusedWhenResultsRemain) {
    Modify(list.get(), 3, 1, 0, 1);
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    Modify(nested.get(), 4, 1, 0, 1);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    SplitCascader cascader;
    IvlsChangeList* out = nullptr;
    // The nested change cannot be appended to a null outer list. Answering S_OK would lose it
    // silently, so the cascade reports an error and leaves the out parameter null.
    EXPECT_EQ(list->CascadeChanges(&cascader, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cascader.calls, 2);
}

// The nested cascade fails after its experts committed something: what they
// committed still reaches the outer result, so that the caller can revert
// the failed round whole.
class FailingNestedCascader : public IvlsChangeCascader {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CascadeChanges(vlsChangeSource, DWORD, IvlsObject**, DWORD, IvlsObject**, DWORD,
                           const vlsCascadedModifyChange*, IvlsChangeList** out) override {
        // The outer call succeeds with a clean list, which gives the nested result somewhere to
        // go. The nested call then fills its out parameter and still returns a failure.
        if (calls++ == 0) {
            *out = new CvlsChangeList(7, TestGuid(700), nullptr);
            (*out)->AddRef();
            return S_OK;
        }
        *out = NewDirtyCascadeList();
        return E_ACCESSDENIED;
    }
    int calls = 0;
};

TEST_F(ChangeListWalkTest, FailedNestedCascadeHandsBackWhatItsExpertsCommitted) {
    Modify(list.get(), 3, 1, 0, 1);
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    Modify(nested.get(), 4, 1, 0, 1);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    FailingNestedCascader cascader;
    Ref<IvlsChangeList> out;
    EXPECT_EQ(list->CascadeChanges(&cascader, out.out()), E_ACCESSDENIED);
    EXPECT_EQ(cascader.calls, 2);
    // A failed cascade can hand back a list, and the caller owns it. Code that looks at the out
    // parameter only on success would leak it and miss the changes to revert.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->IsDirty(), S_OK) << "the nested experts' committed change is in the result";
}

// ---------------------------------------------------------------------------
// Notify

TEST_F(ChangeListWalkTest, NotifyReplaysEveryMapBetweenBeginAndEnd) {
    Fill(list.get());
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    ASSERT_EQ(nested->AppendAddObject(objects.Make(7), FALSE), S_OK);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    RecordingNotify notify(&log);
    EXPECT_EQ(list->NotifyChanges(&notify), S_OK);
    // The sink sees the records in the same order as an apply does. Begin and End carry the
    // source, so the changes of the nested list can be told from those of the outer one.
    EXPECT_EQ(log, (CallLog{"NotifyBegin #800", "NotifyAdd #1", "NotifyAddChild #2",
                            "NotifyModify #3 1=31", "NotifyModify #4 1=41",
                            "NotifyModify #5 1=51", "NotifyRemove #6", "NotifyBegin #801",
                            "NotifyAdd #7", "NotifyEnd #801", "NotifyEnd #800"}));
}

TEST_F(ChangeListWalkTest, FailingNotificationsEndOnlyTheirMap) {
    Fill(list.get());
    // Appended last but replayed first, because records are kept in id order: #0 comes before #1.
    ASSERT_EQ(list->AppendAddObject(objects.Make(0), FALSE), S_OK);
    RecordingNotify notify(&log);
    notify.answer = E_FAIL;
    EXPECT_EQ(list->NotifyChanges(&notify), S_OK);
    // Each map stops at its first failing record, so #1, #4 and #5 are not announced, but the next
    // map still gets its turn. The failures reach neither NotifyEnd nor the caller, who gets S_OK.
    EXPECT_EQ(log, (CallLog{"NotifyBegin #800", "NotifyAdd #0", "NotifyAddChild #2",
                            "NotifyModify #3 1=31", "NotifyRemove #6", "NotifyEnd #800"}));
}

// ---------------------------------------------------------------------------
// Dump

TEST_F(ChangeListWalkTest, DumpOrderAndEndAnswer) {
    Fill(list.get());
    Ref<IvlsChangeList> nested = MakeList(8, 801);
    ASSERT_EQ(nested->AppendRemoveObjectID(TestGuid(7), TestGuid(900)), S_OK);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    RecordingDumper dumper(&log);
    EXPECT_EQ(list->DumpChanges(&dumper), S_OK);
    // Two begins, two ends, add #1, three modifies, remove #6 and the nested remove #7 make 10.
    // The add-child of Fill is not dumped.
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[1], "DumpAdd #1 class #900 object #1 src #800 00000000");
    EXPECT_EQ(log[2].substr(0, 13), "DumpModify #3");
    EXPECT_EQ(log[5], "DumpRemove #6 class #900 object #6 src #800 00000000");
    EXPECT_EQ(log[6], "BeginDump");
    // This removal was recorded by id alone, so there is no object to show; the source is that of
    // the nested list.
    EXPECT_EQ(log[7], "DumpRemove #7 class #900 object #none src #801 00000000");

    log.clear();
    dumper.recordResult = E_FAIL;
    dumper.endAnswersOwn = true;
    dumper.endResult = S_FALSE;
    EXPECT_EQ(list->DumpChanges(&dumper), S_FALSE);
    // Unlike notify, a dump stops at the first failing record, skipping the other maps and the
    // composite. EndDump still runs, receives 80004005 and decides the returned value, here
    // S_FALSE.
    EXPECT_EQ(log, (CallLog{"BeginDump", "DumpAdd #1 class #900 object #1 src #800 00000000",
                            "EndDump 80004005"}));
    EXPECT_EQ(list->DumpChanges(nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// Composites

TEST_F(ChangeListWalkTest, CompositesNestedTwoDeepSeeLaterChanges) {
    Ref<IvlsChangeList> mid = MakeList(8, 801), inner = MakeList(8, 802);
    ASSERT_EQ(inner->AppendAddObject(objects.Make(1), FALSE), S_OK);
    ASSERT_EQ(mid->AppendChanges(inner.get()), S_OK);
    ASSERT_EQ(list->AppendChanges(mid.get()), S_OK);
    // Held, not copied: a later change of the inner list is part of the outer.
    Modify(inner.get(), 2, 1, 0, 5);
    RecordingNotify notify(&log);
    EXPECT_EQ(list->NotifyChanges(&notify), S_OK);
    // A list without records of its own still sends its begin and end, so #800 and #801 wrap the
    // two records of #802.
    EXPECT_EQ(log, (CallLog{"NotifyBegin #800", "NotifyBegin #801", "NotifyBegin #802",
                            "NotifyAdd #1", "NotifyModify #2 1=5", "NotifyEnd #802",
                            "NotifyEnd #801", "NotifyEnd #800"}));
    log.clear();
    FakeChangeTarget target(&log);
    EXPECT_EQ(list->ApplyChanges(&target), S_OK);
    // Three lists with a Begin and an End each, plus one add and one modify.
    EXPECT_EQ(log.size(), 8u);
    // The composite of a clean list is not recorded.
    Ref<IvlsChangeList> clean = MakeList();
    Ref<IvlsChangeList> holder = MakeList();
    EXPECT_EQ(holder->AppendChanges(clean.get()), S_OK);
    // Appending a clean list succeeds without effect, so the holder stays clean. A list must have
    // a change before it is appended if its later changes are to be seen through the holder.
    EXPECT_EQ(holder->IsDirty(), S_FALSE);
    // Clearing drops the composites and their references.
    list->ClearChanges();
    EXPECT_EQ(list->IsDirty(), S_FALSE);
}

TEST_F(ChangeListWalkTest, SelfAndCyclicAppendsAreRefused) {
    Ref<IvlsChangeList> a = MakeList(8, 1), b = MakeList(8, 2), c = MakeList(8, 3);
    for (IvlsChangeList* l : {a.get(), b.get(), c.get()})
        ASSERT_EQ(l->AppendAddObject(objects.Make(5), FALSE), S_OK);
    EXPECT_EQ(a->AppendChanges(a.get()), E_INVALIDARG);
    EXPECT_EQ(a->AppendChanges(nullptr), E_POINTER);
    ASSERT_EQ(a->AppendChanges(b.get()), S_OK);
    ASSERT_EQ(b->AppendChanges(c.get()), S_OK);
    // The check follows composites to any depth, as the next line shows with c. A cycle would make
    // the walks recurse without end and keep the lists alive through their references to one
    // another.
    EXPECT_EQ(b->AppendChanges(a.get()), E_INVALIDARG);  // a holds b
    EXPECT_EQ(c->AppendChanges(a.get()), E_INVALIDARG);  // a holds b holds c
    // The same list twice is no cycle.
    EXPECT_EQ(a->AppendChanges(c.get()), S_OK);
    RecordingNotify notify(&log);
    EXPECT_EQ(a->NotifyChanges(&notify), S_OK);
    // c is replayed twice, directly under a and again inside b. Each replay of c takes 3 lines, b
    // takes 3 of its own plus 3 for c, and a adds 3: 3 + 6 + 3 = 12.
    EXPECT_EQ(log.size(), 12u);
    // A list is never applied or replayed into its own faces.
    auto* impl = static_cast<CvlsChangeList*>(a.get());
    // These interfaces belong to the list itself, so a walk into them would feed the list its own
    // records while it is being walked.
    EXPECT_EQ(a->ApplyChanges(impl->GetTargetInterface()), E_INVALIDARG);
    EXPECT_EQ(a->RevertChanges(impl->GetTargetInterface()), E_INVALIDARG);
    EXPECT_EQ(a->NotifyChanges(impl->GetNotifyInterface()), E_INVALIDARG);
    // Releasing the lists frees the chain.
    a.reset();
    b.reset();
    c.reset();
}

TEST_F(ChangeListWalkTest, AppendChangesFaultPoints) {
    Ref<IvlsChangeList> other = MakeList(8, 801);
    ASSERT_EQ(other->AppendAddObject(objects.Make(1), FALSE), S_OK);
    // Recording starts after the other list is filled, so only the points passed by AppendChanges
    // are collected. A point added, removed or reordered there changes this expectation.
    RecordPoints();
    ASSERT_EQ(list->AppendChanges(other.get()), S_OK);
    EXPECT_EQ(PointsSeen(), (std::vector<std::string>{
                                "TestHookNT\"./source/Common/vlsChangeList\"353",
                                "TestHook\"./source/Common/vlsChangeList\"355"}));
}

}  // namespace

namespace {

// Every "TestHookNT" point an operation passes, driven through the shared
// sweep: E_OUTOFMEMORY, the lockdown event, one log entry, no leak.
TEST_F(ChangeListWalkTest, OutOfMemorySweepOfEveryOperation) {
    FakeObject* a = objects.Make(1);
    FakeObject* b = objects.Make(2);
    vlsValue v = I32(1);
    FakeCascader cascader(&log, NewCascadeList);
    // Filled once, outside the sweep, so the runs share it as the source for appending and walking
    // while their own appends go to a separate list.
    Fill(list.get());
    std::vector<std::pair<const char*, std::function<HRESULT(IvlsChangeList*)>>> ops = {
        {"appends",
         [&](IvlsChangeList* l) {
             // Each step runs only if the one before succeeded, so the first failure is what the
             // sweep gets back and no later call hides it.
             HRESULT hr = l->AppendAddObject(a, FALSE);
             if (SUCCEEDED(hr)) hr = l->AppendAddChildObject(a, b, 0, nullptr);
             if (SUCCEEDED(hr)) hr = l->AppendModifyObject(b, 1, &v, &v, FALSE);
             if (SUCCEEDED(hr)) hr = l->AppendRemoveObject(b);
             if (SUCCEEDED(hr)) hr = l->AppendRemoveObjectID(TestGuid(3), TestGuid(900));
             return hr;
         }},
        {"appendChanges",
         [&](IvlsChangeList* l) { return l->AppendChanges(list.get()); }},
        {"walks",
         [&](IvlsChangeList*) {
             // The filled list of the fixture; these walks change nothing.
             IvlsChangeList* l = list.get();
             Ref<IvlsChangeList> out;
             HRESULT hr = l->CascadeChanges(&cascader, out.out());
             IvlsEnumObject* e = nullptr;
             if (SUCCEEDED(hr)) hr = l->EnumDirtyObjects(&e);
             // A failed earlier step leaves e null. Both e and the name are released on success
             // and failure alike, as the sweep would otherwise find a leak caused by the test.
             if (e) e->Release();
             WCHAR* name = nullptr;
             if (SUCCEEDED(hr)) hr = l->GetGroupName(&name);
             vlsFreeString(name);
             return hr;
         }},
    };
    for (auto& op : ops) {
        SCOPED_TRACE(op.first);
        auto points = support::SweepOutOfMemory([&] {
            // A new list for each run, so records left by a run that failed halfway cannot affect
            // the next one.
            Ref<IvlsChangeList> l = MakeList();
            return op.second(l.get());
        });
        // An operation that passes no point would make the sweep succeed without testing anything.
        EXPECT_FALSE(points.empty());
    }
}

}  // namespace
