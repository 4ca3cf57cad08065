// The registrar under failure: a crash inside a write, failed saves and
// every allocation point.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "RegistrarTestUtil.h"
#include "support/OomSweep.h"
#include "vlsString.h"

namespace coretest {
namespace {

using support::RegistrarFile;

// Starts each test from a store with a known path and one component. Its bytes are kept, so a test
// can put the store back or show that a failed save left it alone.
class RegistrarFaults : public RegistrarTest {
protected:
    void SetUp() override {
        file.configurationPath = "/data/old.vls";
        file.Add(RegistrarFile::Dictionary(Id(1), "dict", "/m/d.out", 3));
        Write(file);
        original = StoreBytes();
    }

    // The default registrar as the file holds it now.
    static std::optional<std::string> PathInFile() {
        // Forces the next registrar to read the file, so the answer shows what was saved and not
        // what is still in memory.
        vlscore_test::ForgetRegistrarStores();
        Ref<IvlsRegistrar> r = DefaultRegistrar();
        // This text equals none of the expected paths, so an unreadable store fails the caller's
        // comparison.
        if (!r) return "<no registrar>";
        _vlsComponent2 rec;
        EXPECT_EQ(S_OK, r->GetComponent(Id(1), &rec)) << "the component survives";
        vlsFreeComponent2Strings(&rec);
        WCHAR* p = nullptr;
        EXPECT_EQ(S_OK, r->GetConfigurationPath(&p));
        return Take(p);
    }

    // Lists the names in the directory, where a temporary file left by a failed save would show up
    // as an additional entry.
    std::vector<std::string> FilesInSystemDirectory() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root.system()))
            names.push_back(e.path().filename().string());
        return names;
    }

    RegistrarFile file;
    std::string original;
};

// A global because the hook is a plain function without captures. The child sets it after the
// fork, so the parent's value stays empty.
const char* g_crashStep = "";

int32_t ExitAtStep(const char* step) {
    // _exit ends the process on the spot, without exit handlers or flushing buffers copied from
    // the parent, much as a crash would. Returning 0 lets the other steps go on.
    if (std::string(step) == g_crashStep) _exit(42);
    return 0;
}

TEST_F(RegistrarFaults, ACrashInsideAWriteLeavesTheOldOrTheNewStore) {
    struct Row {
        const char* step;  // of the INI save, or "" for just after the rename
        const char* expected;
    };
    // Until the rename is done the old store must stay readable, so stopping at write, sync or
    // rename gives the old path. Stopping just after it gives the new one.
    const Row rows[] = {
        {"write", "/data/old.vls"},
        {"sync", "/data/old.vls"},
        {"rename", "/data/old.vls"},
        {"", "/data/new.vls"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(*row.step ? row.step : "after the rename");
        // Every row starts from the original bytes, whatever the child of the row before left
        // behind.
        ASSERT_TRUE(support::WriteFileBytes(root.store(), original));
        vlscore_test::ForgetRegistrarStores();
        // The save runs in a child, so the crash ends that process alone and the parent can
        // examine the file.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_crashStep = row.step;
            // The save steps are caught by the fault hook. The moment after the rename is not one
            // of them and needs the named exit point instead.
            if (*row.step)
                vlscore_test::SetRegistrarSaveFault(ExitAtStep);
            else
                vlscore_test::ExitAtPoint(vlscore_test::kRegistrarSavedPoint, 42);
            IvlsRegistrar* r = nullptr;
            // The exit codes tell the outcomes apart: 1 for no registrar, 2 for a save that
            // returned, and 42 for the intended crash.
            if (vlsGetRegistrar(&r) != S_OK) _exit(1);
            r->SetConfigurationPath(u"/data/new.vls");
            _exit(2);  // the crash did not come
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
        EXPECT_EQ(PathInFile(), row.expected);
    }
}

TEST_F(RegistrarFaults, AFailedSaveChangesNothing) {
    struct Row {
        const char* step;
        HRESULT hr;
    };
    const Row rows[] = {{"write", E_FAIL}, {"sync", E_FAIL}, {"rename", E_ACCESSDENIED}};
    // Static so that the lambda below can read it without a capture; a capturing lambda would not
    // convert to the function pointer the hook takes.
    static const char* failing = "";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        const std::vector<std::string> before = FilesInSystemDirectory();
        Ref<IvlsRegistrar> r = DefaultRegistrar();
        failing = row.step;
        // The comparison gives 1 at the chosen step, which makes it fail, and 0 at the others.
        vlscore_test::SetRegistrarSaveFault(
            [](const char* step) -> int32_t { return std::string(step) == failing; });
        EXPECT_EQ(row.hr, r->SetConfigurationPath(u"/data/new.vls"));
        // A second save through the other interface must fail in the same way, so the first
        // failure left nothing behind that changes the result.
        EXPECT_EQ(row.hr, Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2)->SetSchemaVersion(4));
        // Cleared before the checks and the next row, so the fault is limited to the two saves
        // above.
        vlscore_test::SetRegistrarSaveFault(nullptr);
        WCHAR* p = nullptr;
        EXPECT_EQ(S_OK, r->GetConfigurationPath(&p));
        EXPECT_EQ(Take(p), "/data/old.vls") << "the object keeps the old state";
        EXPECT_EQ(StoreBytes(), original);
        EXPECT_EQ(FilesInSystemDirectory(), before) << "no temporary file left";
    }
}

