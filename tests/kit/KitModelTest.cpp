// Resident model and persistence: values by type, round trip through the
// file, revert inside the same objects, ids, flags, the class hook.
#include "KitTestSupport.h"

using namespace kittest;

namespace {

// Gives each test an open database on a new file. The member order matters: path is built from
// dir, and db comes last so that it is destroyed first, while the schema and the directory still
// exist.
class KitModel : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    std::string path = dir.file("config3.vls");
    TNeoSwizzler<CNeoDatabase> db = NewDb();

    void SetUp() override { ASSERT_EQ(OpenDb(db.get(), path), 0); }

    // Closes, opens a fresh database object on the same file.
    void Reopen() {
        // The old object closes the file before the new one opens it. Records a test still holds
        // from the old object keep only their last values, so a check of the file must fetch the
        // record again with getObject.
        db->close(0);
        db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path), 0);
    }

    // The record has its id as soon as addObject returns, so tests may read getID before any
    // commit.
    TNeoSwizzler<CNeoPersist> Add(NeoClassID cls = kRoot) {
        auto r = NewRecord(cls);
        db->addObject(r.get(), true, 0);
        return r;
    }
};

// One row per value kind: how to write it and how to check it after a reopen.
struct ValueCase {
    const char* name;
    // ASSERT_* inside these functions returns from the function only; the test that called it runs
    // on after the failure.
    void (*write)(CNeoPersist* r, CNeoPersist* other);
    // Runs twice, on the resident record after the commit and on the one read back from the file,
    // so it may expect only what holds in both states.
    void (*check)(CNeoPersist* r, CNeoDatabase* db, NeoID otherId);
};

