// Applying change lists to the storage: adds, modifies, removes, renames
// along reference paths, the id-level reference-array write, and what a
// failing list leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/FakeObject.h"
#include "support/MemoryStreams.h"
#include "support/OomSweep.h"
#include "support/storage/ApplyWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"
#include "vlsValue.h"

namespace storagetest {
namespace {

namespace apply = fixture::apply;
using support::FakeObject;
using support::Ref;
using support::TestGuid;
using T = CvlsNeoStorageTesting;

// Checks what applying changes does to the storage, its change set and its GUID maps. Some tests
// commit whole lists through ApplyWorld; others call the single steps themselves, between
// BeginChanges and EndChanges. EndChanges takes the outcome so far and hands a failure code back,
// and the changes of a failed bracket are dropped. Removed objects stay parked in the database
// until FinalizeChanges. Objects scripted to fail are put straight into the change set, where the
// steps find them by GUID, and the fixture checks after each test that no bracket or changed
// object is left over.
constexpr HRESULT kNoObject = static_cast<HRESULT>(0x80040303);
constexpr HRESULT kNoClass = static_cast<HRESULT>(0x80040301);
constexpr HRESULT kKitError = static_cast<HRESULT>(0x80040329);
constexpr HRESULT kForeign = static_cast<HRESULT>(0x8004030C);
constexpr GUID kUnknownClass = {0xDEAD0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// Holds the world and the number of wrappers that were alive before the test. Trace lines are
// captured because some tests compare them, so a test that counts lines first takes those already
// there.
class StorageApply : public ::testing::Test {
protected:
    void SetUp() override {
        vlscore_test::SetTraceMask(0x01);
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetRtLogEcho(false);
        ASSERT_TRUE(w.ok());
        outbound = T::OutboundCount(w.storage());
    }
    void TearDown() override {
        // Throws are disarmed first, so that a fault a test left armed cannot strike while the
        // world is torn down. The depth check means that each BeginChanges in a test needs its
        // EndChanges.
        neokit_test::DisarmThrows();
        EXPECT_EQ(T::BracketDepth(w.storage()), 0u);
        EXPECT_EQ(T::ChangedCount(w.storage()), 0u);
    }
    CvlsNeoStorage& s() { return w.storage(); }
    // After a list every wrapper the set made is gone again.
    void ExpectBalanced() {
        EXPECT_EQ(T::ChangedCount(s()), 0u);
        // A parked object keeps a wrapper until its removal is final, so it is added to the
        // starting number: with one removal pending, one wrapper more than at the start is right.
        EXPECT_EQ(T::OutboundCount(s()), outbound + T::ParkedCount(s()));
    }
    // A wrapper of a committed object, made inside a bracket that is closed
    // again (the bracket's own wrapper is released at its end).
    Ref<IvlsObject> Wrapper(const GUID& id) {
        Ref<IvlsObject> out;
        DWORD failed = ~0u;
        EXPECT_EQ(s().BeginChanges(), S_OK);
        // A modify with count 0 writes nothing, so the attribute, value and old-value arrays may
        // be null. It is used here only for the lookup, which gives the caller a reference of its
        // own that outlives the bracket.
        EXPECT_EQ(s().DoModifyObjectChange(id, GUID_NULL, 0, nullptr, nullptr, nullptr, &failed, out.out()), S_OK);
        EXPECT_EQ(s().EndChanges(S_OK), S_OK);
        return out;
    }

    // The class record of ApplyNode, committed.
    void MakeClassRecord() {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> record;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, apply::kNodeClass, nullptr));
        // The record carries the class GUID as its own GUID and is flagged as a class record. It
        // thus occupies a GUID without being an object, which the tests of refused adds, modifies
        // and removes rely on.
        record->setValue(kOwnGuidTag, kGuidDataType, &apply::kNodeClassID);
        record->setFlags(static_cast<uint16_t>((record->getFlags() | kClassRecordFlag) & ~kNewRecordFlag));
        w.db()->addObject(record.get(), true, 0);
        w.db()->commit();
    }

    // Declared before outbound and used by it: SetUp reads the starting number from this world's
    // storage.
    support::ApplyWorld w;
    size_t outbound = 0;
};

// ---- adding and modifying ----------------------------------------------------------------

TEST_F(StorageApply, AddThenModifyWorksThroughOneWrapper) {
    auto list = w.NewList();
    ASSERT_EQ(w.Add(*list, TestGuid(1), false), S_OK);
    ASSERT_EQ(w.Add(*list, TestGuid(2), true), S_OK);
    // The modify's class GUID is not looked at once the object is known.
    ASSERT_EQ(w.Modify(*list, TestGuid(1), apply::kI32, support::I32Value(41), kUnknownClass), S_OK);
    ASSERT_EQ(w.Commit(*list), S_OK);
    // The list goes before the balance check, so that nothing it still holds can be counted as a
    // leftover wrapper.
    list.reset();
    EXPECT_EQ(w.I32(TestGuid(1)), 41);
    // The init routine gets all ones without the flag, 0 with it.
    EXPECT_EQ(w.U32(TestGuid(1), apply::kInitWord), 0xFFFFFFFFu);
    EXPECT_EQ(w.U32(TestGuid(2), apply::kInitWord), 0u);
    EXPECT_TRUE(w.Record(apply::LeafOf(TestGuid(2))));
    EXPECT_FALSE(w.Record(apply::LeafOf(TestGuid(1))));
    ExpectBalanced();
}

TEST_F(StorageApply, ModifyOfAnAddedObjectGetsTheSameWrapperWithOneMoreReference) {
    ASSERT_EQ(s().BeginChanges(), S_OK);
    Ref<IvlsObject> added, modified;
    ASSERT_EQ(s().DoAddObjectChange(apply::kNodeClassID, TestGuid(1), FALSE, added.out()), S_OK);
    // The step down to CvlsNeoObject holds only because the storage itself made this object; a
    // FakeObject must not be cast this way.
    auto* own = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(added.get()));
    // Counted before the modify, because the bracket holds references of its own and the absolute
    // number is of no interest. The modify must add exactly one, the reference handed to the
    // caller.
    const int32_t before = own->RefCount();
    DWORD failed = ~0u;
    ASSERT_EQ(s().DoModifyObjectChange(TestGuid(1), kUnknownClass, 0, nullptr, nullptr, nullptr, &failed,
                                       modified.out()),
              S_OK);
    EXPECT_EQ(modified.get(), added.get());
    EXPECT_EQ(own->RefCount(), before + 1);
    EXPECT_EQ(failed, ~0u);
    modified.reset();
    EXPECT_EQ(s().EndChanges(S_OK), S_OK);
    // The caller's reference is all that is left.
    EXPECT_EQ(own->RefCount(), 1);
}

