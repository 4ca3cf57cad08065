// The registrar's faces: interface queries, bindings, the downgrade
// registrar over a Last folder, the cache notice and the test seam.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "RegistrarTestUtil.h"

namespace coretest {
namespace {

using support::RegistrarFile;

// Checks that one registrar object serves several interfaces, that its answers can be forced and
// counted through vlscore_test, and that it reads bindings and the copies in the Last folder.
// Tests get the object from DefaultRegistrar, move to another interface with Face, and build a
// store with RegistrarFile where one matters. Out-values start as marks such as 1 or 77, so a call
// that leaves them untouched shows up. DowngradeRegistrar adds the Last folder and a helper that
// collects its list. Forced answers and switched-off interfaces are not tied to one object, so the
// order of steps inside a test counts.
class RegistrarInterfaces : public RegistrarTest {};

// Two interface pointers of one object may differ in address, so identity is judged by the COM
// rule: a query for IID_IUnknown gives the same pointer whichever face is asked.
TEST_F(RegistrarInterfaces, EveryFaceIsTheOneObject) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    Ref<IUnknown> identity = Face<IUnknown>(r.get(), IID_IUnknown);
    for (const IID* iid : {&IID_IvlsRegistrar, &IID_IvlsRegistrar2, &IID_IvlsDynamicRegistrar,
                           &IID_IvlsDowngradeRegistrar, &IID_IvlsLegacyRegistrarEx}) {
        Ref<IUnknown> face = Face<IUnknown>(r.get(), *iid);
        ASSERT_TRUE(face);
        EXPECT_EQ(Face<IUnknown>(face.get(), IID_IUnknown).get(), identity.get());
    }
    // The address 1 is a mark and is never read through; a refused query has to replace it with
    // null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, r->QueryInterface(IID_IvlsEnumComponents, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(E_POINTER, r->QueryInterface(IID_IvlsRegistrar2, nullptr));
    // r and identity hold one reference each, the faces of the loop have let theirs go and the
    // refused queries added none, so AddRef makes 3.
    EXPECT_EQ(r->AddRef(), 3u) << "the test's, the identity's and this one";
    EXPECT_EQ(r->Release(), 2u);
}

TEST_F(RegistrarInterfaces, OptionalFacesCanBeSwitchedOff) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    for (const IID* iid : {&IID_IvlsRegistrar2, &IID_IvlsDynamicRegistrar,
                           &IID_IvlsDowngradeRegistrar, &IID_IvlsLegacyRegistrarEx}) {
        // r exists before the switch changes, so the setting is looked up at each query and not
        // fixed at creation. One face is off at a time and comes back before the next, which gives
        // each refusal a single cause.
        ASSERT_TRUE(vlscore_test::SetRegistrarInterface(*iid, false));
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, r->QueryInterface(*iid, &p));
        EXPECT_EQ(p, nullptr) << "never a success with null, never a failure with a pointer";
        ASSERT_TRUE(vlscore_test::SetRegistrarInterface(*iid, true));
        EXPECT_TRUE(Face<IUnknown>(r.get(), *iid));
    }
    // A refused switch must also change nothing, which the query after it shows.
    EXPECT_FALSE(vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar, false)) << "not optional";
    EXPECT_TRUE(Face<IUnknown>(r.get(), IID_IvlsRegistrar));
}