// The lambdas capture nothing, as they must to convert to plain function pointers. Each value
// therefore stands in both write and check, and the two have to be changed together.
const ValueCase kValueCases[] = {
    {"i32",
     [](CNeoPersist* r, CNeoPersist*) { int32_t v = -123456; ASSERT_TRUE(r->setValue(kI32, kNeoLongDataType, &v)); },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) { EXPECT_EQ(GetI32(r, kI32), -123456); }},
    {"u32",
     [](CNeoPersist* r, CNeoPersist*) { uint32_t v = 0xFFFFFFF0u; ASSERT_TRUE(r->setValue(kU32, kNeoULongDataType, &v)); },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         uint32_t v = 0;
         ASSERT_TRUE(r->getValue(kU32, kNeoULongDataType, &v));
         EXPECT_EQ(v, 0xFFFFFFF0u);
         // A read with the wrong data type is refused, not converted: as a signed number the same
         // bits would be -16.
         int32_t wrongType;
         EXPECT_FALSE(r->getValue(kU32, kNeoLongDataType, &wrongType));
     }},
    {"f64",
     [](CNeoPersist* r, CNeoPersist*) { double v = -2.5e300; ASSERT_TRUE(r->setValue(kF64, kNeoDoubleDataType, &v)); },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         // The value lies far outside the range of float, so any narrowing on the way would show.
         // Exact comparison is right because the same double has to come back.
         double v = 0;
         ASSERT_TRUE(r->getValue(kF64, kNeoDoubleDataType, &v));
         EXPECT_EQ(v, -2.5e300);
     }},
    {"string",
     [](CNeoPersist* r, CNeoPersist*) { SetStr(r, kStr, u"Gr\u00FC\u00DFe \U0001F600"); },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) { EXPECT_EQ(GetStr(r, kStr), u"Gr\u00FC\u00DFe \U0001F600"); }},
    {"empty string",
     [](CNeoPersist* r, CNeoPersist*) { SetStr(r, kStr, u""); },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         // An empty string is a held value: getValue succeeds with length 0, whereas it returns
         // false for a member that was never set.
         ENeoBlob b;
         ASSERT_TRUE(r->getValue(kStr, kNeoBlobUnicodeDataType, &b));
         EXPECT_EQ(b.getLength(), 0u);
     }},
    {"guid",
     [](CNeoPersist* r, CNeoPersist*) { GUID g = MakeGuid(42); ASSERT_TRUE(r->setValue(kGuid, kNeoGuidDataType, &g)); },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         GUID g{};
         ASSERT_TRUE(r->getValue(kGuid, kNeoGuidDataType, &g));
         EXPECT_EQ(g, MakeGuid(42));
     }},
    {"blob",
     [](CNeoPersist* r, CNeoPersist*) {
         ENeoBlob b;
         // The second byte is zero, so the length has to be given; treated as a C string the data
         // would end after one byte.
         b.createBlob("\x01\x00\x02\xFF", 4);
         ENeoBlob* p = &b;
         // For a blob setValue takes the address of a pointer to it. The local blob dies with this
         // lambda, so the later check also proves that the record keeps its own copy.
         ASSERT_TRUE(r->setValue(kBlob, kNeoBlobDataType, &p));
     },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         // Reading with this data type yields a pointer to the blob inside the record, so it must
         // not be freed here.
         ENeoBlob* own = nullptr;
         ASSERT_TRUE(r->getValue(kBlob, kNeoBlobDataType, &own));
         ASSERT_EQ(own->getLength(), 4u);
         EXPECT_EQ(std::memcmp(own->getBlob(), "\x01\x00\x02\xFF", 4), 0);
     }},
    {"empty blob",
     [](CNeoPersist* r, CNeoPersist*) {
         ENeoBlob b;
         ENeoBlob* p = &b;
         ASSERT_TRUE(r->setValue(kBlob, kNeoBlobDataType, &p));
     },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         ENeoBlob* own = nullptr;
         ASSERT_TRUE(r->getValue(kBlob, kNeoBlobDataType, &own));
         EXPECT_EQ(own->getLength(), 0u);
         // An empty blob is held like any other value, but has no buffer: callers must go by the
         // length before they touch the pointer.
         EXPECT_EQ(own->getBlob(), nullptr);
     }},
    {"reference",
     [](CNeoPersist* r, CNeoPersist* other) { ASSERT_TRUE(r->adopt(kRef, other)); },
     [](CNeoPersist* r, CNeoDatabase* db, NeoID otherId) {
         CNeoIDSwizzler sw;
         ASSERT_TRUE(r->getValue(kRef, kNeoIDSwizzlerDataType, &sw));
         EXPECT_EQ(sw.get(), otherId);
         // The reference has to resolve to the very object getObject returns, not to a second copy
         // of the record.
         EXPECT_EQ(sw.getIDSwizzlerObject(db), db->getObject(otherId));
         EXPECT_NE(sw.getObject(), nullptr);
     }},
    {"orphaned reference",
     [](CNeoPersist* r, CNeoPersist* other) {
         ASSERT_TRUE(r->adopt(kRef, other));
         ASSERT_TRUE(r->orphan(kRef, nullptr, false));
     },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         // Starts at 99 so that the 0 below can only come from getValue.
         CNeoIDSwizzler sw(99);
         ASSERT_TRUE(r->getValue(kRef, kNeoIDSwizzlerDataType, &sw)) << "an orphaned member stays held";
         EXPECT_EQ(sw.get(), 0);
         EXPECT_EQ(sw.getObject(), nullptr);
     }},
    {"flags",
     [](CNeoPersist* r, CNeoPersist*) {
         // The temporary mark is set after the flags and is masked out in the check, because it is
         // still there on the resident record but gone after the reopen.
         r->setFlags(kNeoFlagClass | 0x0001);
         r->setTemporary(true);
     },
     [](CNeoPersist* r, CNeoDatabase*, NeoID) {
         EXPECT_EQ(r->getFlags() & ~kNeoFlagTemporary, kNeoFlagClass | 0x0001);
     }},
};

