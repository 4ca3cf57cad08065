// Fixture of the array, reference, blob and save-stream tests: beside the
// object-model test classes, a class TestArrays (102, derived from TestBase)
// with a string array and members the save stream and the deep copy treat
// specially, whose class record holds a default for every array, and a
// dictionary-record class (21) when none is registered.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ObjectTestSupport.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsArray.h"

namespace objtest {

namespace arraytags {
inline constexpr vlsAttributeID kStrings = 0xE2C08030;   // kind 4
inline constexpr vlsAttributeID kBlob2 = 0xE2C00031;     // a second plain blob
inline constexpr vlsAttributeID kIDArray = 0xEEC00032;   // kit id array (class 103 only)
inline constexpr vlsAttributeID kKind7 = 0xE2C0E033;     // array kind 7 (class 103 only)
}  // namespace arraytags

inline constexpr NeoClassID kArraysClass = 102;
inline constexpr NeoClassID kOddClass = 103;
inline const GUID kArraysClassGuid = {0x6B1C0102, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x03}};
inline const GUID kOddClassGuid = {0x6B1C0103, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x04}};

// Defaults of the TestArrays class record.
inline const std::vector<int32_t> kDefaultI32s = {11, -12, 13};
inline const std::vector<double> kDefaultF64s = {0.5, -1.5};
// "d1", "d2" as units.
inline const std::vector<char16_t> kDefaultStringUnits = {u'd', u'1', 0, u'd', u'2', 0};
inline const std::vector<uint8_t> kDefaultBlob2 = {9, 8, 7};

inline CNeoRecordMember* MembersOf(std::initializer_list<support::TestMemberDef> defs) {
    return support::MakeMemberList(defs.begin(), defs.size());
}

// Puts raw bytes into a record's blob member.
inline void PutBlob(CNeoPersist* record, vlsAttributeID tag, const void* bytes, size_t size) {
    DBGuardLock lock;
    ENeoBlob value;
    if (size) value.setBlob(bytes, static_cast<uint32_t>(size));
    ENeoBlob* p = &value;
    ASSERT_TRUE(record->setValue(tag, 0xE2, &p));
}

template <class T>
void PutArray(CNeoPersist* record, vlsAttributeID tag, const std::vector<T>& values) {
    PutBlob(record, tag, values.data(), values.size() * sizeof(T));
}

// The raw bytes of a record's blob member; `held` tells whether it has one.
inline std::vector<uint8_t> BlobBytes(CNeoPersist* record, vlsAttributeID tag, bool* held = nullptr) {
    DBGuardLock lock;
    ENeoBlob* blob = vlsHeldBlob(record, tag);
    if (held) *held = blob != nullptr;
    if (!blob || !blob->getLength()) return {};
    const auto* p = static_cast<const uint8_t*>(blob->data());
    return std::vector<uint8_t>(p, p + blob->getLength());
}

class ArraysTest : public ObjectModelTest {
protected:
    CNeoMetaSwizzler arraysMeta, oddMeta, dictionaryMeta;
    TNeoSwizzler<CNeoPersist> arraysClassRecord, oddClassRecord;

    void SetUp() override {
        arraysMeta.assign(new CNeoMetaClassBase(kArraysClass, support::kBaseClass, "TestArrays",
                                                MembersOf({{arraytags::kStrings, 0xE2C0, "Strings", 1, 0},
                                                           {arraytags::kBlob2, 0xE2C0, "Blob2", 1, 0}})));
        oddMeta.assign(new CNeoMetaClassBase(kOddClass, support::kConfiguredClass, "TestOdd",
                                             MembersOf({{tags::kI32, 0x5AC0, "I32", 1, 0},
                                                        {arraytags::kIDArray, 0xEEC0, "IDs", 1, 0},
                                                        {arraytags::kKind7, 0xE2C0, "Kind7", 1, 0}})));
        // Records of kit class 21 need a metaclass; the dictionary module's
        // own is used when it is registered.
        if (!CNeoMetaClassBase::FindByID(kDictionaryClassID))
            dictionaryMeta.assign(new CNeoMetaClassBase(kDictionaryClassID, kNeoRootSuper, "CvlsNeoDictionary",
                                                        MembersOf({{kOwnGuidTag, 0xE0C1, "Identifier", 1, 0}})));
        ObjectModelTest::SetUp();
        DBGuardLock lock;
        arraysClassRecord = MakeClassRecord(kArraysClass, kArraysClassGuid, support::kBaseClassGuid);
        PutArray(arraysClassRecord.get(), tags::kI32Array, kDefaultI32s);
        PutArray(arraysClassRecord.get(), tags::kF64Array, kDefaultF64s);
        PutArray(arraysClassRecord.get(), tags::kU32Array, std::vector<uint32_t>{});
        PutArray(arraysClassRecord.get(), tags::kGuidArray, std::vector<GUID>{support::kDefaultGuid});
        PutArray(arraysClassRecord.get(), arraytags::kStrings, kDefaultStringUnits);
        PutArray(arraysClassRecord.get(), tags::kReferenceArray, std::vector<int32_t>{});
        PutArray(arraysClassRecord.get(), arraytags::kBlob2, kDefaultBlob2);
        oddClassRecord = MakeClassRecord(kOddClass, kOddClassGuid, support::kConfiguredClassGuid);
    }

