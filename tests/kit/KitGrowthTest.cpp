// Growth with the process's age: member chains of a class whose base is not
// registered, and records reverted and changed again, must not pile up.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "KitTestSupport.h"

using namespace kittest;

namespace {

// The orphan class names kMissingBase as its base, and nothing registers that id until the test
// does so near its end.
constexpr NeoClassID kOrphanClass = 40;
constexpr NeoClassID kMissingBase = 41;

// Returns the bytes in live heap blocks. The sanitizers put their own allocator in place of
// malloc, so mallinfo2 would miss what the test allocates there.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

CNeoMember* OneMember(NeoTag tag, uint16_t type, const char* name) {
    return CNeoMember::GetByDataType(type, 0, tag, name);
}

class KitGrowth : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    TNeoSwizzler<CNeoDatabase> db = NewDb();
    void SetUp() override { ASSERT_EQ(OpenDb(db.get(), dir.file("growth.vls")), 0); }
};

TEST_F(KitGrowth, SetValueOnAClassWithAnUnregisteredBaseKeepsTheHeapFlat) {
    CNeoMetaSwizzler meta;
    meta.assign(new CNeoMetaClassBase(
        kOrphanClass, kMissingBase, "Orphan",
        CNeoRecordMember::JoinMembers(OneMember(kI32, 0x5AC0, "I32"), nullptr)));
    auto r = NewRecord(kOrphanClass);
    ASSERT_TRUE(r);
    db->addObject(r.get());
    db->commit();
    CNeoRecordMember* chain = meta->getMembers();
    EXPECT_EQ(meta->getMembers(), chain) << "the chain is built once";
    // A warm-up: whatever the first writes allocate once is already in the baseline taken next.
    for (int32_t i = 0; i < 1000; ++i) ASSERT_TRUE(r->setValue(kI32, kNeoLongDataType, &i));
    std::size_t before = HeapInUse();
    for (int32_t i = 0; i < 200000; ++i) ASSERT_TRUE(r->setValue(kI32, kNeoLongDataType, &i));
    std::size_t after = HeapInUse();
    // 64 KiB over 200000 writes is about a third of a byte per write, so even one small block kept
    // per write fails. The subtraction in the message cannot wrap, since it is evaluated only when
    // after is the larger.
    EXPECT_LT(after, before + 64 * 1024) << "heap grew by " << (after - before) << " bytes";
    EXPECT_EQ(GetI32(r.get(), kI32), 199999);

    // Registering the base changes the class table: the chain takes its members.
    CNeoMetaSwizzler base;
    base.assign(new CNeoMetaClassBase(
        kMissingBase, kNeoRootSuper, "Base",
        CNeoRecordMember::JoinMembers(OneMember(kU32, 0x58C0, "U32"), nullptr)));
    EXPECT_NE(meta->getMember(kU32), nullptr);
    uint32_t u = 5;
    EXPECT_TRUE(r->setValue(kU32, kNeoULongDataType, &u));
    base.assign(nullptr);
    EXPECT_EQ(meta->getMember(kU32), nullptr) << "and loses them when it goes";
}

TEST_F(KitGrowth, RecordRevertedAndChangedAgainIsWrittenOnce) {
    auto r = NewRecord(kRoot);
    db->addObject(r.get());
    SetI32(r.get(), kI32, 1);
    // Without this commit, revert would have no committed state to go back to and would return
    // false.
    db->commit();
    for (int32_t i = 0; i < 10000; ++i) {
        SetI32(r.get(), kI32, i + 2);
        ASSERT_TRUE(r->revert(db.get()));
    }
    SetI32(r.get(), kI32, 99);
    // Reset right before the commit, so that only its own row writes count: an entry left behind
    // by each of the 10000 rounds would raise the number above 1.
    neokit_test::ResetCounters();
    db->commit();
    EXPECT_EQ(neokit_test::RowWriteCount(), 1u);
    db->close(0);
    ASSERT_EQ(OpenDb(db.get(), dir.file("growth.vls")), 0);
    EXPECT_EQ(GetI32(db->getObject(1), kI32), 99);
}

}  // namespace
