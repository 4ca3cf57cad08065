// Import filtering: which imported objects are shown to their resource
// experts' import filters, with which entry point, and what one object's
// failure or the object-expert gate look like afterwards.
#include "config/CascadeSupport.h"

namespace {

using namespace cascade_test;
using Lines = std::vector<std::string>;

// The fixture maps only kX to a dictionary and binds an expert to it; kY stays without either,
// which makes it the class whose version lookup fails.
const GUID kX = ClassGuid(1);
const GUID kY = ClassGuid(2);
const GUID kDictionary = {0xD1C70001u, 0x5555, 0x6666, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kOtherDictionary = {0xD1C70002u, 0x5555, 0x6666, {1, 1, 1, 1, 1, 1, 1, 1}};

// The dictionary versions a file was written with.
class Dependencies : public IvlsEnumDictionaryDependency, public support::RefCounted {
public:
    explicit Dependencies(std::vector<vlsDictionaryDependency> items) : RefCounted(Owner::Test), items_(std::move(items)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        // The out pointer is cleared before the interface check, so a refused caller is left with
        // null; a granted one owns the reference added below.
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    // Hands out records from a cursor that stays put between calls. Fewer records than asked for
    // gives S_FALSE with the real number in fetched, which may be null.
    HRESULT Next(ULONG count, vlsDictionaryDependency* records, ULONG* fetched) override {
        ULONG n = 0;
        for (; n < count && pos_ < items_.size(); ++n) records[n] = items_[pos_++];
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // The cursor may pass the end here; Next compares it with the size and then simply returns
        // nothing.
        pos_ += count;
        return S_OK;
    }
    HRESULT Reset() override {
        pos_ = 0;
        ++resets;
        return S_OK;
    }
    // With no Clone, every reader shares this one cursor and has to call Reset to see the records
    // again.
    HRESULT Clone(IvlsEnumDictionaryDependency**) override { return E_NOTIMPL; }
    int resets = 0;

private:
    std::vector<vlsDictionaryDependency> items_;
    size_t pos_ = 0;
};

// The imported objects, one reference handed out per object.
class Objects : public IvlsEnumObject, public support::RefCounted {
public:
    explicit Objects(std::vector<IvlsObject*> items) : RefCounted(Owner::Test), items_(std::move(items)) {}
    HRESULT QueryInterface(REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override {
        ULONG n = 0;
        for (; n < count && pos_ < items_.size(); ++n) {
            objects[n] = items_[pos_++];
            // The receiver owns this reference and must release it; the first test checks the
            // count afterwards.
            objects[n]->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    // Skip, Reset and Clone all fail, so the objects can be read in a single forward pass only.
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IvlsEnumObject**) override { return E_NOTIMPL; }

private:
    // Borrowed pointers: the fixture holds its own reference on each object until TearDown, after
    // these local enumerators are gone.
    std::vector<IvlsObject*> items_;
    size_t pos_ = 0;
};

class CascadeImportTest : public CascadeTest {
protected:
    void SetUp() override {
        CascadeTest::SetUp();
        // The registered version, 2, is the current one that the versions in the files are
        // compared with.
        RegisterDictionary(registrar, kDictionary, 2);
        storage.dictionaries[kX] = kDictionary;
        Resource(1, kX);
    }
    static vlsDictionaryDependency Dep(const GUID& dictionary, ULONG version) { return {dictionary, 99, version}; }
};

TEST_F(CascadeImportTest, FilteredByTheFilesDictionaryVersion) {
    // A file version above 2 means no filter call, exactly 2 means ImportObject, and a lower or
    // absent one, reported as 0, means ImportOldObject. The other dictionary's entries catch a
    // match on the wrong record: its 7 comes first in the equal row, and its 2 would look current
    // in the last.
    struct Row {
        const char* name;
        std::vector<vlsDictionaryDependency> file;
        std::string call;  // empty: not filtered
        ULONG fileVersion;
    } rows[] = {
        {"newer in the file", {Dep(kDictionary, 3)}, "", 3},
        {"equal", {Dep(kOtherDictionary, 7), Dep(kDictionary, 2)}, "ImportObject", 2},
        {"older in the file", {Dep(kDictionary, 1)}, "ImportOldObject", 1},
        {"not in the file", {Dep(kOtherDictionary, 2)}, "ImportOldObject", 0},
    };
    uint32_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole call log is compared for each row, so calls of the row before must be gone.
        ctl::Reset();
        IvlsObject* o = Obj(++n, kX);
        Dependencies deps(row.file);
        // 77 is in no row, so a version that was never written shows up.
        ULONG fileVersion = 77, current = 77;
        EXPECT_EQ(c->GetDictionaryVersions(o, &deps, &fileVersion, &current), S_OK);
        EXPECT_EQ(fileVersion, row.fileVersion);
        EXPECT_EQ(current, 2u);
        Objects objects({o});
        // This reads the enumerator that the version query has already advanced. Without a rewind
        // the equal row would find no entry and end in ImportOldObject.
        EXPECT_EQ(c->RunImportFilters(&objects, &deps), S_OK);
        EXPECT_EQ(ExpertCalls(), row.call.empty() ? Lines{} : Lines{row.call + " 1 " + std::to_string(n)});
        // Only the fixture's reference is left, so the filter run released what Next handed out.
        EXPECT_EQ(static_cast<support::FakeObject*>(o)->refCount(), 1u);
    }
}

TEST_F(CascadeImportTest, OneObjectsFailureDoesNotStopTheOthers) {
    // Y's class has no dictionary; the X object after it is still filtered
    // and its answer is the answer.
    IvlsObject* y = Obj(1, kY);
    IvlsObject* x = Obj(2, kX);
    Dependencies deps({Dep(kDictionary, 2)});
    ULONG fileVersion = 5, current = 5;
    // The storage double answers E_FAIL for a class without a dictionary, and both versions come
    // back as 0 instead of the preset 5.
    EXPECT_EQ(c->GetDictionaryVersions(y, &deps, &fileVersion, &current), E_FAIL);
    EXPECT_EQ(fileVersion, 0u);
    EXPECT_EQ(current, 0u);
    {
        Objects objects({y, x});
        EXPECT_EQ(c->RunImportFilters(&objects, &deps), S_OK);
        EXPECT_EQ(ExpertCalls(), (Lines{"ImportObject 1 2"}));
    }
    ctl::Reset();
    // The same objects in reverse order: X is filtered as before, but Y now comes last and its
    // E_FAIL is returned, where the first order gave S_OK.
    Objects objects({x, y});
    EXPECT_EQ(c->RunImportFilters(&objects, &deps), E_FAIL);
    EXPECT_EQ(ExpertCalls(), (Lines{"ImportObject 1 2"}));
}

TEST_F(CascadeImportTest, GateIsClosedDuringTheFiltersAndRestoredAfter) {
    // Both starting states are needed: a run that always reopened the gate would pass with TRUE
    // and fail with FALSE.
    for (BOOL open : {TRUE, FALSE}) {
        SCOPED_TRACE(open ? "open" : "closed");
        ctl::Reset();
        c->ExpertManager().EnableObjectExperts(open);
        // Starts as FALSE, so the check below also fails when the filter is never called.
        BOOL disabledDuring = FALSE;
        RecordGateDuring(c->ExpertManager(), Id(1), "ImportObject", &disabledDuring);
        Dependencies deps({Dep(kDictionary, 2)});
        Objects objects({Obj(1, kX)});
        EXPECT_EQ(c->RunImportFilters(&objects, &deps), S_OK);
        EXPECT_TRUE(disabledDuring);
        EXPECT_EQ(c->ExpertManager().AreObjectExpertsDisabled(), open ? FALSE : TRUE);
    }
}

TEST_F(CascadeImportTest, NullArgumentsAreRefused) {
    ULONG f = 1, v = 1;
    // A null object gives E_INVALIDARG, while the missing version output and the null enumerators
    // below give E_POINTER.
    EXPECT_EQ(c->GetDictionaryVersions(nullptr, nullptr, &f, &v), E_INVALIDARG);
    EXPECT_EQ(c->GetDictionaryVersions(Obj(1, kX), nullptr, nullptr, &v), E_POINTER);
    EXPECT_EQ(c->RunImportFilters(nullptr, nullptr), E_POINTER);
}

}  // namespace