class KitRoundTrip : public KitModel, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(KitRoundTrip, SurvivesCommitCloseReopen) {
    const ValueCase& c = GetParam();
    auto other = Add();
    // A derived record, so the values written through the root class's members also cover
    // inheritance.
    auto r = Add(kDerived);
    c.write(r.get(), other.get());
    // Both ids are needed after the handles are dropped below.
    NeoID id = r->getID(), otherId = other->getID();
    db->commit(0, true, 0);
    c.check(r.get(), db.get(), otherId);  // resident state after commit
    // With both handles gone, the second check can work only on what the new database object read
    // from the file.
    r = nullptr;
    other = nullptr;
    Reopen();
    CNeoPersist* back = db->getObject(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getClassID(), kDerived);
    c.check(back, db.get(), otherId);
}

INSTANTIATE_TEST_SUITE_P(Values, KitRoundTrip, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // Test names may hold only letters, digits and underscores, so "empty
                             // string" becomes "empty_string".
                             for (auto& ch : n) if (ch == ' ') ch = '_';
                             return n;
                         });

TEST_F(KitModel, DanglingReferenceStaysDanglingAfterReopen) {
    // The target is added before the record, so rid is the highest id given out when the target is
    // removed.
    auto target = Add();
    auto r = Add();
    ASSERT_TRUE(r->adopt(kRef, target.get()));
    NeoID tid = target->getID(), rid = r->getID();
    db->commit();
    db->removeObject(target.get(), true);
    db->commit();
    Reopen();
    auto fresh = Add();
    // If the new record took over the target's id, the dangling reference would suddenly point to
    // it. Being above rid rules that out.
    EXPECT_GT(fresh->getID(), rid) << "ids are never reused";
    CNeoIDSwizzler sw;
    ASSERT_TRUE(db->getObject(rid)->getValue(kRef, kNeoIDSwizzlerDataType, &sw));
    // The reference keeps the stored id although it no longer resolves, so a caller has to test
    // the object and not the id.
    EXPECT_EQ(sw.get(), tid);
    EXPECT_EQ(sw.getIDSwizzlerObject(db.get()), nullptr);
}

// A forgotten member is no longer held: not in the resident record, not
// after a commit and reopen, and a revert brings back what was committed.
// What the last commit held is answered beside the resident state.
TEST_F(KitModel, ForgottenMemberIsNoLongerHeld) {
    auto target = Add();
    auto r = Add();
    SetI32(r.get(), kI32, 7);
    EXPECT_FALSE(r->heldAtCommit(kI32)) << "no commit wrote the record";
    ASSERT_TRUE(r->adopt(kRef, target.get()));
    db->commit();
    EXPECT_TRUE(r->heldAtCommit(kRef));
    SetI32(r.get(), kI32, 8);  // changed since: answered from the committed state
    EXPECT_TRUE(r->heldAtCommit(kRef));
    EXPECT_FALSE(r->heldAtCommit(kU32));
    EXPECT_TRUE(r->forget(kRef));
    EXPECT_FALSE(r->holds(kRef));
    EXPECT_TRUE(r->heldAtCommit(kRef));
    EXPECT_TRUE(r->forget(kRef)) << "forgetting what is not held changes nothing";
    // The record's own guid cannot be forgotten, unlike an ordinary member, where even one that is
    // not held gives true.
    EXPECT_FALSE(r->forget(kNeoOwnGuidTag));
    // Brings back kRef and also sets kI32 from 8 to the committed 7, so the forget that follows
    // starts from the committed state.
    ASSERT_TRUE(r->revert(db.get()));
    EXPECT_TRUE(r->holds(kRef));
    ASSERT_TRUE(r->forget(kI32));
    const NeoID id = r->getID();
    db->commit();
    r = nullptr;
    target = nullptr;
    Reopen();
    CNeoPersist* back = db->getObject(id);
    ASSERT_NE(back, nullptr);
    // Only the forgotten member is missing from the file; the commit wrote the rest of the record
    // as before.
    EXPECT_FALSE(back->holds(kI32));
    EXPECT_TRUE(back->holds(kRef));
}

