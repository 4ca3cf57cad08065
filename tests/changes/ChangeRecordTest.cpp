// Change records one by one: binding, the modify record's value lists,
// apply/undo against a target, notification, dumping and stream bodies.
#include <gtest/gtest.h>

#include "ChangeTestHelpers.h"
#include "support/MemoryStreams.h"
#include "support/vlsAllocFail.h"
#include "vlsAddChildObjectChange.h"
#include "vlsAddObjectChange.h"
#include "vlsCompositeChange.h"
#include "vlsModifyObjectChange.h"
#include "vlsRemoveObjectChange.h"
#include "vlsValue.h"

using namespace changetest;
using support::Item;
using support::ItemKind;
using support::ItemStream;
using support::CallLog;
using support::FakeChangeTarget;
using support::I32;
using support::RecordingDumper;
using support::RecordingNotify;
using support::ValueText;

namespace {

// Walks the three parallel lists by one index, so a list that slipped out of step shows up as a
// wrong pair. An entry prints as id:old->new with a trailing space, and an empty value prints as
// "-": attribute 20 without an old value and with new value 9 gives "20:-->9 ".
std::string OldText(const CvlsModifyObjectChange& r) {
    std::string s;
    for (DWORD i = 0; i < r.GetCount(); ++i)
        s += std::to_string(r.GetIDs()[i]) + ":" + ValueText(r.GetOldValues()[i]) + "->" +
             ValueText(r.GetNewValues()[i]) + " ";
    return s;
}

// Gives each test its own core state, objects and call log. Records declared in a test body are
// destroyed before TearDown runs, so the reference check there also covers what their destructors
// release.
class ChangeRecordTest : public ::testing::Test {
protected:
    // The fault-point hook and the report log are shared state outside the fixture, so both are
    // cleared here; otherwise an armed point or an unread report would reach the next test.
    void TearDown() override {
        ResetHook();
        TakeOomReports();
        EXPECT_TRUE(objects.Balanced());
    }
    // Declared first so that it is constructed before the objects and destroyed after them.
    vlscore_test::ScopedCoreState core;
    Objects objects;
    CallLog log;
};

// ---------------------------------------------------------------------------
// Binding

TEST_F(ChangeRecordTest, InitReadsIdentifiersAndHoldsOneReference) {
    FakeObject* o = objects.Make(7);
    {
        CvlsAddObjectChange add(true);
        EXPECT_EQ(add.Init(o), S_OK);
        EXPECT_EQ(add.GetObjectID(), TestGuid(7));
        EXPECT_EQ(add.GetClassID(), TestGuid(900));
        EXPECT_EQ(add.GetObject(), o);
        // One reference is the test's, the other the record's.
        EXPECT_EQ(o->refCount(), 2u);
        CvlsRemoveObjectChange remove;
        EXPECT_EQ(remove.Init(o), S_OK);
        CvlsModifyObjectChange modify;
        EXPECT_EQ(modify.Init(o), S_OK);
        // Three bound records are alive at this point, each holding one reference besides the
        // test's: 1 + 3 = 4.
        EXPECT_EQ(o->refCount(), 4u);
    }
    // Leaving the scope destroyed the three records, and each gave back the reference it took in
    // Init.
    EXPECT_EQ(o->refCount(), 1u);
}

TEST_F(ChangeRecordTest, InitReturnsClassFailureAndKeepsClassID) {
    FakeObject* o = objects.Make(7);
    o->Fail("GetClass", E_NOTIMPL);
    // Class 55 differs from the 900 that the object's class carries, so an Init that overwrote the
    // class ID despite the failure would be noticed.
    CvlsRemoveObjectChange remove(TestGuid(55), TestGuid(7));
    EXPECT_EQ(remove.Init(o), E_NOTIMPL);
    EXPECT_EQ(remove.GetClassID(), TestGuid(55));
    EXPECT_EQ(remove.GetObjectID(), TestGuid(7));
}

TEST_F(ChangeRecordTest, SuccessWithoutClassEndsTheProcess) {
    // The threadsafe style runs the test binary again for the death statement, so the child does
    // not inherit a fork of whatever threads are running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeObject* o = objects.Make(7);
    // The call reports success but hands back no class. This is kept apart from an ordinary
    // failure code, which Init returns to its caller as the previous test shows.
    o->NullOnSuccess("GetClass");
    // The statement runs in the child process, so the record and its reference never exist in this
    // one. The empty pattern accepts whatever text the child prints; the test asks just that it
    // dies.
    EXPECT_DEATH(
        {
            CvlsAddObjectChange add;
            add.Init(o);
        },
        "");
}

// Both parameters are GUIDs, so the compiler cannot catch swapped arguments. Two different values
// make a swap visible.
TEST_F(ChangeRecordTest, RemoveConstructorTakesClassFirst) {
    CvlsRemoveObjectChange remove(TestGuid(1), TestGuid(2));
    EXPECT_EQ(remove.GetClassID(), TestGuid(1));
    EXPECT_EQ(remove.GetObjectID(), TestGuid(2));
    EXPECT_EQ(remove.GetObject(), nullptr);
}

TEST_F(ChangeRecordTest, CompositeAnswersNullIdentity) {
    CvlsCompositeChange composite;
    EXPECT_EQ(composite.GetObjectID(), GUID_NULL);
    EXPECT_EQ(composite.GetObject(), nullptr);
    EXPECT_EQ(composite.GetChangeList(), nullptr);
    FakeChangeTarget target(&log);
    // Without a nested list (a failed load) every forward is refused.
    EXPECT_EQ(composite.ApplyChange(&target), E_POINTER);
    // The refusal comes from the record itself: an entry in the log would mean that the target had
    // been called.
    EXPECT_TRUE(log.empty());
}

// ---------------------------------------------------------------------------
// Modify record value lists

TEST_F(ChangeRecordTest, SetValueKeepsFirstOldValueAndAppendsNewAttributes) {
    vlsValue v1 = I32(1), v2 = I32(2), v3 = I32(3), v4 = I32(4), v9 = I32(9);
    CvlsModifyObjectChange r(10, &v1, &v2, false);
    ASSERT_EQ(r.GetConstructResult(), S_OK);
    // Attribute 10 is already in the record, so its new value is replaced in place and the old
    // value passed here, 2, is dropped. After the next call the entry has gone from 1->2 through
    // 1->3 to 1->4, which spans the whole series of changes for an undo.
    EXPECT_EQ(r.SetValue(10, &v2, &v3), S_OK);
    EXPECT_EQ(r.SetValue(10, &v3, &v4), S_OK);
    // Attribute 20 is not in the record yet, so SetValue appends an entry instead of replacing
    // one.
    EXPECT_EQ(r.SetValue(20, nullptr, &v9), S_OK);
    // An absent old value keeps its place as an empty value.
    EXPECT_EQ(OldText(r), "10:1->4 20:-->9 ");
}

TEST_F(ChangeRecordTest, OldValuesStayAlignedWhenSomeAreMissing) {
    vlsValue v5 = I32(5), v6 = I32(6), v7 = I32(7);
    // The first entry has no old value but must still take a slot in the old-value list. Without
    // it, the 6 added next for attribute 2 would sit at index 0 and be read as the old value of
    // attribute 1.
    CvlsModifyObjectChange r(1, nullptr, &v5, false);
    r.AddValue(2, &v6, &v7);
    EXPECT_EQ(OldText(r), "1:-->5 2:6->7 ");
}

// The record starts as 1->10, 2->20 and is compared with another set of IDs and values. An entry
// goes when the other set names the same attribute with a different value. Against {1, 11},
// attribute 1 is dropped because 10 differs from 11, and attribute 2 stays because the other set
// does not mention it.
TEST_F(ChangeRecordTest, RemoveConflictingValues) {
    struct Case {
        const char* name;
        std::vector<std::pair<vlsAttributeID, int32_t>> other;
        // The expected return value: true when the removal left the record without entries.
        bool empty;
        const char* left;
    } cases[] = {
        {"equal value stays", {{1, 10}}, false, "1:-->10 2:-->20 "},
        {"different value goes", {{1, 11}}, false, "2:-->20 "},
        {"unknown attribute ignored", {{3, 5}}, false, "1:-->10 2:-->20 "},
        {"last attribute removed", {{1, 0}, {2, 0}}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vlsValue a = I32(10), b = I32(20);
        CvlsModifyObjectChange r(1, nullptr, &a, false);
        r.AddValue(2, nullptr, &b);
        std::vector<vlsAttributeID> ids;
        std::vector<vlsValue> values;
        // The method takes a count and two separate arrays, so the pairs are split into lists that
        // share one index.
        for (auto& p : c.other) {
            ids.push_back(p.first);
            values.push_back(I32(p.second));
        }
        EXPECT_EQ(r.RemoveConflictingValues(static_cast<DWORD>(ids.size()), ids.data(),
                                            values.data()),
                  c.empty);
        EXPECT_EQ(OldText(r), c.left);
    }
}

TEST_F(ChangeRecordTest, AddValueOutOfMemoryLeavesRecordAsBefore) {
    // Ten entries fill the reserved room, so the eleventh append of each
    // list allocates: the ID, the old value and the new value in turn.
    vlsValue v = I32(1);
    // Runs 1 to 3 each fail a different list's growth, and run 4 lets all three through to show
    // that there is no further allocation in the call.
    for (size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        CvlsModifyObjectChange r;
        for (vlsAttributeID i = 0; i < 10; ++i) ASSERT_EQ(r.AddValue(i, &v, &v), S_OK);
        // Taken before the failure scope opens, because building this string allocates too and
        // would use up the count.
        const std::string before = OldText(r);
        HRESULT hr;
        {
            // The scope encloses just the one call, so that n counts allocations made by AddValue
            // and not those of the assertions.
            support::AllocationFailureScope fail(n);
            hr = r.AddValue(99, &v, &v);
        }
        // Later failures need more undone. With n = 1 nothing has been appended; with n = 3 the ID
        // and the old value are already in and must come out again, or the lists would differ in
        // length.
        if (n <= 3) {
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_EQ(OldText(r), before);
            // Taking the reports also empties them, so the next run starts from none and must
            // produce exactly one of its own.
            EXPECT_EQ(TakeOomReports(),
                      std::vector<std::string>{"HRESULT CvlsModifyObjectChange::AddValue("
                                               "vlsAttributeID, const vlsValue*, const vlsValue*)"});
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(r.GetCount(), 11u);
        }
    }
}

TEST_F(ChangeRecordTest, AddValuePassesItsThreeFaultPoints) {
    // Clears the points seen so far before recording starts, so the list below holds just those
    // passed by this test.
    RecordPoints();
    vlsValue v = I32(1);
    CvlsModifyObjectChange r;
    r.AddValue(1, nullptr, &v);
    // Compared as exact text and in order, trailing numbers included, because a fault point is
    // armed by the same text.
    EXPECT_EQ(PointsSeen(), (std::vector<std::string>{
                        "TestHook\"./source/Common/vlsModifyObjectChange\"230",
                        "TestHook\"./source/Common/vlsModifyObjectChange\"241",
                        "TestHook\"./source/Common/vlsModifyObjectChange\"253"}));
}

TEST_F(ChangeRecordTest, NullNewValueIsRefused) {
    CvlsModifyObjectChange r;
    // A missing old value is accepted and stored as empty, but a missing new value leaves nothing
    // to apply. The call is refused before a list grows, so the count stays 0.
    EXPECT_EQ(r.AddValue(1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(r.SetValue(1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(r.GetCount(), 0u);
}

// ---------------------------------------------------------------------------
// Apply and revert

TEST_F(ChangeRecordTest, ModifyApplyFillsOldValuesAndRevertRestoresThem) {
    FakeObject* o = objects.Make(3);
    FakeChangeTarget target(&log);
    target.SetCurrent(TestGuid(3), 1, I32(7));
    vlsValue v5 = I32(5), v6 = I32(6), v8 = I32(8);
    // Attribute 1 is recorded without an old value, so the 7 expected after the apply can come
    // from the target alone.
    CvlsModifyObjectChange r(1, nullptr, &v5, false);
    r.AddValue(2, &v6, &v8);  // the target knows no value for 2
    ASSERT_EQ(r.Init(o), S_OK);

    EXPECT_EQ(r.ApplyChange(&target), S_OK);
    // What the target handed back replaces; what it did not keeps the
    // recorded old value.
    EXPECT_EQ(OldText(r), "1:7->5 2:6->8 ");
    EXPECT_EQ(ValueText(target.Current(TestGuid(3), 1)), "5");

    // Reverting sends the old values as they stand after the apply: 7, learned from the target,
    // and 6, recorded beforehand.
    EXPECT_EQ(r.RevertChange(&target), S_OK);
    EXPECT_EQ(log.back(), "UndoModify #3 1=7 2=6");
    EXPECT_EQ(ValueText(target.Current(TestGuid(3), 1)), "7");
    // The target had no value for attribute 2 before, yet the revert writes the recorded 6.
    EXPECT_EQ(ValueText(target.Current(TestGuid(3), 2)), "6");
    // The target logs this line when it is given an old-value slot that is already filled. The
    // record must therefore hand over empty slots and keep its own old values, such as the 6,
    // elsewhere during the call.
    for (const auto& line : log) EXPECT_NE(line, "!old value not empty");
}

TEST_F(ChangeRecordTest, ModifyApplyFailingAtAttributeKeepsRecordAndReportsNothing) {
    FakeObject* o = objects.Make(3);
    FakeChangeTarget target(&log);
    target.SetCurrent(TestGuid(3), 1, I32(7));
    target.FailModifyAttribute(1, 1, E_FAIL);
    vlsValue v1 = I32(1), v2 = I32(2), v3 = I32(3);
    CvlsModifyObjectChange r(1, &v1, &v2, false);
    r.AddValue(2, &v1, &v3);
    ASSERT_EQ(r.Init(o), S_OK);

    EXPECT_EQ(r.ApplyChange(&target), E_FAIL);
    EXPECT_EQ(r.GetApplyResult(), E_FAIL);
    // The index counts entries from zero, so 1 means the second entry, attribute 2, and not
    // attribute ID 1.
    EXPECT_EQ(r.GetFailedIndex(), 1u);
    // The target's current value for attribute 1 is 7, but the record still shows the old value 1.
    // Old values gathered by an apply that fails part way are not taken over.
    EXPECT_EQ(OldText(r), "1:1->2 2:1->3 ");
    EXPECT_EQ(ValueText(target.Current(TestGuid(3), 1)), "7");  // written back by the target
    RecordingNotify notify(&log);
    // S_FALSE tells the caller that there was nothing to announce, since the stored apply result
    // is a failure.
    EXPECT_EQ(r.NotifyChange(&notify), S_FALSE);
}

TEST_F(ChangeRecordTest, ModifyPrefersOptimisedTargetAndPassesRemovedMark) {
    FakeObject* o = objects.Make(3);
    FakeChangeTarget target(&log);
    target.offerOptMods = true;
    vlsValue v = I32(4);
    CvlsModifyObjectChange r(1, nullptr, &v, false);
    ASSERT_EQ(r.Init(o), S_OK);
    // The mark must be set before the apply, which passes it on to the target together with the
    // values.
    r.MarkObjectRemoved();
    EXPECT_EQ(r.ApplyChange(&target), S_OK);
    EXPECT_EQ(log.back(), "OptModify removed #3 1=4");
    EXPECT_EQ(target.lastObjectRemoved, 1u);
    // Using the optimised interface must leave no extra reference behind; the count is back at the
    // one the target started with.
    EXPECT_EQ(target.refCount(), 1u);
}

TEST_F(ChangeRecordTest, ModifyWithManyAttributesUsesHeapScratch) {
    FakeObject* o = objects.Make(3);
    FakeChangeTarget target(&log);
    CvlsModifyObjectChange r;
    // Forty entries are well past the ten that fit the reserved room. None has an old value, so
    // what is read back later was filled in by the target.
    for (int i = 0; i < 40; ++i) {
        vlsValue v = I32(i);
        target.SetCurrent(TestGuid(3), static_cast<vlsAttributeID>(i), I32(100 + i));
        ASSERT_EQ(r.AddValue(static_cast<vlsAttributeID>(i), nullptr, &v), S_OK);
    }
    ASSERT_EQ(r.Init(o), S_OK);
    EXPECT_EQ(r.ApplyChange(&target), S_OK);
    // Checks the last slot, where a scratch area that was too short would show first: attribute 39
    // was set to 100 + 39 = 139.
    EXPECT_EQ(ValueText(r.GetOldValues()[39]), "139");
}

TEST_F(ChangeRecordTest, TargetProducedObjectsReplaceTheHeldReference) {
    FakeObject* first = objects.Make(5);
    FakeChangeTarget target(&log);
    // The same object handed back: still exactly one reference held.
    {
        CvlsAddObjectChange add;
        ASSERT_EQ(add.Init(first), S_OK);
        target.Produce(first);
        EXPECT_EQ(add.ApplyChange(&target), S_OK);
        // The record held the object already and was handed it again. A missed release of the
        // earlier reference would give 3, and one release too many would give 1.
        EXPECT_EQ(first->refCount(), 2u);
    }
    EXPECT_EQ(first->refCount(), 1u);
    // A loaded record without an object adopts what the target hands out.
    {
        CvlsRemoveObjectChange remove(TestGuid(900), TestGuid(5));
        EXPECT_EQ(remove.ApplyChange(&target), S_OK);
        EXPECT_EQ(remove.GetObject(), first);
        EXPECT_EQ(first->refCount(), 2u);
        // This works because the apply supplied the object. The same record without an apply
        // answers E_FAIL, as the next test shows.
        EXPECT_EQ(remove.RevertChange(&target), S_OK);
        EXPECT_EQ(log.back(), "UndoRemove #5");
    }
    EXPECT_EQ(first->refCount(), 1u);
}

TEST_F(ChangeRecordTest, RevertWithoutObject) {
    FakeChangeTarget target(&log);
    // Neither record has an object, yet the answers differ: the remove cannot restore what it does
    // not hold and fails, while the child record treats it as nothing to do. In both cases the
    // target is not called.
    CvlsRemoveObjectChange remove(TestGuid(900), TestGuid(5));
    EXPECT_EQ(remove.RevertChange(&target), E_FAIL);
    CvlsAddChildObjectChange child;
    EXPECT_EQ(child.RevertChange(&target), S_OK);
    EXPECT_TRUE(log.empty());
}

TEST_F(ChangeRecordTest, AddChildAppliesItsPath) {
    FakeObject* parent = objects.Make(1);
    FakeObject* child = objects.Make(2);
    // The log prints the IDs in decimal, so 0x10 and 0x20 appear as 16 and 32. The index is signed
    // and -1 must come through unchanged.
    vlsChildPathEntry path[] = {{0x10, -1}, {0x20, 3}};
    FakeChangeTarget target(&log);
    {
        CvlsAddChildObjectChange r(parent, child, 2, path);
        // The record's object is the child; the parent has its own accessor. Different IDs show
        // that the two are not mixed up.
        EXPECT_EQ(r.GetObjectID(), TestGuid(2));
        EXPECT_EQ(r.GetParentID(), TestGuid(1));
        EXPECT_EQ(r.ApplyChange(&target), S_OK);
        EXPECT_EQ(log.back(), "DoAddChild #2 parent #1 path 16:-1 32:3");
        // The target handed out no child: the record keeps its own.
        EXPECT_EQ(r.GetObject(), child);
    }
}

TEST_F(ChangeRecordTest, CascadeChangeAnswers) {
    CvlsAddObjectChange add;
    CvlsAddChildObjectChange child;
    CvlsRemoveObjectChange remove;
    CvlsModifyObjectChange modify;
    IvlsChangeList* out = nullptr;
    vlsChangeSource src{};
    // The child record alone answers S_OK here. The other three kinds refuse, so a caller cannot
    // treat the answers alike.
    EXPECT_EQ(add.CascadeChange(src, nullptr, &out), E_FAIL);
    EXPECT_EQ(child.CascadeChange(src, nullptr, &out), S_OK);
    EXPECT_EQ(remove.CascadeChange(src, nullptr, &out), E_FAIL);
    EXPECT_EQ(modify.CascadeChange(src, nullptr, &out), E_FAIL);
}

// ---------------------------------------------------------------------------
// Notification

TEST_F(ChangeRecordTest, NotifyChangeMatrix) {
    // One row per combination of record kind, apply result and held object. An apply that answered
    // S_OK is announced, and a missing object is then an error for add and modify but not for
    // remove. A remove without an object that answered S_FALSE can still be announced by ID if the
    // sink offers that.
    struct Case {
        const char* kind;
        HRESULT applied;  // what the target answers
        bool withObject;
        bool byID;        // the sink offers removal by ID
        HRESULT result;
        const char* line;  // expected notification, "" for none
    } cases[] = {
        {"add", S_OK, true, false, S_OK, "NotifyAdd #4"},
        {"add", S_FALSE, true, false, S_FALSE, ""},
        {"add", E_FAIL, true, false, S_FALSE, ""},
        {"add", S_OK, false, false, E_FAIL, ""},
        {"modify", S_OK, true, false, S_OK, "NotifyModify #4 1=9"},
        {"modify", S_FALSE, true, false, S_FALSE, ""},
        {"modify", S_OK, false, false, E_FAIL, ""},
        {"remove", S_OK, true, false, S_OK, "NotifyRemove #4"},
        {"remove", S_OK, false, false, S_OK, ""},
        {"remove", S_FALSE, false, true, S_OK, "NotifyRemoveByID #4 class #900"},
        {"remove", S_FALSE, false, false, S_OK, ""},
        {"remove", S_FALSE, true, true, S_FALSE, ""},
        {"remove", E_FAIL, false, true, S_FALSE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " applied " + support::HrText(c.applied) +
                     (c.withObject ? " with object" : " without object"));
        FakeObject* o = objects.Make(4);
        FakeChangeTarget target(&log);
        target.addResult = c.applied;
        target.removeResult = c.applied;
        target.modifyResult = c.applied;
        // Failure codes are injected through the call itself. All three operations are prepared
        // because the row's kind decides which one is used.
        if (FAILED(c.applied)) {
            target.FailCall("DoAdd", 1, c.applied);
            target.FailCall("DoRemove", 1, c.applied);
            target.FailCall("DoModify", 1, c.applied);
        }
        std::unique_ptr<CvlsChange> r;
        vlsValue v = I32(9);
        if (std::string(c.kind) == "add") {
            // Kept under its own type until Init has been called, then handed to the base-class
            // pointer that owns it.
            auto* a = new CvlsAddObjectChange();
            if (c.withObject) a->Init(o);
            r.reset(a);
        } else if (std::string(c.kind) == "remove") {
            // The IDs are given up front so that a row without an object still has something to
            // report by ID.
            auto* a = new CvlsRemoveObjectChange(TestGuid(900), TestGuid(4));
            if (c.withObject) a->Init(o);
            r.reset(a);
        } else {
            auto* a = new CvlsModifyObjectChange(1, nullptr, &v, false);
            if (c.withObject) a->Init(o);
            r.reset(a);
        }
        // The returned code is not needed: the record stores it, and NotifyChange decides from the
        // stored result.
        r->ApplyChange(&target);
        RecordingNotify notify(&log);
        notify.offerByID = c.byID;
        // Drops the target's own entry, so that whatever is in the log afterwards was written by
        // the notification.
        log.clear();
        EXPECT_EQ(r->NotifyChange(&notify), c.result);
        EXPECT_EQ(log.empty() ? std::string() : log.back(), c.line);
        // Asking the sink whether it offers removal by ID must not leave a reference behind.
        EXPECT_EQ(notify.refCount(), 1u);
    }
}

TEST_F(ChangeRecordTest, SuppressedModifyAndChildWithoutObjectReportNothing) {
    FakeObject* o = objects.Make(4);
    vlsValue v = I32(1);
    // The last argument suppresses notification. A suppressed record answers S_OK, not the S_FALSE
    // used when an apply changed nothing or failed.
    CvlsModifyObjectChange modify(1, nullptr, &v, true);
    modify.Init(o);
    CvlsAddChildObjectChange child;
    RecordingNotify notify(&log);
    EXPECT_EQ(modify.NotifyChange(&notify), S_OK);
    EXPECT_EQ(child.NotifyChange(&notify), S_OK);
    EXPECT_TRUE(log.empty());
}

// ---------------------------------------------------------------------------
// Dumping

TEST_F(ChangeRecordTest, DumpPassesOldAndNewValuesAligned) {
    FakeObject* o = objects.Make(4);
    vlsValue v1 = I32(1), v2 = I32(2);
    CvlsModifyObjectChange modify(1, nullptr, &v1, false);
    modify.AddValue(2, &v1, &v2);
    modify.Init(o);
    RecordingDumper dumper(&log);
    vlsChangeSource src{8, TestGuid(77), {}};
    EXPECT_EQ(modify.DumpChange(src, &dumper), S_OK);
    // The record was never applied, so the failed index is -1 and the result is zero. The empty
    // old value of attribute 1 shows as "-" and keeps the 1 that follows with attribute 2.
    EXPECT_EQ(log.back(),
              "DumpModify #4 class #900 object #4 src #77 1:-->1 2:1->2 failed -1 00000000");
    CvlsAddChildObjectChange child;
    EXPECT_EQ(child.DumpChange(src, &dumper), S_OK);
    // Still one entry: the child record answered S_OK without calling the dumper.
    EXPECT_EQ(log.size(), 1u);
}

// ---------------------------------------------------------------------------
// Stream bodies

std::string Items(const ItemStream& s) {
    std::string out;
    for (const Item& i : s.items) {
        out += support::ItemKindName(i.kind);
        // Kinds with a value compared in these tests print it in brackets; the rest print just
        // their name.
        switch (i.kind) {
            case ItemKind::U32:
            case ItemKind::AttributeID:
            case ItemKind::AttributeType: out += "(" + std::to_string(i.u32) + ")"; break;
            case ItemKind::I32: out += "(" + std::to_string(i.i32) + ")"; break;
            case ItemKind::Guid: out += "(" + support::Tag(i.guid) + ")"; break;
            default: break;
        }
        out += " ";
    }
    return out;
}

TEST_F(ChangeRecordTest, BodiesAreWrittenInTheirFieldOrder) {
    FakeObject* o = objects.Make(4);
    vlsValue v = I32(9);
    // The flag passed here is the final U32(1) of the saved add body.
    CvlsAddObjectChange add(true);
    add.Init(o);
    CvlsRemoveObjectChange remove;
    remove.Init(o);
    CvlsModifyObjectChange modify(6, &v, &v, true);
    modify.Init(o);
    vlsChildPathEntry path[] = {{0x10, -1}};
    CvlsAddChildObjectChange child(o, o, 1, path);

    Ref<ItemStream> s(new ItemStream());
    ASSERT_EQ(add.Save(s.get()), S_OK);
    // The first word differs per record kind: 0 for add, 1 for add child, 2 for remove and 3 for
    // modify. The add body puts the class before the object, whereas remove and modify put the
    // object first, so the readers cannot share one order.
    EXPECT_EQ(Items(*s), "U32(0) Guid(#900) Guid(#4) U32(1) ");
    s->items.clear();
    ASSERT_EQ(remove.Save(s.get()), S_OK);
    EXPECT_EQ(Items(*s), "U32(2) Guid(#4) Guid(#900) I32(0) ");
    s->items.clear();
    // After the two GUIDs come the apply result, the failed index (4294967295 is -1 as an unsigned
    // word), the suppression flag and the entry count, then ID, type and value for each entry.
    ASSERT_EQ(modify.Save(s.get()), S_OK);
    // The old values are not written.
    EXPECT_EQ(Items(*s),
              "U32(3) Guid(#4) Guid(#900) I32(0) U32(4294967295) U32(1) U32(1) AttributeID(6) "
              "AttributeType(1) I32(9) ");
    s->items.clear();
    ASSERT_EQ(child.Save(s.get()), S_OK);
    EXPECT_EQ(Items(*s), "U32(1) Guid(#4) Guid(#4) U32(1) AttributeID(16) I32(-1) ");
}

TEST_F(ChangeRecordTest, BodiesLoadBackIntoTheSameFields) {
    using I = Item;
    {
        // The items begin after the leading kind word that Save writes, so Load expects that word
        // to have been read by its caller.
        Ref<ItemStream> s(new ItemStream({I::G(TestGuid(900)), I::G(TestGuid(4)), I::U(2)}));
        CvlsAddObjectChange add;
        EXPECT_EQ(add.Load(s.get()), S_OK);
        EXPECT_EQ(add.GetClassID(), TestGuid(900));
        EXPECT_EQ(add.GetObjectID(), TestGuid(4));
        EXPECT_FALSE(add.GetAddFlag());  // only 1 reads as set
    }
    {
        Ref<ItemStream> s(new ItemStream({I::G(TestGuid(4)), I::G(TestGuid(900)),
                                          I::I(S_FALSE)}));
        CvlsRemoveObjectChange remove;
        EXPECT_EQ(remove.Load(s.get()), S_OK);
        EXPECT_EQ(remove.GetObjectID(), TestGuid(4));
        EXPECT_EQ(remove.GetClassID(), TestGuid(900));
        // The apply result is restored from the stream, so a loaded record can be notified without
        // being applied again.
        EXPECT_EQ(remove.GetApplyResult(), S_FALSE);
        EXPECT_EQ(remove.GetObject(), nullptr);
    }
    {
        // After the GUIDs and the result come failed index 3, suppression word 2 and entry count
        // 2, followed by two groups of ID, type and value.
        Ref<ItemStream> s(new ItemStream({I::G(TestGuid(4)), I::G(TestGuid(900)), I::I(0),
                                          I::U(3), I::U(2), I::U(2), I::Id(5), I::Type(1),
                                          I::I(50), I::Id(6), I::Type(1), I::I(60)}));
        CvlsModifyObjectChange modify;
        RecordPoints();
        EXPECT_EQ(modify.Load(s.get()), S_OK);
        EXPECT_EQ(PointsSeen(), std::vector<std::string>{
                                    "TestHook\"./source/Common/vlsModifyObjectChange\"478"});
        EXPECT_TRUE(modify.IsNotificationSuppressed());  // any non-zero word
        EXPECT_EQ(modify.GetFailedIndex(), 3u);
        // The loaded record has an empty old value per attribute.
        EXPECT_EQ(OldText(modify), "5:-->50 6:-->60 ");
        // Applied as loaded: the target sees empty old-value slots.
        FakeChangeTarget target(&log);
        EXPECT_EQ(modify.ApplyChange(&target), S_OK);
        EXPECT_EQ(log.back(), "DoModify #4 5=50 6=60");
    }
    {
        // A count of zero is a valid body and gives an empty record, not an error.
        Ref<ItemStream> s(new ItemStream({I::G(TestGuid(4)), I::G(TestGuid(900)), I::I(0),
                                          I::U(0xFFFFFFFF), I::U(0), I::U(0)}));
        CvlsModifyObjectChange modify;
        EXPECT_EQ(modify.Load(s.get()), S_OK);
        EXPECT_EQ(modify.GetCount(), 0u);
    }
}

TEST_F(ChangeRecordTest, StreamFailureStopsAtTheFirstFailingCall) {
    FakeObject* o = objects.Make(4);
    vlsValue v = I32(9);
    CvlsModifyObjectChange modify(6, &v, &v, false);
    modify.Init(o);
    // Saving this one-entry record takes ten stream calls: seven for the fixed fields and three
    // for the entry. The values 0 to 9 therefore fail each of them once.
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        Ref<ItemStream> s(new ItemStream());
        s->FailFrom(k, E_ABORT);
        EXPECT_EQ(modify.Save(s.get()), E_ABORT);
        // The k calls before the failure plus the failing one; a higher number would mean that
        // Save went on writing after an error.
        EXPECT_EQ(s->calls(), k + 1);
    }
    // A body cut short: fields read keep their new values.
    Ref<ItemStream> s(new ItemStream({Item::G(TestGuid(4)), Item::G(TestGuid(900))}));
    CvlsRemoveObjectChange remove;
    EXPECT_TRUE(FAILED(remove.Load(s.get())));
    EXPECT_EQ(remove.GetClassID(), TestGuid(900));
    // The stream ended before the result word, so this field still has its initial value.
    EXPECT_EQ(remove.GetApplyResult(), S_OK);
}

TEST_F(ChangeRecordTest, LoadPassesIndexOnePointAndHugeCountsEndAtStreamEnd) {
    RecordPoints();
    using I = Item;
    Ref<ItemStream> s(new ItemStream({I::G(TestGuid(1)), I::G(TestGuid(2)), I::U(0xFFFFFFFF),
                                      I::Id(1), I::I(1), I::Id(2), I::I(2)}));
    CvlsAddChildObjectChange child;
    EXPECT_TRUE(FAILED(child.Load(s.get())));
    // The count claims 0xFFFFFFFF entries but the stream holds two. Both complete entries are kept
    // although the load as a whole fails.
    EXPECT_EQ(child.GetPath().size(), 2u);
    EXPECT_EQ(PointsSeen(), std::vector<std::string>{
                        "TestHook\"./source/Common/vlsAddChildObjectChange\"188"});
}

TEST_F(ChangeRecordTest, LoadOutOfMemoryLeavesNoEntries) {
    std::vector<Item> items = {Item::G(TestGuid(4)), Item::G(TestGuid(900)), Item::I(0),
                               Item::U(0), Item::U(0), Item::U(12)};
    // Twelve entries exceed the reserved ten, so each list has to grow while loading.
    for (int i = 0; i < 12; ++i) {
        items.push_back(Item::Id(static_cast<vlsAttributeID>(i)));
        items.push_back(Item::Type(1));
        items.push_back(Item::I(i));
    }
    size_t oomRuns = 0;
    // Moves the failing allocation one step further per run and stops at the first run in which
    // none failed. The limit of 100 just keeps the loop finite.
    for (size_t n = 1; n < 100; ++n) {
        // Built outside the failure scope, so that copying the items does not count towards n.
        Ref<ItemStream> s(new ItemStream(items));
        CvlsModifyObjectChange modify;
        HRESULT hr;
        bool fired;
        {
            support::AllocationFailureScope fail(n);
            hr = modify.Load(s.get());
            fired = support::AllocationFailureFired();
        }
        // Load finished with fewer than n allocations, so every one of them has had its turn, and
        // this run must succeed in full.
        if (!fired) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(modify.GetCount(), 12u);
            break;
        }
        if (hr == E_OUTOFMEMORY) {
            ++oomRuns;
            // Unlike a failed AddValue, which keeps the earlier entries, a load that runs out of
            // memory drops those already read.
            EXPECT_EQ(modify.GetCount(), 0u);
            EXPECT_EQ(TakeOomReports(),
                      std::vector<std::string>{
                          "virtual HRESULT CvlsModifyObjectChange::Load(IvlsInputStream*)"});
        }
    }
    EXPECT_GE(oomRuns, 3u);  // the growth of each of the three lists
}

}  // namespace
