// The fixture of the object-model tests: the test classes, a fake storage
// over a real database with the three class records, and makers of
// wrappers. Every test ends with no wrapper registered and no storage call
// made without the database lock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/Ref.h"
#include "support/objects/FakeNeoStorage.h"
#include "support/objects/TestSchema.h"
#include "vlsClass.h"
#include "vlsModifyObjectChange.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsString.h"

namespace objtest {

using support::Ref;
namespace tags = support::tags;

inline std::string Narrow(const WCHAR* text) {
    if (!text) return "(null)";
    std::string out;
    for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

inline std::string GuidText(const GUID& g) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[7]);
    return buf;
}

// A value as text: "i32:5", "str:(null)", "guid:...", ...
inline std::string ValueText(const vlsValue& v) {
    switch (v.type) {
        case vlsI32Type: return "i32:" + std::to_string(v.i32);
        case vlsU32Type: return "u32:" + std::to_string(v.u32);
        case vlsF64Type: return "f64:" + std::to_string(v.f64);
        case vlsStringType: return "str:" + Narrow(v.str);
        case vlsGuidType: return "guid:" + (v.guid ? GuidText(*v.guid) : std::string("(null)"));
        default: return "type" + std::to_string(v.type);
    }
}

// One row of a QueryInterface table: the pointer expected, null for
// E_NOINTERFACE.
struct QueryRow {
    const char* name;
    GUID iid;
    void* expected;
};

// Asks for every row's identifier: the answer, the pointer and one added
// reference per hit (given back again).
template <class T>
void CheckQueryTable(T* object, const std::vector<QueryRow>& rows) {
    for (const QueryRow& r : rows) {
        void* out = reinterpret_cast<void*>(uintptr_t{1});
        const int32_t before = object->RefCount();
        EXPECT_EQ(object->QueryInterface(r.iid, &out), r.expected ? S_OK : E_NOINTERFACE) << r.name;
        EXPECT_EQ(out, r.expected) << r.name;
        EXPECT_EQ(object->RefCount(), before + (r.expected ? 1 : 0)) << r.name;
        if (r.expected) object->Release();
    }
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

class ObjectModelTest : public ::testing::Test {
protected:
    support::TestSchema schema;
    std::unique_ptr<support::FakeNeoStorage> storage = std::make_unique<support::FakeNeoStorage>();
    TNeoSwizzler<CNeoPersist> rootClassRecord, baseClassRecord, derivedClassRecord;

    void SetUp() override {
        DBGuardLock lock;
        rootClassRecord = support::MakeClassRecord(db(), support::kConfiguredClass);
        baseClassRecord = support::MakeClassRecord(db(), support::kBaseClass, true);
        derivedClassRecord = support::MakeClassRecord(db(), support::kDerivedClass, false);
    }

    void TearDown() override {
        ClearChangeList();
        EXPECT_EQ(storage->UnlockedCalls(), 0u);
        EXPECT_TRUE(storage->Outbound().empty()) << "a wrapper was not released";
    }

    CNeoDatabase* db() const { return storage->Database(); }

    // The change list holds a reference to every object it recorded; the
    // last one goes under g_DBGuard, which comes before the list's mutex.
    void ClearChangeList() {
        DBGuardLock lock;
        storage->ChangeList()->ClearChanges();
    }

    TNeoSwizzler<CNeoPersist> NewRecord(NeoClassID cls, uint32_t n, const GUID* classID = nullptr) {
        DBGuardLock lock;
        const GUID c = classID ? *classID : support::TestClass(cls).classID;
        return support::MakeObjectRecord(db(), cls, support::TestGuid(n), c);
    }

    Ref<CvlsNeoObject> Wrap(const TNeoSwizzler<CNeoPersist>& record) {
        return Ref<CvlsNeoObject>(new CvlsNeoObject(*storage, record));
    }

    Ref<CvlsNeoObject> NewObject(NeoClassID cls, uint32_t n) { return Wrap(NewRecord(cls, n)); }

    Ref<CvlsNeoClass> View(const TNeoSwizzler<CNeoPersist>& classRecord) {
        return Ref<CvlsNeoClass>(new CvlsNeoClass(*storage, classRecord));
    }

    // The change entry's calls since the last look, as "id old -> new".
    std::vector<std::string> Changes() {
        std::vector<std::string> out;
        for (auto& c : storage->TakeChanges()) {
            char id[16];
            std::snprintf(id, sizeof id, "%08X", c->id);
            out.push_back(std::string(id) + " " + ValueText(c->oldValue.value()) + " -> " +
                          ValueText(c->newValue.value()));
        }
        return out;
    }
};

}  // namespace objtest