TEST_F(KitModel, RecordsAndSwizzlersOutliveTheirDatabase) {
    auto target = Add();
    auto r = Add();
    ASSERT_TRUE(r->adopt(kRef, target.get()));
    SetI32(r.get(), kI32, 3);
    db->commit();
    CNeoIDSwizzler sw;
    ASSERT_TRUE(r->getValue(kRef, kNeoIDSwizzlerDataType, &sw));
    // Resolves the reference while the target can still be found, so that the checks below meet a
    // swizzler already used before the close.
    sw.getObject();
    // Drops the test's own hold on the target, which would otherwise keep that record alive past
    // the close.
    target = nullptr;
    db->close(0);
    db = nullptr;  // the swizzler keeps the closed database object alive
    EXPECT_TRUE(r->isDetached());
    EXPECT_EQ(GetI32(r.get(), kI32), 3) << "last values stay readable";
    int32_t v = 4;
    // Reading goes on after the close, but writing is refused, since a detached record has no
    // database left to store the change.
    EXPECT_FALSE(r->setValue(kI32, kNeoLongDataType, &v));
    EXPECT_EQ(sw.getIDSwizzlerObject(nullptr), nullptr) << "the target is gone with the close";
    sw.clear();
    EXPECT_EQ(sw.getIDSwizzlerObject(nullptr), nullptr);
    db = NewDb();  // for TearDown symmetry
}

TEST_F(KitModel, ClassTableKeepsDeepSelectionsWithoutMetaclasses) {
    Add(kDerived);
    db->commit();
    db->close(0);
    // No metaclasses registered in this scope beyond the fixture's; drop them.
    {
        TNeoSwizzler<CNeoDatabase> other = NewDb();
    }
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_TRUE(db->isDerived(kDerived, kRoot));
    EXPECT_EQ(db->className(kDerived), "Derived");
}

TEST_F(KitModel, SetValueRefusesWhatTheClassDoesNotDefine) {
    // This record is never added to a database: the checks on members and types need only its
    // class.
    auto r = NewRecord(kRoot);
    int32_t v = 1;
    EXPECT_FALSE(r->setValue(kDerivedOnly, kNeoLongDataType, &v)) << "member of a subclass";
    EXPECT_FALSE(r->setValue(kI32, kNeoULongDataType, &v)) << "wrong data type";
    EXPECT_FALSE(r->setValue(kNeoIDTag, kNeoLongDataType, &v)) << "the id is read-only";
    EXPECT_TRUE(r->setValue(kI32, kNeoLongDataType, &v));
    auto d = NewRecord(kDerived);
    EXPECT_TRUE(d->setValue(kDerivedOnly, kNeoLongDataType, &v));
    EXPECT_TRUE(d->setValue(kI32, kNeoLongDataType, &v)) << "inherited member";
    EXPECT_EQ(d->getTagDataType(kRefArray), 0xE2C0);
    // A tag the class does not define gives data type 0, not an error.
    EXPECT_EQ(d->getTagDataType(0x12345678), 0);
}

TEST_F(KitModel, SparseHoldingAndTheIdMember) {
    auto r = Add();
    int32_t v;
    EXPECT_FALSE(r->getValue(kI32, kNeoLongDataType, &v)) << "a new record holds nothing";
    // The id is read like a member although no setValue ever stored it.
    ASSERT_TRUE(r->getValue(kNeoIDTag, kNeoLongDataType, &v));
    EXPECT_EQ(v, r->getID());
    EXPECT_GT(r->getID(), 0);
}

