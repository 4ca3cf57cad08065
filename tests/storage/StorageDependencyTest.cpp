// The dictionaries a storage depends on, and their enumerator.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FakeRegistrar.h"
#include "support/OomSweep.h"
#include "vls/vlsIds.h"
#include "vlsStorage.h"

namespace storagetest {
namespace {

// Drives the dependency enumerator that CvlsNeoStorage builds from its registrar. The fixture
// connects a FakeRegistrar to a new storage, List fills it with dictionaries at versions 10, 11
// and so on, and Enum returns an enumerator that the test must release. The registrar is read
// during EnumDependencies; after that the enumerator walks a copy of its own. TearDown destroys
// the storage and then checks that no registrar enumerator is still alive.
struct StorageDeleter {
    void operator()(CvlsNeoStorage* s) const { delete s; }
};

class StorageDependencies : public ::testing::Test {
protected:
    void SetUp() override {
        HRESULT hr = E_FAIL;
        storage.reset(new CvlsNeoStorage(hr));
        ASSERT_EQ(hr, S_OK);
        storage->SetRegistrar(&registrar);
    }
    void TearDown() override {
        storage.reset();
        EXPECT_EQ(registrar.liveEnumerators(), 0);
    }
    void List(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            registrar.components.push_back({FakeDictionary(i), 10 + i});
    }
    IvlsEnumDictionaryDependency* Enum() {
        IvlsEnumDictionaryDependency* e = nullptr;
        EXPECT_EQ(storage->EnumDependencies(&e), S_OK);
        return e;
    }

