// Scalar, string and GUID attributes of a stored object: reads with the class
// fallback, writes in place with the change entry.
#include <functional>

#include "ObjectTestSupport.h"

namespace objtest {
namespace {

// Says where a value lives before the call: on the object's record, only as a default on its class
// record, or in neither place.
enum class Holder { Own, ClassOnly, Neither };

// One attribute type: how to give the record an own value and how to read
// through the interface into an out-value that starts as a sentinel.
struct ReadType {
    const char* name;
    // Writes to the record directly, past the interface; the caller must hold the database lock.
    std::function<void(CNeoPersist*)> setOwn;
    // Turns the out-value into text so that one test can compare every type in the same way.
    std::function<HRESULT(IvlsObject*, std::string*)> read;
    // The text expected for Own, ClassOnly and Neither, in that order.
    std::string own, fallback, neither;
};

std::vector<ReadType> ReadTypes() {
    // The lambdas below capture the GUIDs by value, because they are called after this function
    // has returned.
    const GUID ownGuid = support::TestGuid(4242);
    const GUID sentinel = support::TestGuid(999);
    return {
        {"i32", [](CNeoPersist* r) { int32_t v = -5; ASSERT_TRUE(r->setValue(tags::kI32, 0x5A, &v)); },
         [](IvlsObject* o, std::string* out) {
             // Starts at 99 while the Neither case expects 0, so a failing read has to clear the
             // number and not just leave it.
             LONG v = 99;
             HRESULT hr = o->GetI32(tags::kI32, &v);
             *out = std::to_string(v);
             return hr;
         },
         "-5", "7", "0"},
        {"u32", [](CNeoPersist* r) { uint32_t v = 0xFFFFFFF0u; ASSERT_TRUE(r->setValue(tags::kU32, 0x58, &v)); },
         [](IvlsObject* o, std::string* out) {
             // The own value 0xFFFFFFF0 has to come back as 4294967280; read as a signed number it
             // would be -16.
             ULONG v = 99;
             HRESULT hr = o->GetU32(tags::kU32, &v);
             *out = std::to_string(v);
             return hr;
         },
         "4294967280", "8", "0"},
        {"f64", [](CNeoPersist* r) { double v = -0.25; ASSERT_TRUE(r->setValue(tags::kF64, 0x68, &v)); },
         [](IvlsObject* o, std::string* out) {
             double v = 99;
             HRESULT hr = o->GetF64(tags::kF64, &v);
             *out = std::to_string(v);
             return hr;
         },
         std::to_string(-0.25), std::to_string(2.5), std::to_string(0.0)},
        {"guid", [ownGuid](CNeoPersist* r) { ASSERT_TRUE(r->setValue(tags::kGuid, 0xE0, &ownGuid)); },
         [sentinel](IvlsObject* o, std::string* out) {
             // Unlike the numeric reads, a failing GUID read must leave the caller's value as it
             // was, which the text \"untouched\" stands for.
             GUID v = sentinel;
             HRESULT hr = o->GetGuid(tags::kGuid, &v);
             *out = v == sentinel ? "untouched" : GuidText(v);
             return hr;
         },
         GuidText(ownGuid), GuidText(support::kDefaultGuid), "untouched"},
        {"string",
         [](CNeoPersist* r) {
             ENeoBlob b;
             // Eight bytes are the three letters and the closing zero at two bytes each.
             b.setBlob(u"own", 8);
             ASSERT_TRUE(r->setValue(tags::kString, 0xB8, &b));
         },
         [](IvlsObject* o, std::string* out) {
             // The value 1 is a marker, not a usable pointer. The read has to replace it even on
             // failure, since the lines below convert and free whatever is there.
             WCHAR* v = reinterpret_cast<WCHAR*>(uintptr_t{1});
             HRESULT hr = o->GetString(tags::kString, &v);
             *out = Narrow(v);
             // The string belongs to the caller once GetString has returned it.
             if (v) vlsFreeString(v);
             return hr;
         },
         "own", "default text", "(null)"},
    };
}

class ObjectReads : public ObjectModelTest {};

TEST_F(ObjectReads, OwnValueThenClassDefaultThenNotHeld) {
    for (const ReadType& t : ReadTypes()) {
        for (Holder h : {Holder::Own, Holder::ClassOnly, Holder::Neither}) {
            SCOPED_TRACE(std::string(t.name) + " holder " + std::to_string(static_cast<int>(h)));
            // The derived class record holds no defaults.
            auto record = NewRecord(h == Holder::Neither ? support::kDerivedClass : support::kBaseClass, 1);
            // Only this case touches the record. ClassOnly relies on the defaults of the base
            // class record, and Neither on the derived class having none.
            if (h == Holder::Own) {
                DBGuardLock lock;
                t.setOwn(record.get());
            }
            auto object = Wrap(record);
            std::string out;
            const HRESULT hr = t.read(object.get(), &out);
            // A class default counts as a full success; only a value found in neither place is an
            // error.
            EXPECT_EQ(hr, h == Holder::Neither ? VLS_E_ATTRIBUTE_UNREADABLE : S_OK);
            EXPECT_EQ(out, h == Holder::Own ? t.own : h == Holder::ClassOnly ? t.fallback : t.neither);
        }
    }
    // None of the fifteen reads above may leave a change entry.
    EXPECT_TRUE(Changes().empty());
}

TEST_F(ObjectReads, NullOutPointersAnswerEPointer) {
    // The base class has defaults for the attributes read here, so E_POINTER can only come from
    // the null argument and not from a missing value.
    auto object = NewObject(support::kBaseClass, 1);
    EXPECT_EQ(object->GetI32(tags::kI32, nullptr), E_POINTER);
    EXPECT_EQ(object->GetU32(tags::kU32, nullptr), E_POINTER);
    EXPECT_EQ(object->GetF64(tags::kF64, nullptr), E_POINTER);
    EXPECT_EQ(object->GetGuid(tags::kGuid, nullptr), E_POINTER);
    EXPECT_EQ(object->GetString(tags::kString, nullptr), E_POINTER);
    EXPECT_EQ(object->GetID(nullptr), E_POINTER);
    EXPECT_EQ(object->GetNeoID(nullptr), E_POINTER);
    EXPECT_EQ(object->GetClass(nullptr), E_POINTER);
    EXPECT_EQ(object->GetAccess(nullptr), E_POINTER);
}

TEST_F(ObjectReads, StringBlobWithoutClosingZeroIsCutNotOverread) {
    auto record = NewRecord(support::kBaseClass, 1);
    {
        DBGuardLock lock;
        ENeoBlob b;
        b.setBlob(u"abcd", 7);  // three whole units and half of one, no zero
        ASSERT_TRUE(record->setValue(tags::kString, 0xB8, &b));
    }
    auto object = Wrap(record);
    WCHAR* v = nullptr;
    ASSERT_EQ(object->GetString(tags::kString, &v), S_OK);
    // Seven bytes divided by two give three whole units, so the d is lost and the result still
    // ends in a zero.
    EXPECT_EQ(Narrow(v), "abc");
    vlsFreeString(v);
}

TEST_F(ObjectReads, EmptyStringBlobReadsAsEmptyTextNotNull) {
    auto record = NewRecord(support::kBaseClass, 1);
    {
        DBGuardLock lock;
        // An empty blob is still an own value, so the read must not fall back to the class default
        // text.
        ENeoBlob empty;
        ASSERT_TRUE(record->setValue(tags::kString, 0xB8, &empty));
    }
    auto object = Wrap(record);
    WCHAR* v = nullptr;
    ASSERT_EQ(object->GetString(tags::kString, &v), S_OK);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0);
    vlsFreeString(v);
}

// ---- Writes ---------------------------------------------------------------------

struct WriteCase {
    const char* name;
    Holder holder;  // where the current value lives
    // Makes the single write under test through the interface.
    std::function<HRESULT(IvlsObject*)> write;
    HRESULT expected;
    // The exact list expected, as \"tag old -> new\"; an empty list means that a refused write
    // recorded nothing.
    std::vector<std::string> changes;  // what the change entry saw
    // Null for rows that check only the result and the change entry; the after text is then
    // ignored.
    std::function<HRESULT(IvlsObject*, std::string*)> read;
    std::string after;  // the value read afterwards
};

HRESULT ReadI32(IvlsObject* o, std::string* out) {
    // Starts at 99, so the expected \"0\" after a refused write shows that the read itself set the
    // value.
    LONG v = 99;
    HRESULT hr = o->GetI32(tags::kI32, &v);
    *out = std::to_string(v);
    return hr;
}
HRESULT ReadString(IvlsObject* o, std::string* out) {
    // The quotes added below keep an empty string, shown as two quotes, apart from a null pointer,
    // shown as (null).
    WCHAR* v = nullptr;
    HRESULT hr = o->GetString(tags::kString, &v);
    *out = v ? "\"" + Narrow(v) + "\"" : "(null)";
    vlsFreeString(v);
    return hr;
}
HRESULT ReadGuid(IvlsObject* o, std::string* out) {
    // Starts as a GUID that no row expects, so a read that writes nothing fails the comparison.
    GUID g = support::TestGuid(999);
    HRESULT hr = o->GetGuid(tags::kGuid, &g);
    *out = GuidText(g);
    return hr;
}

class ObjectWrites : public ObjectModelTest {};

TEST_F(ObjectWrites, RecordOldAndNewValueOnce) {
    const GUID g = support::TestGuid(77);
    const std::string gt = GuidText(g);
    const std::string dt = GuidText(support::kDefaultGuid);
    // Three rules are easy to miss in the rows. The old value in the entry is the class default
    // when the record has none of its own. A null string is recorded as null but reads back as
    // empty text. A GUID can be written even where neither record nor class holds one, with
    // GUID_NULL as its old value, while the same write of an i32 or a string is refused.
    const std::vector<WriteCase> cases = {
        {"i32 over the class default", Holder::ClassOnly, [](IvlsObject* o) { return o->SetI32(tags::kI32, 5); },
         S_OK, {"5AC00010 i32:7 -> i32:5"}, ReadI32, "5"},
        {"i32 over an own value", Holder::Own, [](IvlsObject* o) { return o->SetI32(tags::kI32, 6); }, S_OK,
         {"5AC00010 i32:-5 -> i32:6"}, ReadI32, "6"},
        {"u32 over the class default", Holder::ClassOnly,
         [](IvlsObject* o) { return o->SetU32(tags::kU32, 0xFFFFFFFFu); }, S_OK,
         {"58C00011 u32:8 -> u32:4294967295"}, nullptr, ""},
        {"f64 over the class default", Holder::ClassOnly, [](IvlsObject* o) { return o->SetF64(tags::kF64, 1.5); },
         S_OK, {"68C00012 f64:" + std::to_string(2.5) + " -> f64:" + std::to_string(1.5)}, nullptr, ""},
        {"string over the class default", Holder::ClassOnly,
         [](IvlsObject* o) { return o->SetString(tags::kString, u"abc"); }, S_OK,
         {"B8C00013 str:default text -> str:abc"}, ReadString, "\"abc\""},
        {"null string", Holder::ClassOnly, [](IvlsObject* o) { return o->SetString(tags::kString, nullptr); }, S_OK,
         {"B8C00013 str:default text -> str:(null)"}, ReadString, "\"\""},
        {"empty string", Holder::ClassOnly, [](IvlsObject* o) { return o->SetString(tags::kString, u""); }, S_OK,
         {"B8C00013 str:default text -> str:"}, ReadString, "\"\""},
        {"guid over the class default", Holder::ClassOnly, [g](IvlsObject* o) { return o->SetGuid(tags::kGuid, g); },
         S_OK, {"E0C00014 guid:" + dt + " -> guid:" + gt}, ReadGuid, gt},
        {"guid nobody holds records GUID_NULL", Holder::Neither,
         [g](IvlsObject* o) { return o->SetGuid(tags::kGuid, g); }, S_OK,
         {"E0C00014 guid:" + GuidText(GUID_NULL) + " -> guid:" + gt}, ReadGuid, gt},
        {"i32 nobody holds", Holder::Neither, [](IvlsObject* o) { return o->SetI32(tags::kI32, 5); },
         VLS_E_ATTRIBUTE_UNREADABLE, {}, ReadI32, "0"},
        {"string nobody holds", Holder::Neither, [](IvlsObject* o) { return o->SetString(tags::kString, u"x"); },
         VLS_E_ATTRIBUTE_UNREADABLE, {}, ReadString, "(null)"},
        {"undefined member", Holder::ClassOnly, [](IvlsObject* o) { return o->SetU32(tags::kUndefined, 1); },
         VLS_E_ATTRIBUTE_UNREADABLE, {}, nullptr, ""},
    };
    uint32_t n = 0;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new record with its own number, so no write can affect a later row.
        auto record = NewRecord(c.holder == Holder::Neither ? support::kDerivedClass : support::kBaseClass, ++n);
        if (c.holder == Holder::Own) {
            DBGuardLock lock;
            int32_t v = -5;
            ASSERT_TRUE(record->setValue(tags::kI32, 0x5A, &v));
        }
        auto object = Wrap(record);
        EXPECT_EQ(c.write(object.get()), c.expected);
        // Compares the whole list, so a second entry for the same write would fail as well.
        EXPECT_EQ(Changes(), c.changes);
        if (c.read) {
            std::string out;
            c.read(object.get(), &out);
            EXPECT_EQ(out, c.after);
        }
    }
}