// Repeats each operation while its allocations fail and collects the names of the points that were
// hit. The store is filled with optional texts, bindings and a previous store first, so the
// operations have something to allocate for.
TEST_F(RegistrarFaults, EveryAllocationPointFailsCleanly) {
    RegistrarFile full = file;
    auto rich = RegistrarFile::Dictionary(Id(2), "rich", "/m/rich.out", 1);
    rich.entryPointSuffix = "ri";
    rich.dictionaryText1 = "one";
    rich.dictionaryText2 = "two";
    full.Add(rich);
    auto res = RegistrarFile::ResourceExpert(Id(3), "res", "/m/res.out");
    res.pnpHandlers = "h";
    full.Add(res);
    full.Bind(Id(100), 5, Id(3)).Bind(Id(100), 5, Id(1));
    Write(full);
    RegistrarFile previous;
    previous.Add(RegistrarFile::Dictionary(Id(1), "a", "/x/a.out", 1));
    previous.Add(RegistrarFile::Dictionary(Id(2), "b", "/x/b.out", 1));
    ASSERT_TRUE(previous.WriteTo(root.last() + "vls.vlr"));
    ASSERT_TRUE(support::WriteFileBytes(root.last() + "a.out", "a"));
    ASSERT_TRUE(support::WriteFileBytes(root.last() + "b.out", "b"));

    // The interfaces are fetched before the sweeps, so the sweeps that use them cover just the
    // call itself.
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2);
    Ref<IvlsDynamicRegistrar> dyn = Face<IvlsDynamicRegistrar>(r.get(), IID_IvlsDynamicRegistrar);
    Ref<IvlsDowngradeRegistrar> down =
        Face<IvlsDowngradeRegistrar>(r.get(), IID_IvlsDowngradeRegistrar);

    support::SweepOptions options;
    options.expectReport = false;
    std::set<std::string> driven;
    // Each sweep works on its own copy of the options, so a check passed as after does not carry
    // over to the next operation.
    auto sweep = [&](const char* what, const std::function<HRESULT()>& op,
                     const std::function<void()>& after = nullptr) {
        SCOPED_TRACE(what);
        support::SweepOptions o = options;
        o.after = after;
        for (const std::string& p : support::SweepOutOfMemory(op, o)) driven.insert(p);
    };

    sweep("vlsGetRegistrar", [] {
        vlscore_test::ForgetRegistrarStores();  // each run reads the file
        IvlsRegistrar* x = nullptr;
        HRESULT hr = vlsGetRegistrar(&x);
        if (x) x->Release();
        return hr;
    });
    sweep("vlsGetNamedRegistrar", [] {
        vlscore_test::ForgetRegistrarStores();
        IvlsRegistrar* x = nullptr;
        HRESULT hr = vlsGetNamedRegistrar(u"/data/n.vls", &x);
        if (x) x->Release();
        return hr;
    });
    sweep("vlsGetNamedRegistrar2", [] {
        vlscore_test::ForgetRegistrarStores();
        IvlsRegistrar* x = nullptr;
        HRESULT hr = vlsGetNamedRegistrar2(u"abc", &x, 1);
        if (x) x->Release();
        return hr;
    });
    sweep("GetComponent", [&] {
        _vlsComponent2 rec;
        HRESULT hr = r->GetComponent(Id(2), &rec);
        // Called on failure too, so a GetComponent that runs out of memory must leave the record
        // in a state that can be freed.
        vlsFreeComponent2Strings(&rec);
        return hr;
    });
    sweep("enumeration", [&] {
        Ref<IvlsEnumComponents> e, copy;
        HRESULT hr = r->EnumComponents(vlsResourceExpertComponent, e.out());
        if (FAILED(hr)) return hr;
        if (FAILED(hr = e->Clone(copy.out()))) return hr;
        _vlsComponent2 rec;
        // fetched may be null because the count is 1. The record is freed whatever the result, as
        // in the sweep before.
        hr = copy->Next(1, &rec, nullptr);
        vlsFreeComponent2Strings(&rec);
        return hr;
    });
    sweep("GetConfigurationPath", [&] {
        WCHAR* p = nullptr;
        HRESULT hr = r->GetConfigurationPath(&p);
        vlsFree(p);
        return hr;
    });
    // Counts across runs and is shared with the sweep of named registrars, so each attempt uses a
    // new path (p1, p2 and so on).
    int n = 0;
    std::string lastWritten = "/data/old.vls";
    sweep(
        "SetConfigurationPath",
        [&] {
            std::string next = "/data/p" + std::to_string(++n) + ".vls";
            HRESULT hr = r->SetConfigurationPath(W(next).c_str());
            // Follows successful saves alone, which lets the check below and the one at the end
            // tell a failed attempt from a saved one.
            if (SUCCEEDED(hr)) lastWritten = next;
            return hr;
        },
        [&] {
            WCHAR* p = nullptr;
            EXPECT_EQ(S_OK, r->GetConfigurationPath(&p));
            EXPECT_EQ(Take(p), lastWritten) << "a failed write changes nothing";
        });
    ULONG version = 10;
    // Each attempt asks for a new version, starting with 11, so no attempt repeats the value
    // before it.
    sweep("SetSchemaVersion", [&] { return r2->SetSchemaVersion(++version); });
    sweep("named SetSchemaVersion", [&] {
        vlscore_test::ForgetRegistrarStores();
        Ref<IvlsRegistrar> named;
        HRESULT hr =
            vlsGetNamedRegistrar(W("/data/named" + std::to_string(++n)).c_str(), named.out());
        if (FAILED(hr)) return hr;
        return Face<IvlsRegistrar2>(named.get(), IID_IvlsRegistrar2)->SetSchemaVersion(3);
    });
    sweep("GetComponentsForID", [&] {
        ULONG count = 0;
        vlsID* ids = nullptr;
        HRESULT hr = dyn->GetComponentsForID(vlsResourceExpertComponent, Id(100), &count, &ids);
        vlsFree(ids);
        return hr;
    });
    sweep("GetPreviousDictionaries", [&] {
        ULONG count = 0;
        WCHAR** paths = nullptr;
        HRESULT hr = down->GetPreviousDictionaries(nullptr, &count, &paths);
        // The caller owns each path and the array. After a failure the count must therefore match
        // what was handed out.
        for (ULONG i = 0; i < count; ++i) vlsFree(paths[i]);
        vlsFree(paths);
        return hr;
    });
    sweep("vlsGetServerSettings", [] {
        vlscore_test::ForgetRegistrarStores();
        uint32_t j = 0;
        return vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &j,
                                    nullptr, nullptr, nullptr);
    });

    std::set<std::string> all;
    // Covers the 13 points numbered 101 to 113. The sets must be equal, so both a point that no
    // sweep reaches and an unlisted one fail the test. A new allocation point needs this range
    // extended and an operation that reaches it.
    for (int line = 101; line <= 113; ++line)
        all.insert("TestHookNT\"./source/Common/vlsRegistrar\"" + std::to_string(line));
    EXPECT_EQ(driven, all) << "every registrar point is driven";

    // Still usable afterwards.
    EXPECT_EQ(PathInFile(), lastWritten);
}

}  // namespace
}  // namespace coretest
