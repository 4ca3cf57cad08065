// The conversions between kit and attribute terms, the name conversion and
// the process-wide database lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vlsNeoAccess.h"

namespace {

TEST(PublicTags, FalseForExactlyTheSixPrivateTags) {
    // Private tags are single values, not ranges: 0x5AC10000 is private while 0x5AC10001 below is
    // public, and 0xE0C10001 is private between public neighbours.
    const uint32_t privateTags[] = {0x4E507263, 0x58C07672, 0x5AC07563, 0x5AC10000, 0xE0C10001, 0xF2C00000};
    for (uint32_t t : privateTags) EXPECT_FALSE(IsPublicTag(t)) << std::hex << t;
    const uint32_t publicTags[] = {0xE0C10003, 0xE0C10004, 0x58C00002, 0x58C00003, 0x5AC10001, 0xE0C10000,
                                   0x00000000, 0xFFFFFFFF, 0x5AC00010, 0xE2C0C017};
    for (uint32_t t : publicTags) EXPECT_TRUE(IsPublicTag(t)) << std::hex << t;
}

TEST(ArrayKinds, EveryKindOfTheTag) {
    // kind -> attribute type; 5 and 6 cross.
    const vlsAttributeType expected[8] = {vlsUnspecifiedType, vlsI32ArrayType,    vlsU32ArrayType,
                                          vlsF64ArrayType,    vlsStringArrayType, vlsGuidArrayType,
                                          vlsReferenceArrayType, vlsUnspecifiedType};
    for (uint32_t kind = 0; kind < 8; ++kind) {
        // The shift binds tighter than the or, so kind 5 gives 0xE2C0A005.
        const uint32_t tag = 0xE2C00005u | kind << 13;
        // Kind 7 counts as an array here although the table above gives it no attribute type.
        EXPECT_EQ(IsArrayTag(tag), kind != 0) << kind;
        EXPECT_EQ(ArrayKindToAttributeType(tag), expected[kind]) << kind;
        // For a blob member, kind 0 is a plain blob.
        EXPECT_EQ(NeoDataTypeToAttributeType(0xE2, tag), kind == 0 ? vlsBlobType : expected[kind]) << kind;
    }
    // Bits outside 13-15 do not count.
    EXPECT_FALSE(IsArrayTag(0xFFFF1FFF));
}

TEST(DataTypes, EveryDataTypeByte) {
    for (uint32_t b = 0; b < 256; ++b) {
        // A byte without a case below must come out as unspecified, so a newly mapped type has to
        // be entered here too.
        vlsAttributeType expected = vlsUnspecifiedType;
        switch (b) {
            case 0x5A: expected = vlsI32Type; break;
            case 0x58: expected = vlsU32Type; break;
            case 0x68: expected = vlsF64Type; break;
            case 0xB8: expected = vlsStringType; break;
            case 0x20: expected = vlsReferenceType; break;
            case 0xE0: expected = vlsGuidType; break;
            case 0xE2: expected = vlsBlobType; break;  // tag without array kind
            case 0xEE: expected = vlsReferenceArrayType; break;
        }
        // The tag matters only for 0xE2: these tags carry kind 5, so only
        // 0xE2 would change with them.
        EXPECT_EQ(NeoDataTypeToAttributeType(static_cast<uint8_t>(b), 0x12340000), expected) << std::hex << b;
        if (b != 0xE2) {
            EXPECT_EQ(NeoDataTypeToAttributeType(static_cast<uint8_t>(b), 0x1234A000), expected) << std::hex << b;
        }
    }
    // For 0xEE the tag is ignored, whether none or all of its bits are set.
    EXPECT_EQ(NeoDataTypeToAttributeType(0xEE, 0), vlsReferenceArrayType);
    EXPECT_EQ(NeoDataTypeToAttributeType(0xEE, 0xFFFFFFFF), vlsReferenceArrayType);
}

TEST(StorageWords, OneIsPersistentEverythingElseTransient) {
    EXPECT_EQ(NeoStorageToAttributeStorage(0), vlsAttributeStorageTransient);
    EXPECT_EQ(NeoStorageToAttributeStorage(1), vlsAttributeStoragePersistent);
    EXPECT_EQ(NeoStorageToAttributeStorage(2), vlsAttributeStorageTransient);
    EXPECT_EQ(NeoStorageToAttributeStorage(0xFFFFFFFF), vlsAttributeStorageTransient);
}

std::u16string Converted(const std::string& name) {
    WCHAR buf[kNameBufferUnits];
    // Filled with a non-zero pattern so that a missing closing zero shows up as extra text instead
    // of being hidden by a cleared buffer.
    for (WCHAR& u : buf) u = 0xBEEF;
    CopyNameToFixedBuffer(buf, name.c_str());
    return std::u16string(buf);
}

TEST(NameBuffer, WidensByteByByteAndCutsAt255) {
    EXPECT_EQ(Converted(""), u"");
    EXPECT_EQ(Converted("VlConfigured"), u"VlConfigured");
    // The byte E9 must become 0x00E9; widening it as a signed char would give 0xFFE9.
    EXPECT_EQ(Converted("caf\xE9"), std::u16string(u"caf") + char16_t(0x00E9));
    // The lengths lie on both sides of the limit: 254 and 255 survive whole, while 256 and above
    // are cut to 255.
    for (size_t len : {254u, 255u, 256u, 300u, 511u, 512u}) {
        const std::u16string out = Converted(std::string(len, 'n'));
        EXPECT_EQ(out.size(), std::min<size_t>(len, 255)) << len;  // never emptied
    }
    // Starts with a letter so that the check proves a null name writes the closing zero.
    WCHAR buf[kNameBufferUnits] = {0x41};
    CopyNameToFixedBuffer(buf, nullptr);
    EXPECT_EQ(buf[0], 0);
}

TEST(DatabaseGuard, RecursiveForItsHolderAndExclusiveForOthers) {
    EXPECT_FALSE(g_DBGuard.heldByCaller());
    {
        DBGuardLock outer;
        DBGuardLock inner;
        EXPECT_TRUE(g_DBGuard.heldByCaller());
        std::atomic<bool> gotIt{false};
        // The attempt needs a second thread, because the lock is recursive and the holder itself
        // would get it again.
        std::thread other([&] {
            gotIt = g_DBGuard.mutex().tryAcquire();
            // Gives the lock back if the attempt did succeed, so that a failing test does not
            // leave it held by a finished thread.
            if (gotIt) g_DBGuard.release();
        });
        // Joined while both locks are still in scope; a later join could let the other thread find
        // the lock free.
        other.join();
        EXPECT_FALSE(gotIt);
    }
    EXPECT_FALSE(g_DBGuard.heldByCaller());
}

TEST(DatabaseGuard, ReleasedWhenAnExceptionLeavesTheScope) {
    try {
        DBGuardLock lock;
        // A handler matches on type, so the cast makes sure that a NeoError is what gets thrown.
        throw static_cast<NeoError>(kNeoErrIO);
    } catch (NeoError) {
    }
    EXPECT_FALSE(g_DBGuard.heldByCaller());
}

}  // namespace

namespace {

// Takes the lock while this file's statics are built, before main.
struct GuardAtStaticInit {
    bool held = false;
    GuardAtStaticInit() {
        // The language does not fix the order in which statics of different source files are
        // built, so the lock has to work however early this constructor runs.
        DBGuardLock lock;
        held = g_DBGuard.heldByCaller();
    }
} const g_atStaticInit;

// The constructor only notes the result, and the check waits until a test is running.
TEST(DatabaseGuard, UsableFromAStaticInitialiser) { EXPECT_TRUE(g_atStaticInit.held); }

}  // namespace