TEST_F(KitModel, RevertRestoresInsideTheSameObjects) {
    auto r = Add();
    SetI32(r.get(), kI32, 1);
    SetStr(r.get(), kStr, u"committed");
    ENeoBlob b;
    b.createBlob("abc", 3);
    ENeoBlob* p = &b;
    ASSERT_TRUE(r->setValue(kBlob, kNeoBlobDataType, &p));
    db->commit();
    // Taken after the commit and kept across the revert below, to show that a caller's pointer to
    // the blob stays usable.
    ENeoBlob* own = nullptr;
    ASSERT_TRUE(r->getValue(kBlob, kNeoBlobDataType, &own));

    SetI32(r.get(), kI32, 2);
    SetStr(r.get(), kStr, u"changed");
    // The blob is changed through its own pointer and not through setValue, so revert has to
    // restore changes that never passed the record's setter.
    own->freeBlob();
    own->createBlob("xyzxyz", 6);
    GUID g = MakeGuid(5);
    // First set after the commit, so revert has to remove this member and not restore an older
    // value.
    ASSERT_TRUE(r->setValue(kGuid, kNeoGuidDataType, &g));
    auto added = Add();
    NeoID addedId = added->getID();
    EXPECT_TRUE(db->isDirty());

    db->revert(1, 0);
    EXPECT_FALSE(db->isDirty());
    EXPECT_EQ(GetI32(r.get(), kI32), 1);
    EXPECT_EQ(GetStr(r.get(), kStr), u"committed");
    ENeoBlob* again = nullptr;
    ASSERT_TRUE(r->getValue(kBlob, kNeoBlobDataType, &again));
    EXPECT_EQ(again, own) << "the own blob keeps its address over a revert";
    ASSERT_EQ(own->getLength(), 3u);
    EXPECT_EQ(std::memcmp(own->getBlob(), "abc", 3), 0);
    EXPECT_FALSE(r->getValue(kGuid, kNeoGuidDataType, &g)) << "a member added since the commit is no longer held";
    EXPECT_EQ(db->getObject(r->getID()), r.get());

    // The record added since the commit is detached and read-only.
    EXPECT_TRUE(added->isDetached());
    EXPECT_EQ(db->getObject(addedId), nullptr);
    int32_t v = 5;
    EXPECT_FALSE(added->setValue(kI32, kNeoLongDataType, &v));
    // A detached record cannot be put back; its data would have to go into a new one.
    EXPECT_THROW(db->addObject(added.get()), NeoError);
    auto next = Add();
    EXPECT_GT(next->getID(), addedId) << "ids of reverted adds are skipped";
}

TEST_F(KitModel, RevertBringsRemovedRecordsBack) {
    auto r = Add();
    SetI32(r.get(), kI32, 7);
    db->commit();
    SetI32(r.get(), kI32, 8);
    db->removeObject(r.get(), true);
    db->removeObject(r.get(), true);  // a second removal does nothing
    EXPECT_EQ(db->getObject(r->getID()), nullptr);
    int32_t v = 9;
    // The removal is not committed yet, but writing is refused from the moment of the call.
    EXPECT_FALSE(r->setValue(kI32, kNeoLongDataType, &v));
    EXPECT_EQ(GetI32(r.get(), kI32), 8) << "a removed record keeps its last values";
    // Undoes the removal and the change before it together: the value goes from 8 back to 7, not
    // to what it was when the record was removed.
    db->revert();
    EXPECT_EQ(db->getObject(r->getID()), r.get());
    EXPECT_EQ(GetI32(r.get(), kI32), 7);
    EXPECT_TRUE(r->setValue(kI32, kNeoLongDataType, &v));
}

TEST_F(KitModel, RemovalIsFinalAtCommitAndOwnBlobRefusesChangesThen) {
    auto r = Add();
    ENeoBlob b;
    b.createBlob("a", 1);
    ENeoBlob* p = &b;
    ASSERT_TRUE(r->setValue(kBlob, kNeoBlobDataType, &p));
    db->commit();
    ENeoBlob* own = nullptr;
    ASSERT_TRUE(r->getValue(kBlob, kNeoBlobDataType, &own));
    NeoID id = r->getID();
    db->removeObject(r.get());
    db->commit();
    // The commit made the removal part of the committed state, so this revert has nothing to bring
    // back.
    db->revert();
    EXPECT_EQ(db->getObject(id), nullptr);
    // The pointer is still valid because r holds the record. The refused call throws before it
    // touches the data, so the length stays 1.
    EXPECT_THROW(own->createBlob("b", 1), NeoError);
    EXPECT_EQ(own->getLength(), 1u);
    Reopen();
    EXPECT_EQ(db->getObject(id), nullptr);
    EXPECT_EQ(db->getRecordCount(), 0u);
}

