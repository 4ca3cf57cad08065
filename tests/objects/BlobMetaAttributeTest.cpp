// Blob objects and meta-attributes.
#include "ArraysRefsTestSupport.h"
#include "vlsBlob.h"
#include "vlsMetaAttribute.h"

namespace objtest {
namespace {

// Drives blob objects and meta-attributes through their interfaces and compares the answers with
// what the records hold. A blob test puts bytes into a record, gets a blob object by owner and
// tag, then reads or writes through it and checks the record and the recorded changes.
// ArrayChanges hands over the changes gathered since its last call, so a call before a step also
// clears the list for that step. The meta-attribute tests go from a class view, or from members
// built by hand, to the ID, type, storage and name reported.
class BlobObjects : public ArraysTest {
protected:
    const std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    // A failed GetBlob is only recorded as a test failure and the function still returns, so the
    // Ref can be empty. Tests that go on to use the blob can stop early with ASSERT_TRUE.
    Ref<IvlsBlob> BlobOf(IvlsObject* owner, vlsAttributeID tag) {
        Ref<IvlsBlob> blob;
        EXPECT_EQ(owner->GetBlob(tag, blob.out()), S_OK);
        return blob;
    }
};

TEST_F(BlobObjects, ReadsOfATenByteBlob) {
    auto o = NewArrays(1);
    PutArray(o->GetRecord(), tags::kBlob, ten);
    auto blob = BlobOf(o.get(), tags::kBlob);
    ASSERT_TRUE(blob);
    ULONG n = 0;
    // A count of 0 with a null buffer is the size query: it succeeds and reports all 10 bytes.
    EXPECT_EQ(blob->GetBytes(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 10u);
    uint8_t buf[16];
    // 0xEE does not occur in the ten bytes, so a byte that still holds it was not written.
    std::memset(buf, 0xEE, sizeof buf);
    // A buffer that is too small gets a prefix and S_FALSE. With room for 4 of the 10 bytes, n is
    // the 4 copied, not the full size, and the fifth byte must still be 0xEE.
    EXPECT_EQ(blob->GetBytes(4, buf, &n), S_FALSE);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xEE}));
    EXPECT_EQ(blob->GetBytes(16, buf, &n), S_OK);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), ten);
    // A null buffer is accepted only together with a count of 0; the count pointer is required
    // even when the buffer is valid.
    EXPECT_EQ(blob->GetBytes(4, nullptr, &n), E_POINTER);
    EXPECT_EQ(blob->GetBytes(4, buf, nullptr), E_POINTER);
    // Appending is not implemented, but the pointer is checked first: a null buffer gives
    // E_POINTER rather than E_NOTIMPL.
    EXPECT_EQ(blob->AppendBytes(3, buf), E_NOTIMPL);
    EXPECT_EQ(blob->AppendBytes(3, nullptr), E_POINTER);

    // The record is emptied behind the blob object's back. The same object must report 0 bytes, so
    // it may not keep its own copy or size.
    PutBlob(o->GetRecord(), tags::kBlob, nullptr, 0);
    buf[0] = 0xEE;
    EXPECT_EQ(blob->GetBytes(8, buf, &n), S_OK);
    EXPECT_EQ(n, 0u);
    // An empty blob still clears the first byte of the caller's buffer, which was set to 0xEE just
    // before to make this visible.
    EXPECT_EQ(buf[0], 0);
}

TEST_F(BlobObjects, QueryInterfaceAndOwnerReference) {
    auto o = NewArrays(1);
    PutArray(o->GetRecord(), tags::kBlob, ten);
    // The count is compared with this starting value, not with a fixed number, because other
    // holders may already have references to the object.
    const int32_t before = o->RefCount();
    Ref<IvlsBlob> blob = BlobOf(o.get(), tags::kBlob);
    EXPECT_GT(o->RefCount(), before);
    auto* raw = static_cast<CvlsNeoBlob*>(blob.get());
    // The interface ID, IUnknown and the class ID must all lead to this one pointer; the nullptr
    // row is an interface the blob must not answer to.
    void* self = static_cast<IvlsBlob*>(raw);
    CheckQueryTable(raw, {{"IUnknown", IID_IUnknown, self},
                          {"IvlsBlob", IID_IvlsBlob, self},
                          {"CLSID_vlsNeoBlob", CLSID_vlsNeoBlob, self},
                          {"IvlsObject", IID_IvlsObject, nullptr}});
    blob.reset();
    // Equality also shows that the queries above left no reference behind, since a leaked one
    // would keep the blob and its hold on the owner alive.
    EXPECT_EQ(o->RefCount(), before);
}