TEST_F(StorageApply, AnUnknownClassAddsNothing) {
    ASSERT_EQ(s().BeginChanges(), S_OK);
    // An address that is no object shows whether the out pointer is written. A refused add leaves
    // it alone, whereas DoAddChildObjectChange sets it to null on failure.
    IvlsObject* sentinel = reinterpret_cast<IvlsObject*>(0x1);
    IvlsObject* out = sentinel;
    EXPECT_EQ(s().DoAddObjectChange(kUnknownClass, TestGuid(1), FALSE, &out), kNoClass);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(s().EndChanges(kNoClass), kNoClass);
    EXPECT_FALSE(w.Record(TestGuid(1)));
}

// Makes the first addObject of the commit throw, once with the kit's own code and once with a
// foreign exception. The first comes back as kKitError; the second becomes E_FAIL and must leave
// exactly one trace line. Either way the object is not stored and no wrapper stays behind.
TEST_F(StorageApply, AnAddTheKitRefuses) {
    struct Row {
        const char* what;
        neokit_test::ThrowKind kind;
        HRESULT expected;
        const char* trace;  // or null
    };
    const Row rows[] = {
        {"kit code", neokit_test::ThrowKind::kKitCode, kKitError, nullptr},
        {"other exception", neokit_test::ThrowKind::kOther, E_FAIL, " Fatal error: Caught DB exception addObject"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto list = w.NewList();
        ASSERT_EQ(w.Add(*list, TestGuid(1)), S_OK);
        // Empties the captured trace, so that the count below covers this commit alone.
        vlscore_test::TakeTraceLines();
        neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1, row.kind);
        EXPECT_EQ(w.Commit(*list), row.expected);
        neokit_test::DisarmThrows();
        const auto lines = vlscore_test::TakeTraceLines();
        if (row.trace) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(row.trace)), 1);
        }
        EXPECT_FALSE(w.Record(TestGuid(1)));
        list.reset();
        ExpectBalanced();
    }
}

TEST_F(StorageApply, AGuidAStoredRecordCarriesIsNotGivenAgain) {
    ASSERT_EQ(w.MakeNodes(1, 2), S_OK);
    MakeClassRecord();
    const auto before = w.Snapshot();
    struct Row {
        const char* what;
        GUID id;
    };
    const Row rows[] = {
        {"live object", TestGuid(1)},
        {"class record", apply::kNodeClassID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto list = w.NewList();
        // This add is valid by itself and comes first, so the comparison with the snapshot shows
        // that work done before the refusal is taken back too.
        ASSERT_EQ(w.Add(*list, TestGuid(9)), S_OK);
        ASSERT_EQ(w.Add(*list, row.id), S_OK);
        EXPECT_EQ(w.Commit(*list), E_INVALIDARG);
        list.reset();
        // The whole list is gone, the first add included.
        EXPECT_EQ(w.Snapshot(), before);
        ExpectBalanced();
    }
    // A parked (removed, not yet final) object's GUID is taken as well.
    auto removal = w.NewList();
    // Committed but not finalized: object 2 is hidden, yet its record still carries the GUID, so
    // the new add must be refused until FinalizeChanges has run.
    ASSERT_EQ(w.Remove(*removal, TestGuid(2)), S_OK);
    ASSERT_EQ(w.Commit(*removal), S_OK);
    auto again = w.NewList();
    ASSERT_EQ(w.Add(*again, TestGuid(2)), S_OK);
    EXPECT_EQ(w.Commit(*again), E_INVALIDARG);
    // Once the record is gone for good the GUID may be made again.
    ASSERT_EQ(s().FinalizeChanges(), S_OK);
    auto remade = w.NewList();
    ASSERT_EQ(w.Add(*remade, TestGuid(2)), S_OK);
    EXPECT_EQ(w.Commit(*remade), S_OK);
    EXPECT_TRUE(w.Record(TestGuid(2)));
}

// ---- the modify operation, with a scripted object --------------------------------------------

TEST_F(StorageApply, ModifyRollsBackAttributeByAttribute) {
    // a and c hold i32 values, b a u32 one; the fake's u32 setter can fail.
    constexpr vlsAttributeID a = 0x5AC00001, b = 0x58C00002, c = 0x5AC00003;
    enum class Old { kUntouched, kHandedBack, kCleared };
    struct Row {
        const char* what;
        DWORD count;
        bool failSecond;
        HRESULT expected;
        DWORD failedIndex;
        // In the failing row a goes from 1 to 10 and back to 1, b is refused and stays 2, and c
        // keeps 3 because the loop never reaches it. The failed index is 1, the place of b.
        std::vector<LONG> after;  // a, b, c as the object holds them afterwards
        Old old;
    };
    const Row rows[] = {
        {"count 0", 0, false, S_OK, ~0u, {1, 2, 3}, Old::kUntouched},
        {"all written", 3, false, S_OK, ~0u, {10, 20, 30}, Old::kHandedBack},
        {"second write fails", 3, true, E_ACCESSDENIED, 1, {1, 2, 3}, Old::kCleared},
    };
    constexpr LONG kSentinel = 0x5A5A;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto* fake = new FakeObject(TestGuid(50));
        fake->SetI32(a, 1);
        fake->SetU32(b, 2);
        fake->SetI32(c, 3);
        if (row.failSecond) fake->Fail("SetU32", E_ACCESSDENIED);
        ASSERT_EQ(s().BeginChanges(), S_OK);
        // The fake is put into the change set under GUID 50, so the modify finds it there and
        // needs no stored record. The set takes a reference of its own, which EndChanges drops
        // again; the count of 1 at the end checks that.
        T::PutChanged(s(), TestGuid(50), 0, fake);
        const vlsAttributeID ids[] = {a, b, c};
        const vlsValue values[] = {support::I32Value(10), support::U32Value(20), support::I32Value(30)};
        vlsValue old[3] = {};
        // A recognizable number with type 0 tells an old value that was never touched from one
        // that was written or emptied.
        for (auto& v : old) v.i32 = kSentinel;
        DWORD failed = ~0u;
        IvlsObject* out = nullptr;
        const HRESULT hr = s().DoModifyObjectChange(TestGuid(50), GUID_NULL, row.count, ids, values, old, &failed, &out);
        EXPECT_EQ(hr, row.expected);
        EXPECT_EQ(failed, row.failedIndex);
        EXPECT_EQ(out != nullptr, SUCCEEDED(row.expected));
        if (out) out->Release();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            LONG v = 0;
            // The attribute at index 1 is the unsigned one and has its own getter; the values are
            // small, so reading it into a LONG changes nothing.
            if (i == 1) fake->GetU32(ids[i], reinterpret_cast<ULONG*>(&v));
            else fake->GetI32(ids[i], &v);
            EXPECT_EQ(v, row.after[i]);
            switch (row.old) {
            case Old::kUntouched:
                EXPECT_EQ(old[i].type, 0u);
                EXPECT_EQ(old[i].i32, kSentinel);
                break;
            case Old::kHandedBack:
                EXPECT_EQ(old[i].type, values[i].type);
                // The object started with 1, 2 and 3, so the old value at index i is i + 1.
                EXPECT_EQ(old[i].i32, static_cast<LONG>(i + 1));
                break;
            case Old::kCleared: {
                // The first attribute was put back and its old value
                // emptied, the failed one's as well; the third was never
                // tried.
                const vlsValue empty{};
                if (i < 2) EXPECT_EQ(std::memcmp(&old[i], &empty, sizeof empty), 0);
                else EXPECT_EQ(old[i].i32, kSentinel);
                break;
            }
            }
        }
        EXPECT_EQ(s().EndChanges(row.expected), row.expected);
        EXPECT_EQ(fake->refCount(), 1);
        fake->Release();
    }
}