TEST_F(ObjectWrites, OwnValueWinsOverTheDefaultAfterAWrite) {
    auto object = NewObject(support::kBaseClass, 1);
    ASSERT_EQ(object->SetI32(tags::kI32, 11), S_OK);
    LONG v = 0;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, 11);
    // The class record keeps its default.
    auto view = View(baseClassRecord);
    // The write went to the object's record alone; the class view still reads the default.
    EXPECT_EQ(view->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, support::kDefaultI32);
    // The next write records the own value as the old one.
    Changes();
    // Changes was called just before to empty the list, so only this write appears in the next
    // check.
    ASSERT_EQ(object->SetI32(tags::kI32, 12), S_OK);
    EXPECT_EQ(Changes(), std::vector<std::string>{"5AC00010 i32:11 -> i32:12"});
}

TEST_F(ObjectWrites, TheChangeListGetsTheExternalIDAndBothValues) {
    auto object = NewObject(support::kBaseClass, 1);
    ASSERT_EQ(object->SetI32(tags::kI32, 5), S_OK);
    // The change list is read directly here, so the test takes the database lock itself.
    DBGuardLock lock;
    const auto& modified = storage->ChangeList()->GetRecords(3);
    ASSERT_EQ(modified.size(), 1u);
    // The list hands out a more general type; the cast gives null if the entry is of another kind.
    auto* record = dynamic_cast<CvlsModifyObjectChange*>(modified.begin()->second);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetObjectID(), support::TestGuid(1));
    // Stops the test unless there is exactly one attribute, which makes the [0] accesses below
    // valid.
    ASSERT_EQ(record->GetCount(), 1u);
    EXPECT_EQ(record->GetIDs()[0], tags::kI32);
    // The record had no value of its own, so the old value is the class default 7.
    EXPECT_EQ(ValueText(record->GetOldValues()[0]), "i32:7");
    EXPECT_EQ(ValueText(record->GetNewValues()[0]), "i32:5");
}

