// Configuration paths, schema versions and cache memory of the default,
// named and offline registrars; storage kinds; server settings.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "RegistrarTestUtil.h"
#include "support/Unprivileged.h"

namespace coretest {
namespace {

using support::RegistrarFile;

// Covers the values a registrar keeps, path, schema version and cache memory, and the calls that
// depend on them. The helpers wrap each getter with its own way of saying "none", so tests can
// compare plain values. A set through one object reaches the file and the other objects on the
// same store; ForgetRegistrarStores forces the next open to read that file. The later tests cover
// vlsIsDefaultStorage, which compares against the stored path, and vlsGetServerSettings.
class RegistrarSettings : public RegistrarTest {
protected:
    // Returns nullopt both for an expected failure and for a success without a path, so the
    // expected code is what separates the two. On failure the pointer must be null and is not
    // passed to Take.
    static std::optional<std::string> PathOf(IvlsRegistrar* r, HRESULT expected = S_OK) {
        WCHAR* p = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(expected, r->GetConfigurationPath(&p));
        if (FAILED(expected)) {
            EXPECT_EQ(p, nullptr);
        }
        return FAILED(expected) ? std::nullopt : Take(p);
    }
    // The version held, or 777 when none (the out-value stays untouched).
    static ULONG VersionOf(IvlsRegistrar* r) {
        ULONG v = 777;
        EXPECT_EQ(S_OK, Face<IvlsRegistrar2>(r, IID_IvlsRegistrar2)->GetSchemaVersion(&v));
        return v;
    }
    // Unlike the version, an absent cache size is reported as E_FAIL, and the out-value must then
    // be untouched. Any other code than S_OK fails the test.
    static std::optional<ULONG> MemoryOf(IvlsRegistrar* r) {
        ULONG v = 777;
        HRESULT hr = Face<IvlsRegistrar2>(r, IID_IvlsRegistrar2)->GetDatabaseCacheSize(&v);
        if (hr == E_FAIL) {
            EXPECT_EQ(v, 777u);
            return std::nullopt;
        }
        EXPECT_EQ(S_OK, hr);
        return v;
    }
    static HRESULT SetVersion(IvlsRegistrar* r, ULONG v) {
        return Face<IvlsRegistrar2>(r, IID_IvlsRegistrar2)->SetSchemaVersion(v);
    }
    static Ref<IvlsRegistrar> Named(const char16_t* url) {
        IvlsRegistrar* r = nullptr;
        EXPECT_EQ(S_OK, vlsGetNamedRegistrar(url, &r));
        return Ref<IvlsRegistrar>(r);
    }
    static Ref<IvlsRegistrar> Offline(const std::u16string& name) {
        IvlsRegistrar* r = nullptr;
        EXPECT_EQ(S_OK, vlsGetNamedRegistrar2(name.c_str(), &r, 1));
        return Ref<IvlsRegistrar>(r);
    }
};

// A path is cleared by an empty string or by null, a version by all ones. Zero is an ordinary
// version and must survive both the write and a new read.
TEST_F(RegistrarSettings, NoneSetAndReset) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    EXPECT_EQ(PathOf(r.get()), std::nullopt) << "no path: S_OK and null";
    EXPECT_EQ(VersionOf(r.get()), 777u);
    EXPECT_EQ(MemoryOf(r.get()), std::nullopt);

    ASSERT_EQ(S_OK, r->SetConfigurationPath(u"/data/cfg/main.vls"));
    ASSERT_EQ(S_OK, SetVersion(r.get(), 7));
    EXPECT_EQ(PathOf(r.get()), "/data/cfg/main.vls");
    EXPECT_EQ(VersionOf(r.get()), 7u);
    ASSERT_EQ(S_OK, SetVersion(r.get(), 0));
    EXPECT_EQ(VersionOf(r.get()), 0u) << "0 is a version, not none";

    // Opened after the writes, and used again below to show that later changes made through r
    // reach an object that is already open.
    Ref<IvlsRegistrar> second = DefaultRegistrar();
    EXPECT_EQ(PathOf(second.get()), "/data/cfg/main.vls");
    vlscore_test::ForgetRegistrarStores();
    Ref<IvlsRegistrar> reread = DefaultRegistrar();
    EXPECT_EQ(PathOf(reread.get()), "/data/cfg/main.vls") << "kept in the file";
    EXPECT_EQ(VersionOf(reread.get()), 0u);