TEST_F(RegistrarInterfaces, TheSeamAnswersAndCounts) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    // Refused here are an unknown name and success codes for calls that return an object. S_FALSE
    // passes SUCCEEDED just as S_OK does, so a caller would go on to use a pointer it never got.
    EXPECT_FALSE(vlscore_test::SetRegistrarAnswer("NoSuchOperation", E_FAIL));
    EXPECT_FALSE(vlscore_test::SetRegistrarAnswer("vlsGetRegistrar", S_OK))
        << "would hand out null";
    EXPECT_FALSE(vlscore_test::SetRegistrarAnswer("EnumComponents", S_FALSE));
    // r had to be fetched before this line, as DefaultRegistrar would now meet the forced failure
    // too.
    ASSERT_TRUE(vlscore_test::SetRegistrarAnswer("vlsGetRegistrar", E_ACCESSDENIED));
    ASSERT_TRUE(vlscore_test::SetRegistrarAnswer("GetConfigurationPath", E_FAIL));
    ASSERT_TRUE(vlscore_test::SetRegistrarAnswer("EnumComponents", E_ABORT));
    IvlsRegistrar* other = reinterpret_cast<IvlsRegistrar*>(1);
    EXPECT_EQ(E_ACCESSDENIED, vlsGetRegistrar(&other));
    EXPECT_EQ(other, nullptr);
    WCHAR* path = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(E_FAIL, r->GetConfigurationPath(&path));
    EXPECT_EQ(path, nullptr);
    IvlsEnumComponents* e = reinterpret_cast<IvlsEnumComponents*>(1);
    EXPECT_EQ(E_ABORT, r->EnumComponents(vlsDictionaryComponent, &e));
    EXPECT_EQ(e, nullptr);

    Ref<IvlsLegacyRegistrarEx> legacy =
        Face<IvlsLegacyRegistrarEx>(r.get(), IID_IvlsLegacyRegistrarEx);
    EXPECT_EQ(S_OK, legacy->CacheWritten());
    EXPECT_EQ(S_OK, legacy->CacheWritten());
    EXPECT_EQ(vlscore_test::RegistrarCalls("CacheWritten"), 2u);
    // Forced answers count as calls: one came from DefaultRegistrar, the other was answered
    // E_ACCESSDENIED.
    EXPECT_EQ(vlscore_test::RegistrarCalls("vlsGetRegistrar"), 2u);
    EXPECT_EQ(vlscore_test::RegistrarCalls("GetComponent"), 0u);
    EXPECT_EQ(vlscore_test::RegistrarCalls("NoSuchOperation"), 0u);

    // Clears the counters and the forced answers together: GetConfigurationPath, forced to E_FAIL
    // above, succeeds again on the same object.
    vlscore_test::ResetCoreState();
    EXPECT_EQ(vlscore_test::RegistrarCalls("CacheWritten"), 0u);
    EXPECT_EQ(S_OK, r->GetConfigurationPath(&path));
    Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2);
    EXPECT_EQ(E_NOTIMPL, r2->Registrar2Reserved3());
    EXPECT_EQ(E_NOTIMPL, r->Reserved5());
    EXPECT_EQ(E_NOTIMPL, r->Reserved10());
}

TEST_F(RegistrarInterfaces, ComponentsBoundToAnId) {
    RegistrarFile file;
    const GUID cls = Id(100), object = Id(101);
    // cls is bound under two types, with its type 4 entry between the two of type 5. A lookup for
    // type 5 must leave that one out and keep the order, giving Id(1), Id(3).
    file.Bind(cls, 5, Id(1)).Bind(cls, 4, Id(2)).Bind(cls, 5, Id(3)).Bind(object, 4, Id(2));
    // extra takes raw text, which allows an entry whose component is no GUID. Looking up Id(102)
    // then gives S_OK and an empty list, not an error.
    file.extra = "\r\n[Bindings]\r\n" + RegistrarFile::GuidText(Id(102)) + " = 5:{bad}\r\n";
    Write(file);
    // The registrar reference is a temporary that ends with this statement; the reference held by
    // d keeps the object alive.
    Ref<IvlsDynamicRegistrar> d =
        Face<IvlsDynamicRegistrar>(DefaultRegistrar().get(), IID_IvlsDynamicRegistrar);
    struct Row {
        uint32_t type;
        GUID id;
        std::vector<GUID> expected;
    };
    const Row rows[] = {
        {5, cls, {Id(1), Id(3)}}, {4, cls, {Id(2)}}, {2, cls, {}}, {4, object, {Id(2)}},
        {5, object, {}},          {5, Id(102), {}},  // a malformed entry is left out
        {5, Id(999), {}},
    };
    for (const Row& row : rows) {
        ULONG count = 77;
        vlsID* ids = reinterpret_cast<vlsID*>(1);
        ASSERT_EQ(S_OK, d->GetComponentsForID(static_cast<vlsComponentType>(row.type), row.id,
                                              &count, &ids));
        // Must stop the test on a mismatch, because the loop below indexes expected by count.
        ASSERT_EQ(count, row.expected.size());
        if (count == 0) {
            EXPECT_EQ(ids, nullptr);
        }
        for (ULONG i = 0; i < count; ++i) EXPECT_EQ(ids[i], row.expected[i]);
        vlsFree(ids);
    }
    ULONG count = 0;
    vlsID* ids = nullptr;
    EXPECT_EQ(E_POINTER, d->GetComponentsForID(vlsResourceExpertComponent, cls, nullptr, &ids));
    EXPECT_EQ(E_POINTER, d->GetComponentsForID(vlsResourceExpertComponent, cls, &count, nullptr));
}

// ---- The downgrade registrar -------------------------------------------------------------

class DowngradeRegistrar : public RegistrarTest {
protected:
    // The folder has to exist before a test puts modules or a store copy there, since an ofstream
    // creates files but no folders. File names are appended straight to last, so it must end in a
    // separator.
    void SetUp() override {
        last = root.last();
        std::filesystem::create_directories(last);
        downgrade =
            Face<IvlsDowngradeRegistrar>(DefaultRegistrar().get(), IID_IvlsDowngradeRegistrar);
    }
    void Module(const std::string& name) { std::ofstream(last + name) << "module"; }

