// The change list as a container: appending rules, queries, bookkeeping,
// identity and the failure paths of recording.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ChangeTestHelpers.h"
#include "vlsModifyObjectChange.h"
#include "support/vlsAllocFail.h"

using namespace changetest;
using support::CallLog;
using support::I32;
using support::RecordingDumper;
using support::RecordingNotify;

namespace {

// Treats a change list as a container and checks what is left in it after a series of calls.
// Contents come back through a recording dumper and notifier, whose logs are cut down to short
// strings for comparison, or directly from the record map. Many tests are tables of steps that
// share one list, which must be cleared before each row. The later tests fail allocations at named
// points or by count, and use further threads to show that the lock is released, re-entered and
// held correctly.
class ChangeListModelTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The list has to give back its object references before the pool is checked for balance.
        list.reset();
        EXPECT_TRUE(objects.Balanced());
    }
    // What the list holds, as its dump shows it (adds, modifications,
    // removals) followed by its add-child records as notification shows them.
    std::string Contents() {
        CallLog log;
        RecordingDumper dumper(&log);
        list->DumpChanges(&dumper);
        std::string s;
        // Skips the first and last entry, the begin and end brackets. Each line is cut at "
        // class", so "DumpAdd #1 class ..." becomes "DumpAdd #1; ".
        for (size_t i = 1; i + 1 < log.size(); ++i) s += log[i].substr(0, log[i].find(" class")) + "; ";
        CallLog notified;
        RecordingNotify notify(&notified);
        list->NotifyChanges(&notify);
        for (const auto& line : notified)
            if (line.rfind("NotifyAddChild", 0) == 0) s += line + "; ";
        return s;
    }

    // The modify records, in map order: "#object: attribute IDs; " each.
    std::string ModifyRecords() {
        // Reads the map directly, because a dump would also show values and the other kinds of
        // record.
        auto* impl = static_cast<CvlsChangeList*>(list.get());
        std::string held;
        for (const auto& [id, record] : impl->GetRecords(vlsModifyObjectChangeType)) {
            auto* m = static_cast<CvlsModifyObjectChange*>(record);
            held += "#" + std::to_string(id.Data1) + ":";
            for (DWORD i = 0; i < m->GetCount(); ++i) held += " " + std::to_string(m->GetIDs()[i]);
            held += "; ";
        }
        return held;
    }

    // Members are destroyed in reverse order, so the list goes first and the core state last.
    vlscore_test::ScopedCoreState core;
    Objects objects;
    Ref<IvlsChangeList> list = MakeList();
};

TEST_F(ChangeListModelTest, LifecycleKeepsSourceNumberAndGroupOverClear) {
    // Both answers of IsDirty are success codes, so the comparison must be with S_OK or S_FALSE
    // and not through SUCCEEDED.
    EXPECT_EQ(list->IsDirty(), S_FALSE);
    EXPECT_EQ(list->AppendAddObject(objects.Make(1), FALSE), S_OK);
    EXPECT_EQ(list->IsDirty(), S_OK);
    list->SetChangeNumber(42);
    ASSERT_EQ(list->SetGroupName(u"grp"), S_OK);
    EXPECT_EQ(list->ClearChanges(), S_OK);
    EXPECT_EQ(list->IsDirty(), S_FALSE);
    DWORD number = 0;
    EXPECT_EQ(list->GetChangeNumber(&number), S_OK);
    EXPECT_EQ(number, 42u);
    WCHAR* name = nullptr;
    ASSERT_EQ(list->GetGroupName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"grp");
    // The name is a copy handed to the caller, who has to free it with vlsFree.
    vlsFree(name);
    EXPECT_EQ(NameOf(list.get()), "vls");
}