    void TearDown() override {
        ObjectModelTest::TearDown();
        {
            DBGuardLock lock;
            arraysClassRecord.assign(nullptr);
            oddClassRecord.assign(nullptr);
        }
        // The database goes before the metaclasses its records use.
        storage.reset();
    }

    TNeoSwizzler<CNeoPersist> MakeClassRecord(NeoClassID cls, const GUID& id, const GUID& base) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_TRUE(CNeoPersistBase::GetByClassID(r, cls, db()));
        db()->addObject(r.get());
        r->setFlags(static_cast<uint16_t>((r->getFlags() | 0x0100) & ~0x0080));
        EXPECT_TRUE(r->setValue(kOwnGuidTag, 0xE0, &id));
        EXPECT_TRUE(r->setValue(kBaseGuidTag, 0xE0, &base));
        return r;
    }

    Ref<CvlsNeoObject> NewArrays(uint32_t n) {
        return Wrap(NewRecord(kArraysClass, n, &kArraysClassGuid));
    }

    // A dictionary record (kit class 21) in the database.
    TNeoSwizzler<CNeoPersist> NewDictionaryRecord() {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_TRUE(CNeoPersistBase::GetByClassID(r, kDictionaryClassID, db()));
        db()->addObject(r.get());
        return r;
    }

public:
    // Changes since the last look, with their element bytes or strings.
    struct ArrayChange {
        vlsAttributeID id;
        uint32_t type;
        uint32_t oldCount, newCount;
        std::vector<uint8_t> oldBytes, newBytes;  // element bytes (not strings)
        std::vector<std::u16string> oldStrings, newStrings;
    };
    std::vector<ArrayChange> ArrayChanges() {
        std::vector<ArrayChange> out;
        for (auto& c : storage->TakeChanges()) {
            ArrayChange a{c->id, c->oldValue.value().type, c->oldValue.value().count, c->newValue.value().count,
                          {}, {}, {}, {}};
            auto take = [](const vlsValue& v, std::vector<uint8_t>& bytes, std::vector<std::u16string>& strings) {
                size_t size = 0;
                switch (v.type) {
                    case vlsI32ArrayType: case vlsU32ArrayType: size = 4; break;
                    case vlsReferenceArrayType: size = sizeof(vlsReference); break;
                    case vlsF64ArrayType: size = 8; break;
                    case vlsGuidArrayType: size = 16; break;
                    case vlsBlobType: size = 1; break;
                    case vlsStringArrayType:
                        for (uint32_t i = 0; i < v.count; ++i) strings.emplace_back(v.strArray[i]);
                        return;
                    default: return;
                }
                if (v.count && v.ptr) {
                    const auto* p = static_cast<const uint8_t*>(v.ptr);
                    bytes.assign(p, p + v.count * size);
                }
            };
            take(c->oldValue.value(), a.oldBytes, a.oldStrings);
            take(c->newValue.value(), a.newBytes, a.newStrings);
            out.push_back(std::move(a));
        }
        return out;
    }
};

template <class T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    return std::vector<uint8_t>(p, p + v.size() * sizeof(T));
}

}  // namespace objtest
