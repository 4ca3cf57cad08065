// The enumerators over kit iterators: the listable-record filter, the batch
// protocol, Skip, SkipReverse, Reset, clones and the external enumerator.
#include "EnumTestSupport.h"

namespace objtest {
namespace {

// Puts ID and object enumerators on top of a kit iterator and compares the record numbers they
// yield with fixed lists. Besides the four records made here, an unrestricted iterator passes the
// root, base and derived class records, seven in all. The listing filter hides class records in
// object mode, while Skip and the count query still count them. IDs and Objects build the
// enumerators, Drain reads one to its end and Numbers turns a batch into record numbers. Calls on
// an enumerator move its position, so the order of the expectations within a test matters.
class QueryEnumerator : public EnumFixture {
protected:
    // Records 1-3 of TestBase, 4 of TestDerived (class records come first).
    void SetUp() override {
        EnumFixture::SetUp();
        for (uint32_t n = 1; n <= 3; ++n) records.push_back(NewRecord(support::kBaseClass, n));
        records.push_back(NewRecord(support::kDerivedClass, 4));
    }
    // Record number n sits at index n - 1, so records[1] is record 2.
    std::vector<TNeoSwizzler<CNeoPersist>> records;
};

// One mark per record lets each list show what a single mark does. Class mode keeps the true class
// records and record 2, which has only the flag; object mode keeps the unmarked record 1.
TEST_F(QueryEnumerator, FilterTable) {
    // Record 1 stays plain; 2 gets the class flag, 3 the new flag, 4 the
    // temporary mark.
    SetFlags(records[1], kClassRecordFlag);
    SetFlags(records[2], kNewRecordFlag);
    SetTemporary(records[3]);
    const uint32_t root = support::kConfiguredClassGuid.Data1, base = support::kBaseClassGuid.Data1,
                   derived = support::kDerivedClassGuid.Data1;
    EXPECT_EQ(Drain(IDs(Iterator(), true).get()), (std::vector<uint32_t>{root, base, derived, 2}))
        << "class mode: class records only";
    EXPECT_EQ(Drain(IDs(Iterator(), false).get()), (std::vector<uint32_t>{1}))
        << "object mode drops 0x100, 0x80 and 0x2000";
    EXPECT_EQ(Drain(Objects(Iterator()).get()), (std::vector<uint32_t>{1}));
    // A temporary class record is not listed in class mode either.
    SetTemporary(records[1]);
    // Record 2 now carries both marks, and the temporary one decides.
    EXPECT_EQ(Drain(IDs(Iterator(), true).get()), (std::vector<uint32_t>{root, base, derived}));
}

TEST_F(QueryEnumerator, QueryWithoutSubclassesDropsDerivedRecords) {
    // Both queries name the same class and differ only in the subclass flag.
    Ref<CvlsNeoQuery> flat(new CvlsNeoQuery(support::kBaseClass, false, vlsQueryAnd));
    Ref<CvlsNeoQuery> deep(new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd));
    // The kit iterator is over the deep selection: the enumerator's filter
    // alone drops record 4.
    EXPECT_EQ(Drain(IDs(Iterator(*deep), false, flat.get()).get()), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(Drain(Objects(Iterator(*deep), flat.get()).get()), (std::vector<uint32_t>{1, 2, 3}));
    // With the deep query as filter over the same selection, record 4 comes back, so its absence
    // above is due to the filter's subclass flag.
    EXPECT_EQ(Drain(IDs(Iterator(*deep), false, deep.get()).get()), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(QueryEnumerator, IDBatchProtocol) {
    auto e = IDs(Iterator());
    GUID ids[8] = {};
    ULONG n = 99;
    // A request for zero items asks how many records lie ahead and accepts a null array. Starting
    // n at 99 shows that the call writes it. Seven is three class records plus four objects,
    // though Next will hand out only the four.
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 7u) << "the kit's count: class records included, from the position on";
    // Both refused calls must leave the position alone: the batch after them still starts at
    // record 1.
    EXPECT_EQ(e->Next(1, ids, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(3, nullptr, &n), E_POINTER);
    EXPECT_EQ(e->Next(2, ids, &n), S_OK);
    EXPECT_EQ(Numbers(ids, n), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    // Reaching record 1 also passed the class records, so only 3 and 4 remain to be counted.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(e->Next(4, ids, &n), S_FALSE) << "partial";
    EXPECT_EQ(Numbers(ids, n), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(e->Next(4, ids, &n), S_FALSE) << "at the end";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    // A batch filled to its last slot is S_OK even with nothing left behind it; S_FALSE means
    // fewer items than asked for.
    EXPECT_EQ(e->Next(4, ids, &n), S_OK) << "exact";
    EXPECT_EQ(Numbers(ids, n), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(QueryEnumerator, ObjectBatchProtocol) {
    auto e = Objects(Iterator());
    IvlsObject* objects[8] = {};
    ULONG n = 99;
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(e->Next(1, objects, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(3, nullptr, &n), E_POINTER);
    // Batches of three split the four objects unevenly: the first is full, the second holds record
    // 4 alone and so gives S_FALSE.
    EXPECT_EQ(e->Next(3, objects, &n), S_OK);
    EXPECT_EQ(Numbers(objects, n), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(e->Next(3, objects, &n), S_FALSE);
    EXPECT_EQ(Numbers(objects, n), (std::vector<uint32_t>{4}));
    EXPECT_EQ(e->Next(4, objects, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(objects[0], nullptr);
}

// A record that passes the filter but has no GUID to report ends the batch early, and the position
// stays on it. Repeating Next therefore gives nothing more, even though 3 and 4 lie behind it.
TEST_F(QueryEnumerator, RecordWithoutOwnGuidStallsUntilResetOrSkip) {
    // 1, a record without own GUID, 3, 4.
    {
        DBGuardLock lock;
        // The records from SetUp go first, so that the bare one can take second place in the
        // iteration.
        for (auto& r : records) db()->removeObject(r.get());
        records.clear();
        records.push_back(support::MakeObjectRecord(db(), support::kBaseClass, support::TestGuid(1),
                                                    support::kBaseClassGuid));
        TNeoSwizzler<CNeoPersist> bare;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(bare, support::kBaseClass, db()));
        db()->addObject(bare.get());
        // Clears the class and new bits, which object mode filters out. With either one set the
        // record would be passed over and could not stall the batch.
        bare->setFlags(static_cast<uint16_t>(bare->getFlags() & ~0x0180));
        records.push_back(bare);
        records.push_back(support::MakeObjectRecord(db(), support::kBaseClass, support::TestGuid(3),
                                                    support::kBaseClassGuid));
        records.push_back(support::MakeObjectRecord(db(), support::kDerivedClass, support::TestGuid(4),
                                                    support::kDerivedClassGuid));
    }
    auto e = IDs(Iterator());
    GUID ids[4] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(4, ids, &n), S_FALSE);
    EXPECT_EQ(Numbers(ids, n), (std::vector<uint32_t>{1}));
    EXPECT_EQ(e->Next(1, ids, &n), S_FALSE) << "still on the record without GUID";
    EXPECT_EQ(n, 0u);
    // Skip counts records without needing their GUIDs, so a single step gets past the stall.
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(Drain(e.get()), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(e->Reset(), S_OK);
    // Reset returns to the start, so the same record stops the batch again after record 1.
    EXPECT_EQ(e->Next(4, ids, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
}

TEST_F(QueryEnumerator, SkipCountsFilteredRecords) {
    auto ids = IDs(Iterator());
    EXPECT_EQ(ids->Skip(3), S_OK) << "the three class records";
    EXPECT_EQ(Drain(ids.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    ids->Reset();
    // Skip moves in kit records, not listed ones: five steps pass the three class records and
    // objects 1 and 2.
    EXPECT_EQ(ids->Skip(5), S_OK);
    EXPECT_EQ(Drain(ids.get()), (std::vector<uint32_t>{3, 4}));
    ids->Reset();
    EXPECT_EQ(ids->Skip(7), S_OK) << "exactly what is ahead";
    EXPECT_EQ(ids->Skip(1), E_FAIL) << "nothing ahead";
    // The largest count must fail as well, not wrap round to a position inside the range.
    EXPECT_EQ(ids->Skip(0xFFFFFFFF), E_FAIL);

    auto objects = Objects(Iterator());
    // SkipReverse stops at the start instead of failing. The Skip(6) that follows proves the
    // position did not move: it passes three class records and objects 1 to 3, leaving 4.
    EXPECT_EQ(objects->SkipReverse(3), S_OK) << "at the start";
    EXPECT_EQ(objects->Skip(6), S_OK);
    EXPECT_EQ(Drain(objects.get()), (std::vector<uint32_t>{4}));
    // Drain left the position behind record 4, so two steps back reach record 3.
    EXPECT_EQ(objects->SkipReverse(2), S_OK);
    EXPECT_EQ(Drain(objects.get()), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(objects->SkipReverse(0xFFFFFFFF), S_OK);
    EXPECT_EQ(Drain(objects.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// The two kinds of clone differ: an ID clone gets a position of its own, an object clone shares
// the position of its source.
TEST_F(QueryEnumerator, Clones) {
    auto ids = IDs(Iterator());
    GUID g;
    ULONG n = 0;
    ASSERT_EQ(ids->Next(1, &g, &n), S_OK);
    Ref<IvlsEnumID> idClone;
    EXPECT_EQ(ids->Clone(nullptr), E_POINTER);
    ASSERT_EQ(ids->Clone(idClone.out()), S_OK);
    EXPECT_EQ(Drain(idClone.get()), (std::vector<uint32_t>{2, 3, 4})) << "from the same position";
    EXPECT_EQ(Drain(ids.get()), (std::vector<uint32_t>{2, 3, 4})) << "independently";

    auto objects = Objects(Iterator());
    IvlsObject* o = nullptr;
    ASSERT_EQ(objects->Next(1, &o, &n), S_OK);
    o->Release();
    Ref<IvlsEnumObject> objectClone;
    EXPECT_EQ(objects->Clone(nullptr), E_POINTER);
    ASSERT_EQ(objects->Clone(objectClone.out()), S_OK);
    // The original took record 1, the clone takes 2, and the original then goes on with 3.
    ASSERT_EQ(objectClone->Next(1, &o, &n), S_OK);
    EXPECT_EQ(Numbers(&o, 1), std::vector<uint32_t>{2});
    EXPECT_EQ(Drain(objects.get()), (std::vector<uint32_t>{3, 4})) << "one shared position";
    objectClone->Reset();
    EXPECT_EQ(Drain(objects.get()), (std::vector<uint32_t>{1, 2, 3, 4})) << "Reset on the clone moves both";
}

TEST_F(QueryEnumerator, Interfaces) {
    auto ids = IDs(Iterator());
    // The CLSID is answered like an interface ID, with the same pointer. A null entry stands for
    // an interface the enumerator refuses.
    CheckQueryTable(ids.get(), {{"IUnknown", IID_IUnknown, static_cast<IvlsEnumID*>(ids.get())},
                                {"IvlsEnumID", IID_IvlsEnumID, static_cast<IvlsEnumID*>(ids.get())},
                                {"CLSID_vlsNeoEnumID", CLSID_vlsNeoEnumID, static_cast<IvlsEnumID*>(ids.get())},
                                {"IvlsEnumObject", IID_IvlsEnumObject, nullptr}});
    auto objects = Objects(Iterator());
    void* self = static_cast<IvlsEnumObjectBiDirectional*>(objects.get());
    CheckQueryTable(objects.get(), {{"IUnknown", IID_IUnknown, self},
                                    {"IvlsEnumObject", IID_IvlsEnumObject, self},
                                    {"IvlsEnumObjectBiDirectional", IID_IvlsEnumObjectBiDirectional, self},
                                    {"CLSID_vlsNeoEnumObject", CLSID_vlsNeoEnumObject, self},
                                    {"IvlsEnumID", IID_IvlsEnumID, nullptr}});
}

TEST_F(QueryEnumerator, HoldsOwnerQueryAndIterator) {
    // Held by raw pointer, because the test gives back the creator's reference by hand and checks
    // the count that Release returns.
    auto* query = new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd);
    const uint32_t ownerBefore = storage->StorageFace()->refCount();
    auto e = IDs(Iterator(*query), false, query);
    auto o = Objects(Iterator(*query), query);
    // Three is the creator's reference plus one for each enumerator; the iterators add none. The
    // storage face likewise gains one per enumerator.
    EXPECT_EQ(query->RefCount(), 3);
    EXPECT_EQ(storage->StorageFace()->refCount(), ownerBefore + 2);
    EXPECT_EQ(query->Release(), 2u) << "the enumerators outlive the caller's query";
    EXPECT_EQ(Drain(e.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(Drain(o.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    // The enumerators hold the last two references, so query must not be used from here on.
    e.reset();
    o.reset();
    EXPECT_EQ(storage->StorageFace()->refCount(), ownerBefore);
}

TEST_F(QueryEnumerator, UncommittedWritesAreSeen) {
    auto extra = NewRecord(support::kBaseClass, 9);
    // The term is set up before any record is given the value 5, and the iterator is made after
    // the write. Nothing is committed in between, so finding record 9 shows that the pending value
    // is read.
    Ref<CvlsNeoQuery> q(new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd));
    ASSERT_EQ(q->AddI32Term(tags::kI32, 5), S_OK);
    {
        DBGuardLock lock;
        const LONG five = 5;
        ASSERT_TRUE(extra->setValue(tags::kI32, kI32DataType, &five));
    }
    EXPECT_EQ(Drain(IDs(Iterator(*q), false, q.get()).get()), (std::vector<uint32_t>{9}));
}

// ---- The external enumerator ----------------------------------------------------------------------

TEST_F(QueryEnumerator, ExternalObjectsAndTheirFailures) {
    FakeConfiguration config;
    auto source = Objects(Iterator());
    Ref<CvlsNeoEnumExternalObject> e(new CvlsNeoEnumExternalObject(*source, &config));
    // Dropping the source before the first Next shows that the external enumerator keeps what it
    // needs by itself.
    source.reset();
    IvlsObject* objects[4] = {};
    ULONG n = 0;
    ASSERT_EQ(e->Next(2, objects, &n), S_OK);
    void* fake = nullptr;
    ASSERT_EQ(objects[0]->QueryInterface(CLSID_vlsNeoObject, &fake), E_NOINTERFACE) << "the external object";
    EXPECT_EQ(Numbers(objects, n), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(storage->Outbound().empty()) << "the internal wrappers went again";

    // Its clone keeps the configuration and shares the position.
    Ref<IvlsEnumObject> clone;
    ASSERT_EQ(e->Clone(clone.out()), S_OK);
    // Arms the second configuration call from here: record 3 goes through and record 4 fails. The
    // number is relative because the first batch has already used up calls.
    config.failAt = config.calls + 2;
    config.failure = 0x80041234;
    // A marker that must not be dereferenced; it only shows whether the slot was written.
    objects[1] = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    EXPECT_EQ(clone->Next(4, objects, &n), static_cast<HRESULT>(0x80041234)) << "the batch stops at the failure";
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(objects[1], reinterpret_cast<IvlsObject*>(uintptr_t{1})) << "the failing slot is not written";
    EXPECT_EQ(Numbers(objects, 1), std::vector<uint32_t>{3});
    // The single step gives the failure with null.
    IvlsObject* one = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    // The clone's batch moved the shared position, so Reset takes it back to the start. The
    // failure is still armed and now hits record 1.
    e->Reset();
    EXPECT_EQ(e->Next(&one), static_cast<HRESULT>(0x80041234));
    EXPECT_EQ(one, nullptr);
    config.failAt = 0;
    // The failed step had already passed record 1, so the next one yields record 2.
    EXPECT_EQ(e->Next(&one), S_OK);
    EXPECT_EQ(Numbers(&one, 1), std::vector<uint32_t>{2});
    EXPECT_TRUE(storage->Outbound().empty());
}

}  // namespace
}  // namespace objtest