TEST_F(ChangeListModelTest, AppendingRules) {
    // One call of a row. The op text selects the method below, and an unknown text leaves E_FAIL
    // as the result, so a typing error fails the row.
    struct Step {
        const char* op;  // add, child, modify, remove, removeID
        uint32_t object;
        HRESULT result;
    };
    // A removal answers S_FALSE when it cancels an add or add-child, also dropping a modification
    // of that object, and S_OK when it is recorded. The row with 256 tells GUID order from
    // insertion order, and also from a plain byte compare: on a little-endian machine 256 starts
    // with a zero byte and would sort before 1.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* contents;
    } cases[] = {
        {"add then remove leaves nothing",
         {{"add", 1, S_OK}, {"remove", 1, S_FALSE}}, ""},
        {"add and modify then remove leaves nothing",
         {{"add", 1, S_OK}, {"modify", 1, S_OK}, {"remove", 1, S_FALSE}}, ""},
        {"add-child then remove leaves nothing",
         {{"child", 2, S_OK}, {"modify", 2, S_OK}, {"remove", 2, S_FALSE}}, ""},
        {"add then remove by ID leaves nothing",
         {{"add", 1, S_OK}, {"removeID", 1, S_FALSE}}, ""},
        {"modified object removed keeps both",
         {{"modify", 3, S_OK}, {"remove", 3, S_OK}},
         "DumpModify #3; DumpRemove #3; "},
        {"adding twice keeps one add",
         {{"add", 1, S_OK}, {"add", 1, S_OK}}, "DumpAdd #1; "},
        {"removing twice keeps one removal",
         {{"remove", 4, S_OK}, {"removeID", 4, S_OK}}, "DumpRemove #4; "},
        {"adds in GUID order",
         {{"add", 256, S_OK}, {"add", 1, S_OK}, {"child", 2, S_OK}},
         "DumpAdd #1; DumpAdd #256; NotifyAddChild #2; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share the list, so what one leaves must not reach the next.
        list->ClearChanges();
        for (const Step& s : c.steps) {
            FakeObject* o = objects.Make(s.object);
            std::string op = s.op;
            vlsValue v = I32(1);
            HRESULT hr = E_FAIL;
            if (op == "add") hr = list->AppendAddObject(o, FALSE);
            if (op == "child") hr = list->AppendAddChildObject(objects.Make(99), o, 0, nullptr);
            if (op == "modify") hr = list->AppendModifyObject(o, 1, nullptr, &v, FALSE);
            if (op == "remove") hr = list->AppendRemoveObject(o);
            // Uses class ID 900, the one the fake objects report in dumps, so that both ways of
            // removing describe the same object.
            if (op == "removeID") hr = list->AppendRemoveObjectID(TestGuid(s.object), TestGuid(900));
            EXPECT_EQ(hr, s.result) << op;
        }
        EXPECT_EQ(Contents(), c.contents);
    }
}

TEST_F(ChangeListModelTest, QueriesAfterRemovalOfAModifiedObject) {
    FakeObject* o = objects.Make(3);
    vlsValue v = I32(1);
    ASSERT_EQ(list->AppendModifyObject(o, 1, nullptr, &v, FALSE), S_OK);
    ASSERT_EQ(list->AppendRemoveObject(o), S_OK);
    EXPECT_EQ(list->QueryRemovedObject(o), S_OK);
    // Still dirty although it is also marked as removed: the removal did not drop the modify
    // record, and that record is what this query looks at.
    EXPECT_EQ(list->QueryDirtyObject(o), S_OK);
    FakeObject* other = objects.Make(4);
    EXPECT_EQ(list->QueryRemovedObject(other), S_FALSE);
    EXPECT_EQ(list->QueryDirtyObject(other), S_FALSE);
    // By ID only: an object with that ID is found.
    ASSERT_EQ(list->AppendRemoveObjectID(TestGuid(4), TestGuid(900)), S_OK);
    EXPECT_EQ(list->QueryRemovedObject(other), S_OK);
    EXPECT_EQ(list->RemoveModifyObjectChange(o), S_OK);
    // The first call took the record away, so the second finds nothing and answers S_FALSE.
    EXPECT_EQ(list->RemoveModifyObjectChange(o), S_FALSE);
    // The removal of this object is still recorded, but a removal alone does not make an object
    // dirty.
    EXPECT_EQ(list->QueryDirtyObject(o), S_FALSE);
}