TEST_F(ObjectWrites, RefusedByTheRecordRecordsNothing) {
    // A class default the object's own kit class does not define: readable,
    // but the record refuses the write.
    {
        DBGuardLock lock;
        int32_t v = 70;
        // The value is put on the derived class record, where objects of that class find it as
        // their default.
        ASSERT_TRUE(derivedClassRecord->setValue(tags::kDerivedOnly, 0x5A, &v));
    }
    // The record is built with the kit class of the base but carries the derived class GUID. Reads
    // therefore find the default 70, while the record has no such member to write to.
    auto object = Wrap(NewRecord(support::kBaseClass, 1, &support::kDerivedClassGuid));
    LONG v = 0;
    ASSERT_EQ(object->GetI32(tags::kDerivedOnly, &v), S_OK);
    EXPECT_EQ(v, 70);
    EXPECT_EQ(object->SetI32(tags::kDerivedOnly, 1), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_TRUE(Changes().empty());

    // A detached record (its add reverted) keeps its values and refuses writes.
    auto record = NewRecord(support::kBaseClass, 2);
    auto detached = Wrap(record);
    // Gives the record an own value of 3 before it is detached, to be read back at the end.
    ASSERT_EQ(detached->SetI32(tags::kI32, 3), S_OK);
    Changes();
    {
        DBGuardLock lock;
        // The record was added but not committed, so the revert takes it out of the database,
        // while the swizzler keeps the object itself in memory.
        db()->revert();
        ASSERT_TRUE(record->isDetached());
    }
    EXPECT_EQ(detached->SetI32(tags::kI32, 4), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(detached->SetString(tags::kString, u"x"), VLS_E_ATTRIBUTE_UNREADABLE);
    // SetGuid accepts a member that nobody holds, but it too must refuse once the record is
    // detached.
    EXPECT_EQ(detached->SetGuid(tags::kGuid, support::TestGuid(5)), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_TRUE(Changes().empty());
    // Reading goes on working, and 3 shows that none of the refused writes got through.
    EXPECT_EQ(detached->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, 3);
}

TEST_F(ObjectWrites, AFailingChangeEntryTakesTheWriteBack) {
    const GUID g = support::TestGuid(5);
    const std::vector<std::pair<const char*, std::function<HRESULT(IvlsObject*)>>> writes = {
        {"i32", [](IvlsObject* o) { return o->SetI32(tags::kI32, 1); }},
        {"u32", [](IvlsObject* o) { return o->SetU32(tags::kU32, 1); }},
        {"f64", [](IvlsObject* o) { return o->SetF64(tags::kF64, 1); }},
        {"string", [](IvlsObject* o) { return o->SetString(tags::kString, u"new"); }},
        {"guid", [g](IvlsObject* o) { return o->SetGuid(tags::kGuid, g); }},
    };
    // One object takes all five failing writes, so a write that was not taken back would still be
    // visible at the end.
    auto object = NewObject(support::kBaseClass, 1);
    // Own values first, so that the restored state is the one before.
    ASSERT_EQ(object->SetI32(tags::kI32, 41), S_OK);
    ASSERT_EQ(object->SetU32(tags::kU32, 42), S_OK);
    ASSERT_EQ(object->SetF64(tags::kF64, 4.5), S_OK);
    ASSERT_EQ(object->SetString(tags::kString, u"old"), S_OK);
    ASSERT_EQ(object->SetGuid(tags::kGuid, support::TestGuid(4)), S_OK);
    // Empties the list of the entries made by the setup writes; the check after the failures
    // expects none at all.
    Changes();
    // Stays in force until ClearFailures, so each of the five writes meets it, and each must
    // return this very code.
    storage->Fail("RecordAttributeChange", E_OUTOFMEMORY);
    for (auto& [name, write] : writes) EXPECT_EQ(write(object.get()), E_OUTOFMEMORY) << name;
    storage->ClearFailures();
    EXPECT_TRUE(Changes().empty());
    LONG i = 0;
    ULONG u = 0;
    double f = 0;
    GUID read = GUID_NULL;
    WCHAR* s = nullptr;
    EXPECT_EQ(object->GetI32(tags::kI32, &i), S_OK);
    EXPECT_EQ(object->GetU32(tags::kU32, &u), S_OK);
    EXPECT_EQ(object->GetF64(tags::kF64, &f), S_OK);
    EXPECT_EQ(object->GetGuid(tags::kGuid, &read), S_OK);
    EXPECT_EQ(object->GetString(tags::kString, &s), S_OK);
    // These are the values written during setup; the failing writes would have left 1, 1, 1,
    // \"new\" and TestGuid(5).
    EXPECT_EQ(i, 41);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(f, 4.5);
    EXPECT_EQ(read, support::TestGuid(4));
    EXPECT_EQ(Narrow(s), "old");
    vlsFreeString(s);
}

TEST_F(ObjectWrites, AFailingChangeEntryOverADefaultKeepsTheDefaultValue) {
    auto object = NewObject(support::kBaseClass, 1);
    // Uses a different error code from the test above, to show that the setter passes on whichever
    // code it gets.
    storage->Fail("RecordAttributeChange", VLS_E_DATABASE);
    EXPECT_EQ(object->SetI32(tags::kI32, 1), VLS_E_DATABASE);
    storage->ClearFailures();
    LONG v = 0;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
    // The object had no own value before the write, so after the failure a read has to give the
    // class default 7 again and not the refused 1.
    EXPECT_EQ(v, support::kDefaultI32);
}

}  // namespace
}  // namespace objtest
