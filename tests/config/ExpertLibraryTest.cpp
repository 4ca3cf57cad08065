// Expert libraries and component records: the three names of one path, the
// factories' outcomes, loading by absolute path only, and who frees a
// record's texts.
#include <dlfcn.h>

#include <cstring>

#include "ExpertTestSupport.h"
#include "vls/vlsCore.h"
#include "vlsResourceExpertWrapper.h"

using namespace expert_test;

namespace {

struct NameRow {
    const char* path;
    const char* factoryBase;
    const char* expertName;  // the object expert's and the resource expert's
};

class ExpertNamesTest : public ExpertTest, public ::testing::WithParamInterface<NameRow> {};

// The factory base name is the part after the last slash, cut at its last dot. The expert name
// cuts the whole path at its last dot first and then takes what follows the last slash. For
// "/x.y/alpha" the first rule gives "alpha", while the second cuts to "/x" and gives "x".
TEST_P(ExpertNamesTest, OnePathGivesThreeNames) {
    const NameRow& row = GetParam();
    const qo::zor::String path = Str(U16(row.path));
    EXPECT_EQ(vls_experts::FactoryBaseName(path).compareOrdinal(Str(U16(row.factoryBase))), 0) << row.path;
    EXPECT_EQ(vls_experts::ExpertName(path).compareOrdinal(Str(U16(row.expertName))), 0) << row.path;
    // The resource-expert wrapper names itself by the same rule.
    _vlsComponent2 record{};
    record.type = vlsResourceExpertComponent;
    // The path must come from vlsAlloc because the component below takes the record's texts over
    // and frees them. The extra unit holds the terminator: "alpha" needs 6 units, and the memcpy
    // copies all 6.
    record.path = static_cast<WCHAR*>(vlsAlloc(static_cast<uint32_t>((path.size() + 1) * sizeof(WCHAR))));
    std::memcpy(record.path, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    CvlsCfgComponent component(record);
    CvlsCfgResourceExpert wrapper(&manager_, component, 2, FALSE);
    EXPECT_EQ(wrapper.m_Name.compareOrdinal(Str(U16(row.expertName))), 0) << row.path;
}

// The rows where the two names differ have a dot in a directory and none in the file name. The
// ".hidden" row has its last dot right after the last slash, so nothing is left for either name.
INSTANTIATE_TEST_SUITE_P(Paths, ExpertNamesTest,
                         ::testing::Values(NameRow{"dir/sub/alpha.out", "alpha", "alpha"},
                                           NameRow{"alpha.beta.out", "alpha.beta", "alpha.beta"},
                                           NameRow{"alpha", "alpha", "alpha"},
                                           NameRow{"/x.y/alpha", "alpha", "x"},
                                           NameRow{"/dir/.hidden", "", ""},
                                           NameRow{"/lib/a.b/c", "c", "a"},
                                           NameRow{"/lib/xyz.out", "xyz", "xyz"}));

// The expert library of a path through the manager's cache.
class ExpertLibraryTest : public ExpertTest {
protected:
    // Every call adds an entry to held_, also when the cache returns a library already listed, so
    // that each reference obtained gets its own Release in TearDown. The check is an EXPECT
    // because a fatal gtest assertion cannot be used in a function that returns a value.
    CvlsCfgExpertLibrary* Library(const std::string& file) {
        CvlsCfgExpertLibrary* library = nullptr;
        EXPECT_EQ(manager_.GetLibrary(Str(Fixture(file)), &library), S_OK);
        held_.push_back(library);
        return library;
    }
    // The libraries are given back before the base fixture is taken down, while the manager whose
    // cache they came from is still in use.
    void TearDown() override {
        for (auto* l : held_) CvlsGenLibrary::Release(l);
        ExpertTest::TearDown();
    }
    std::vector<CvlsCfgExpertLibrary*> held_;
};

TEST_F(ExpertLibraryTest, FactoryOutcomes) {
    const GUID component = Id(1);
    // An invented address that is only compared and never dereferenced. A null start value could
    // not show whether a failed call had written null to the output.
    auto* sentinel = reinterpret_cast<IvlsObjectExpert*>(0x1234);

    // Only the resource-expert factory: no object expert, *expert untouched.
    IvlsObjectExpert* expert = sentinel;
    EXPECT_EQ(Library("alpha.out")->CreateObjectExpert(component, &expert), E_FAIL);
    EXPECT_EQ(expert, sentinel);
    EXPECT_TRUE(ctl::Calls("CreateObjectExpert").empty());

    // Each row sets the factory's answer and states what the library makes of it. A success code
    // without an object turns into E_FAIL, while S_FALSE with an object is passed on, so a caller
    // has to release the object for S_FALSE as well.
    struct Row {
        const char* what;
        ctl::Kind kind;
        HRESULT code;
        HRESULT expected;
        bool object;
    } rows[] = {
        {"success", ctl::Kind::Answer, S_OK, S_OK, true},
        {"success without an object", ctl::Kind::NoObject, S_OK, E_FAIL, false},
        {"S_FALSE passes through", ctl::Kind::Answer, S_FALSE, S_FALSE, true},
        {"a failure comes back", ctl::Kind::Answer, E_ACCESSDENIED, E_ACCESSDENIED, false},
    };
    CvlsCfgExpertLibrary* beta = Library("beta.out");
    for (const Row& r : rows) {
        ctl::Action a;
        a.kind = r.kind;
        a.code = r.code;
        // The answer is set for the same component in each row and replaces the previous one, so
        // the rows can share one GUID and one library.
        ctl::Set(component, "CreateObjectExpert", a);
        IvlsObjectExpert* made = nullptr;
        EXPECT_EQ(beta->CreateObjectExpert(component, &made), r.expected) << r.what;
        EXPECT_EQ(made != nullptr, r.object) << r.what;
        if (made) made->Release();
    }
    // Covers all rows together: an object left over from a failing row would show up here.
    EXPECT_EQ(ctl::Alive(), 0);
}

// Both files have the base name "alpha", so a factory looked up by name alone could resolve to the
// wrong library. The log's library field tells the two apart, and the calls are expected in the
// order they were made.
TEST_F(ExpertLibraryTest, TwoLibrariesOfOneBaseNameEachReachTheirOwnFactory) {
    const GUID component = Id(2);
    for (const char* file : {"alpha.out", "other/alpha.out"}) {
        IvlsResourceExpert* expert = nullptr;
        ASSERT_EQ(Library(file)->CreateResourceExpert(component, &expert), S_OK) << file;
        expert->Release();
    }
    auto calls = ctl::Calls("CreateResourceExpert");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].library, "alpha");
    EXPECT_EQ(calls[1].library, "other-alpha");
}