    // Declared before storage and so destroyed after it, because SetRegistrar gave the storage
    // this member's address.
    FakeRegistrar registrar;
    std::unique_ptr<CvlsNeoStorage, StorageDeleter> storage;
};

TEST_F(StorageDependencies, EnumeratorWalksTheRegistrarsDictionaries) {
    List(3);
    IvlsEnumDictionaryDependency* e = Enum();
    ASSERT_NE(e, nullptr);
    vlsDictionaryDependency d[5] = {};
    // Starts at a value no call should produce, so a Next that leaves the count unwritten is
    // noticed.
    ULONG fetched = 99;

    // In the registrar's order, both versions the registered one.
    ASSERT_EQ(e->Next(3, d, &fetched), S_OK);
    EXPECT_EQ(fetched, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d[i].dictionary, FakeDictionary(i));
        EXPECT_EQ(d[i].metaDataVersion, 10 + i);
        EXPECT_EQ(d[i].dataVersion, 10 + i);
    }
    EXPECT_EQ(e->Next(1, d, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    ASSERT_EQ(e->Reset(), S_OK);
    // Asking for more than is left still delivers the rest: three entries are filled and counted,
    // and S_FALSE only says that five were not available.
    EXPECT_EQ(e->Next(5, d, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(e->Next(1, d, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    // Count 0 answers the total, not what remains.
    e->Reset();
    // With the cursor at 2, the total (3) and the remainder (1) differ, so the next check can tell
    // them apart. The call also shows that the count pointer may be null when entries are
    // requested.
    ASSERT_EQ(e->Next(2, d, nullptr), S_OK);
    ULONG total = 0;
    EXPECT_EQ(e->Next(0, nullptr, &total), S_OK);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(e->Next(0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
    // And it did not move the cursor.
    ASSERT_EQ(e->Next(1, d, &fetched), S_OK);
    EXPECT_EQ(d[0].dictionary, FakeDictionary(2));

    struct SkipRow {
        ULONG count;
        HRESULT result;
        bool atEnd;
    };
    // Skipping exactly 3 of 3 reaches the end and is still S_OK. Only a skip past the end gives
    // S_FALSE, and it leaves the cursor at the end.
    for (const SkipRow& row : {SkipRow{2, S_OK, false}, SkipRow{3, S_OK, true},
                               SkipRow{10, S_FALSE, true}, SkipRow{0xFFFFFFFFu, S_FALSE, true}}) {
        SCOPED_TRACE(row.count);
        e->Reset();
        EXPECT_EQ(e->Skip(row.count), row.result);
        EXPECT_EQ(e->Next(1, d, &fetched) == S_FALSE, row.atEnd);
    }
    e->Reset();
    // From position 1, adding 0xFFFFFFFF wraps to 0 in 32 bits, so a range check done by plain
    // addition would accept this skip.
    ASSERT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Skip(0xFFFFFFFFu), S_FALSE);
    e->Reset();
    ASSERT_EQ(e->Next(1, d, &fetched), S_OK);
    EXPECT_EQ(d[0].dictionary, FakeDictionary(0));

    // Preset to a live pointer so that the clearing of the output by the failing Clone can be
    // seen.
    IvlsEnumDictionaryDependency* copy = e;
    EXPECT_EQ(e->Clone(&copy), E_FAIL);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(e->Clone(nullptr), E_FAIL);

    EXPECT_EQ(e->Release(), 0u);
}

TEST_F(StorageDependencies, EnumeratorKeepsItsOwnCopy) {
    List(2);
    IvlsEnumDictionaryDependency* e = Enum();
    registrar.components.clear();
    vlsDictionaryDependency d[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(2, d, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // Non-null beforehand, to show that a refused interface clears the output.
    void* other = &fetched;
    EXPECT_EQ(e->QueryInterface(IID_IvlsStorage, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(e->QueryInterface(IID_IvlsEnumDictionaryDependency, nullptr), E_POINTER);
    // The successful QueryInterface made two references and the refused ones added none, so the
    // two releases return 1 and then 0.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(e->Release(), 0u);
}

TEST_F(StorageDependencies, NoDictionariesOrAFailingRegistrarGiveAnEmptyEnumerator) {
    struct Row {
        const char* name;
        HRESULT enumAnswer;
        HRESULT endAnswer;
        uint32_t listed;
        ULONG expected;
    };
    // Enum expects S_OK in every row: a registrar failure is not passed on but shortens the list.
    // A failed enumeration hides all three listed entries, while a failing Next keeps the two read
    // before it.
    for (const Row& row : {Row{"none listed", S_OK, S_FALSE, 0, 0},
                           Row{"enumeration fails", E_ACCESSDENIED, S_FALSE, 3, 0},
                           Row{"Next fails after two", S_OK, E_FAIL, 2, 2}}) {
        SCOPED_TRACE(row.name);
        registrar.components.clear();
        List(row.listed);
        registrar.enumAnswer = row.enumAnswer;
        registrar.endAnswer = row.endAnswer;
        IvlsEnumDictionaryDependency* e = Enum();
        ASSERT_NE(e, nullptr);
        ULONG total = 99;
        EXPECT_EQ(e->Next(0, nullptr, &total), S_OK);
        EXPECT_EQ(total, row.expected);
        e->Release();
    }
    EXPECT_EQ(storage->EnumDependencies(nullptr), E_POINTER);
}

TEST_F(StorageDependencies, AThrowingRegistrarGivesNoEnumerator) {
    List(2);
    registrar.throwAtNext = 2;
    // The fixture's address merely serves as a non-null value, to prove that the output is cleared
    // on failure. It must not be called through.
    IvlsEnumDictionaryDependency* e = reinterpret_cast<IvlsEnumDictionaryDependency*>(this);
    EXPECT_EQ(storage->EnumDependencies(&e), E_FAIL);
    EXPECT_EQ(e, nullptr);
}

TEST_F(StorageDependencies, TenThousandDictionariesAreCopiedWhole) {
    List(10000);
    IvlsEnumDictionaryDependency* e = Enum();
    std::vector<vlsDictionaryDependency> d(10001);
    ULONG fetched = 0;
    // One more than exists is requested, so S_FALSE confirms the end. The last entry has index
    // 9999 and therefore version 10 + 9999 = 10009.
    EXPECT_EQ(e->Next(10001, d.data(), &fetched), S_FALSE);
    ASSERT_EQ(fetched, 10000u);
    EXPECT_EQ(d[9999].dictionary, FakeDictionary(9999));
    EXPECT_EQ(d[9999].dataVersion, 10009u);
    e->Release();
}

TEST_F(StorageDependencies, OutOfMemory) {
    // The number of points expected below depends on this length, one append for each entry.
    List(3);
    support::SweepOptions options;
    options.signatures = {
        "virtual HRESULT CvlsNeoStorage::EnumDependencies(IvlsEnumDictionaryDependency**)"};
    const auto points = support::SweepOutOfMemory(
        [&] {
            IvlsEnumDictionaryDependency* e = reinterpret_cast<IvlsEnumDictionaryDependency*>(this);
            const HRESULT hr = storage->EnumDependencies(&e);
            if (FAILED(hr)) {
                EXPECT_EQ(e, nullptr);
            }
            // Safe against the preset address only because a failing call has to clear the
            // pointer, which is checked just above.
            if (e) e->Release();
            return hr;
        },
        options);
    EXPECT_EQ(points.size(), 4u);  // three appends and the enumerator
}

}  // namespace
}  // namespace storagetest