TEST_F(StorageApply, ModifyOfAMissingObjectZeroesEveryOldValue) {
    const vlsAttributeID ids[] = {apply::kI32, apply::kU32};
    const vlsValue values[] = {support::I32Value(1), support::U32Value(2)};
    for (GUID cls : {GUID_NULL, apply::kNodeClassID}) {
        ASSERT_EQ(s().BeginChanges(), S_OK);
        vlsValue old[2];
        // Filled with junk so that zeroing is visible in each byte, since the comparison below
        // covers whole structures. The type is then made a plain number and the pointer null, so
        // that clearing an old value finds nothing to free.
        std::memset(old, 0xAB, sizeof old);
        old[0].type = old[1].type = vlsI32Type;
        old[0].ptr = old[1].ptr = nullptr;
        DWORD failed = ~0u;
        IvlsObject* out = nullptr;
        EXPECT_EQ(s().DoModifyObjectChange(TestGuid(77), cls, 2, ids, values, old, &failed, &out), kNoObject);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(failed, 0u);
        const vlsValue zero{};
        EXPECT_EQ(std::memcmp(&old[0], &zero, sizeof zero), 0);
        EXPECT_EQ(std::memcmp(&old[1], &zero, sizeof zero), 0);
        EXPECT_EQ(s().EndChanges(kNoObject), kNoObject);
    }
    // A class the class map does not know is the lookup's own answer.
    ASSERT_EQ(w.MakeNodes(1, 1), S_OK);
    ASSERT_EQ(s().BeginChanges(), S_OK);
    vlsValue old[2] = {};
    DWORD failed = ~0u;
    IvlsObject* out = nullptr;
    // Object 1 exists, but it is not in the change set, so the class GUID is looked at and its
    // failure is returned. For an object already in the set the same unknown class does no harm.
    EXPECT_EQ(s().DoModifyObjectChange(TestGuid(1), kUnknownClass, 2, ids, values, old, &failed, &out), kNoClass);
    EXPECT_EQ(s().EndChanges(kNoClass), kNoClass);
}

TEST_F(StorageApply, AnUnreadableReferenceIsStillWritten) {
    auto* fake = new FakeObject(TestGuid(51));
    // Only reading the old value fails; SetReference still works. The modify must report success,
    // write the reference once and mention the unreadable value in the trace.
    fake->Fail("GetReference", E_FAIL);
    ASSERT_EQ(s().BeginChanges(), S_OK);
    T::PutChanged(s(), TestGuid(51), 0, fake);
    vlsValue value{};
    value.type = vlsReferenceType;  // no target: clears the reference
    vlsValue old{};
    DWORD failed = ~0u;
    IvlsObject* out = nullptr;
    const vlsAttributeID id = 0x20C00001;
    vlscore_test::TakeTraceLines();
    EXPECT_EQ(s().DoModifyObjectChange(TestGuid(51), GUID_NULL, 1, &id, &value, &old, &failed, &out), S_OK);
    EXPECT_EQ(fake->CallCount("SetReference"), 1u);
    const auto lines = vlscore_test::TakeTraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], " failed to get object's previous value before modifying");
    if (out) out->Release();
    vlsClearValue(&old);
    EXPECT_EQ(s().EndChanges(S_OK), S_OK);
    fake->Release();
}

// Each kind of the fixture's attributes: written by one modify, put back by
// its undo from the old values handed out.
TEST_F(StorageApply, OldValuesOfEachKindUndoTheModify) {
    ASSERT_EQ(w.MakeNodes(1, 3), S_OK);
    w.LinkArray(TestGuid(1), {TestGuid(3)});
    {
        // References are written back through the storage's object lookup.
        Ref<IvlsObject> probe;
        if (static_cast<IvlsStorage&>(s()).GetObject(TestGuid(2), probe.out()) == E_NOTIMPL)
            GTEST_SKIP() << "no object lookup by GUID in this build";
    }
    const std::u16string text = u"sixteen units!!!";
    struct Row {
        const char* what;
        // The records use the internal form of a tag and the object interface the external one, so
        // the row's tag is converted before each call below.
        uint32_t tag;  // internal form
        vlsValue value;
    };
    Row rows[] = {
        {"i32", apply::kI32, support::I32Value(-5)},
        {"u32", apply::kU32, support::U32Value(6)},
        {"text", apply::kText, support::TextValue(text.c_str())},
        {"guid", apply::kGuid, support::GuidValue(TestGuid(99))},
        {"reference", apply::kRef, support::ReferenceValue(TestGuid(2))},
        {"reference array", apply::kRefs, support::ReferencesValue({TestGuid(2), TestGuid(3)})},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        const vlsAttributeID id = vlsAttributeIDInternalToExternal(row.tag);
        ASSERT_EQ(s().BeginChanges(), S_OK);
        vlsValue old{};
        vlsValue now{};
        DWORD failed = ~0u;
        IvlsObject* out = nullptr;
        EXPECT_EQ(s().DoModifyObjectChange(TestGuid(1), GUID_NULL, 1, &id, &row.value, &old, &failed, &out), S_OK);
        ASSERT_NE(out, nullptr);
        // vlsGetValue is told by the type which kind of value to read, so it is set before each
        // read; clearing the value in between makes setting it again necessary.
        now.type = row.value.type;
        EXPECT_EQ(vlsGetValue(out, id, &now), S_OK);
        bool equal = false;
        vlsCompareValue(&now, &row.value, &equal);
        EXPECT_TRUE(equal);
        vlsClearValue(&now);
        // The old value is still compared with the object after the undo, so it is cleared only at
        // the end of the row.
        EXPECT_EQ(s().UndoModifyObjectChange(out, 1, &id, &old), S_OK);
        now.type = row.value.type;
        // An empty reference reads as S_FALSE.
        EXPECT_TRUE(SUCCEEDED(vlsGetValue(out, id, &now)));
        vlsCompareValue(&now, &old, &equal);
        EXPECT_TRUE(equal);
        vlsClearValue(&now);
        out->Release();
        vlsClearValue(&old);
        vlsClearValue(&row.value);
        EXPECT_EQ(s().EndChanges(S_OK), S_OK);
    }
    // The reference-array row wrote nodes 2 and 3 and undid it, so after the last commit the
    // stored array is again the single node 3 from the start.
    EXPECT_EQ(w.References(TestGuid(1)), std::vector<GUID>{TestGuid(3)});
}