// GetLibrary answers S_OK even for a path that cannot be loaded, so the failure surfaces when an
// expert is requested. Callers therefore cannot take a library pointer as proof that the file
// exists.
TEST_F(ExpertLibraryTest, UnloadableLibrariesHaveNoFactories) {
    const std::u16string paths[] = {Fixture("missing.out"), u"alpha.out", u"", Fixture("notelf.out"),
                                    Fixture("nofactory.out")};
    for (const auto& path : paths) {
        CvlsCfgExpertLibrary* library = nullptr;
        ASSERT_EQ(manager_.GetLibrary(Str(path), &library), S_OK);
        held_.push_back(library);
        IvlsResourceExpert* re = nullptr;
        IvlsObjectExpert* oe = nullptr;
        EXPECT_EQ(library->CreateResourceExpert(Id(3), &re), E_FAIL);
        EXPECT_EQ(library->CreateObjectExpert(Id(3), &oe), E_FAIL);
        EXPECT_EQ(re, nullptr);
        EXPECT_EQ(oe, nullptr);
        // The manager's traces name what failed.
        IvlsResourceExpert* plugin = nullptr;
        EXPECT_EQ(manager_.CreateResourceExpertPlugIn(Str(path), Id(3), &plugin), E_FAIL);
        // Traces() also empties the list. Without that, the second path of the loop would count 2
        // lines here instead of 1.
        EXPECT_EQ(CountTrace(Traces(), "failed to create resource expert"), 1);
        support::FakeRegistrar::Component c = Object(4, "x");
        c.path = path;
        CvlsCfgComponent record;
        support::FakeRegistrar::Fill(c, &record.m_Record);
        CvlsCfgObjectExpert* wrapper = nullptr;
        EXPECT_EQ(manager_.CreateObjectExpertWrapper(record, 3, &wrapper), E_FAIL);
        EXPECT_EQ(wrapper, nullptr);
        EXPECT_EQ(CountTrace(Traces(), "failed to create object expert"), 1);
    }
    // The same E_FAIL above has two causes: one file does not load at all, the other loads but
    // offers no factory.
    EXPECT_FALSE(Library("notelf.out")->Loaded()->IsLoaded());
    EXPECT_TRUE(Library("nofactory.out")->Loaded()->IsLoaded());
}