TEST_F(KitModel, SingleRecordRevert) {
    auto a = Add();
    auto b = Add();
    SetI32(a.get(), kI32, 1);
    SetI32(b.get(), kI32, 1);
    db->commit();
    SetI32(a.get(), kI32, 2);
    SetI32(b.get(), kI32, 2);
    // Only a goes back to 1. The change to b stays pending and the commit below writes it as 2.
    EXPECT_TRUE(a->revert(db.get()));
    EXPECT_EQ(GetI32(a.get(), kI32), 1);
    db->commit();
    Reopen();
    // a and b still belong to the closed database object; they serve here only for their ids.
    EXPECT_EQ(GetI32(db->getObject(a->getID()), kI32), 1);
    EXPECT_EQ(GetI32(db->getObject(b->getID()), kI32), 2);
    auto fresh = NewRecord(kRoot);
    EXPECT_FALSE(fresh->revert(db.get())) << "an unstored record has no committed state";
}

TEST_F(KitModel, TemporaryMarkStaysInMemory) {
    auto r = Add();
    r->setTemporary(true);
    db->commit();
    EXPECT_TRUE(r->isTemporary());
    db->revert();
    EXPECT_TRUE(r->isTemporary()) << "commit and revert leave the mark alone";
    r->setFlags(0);
    EXPECT_TRUE(r->isTemporary()) << "setFlags keeps the mark";
    NeoID id = r->getID();
    r = nullptr;
    Reopen();
    // The mark was set before the commit, yet the record read from the file lacks it: it is never
    // stored.
    EXPECT_FALSE(db->getObject(id)->isTemporary());
}

TEST_F(KitModel, SetDirtyMarksAndCommitClears) {
    EXPECT_FALSE(db->isDirty());
    // No record has changed: the mark alone makes the database dirty, and a commit with nothing
    // else to write still clears it.
    db->setDirty(2, 0);
    EXPECT_TRUE(db->isDirty());
    db->commit(0, true, 0);
    EXPECT_FALSE(db->isDirty());
}

TEST_F(KitModel, UserFormatRecordedAndReadBack) {
    db->setUserFormat(0x01020304);
    db->commit();
    // Reads the file directly, so the check does not rest on what the database object remembers.
    EXPECT_EQ(ReadWord0(path), 0x01020304u);
    Reopen();
    EXPECT_EQ(db->getUserFormat(), 0x01020304u) << "read back from the file";
    db->close(0);
    db = NewDb();
    // The file still holds 0x01020304 at this point. A format set before the open wins over it and
    // is written without a commit.
    db->setUserFormat(7);
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(ReadWord0(path), 7u) << "a format set before open is recorded at open";
}

// ---- the unknown-class hook ----------------------------------------------------

struct HookLog {
    int calls = 0;
    NeoClassID last = 0;
    uint32_t answer = 0;
};

// Counts only requests for a missing metaclass; for these param points to the class id. Other
// codes get 1 and leave the log untouched. The context must be a live HookLog, as it is cast
// unchecked.
uint32_t Hook(uint32_t code, const CNeoDatabase*, void* param, void* context) {
    auto* log = static_cast<HookLog*>(context);
    if (code != kNeoNotifyNeedMeta) return 1;
    ++log->calls;
    log->last = *static_cast<NeoClassID*>(param);
    return log->answer;
}