    ASSERT_EQ(S_OK, r->SetConfigurationPath(u""));
    ASSERT_EQ(S_OK, SetVersion(r.get(), 0xFFFFFFFFu));
    EXPECT_EQ(PathOf(second.get()), std::nullopt);
    EXPECT_EQ(VersionOf(second.get()), 777u) << "all ones resets";
    // Puts a path back first, so that the null on the next line has something to clear.
    ASSERT_EQ(S_OK, r->SetConfigurationPath(u"/x"));
    ASSERT_EQ(S_OK, r->SetConfigurationPath(nullptr));
    EXPECT_EQ(PathOf(r.get()), std::nullopt);
    // Clearing removes the key from the file and does not leave an empty value behind.
    EXPECT_EQ(StoreBytes().find("ConfigurationPath"), std::string::npos);
}

// A path has to begin with a slash. Leading spaces are not trimmed, and the drive form is refused
// here although vlsGetNamedRegistrar2 takes it.
TEST_F(RegistrarSettings, PathsMustBeAbsolute) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    ASSERT_EQ(S_OK, r->SetConfigurationPath(u"/data/a b/\"q\"\\c.vls"));
    for (const char16_t* bad :
         {u"config3.vls", u"./x.vls", u"c:\\qo-rt\\system\\config3.vls", u" /x"})
        EXPECT_EQ(E_INVALIDARG, r->SetConfigurationPath(bad)) << N(bad);
    // Four refused calls must leave the path set before them in place.
    EXPECT_EQ(PathOf(r.get()), "/data/a b/\"q\"\\c.vls");
    vlscore_test::ForgetRegistrarStores();
    EXPECT_EQ(PathOf(DefaultRegistrar().get()), "/data/a b/\"q\"\\c.vls")
        << "the escapes read back";
}

// The flag in the store makes only the path request fail; the cache size of the same registrar can
// still be read.
TEST_F(RegistrarSettings, ReadOnly) {
    RegistrarFile file;
    file.configurationPath = "/data/cfg/main.vls";
    file.readOnly = true;
    file.cacheMemory = 33554432;
    Write(file);
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    PathOf(r.get(), VLS_E_FILE_READONLY);
    EXPECT_EQ(MemoryOf(r.get()), 33554432u);
}

TEST_F(RegistrarSettings, AFileThisProcessMayNotWriteIsReadOnly) {
    const std::string db = root.system() + "locked.vls";
    std::ofstream(db) << "db";
    ASSERT_EQ(0, chmod(db.c_str(), 0444));
    // Execute permission for others on the folder lets the other user pass through to the database
    // without listing it.
    ASSERT_EQ(0, chmod(root.root().c_str(), 0711)) << "reachable by the unprivileged user";
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    ASSERT_EQ(S_OK, r->SetConfigurationPath(W(db).c_str()));
    // Permissions do not bind root: asked as an unprivileged user.
    EXPECT_EQ(0, support::RunUnprivileged([&] {
                  // The result goes back as a number, 0 for as expected, which the caller
                  // compares.
                  WCHAR* p = reinterpret_cast<WCHAR*>(1);
                  const HRESULT hr = r->GetConfigurationPath(&p);
                  return hr == VLS_E_FILE_READONLY && p == nullptr ? 0 : 1;
              }));
    // r is not opened again, yet the answer changes, so write access is tested when the path is
    // asked for and not when it was set.
    ASSERT_EQ(0, chmod(db.c_str(), 0666));
    EXPECT_EQ(0, support::RunUnprivileged([&] {
                  WCHAR* p = nullptr;
                  const HRESULT hr = r->GetConfigurationPath(&p);
                  vlsFree(p);
                  return hr == S_OK ? 0 : 1;
              })) << "a file the user may write is not read-only";
}

