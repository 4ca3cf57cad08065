// Merging, conflict removal and compaction: the list as the receiver of
// another list's replay and apply walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "ChangeListDump.h"
#include "ChangeTestHelpers.h"
#include "support/OomSweep.h"
#include "support/vlsAllocFail.h"

using namespace changetest;
using support::CallLog;
using support::I32;
using support::RecordingDumper;
using support::RecordingNotify;

namespace {

// Fills one change list, lets it take in another, and compares its text dump with a literal, so
// record order and wording are part of what is checked. A merge feeds the other list's replay into
// the receiver's notify methods, conflict removal drops receiver records that disagree with the
// other list, and compaction joins nested lists of one source. The fixture owns both lists and a
// pool of numbered fake objects, and the lists must be let go before the pool's references are
// counted. The failure tests make a fault point or the n-th allocation fail, then repeat the merge
// or compare contents to show that no change was lost.
class ChangeListMergeTest : public ::testing::Test {
protected:
    // Takes away reports left from before, because the failure tests compare the report list
    // exactly.
    void SetUp() override { TakeOomReports(); }
    void TearDown() override {
        // Lists hold references on the objects they record, so both must go before the balance
        // check. The members' own destructors would run too late, after TearDown.
        receiver.reset();
        other.reset();
        EXPECT_TRUE(objects.Balanced());
    }
    // An unchecked downcast: it holds only for lists whose class really is CvlsChangeList.
    CvlsChangeList* impl(IvlsChangeList* l) { return static_cast<CvlsChangeList*>(l); }

    // In these helpers a failed ASSERT_EQ leaves just the helper. The calling test carries on,
    // with the failure noted.
    void Add(IvlsChangeList* l, uint32_t n) { ASSERT_EQ(l->AppendAddObject(objects.Make(n), FALSE), S_OK); }
    void Remove(IvlsChangeList* l, uint32_t n) { ASSERT_EQ(l->AppendRemoveObject(objects.Make(n)), S_OK); }
    // Passes from as the old value and to as the new one. Modify(r, 2, 1, 4, 5) therefore shows up
    // in a dump as "1 = 5 was 4" under object 2.
    void Modify(IvlsChangeList* l, uint32_t n, vlsAttributeID id, int32_t from, int32_t to) {
        vlsValue o = I32(from), v = I32(to);
        ASSERT_EQ(l->AppendModifyObject(objects.Make(n), id, &o, &v, FALSE), S_OK);
    }
    // The path has one entry, matching the count of 1 in the call. The dump prints it in decimal,
    // so {0x10, -1} reads "16/-1".
    void Child(IvlsChangeList* l, uint32_t parent, uint32_t child) {
        vlsChildPathEntry path[] = {{0x10, -1}};
        ASSERT_EQ(l->AppendAddChildObject(objects.Make(parent), objects.Make(child), 1, path), S_OK);
    }
    // Records only, without the header line.
    std::string Records(IvlsChangeList* l) {
        std::string d = DumpList(l, {true, false});
        // Cuts after the first newline. A list without records gives an empty string, which the
        // tables use as their "nothing left" value.
        return d.substr(d.find('\n') + 1);
    }
    // Joins the logged calls of one notification walk into a single text, so that two walks can be
    // compared as strings, order included.
    std::string Replay(IvlsChangeList* l) {
        CallLog log;
        RecordingNotify sink(&log);
        sink.offerByID = true;
        l->NotifyChanges(&sink);
        std::string text;
        for (auto& line : log) text += line + "\n";
        return text;
    }