TEST_F(BlobObjects, SetBytesReplacesAndRecords) {
    auto o = NewArrays(1);
    PutArray(o->GetRecord(), tags::kBlob, ten);
    auto blob = BlobOf(o.get(), tags::kBlob);
    uint8_t three[] = {7, 7, 7};
    EXPECT_EQ(blob->SetBytes(3, three), S_OK);
    EXPECT_EQ(BlobBytes(o->GetRecord(), tags::kBlob), (std::vector<uint8_t>{7, 7, 7}));
    auto changes = ArrayChanges();
    // Only the SetBytes call counts here: the PutArray that prepared the record leaves no entry in
    // the change list.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, vlsBlobType);
    EXPECT_EQ(changes[0].oldBytes, ten);
    EXPECT_EQ(changes[0].newBytes, (std::vector<uint8_t>{7, 7, 7}));

    // A null pointer with a non-zero count is refused before anything happens: no change is
    // recorded and the three sevens stay.
    EXPECT_EQ(blob->SetBytes(5, nullptr), E_POINTER);
    EXPECT_TRUE(ArrayChanges().empty());
    EXPECT_EQ(BlobBytes(o->GetRecord(), tags::kBlob), (std::vector<uint8_t>{7, 7, 7}));

    // Null is valid when the count is 0, and empties the blob. The change then goes from 3 bytes
    // to 0.
    EXPECT_EQ(blob->SetBytes(0, nullptr), S_OK);
    EXPECT_TRUE(BlobBytes(o->GetRecord(), tags::kBlob).empty());
    changes = ArrayChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].oldCount, 3u);
    EXPECT_EQ(changes[0].newCount, 0u);

    // A change list that refuses the record: the old bytes stay.
    EXPECT_EQ(blob->SetBytes(3, three), S_OK);
    // Drops the change of the successful write, so the empty list expected at the end speaks for
    // the refused write alone.
    ArrayChanges();
    storage->Fail("RecordAttributeChange", E_OUTOFMEMORY);
    uint8_t other[] = {1};
    EXPECT_EQ(blob->SetBytes(1, other), E_OUTOFMEMORY);
    storage->ClearFailures();
    EXPECT_EQ(BlobBytes(o->GetRecord(), tags::kBlob), (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_TRUE(ArrayChanges().empty());
}

TEST_F(BlobObjects, AnObjectsWriteOverItsClassDefaultGoesIntoItsOwnRecord) {
    auto o = NewArrays(1);
    // Nothing was put into this object's record, so the blob reads the default held by the class
    // record until the first write.
    auto blob = BlobOf(o.get(), arraytags::kBlob2);
    ASSERT_TRUE(blob);
    ULONG n = 0;
    EXPECT_EQ(blob->GetBytes(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, kDefaultBlob2.size());
    uint8_t two[] = {4, 2};
    EXPECT_EQ(blob->SetBytes(2, two), S_OK);
    EXPECT_EQ(BlobBytes(o->GetRecord(), arraytags::kBlob2), (std::vector<uint8_t>{4, 2}));
    EXPECT_EQ(BlobBytes(arraysClassRecord.get(), arraytags::kBlob2), kDefaultBlob2);
    uint8_t buf[4] = {};
    // The blob object obtained before the write now reads the object's own 2 bytes instead of the
    // default.
    EXPECT_EQ(blob->GetBytes(4, buf, &n), S_OK);
    EXPECT_EQ(n, 2u);
    auto changes = ArrayChanges();
    ASSERT_EQ(changes.size(), 1u);
    // The old value in the change is the default the object showed before the write, even though
    // that came from the class record.
    EXPECT_EQ(changes[0].oldBytes, kDefaultBlob2);
    // A second object still sees the default.
    auto other = NewArrays(2);
    auto otherBlob = BlobOf(other.get(), arraytags::kBlob2);
    EXPECT_EQ(otherBlob->GetBytes(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, kDefaultBlob2.size());

    // A class view's blob is the class record's own.
    auto view = View(arraysClassRecord);
    Ref<IvlsBlob> classBlob;
    EXPECT_EQ(view->GetBlob(arraytags::kBlob2, classBlob.out()), S_OK);
    EXPECT_EQ(view->GetBlob(tags::kBlob, classBlob.out()), VLS_E_ATTRIBUTE_UNREADABLE);
}

// The blob object points at the record's own blob, which a failed
// bracket's revert restores in place.
TEST_F(BlobObjects, BlobStaysValidOverARevert) {
    auto o = NewArrays(1);
    PutArray(o->GetRecord(), tags::kBlob, ten);
    {
        DBGuardLock lock;
        // Makes the ten bytes the committed state; without this the revert would have nothing but
        // the state before PutArray to go back to.
        db()->commit();
    }
    auto blob = BlobOf(o.get(), tags::kBlob);
    uint8_t one[] = {5};
    EXPECT_EQ(blob->SetBytes(1, one), S_OK);
    {
        DBGuardLock lock;
        db()->revert();
    }
    ULONG n = 0;
    uint8_t buf[16] = {};
    EXPECT_EQ(blob->GetBytes(16, buf, &n), S_OK);
    // Building the vector from n bytes checks length and content together: a leftover length of 1
    // would fail as well as wrong bytes.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), ten);
}

class MetaAttributes : public ArraysTest {
protected:
    Ref<IvlsMetaAttribute> Meta(CvlsNeoClass* view, vlsAttributeID id) {
        Ref<IvlsMetaAttribute> m;
        EXPECT_EQ(view->GetMetaAttribute(id, m.out()), S_OK);
        return m;
    }
};

TEST_F(MetaAttributes, TypesStoragesIDsAndNames) {
    auto view = View(arraysClassRecord);
    struct Row {
        vlsAttributeID id;  // as asked (external or internal)
        ULONG externalID;
        vlsAttributeType type;
        vlsAttributeStorage storage;
        std::string name;
    } rows[] = {
        {0xEEC00017, 0xEEC00017, vlsReferenceArrayType, vlsAttributeStoragePersistent, "References"},
        {tags::kReferenceArray, 0xEEC00017, vlsReferenceArrayType, vlsAttributeStoragePersistent, "References"},
        {tags::kGuidArray, vlsAttributeIDInternalToExternal(tags::kGuidArray), vlsGuidArrayType,
         vlsAttributeStoragePersistent, "Guids"},
        {tags::kBlob, tags::kBlob, vlsBlobType, vlsAttributeStoragePersistent, "Blob"},
        {arraytags::kStrings, vlsAttributeIDInternalToExternal(arraytags::kStrings), vlsStringArrayType,
         vlsAttributeStoragePersistent, "Strings"},
    };
    // The first two rows ask for one attribute by its external and its internal ID, and both must
    // report the external one.
    for (const Row& r : rows) {
        auto m = Meta(view.get(), r.id);
        ASSERT_TRUE(m);
        ULONG id = 0;
        vlsAttributeType type{};
        vlsAttributeStorage storage{};
        WCHAR* name = nullptr;
        EXPECT_EQ(m->GetID(&id), S_OK);
        EXPECT_EQ(id, r.externalID);
        EXPECT_EQ(m->GetType(&type), S_OK);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(m->GetStorage(&storage), S_OK);
        EXPECT_EQ(storage, r.storage);
        EXPECT_EQ(m->GetName(&name), S_OK);
        EXPECT_EQ(Narrow(name), r.name);
        // GetName hands the caller a string of its own, which has to be freed after its last use.
        vlsFreeString(name);
        EXPECT_EQ(m->GetID(nullptr), E_POINTER);
        EXPECT_EQ(m->GetType(nullptr), E_POINTER);
        EXPECT_EQ(m->GetStorage(nullptr), E_POINTER);
        EXPECT_EQ(m->GetName(nullptr), E_POINTER);
    }
    Ref<IvlsMetaAttribute> none;
    EXPECT_EQ(view->GetMetaAttribute(tags::kUndefined, none.out()), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_FALSE(none);
    EXPECT_EQ(view->GetMetaAttribute(tags::kI32, nullptr), E_POINTER);
}

// Members built by hand: storage words, the byte 0xE9 and name lengths.
TEST_F(MetaAttributes, MembersOfEveryStorageWordAndNameLength) {
    // The two lengths sit on either side of the limit: 255 characters come back whole, 256 come
    // back cut to 255.
    const std::string n255(255, 'n'), n256(256, 'm');
    // The fourth value is the storage word. Of the three tried, 1 reads as persistent, while 2 and
    // 0 read as transient.
    std::unique_ptr<CNeoRecordMember> list(MembersOf({{0x5AC00040, 0x5AC0, "caf\xE9", 1, 0},
                                                      {0x5AC00041, 0x5AC0, n255.c_str(), 2, 0},
                                                      {0x5AC00042, 0x5AC0, n256.c_str(), 0, 0}}));
    struct Row {
        vlsAttributeStorage storage;
        std::u16string name;
    } rows[] = {{vlsAttributeStoragePersistent, u"caf\u00E9"},
                {vlsAttributeStorageTransient, std::u16string(255, u'n')},
                {vlsAttributeStorageTransient, std::u16string(255, u'm')}};
    // The list is walked in step with the rows, so both must keep the same order.
    CNeoMember* m = list->getFirst();
    for (const Row& r : rows) {
        ASSERT_TRUE(m);
        Ref<CvlsNeoMetaAttribute> meta(new CvlsNeoMetaAttribute(m));
        vlsAttributeStorage storage{};
        EXPECT_EQ(meta->GetStorage(&storage), S_OK);
        EXPECT_EQ(storage, r.storage);
        WCHAR* name = nullptr;
        EXPECT_EQ(meta->GetName(&name), S_OK);
        EXPECT_EQ(std::u16string(name), r.name);
        vlsFreeString(name);
        m = m->getNext();
    }
    Ref<CvlsNeoMetaAttribute> meta(new CvlsNeoMetaAttribute(list->getFirst()));
    void* self = static_cast<IvlsMetaAttribute*>(meta.get());
    CheckQueryTable(meta.get(), {{"IUnknown", IID_IUnknown, self},
                                 {"IvlsMetaAttribute", IID_IvlsMetaAttribute, self},
                                 {"CLSID_vlsNeoMetaAttribute", CLSID_vlsNeoMetaAttribute, self},
                                 {"IvlsBlob", IID_IvlsBlob, nullptr}});
}

}  // namespace
}  // namespace objtest