// ---- removing, and undoing adds -----------------------------------------------------------

TEST_F(StorageApply, ARemovedObjectIsHiddenUntilFinalized) {
    ASSERT_EQ(w.MakeNodes(1, 2), S_OK);
    auto list = w.NewList();
    ASSERT_EQ(w.Remove(*list, TestGuid(1)), S_OK);
    ASSERT_EQ(w.Commit(*list), S_OK);
    EXPECT_TRUE(w.Record(TestGuid(1)));
    // Hidden from lookups: a modify of it finds nothing.
    auto modify = w.NewList();
    // Queuing a change does not look at the object, so this succeeds for a hidden one too. The
    // missing object is noticed when the list is committed.
    ASSERT_EQ(w.Modify(*modify, TestGuid(1), apply::kI32, support::I32Value(3)), S_OK);
    EXPECT_EQ(w.Commit(*modify), kNoObject);
    ASSERT_EQ(s().FinalizeChanges(), S_OK);
    EXPECT_FALSE(w.Record(TestGuid(1)));
    EXPECT_TRUE(w.Record(TestGuid(2)));
}

// Removal answers kNoObject in each of these cases, even for a class the class map does not know,
// where a modify answers kNoClass. Nothing may be parked by a refused removal.
TEST_F(StorageApply, RemovalsThatFindNoObject) {
    ASSERT_EQ(w.MakeNodes(1, 1), S_OK);
    struct Row {
        const char* what;
        GUID id;
        GUID cls;
    };
    const Row rows[] = {
        {"class not in the class map", TestGuid(1), kUnknownClass},
        {"object of another class", TestGuid(1), apply::kLeafClassID},
        {"no such object", TestGuid(2), GUID_NULL},
        {"class GUID as object", apply::kNodeClassID, GUID_NULL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(s().BeginChanges(), S_OK);
        IvlsObject* out = nullptr;
        EXPECT_EQ(s().DoRemoveObjectChange(row.id, row.cls, &out), kNoObject);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(T::ParkedCount(s()), 0u);
        EXPECT_EQ(s().EndChanges(kNoObject), kNoObject);
    }
    // A second removal of a parked object is refused.
    ASSERT_EQ(s().BeginChanges(), S_OK);
    IvlsObject* first = nullptr;
    IvlsObject* second = nullptr;
    EXPECT_EQ(s().DoRemoveObjectChange(TestGuid(1), GUID_NULL, &first), S_OK);
    EXPECT_EQ(s().DoRemoveObjectChange(TestGuid(1), GUID_NULL, &second), kNoObject);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(T::ParkedCount(s()), 1u);
    // Undoing needs the object the first removal handed out. It takes the parked entry back, and
    // the record must no longer be temporary or it would stay hidden from lookups.
    EXPECT_EQ(s().UndoRemoveObjectChange(first), S_OK);
    first->Release();
    EXPECT_EQ(s().EndChanges(S_OK), S_OK);
    EXPECT_EQ(T::ParkedCount(s()), 0u);
    EXPECT_FALSE(w.Record(TestGuid(1))->isTemporary());
    // The null out pointer is refused although no bracket is open here.
    EXPECT_EQ(s().DoRemoveObjectChange(TestGuid(1), GUID_NULL, nullptr), E_POINTER);
}

TEST_F(StorageApply, AFailedRemovalLeavesNoHiddenRecord) {
    ASSERT_EQ(w.MakeNodes(1, 1), S_OK);
    ASSERT_EQ(s().BeginChanges(), S_OK);
    // Arms an allocation failure inside the removal. The caller gets no object to undo with, so
    // the storage itself must see to it that the record is not left temporary.
    vlscore_test::FailPoint("TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6701");
    IvlsObject* out = nullptr;
    EXPECT_EQ(s().DoRemoveObjectChange(TestGuid(1), GUID_NULL, &out), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(w.Record(TestGuid(1))->isTemporary());
    EXPECT_EQ(s().EndChanges(E_OUTOFMEMORY), E_OUTOFMEMORY);
    // Collects the reports of the forced failure so that they are not left for a later test.
    support::TakeOutOfMemoryReports();
}

TEST_F(StorageApply, UndoOfAnAddRemovesWhatItMade) {
    struct Row {
        const char* what;
        bool init;
    };
    for (const Row& row : {Row{"with the flag", true}, Row{"without the flag", false}}) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(s().BeginChanges(), S_OK);
        IvlsObject* out = nullptr;
        // The flag decides whether the init routine makes the leaf record. The undo is given the
        // same flag, since only with it are records of the init routine looked for and removed.
        ASSERT_EQ(s().DoAddObjectChange(apply::kNodeClassID, TestGuid(5), row.init ? TRUE : FALSE, &out), S_OK);
        EXPECT_EQ(w.Record(apply::LeafOf(TestGuid(5))) != nullptr, row.init);
        EXPECT_EQ(s().UndoAddObjectChange(out, row.init ? TRUE : FALSE), S_OK);
        EXPECT_FALSE(w.Record(TestGuid(5)));
        // With the flag the records the init routine made go too.
        EXPECT_FALSE(w.Record(apply::LeafOf(TestGuid(5))));
        int32_t id = 0;
        // The maps must forget the GUID as well as the database; the second row adds the same GUID
        // 5 again and relies on that.
        EXPECT_FALSE(T::IDForGuid(s(), TestGuid(5), &id));
        out->Release();
        EXPECT_EQ(s().EndChanges(S_OK), S_OK);
    }
}

TEST_F(StorageApply, UndoOfAnAddThatTheKitRefuses) {
    ASSERT_EQ(s().BeginChanges(), S_OK);
    IvlsObject* out = nullptr;
    ASSERT_EQ(s().DoAddObjectChange(apply::kNodeClassID, TestGuid(5), FALSE, &out), S_OK);
    // A refused removal leaves the object in the database, so its map entries have to stay. The
    // sizes are compared after each of the two failures.
    const size_t maps = T::GuidMapSizes(s());
    neokit_test::ArmThrow(neokit_test::ThrowOp::kRemoveObject, 1);
    EXPECT_EQ(s().UndoAddObjectChange(out, FALSE), kKitError);
    EXPECT_EQ(T::GuidMapSizes(s()), maps);
    // Armed anew because the first throw was set for one call and is used up. The object was not
    // removed then, so the same undo can be tried again with the other kind of exception.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kRemoveObject, 1, neokit_test::ThrowKind::kOther);
    vlscore_test::TakeTraceLines();
    EXPECT_EQ(s().UndoAddObjectChange(out, FALSE), E_FAIL);
    const auto lines = vlscore_test::TakeTraceLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " Fatal error: Caught DB exception removeObject");
    EXPECT_EQ(T::GuidMapSizes(s()), maps);
    // Null and foreign objects.
    EXPECT_EQ(s().UndoAddObjectChange(nullptr, FALSE), E_POINTER);
    auto* fake = new FakeObject(TestGuid(5));
    EXPECT_EQ(s().UndoAddObjectChange(fake, TRUE), kForeign);
    fake->Release();
    out->Release();
    // Ending the bracket with a failure drops the add that could not be undone, which is why the
    // record is gone afterwards.
    EXPECT_EQ(s().EndChanges(E_FAIL), E_FAIL);
    EXPECT_FALSE(w.Record(TestGuid(5)));
}