    // Declared first, so it is built before the objects and lists and destroyed after them.
    vlscore_test::ScopedCoreState core;
    Objects objects;
    Ref<IvlsChangeList> receiver = MakeList(8, 801, u"recv");
    Ref<IvlsChangeList> other = MakeList(8, 802, u"other");
};

// One table row. setup runs on two freshly cleared lists, expected is the answer of the call under
// test, and records must match the complete dump after the header line.
struct Case {
    const char* name;
    std::function<void()> setup;
    HRESULT expected;
    const char* records;  // the receiver's records afterwards
};

// ---------------------------------------------------------------------------
// MergeChanges

TEST_F(ChangeListMergeTest, MergeTable) {
    IvlsChangeList* r = receiver.get();
    IvlsChangeList* o = other.get();
    // The replay hands over new values without old ones. With an existing attribute the receiver
    // keeps its own old value: 4 to 5 followed by 5 to 6 gives "6 was 4". An attribute it does not
    // have yet gets the new value twice, so 0 to 7 arrives as "7 was 7".
    const Case cases[] = {
        {"adds and per-attribute modifications",
         [&] { Modify(r, 2, 1, 4, 5); Add(o, 1); Modify(o, 2, 1, 5, 6); }, S_OK,
         " add #1 class #900 flag 0\n modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n"
         "  1 = 6 was 4\n"},
        {"a new attribute goes behind, value as old and new",
         [&] { Modify(r, 2, 1, 4, 5); Modify(o, 2, 2, 0, 7); }, S_OK,
         " modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n  1 = 5 was 4\n  2 = 7 was 7\n"},
        {"a removal cancels the receiver's add", [&] { Add(r, 1); Modify(r, 1, 1, 0, 1); Remove(o, 1); },
         S_OK, ""},
        {"a removal of another object is recorded", [&] { Add(r, 1); Remove(o, 3); }, S_OK,
         " add #1 class #900 flag 0\n remove #3 class #900 hr 00000000\n"},
        {"add-child changes are not taken over", [&] { Child(o, 1, 2); }, S_OK, ""},
        {"an empty list sends nothing", [&] { Add(r, 1); }, S_FALSE, " add #1 class #900 flag 0\n"},
        {"nested lists arrive flattened",
         [&] {
             // The local reference ends with the lambda, so the merge that follows depends on what
             // the outer list keeps of the nested one. The change from 1 to 2 is expected as "2
             // was 2", since old values do not travel.
             Ref<IvlsChangeList> nested = MakeList(8, 803);
             Add(nested.get(), 5);
             Modify(nested.get(), 6, 3, 1, 2);
             ASSERT_EQ(o->AppendChanges(nested.get()), S_OK);
         },
         S_OK,
         " add #5 class #900 flag 0\n modify #6 class #900 hr 00000000 failed 4294967295 quiet 0\n"
         "  3 = 2 was 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists serve all rows, so each row starts by emptying them.
        ASSERT_EQ(r->ClearChanges(), S_OK);
        ASSERT_EQ(o->ClearChanges(), S_OK);
        // Set after the clear and on the receiver alone: the header check below would then show a
        // merge that took over the other list's number.
        ASSERT_EQ(r->SetChangeNumber(17), S_OK);
        c.setup();
        // Taken after setup and before the merge, so the comparison at the end of the row covers
        // the merge and nothing else.
        const std::string otherBefore = DumpList(o, {true, true});
        EXPECT_EQ(r->MergeChanges(o), c.expected);
        EXPECT_EQ(Records(r), c.records);
        // The receiver's header stays; the other list is not changed.
        EXPECT_EQ(DumpList(r).substr(0, DumpList(r).find('\n')), "list n=17 group= kind=8 id=#801 name=recv");
        EXPECT_EQ(DumpList(o, {true, true}), otherBefore);
    }
}

TEST_F(ChangeListMergeTest, ReceiverFacesAnswerAsTheyShould) {
    CvlsChangeList* r = impl(receiver.get());
    // Gives the first removal below an add to cancel. Without it that removal would be recorded
    // like the one for object 2.
    Add(receiver.get(), 1);
    EXPECT_EQ(r->NotifyRemoveObjectChange(objects.Make(1)), S_FALSE);  // cancelled the add
    EXPECT_EQ(r->NotifyRemoveObjectChange(objects.Make(2)), S_FALSE);  // recorded
    EXPECT_EQ(r->NotifyAddObjectChange(objects.Make(3)), S_OK);
    // Answered with success although nothing is kept: the final dump has no line for object 4.
    EXPECT_EQ(r->NotifyAddChildObjectChange(objects.Make(4)), S_OK);
    EXPECT_EQ(r->NotifyBeginChange(TestGuid(1)), S_OK);
    EXPECT_EQ(r->NotifyEndChange(TestGuid(1)), S_OK);
    // No record and no attribute: nothing to build a record from.
    EXPECT_EQ(r->NotifyModifyObjectChange(objects.Make(5), 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(r->NotifyAddObjectChange(nullptr), E_POINTER);
    // Null arrays are accepted with a count of 0, as in the call for no attributes above, but
    // refused as soon as the count says there is something to read.
    EXPECT_EQ(r->NotifyModifyObjectChange(objects.Make(5), 1, nullptr, nullptr), E_POINTER);
    // The dump groups by kind and not by call order: object 3 was added after object 2 was
    // removed, yet its line comes first.
    EXPECT_EQ(Records(receiver.get()), " add #3 class #900 flag 0\n remove #2 class #900 hr 00000000\n");
}

TEST_F(ChangeListMergeTest, SelfAndHoldingListsAreRefused) {
    Add(receiver.get(), 1);
    // A list replaying into itself would change the records it is walking. Self is answered
    // E_INVALIDARG, which keeps it apart from the E_POINTER for null.
    EXPECT_EQ(receiver->MergeChanges(receiver.get()), E_INVALIDARG);
    EXPECT_EQ(receiver->RemoveConflicts(receiver.get()), E_INVALIDARG);
    EXPECT_EQ(receiver->MergeChanges(nullptr), E_POINTER);
    EXPECT_EQ(receiver->RemoveConflicts(nullptr), E_POINTER);
    // A list that holds the receiver, one level down and two.
    Remove(other.get(), 1);
    ASSERT_EQ(other->AppendChanges(receiver.get()), S_OK);
    Ref<IvlsChangeList> outer = MakeList(8, 803);
    Add(outer.get(), 9);
    ASSERT_EQ(outer->AppendChanges(other.get()), S_OK);
    // other holds the receiver directly and outer holds it through other, so a check of the direct
    // composites alone would let outer pass.
    for (IvlsChangeList* holder : {other.get(), outer.get()}) {
        EXPECT_EQ(receiver->MergeChanges(holder), E_INVALIDARG);
        EXPECT_EQ(receiver->RemoveConflicts(holder), E_INVALIDARG);
    }
    // The refusal has to come before the walk starts. other carries a removal of object 1, and
    // replaying it would have cancelled this add.
    EXPECT_EQ(Records(receiver.get()), " add #1 class #900 flag 0\n");
    other->ClearChanges();  // drops the composite that holds the receiver
}

TEST_F(ChangeListMergeTest, AllocationFailuresInTheReceiverAreReported) {
    // Pairs a fault point in one notify method with the signature its report must carry. The point
    // strings have to match those raised by the list's code exactly, or nothing fails and the
    // E_OUTOFMEMORY check does not hold.
    struct Row {
        const char* point;
        std::function<void()> setup;
        const char* signature;
    };
    const Row rows[] = {
        {"TestHookNT\"./source/Common/vlsChangeList\"1127", [&] { Add(other.get(), 1); },
         "virtual HRESULT CvlsChangeList::NotifyAddObjectChange(IvlsObject*)"},
        {"TestHookNT\"./source/Common/vlsChangeList\"1165", [&] { Remove(other.get(), 1); },
         "virtual HRESULT CvlsChangeList::NotifyRemoveObjectChange(IvlsObject*)"},
        {"TestHookNT\"./source/Common/vlsChangeList\"1209", [&] { Modify(other.get(), 1, 1, 0, 1); },
         "virtual HRESULT CvlsChangeList::NotifyModifyObjectChange(IvlsObject*, u32, const "
         "vlsAttributeID*, const vlsValue*)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.point);
        receiver->ClearChanges();
        other->ClearChanges();
        row.setup();
        Add(other.get(), 50);  // an add-child map would not carry on; a second add does
        FailPoint(row.point);
        // The replay itself answers success; the lost change is not hidden.
        EXPECT_EQ(receiver->MergeChanges(other.get()), E_OUTOFMEMORY);
        // Disarms the point before the second merge, which has to succeed with the same input.
        ResetHook();
        // One failure must leave exactly one report. Taking it also empties the collection for the
        // next row.
        EXPECT_EQ(TakeOomReports(), std::vector<std::string>{row.signature});
        // The failed record is not there, and the list still takes changes.
        EXPECT_EQ(receiver->MergeChanges(other.get()), S_OK);
    }
    // The plain points come before entering a record.
    receiver->ClearChanges();
    // Recording starts after the clear, so the points seen belong to the merge. other still holds
    // the last row's changes, including the add of object 50, and the emptied receiver has to
    // enter them as new records.
    RecordPoints();
    EXPECT_EQ(receiver->MergeChanges(other.get()), S_OK);
    const auto seen = PointsSeen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "TestHook\"./source/Common/vlsChangeList\"1131"), seen.end());
}

// ---------------------------------------------------------------------------
// RemoveConflicts

TEST_F(ChangeListMergeTest, RemoveConflictsTable) {
    IvlsChangeList* r = receiver.get();
    IvlsChangeList* o = other.get();
    // The rules differ from those of a merge. A removal in the other list cancels an add when
    // merging, but here adds and add-children stay, and just the receiver's removals and
    // modifications can go.
    const Case cases[] = {
        {"an add drops the receiver's removal", [&] { Remove(r, 1); Remove(r, 2); Add(o, 1); }, S_OK,
         " remove #2 class #900 hr 00000000\n"},
        {"a different value drops the attribute, an equal one and others stay",
         [&] {
             // Attribute 1 of object 2 is 8 here and 7 in the other list, so it goes. Attribute 2
             // is not mentioned there and stays, and object 3 has 7 on both sides and stays as
             // well.
             Modify(r, 2, 1, 0, 8);
             Modify(r, 2, 2, 0, 9);
             Modify(r, 3, 1, 0, 7);
             Modify(o, 2, 1, 0, 7);
             Modify(o, 3, 1, 0, 7);
         },
         S_OK,
         " modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n  2 = 9 was 0\n"
         " modify #3 class #900 hr 00000000 failed 4294967295 quiet 0\n  1 = 7 was 0\n"},
        {"a record left without attributes stays",
         [&] { Modify(r, 2, 1, 0, 8); Modify(o, 2, 1, 0, 5); }, S_OK,
         " modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n"},
        {"a modification drops the receiver's removal", [&] { Remove(r, 4); Modify(o, 4, 1, 0, 1); },
         S_OK, ""},
        {"a removal drops the receiver's removal and modifications",
         [&] { Remove(r, 5); Modify(r, 6, 1, 0, 1); Remove(o, 5); Remove(o, 6); }, S_OK, ""},
        {"adds and add-children are never touched",
         [&] { Add(r, 7); Child(r, 7, 8); Remove(o, 7); Remove(o, 8); }, S_OK,
         " add #7 class #900 flag 0\n child #8 parent #7 path 16/-1\n"},
        {"nested lists count", [&] {
             // The opposing add sits one level down in the other list, so the removal is dropped
             // only if the walk goes into composites.
             Remove(r, 1);
             Ref<IvlsChangeList> nested = MakeList(8, 803);
             Add(nested.get(), 1);
             ASSERT_EQ(o->AppendChanges(nested.get()), S_OK);
         }, S_OK, ""},
        {"an empty list changes nothing", [&] { Remove(r, 1); }, S_FALSE,
         " remove #1 class #900 hr 00000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r->ClearChanges(), S_OK);
        ASSERT_EQ(o->ClearChanges(), S_OK);
        c.setup();
        EXPECT_EQ(r->RemoveConflicts(o), c.expected);
        EXPECT_EQ(Records(r), c.records);
    }
}

TEST_F(ChangeListMergeTest, TheOtherListStillReportsEverythingAfterwards) {
    // Records of every kind (apply results S_OK, so each reports), and a
    // nested list.
    Add(other.get(), 1);
    Remove(other.get(), 2);
    Modify(other.get(), 3, 1, 0, 5);
    // Records a removal from two IDs without an object, which gives the walk a second form of
    // removal to pass over.
    ASSERT_EQ(other->AppendRemoveObjectID(TestGuid(4), TestGuid(900)), S_OK);
    Ref<IvlsChangeList> nested = MakeList(8, 803);
    Add(nested.get(), 6);
    Remove(nested.get(), 7);
    ASSERT_EQ(other->AppendChanges(nested.get()), S_OK);

    // Three conflicts to resolve: the removals of 1 and 6 meet an add in the other list and in its
    // nested list, and the value 8 of object 3 meets a 5.
    Remove(receiver.get(), 1);
    Remove(receiver.get(), 6);
    Modify(receiver.get(), 3, 1, 0, 8);
    // Replay and dump are both taken before the call. The replay shows whether a record still
    // reports, and the dump shows the stored state, such as the result codes printed with removals
    // and modifications.
    const std::string replay = Replay(other.get());
    const std::string dump = DumpList(other.get(), {true, true});
    ASSERT_EQ(receiver->RemoveConflicts(other.get()), S_OK);
    // Object 3 keeps its record with no attribute lines: losing the last attribute does not remove
    // the record.
    EXPECT_EQ(Records(receiver.get()), " modify #3 class #900 hr 00000000 failed 4294967295 quiet 0\n");
    EXPECT_EQ(Replay(other.get()), replay);
    EXPECT_EQ(DumpList(other.get(), {true, true}), dump);
    // And it still merges in full.
    Ref<IvlsChangeList> merged = MakeList();
    EXPECT_EQ(merged->MergeChanges(other.get()), S_OK);
    EXPECT_NE(Records(merged.get()).find("add #1"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Compact

TEST_F(ChangeListMergeTest, CompactTable) {
    struct Row {
        const char* name;
        DWORD kind;
        std::vector<std::pair<vlsChangeSource, uint32_t>> composites;  // source, object added
        HRESULT expected;
        size_t compositesLeft;
        const char* header;  // the list's header afterwards
        const char* records;
    };
    // Starts from a zeroed struct, so the name stays terminated after the copy. The loop has no
    // bound of its own, so a name must be shorter than the array.
    auto src = [](DWORD kind, uint32_t id, const char16_t* name) {
        vlsChangeSource s{};
        s.kind = kind;
        s.id = TestGuid(id);
        for (size_t i = 0; name[i]; ++i) s.name[i] = name[i];
        return s;
    };
    // a and b differ in the ID alone, a and A in the letter case of the name alone, so each pair
    // tests one part of the source comparison.
    const vlsChangeSource a = src(8, 810, u"exp"), b = src(8, 811, u"exp"), A = src(8, 810, u"EXP");
    // Flattening also takes over the composite's source: the first list starts as kind 7, #801,
    // recv and ends as kind 8, #810, exp. The S_FALSE rows are those where two composites remain.
    // The kind 8 row keeps its one composite and still answers S_OK.
    const Row rows[] = {
        {"two of one source merge, then the one left is flattened", 7, {{a, 1}, {a, 2}}, S_OK, 0,
         "list n=0 group= kind=8 id=#810 name=exp",
         " add #1 class #900 flag 0\n add #2 class #900 flag 0\n"},
        {"different sources stay apart", 7, {{a, 1}, {b, 2}}, S_FALSE, 2,
         "list n=0 group= kind=7 id=#801 name=recv", ""},
        {"names compare exactly", 7, {{a, 1}, {A, 2}}, S_FALSE, 2,
         "list n=0 group= kind=7 id=#801 name=recv", ""},
        {"runs merge, a change of source starts a new run", 7, {{a, 1}, {a, 2}, {b, 3}}, S_FALSE, 2,
         "list n=0 group= kind=7 id=#801 name=recv", ""},
        {"a list of kind 8 is never flattened", 8, {{a, 1}}, S_OK, 1,
         "list n=0 group= kind=8 id=#801 name=recv", ""},
        {"no composites", 7, {}, S_OK, 0, "list n=0 group= kind=7 id=#801 name=recv", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ref<IvlsChangeList> l = MakeList(row.kind, 801, u"recv");
        for (auto& [source, object] : row.composites) {
            Ref<IvlsChangeList> nested = MakeList(source.kind, 0, nullptr);
            // Replaces the placeholder source given at creation, because the comparison in Compact
            // has to see the row's kind, ID and name.
            nested->SetSource(source);
            Add(nested.get(), object);
            ASSERT_EQ(l->AppendChanges(nested.get()), S_OK);
        }
        EXPECT_EQ(l->Compact(), row.expected);
        EXPECT_EQ(impl(l.get())->GetComposites().size(), row.compositesLeft);
        const std::string dump = DumpList(l.get());
        EXPECT_EQ(dump.substr(0, dump.find('\n')), row.header);
        // Cuts off the composite lines and what follows them, leaving the list's own records. With
        // no composite left, find gives npos and the whole text is compared.
        EXPECT_EQ(Records(l.get()).substr(0, Records(l.get()).find(" composite")), row.records);
    }
}

TEST_F(ChangeListMergeTest, CompactRunsMergeIntoTheFirstOfTheRun) {
    Ref<IvlsChangeList> l = MakeList(7, 801);
    // Two lists share source 810 and the third has 811, so three composites become two and the
    // list is not flattened.
    Ref<IvlsChangeList> first = MakeList(8, 810), second = MakeList(8, 810), third = MakeList(8, 811);
    Add(first.get(), 1);
    Modify(second.get(), 2, 1, 0, 3);
    Add(third.get(), 4);
    for (auto* n : {first.get(), second.get(), third.get()}) ASSERT_EQ(l->AppendChanges(n), S_OK);
    EXPECT_EQ(l->Compact(), S_FALSE);
    // The merge goes into the nested list object itself, so a caller still holding first sees it
    // grow. The 0 to 3 change reads "3 was 3" because it arrived through a replay.
    EXPECT_EQ(Records(first.get()),
              " add #1 class #900 flag 0\n modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n"
              "  1 = 3 was 3\n");
    // Stops the test on a wrong count, since front and back need a list that is not empty.
    ASSERT_EQ(impl(l.get())->GetComposites().size(), 2u);
    EXPECT_EQ(impl(l.get())->GetComposites().front()->GetChangeList(), first.get());
    EXPECT_EQ(impl(l.get())->GetComposites().back()->GetChangeList(), third.get());
}

TEST_F(ChangeListMergeTest, CompactWithTheSameListAppendedTwice) {
    Ref<IvlsChangeList> l = MakeList(7, 801);
    Ref<IvlsChangeList> nested = MakeList(8, 810, u"exp");
    Add(nested.get(), 1);
    // The old value 0 tells the copies apart afterwards: the flattened record reads "3 was 3",
    // while the nested list must still read "3 was 0".
    Modify(nested.get(), 2, 1, 0, 3);
    ASSERT_EQ(l->AppendChanges(nested.get()), S_OK);
    ASSERT_EQ(l->AppendChanges(nested.get()), S_OK);
    // The duplicate goes without a merge into itself; the one left flattens.
    EXPECT_EQ(l->Compact(), S_OK);
    EXPECT_TRUE(impl(l.get())->GetComposites().empty());
    EXPECT_EQ(Records(l.get()),
              " add #1 class #900 flag 0\n modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n"
              "  1 = 3 was 3\n");
    // The nested list itself is unchanged.
    EXPECT_EQ(Records(nested.get()),
              " add #1 class #900 flag 0\n modify #2 class #900 hr 00000000 failed 4294967295 quiet 0\n"
              "  1 = 3 was 0\n");
}

TEST_F(ChangeListMergeTest, CompactReachesNestedLists) {
    Ref<IvlsChangeList> l = MakeList(8, 801);
    // The middle list has kind 7 and can be flattened. The outer one has kind 8, so it keeps the
    // middle list as its single composite.
    Ref<IvlsChangeList> mid = MakeList(7, 802);
    Ref<IvlsChangeList> x = MakeList(8, 810), y = MakeList(8, 810);
    Add(x.get(), 1);
    Add(y.get(), 2);
    ASSERT_EQ(mid->AppendChanges(x.get()), S_OK);
    ASSERT_EQ(mid->AppendChanges(y.get()), S_OK);
    ASSERT_EQ(l->AppendChanges(mid.get()), S_OK);
    EXPECT_EQ(l->Compact(), S_OK);
    EXPECT_TRUE(impl(mid.get())->GetComposites().empty());
    EXPECT_EQ(Records(mid.get()), " add #1 class #900 flag 0\n add #2 class #900 flag 0\n");
    EXPECT_EQ(impl(l.get())->GetComposites().size(), 1u);
}

// Every allocation of a merge and of a compaction failing in turn (records,
// attribute vectors, map nodes, the sender check): each failure is reported
// once and answered E_OUTOFMEMORY or absorbed, nothing leaks, and the lists
// keep every change (a later merge completes the same result).
TEST_F(ChangeListMergeTest, EveryAllocationFailureWhileMergingIsReported) {
    // The objects are made once, their call logs grown beforehand and
    // emptied before each armed run, so that only the lists' own
    // allocations are failed.
    auto grow = [](auto* fake) {
        // Each GetID call adds to the fake's log, so 256 calls make it large enough in advance.
        // This works because clearing a log keeps its capacity.
        GUID id;
        for (int i = 0; i < 256; ++i) fake->GetID(&id);
        fake->ClearCalls();
    };
    grow(objects.cls());
    std::map<uint32_t, FakeObject*> made;
    auto obj = [&](uint32_t n) {
        // A reference into the map, so a null entry is filled in place. The object is made and its
        // log grown on first use only, outside the armed window.
        FakeObject*& o = made[n];
        if (!o) grow(o = objects.Make(n));
        return o;
    };
    auto quiet = [&] {
        for (auto& entry : made) entry.second->ClearCalls();
        objects.cls()->ClearCalls();
    };
    auto modify = [&](IvlsChangeList* l, uint32_t n, vlsAttributeID id, int32_t from, int32_t to) {
        vlsValue o = I32(from), v = I32(to);
        ASSERT_EQ(l->AppendModifyObject(obj(n), id, &o, &v, FALSE), S_OK);
    };
    // Together these changes reach the different merge paths: a new add, object 2 that the
    // receiver already has, object 4 with two attributes, a removal, and an add from a nested
    // list.
    ASSERT_EQ(other->AppendAddObject(obj(1), FALSE), S_OK);
    modify(other.get(), 2, 1, 5, 6);
    modify(other.get(), 4, 1, 0, 1);
    modify(other.get(), 4, 2, 0, 2);
    ASSERT_EQ(other->AppendRemoveObject(obj(3)), S_OK);
    Ref<IvlsChangeList> nested = MakeList(8, 803);
    ASSERT_EQ(nested->AppendAddObject(obj(5), FALSE), S_OK);
    ASSERT_EQ(other->AppendChanges(nested.get()), S_OK);
    modify(receiver.get(), 2, 1, 4, 5);
    ASSERT_EQ(receiver->MergeChanges(other.get()), S_OK);
    // The result of a merge without failures, against which later runs are measured.
    const std::string full = Records(receiver.get());
    size_t failures = 0;
    // Has no upper bound. It ends at the first n beyond the number of allocations a merge makes,
    // when the armed failure does not fire.
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Restores the same start for each n, so that allocation n always falls at the same place
        // in the merge.
        receiver->ClearChanges();
        modify(receiver.get(), 2, 1, 4, 5);
        TakeOomReports();
        quiet();
        support::FailNthAllocation(n);
        const HRESULT hr = receiver->MergeChanges(other.get());
        const bool fired = support::AllocationFailureFired();
        // Must come before the checks, which allocate themselves and could use up a failure still
        // pending. The fired flag is read first.
        support::DisarmAllocationFailure();
        if (!fired) break;
        if (hr == S_OK) {
            EXPECT_EQ(Records(receiver.get()), full);  // only a reservation failed
            continue;
        }
        ++failures;
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(TakeOomReports().size(), 1u);
        // The first attempt may have entered part of the changes. Merging again must not double
        // them: the add stays single and object 2 still reads 6 was 4.
        EXPECT_EQ(receiver->MergeChanges(other.get()), S_OK);
        EXPECT_EQ(Records(receiver.get()), full);
    }
    // Keeps the loop from passing without having tested anything.
    EXPECT_GT(failures, 5u);

    // Compaction: a failed merge ends the walk and loses nothing.
    auto build = [&](Ref<IvlsChangeList>& l) {
        // Builds new lists each time, since a compaction changes the nested lists as well. The
        // three parts share one source and so form a single run.
        l = MakeList(7, 801);
        for (uint32_t k = 0; k < 3; ++k) {
            Ref<IvlsChangeList> part = MakeList(8, 810, u"exp");
            ASSERT_EQ(part->AppendAddObject(obj(10 + k), FALSE), S_OK);
            modify(part.get(), 20 + k, 1, 0, static_cast<int32_t>(k));
            ASSERT_EQ(l->AppendChanges(part.get()), S_OK);
        }
    };
    // Reduces a list to the set of changes it reports, whichever nested list they sit in. Old
    // values are not part of these lines, so an old value altered by a merge makes no difference.
    auto changes = [&](IvlsChangeList* l) {
        std::string text = Replay(l);
        std::vector<std::string> lines;
        for (size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1)
            if (text.compare(at, 9, "NotifyBeg") && text.compare(at, 9, "NotifyEnd"))
                lines.push_back(text.substr(at, next - at));  // the changes, not the brackets
        // Sorted because compaction moves changes between lists, and because unique drops only
        // equal neighbours. A merge that stopped halfway can leave a change in two parts, which
        // then counts once.
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        return lines;
    };
    Ref<IvlsChangeList> l;
    build(l);
    const auto before = changes(l.get());
    ASSERT_EQ(l->Compact(), S_OK);
    EXPECT_EQ(changes(l.get()), before);
    size_t compactRuns = 0;
    for (size_t n = 1;; ++n, ++compactRuns) {
        SCOPED_TRACE("compaction allocation " + std::to_string(n));
        build(l);
        TakeOomReports();
        quiet();
        support::FailNthAllocation(n);
        const HRESULT hr = l->Compact();
        const bool fired = support::AllocationFailureFired();
        support::DisarmAllocationFailure();
        if (!fired) break;
        EXPECT_FALSE(FAILED(hr));  // failures met during the walk are not returned
        EXPECT_LE(TakeOomReports().size(), 1u);
        EXPECT_EQ(changes(l.get()), before);
    }
    EXPECT_GT(compactRuns, 5u);
    l.reset();
    nested.reset();
    EXPECT_FALSE(support::LeaksNow());
}

}  // namespace