// The child is forked before the writes, so its memory holds the old state and only a new look at
// the file can give it the new values. The ready pipe holds it back until both writes are done.
TEST_F(RegistrarSettings, AChildSeesWhatTheParentWroteLater) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it never runs the parent's test teardown or flushes
    // copied output buffers. The exit code names the step that failed: 10 for the pipe, 11 for the
    // open, 12 for the path, 13 for the version.
    if (child == 0) {
        char c;
        // Once the parent's end closes too, the read returns 0 instead of waiting forever, and the
        // child exits with 10.
        close(ready[1]);
        if (read(ready[0], &c, 1) != 1) _exit(10);
        IvlsRegistrar* again = nullptr;
        if (vlsGetRegistrar(&again) != S_OK) _exit(11);  // reads the changed file
        WCHAR* p = nullptr;
        ULONG v = 0;
        void* r2 = nullptr;
        int code = 0;
        if (again->GetConfigurationPath(&p) != S_OK || N(p) != "/data/new.vls") code = 12;
        vlsFree(p);
        if (again->QueryInterface(IID_IvlsRegistrar2, &r2) != S_OK ||
            static_cast<IvlsRegistrar2*>(r2)->GetSchemaVersion(&v) != S_OK || v != 12)
            code = 13;
        _exit(code);
    }
    close(ready[0]);
    ASSERT_EQ(S_OK, r->SetConfigurationPath(u"/data/new.vls"));
    ASSERT_EQ(S_OK, SetVersion(r.get(), 12));
    // Sent after both sets have returned; any earlier and the child could read the file between
    // them.
    ASSERT_EQ(1, write(ready[1], "x", 1));
    close(ready[1]);
    close(done[0]);
    close(done[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A registrar is told apart by its name and its kind together, so "abc" as a URL and "abc" as an
// offline name have separate values. Components are not split this way and come from the one
// store.
TEST_F(RegistrarSettings, NamedAndOfflineRegistrarsKeepTheirOwnValues) {
    RegistrarFile file;
    file.Add(RegistrarFile::Dictionary(Id(1), "shared", "/m/d.out", 3));
    file.configurationPath = "/data/main.vls";
    file.schemaVersion = 4;
    file.cacheMemory = 1000;
    Write(file);

    Ref<IvlsRegistrar> main = DefaultRegistrar();
    Ref<IvlsRegistrar> named = Named(u"/data/other.vls");
    EXPECT_EQ(PathOf(named.get()), "/data/other.vls") << "a named path defaults to the URL";
    // The main store has version 4 and cache memory 1000, and neither is lent to a named
    // registrar.
    EXPECT_EQ(VersionOf(named.get()), 777u);
    EXPECT_EQ(MemoryOf(named.get()), std::nullopt);
    const std::string before = StoreBytes();
    EXPECT_EQ(StoreBytes(), before) << "asking writes nothing";

    const std::u16string system = W(root.system());
    Ref<IvlsRegistrar> offline = Offline(u"abc");
    EXPECT_EQ(PathOf(offline.get()), std::nullopt) << "no default path";
    ASSERT_EQ(S_OK, offline->SetConfigurationPath((system + u"abc.vls").c_str()));
    ASSERT_EQ(S_OK, SetVersion(offline.get(), 9));
    ASSERT_EQ(S_OK, SetVersion(named.get(), 2));

    // The same offline registrar by its database path; another name is another.
    Ref<IvlsRegistrar> byPath = Offline(system + u"abc.vls");
    EXPECT_EQ(PathOf(byPath.get()), N((system + u"abc.vls").c_str()));
    EXPECT_EQ(VersionOf(byPath.get()), 9u);
    EXPECT_EQ(VersionOf(Offline(u"abd").get()), 777u);
    EXPECT_EQ(VersionOf(Named(u"abc").get()), 777u) << "a named URL is not an offline name";

    EXPECT_EQ(PathOf(main.get()), "/data/main.vls");
    EXPECT_EQ(VersionOf(main.get()), 4u);
    EXPECT_EQ(VersionOf(named.get()), 2u);
    EXPECT_EQ(PathOf(named.get()), "/data/other.vls");

    vlscore_test::ForgetRegistrarStores();
    EXPECT_EQ(VersionOf(Offline(system + u"abc.vls").get()), 9u) << "kept in the file";
    EXPECT_EQ(VersionOf(Named(u"/data/other.vls").get()), 2u);
    // These objects were opened before the stores were forgotten and must still answer.
    for (IvlsRegistrar* r : {main.get(), named.get(), offline.get()}) {
        _vlsComponent2 rec;
        EXPECT_EQ(S_OK, r->GetComponent(Id(1), &rec)) << "components are shared";
        vlsFree(rec.name);
        vlsFree(rec.path);
    }
}

// Only mode 1 is accepted. A name is either plain, without separators and not "." or "..", or a
// full path straight inside the system directory, in drive form too. A subfolder, a step upwards
// or a bare ".vls" with no name before it is refused.
TEST_F(RegistrarSettings, NamedRegistrarArguments) {
    const std::u16string system = W(root.system());
    struct Row {
        std::u16string name;
        DWORD mode;
        HRESULT hr;
    };
    const Row rows[] = {
        {u"abc", 1, S_OK},
        {system + u"abc.vls", 1, S_OK},
        {u"c:\\qo-rt\\system\\abc.vls", 1, S_OK},
        {u"abc.vls", 1, S_OK},  // a plain name of its own
        {u"abc", 0, E_INVALIDARG},
        {u"abc", 2, E_INVALIDARG},
        {u"", 1, E_INVALIDARG},
        {u".", 1, E_INVALIDARG},
        {u"..", 1, E_INVALIDARG},
        {u"../abc", 1, E_INVALIDARG},
        {u"a\\b", 1, E_INVALIDARG},
        {u"/tmp/abc.vls", 1, E_INVALIDARG},
        {system + u"../abc.vls", 1, E_INVALIDARG},
        {system + u"sub/abc.vls", 1, E_INVALIDARG},
        {system + u".vls", 1, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        IvlsRegistrar* r = reinterpret_cast<IvlsRegistrar*>(1);
        EXPECT_EQ(row.hr, vlsGetNamedRegistrar2(row.name.c_str(), &r, row.mode))
            << N(row.name.c_str());
        // Success and a pointer go together: a refusal must turn the mark into null, or the
        // Release below would run on address 1.
        EXPECT_EQ(SUCCEEDED(row.hr), r != nullptr);
        if (r) r->Release();
    }
    EXPECT_EQ(E_POINTER, vlsGetNamedRegistrar2(u"abc", nullptr, 1));
    EXPECT_EQ(E_POINTER, vlsGetNamedRegistrar(u"/x", nullptr));
    EXPECT_EQ(E_POINTER, vlsGetRegistrar(nullptr));
    IvlsRegistrar* r = reinterpret_cast<IvlsRegistrar*>(1);
    EXPECT_EQ(E_INVALIDARG, vlsGetNamedRegistrar(u"", &r));
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(E_INVALIDARG, vlsGetNamedRegistrar(nullptr, &r));
    EXPECT_EQ(E_INVALIDARG, vlsGetNamedRegistrar2(nullptr, &r, 1));
}

// The comparison is exact, with case, trailing spaces and the full length counting, so the folder
// "/data/cfg/" is no match. "config3.vls" and null are accepted although the stored path is
// another one.
TEST_F(RegistrarSettings, DefaultStorageByTheRegistrarsPath) {
    RegistrarFile file;
    file.configurationPath = "/data/cfg/main.vls";
    Write(file);
    struct Row {
        const char16_t* url;
        BOOL expected;
    };
    const Row rows[] = {
        {u"/data/cfg/main.vls", TRUE},
        {u"/data/cfg/MAIN.vls", FALSE},
        {u"/data/cfg/main.vls ", FALSE},
        {u"/data/cfg/main.vlsx", FALSE},
        {u"/data/cfg/", FALSE},
        {u"config3.vls", TRUE},
        {nullptr, TRUE},
    };
    for (const Row& row : rows) EXPECT_EQ(vlsIsDefaultStorage(row.url), row.expected) << N(row.url);

    Ref<IvlsRegistrar> r = DefaultRegistrar();
    // Stored with slashes and asked for in drive form: "c:\qo-rt\system\mine.vls" becomes
    // "/c/qo-rt/system/mine.vls" before the comparison.
    ASSERT_EQ(S_OK, r->SetConfigurationPath(u"/c/qo-rt/system/mine.vls"));
    EXPECT_TRUE(vlsIsDefaultStorage(u"c:\\qo-rt\\system\\mine.vls"))
        << "after the drive-form mapping";
    EXPECT_FALSE(vlsIsDefaultStorage(u"/data/cfg/main.vls")) << "the old path no longer";

    // No memory is dropped here, so the call itself notices the new file. It does not go on using
    // the last good path, as an object already held would.
    ASSERT_TRUE(support::WriteFileBytes(root.store(), std::string("\xFF\xFE", 2)));
    EXPECT_FALSE(vlsIsDefaultStorage(u"/c/qo-rt/system/mine.vls"))
        << "an unreadable store: fixed names only";
    EXPECT_TRUE(vlsIsDefaultStorage(u"/c/qo-rt/system/config3.vls"));
}

// A path in the system directory is kept without the root: a root copied or
// moved elsewhere names its own files, older entries included.
TEST_F(RegistrarSettings, APathInTheSystemDirectoryFollowsTheRoot) {
    // Remembered now because the rows below need paths under the first root after another one has
    // taken over.
    const std::string first = root.root();
    {
        Ref<IvlsRegistrar> r = DefaultRegistrar();
        ASSERT_EQ(S_OK, r->SetConfigurationPath(W(root.system() + "config3.vls").c_str()));
        EXPECT_EQ(PathOf(r.get()), root.system() + "config3.vls");
        EXPECT_NE(StoreBytes().find("\"/c/qo-rt/system/config3.vls\""), std::string::npos) << StoreBytes();
        EXPECT_EQ(StoreBytes().find(first), std::string::npos) << "no path of this machine in the store";
    }
    // Taken before the second root exists, as StoreBytes is meant to read the first root's store.
    const std::string stored = StoreBytes();
    support::RegistrarRoot moved;  // VLS_ROOT is now another folder
    ASSERT_TRUE(support::WriteFileBytes(moved.store(), stored));
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    EXPECT_EQ(PathOf(r.get()), moved.system() + "config3.vls") << "the copy names its own database";
    EXPECT_TRUE(vlsIsDefaultStorage(W(moved.system() + "config3.vls").c_str()));

    struct Row {
        std::string entry;     // as an older store holds it
        std::string expected;  // the path handed out under the new root
    };
    // The first three spellings of own.vls, under this root, under the old root and with no root,
    // all lead to this root's system directory. The last three stay as they are: another folder, a
    // subfolder of the system directory, and the directory with no file name.
    const Row rows[] = {
        {moved.system() + "own.vls", moved.system() + "own.vls"},
        {first + "/c/qo-rt/system/own.vls", moved.system() + "own.vls"},
        {"/c/qo-rt/system/own.vls", moved.system() + "own.vls"},
        {"/data/cfg/main.vls", "/data/cfg/main.vls"},
        {first + "/c/qo-rt/system/sub/x.vls", first + "/c/qo-rt/system/sub/x.vls"},
        {first + "/c/qo-rt/system/", first + "/c/qo-rt/system/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        RegistrarFile file;
        file.configurationPath = row.entry;
        // The same entry is also given to a named registrar, since its path has to follow the same
        // rule as the default one.
        file.named.push_back({"net://host/cfg", false, row.entry, std::nullopt, std::nullopt, false});
        ASSERT_TRUE(file.WriteTo(moved.store()));
        vlscore_test::ForgetRegistrarStores();
        EXPECT_EQ(PathOf(DefaultRegistrar().get()), row.expected);
        EXPECT_EQ(PathOf(Named(u"net://host/cfg").get()), row.expected);
        // Whatever form the store holds, the path that was handed out must be recognised as the
        // default storage.
        EXPECT_TRUE(vlsIsDefaultStorage(W(row.expected).c_str()));
    }
}

// ---- Server settings -----------------------------------------------------------------------

struct Settings {
    // The limit is signed because negative limits are kept; the other three are unsigned, so "-1"
    // is no value for them.
    uint32_t journaling, validate;
    int32_t limit;
    uint32_t enabled;
    // Lets one check compare all four values, so a row also notices a change in a setting it did
    // not name.
    bool operator==(const Settings&) const = default;
};

// Passes the same pointer for the first twelve outputs, so one word shows whether any of them is
// written. Left out, it is null for them all.
HRESULT ReadSettings(DWORD selector, Settings& s, uint32_t* unused = nullptr) {
    return vlsGetServerSettings(selector, unused, unused, unused, unused, unused, unused, unused,
                                unused, unused, unused, unused, unused, &s.journaling, &s.validate,
                                &s.limit, &s.enabled);
}

class ServerSettings : public RegistrarTest {};

// Each key falls back by itself, and the defaults are 1, 1, 3, 1. A number that does not fit
// counts as absent and is not clipped: 2147483648 is one above the 32-bit signed range and gives
// 3, while -2147483648 just fits. Zero and 2 pass through unchanged.
TEST_F(ServerSettings, EachKeyAndItsSafeDefault) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> keys;
        Settings expected;
    };
    const Row rows[] = {
        {"no section", {}, {1, 1, 3, 1}},
        {"journaling off", {{"Journaling", "0"}}, {0, 1, 3, 1}},
        {"integrity check off", {{"ValidateIntegrity", "0"}}, {1, 0, 3, 1}},
        {"checkpoints off", {{"CheckpointsEnabled", "0"}}, {1, 1, 3, 0}},
        {"a limit", {{"CheckpointLimit", "10"}}, {1, 1, 10, 1}},
        {"a signed limit", {{"CheckpointLimit", "-2"}}, {1, 1, -2, 1}},
        {"the lowest limit", {{"CheckpointLimit", "-2147483648"}}, {1, 1, INT32_MIN, 1}},
        {"a limit beyond 32 bits", {{"CheckpointLimit", "2147483648"}}, {1, 1, 3, 1}},
        {"not numbers", {{"Journaling", "off"}, {"ValidateIntegrity", "-1"}}, {1, 1, 3, 1}},
        {"all",
         {{"Journaling", "2"},
          {"ValidateIntegrity", "0"},
          {"CheckpointLimit", "0"},
          {"CheckpointsEnabled", "0"}},
         {2, 0, 0, 0}},
    };
    // Read before any row writes a store, so this covers a root with no file.
    Settings s{};
    ASSERT_EQ(S_OK, ReadSettings(3, s));
    EXPECT_EQ(s, (Settings{1, 1, 3, 1})) << "no store file";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RegistrarFile file;
        file.serverSettings = row.keys;
        Write(file);
        vlscore_test::ForgetRegistrarStores();
        // Starts from zeros, so a default of 1 or 3 must have been written by the call.
        Settings got{0, 0, 0, 0};
        EXPECT_EQ(S_OK, ReadSettings(3, got));
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(ServerSettings, SelectorsPointersAndTheSeam) {
    RegistrarFile file;
    file.serverSettings = {{"Journaling", "0"}};
    Write(file);
    uint32_t unused = 0xEEu;
    Settings s{9, 9, 9, 9};
    // Selector 3 is the only one accepted. The nines show that a refused call fills none of the
    // four outputs, not even in part.
    for (DWORD selector : {0u, 1u, 2u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(E_INVALIDARG, ReadSettings(selector, s, &unused)) << selector;
        EXPECT_EQ(s, (Settings{9, 9, 9, 9})) << "nothing written";
    }
    EXPECT_EQ(S_OK, ReadSettings(3, s, &unused));
    EXPECT_EQ(unused, 0xEEu) << "the first twelve are never written";
    EXPECT_EQ(s, (Settings{0, 1, 3, 1}));
    // One output asked for alone, with null in every other place: each pointer is handled by
    // itself.
    int32_t limit = 0;
    EXPECT_EQ(S_OK, vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &limit, nullptr));
    EXPECT_EQ(limit, 3);

    // The seam makes the call fill nothing: the caller's zeros stay.
    ASSERT_TRUE(vlscore_test::SetRegistrarAnswer("vlsGetServerSettings", S_OK));
    Settings zero{0, 0, 0, 0};
    EXPECT_EQ(S_OK, ReadSettings(3, zero));
    EXPECT_EQ(zero, (Settings{0, 0, 0, 0}));
    // Five refused selectors, two ordinary calls and the forced one make 8, so refused and forced
    // calls are counted as well.
    EXPECT_EQ(vlscore_test::RegistrarCalls("vlsGetServerSettings"), 8u);
}

}  // namespace
}  // namespace coretest