// ---- renaming children along reference paths ------------------------------------------------

// A three-level tree of fakes: root -A-> middle -B[]-> leaves.
struct FakeTree {
    static constexpr vlsAttributeID A = 0x20C00001;
    static constexpr vlsAttributeID B = 0xEEC00002;
    FakeTree() {
        root = new FakeObject(TestGuid(100));
        middle = new FakeObject(TestGuid(101));
        leaves[0] = new FakeObject(TestGuid(102));
        leaves[1] = new FakeObject(TestGuid(103));
        root->SetReference(A, middle);
        IvlsObject* list[] = {leaves[0], leaves[1]};
        middle->SetReferenceArray(B, 2, list);
        // Forgets the calls made while linking, so that the tests count only what the walk does.
        root->ClearCalls();
        middle->ClearCalls();
    }
    ~FakeTree() {
        // Gives back the tree's own references only; those of the links belong to the objects that
        // hold them.
        root->Release();
        middle->Release();
        for (auto* leaf : leaves) leaf->Release();
    }
    // After the tree's links every fake holds what the tree gives it.
    void ExpectBalanced() {
        EXPECT_EQ(root->refCount(), 1);
        EXPECT_EQ(middle->refCount(), 2);
        EXPECT_EQ(leaves[0]->refCount(), 2);
        EXPECT_EQ(leaves[1]->refCount(), 2);
    }
    FakeObject* root;
    FakeObject* middle;
    FakeObject* leaves[2];
};

TEST_F(StorageApply, AddChildWalksThroughTheChangeSet) {
    FakeTree tree;
    ASSERT_EQ(s().BeginChanges(), S_OK);
    T::PutChanged(s(), TestGuid(100), 0, tree.root);
    // An entry with index -1 follows a single reference, one with 0 or more picks an element of an
    // array. So the first path goes from root over A to middle and then to element 0 of B, which
    // is leaf 0.
    const vlsChildPathEntry first[] = {{FakeTree::A, -1}, {FakeTree::B, 0}};
    const vlsChildPathEntry second[] = {{FakeTree::A, -1}, {FakeTree::B, 1}};
    IvlsObject* out = nullptr;
    EXPECT_EQ(s().DoAddChildObjectChange(TestGuid(100), TestGuid(200), 2, first, &out), S_OK);
    EXPECT_EQ(out, tree.leaves[0]);
    out->Release();
    EXPECT_EQ(s().DoAddChildObjectChange(TestGuid(100), TestGuid(201), 2, second, &out), S_OK);
    EXPECT_EQ(out, tree.leaves[1]);
    // Both walks pass the same two links, yet the call counts equal those of one walk: the second
    // finds middle and its array through the change set.
    out->Release();
    // A read once, B once.
    EXPECT_EQ(tree.root->CallCount("GetReference"), 1u);
    EXPECT_EQ(tree.middle->CallCount("GetReferenceArray"), 2u);  // the count, then the elements
    ASSERT_TRUE(tree.leaves[1]->Find(kOwnGuidTag));
    EXPECT_EQ(tree.leaves[1]->Find(kOwnGuidTag)->guid, TestGuid(201));
    // A modify of the child's new GUID works through the same object.
    const vlsAttributeID id = 0x5AC00009;
    // The attribute gets a value first, so that the modify has an old value to read.
    tree.leaves[1]->SetI32(id, 0);
    const vlsValue v = support::I32Value(4);
    vlsValue old{};
    DWORD failed = ~0u;
    EXPECT_EQ(s().DoModifyObjectChange(TestGuid(201), GUID_NULL, 1, &id, &v, &old, &failed, &out), S_OK);
    EXPECT_EQ(out, tree.leaves[1]);
    if (out) out->Release();
    EXPECT_EQ(s().EndChanges(S_OK), S_OK);
    tree.ExpectBalanced();
}

