// The world of the class-record tests: a database made by Create with the
// class-tree dictionary (and, on request, the 1,100-class one and the empty
// one), and readers of what the database and the class cache hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/LockdownGuard.h"
#include "support/Ref.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsDictionary.h"
#include "vls/vlsErrors.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace classestest {

using support::DatabaseWorld;
using support::Ref;
using T = CvlsNeoStorageTesting;
using neokit_test::CallCount;
using neokit_test::CallOp;
using ClassData = CvlsNeoClassMap::ClassData;

inline constexpr HRESULT kKitError = static_cast<HRESULT>(0x80040329);
inline constexpr HRESULT kUnknownClass = static_cast<HRESULT>(0x80040301);
inline constexpr HRESULT kForeign = static_cast<HRESULT>(0x8004030C);
inline constexpr NeoClassID kNoSuchClass = 4242;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every record of kit class 20 and its subclasses that the iterator yields.
inline std::vector<TNeoSwizzler<CNeoPersist>> AllRecords(CNeoDatabase* db) {
    DBGuardLock lock;
    std::vector<TNeoSwizzler<CNeoPersist>> out;
    TNeoSwizzler<CNeoIterator> it = db->getIterator(kConfiguredClassID, true, nullptr, nullptr, true, -1, true);
    TNeoSwizzler<CNeoPersist> r;
    for (it->currentObject(r); r; it->nextObject(r)) out.push_back(r);
    return out;
}

// The class cache's form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
inline std::string GuidText(const GUID& g) {
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

inline GUID OwnGuid(CNeoPersist* r) {
    GUID g = GUID_NULL;
    r->getValue(kOwnGuidTag, kGuidDataType, &g);
    return g;
}

// The ids of the class records that carry `classID`.
inline std::vector<int32_t> ClassRecordIDs(CNeoDatabase* db, const GUID& classID) {
    std::vector<int32_t> ids;
    DBGuardLock lock;
    for (auto& r : AllRecords(db))
        if ((r->getFlags() & kClassRecordFlag) && OwnGuid(r.get()) == classID) ids.push_back(r->getID());
    return ids;
}

// The meta-data and data versions of a dictionary's record.
inline std::optional<std::pair<uint32_t, uint32_t>> DictionaryVersionsIn(CNeoDatabase* db, const GUID& id) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, 0xE0C10001, &id, 2)) return std::nullopt;
    TNeoSwizzler<CNeoPersist> record;
    if (!db->findObject(record, CNeoSelect(21, false, key.get(), nullptr), -1) || !record) return std::nullopt;
    std::pair<uint32_t, uint32_t> v{};
    if (!record->getValue(0x58C00002, kU32DataType, &v.first) ||
        !record->getValue(0x58C00003, kU32DataType, &v.second))
        return std::nullopt;
    return v;
}

inline size_t RecordsOfClass(CNeoDatabase* db, NeoClassID cls) {
    DBGuardLock lock;
    size_t n = 0;
    for (auto& r : AllRecords(db)) n += r->getClassID() == cls;
    return n;
}

inline bool Exists(CNeoDatabase* db, int32_t id) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> r;
    FindRecordByNeoID(db, id, kConfiguredClassID, true, r);
    if (!r) FindRecordByNeoID(db, id, kDictionaryClassID, true, r);
    return static_cast<bool>(r);
}

// A query of another implementation.
class ForeignQuery : public IvlsQuery {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IvlsQuery) return E_NOINTERFACE;
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG n = --count_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT AddI32Term(vlsAttributeID, LONG) override { return E_NOTIMPL; }
    HRESULT AddU32Term(vlsAttributeID, ULONG) override { return E_NOTIMPL; }
    HRESULT AddF64Term(vlsAttributeID, double) override { return E_NOTIMPL; }
    HRESULT AddStringTerm(vlsAttributeID, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT AddGuidTerm(vlsAttributeID, GUID) override { return E_NOTIMPL; }

private:
    virtual ~ForeignQuery() = default;
    ULONG count_ = 1;
};