TEST_F(ChangeListModelTest, ModifyRunsKeepFirstOldAndLastNewValue) {
    FakeObject* o = objects.Make(3);
    // Each element holds its own index as value, so v[1] to v[2] reads as a change from 1 to 2.
    vlsValue v[5] = {I32(0), I32(1), I32(2), I32(3), I32(4)};
    EXPECT_EQ(list->AppendModifyObject(o, 7, &v[1], &v[2], FALSE), S_OK);
    EXPECT_EQ(list->AppendModifyObject(o, 7, &v[2], &v[3], TRUE), S_OK);
    EXPECT_EQ(list->AppendModifyObject(o, 7, &v[3], &v[4], TRUE), S_OK);
    EXPECT_EQ(list->AppendModifyObject(o, 8, nullptr, &v[0], FALSE), S_OK);
    CallLog log;
    RecordingDumper dumper(&log);
    list->DumpChanges(&dumper);
    // Begin, one modify record and end: four appends for one object share a single record.
    ASSERT_EQ(log.size(), 3u);
    // The three steps 1 to 2, 2 to 3 and 3 to 4 fold into 7:1->4. Attribute 8 had no old value,
    // which prints as "-", so "8:-->0" is "-" followed by "->0".
    EXPECT_EQ(log[1], "DumpModify #3 class #900 object #3 src #800 7:1->4 8:-->0 failed -1 00000000");
    // The flag of a later call does not suppress an existing record.
    CallLog notified;
    RecordingNotify notify(&notified);
    list->NotifyChanges(&notify);
    EXPECT_EQ(notified[1], "NotifyModify #3 7=4 8=0");
    // The first call's flag does.
    list->ClearChanges();
    list->AppendModifyObject(o, 7, nullptr, &v[1], TRUE);
    // The notifier keeps writing into the same log, so the earlier walk has to be cleared out
    // before the exact comparison.
    notified.clear();
    list->NotifyChanges(&notify);
    EXPECT_EQ(notified, (CallLog{"NotifyBegin #800", "NotifyEnd #800"}));
}

TEST_F(ChangeListModelTest, DisabledListRecordsNothingButChecksArguments) {
    ASSERT_EQ(list->Enable(FALSE), S_OK);
    FakeObject* o = objects.Make(1);
    vlsValue v = I32(1);
    EXPECT_EQ(list->AppendAddObject(o, FALSE), S_OK);
    // The same object serves as parent and child, which is enough here because nothing is
    // recorded.
    EXPECT_EQ(list->AppendAddChildObject(o, o, 0, nullptr), S_OK);
    EXPECT_EQ(list->AppendRemoveObject(o), S_OK);
    EXPECT_EQ(list->AppendRemoveObjectID(TestGuid(1), TestGuid(900)), S_OK);
    EXPECT_EQ(list->AppendModifyObject(o, 1, nullptr, &v, FALSE), S_OK);
    Ref<IvlsChangeList> other = MakeList();
    // Gives the appended list a change of its own, so the clean list below is due to the disabling
    // and not to empty input.
    other->AppendAddObject(o, FALSE);
    EXPECT_EQ(list->AppendChanges(other.get()), S_OK);
    EXPECT_EQ(list->IsDirty(), S_FALSE);
    // Null arguments are refused even while disabled, so the argument check comes before the test
    // of the enabled state.
    EXPECT_EQ(list->AppendAddObject(nullptr, FALSE), E_POINTER);
    EXPECT_EQ(list->AppendAddChildObject(o, nullptr, 0, nullptr), E_POINTER);
    EXPECT_EQ(list->AppendRemoveObject(nullptr), E_POINTER);
    EXPECT_EQ(list->AppendModifyObject(nullptr, 1, nullptr, &v, FALSE), E_POINTER);
    // The new value is required. A null old value is accepted in the calls above.
    EXPECT_EQ(list->AppendModifyObject(o, 1, nullptr, nullptr, FALSE), E_POINTER);
    list->Enable(TRUE);
    EXPECT_EQ(list->AppendAddObject(o, FALSE), S_OK);
    EXPECT_EQ(list->IsDirty(), S_OK);
}

