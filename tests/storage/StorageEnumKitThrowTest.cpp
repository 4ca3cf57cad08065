// Kit throws of every kind inside the storage's enumerators: each call
// answers with an error code, none lets the exception reach the caller.
#include "StorageTestSupport.h"
#include "vlsEnumID.h"
#include "vlsEnumObject.h"

namespace storagetest {
namespace {

using neokit_test::ThrowKind;
using neokit_test::ThrowOp;

class StorageEnumKitThrow : public StorageTest {
protected:
    void SetUp() override {
        for (uint32_t n = 1; n <= 3; ++n) objects.push_back(world.MakeObject(n));
    }
    std::vector<Ref<CvlsNeoObject>> objects;
};

struct ThrowRow {
    const char* name;
    ThrowOp op;
    uint64_t nth;
    ThrowKind kind;
};

// The ID rows throw in the first step of a batch after one GUID was taken;
// the object rows in the second step of a batch (each step makes two
// iterator calls).
TEST_F(StorageEnumKitThrow, ABatchStopsAtTheThrowingStep) {
    const ThrowRow idRows[] = {{"iterator, kit code", ThrowOp::kIteratorStep, 1, ThrowKind::kKitCode},
                               {"iterator, other", ThrowOp::kIteratorStep, 1, ThrowKind::kOther},
                               {"member read, kit code", ThrowOp::kMemberRead, 1, ThrowKind::kKitCode},
                               {"member read, other", ThrowOp::kMemberRead, 1, ThrowKind::kOther}};
    for (const auto& r : idRows) {
        Ref<IvlsEnumID> ids;
        ASSERT_EQ(s.EnumObjects(nullptr, ids.out()), S_OK);
        GUID g[4] = {};
        ULONG n = 9;
        ASSERT_EQ(ids->Next(1, g, &n), S_OK);
        neokit_test::ArmThrow(r.op, r.nth, r.kind);
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = ids->Next(4, g, &n)) << r.name;
        neokit_test::DisarmThrows();
        EXPECT_EQ(hr, E_FAIL) << r.name;
        EXPECT_EQ(n, 0u) << r.name;
        ASSERT_EQ(ids->Next(4, g, &n), S_FALSE) << r.name << ": the enumeration goes on";
        EXPECT_EQ(n, 2u) << r.name;
        EXPECT_EQ(g[0].Data1, 2u) << r.name;
    }
    const ThrowRow objectRows[] = {{"iterator, kit code", ThrowOp::kIteratorStep, 3, ThrowKind::kKitCode},
                                   {"iterator, other", ThrowOp::kIteratorStep, 3, ThrowKind::kOther}};
    for (const auto& r : objectRows) {
        Ref<IvlsEnumObject> objs;
        ASSERT_EQ(s.EnumObjects(nullptr, objs.out()), S_OK);
        IvlsObject* o[4] = {};
        ULONG n = 9;
        ASSERT_EQ(objs->Next(1, o, &n), S_OK);
        o[0]->Release();
        o[0] = nullptr;
        neokit_test::ArmThrow(r.op, r.nth, r.kind);
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = objs->Next(4, o, &n)) << r.name;
        neokit_test::DisarmThrows();
        EXPECT_EQ(hr, E_FAIL) << r.name;
        EXPECT_EQ(n, 1u) << r.name;
        ASSERT_NE(o[0], nullptr) << r.name;
        o[0]->Release();
        EXPECT_EQ(o[1], nullptr) << r.name;
    }
}

// Moving back steps the kit iterator too; a throw there is an error code
// and leaves the position where it was.
TEST_F(StorageEnumKitThrow, SkipReverseAnswersAKitThrow) {
    auto nextNumber = [](IvlsEnumObject* e) {
        IvlsObject* o = nullptr;
        ULONG n = 0;
        GUID g = GUID_NULL;
        if (e->Next(1, &o, &n) == S_OK) {
            o->GetID(&g);
            o->Release();
        }
        return g.Data1;
    };
    Ref<IvlsEnumObject> plain;
    ASSERT_EQ(s.EnumObjects(nullptr, plain.out()), S_OK);
    ASSERT_EQ(plain->Skip(2), S_OK);
    const uint32_t expected = nextNumber(plain.get());
    ASSERT_NE(expected, 0u);
    for (ThrowKind kind : {ThrowKind::kKitCode, ThrowKind::kOther}) {
        Ref<IvlsEnumObject> objs;
        ASSERT_EQ(s.EnumObjects(nullptr, objs.out()), S_OK);
        Ref<IvlsEnumObjectBiDirectional> back;
        ASSERT_EQ(objs->QueryInterface(IID_IvlsEnumObjectBiDirectional, back.putVoid()), S_OK);
        ASSERT_EQ(objs->Skip(2), S_OK);
        neokit_test::ArmThrow(ThrowOp::kIteratorStep, 1, kind);
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = back->SkipReverse(1));
        neokit_test::DisarmThrows();
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(nextNumber(objs.get()), expected);
    }
}

}  // namespace
}  // namespace storagetest