TEST_F(ExpertLibraryTest, LibrariesAreCachedByExactPath) {
    CvlsCfgExpertLibrary* a = Library("gamma.out");
    EXPECT_EQ(Library("gamma.out"), a);
    // Paths differing only in case are two libraries.
    CvlsCfgExpertLibrary* b = Library("Gamma.out");
    EXPECT_NE(a, b);
    IvlsResourceExpert* x = nullptr;
    IvlsResourceExpert* y = nullptr;
    // Both libraries get the same component GUID, so only the library field in the log can show
    // that two different files answered.
    ASSERT_EQ(a->CreateResourceExpert(Id(5), &x), S_OK);
    ASSERT_EQ(b->CreateResourceExpert(Id(5), &y), S_OK);
    x->Release();
    y->Release();
    auto calls = ctl::Calls("CreateResourceExpert");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].library, "gamma");
    EXPECT_EQ(calls[1].library, "Gamma");
}

// ---- component records ----------------------------------------------------------

WCHAR* Text(const char16_t* s) {
    size_t n = std::char_traits<char16_t>::length(s) + 1;
    auto* p = static_cast<WCHAR*>(vlsAlloc(static_cast<uint32_t>(n * sizeof(WCHAR))));
    std::memcpy(p, s, n * sizeof(WCHAR));
    return p;
}

// Copying changes its source: m_OwnsStrings moves to the copy, and the pointers are shared, not
// duplicated. Here ownership goes from first to copy and then to second, so only second frees the
// three texts.
TEST(ComponentTest, CopyMovesOwnershipAndEachTextIsFreedOnce) {
    // Under the sanitizer build a double free or a leak fails the test.
    _vlsComponent2 record{};
    record.type = vlsResourceExpertComponent;
    record.name = Text(u"name");
    record.path = Text(u"/p/x.out");
    record.pnpHandlers = Text(u"h");
    auto* first = new CvlsCfgComponent(record);
    CvlsCfgComponent copy(*first);
    EXPECT_FALSE(first->m_OwnsStrings);
    EXPECT_TRUE(copy.m_OwnsStrings);
    EXPECT_EQ(copy.m_Record.path, record.path);
    // copy still points at the same texts. This delete must leave them alone, which holds because
    // first gave up ownership when it was copied.
    delete first;
    CvlsCfgComponent second(copy);
    EXPECT_FALSE(copy.m_OwnsStrings);
}

// The checks are in the destructors at the end of each block. The record's type decides which
// members are freed as texts, so a type that gains a text member needs a row here that allocates
// it.
TEST(ComponentTest, TextsAreFreedByType) {
    // Each row's texts are all freed (sanitizer build: no leak) and no
    // member of another type is taken for a text (no bad free).
    {
        _vlsComponent2 r{};
        r.type = vlsDictionaryComponent;
        r.name = Text(u"n");
        r.path = Text(u"/p");
        // A nonzero number, so treating this member as a text would free address 7 and be noticed.
        r.schemaVersion = 7;
        r.dictionaryText1 = Text(u"t1");
        r.entryPointSuffix = Text(u"s");
        r.dictionaryText2 = Text(u"t2");
        CvlsCfgComponent c(r);
    }
    {
        _vlsComponent2 r{};
        r.type = vlsObjectExpertComponent;
        r.name = Text(u"n");
        r.path = Text(u"/p");
        // Nonzero flags serve the same purpose: taken for pointers they would lead to a bad free,
        // whereas zeros would hide the mistake.
        r.objectFlag1 = 1;
        r.objectFlag2 = 1;
        r.entryPointSuffix = reinterpret_cast<WCHAR*>(0x10);  // not a text of type 4
        CvlsCfgComponent c(r);
    }
    {
        _vlsComponent2 r{};
        r.type = vlsResourceExpertComponent;
        r.name = Text(u"n");
        r.path = Text(u"/p");
        r.pnpHandlers = Text(u"{00000000-0000-0000-0000-000000000000}");
        // As in the block above, an address that must not be freed, here for a type whose third
        // text is pnpHandlers.
        r.entryPointSuffix = reinterpret_cast<WCHAR*>(0x10);
        CvlsCfgComponent c(r);
    }
    {
        CvlsCfgComponent empty;  // frees its two null texts only
        EXPECT_EQ(empty.m_Record.type, 0u);
        EXPECT_TRUE(empty.m_OwnsStrings);
    }
}

}  // namespace
