// References and reference arrays of stored objects over the fake storage
// (no id translation, no class map).
#include "ArraysRefsTestSupport.h"
#include "support/FakeObject.h"

namespace objtest {
namespace {

// The interface's reference-array calls name the array by this ID, while PutArray, BlobBytes and
// SetIDReferenceArray name the same array by tags::kReferenceArray. Mixing the two forms up would
// address a different attribute.
constexpr vlsAttributeID kRefs = 0xEEC00017;  // the reference array's external ID

// Checks references from three sides: what the interface resolves (Resolved), which ids the
// record's blob really holds (StoredIDs), and what the storage was told (TakeChanges). Taking the
// changes also empties the list, so a test drains it before a step whose own changes, or lack of
// them, it wants to see.
class References : public ArraysTest {
protected:
    // A failing GetID is reported but does not stop the test; the caller then compares against
    // GUID_NULL.
    GUID IdOf(IvlsObject* o) {
        GUID g = GUID_NULL;
        EXPECT_EQ(o->GetID(&g), S_OK);
        return g;
    }
    // The GUIDs a reference array resolves to, and the answer.
    std::vector<GUID> Resolved(IvlsObject* o, HRESULT* hr = nullptr, ULONG capacity = 16) {
        // The buffer is exactly as large as the capacity passed on, so a small capacity shows how
        // a read is cut short.
        std::vector<IvlsObject*> out(capacity, nullptr);
        ULONG n = 0;
        const HRESULT r = o->GetReferenceArray(kRefs, capacity, out.data(), &n);
        if (hr) *hr = r;
        std::vector<GUID> ids;
        // Entries from n onwards are not touched. The returned pointers carry a reference that the
        // caller owns, hence the Release. VLS_S_SOME_UNRESOLVED is a success code, so a partly
        // resolved array still yields its GUIDs.
        for (ULONG i = 0; i < n && SUCCEEDED(r); ++i) {
            ids.push_back(IdOf(out[i]));
            out[i]->Release();
        }
        return ids;
    }
    // Reads the blob from the record itself, so ids that resolve to nothing show up too, in stored
    // order.
    std::vector<int32_t> StoredIDs(CvlsNeoObject* o) {
        auto bytes = BlobBytes(o->GetRecord(), tags::kReferenceArray);
        // An id takes 4 bytes, so a 12-byte blob gives three ids. The empty check keeps memcpy
        // from being handed null pointers when the blob is missing or empty.
        std::vector<int32_t> ids(bytes.size() / 4);
        if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
        return ids;
    }
    int32_t IdOfRecord(CvlsNeoObject* o) { return o->GetRecord()->getID(); }
    // Drains the recorded changes and flattens the chosen side into one GUID list. Changes of
    // other value types add nothing, so an empty result does not prove that no change was
    // recorded.
    std::vector<GUID> ReferenceChangeGuids(bool newSide) {
        std::vector<GUID> out;
        for (auto& c : storage->TakeChanges()) {
            const vlsValue& v = newSide ? c->newValue.value() : c->oldValue.value();
            if (v.type == vlsReferenceType) out.push_back(v.ref ? v.ref->id : GUID_NULL);
            // The type test sits in the loop condition, so count and refArray are looked at only
            // for a reference array.
            for (uint32_t i = 0; v.type == vlsReferenceArrayType && i < v.count; ++i) out.push_back(v.refArray[i].id);
        }
        return out;
    }
};

TEST_F(References, SetGetAndClear) {
    auto a = NewArrays(1), b = NewArrays(2);
    ASSERT_EQ(a->SetReference(tags::kReference, b.get()), S_OK);
    Ref<IvlsObject> got;
    EXPECT_EQ(a->GetReference(tags::kReference, got.out()), S_OK);
    ASSERT_TRUE(got);
    EXPECT_EQ(IdOf(got.get()), support::TestGuid(2));
    EXPECT_NE(got.get(), static_cast<IvlsObject*>(b.get())) << "every read makes a new wrapper";
    // Besides checking the GUID, this drains the change made by the set, which leaves the clear
    // below as the single change counted.
    EXPECT_EQ(ReferenceChangeGuids(true), std::vector<GUID>{support::TestGuid(2)});

    ASSERT_EQ(a->SetReference(tags::kReference, nullptr), S_OK);
    auto changes = storage->TakeChanges();
    ASSERT_EQ(changes.size(), 1u);
    // Clearing is recorded as a reference on both sides: the new value still has a ref, whose id
    // is GUID_NULL, rather than no ref at all.
    EXPECT_EQ(changes[0]->oldValue.value().ref->id, support::TestGuid(2));
    EXPECT_EQ(changes[0]->newValue.value().ref->id, GUID_NULL);
    // A non-null start value proves that the S_FALSE path writes null to the out pointer. The
    // address 1 must not be dereferenced or released.
    IvlsObject* none = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    EXPECT_EQ(a->GetReference(tags::kReference, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(a->GetReference(tags::kReference, nullptr), E_POINTER);
    got.reset();
}

TEST_F(References, RefusedTargetsKeepTheOldReferenceAndRecordNothing) {
    auto a = NewArrays(1), b = NewArrays(2);
    ASSERT_EQ(a->SetReference(tags::kReference, b.get()), S_OK);
    // Drops the change of the set above, so the rows below can demand an empty list.
    storage->TakeChanges();
    // A wrapper over a record that is not stored: the kit refuses to adopt it.
    TNeoSwizzler<CNeoPersist> loose;
    {
        // Kit calls that change a record or the database run under this lock in a scope of their
        // own, which ends before the interface is called again.
        DBGuardLock lock;
        // The record is created by class ID, but addObject is not called for it, which is what
        // leaves it outside the database.
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(loose, kArraysClass, db()));
    }
    auto unstored = Wrap(loose);
    // Implements the object interface without being backed by a kit record.
    Ref<support::FakeObject> foreign(new support::FakeObject(support::TestGuid(9)));
    struct Row {
        const char* name;
        IvlsObject* target;
        HRESULT expected;
    } rows[] = {{"not a stored object", foreign.get(), VLS_E_FOREIGN},
                {"adopt refused", unstored.get(), VLS_E_ATTRIBUTE_UNREADABLE}};
    // After a refusal the old target is read back through the interface, so a write that failed
    // halfway would show as a missing or different GUID.
    for (const Row& r : rows) {
        EXPECT_EQ(a->SetReference(tags::kReference, r.target), r.expected) << r.name;
        Ref<IvlsObject> got;
        EXPECT_EQ(a->GetReference(tags::kReference, got.out()), S_OK) << r.name;
        ASSERT_TRUE(got) << r.name;
        EXPECT_EQ(IdOf(got.get()), support::TestGuid(2)) << r.name;
        EXPECT_TRUE(storage->TakeChanges().empty()) << r.name;
    }
    // A failing change record puts the old reference back.
    storage->Fail("RecordAttributeChange", E_OUTOFMEMORY);
    auto c = NewArrays(3);
    // Both directions are tried while recording fails: replacing the target with another object
    // and clearing it. The reference must still lead to object 2 afterwards.
    EXPECT_EQ(a->SetReference(tags::kReference, c.get()), E_OUTOFMEMORY);
    EXPECT_EQ(a->SetReference(tags::kReference, nullptr), E_OUTOFMEMORY);
    storage->ClearFailures();
    Ref<IvlsObject> got;
    EXPECT_EQ(a->GetReference(tags::kReference, got.out()), S_OK);
    ASSERT_TRUE(got);
    EXPECT_EQ(IdOf(got.get()), support::TestGuid(2));
}

// Covers targets that are set but give no object. A temporary or removed record answers
// VLS_E_OBJECT_NOT_FOUND, while a dictionary record answers S_FALSE, as if no reference were set,
// and leaves a trace line.
TEST_F(References, MissingTemporaryAndDictionaryTargets) {
    auto a = NewArrays(1), b = NewArrays(2), c = NewArrays(3);
    ASSERT_EQ(a->SetReference(tags::kReference, b.get()), S_OK);
    {
        DBGuardLock lock;
        // The record stays in the database here; the mark alone makes the lookup fail.
        b->GetRecord()->setTemporary(true);
    }
    Ref<IvlsObject> got;
    EXPECT_EQ(a->GetReference(tags::kReference, got.out()), VLS_E_OBJECT_NOT_FOUND);
    EXPECT_FALSE(got);
    {
        DBGuardLock lock;
        b->GetRecord()->setTemporary(false);
    }
    ASSERT_EQ(a->SetReference(tags::kReference, c.get()), S_OK);
    {
        DBGuardLock lock;
        // The reference in object 1 is not cleared by hand, so the read that follows starts from
        // an id whose record is gone.
        db()->removeObject(c->GetRecord(), true);
    }
    EXPECT_EQ(a->GetReference(tags::kReference, got.out()), VLS_E_OBJECT_NOT_FOUND);

    auto dictionary = NewDictionaryRecord();
    {
        DBGuardLock lock;
        // The dictionary is adopted on the record directly, because SetReference takes an object
        // and would run its own checks first.
        ASSERT_TRUE(a->GetRecord()->adopt(tags::kReference, dictionary.get()));
    }
    vlscore_test::CaptureTrace(true);
    vlscore_test::SetTraceMask(0x2);
    // Throws away lines captured earlier, so the size check below counts just the line of the next
    // read.
    vlscore_test::TakeTraceLines();
    EXPECT_EQ(a->GetReference(tags::kReference, got.out()), S_FALSE);
    EXPECT_FALSE(got);
    auto lines = vlscore_test::TakeTraceLines();
    // Mask and capture are global to the process, so they are put back before the checks that
    // could leave the test early.
    vlscore_test::SetTraceMask(0);
    vlscore_test::CaptureTrace(false);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  " CvlsNeoObject::InternalGetReference: object %d, aid: %u is a reference to vlsNeoDictionary object %d",
                  IdOfRecord(a.get()), tags::kReference, static_cast<int>(dictionary->getID()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
    storage->TakeChanges();
}

TEST_F(References, ArrayReadsCountCompactAndFilter) {
    auto a = NewArrays(1), b = NewArrays(2), c = NewArrays(3);
    const int32_t gone = 99999;
    // Written straight into the record, since SetIDReferenceArray drops ids it does not know and
    // the unresolvable one would not get in. It stands in the middle to show that the result
    // closes the gap.
    PutArray(a->GetRecord(), tags::kReferenceArray, std::vector<int32_t>{IdOfRecord(b.get()), gone, IdOfRecord(c.get())});
    ULONG n = 0;
    // Capacity 0 with no buffer asks for the count alone, and nothing is resolved for it.
    EXPECT_EQ(a->GetReferenceArray(kRefs, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 3u) << "the count includes ids that do not resolve";
    HRESULT hr = S_OK;
    // The stored ids are b, gone, c; the result is b, c with n = 2 and no empty slot between them.
    EXPECT_EQ(Resolved(a.get(), &hr), (std::vector<GUID>{support::TestGuid(2), support::TestGuid(3)}));
    EXPECT_EQ(hr, VLS_S_SOME_UNRESOLVED);
    // A class the class map does not hold filters nothing.
    std::vector<IvlsObject*> out(4, nullptr);
    EXPECT_EQ(a->GetReferenceArray(kRefs, 4, support::TestGuid(77), out.data(), &n), VLS_S_SOME_UNRESOLVED);
    EXPECT_EQ(n, 2u);
    for (ULONG i = 0; i < n; ++i) out[i]->Release();
    // Capacity below the count: the first ids only.
    EXPECT_EQ(Resolved(a.get(), &hr, 1), std::vector<GUID>{support::TestGuid(2)});
    EXPECT_EQ(hr, S_OK);
    // On the record, a null count pointer is allowed; from the class
    // default it is not.
    EXPECT_EQ(a->GetReferenceArray(kRefs, 4, out.data(), nullptr), VLS_S_SOME_UNRESOLVED);
    // No count came back, but the earlier reads showed that two objects resolve, so the first two
    // slots are released by position.
    out[0]->Release();
    out[1]->Release();
    // The class record's array serves as the default for objects of the class that hold none
    // themselves, such as the fresh one below.
    PutArray(arraysClassRecord.get(), tags::kReferenceArray, std::vector<int32_t>{IdOfRecord(c.get())});
    auto fresh = NewArrays(4);
    EXPECT_EQ(fresh->GetReferenceArray(kRefs, 4, out.data(), nullptr), E_POINTER);
    EXPECT_EQ(fresh->GetReferenceArray(kRefs, 4, out.data(), &n), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(IdOf(out[0]), support::TestGuid(3));
    out[0]->Release();
    // A null buffer is accepted with capacity 0 but not with a capacity of 4.
    EXPECT_EQ(a->GetReferenceArray(kRefs, 4, nullptr, &n), E_POINTER);
}

TEST_F(References, ArrayWritesAddAndRemove) {
    auto a = NewArrays(1), b = NewArrays(2), c = NewArrays(3);
    // Holds b twice, because duplicates are kept on writing and the removal below depends on that.
    IvlsObject* both[] = {b.get(), c.get(), b.get()};
    ASSERT_EQ(a->SetReferenceArray(kRefs, 3, both), S_OK);
    const int32_t ib = IdOfRecord(b.get()), ic = IdOfRecord(c.get());
    EXPECT_EQ(StoredIDs(a.get()), (std::vector<int32_t>{ib, ic, ib}));
    EXPECT_EQ(ReferenceChangeGuids(true),
              (std::vector<GUID>{support::TestGuid(2), support::TestGuid(3), support::TestGuid(2)}));

    // Present: no change. Absent: no change. Duplicates: the first goes.
    EXPECT_EQ(a->AddToReferenceArray(kRefs, c.get()), S_OK);
    auto d = NewArrays(4);
    EXPECT_EQ(a->RemoveFromReferenceArray(kRefs, d.get()), S_OK);
    EXPECT_TRUE(storage->TakeChanges().empty());
    // From b, c, b the first b goes, which leaves c, b. The change carries both whole arrays, with
    // counts 3 and 2, not just the removed element.
    EXPECT_EQ(a->RemoveFromReferenceArray(kRefs, b.get()), S_OK);
    EXPECT_EQ(StoredIDs(a.get()), (std::vector<int32_t>{ic, ib}));
    auto changes = storage->TakeChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->oldValue.value().count, 3u);
    EXPECT_EQ(changes[0]->newValue.value().count, 2u);
    // An absent target is appended at the end, giving c, b, d, the state the refusals below must
    // preserve.
    EXPECT_EQ(a->AddToReferenceArray(kRefs, d.get()), S_OK);
    EXPECT_EQ(StoredIDs(a.get()), (std::vector<int32_t>{ic, ib, IdOfRecord(d.get())}));
    storage->TakeChanges();

    // Refusals leave the array as it is.
    Ref<support::FakeObject> foreign(new support::FakeObject(support::TestGuid(9)));
    IvlsObject* withForeign[] = {b.get(), foreign.get()};
    IvlsObject* withNull[] = {b.get(), nullptr};
    LONG one = 1;
    struct Row {
        const char* name;
        // The calls are stored and run later in the loop, so the checks after a call concern that
        // call alone. They capture locals by reference and must run before those go out of scope.
        std::function<HRESULT()> call;
        HRESULT expected;
    } rows[] = {
        {"foreign element", [&] { return a->SetReferenceArray(kRefs, 2, withForeign); }, VLS_E_FOREIGN},
        {"null element", [&] { return a->SetReferenceArray(kRefs, 2, withNull); }, E_INVALIDARG},
        {"add foreign", [&] { return a->AddToReferenceArray(kRefs, foreign.get()); }, VLS_E_FOREIGN},
        {"remove foreign", [&] { return a->RemoveFromReferenceArray(kRefs, foreign.get()); }, VLS_E_FOREIGN},
        {"add null", [&] { return a->AddToReferenceArray(kRefs, nullptr); }, E_POINTER},
        {"remove null", [&] { return a->RemoveFromReferenceArray(kRefs, nullptr); }, E_POINTER},
        {"not a reference array (set)", [&] { return a->SetReferenceArray(tags::kI32, 1, withNull); }, VLS_E_WRONG_KIND},
        {"not a reference array (add)", [&] { return a->AddToReferenceArray(tags::kI32, b.get()); }, VLS_E_WRONG_KIND},
        {"not a reference array (read)", [&] {
             // Left unset, since the row compares the HRESULT and does not read the count.
             ULONG n;
             return a->GetReferenceArray(tags::kI32, 0, nullptr, &n);
         }, VLS_E_WRONG_KIND},
        {"not a reference array (enum)", [&] {
             Ref<IvlsEnumID> e;
             return a->GetReferenceArrayAsEnum(nullptr, tags::kI32, e.out());
         }, VLS_E_WRONG_KIND},
        {"current array unreadable", [&] { return a->SetIDReferenceArray(tags::kI32, 1, &one, nullptr, 0, nullptr); },
         E_FAIL},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.call(), r.expected) << r.name;
        EXPECT_EQ(StoredIDs(a.get()), (std::vector<int32_t>{ic, ib, IdOfRecord(d.get())})) << r.name;
        EXPECT_TRUE(storage->TakeChanges().empty()) << r.name;
    }
}

// An element that is a stored object behind another interface, whose
// GetClass answers success without a class: foreign, never an abort.
class NullClassProxy : public support::FakeObject {
public:
    // The pointer is borrowed, so the test has to keep the inner object alive for as long as the
    // proxy is used.
    explicit NullClassProxy(CvlsNeoObject* inner) : inner_(inner) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        // Asked for this ID, the proxy hands out the real stored object, so it passes a first test
        // for being one. Other interfaces come from the fake.
        if (iid == CLSID_vlsNeoObject) return inner_->QueryInterface(iid, out);
        return support::FakeObject::QueryInterface(iid, out);
    }
    HRESULT GetClass(IvlsClass** cls) override {
        *cls = nullptr;
        return S_OK;
    }

private:
    CvlsNeoObject* inner_;
};

TEST_F(References, ElementWithASuccessfulNullClassIsForeign) {
    auto a = NewArrays(1), b = NewArrays(2);
    Ref<NullClassProxy> proxy(new NullClassProxy(b.get()));
    IvlsObject* targets[] = {proxy.get()};
    EXPECT_EQ(a->SetReferenceArray(kRefs, 1, targets), VLS_E_FOREIGN);
    // Starts as true so that the false checked below must have been set by BlobBytes. The refused
    // write may not even leave an empty blob behind.
    bool held = true;
    BlobBytes(a->GetRecord(), tags::kReferenceArray, &held);
    EXPECT_FALSE(held);
    EXPECT_TRUE(storage->TakeChanges().empty());
}

TEST_F(References, WritingIdsDropsUnknownOnesAndReadFailuresStopIt) {
    auto a = NewArrays(1), b = NewArrays(2);
    // The first id belongs to a stored record, the second to none. The write succeeds, but the
    // blob and the recorded change both name just the first.
    LONG ids[] = {b->GetRecord()->getID(), 424242};
    EXPECT_EQ(a->SetIDReferenceArray(tags::kReferenceArray, 2, ids, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(StoredIDs(a.get()), std::vector<int32_t>{ids[0]});
    EXPECT_EQ(ReferenceChangeGuids(true), std::vector<GUID>{support::TestGuid(2)});
    // More ids than a blob holds.
    EXPECT_EQ(a->SetIDReferenceArray(tags::kReferenceArray, 0x40000000u, ids, nullptr, 0, nullptr), E_INVALIDARG);
    // 0x40000000 ids of 4 bytes would take 0x100000000 bytes, more than 32 bits can express. The
    // buffer passed has two elements, so the refusal must come before the ids are read.
    EXPECT_EQ(StoredIDs(a.get()), std::vector<int32_t>{ids[0]});

    // The class record of TestBase holds no reference array: the current
    // one cannot be read, so nothing is written.
    auto plain = NewObject(support::kBaseClass, 5);
    vlscore_test::CaptureTrace(true);
    vlscore_test::SetTraceMask(0x2);
    vlscore_test::TakeTraceLines();
    IvlsObject* targets[] = {b.get()};
    EXPECT_EQ(plain->SetReferenceArray(kRefs, 1, targets), E_FAIL);
    auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::SetTraceMask(0);
    vlscore_test::CaptureTrace(false);
    // Comparing the whole list proves that exactly one line was traced; the leading space belongs
    // to it.
    EXPECT_EQ(lines, std::vector<std::string>{" Failed to get existing reference array when setting new references"});
    bool held = true;
    BlobBytes(plain->GetRecord(), tags::kReferenceArray, &held);
    EXPECT_FALSE(held);
    EXPECT_TRUE(storage->TakeChanges().empty());

    // A failing change record puts the old ids back.
    storage->Fail("RecordAttributeChange", E_OUTOFMEMORY);
    // A count of 0 with a null pointer is a valid way to empty the array, so this call gets as far
    // as recording the change and fails there.
    EXPECT_EQ(a->SetReferenceArray(kRefs, 0, nullptr), E_OUTOFMEMORY);
    storage->ClearFailures();
    EXPECT_EQ(StoredIDs(a.get()), std::vector<int32_t>{ids[0]});
}

TEST_F(References, EnumeratorIgnoresItsQueryAndHoldsItsOwnReferences) {
    auto a = NewArrays(1), b = NewArrays(2), c = NewArrays(3);
    IvlsObject* targets[] = {b.get(), c.get()};
    ASSERT_EQ(a->SetReferenceArray(kRefs, 2, targets), S_OK);
    Ref<IvlsEnumID> e;
    // The query pointer is a made-up address that would crash if it were used, which proves that
    // it is ignored.
    ASSERT_EQ(a->GetReferenceArrayAsEnum(reinterpret_cast<IvlsQuery*>(uintptr_t{8}), kRefs, e.out()), S_OK);
    ASSERT_TRUE(e);
    // Drops the test's own references before the first Next, so the enumerator must manage without
    // them.
    b.reset();
    c.reset();
    GUID ids[4] = {};
    ULONG n = 0;
    // Four were asked for and two delivered, hence S_FALSE with the first two slots filled.
    EXPECT_EQ(e->Next(4, ids, &n), S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ids[0], support::TestGuid(2));
    EXPECT_EQ(ids[1], support::TestGuid(3));
    // This overload also takes a class GUID. The start value is not a valid object, so the Release
    // below works only if the call replaced it.
    IvlsEnumID* none = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    EXPECT_EQ(a->GetReferenceArrayAsEnum(nullptr, kRefs, support::TestGuid(1), &none), S_OK);
    none->Release();
    EXPECT_EQ(a->GetReferenceArrayAsEnum(nullptr, kRefs, nullptr), E_POINTER);
    e.reset();
    storage->TakeChanges();
}

TEST_F(References, SelectByKeyIDRebindsToAnotherDatabasesRecord) {
    auto a = NewArrays(1);
    std::string path;
    {
        DBGuardLock lock;
        // The second database opens the same file, so the record must have been written there
        // before it can be found by its id.
        db()->commit();
        path = db()->getPath();
    }
    TNeoSwizzler<CNeoDatabase> other;
    {
        DBGuardLock lock;
        CNeoDatabaseBase::GetDBByType(other, 1, 0, 0);
        other->setJournaling(false);
        ASSERT_EQ(other->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
    }
    // Borrowed from the wrapper. The comparisons below still use it after the wrapper has moved to
    // the other database, so the first record has to outlive that move.
    CNeoPersist* before = a->GetRecord();
    EXPECT_EQ(a->SelectByKeyID(other.get()), S_OK);
    EXPECT_NE(a->GetRecord(), before);
    EXPECT_EQ(a->GetRecord()->getDatabase(), other.get());
    EXPECT_EQ(a->GetRecord()->getID(), before->getID());
    // Back to the first database's record.
    EXPECT_EQ(a->SelectByKeyID(db()), S_OK);
    // The same pointer and not just the same id: the first database hands back the record it
    // already had.
    EXPECT_EQ(a->GetRecord(), before);
    DBGuardLock lock;
    // By now the wrapper is bound to the first database again, so it does not keep a record of the
    // one being closed.
    other->close(0);
}

}  // namespace
}  // namespace objtest

namespace objtest {
namespace {

// A record that refuses the write (its database closed): the ids stay and
// nothing is recorded, for single references and arrays alike.
TEST_F(References, RefusedWritesRecordNothing) {
    auto a = NewArrays(1), b = NewArrays(2);
    IvlsObject* targets[] = {b.get()};
    ASSERT_EQ(a->SetReferenceArray(kRefs, 1, targets), S_OK);
    // Read before the close, to be compared with what the record still holds in memory afterwards.
    const auto before = StoredIDs(a.get());
    storage->TakeChanges();
    {
        DBGuardLock lock;
        db()->close(0);
    }
    // Emptying the array and clearing the reference need no target, so the closed database is what
    // makes these calls fail.
    EXPECT_EQ(a->SetIDReferenceArray(tags::kReferenceArray, 0, nullptr, nullptr, 0, nullptr),
              VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(a->SetReference(tags::kReference, nullptr), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(StoredIDs(a.get()), before);
    EXPECT_TRUE(storage->TakeChanges().empty());
}

}  // namespace
}  // namespace objtest