// Covers each way a path can end without an object. An index below -1 is an invalid argument; one
// past the end, such as 2 in an array of two leaves, or an empty reference is a missing object. A
// null path is refused when its count is not 0.
TEST_F(StorageApply, AddChildPathsThatYieldNoObject) {
    struct Row {
        const char* what;
        std::vector<vlsChildPathEntry> path;
        bool nullPath;
        GUID parent;
        HRESULT expected;
    };
    const Row rows[] = {
        {"index below -1", {{FakeTree::A, -1}, {FakeTree::B, -2}}, false, TestGuid(100), E_INVALIDARG},
        {"index past the end", {{FakeTree::A, -1}, {FakeTree::B, 2}}, false, TestGuid(100), kNoObject},
        {"largest index", {{FakeTree::A, -1}, {FakeTree::B, 0x7FFFFFFF}}, false, TestGuid(100), kNoObject},
        {"empty single reference", {{0x20C00077, -1}}, false, TestGuid(100), kNoObject},
        {"empty array", {{FakeTree::A, -1}, {0xEEC00078, 0}}, false, TestGuid(100), kNoObject},
        {"single reference of a leaf", {{FakeTree::A, -1}, {FakeTree::B, 0}, {FakeTree::A, -1}}, false,
         TestGuid(100), kNoObject},
        {"null path", {{FakeTree::A, -1}}, true, TestGuid(100), E_POINTER},
        {"unknown parent", {}, false, TestGuid(999), kNoObject},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeTree tree;
        ASSERT_EQ(s().BeginChanges(), S_OK);
        T::PutChanged(s(), TestGuid(100), 0, tree.root);
        // Starts as a non-null address, so the check below proves that a failing call writes null
        // to it.
        IvlsObject* out = reinterpret_cast<IvlsObject*>(0x1);
        EXPECT_EQ(s().DoAddChildObjectChange(row.parent, TestGuid(300), static_cast<DWORD>(row.path.size()),
                                             row.nullPath ? nullptr : row.path.data(), &out),
                  row.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(s().EndChanges(row.expected), row.expected);
        // A path that fails halfway must not have renamed an object it passed, so no fake may have
        // seen SetGuid.
        for (FakeObject* f : {tree.root, tree.middle, tree.leaves[0], tree.leaves[1]})
            EXPECT_EQ(f->CallCount("SetGuid"), 0u);
        tree.ExpectBalanced();
    }
}

TEST_F(StorageApply, AddChildRenamesStoredObjects) {
    // The blocks below share these nodes and build on each other. Node 4 becomes 40 in the first
    // and node 3 becomes 30 in the second, so node 2's array then reads 30, 40.
    ASSERT_EQ(w.MakeNodes(1, 4), S_OK);
    w.Link(TestGuid(1), TestGuid(2));
    w.LinkArray(TestGuid(2), {TestGuid(3), TestGuid(4)});
    // Count 0 renames the parent; the old GUID names nothing afterwards.
    {
        auto list = w.NewList();
        ASSERT_EQ(w.AddChild(*list, TestGuid(4), TestGuid(40), {}), S_OK);
        // Uses the new GUID within the same list, so the rename must already be known to the
        // change set before anything is committed.
        ASSERT_EQ(w.Modify(*list, TestGuid(40), apply::kI32, support::I32Value(7)), S_OK);
        ASSERT_EQ(w.Commit(*list), S_OK);
        EXPECT_EQ(w.I32(TestGuid(40)), 7);
        EXPECT_FALSE(w.Record(TestGuid(4)));
        auto old = w.NewList();
        ASSERT_EQ(w.Modify(*old, TestGuid(4), apply::kI32, support::I32Value(8)), S_OK);
        EXPECT_EQ(w.Commit(*old), kNoObject);
        list.reset();
        old.reset();
        ExpectBalanced();
    }
    // Along a path; the parent added by the same list comes from the set.
    {
        auto list = w.NewList();
        ASSERT_EQ(w.AddChild(*list, TestGuid(1), TestGuid(30),
                             {{apply::kRef, -1}, {apply::kRefsExternal, 0}}),
                  S_OK);
        ASSERT_EQ(w.Commit(*list), S_OK);
        EXPECT_TRUE(w.Record(TestGuid(30)));
        EXPECT_FALSE(w.Record(TestGuid(3)));
        // The array was not written, yet it shows the new GUIDs: stored references point to the
        // records, and the GUID is read from the record.
        EXPECT_EQ(w.References(TestGuid(2)), (std::vector<GUID>{TestGuid(30), TestGuid(40)}));
        list.reset();
        ExpectBalanced();
    }
    // A parent the same list adds.
    {
        auto list = w.NewList();
        ASSERT_EQ(w.Add(*list, TestGuid(60)), S_OK);
        ASSERT_EQ(w.AddChild(*list, TestGuid(60), TestGuid(61), {}), S_OK);
        ASSERT_EQ(w.Modify(*list, TestGuid(61), apply::kI32, support::I32Value(3)), S_OK);
        ASSERT_EQ(w.Commit(*list), S_OK);
        EXPECT_EQ(w.I32(TestGuid(61)), 3);
        EXPECT_FALSE(w.Record(TestGuid(60)));
        list.reset();
        ExpectBalanced();
    }
    // A child GUID that names another object is refused, and the list with it.
    {
        const auto before = w.Snapshot();
        auto list = w.NewList();
        // The path leads from node 2 to the object now called 30, while 40 already names its
        // neighbour. Two records with one GUID would make lookups ambiguous.
        ASSERT_EQ(w.AddChild(*list, TestGuid(2), TestGuid(40), {{apply::kRefsExternal, 0}}), S_OK);
        EXPECT_EQ(w.Commit(*list), E_INVALIDARG);
        EXPECT_EQ(w.Snapshot(), before);
        list.reset();
        ExpectBalanced();
    }
}

// ---- the id-level reference-array write ------------------------------------------------------

class StorageRefArrays : public StorageApply {
protected:
    void SetUp() override {
        StorageApply::SetUp();
        ASSERT_EQ(w.MakeNodes(1, 5), S_OK);
    }
    // Runs the fast path on node 1 inside a bracket.
    HRESULT Run(const std::vector<GUID>& targets, vlsValue& previous) {
        Ref<IvlsObject> object = Wrapper(TestGuid(1));
        auto* own = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(object.get()));
        vlsValue value = support::ReferencesValue(targets);
        // Overwrites what previous held without freeing it, so a test clears the result of a
        // successful run before it passes the same variable again.
        previous = vlsValue{};
        previous.type = vlsReferenceArrayType;
        EXPECT_EQ(s().BeginChanges(), S_OK);
        // Reset right before the call and read right after it, so that finds covers the lookups of
        // the fast path and not those of the bracket or the wrapper.
        neokit_test::ResetCallCounts();
        HRESULT hr = s().OptimizeSetRefArrays(own, apply::kRefsExternal, &previous, &value, 0, nullptr, nullptr);
        finds = neokit_test::CallCount(neokit_test::CallOp::kFindObject);
        EXPECT_EQ(s().EndChanges(S_OK), S_OK);
        vlsClearValue(&value);
        return hr;
    }
    uint64_t finds = 0;
};