TEST_F(KitModel, UnknownClassNotifiesOnceAndStaysReadable) {
    // Store a record of a class that exists only while it is written.
    NeoID id;
    {
        // The metaclass lives only as long as this swizzler. At the end of the block it is gone,
        // while the record stays in the file.
        CNeoMetaSwizzler temp;
        CNeoMember* m = CNeoMember::GetByDataType(0x5AC0, 0, kI32, "I32");
        temp.setObject2(new CNeoMetaClassBase(kUnregistered, kNeoRootSuper, "Gone", CNeoRecordMember::JoinMembers(m, nullptr)));
        auto r = Add(kUnregistered);
        SetI32(r.get(), kI32, 11);
        id = r->getID();
        db->commit();
        db->close(0);
    }
    // The database object made below keeps the hook and this pointer. The Reopen at the end
    // replaces that object before log goes out of scope.
    HookLog log;
    CNeoEnvironment::FEnvironment.fNotify = Hook;
    CNeoEnvironment::FEnvironment.fNotifyContext = &log;
    db = NewDb();
    // Cleared as soon as the object exists, so the call counted below can only come through the
    // hook it captured.
    CNeoEnvironment::FEnvironment.fNotify = nullptr;
    CNeoEnvironment::FEnvironment.fNotifyContext = nullptr;
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    CNeoPersist* r = db->getObject(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetI32(r, kI32), 11) << "stored values describe themselves";
    int32_t v = 12;
    // Reading needs no metaclass, but writing does: without one there is no member to check the
    // type against.
    EXPECT_FALSE(r->setValue(kI32, kNeoLongDataType, &v));
    EXPECT_EQ(r->getMetaClass(nullptr), nullptr);
    EXPECT_EQ(log.calls, 1) << "one notification per class, captured by the database object";
    EXPECT_EQ(log.last, kUnregistered);
    TNeoSwizzler<CNeoPersist> none;
    // Without a metaclass no new record of the class can be made; the call returns false and
    // leaves the swizzler empty.
    EXPECT_FALSE(CNeoPersistBase::GetByClassID(none, kUnregistered, db.get()));
    EXPECT_FALSE(none);
    db->commit();  // written back unchanged
    Reopen();
    EXPECT_EQ(GetI32(db->getObject(id), kI32), 11);
}

TEST(KitMeta, GetMetaClassAsksTheEnvironmentOnce) {
    HookLog log;
    CNeoEnvironment::FEnvironment.fNotify = Hook;
    CNeoEnvironment::FEnvironment.fNotifyContext = &log;
    EXPECT_EQ(CNeoMetaClassBase::GetMetaClass(4711), nullptr);
    // The first failed lookup is remembered, so asking again does not call the hook a second time.
    EXPECT_EQ(CNeoMetaClassBase::GetMetaClass(4711), nullptr);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, 4711);
    CNeoMetaSwizzler meta;
    meta.setObject2(new CNeoMetaClassBase(4711, kNeoRootSuper, "Late", nullptr));
    // The remembered failure must not hide a class that is registered later.
    EXPECT_EQ(CNeoMetaClassBase::GetMetaClass(4711), meta.get());
    EXPECT_EQ(CNeoMetaClassBase::FindByID(4712), nullptr) << "FindByID never notifies";
    EXPECT_EQ(log.calls, 1);
    // The environment is shared by all tests in the process and must not keep a pointer to this
    // local log.
    CNeoEnvironment::FEnvironment.fNotify = nullptr;
    CNeoEnvironment::FEnvironment.fNotifyContext = nullptr;
}

