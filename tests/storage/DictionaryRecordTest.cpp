// The dictionary record class: registered with the kit by the storage's
// program at start, its member list, a fresh record and a record that goes
// through a commit and a new open. Only kit calls are made here, so the
// registration is the one the storage's own reference brings in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "neo/NeoKit.h"
#include "support/FakeObject.h"
#include "support/RegistrarFile.h"
#include "vlsNeoAccess.h"

namespace {

using support::TestGuid;

// Checks kit class 21 from three sides: its metaclass and member chain, the defaults of a new
// record, and a record written to a database file, closed and found again by its identifier. The
// tests share the constants below and Read, which fetches the three members in one go. Each test
// takes a DBGuardLock before its first kit call, and declares it ahead of the swizzlers so that
// they let go of their objects while the lock is still held.
constexpr NeoClassID kDictionaryClass = 21;
// The upper half of each tag equals the member's type in the table below: 0xE0C10001 goes with
// type 0xE0C1, 0x58C00002 with 0x58C0.
constexpr NeoTag kIdentifierTag = 0xE0C10001;
constexpr NeoTag kMetaVersionTag = 0x58C00002;
constexpr NeoTag kDataVersionTag = 0x58C00003;

struct Values {
    GUID id{};
    // Nonzero start values, so a version that was never fetched cannot pass for the 0 of a fresh
    // record.
    uint32_t meta = 0xDEAD, data = 0xBEEF;
    bool held = false;
};

Values Read(CNeoPersist* record) {
    Values v;
    // The chain stops at the first member that cannot be read: held stays false and the later
    // fields keep their start values.
    v.held = record->getValue(kIdentifierTag, kGuidDataType, &v.id) &&
             record->getValue(kMetaVersionTag, kU32DataType, &v.meta) &&
             record->getValue(kDataVersionTag, kU32DataType, &v.data);
    return v;
}

TEST(DictionaryRecordTest, ClassIsRegisteredAtStartWithItsThreeOwnMembers) {
    DBGuardLock lock;
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(kDictionaryClass);
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->getName(), "CvlsNeoDictionary");
    EXPECT_EQ(meta->getSuperID(), kNeoRootSuper);
    EXPECT_NE(meta->getNewProc(), nullptr);
    CNeoRecordMember* own = meta->getOwnMembers();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->getInherited(), nullptr);
    struct Expected {
        const char* name;
        NeoTag tag;
        uint16_t type;
        size_t offset;
    };
    // In chain order, since the loop walks both in step. The offsets leave no gaps: 28 plus a
    // 16-byte GUID gives 44, plus a 4-byte version gives 48.
    const Expected expected[] = {{"Identifier", kIdentifierTag, 0xE0C1, 28},
                                 {"MetaDataSchemaVersion", kMetaVersionTag, 0x58C0, 44},
                                 {"DataSchemaVersion", kDataVersionTag, 0x58C0, 48}};
    CNeoMember* m = own->getFirst();
    for (const Expected& e : expected) {
        // Stops at a chain that is too short before m is dereferenced.
        ASSERT_NE(m, nullptr) << e.name;
        EXPECT_STREQ(m->getName(), e.name);
        EXPECT_EQ(m->getTag(), e.tag) << e.name;
        EXPECT_EQ(m->getType(), e.type) << e.name;
        EXPECT_EQ(m->getOffset(), e.offset) << e.name;
        m = m->getNext();
    }
    EXPECT_EQ(m, nullptr) << "no member beyond the three";
}

TEST(DictionaryRecordTest, FreshRecordHoldsNoDictionaryAndVersionZero) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, kDictionaryClass, nullptr));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getClassID(), kDictionaryClass);
    EXPECT_EQ(record->getUseCount(), 1);
    const Values v = Read(record.get());
    EXPECT_TRUE(v.held);
    EXPECT_EQ(v.id, GUID_NULL);
    EXPECT_EQ(v.meta, 0u);
    EXPECT_EQ(v.data, 0u);
}

TEST(DictionaryRecordTest, RecordSurvivesCommitAndReopen) {
    support::RegistrarRoot root;
    const std::string path = root.system() + "dictionaries.vls";
    const GUID id = TestGuid(77);
    {
        // This scope ends the first database object and its lock before the same path is opened
        // again below.
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
        TNeoSwizzler<CNeoPersist> record;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, kDictionaryClass, nullptr));
        // Two different values, so versions stored or read in swapped places would show.
        const uint32_t meta = 4, data = 3;
        ASSERT_TRUE(record->setValue(kIdentifierTag, kGuidDataType, &id));
        ASSERT_TRUE(record->setValue(kMetaVersionTag, kU32DataType, &meta));
        ASSERT_TRUE(record->setValue(kDataVersionTag, kU32DataType, &data));
        db->addObject(record.get(), true, 0);
        db->commit(0, true, 0);
        EXPECT_EQ(db->close(0), 0);
    }
    DBGuardLock lock;
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
    TNeoSwizzler<CNeoKeyBase> key;
    // The key compares the stored identifier, so the lookup needs nothing remembered from the
    // first session but the GUID.
    ASSERT_TRUE(CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kIdentifierTag, &id, 2));
    TNeoSwizzler<CNeoPersist> found;
    ASSERT_TRUE(db->findObject(found, CNeoSelect(kDictionaryClass, false, key.get(), nullptr), -1));
    EXPECT_EQ(found->getClassID(), kDictionaryClass);
    const Values v = Read(found.get());
    EXPECT_TRUE(v.held);
    EXPECT_EQ(v.id, id);
    EXPECT_EQ(v.meta, 4u);
    EXPECT_EQ(v.data, 3u);
    db->close(0);
}

}  // namespace