TEST_F(StorageRefArrays, TakesTheOrdinaryWayWhenItCannotResolve) {
    struct Row {
        const char* what;
        std::vector<GUID> stored;
        std::vector<GUID> written;
    };
    const Row rows[] = {
        {"stored array empty", {}, {TestGuid(2)}},
        {"new array empty", {TestGuid(2)}, {}},
        {"new GUID unknown", {TestGuid(2)}, {TestGuid(3), TestGuid(88)}},
        {"stored id without a record", {TestGuid(2), TestGuid(89)}, {TestGuid(3)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        w.LinkArray(TestGuid(1), row.stored);
        // Read back and not taken from the row, because a row may store a GUID that has no record.
        // What matters is that the failed attempt changes nothing.
        const auto stored = w.References(TestGuid(1));
        vlsValue previous{};
        EXPECT_EQ(Run(row.written, previous), S_FALSE);
        EXPECT_EQ(previous.count, 0u);
        EXPECT_EQ(previous.ptr, nullptr);
        EXPECT_EQ(w.References(TestGuid(1)), stored);
    }
}

TEST_F(StorageRefArrays, ATemporaryTargetIsLeftToTheOrdinaryWay) {
    w.LinkArray(TestGuid(1), {TestGuid(2)});
    auto removal = w.NewList();
    ASSERT_EQ(w.Remove(*removal, TestGuid(3)), S_OK);
    ASSERT_EQ(w.Commit(*removal), S_OK);
    vlsValue previous{};
    // The target is parked: its record exists but is temporary. Writing its id would make a
    // reference to an object that is about to vanish, so the fast path declines.
    EXPECT_EQ(Run({TestGuid(3)}, previous), S_FALSE);
    EXPECT_EQ(previous.ptr, nullptr);
    // A stored reference to a parked object is unresolved too.
    w.LinkArray(TestGuid(1), {TestGuid(3)});
    EXPECT_EQ(Run({TestGuid(2)}, previous), S_FALSE);
    EXPECT_EQ(previous.count, 0u);
    EXPECT_EQ(previous.ptr, nullptr);
    ASSERT_EQ(s().FinalizeChanges(), S_OK);
}

TEST_F(StorageRefArrays, WritesByIdsWhenEverythingIsMapped) {
    w.LinkArray(TestGuid(1), {TestGuid(4), TestGuid(2), TestGuid(3)});
    vlsValue previous{};
    // A first run fills the maps.
    ASSERT_EQ(Run({TestGuid(5)}, previous), S_OK);
    vlsClearValue(&previous);
    w.LinkArray(TestGuid(1), {TestGuid(4), TestGuid(2), TestGuid(3)});
    ASSERT_EQ(Run({TestGuid(5), TestGuid(2)}, previous), S_OK);
    // With the maps filled, five GUIDs, three stored and two new, are resolved without one search
    // in the database.
    EXPECT_EQ(finds, 0u);
    EXPECT_EQ(w.References(TestGuid(1)), (std::vector<GUID>{TestGuid(5), TestGuid(2)}));
    // The stored count, in stored order, whatever the new count; each
    // record's word holds the stored record id (an undo writes it back),
    // every other byte is zero.
    ASSERT_EQ(previous.count, 3u);
    const GUID expected[] = {TestGuid(4), TestGuid(2), TestGuid(3)};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(previous.refArray[i].id, expected[i]);
        auto record = w.Record(expected[i]);
        ASSERT_TRUE(record);
        EXPECT_EQ(previous.refArray[i].word, static_cast<uint32_t>(record->getID())) << i;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&previous.refArray[i]);
        // Looks at the bytes between the GUID and the word one by one, because a leftover there
        // would not show in the two fields.
        for (size_t b = sizeof(GUID); b < offsetof(vlsReference, word); ++b) EXPECT_EQ(bytes[b], 0) << i << ":" << b;
    }
    vlsClearValue(&previous);
}

TEST_F(StorageRefArrays, AStaleMapEntryIsRepaired) {
    w.LinkArray(TestGuid(1), {TestGuid(2)});
    vlsValue previous{};
    ASSERT_EQ(Run({TestGuid(3)}, previous), S_OK);
    vlsClearValue(&previous);
    int32_t mapped = 0;
    // Makes sure that the maps really hold node 3 before it is renamed; otherwise no entry could
    // go stale and the test would prove nothing.
    ASSERT_TRUE(T::IDForGuid(s(), TestGuid(3), &mapped));
    // The record of node 3 takes another GUID behind the maps' back.
    {
        DBGuardLock lock;
        const GUID other = TestGuid(33);
        // Writes the GUID into the record directly, past the storage, so the maps still say 3 for
        // a record that is now called 33.
        w.Record(TestGuid(3))->setValue(kOwnGuidTag, kGuidDataType, &other);
        w.db()->commit();
    }
    w.LinkArray(TestGuid(1), {TestGuid(2)});
    EXPECT_EQ(Run({TestGuid(33)}, previous), S_OK);
    EXPECT_EQ(w.References(TestGuid(1)), std::vector<GUID>{TestGuid(33)});
    // Resolving 33 led to the same record, so the old entry had to go. Were it kept, GUID 3 would
    // go on naming a record that no longer carries it.
    EXPECT_FALSE(T::IDForGuid(s(), TestGuid(3), &mapped));
    vlsClearValue(&previous);
    // The stale GUID itself resolves to nothing.
    EXPECT_EQ(Run({TestGuid(3)}, previous), S_FALSE);
}

TEST_F(StorageRefArrays, AFailingWriteLeavesNoPreviousValue) {
    w.LinkArray(TestGuid(1), {TestGuid(2)});
    Ref<IvlsObject> object = Wrapper(TestGuid(1));
    auto* own = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(object.get()));
    LONG ids[] = {0};
    {
        DBGuardLock lock;
        // This test passes the target as a record id, with a null value, so the only resolving
        // left to do is for the ids already stored.
        ids[0] = w.Record(TestGuid(3))->getID();
    }
    vlsValue previous{};
    previous.type = vlsReferenceArrayType;
    // Out of memory for the stored ids is answered as such.
    vlscore_test::FailPoint("TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6705");
    EXPECT_EQ(s().OptimizeSetRefArrays(own, apply::kRefsExternal, &previous, nullptr, 1, ids, nullptr),
              E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(support::TakeOutOfMemoryReports(), 1u);
    // A record that left the database refuses the write.
    ASSERT_EQ(s().BeginChanges(), S_OK);
    {
        DBGuardLock lock;
        // Takes the record out of the database while the wrapper still points to it. Done inside
        // the bracket, so ending it with a failure brings the record and its array back for the
        // last check.
        w.db()->removeObject(own->GetRecord(), true);
    }
    EXPECT_EQ(s().OptimizeSetRefArrays(own, apply::kRefsExternal, &previous, nullptr, 1, ids, nullptr), S_FALSE);
    EXPECT_EQ(previous.count, 0u);
    EXPECT_EQ(previous.ptr, nullptr);
    EXPECT_EQ(s().EndChanges(E_FAIL), E_FAIL);
    EXPECT_EQ(w.References(TestGuid(1)), std::vector<GUID>{TestGuid(2)});
}

// ---- out of memory while applying a list ----------------------------------------------------