    // Collects the list as strings and frees the array. The loop uses count whatever code came
    // back, so a failing call must set it to 0 as well; left at 77 it would walk a bad address.
    std::vector<std::string> Previous(HRESULT expected = S_OK) {
        ULONG count = 77;
        WCHAR** paths = reinterpret_cast<WCHAR**>(1);
        EXPECT_EQ(expected, downgrade->GetPreviousDictionaries(nullptr, &count, &paths));
        std::vector<std::string> out;
        for (ULONG i = 0; i < count; ++i) out.push_back(*Take(paths[i]));
        if (count == 0) {
            EXPECT_EQ(paths, nullptr);
        }
        vlsFree(paths);
        return out;
    }

    std::string last;
    Ref<IvlsDowngradeRegistrar> downgrade;
};

// Nine entries go in and two come out. An entry counts when it is a dictionary and the last part
// of its path names a plain file in the Last folder: "/anywhere/a.out" gives last + "a.out", and
// the bare "g.out" works too. Symbolic links, folders, "..", an empty name and absent files drop
// out silently.
TEST_F(DowngradeRegistrar, NamesTheDictionaryCopiesOfTheLastFolder) {
    EXPECT_EQ(Previous(), std::vector<std::string>{}) << "no copy of the store";

    RegistrarFile previous;
    previous.Add(RegistrarFile::Dictionary(Id(1), "a", "/anywhere/a.out", 2));
    previous.Add(RegistrarFile::ObjectExpert(Id(2), "x", "/anywhere/x.out"));  // not a dictionary
    previous.Add(RegistrarFile::Dictionary(Id(3), "missing", "/anywhere/missing.out", 2));
    previous.Add(RegistrarFile::Dictionary(Id(4), "separator", "/anywhere/sub\\c.out", 2));
    previous.Add(RegistrarFile::Dictionary(Id(5), "up", "/anywhere/..", 2));
    previous.Add(RegistrarFile::Dictionary(Id(6), "link", "/anywhere/link.out", 2));
    previous.Add(RegistrarFile::Dictionary(Id(7), "folder", "/anywhere/folder.out", 2));
    previous.Add(RegistrarFile::Dictionary(Id(8), "bare", "g.out", 2));
    previous.Add(RegistrarFile::Dictionary(Id(9), "nothing", "/anywhere/", 2));
    ASSERT_TRUE(previous.WriteTo(last + "vls.vlr"));
    Module("a.out");
    // x.out is really there, so only the component's type can keep it off the list.
    Module("x.out");
    Module("g.out");
    Module("target.out");
    ASSERT_EQ(0, symlink((last + "target.out").c_str(), (last + "link.out").c_str()));
    std::filesystem::create_directories(last + "folder.out");
    // With c.out present, code that took the backslash in "sub\c.out" for a separator would list
    // it and fail the test.
    Module("c.out");

    EXPECT_EQ(Previous(), (std::vector<std::string>{last + "a.out", last + "g.out"}));

    Ref<IvlsRegistrar> other = DefaultRegistrar();
    EXPECT_EQ(Previous(), (std::vector<std::string>{last + "a.out", last + "g.out"}))
        << "the current store plays no part";

    // Only the store copy is deleted. That alone empties the list, because the modules are found
    // through its entries and not by scanning the folder.
    EXPECT_EQ(S_OK, downgrade->DefaultStorageCreated(nullptr));
    EXPECT_FALSE(std::filesystem::exists(last + "vls.vlr"));
    EXPECT_TRUE(std::filesystem::exists(last + "a.out")) << "the module copies stay";
    EXPECT_EQ(Previous(), std::vector<std::string>{})
        << "a new database has no previous generation";
    EXPECT_EQ(S_OK, downgrade->DefaultStorageCreated(nullptr)) << "no copy: nothing to do";
}

// A copy that cannot be read is told apart from no copy at all, which gives S_OK and an empty
// list.
TEST_F(DowngradeRegistrar, AnUnreadableCopyIsAFailure) {
    ASSERT_TRUE(support::WriteFileBytes(last + "vls.vlr", std::string("\xFE\xFF", 2)));
    EXPECT_EQ(Previous(VLS_E_FOREIGN), std::vector<std::string>{});
    ULONG count = 0;
    WCHAR** paths = nullptr;
    // The unreadable copy is still in place, so E_POINTER here shows that the out-pointers are
    // checked before the copy is read.
    EXPECT_EQ(E_POINTER, downgrade->GetPreviousDictionaries(nullptr, nullptr, &paths));
    EXPECT_EQ(E_POINTER, downgrade->GetPreviousDictionaries(nullptr, &count, nullptr));
}

}  // namespace
}  // namespace coretest