TEST_F(ChangeListModelTest, SourceNamesAreCutToFifteenUnits) {
    // The boundary lies between the third and fourth row: 15 units fit beside the terminator,
    // while the 16th is cut.
    struct Case {
        const WCHAR* name;
        const char* expected;
    } cases[] = {
        {nullptr, ""},
        {u"", ""},
        {u"abcdefghijklmno", "abcdefghijklmno"},
        {u"abcdefghijklmnop", "abcdefghijklmno"},
        {u"abcdefghijklmnopqrst", "abcdefghijklmno"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Covers the name given at creation. The rest of the loop body covers the second way in,
        // SetSource.
        Ref<IvlsChangeList> l = MakeList(7, 5, c.name);
        EXPECT_EQ(NameOf(l.get()), c.expected);
        vlsChangeSource src{3, TestGuid(6), {}};
        // A name that fills all 16 units without a terminator is cut too.
        for (int i = 0; i < 16; ++i) src.name[i] = u'x';
        if (c.name)
            for (int i = 0; i < 16 && c.name[i]; ++i) src.name[i] = c.name[i];
        ASSERT_EQ(l->SetSource(src), S_OK);
        vlsChangeSource got{};
        ASSERT_EQ(l->GetSource(&got), S_OK);
        EXPECT_EQ(got.kind, 3u);
        EXPECT_EQ(got.id, TestGuid(6));
        // Whatever came in, the last unit must read as zero, so that a reader can treat the name
        // as a terminated string.
        EXPECT_EQ(got.name[15], 0);
    }
    EXPECT_EQ(list->GetSource(nullptr), E_POINTER);
}

// Appends for one object go to its record, also right after that record
// died by another way (removal, conflict removal, a dropped add, a clear)
// or another object's append came between.
TEST_F(ChangeListModelTest, ModifyAppendsFindTheRecordOfTheirObject) {
    auto* impl = static_cast<CvlsChangeList*>(list.get());
    // A borrowed pointer to another face of the same list. No reference is added, so it is not
    // released here and must not be used after the list is gone.
    IvlsChangeTarget* target = impl->GetTargetInterface();
    vlsValue one = I32(1), two = I32(2);
    auto modify = [&](uint32_t object, vlsAttributeID id) {
        EXPECT_EQ(list->AppendModifyObject(objects.Make(object), id, nullptr, &one, FALSE), S_OK);
    };
    // The expected text lists attribute IDs in the order they were entered. Appending 1, 2 and 1
    // again gives "#1: 1 2", since a repeated attribute updates its entry.
    struct Case {
        const char* name;
        std::function<void()> steps;
        const char* records;  // object: attribute IDs, per modify record
    } cases[] = {
        {"one object", [&] { modify(1, 1), modify(1, 2), modify(1, 1); }, "#1: 1 2; "},
        {"two objects in turn", [&] { modify(1, 1), modify(2, 5), modify(1, 2), modify(2, 6); },
         "#1: 1 2; #2: 5 6; "},
        {"after its record was dropped",
         [&] { modify(1, 1), list->RemoveModifyObjectChange(objects.Make(1)), modify(1, 2); },
         "#1: 2; "},
        {"after the target face removed the object",
         [&] { modify(1, 1), target->DoRemoveObjectChange(TestGuid(1), TestGuid(900), nullptr),
               modify(1, 3); },
         "#1: 3; "},
        {"after conflict removal emptied the record",
         [&] {
             modify(1, 1);
             vlsAttributeID id = 1;
             // The value 2 conflicts with the recorded 1, so attribute 1 is dropped while the
             // record itself can stay behind empty. The next append must still end up in a record
             // that the map holds, which shows attribute 4 alone.
             target->DoModifyObjectChange(TestGuid(1), TestGuid(900), 1, &id, &two, nullptr,
                                          nullptr, nullptr);
             modify(1, 4);
         },
         "#1: 4; "},
        {"after an added object was removed",
         [&] { list->AppendAddObject(objects.Make(1), FALSE), modify(1, 1),
               list->AppendRemoveObject(objects.Make(1)), modify(1, 2); },
         "#1: 2; "},
        {"after a clear", [&] { modify(1, 1), list->ClearChanges(), modify(1, 2); }, "#1: 2; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->ClearChanges();
        c.steps();
        EXPECT_EQ(ModifyRecords(), c.records);
    }
}

// A new object's record goes to its place in the map also when code run at
// the append's fault points changed the map on the way (the place found
// first may be gone).
TEST_F(ChangeListModelTest, ModifyAppendOfANewObjectAfterTheMapChangedUnderIt) {
    auto* impl = static_cast<CvlsChangeList*>(list.get());
    IvlsChangeTarget* target = impl->GetTargetInterface();
    vlsValue one = I32(1);
    auto modify = [&](uint32_t object, vlsAttributeID id) {
        EXPECT_EQ(list->AppendModifyObject(objects.Make(object), id, nullptr, &one, FALSE), S_OK);
    };
    // meanwhile runs in the middle of the outer append for object 2, and records is what the map
    // must hold once that append has finished.
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        const char* records;
    } cases[] = {
        {"the next object's record dropped", [&] { list->RemoveModifyObjectChange(objects.Make(3)); },
         "#1: 1; #2: 5; "},
        {"the target face removed the next object",
         [&] { target->DoRemoveObjectChange(TestGuid(3), TestGuid(900), nullptr); }, "#1: 1; #2: 5; "},
        {"a clear", [&] { list->ClearChanges(); }, "#2: 5; "},
        {"an append for the same object", [&] { modify(2, 7); }, "#1: 1; #2: 5; #3: 1; "},
        {"an append for another object", [&] { modify(4, 7); }, "#1: 1; #2: 5; #3: 1; #4: 7; "},
    };
    // Runs each change at two points of the same append, so the map is altered at different stages
    // of entering the record.
    for (const char* point : {"TestHookNT\"./source/Common/vlsChangeList\"318",
                              "TestHook\"./source/Common/vlsChangeList\"322"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(point) + ": " + c.name);
            list->ClearChanges();
            // Objects 1 and 3 surround the place of object 2. The record of 3 is the neighbour
            // found first, and dropping it makes a remembered position invalid.
            modify(1, 1);
            modify(3, 1);
            bool fired = false;
            vlscore_test::OnPoint(point, [&](const char*) {
                // Two of the actions append themselves and can reach the same point again. The
                // flag lets the action run once, which also stops it from calling itself without
                // end.
                if (!fired) {
                    fired = true;
                    c.meanwhile();
                }
                // Zero lets the interrupted append continue, as the S_OK expected from it shows.
                return 0;
            });
            modify(2, 5);
            // The hook refers to fired and c, which end with this pass of the loop, so it has to
            // be removed here.
            vlscore_test::ResetTestHook();
            EXPECT_TRUE(fired);
            EXPECT_EQ(ModifyRecords(), c.records);
        }
    }
}