TEST(KitMeta, ChainResolvesLazilyAndUnregisterKeepsNewerEntry) {
    // Derived first, base later: the chain is complete once the base is there.
    CNeoMetaSwizzler derived, base;
    derived.setObject2(new CNeoMetaClassBase(501, 500, "D",
                                             CNeoRecordMember::JoinMembers(CNeoMember::GetByDataType(0x5AC0, 0, 2, "d"), nullptr)));
    // Asking now builds the chain without the base. That result must not stick, or the lookup
    // after the base's registration would fail too.
    EXPECT_EQ(derived->getMember(1), nullptr);
    base.setObject2(new CNeoMetaClassBase(500, kNeoRootSuper, "B",
                                          CNeoRecordMember::JoinMembers(CNeoMember::GetByDataType(0x5AC0, 0, 1, "b"), nullptr)));
    ASSERT_NE(derived->getMember(1), nullptr);
    CNeoMember* first = derived->getMembers()->getFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->getName(), "b") << "inherited members come first";
    ASSERT_NE(first->getNext(), nullptr);
    EXPECT_STREQ(first->getNext()->getName(), "d");
    EXPECT_TRUE(derived->isDerivedFrom(500));
    EXPECT_EQ(derived->getSuper(0), base.get());

    CNeoMetaSwizzler replacement;
    // A second metaclass with id 500 takes over the entry, although the first one is still alive.
    replacement.setObject2(new CNeoMetaClassBase(500, kNeoRootSuper, "B2", nullptr));
    CNeoMetaClassBase::Unregister(base.get());  // no longer the entry: nothing happens
    EXPECT_EQ(CNeoMetaClassBase::FindByID(500), replacement.get());
    replacement = nullptr;
    // The older metaclass still exists in base, but it does not return to the table when the newer
    // one goes.
    EXPECT_EQ(CNeoMetaClassBase::FindByID(500), nullptr);
}

}  // namespace

namespace {

TEST(KitText, ConcatCompareAndCountedStrings) {
    uint32_t bytes = 99;
    // Lengths are in bytes without the terminator: 4 for two characters plus 6 for three gives 10.
    const char16_t* joined = NeoConcatUnicode(u"ab", 4, u"cde", 6, bytes);
    EXPECT_EQ(bytes, 10u);
    EXPECT_EQ(std::u16string(joined), u"abcde");
    // A null part is allowed when its length is 0.
    joined = NeoConcatUnicode(u"x", 2, nullptr, 0, bytes);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(joined[1], u'\0') << "zero-terminated";
    EXPECT_EQ(kNeoEmptyUnicode[0], u'\0');

    struct Cmp {
        std::u16string a, b;
        int sign;
    };
    // Here lengths count characters, not bytes. "ABC" before "abc" shows that case matters, and
    // 0xFFFF after "a" shows that units compare as unsigned, as a signed 16-bit value would be -1.
    for (const Cmp& c : {Cmp{u"abc", u"abc", 0}, Cmp{u"abc", u"abd", -1}, Cmp{u"abc", u"ab", 1},
                         Cmp{u"ABC", u"abc", -1}, Cmp{u"", u"", 0}, Cmp{u"\uFFFF", u"a", 1}}) {
        int32_t r = CNeoUnicode::CompareStrings(c.a.data(), c.a.size(), c.b.data(), c.b.size());
        // Reduces the result to its sign, for example -5 to 0 - 1 = -1, since the size of the
        // difference is not fixed.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }

    // No 255-byte limit: a long path arrives whole.
    std::string longPath(600, 'p');
    CNeoString s;
    CNeoString::ConcatStrings(s, 0, longPath.c_str(), longPath.size());
    EXPECT_EQ(s.length(), 600u);
}

TEST(KitText, FileNameIsWidenedFromUtf8) {
    Schema schema;
    TempDir dir;
    // The emoji takes four bytes in UTF-8 and a surrogate pair in UTF-16, so widening byte by byte
    // would not give the expected name.
    std::string path = dir.file("caf\xC3\xA9-\xF0\x9F\x98\x80.vls");
    auto db = NewDb();
    char16_t name[256];
    // The buffer is uninitialised, so the call has to write the terminator even when there is no
    // name.
    db->getFileName(name, 256);
    EXPECT_EQ(name[0], u'\0') << "no file yet";
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    db->getFileName(name, 256);
    std::u16string n(name);
    // Searched for and not compared whole, as the result may begin with the directory.
    EXPECT_NE(n.find(u"caf\u00E9-\U0001F600.vls"), std::u16string::npos);
    char16_t tiny[4];
    // The size counts char16_t units and includes the terminator, which leaves room for three
    // units of the name.
    db->getFileName(tiny, 4);
    EXPECT_EQ(tiny[3], u'\0') << "cut to the buffer, always terminated";
}

}  // namespace