class ClassesTest : public ::testing::Test {
public:
    void SetUp() override {
        world().AddDictionary(fixture::kClassTreeDictionaryID, "ClassTreeDD", fixture::kClassTreeVersion);
        vlscore_test::SetTraceMask(0x01);
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetRtLogEcho(false);
    }
    void TearDown() override {
        neokit_test::Disarm();
        neokit_test::DisarmThrows();
        storage.reset();
        vlscore_test::ResetCoreState();
    }
    // The registrar, a storage and a database made by Create.
    void Start() {
        world().Write();
        storage = world().NewStorage();
        ASSERT_TRUE(storage);
        ASSERT_EQ(DatabaseWorld::Create(*storage, nullptr), S_OK);
        vlscore_test::TakeTraceLines();
        neokit_test::ResetCallCounts();
    }
    CvlsNeoStorage& s() { return *storage; }
    CNeoDatabase* db() { return T::Database(*storage); }
    ClassData* Data(NeoClassID id) {
        DBGuardLock lock;
        ClassData* d = nullptr;
        EXPECT_EQ(T::ClassMap(*storage).GetClassData(id, false, &d), S_OK) << id;
        return d;
    }
    static GUID Tree(NeoClassID id) { return fixture::TreeClassID(id); }
    // The class record of a tree class by its GUID: its id, 0 when none.
    int32_t ClassRecordOf(NeoClassID id) {
        const auto ids = ClassRecordIDs(db(), Tree(id));
        EXPECT_LE(ids.size(), 1u) << id;
        return ids.empty() ? 0 : ids[0];
    }
    // Ensures one class at once (commit, create) and answers its record id.
    int32_t Ensure(NeoClassID id) {
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_EQ(s().EnsureClass(id, &r, true, true), S_OK) << id;
        return r ? r->getID() : 0;
    }
    void MarkChanged(NeoClassID id) {
        DBGuardLock lock;
        Data(id)->m_bChanged = 1;
    }
    std::string CachePath() const {
        const std::string p = world().DatabasePath();
        return p.substr(0, p.rfind('.')) + ".vld";
    }
    std::string ChecksumPath() const {
        const std::string p = world().DatabasePath();
        return p.substr(0, p.rfind('.')) + ".vl5";
    }
    // The value of "neo<id>" in the cache file as saved, without quotes.
    std::string CacheLine(NeoClassID id) const {
        std::istringstream in(ReadFile(CachePath()));
        const std::string key = "neo" + std::to_string(id);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size()) continue;
            const char next = line[key.size()];
            if (next != ' ' && next != '=') continue;
            const size_t a = line.find('"');
            const size_t b = line.rfind('"');
            if (a != std::string::npos && b > a) return line.substr(a + 1, b - a - 1);
        }
        return {};
    }
    // A stored record of class TreePart, linking to `link` (0: none).
    int32_t Part(int32_t link = 0) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_TRUE(CNeoPersistBase::GetByClassID(r, fixture::kTreePartClass, nullptr));
        db()->addObject(r.get(), true, 0);
        if (link) Link(r->getID(), link);
        return r->getID();
    }
    void Link(int32_t from, int32_t to) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> a, b;
        FindRecordByNeoID(db(), from, kConfiguredClassID, true, a);
        FindRecordByNeoID(db(), to, kConfiguredClassID, true, b);
        if (!b) FindRecordByNeoID(db(), to, kDictionaryClassID, true, b);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a->adopt(fixture::kPartLinkTag, b.get()));
    }

    DatabaseWorld& world() { return *world_; }
    const DatabaseWorld& world() const { return *world_; }
    // A new world and database in place of the current ones (for tables
    // whose rows each need a database of their own).
    void Fresh() {
        TearDown();
        world_.reset();
        world_ = std::make_unique<DatabaseWorld>();
        SetUp();
        Start();
    }

    support::LockdownGuard lockdown_;
    std::unique_ptr<DatabaseWorld> world_ = std::make_unique<DatabaseWorld>();
    DatabaseWorld::StoragePtr storage;
};

}  // namespace classestest