TEST_F(ChangeListModelTest, QueryInterfaceAndLifetime) {
    // A marker that is no valid pointer. It shows that a refused interface leaves the out argument
    // as it was.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(list->QueryInterface(IID_IvlsChangeNotify, &out), E_NOINTERFACE);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    IvlsChangeTarget* target = nullptr;
    ASSERT_EQ(list->QueryInterface(IID_IvlsChangeTarget, reinterpret_cast<void**>(&target)), S_OK);
    auto* impl = static_cast<CvlsChangeList*>(list.get());
    EXPECT_EQ(target, impl->GetTargetInterface());
    IUnknown* unknown = nullptr;
    ASSERT_EQ(list->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // All faces must lead to one IUnknown, as COM identity requires, and here its address is that
    // of the list pointer.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(list.get()));
    // Three references exist at this point: the fixture's, the target's and the IUnknown's.
    // Releasing the target leaves 2, and releasing the IUnknown leaves 1.
    EXPECT_EQ(target->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(list->QueryInterface(IID_IvlsChangeList, nullptr), E_POINTER);
    // The last release destroys the list and its records.
    FakeObject* o = objects.Make(1);
    list->AppendAddObject(o, FALSE);
    // One reference belongs to the pool and one to the list's add record. Destroying the list
    // gives back the second.
    EXPECT_EQ(o->refCount(), 2u);
    list.reset();
    EXPECT_EQ(o->refCount(), 1u);
}

TEST_F(ChangeListModelTest, EnumDirtyObjects) {
    // A marker value, so the null check below proves that the call wrote to the argument even with
    // nothing to enumerate.
    IvlsEnumObject* e = reinterpret_cast<IvlsEnumObject*>(0x1);
    // A removal is the sole record here, and it does not count as a dirty object.
    list->AppendRemoveObject(objects.Make(1));
    EXPECT_EQ(list->EnumDirtyObjects(&e), S_FALSE);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(list->EnumDirtyObjects(nullptr), E_POINTER);

    FakeObject* a = objects.Make(2);
    FakeObject* b = objects.Make(3);
    vlsValue v = I32(1);
    list->AppendAddObject(a, FALSE);
    // Object 2 is now both added and modified, but must appear once: three objects come out of the
    // four records.
    list->AppendModifyObject(a, 1, nullptr, &v, FALSE);
    list->AppendModifyObject(b, 1, nullptr, &v, FALSE);
    list->AppendAddChildObject(a, objects.Make(4), 0, nullptr);
    ASSERT_EQ(list->EnumDirtyObjects(&e), S_OK);
    ULONG left = 0;
    // Asking for 0 objects without a buffer returns the number still left and does not move the
    // position, as the full fetch below shows.
    EXPECT_EQ(e->Next(0, nullptr, &left), S_OK);
    EXPECT_EQ(left, 3u);
    IvlsObject* got[4] = {};
    ULONG fetched = 0;
    // Asks for one more than there is. S_FALSE says that fewer came than requested, and fetched
    // says how many array entries are valid.
    EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    std::string order;
    for (ULONG i = 0; i < fetched; ++i) {
        GUID id;
        got[i]->GetID(&id);
        order += support::Tag(id) + " ";
        // Each fetched pointer carries a reference for the caller. Missing this release would make
        // the balance check in TearDown fail.
        got[i]->Release();
    }
    EXPECT_EQ(order, "#2 #4 #3 ");  // adds, add-children, then modified ones not seen yet
    IvlsEnumObject* clone = nullptr;
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    // The clone starts at the current position and not at the beginning: after skipping 1 of 3 it
    // has 2 left.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(clone->Next(0, nullptr, &left), S_OK);
    EXPECT_EQ(left, 2u);
    clone->Release();
    e->Release();
}

TEST_F(ChangeListModelTest, GroupNameAndChangeNumberAccessors) {
    WCHAR* name = reinterpret_cast<WCHAR*>(0x1);
    // Without a group name the call still succeeds and hands out an empty string, which has to be
    // freed like any other.
    ASSERT_EQ(list->GetGroupName(&name), S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name[0], 0);
    vlsFree(name);
    // An empty name is refused just like null, so this call cannot be used to take a group name
    // away.
    EXPECT_EQ(list->SetGroupName(u""), E_INVALIDARG);
    EXPECT_EQ(list->SetGroupName(nullptr), E_INVALIDARG);
    EXPECT_EQ(list->GetGroupName(nullptr), E_POINTER);
    EXPECT_EQ(list->GetChangeNumber(nullptr), E_POINTER);
}

TEST_F(ChangeListModelTest, InitFailureIsReturnedAndNothingRecorded) {
    FakeObject* o = objects.Make(1);
    // Each append below that is given this object needs its class, so one failing call covers
    // three of them. The object's own error code must come back unchanged.
    o->Fail("GetClass", VLS_E_CLASS_NOT_FOUND);
    vlsValue v = I32(1);
    EXPECT_EQ(list->AppendAddObject(o, FALSE), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(list->AppendRemoveObject(o), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(list->AppendModifyObject(o, 1, nullptr, &v, FALSE), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(list->IsDirty(), S_FALSE);
}

// Every allocation fault point of recording: E_OUTOFMEMORY with the report,
// nothing recorded, the lock released.
TEST_F(ChangeListModelTest, OutOfMemoryAtEveryAllocationPoint) {
    struct Case {
        const char* point;
        const char* signature;
        // Runs twice per case, first with the point armed and then without, so it has to build its
        // own input each time.
        std::function<HRESULT(IvlsChangeList*, Objects&)> op;
    };
    vlsValue v = I32(1);
    std::vector<Case> cases = {
        {"TestHookNT\"./source/Common/vlsChangeList\"171",
         "virtual HRESULT CvlsChangeList::AppendAddObject(IvlsObject*, BOOL)",
         [](IvlsChangeList* l, Objects& o) { return l->AppendAddObject(o.Make(1), FALSE); }},
        {"TestHookNT\"./source/Common/vlsChangeList\"209",
         "virtual HRESULT CvlsChangeList::AppendAddChildObject(IvlsObject*, IvlsObject*, DWORD, "
         "const vlsChildPathEntry*)",
         [](IvlsChangeList* l, Objects& o) {
             return l->AppendAddChildObject(o.Make(1), o.Make(2), 0, nullptr);
         }},
        {"TestHookNT\"./source/Common/vlsChangeList\"241",
         "virtual HRESULT CvlsChangeList::AppendRemoveObject(IvlsObject*)",
         [](IvlsChangeList* l, Objects& o) { return l->AppendRemoveObject(o.Make(1)); }},
        {"TestHookNT\"./source/Common/vlsChangeList\"274",
         "virtual HRESULT CvlsChangeList::AppendRemoveObjectID(vlsID, vlsID)",
         [](IvlsChangeList* l, Objects&) {
             return l->AppendRemoveObjectID(TestGuid(1), TestGuid(2));
         }},
        {"TestHookNT\"./source/Common/vlsChangeList\"318",
         "virtual HRESULT CvlsChangeList::AppendModifyObject(IvlsObject*, vlsAttributeID, const "
         "vlsValue*, const vlsValue*, BOOL)",
         [&v](IvlsChangeList* l, Objects& o) {
             return l->AppendModifyObject(o.Make(1), 1, nullptr, &v, FALSE);
         }},
        {"TestHookNT\"./source/Common/vlsChangeList\"353",
         "virtual HRESULT CvlsChangeList::AppendChanges(IvlsChangeList*)",
         [](IvlsChangeList* l, Objects& o) {
             Ref<IvlsChangeList> other = MakeList();
             // This add already runs with the point armed. It gets through because recording an
             // add raises a different point from the one armed for this case.
             other->AppendAddObject(o.Make(1), FALSE);
             return l->AppendChanges(other.get());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        vlscore_test::ResetCoreState();
        FailPoint(c.point);
        EXPECT_EQ(c.op(list.get(), objects), E_OUTOFMEMORY);
        EXPECT_EQ(TakeOomReports(), std::vector<std::string>{c.signature});
        // Must come before the second run of the operation, which is expected to succeed.
        vlscore_test::ResetTestHook();
        EXPECT_EQ(list->IsDirty(), S_FALSE);
        // The lock was released: another thread gets it.
        std::thread t([&] { EXPECT_EQ(list->IsDirty(), S_FALSE); });
        // The list's lock can be re-entered by its owner, so this thread could not notice one left
        // held. If it were, the other thread would block and the test would hang here.
        t.join();
        // And the list still records.
        EXPECT_EQ(c.op(list.get(), objects), S_OK);
        list->ClearChanges();
    }
}

TEST_F(ChangeListModelTest, OutOfMemoryOfEnumeratorAndGroupName) {
    list->AppendAddObject(objects.Make(1), FALSE);
    FailPoint("TestHookNT\"./source/Common/vlsChangeList\"611");
    // A marker, so that the null check shows the failed call cleared the argument. The group name
    // below is tested the same way.
    IvlsEnumObject* e = reinterpret_cast<IvlsEnumObject*>(0x1);
    EXPECT_EQ(list->EnumDirtyObjects(&e), E_OUTOFMEMORY);
    EXPECT_EQ(e, nullptr);
    FailPoint("TestHookNT\"./source/Common/vlsChangeList\"833");
    WCHAR* name = reinterpret_cast<WCHAR*>(0x1);
    EXPECT_EQ(list->GetGroupName(&name), E_OUTOFMEMORY);
    EXPECT_EQ(name, nullptr);
    // Both reports are taken at once, in the order in which the calls failed.
    EXPECT_EQ(TakeOomReports(),
              (std::vector<std::string>{
                  "virtual HRESULT CvlsChangeList::EnumDirtyObjects(IvlsEnumObject**)",
                  "virtual HRESULT CvlsChangeList::GetGroupName(wchar_t**)"}));
}

// std::bad_alloc while a new record is entered (or a modify record grows):
// the record is dropped, the list is as before.
// std::bad_alloc while a new record is entered (or a modify record grows):
// the record is dropped and the list is as before. The shared fakes allocate
// too (their call logs); a std::bad_alloc they raise escapes the list call,
// which must then leave the list as before and leak nothing either.
TEST_F(ChangeListModelTest, FailedAllocationsWhileRecordingLeaveTheListAsBefore) {
    vlsValue v = I32(1);
    FakeObject* a = objects.Make(1);
    FakeObject* b = objects.Make(2);
    Ref<IvlsChangeList> other = MakeList(8, 801);
    // Filled once, outside the armed window, so the appendChanges runs fail on allocations of the
    // append and not on building its input.
    other->AppendAddObject(a, FALSE);
    std::vector<std::pair<const char*, std::function<HRESULT(IvlsChangeList*)>>> ops = {
        {"add", [&](IvlsChangeList* l) { return l->AppendAddObject(a, TRUE); }},
        {"child",
         [&](IvlsChangeList* l) {
             vlsChildPathEntry path[] = {{1, 2}, {3, 4}};
             return l->AppendAddChildObject(a, b, 2, path);
         }},
        {"remove", [&](IvlsChangeList* l) { return l->AppendRemoveObject(a); }},
        {"removeID",
         [&](IvlsChangeList* l) { return l->AppendRemoveObjectID(TestGuid(1), TestGuid(2)); }},
        {"modify", [&](IvlsChangeList* l) { return l->AppendModifyObject(a, 1, nullptr, &v, FALSE); }},
        {"modify more",
         [&](IvlsChangeList* l) {
             HRESULT hr = S_OK;
             // Object 2 starts with attribute 1, and IDs 2 to 13 add twelve more to its record,
             // enough to make its storage grow several times. The loop stops at the first failure
             // and returns it.
             for (vlsAttributeID i = 2; i < 14 && SUCCEEDED(hr); ++i)
                 hr = l->AppendModifyObject(b, i, nullptr, &v, FALSE);
             return hr;
         }},
        {"enum",
         [&](IvlsChangeList* l) {
             IvlsEnumObject* e = nullptr;
             HRESULT hr = l->EnumDirtyObjects(&e);
             // The enumerator belongs to the caller, and keeping it would hold references past the
             // end of the run.
             if (e) e->Release();
             return hr;
         }},
        {"groupName", [&](IvlsChangeList* l) { return l->SetGroupName(u"a long group name"); }},
        {"appendChanges",
         [&](IvlsChangeList* l) { return l->AppendChanges(other.get()); }},
    };
    for (auto& op : ops) {
        // Normally ends at the break, once n exceeds the allocations of the operation. The bound
        // of 200 stops a run in which the failure keeps firing.
        for (size_t n = 1; n < 200; ++n) {
            SCOPED_TRACE(std::string(op.first) + " allocation " + std::to_string(n));
            Ref<IvlsChangeList> l = MakeList();
            // What the operation starts from, made outside the armed window.
            l->AppendModifyObject(b, 1, nullptr, &v, FALSE);
            CallLog before;
            RecordingDumper dumper(&before);
            l->DumpChanges(&dumper);
            HRESULT hr = S_OK;
            bool fired, escaped = false;
            {
                // Arms the n-th allocation for this block alone. The comparisons further down
                // allocate too and must run after the scope has ended.
                support::AllocationFailureScope fail(n);
                try {
                    hr = op.second(l.get());
                } catch (const std::bad_alloc&) {
                    escaped = true;
                }
                // Read while the scope is still open, since it decides below whether the operation
                // has been covered completely.
                fired = support::AllocationFailureFired();
            }
            TakeOomReports();
            if (!fired) {
                EXPECT_TRUE(SUCCEEDED(hr));
                break;
            }
            // A shortage met only by an optional reservation is absorbed.
            if (!escaped && SUCCEEDED(hr)) continue;
            if (!escaped) {
                EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
            if (std::string(op.first) == "modify more") continue;  // earlier calls stay
            CallLog after;
            RecordingDumper again(&after);
            l->DumpChanges(&again);
            // The dump compares all that it shows of the list, including the modification made
            // before the window, so a loss counts as much as a leftover.
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(ChangeListModelTest, LockHoldsTheListAcrossCalls) {
    ASSERT_EQ(list->Lock(TRUE), S_OK);
    EXPECT_EQ(list->AppendAddObject(objects.Make(1), FALSE), S_OK);  // same thread re-enters
    // Written by the other thread and read here before the join, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread t([&] {
        list->IsDirty();
        done = true;
    });
    // Gives the other thread time to reach the lock. Timing cannot make the check fail wrongly,
    // because done stays false for as long as the list is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    ASSERT_EQ(list->Lock(FALSE), S_OK);
    // Returns only if the release above really let the waiting thread in.
    t.join();
    EXPECT_TRUE(done.load());
    // A release by a thread that does not hold the list is refused.
    EXPECT_EQ(list->Lock(FALSE), E_UNEXPECTED);
    EXPECT_EQ(list->IsDirty(), S_OK);
}

TEST_F(ChangeListModelTest, ConcurrentAppendsAndWalksKeepEveryChange) {
    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::vector<FakeObject*>> made(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            made[t].push_back(objects.Make(static_cast<uint32_t>(1000 * (t + 1) + i)));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // Walks the list while it is being written, so the walk and the appends have to exclude
        // each other for the records to stay intact.
        while (!stop) {
            CallLog log;
            RecordingDumper dumper(&log);
            list->DumpChanges(&dumper);
            vlsChangeSource src{};
            list->GetSource(&src);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                vlsValue v = I32(i);
                EXPECT_EQ(list->AppendModifyObject(made[t][i], 1, nullptr, &v, FALSE), S_OK);
                EXPECT_EQ(list->AppendModifyObject(made[t][i], 2, nullptr, &v, FALSE), S_OK);
                // Half of the indexes are odd, so each thread records 100 removals beside its 200
                // modify records. The two attributes of an object share one record.
                if (i % 2) {
                    EXPECT_EQ(list->AppendRemoveObject(made[t][i]), S_OK);
                }
            }
        });
    for (auto& w : writers) w.join();
    // Set after the writers have finished, so the reader runs alongside them to the end.
    stop = true;
    reader.join();
    // A fresh log for the final count: 2 brackets, 4 * 200 = 800 modifications and 400 removals,
    // 1202 lines together.
    CallLog log;
    RecordingDumper dumper(&log);
    list->DumpChanges(&dumper);
    // Begin, one modification per object, one removal per odd one, end.
    EXPECT_EQ(log.size(), 2u + kThreads * kPerThread + kThreads * kPerThread / 2);
}

}  // namespace