TEST_F(StorageApply, EveryFaultPointOfAListFailsItWhole) {
    ASSERT_EQ(w.MakeNodes(1, 4), S_OK);
    w.Link(TestGuid(1), TestGuid(2));
    w.LinkArray(TestGuid(2), {TestGuid(3)});
    w.LinkArray(TestGuid(4), {TestGuid(3)});
    const auto before = w.Snapshot();
    support::SweepOptions options;
    // Runs after each failed attempt and compares everything the list touches with the start,
    // values and links as well as the change set and the parked objects. The next attempt commits
    // the same list again and needs the same start.
    options.after = [&] {
        EXPECT_EQ(w.Snapshot(), before);
        EXPECT_EQ(w.I32(TestGuid(4)), 0);
        EXPECT_EQ(w.References(TestGuid(4)), std::vector<GUID>{TestGuid(3)});
        EXPECT_EQ(T::ChangedCount(s()), 0u);
        EXPECT_EQ(T::ParkedCount(s()), 0u);
    };
    // A wrapper that cannot register still works: no failure to see.
    options.skip = [](const std::string& point) {
        return point == "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6009";
    };
    // One record of each kind; a nested list applied last fails, so even
    // the unarmed run leaves the database as it was.
    auto list = w.NewList();
    w.Add(*list, TestGuid(20), true);
    // Node 1 refers to 2, whose array holds 3, so the path ends at node 3 and renames it to 21.
    // Node 2 itself is removed later in the list.
    w.AddChild(*list, TestGuid(1), TestGuid(21), {{apply::kRef, -1}, {apply::kRefsExternal, 0}});
    w.Modify(*list, TestGuid(4), apply::kI32, support::I32Value(9));
    vlsValue refs = support::ReferencesValue({TestGuid(1)});
    w.Modify(*list, TestGuid(4), apply::kRefs, refs);
    vlsClearValue(&refs);
    w.Remove(*list, TestGuid(2));
    auto failing = w.NewList();
    // No object 77 exists, so this change fails when its turn comes, after the others have been
    // applied.
    w.Modify(*failing, TestGuid(77), apply::kI32, support::I32Value(1));
    ASSERT_EQ(list->AppendChanges(failing.get()), S_OK);
    const auto points = support::SweepOutOfMemory([&] { return w.Commit(*list); }, options);
    // A lower bound, so that the test cannot pass because the sweep reached hardly any fault
    // point.
    EXPECT_GE(points.size(), 5u);
}

// ---- malformed lists from a stream ------------------------------------------------------------

// The stream form of a list, with an optional patch: the 32-bit word just
// before the first occurrence of `marker` becomes `word`.
std::vector<uint8_t> Saved(CvlsChangeList& list, std::optional<std::pair<uint32_t, uint32_t>> patch = {}) {
    Ref<support::ByteOutputStream> out(new support::ByteOutputStream);
    EXPECT_EQ(list.Save(out.get()), S_OK);
    std::vector<uint8_t> bytes = out->bytes;
    if (patch) {
        uint8_t marker[4];
        std::memcpy(marker, &patch->first, 4);
        // Starts at 4 because the word to patch lies before the marker. The search goes byte by
        // byte, as the marker need not stand on a multiple of 4, and ends at the first match. In
        // the count row below, the word before the first path entry turns into 1000.
        for (size_t i = 4; i + 4 <= bytes.size(); ++i)
            if (std::memcmp(&bytes[i], marker, 4) == 0) {
                std::memcpy(&bytes[i - 4], &patch->second, 4);
                break;
            }
    }
    return bytes;
}

// Sends each list through its stream form, so the checks made while a list is built cannot be
// relied on. A broken structure must be refused by Load, a well-formed list with bad content by
// Commit, and the database has to stay as it was in both cases.
TEST_F(StorageApply, MalformedListsFromAStreamChangeNothing) {
    ASSERT_EQ(w.MakeNodes(1, 3), S_OK);
    MakeClassRecord();
    w.Link(TestGuid(1), TestGuid(2));
    w.LinkArray(TestGuid(2), {TestGuid(3)});
    constexpr uint32_t kMarker = 0xEEC0ABCD;  // an attribute id no class has
    struct Row {
        const char* what;
        std::function<void(CvlsChangeList&)> build;
        std::optional<std::pair<uint32_t, uint32_t>> patch;
        HRESULT expected;  // S_OK: the loader refuses the stream
    };
    const Row rows[] = {
        {"add-child index -2",
         [&](CvlsChangeList& l) { w.AddChild(l, TestGuid(1), TestGuid(9), {{apply::kRef, -1}, {apply::kRefsExternal, -2}}); },
         {}, E_INVALIDARG},
        {"add-child index 0x7FFFFFFF",
         [&](CvlsChangeList& l) {
             w.AddChild(l, TestGuid(1), TestGuid(9), {{apply::kRef, -1}, {apply::kRefsExternal, 0x7FFFFFFF}});
         },
         {}, kNoObject},
        {"add-child count beyond the path",
         [&](CvlsChangeList& l) { w.AddChild(l, TestGuid(1), TestGuid(9), {{kMarker, -1}}); },
         std::make_pair(kMarker, 1000u), S_OK},
        {"add of a live object's GUID",
         [&](CvlsChangeList& l) {
             w.Add(l, TestGuid(8));
             w.Add(l, TestGuid(2));
         },
         {}, E_INVALIDARG},
        {"modify of a class record",
         [&](CvlsChangeList& l) { w.Modify(l, apply::kNodeClassID, apply::kI32, support::I32Value(5)); }, {},
         kNoObject},
        {"remove of a class record", [&](CvlsChangeList& l) { w.Remove(l, apply::kNodeClassID, GUID_NULL); }, {},
         kNoObject},
    };
    const auto before = w.Snapshot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> bytes;
        {
            // The source list lives only in this block, so the loaded one depends on nothing but
            // the bytes.
            auto source = w.NewList();
            row.build(*source);
            bytes = Saved(*source, row.patch);
        }
        auto loaded = w.NewList();
        Ref<support::ByteInputStream> in(new support::ByteInputStream(bytes));
        const HRESULT load = loaded->Load(in.get());
        // S_OK stands for a stream that Load has to refuse, so there is no list to commit. In the
        // other rows Load must succeed, or the commit's code would not be what is tested.
        if (row.expected == S_OK) {
            EXPECT_TRUE(FAILED(load));
        } else {
            ASSERT_EQ(load, S_OK);
            EXPECT_EQ(w.Commit(*loaded), row.expected);
        }
        loaded.reset();
        EXPECT_EQ(w.Snapshot(), before);
        EXPECT_EQ(w.References(TestGuid(2)), std::vector<GUID>{TestGuid(3)});
        // The snapshot compares only what can be read as objects; the integrity check covers the
        // database's own structure too.
        EXPECT_EQ(neokit_test::IntegrityCheck(w.db()), "ok");
        ExpectBalanced();
    }
}

}  // namespace
}  // namespace storagetest
