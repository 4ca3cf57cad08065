// The module as a caller meets it: loaded with dlopen, its exports found on
// its own handle, nothing but C functions of include/vls visible, and
// unloaded and loaded again. No configuration is made here: the module
// never releases the singleton at unload.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vls/vlsCoreTesting.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, Clang through __has_feature. With neither,
// the name stays undefined and counts as 0 in the #if below.
#define VLS_MODULE_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLS_MODULE_TEST_LSAN 1
#endif
#endif
#if VLS_MODULE_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Loads the module. What its load makes for the life of the process (the
// database lock is never destroyed, so that finalisers may take it in any
// order) is lost when it is unloaded; the leak checker is told so here.
void* Load() {
#if VLS_MODULE_TEST_LSAN
    // Stays in force until dlopen has returned, so it covers what the module's static initialisers
    // allocate on this thread.
    __lsan::ScopedDisabler keep;
#endif
    // RTLD_LOCAL keeps the module's names out of the global scope, so the tests must look them up
    // on the returned handle.
    return dlopen(VLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
}

// Checked in two ways: dlsym must find each name, and nm must list it. A name added here also
// needs its declaration in the public headers, since each listed symbol is matched against them.
const char* const kExports[] = {
    "vlsinCreateStorage",      "vlsinCreateStorage2",    "vlsinOpenStorage",
    "vlsinOpenStorage2",       "vlsinGetConfiguration",  "vlsinGetConfiguration2",
    "vlsinCreateConfiguration", "vlsGetProcessWideDatabaseCriticalSection",
    "nQOVersion_TKS_VLS_IN_getVersionStringArray", "vlsCreateStorage2_vlsin",
    "vlsOpenStorage2_vlsin",   "vlsGetConfiguration2_vlsin",
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The names of the dynamic symbols the module defines.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::vector<std::string> names;
    // The path stands in single quotes for the shell, so it must not contain one itself.
    const std::string command = "nm -D --defined-only '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return names;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string address, type, name;
        // A line such as "0000000000001139 T name" splits into three fields; lines with fewer are
        // skipped. If nm cannot run, the list stays empty, which the caller has to treat as a
        // failure.
        if (in >> address >> type >> name) names.push_back(name);
    }
    pclose(p);
    return names;
}

class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running side by side out of each other's
        // folders.
        dir_ = std::filesystem::temp_directory_path() / ("vlsmodule." + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("VLS_ROOT", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VLS_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(ModuleLoad, LoadTracesTheAttachOnce) {
    const std::string traceFile = (dir_ / "trace.txt").string();
    setenv("VLS_TRACE_MASK", "20", 1);
    setenv("VLS_TRACE_FILE", traceFile.c_str(), 1);
    // The trace variables are set before this reset and the load. The end of the test mirrors
    // that, unsetting them first and then resetting, so later tests do not start from this one's
    // trace settings.
    vlscore_test::ResetCoreState();
    void* h = Load();
    ASSERT_NE(h, nullptr) << dlerror();
    const std::string text = ReadAll(traceFile);
    size_t count = 0;
    for (size_t at = text.find(" vlsin: Process attach\n"); at != std::string::npos;
         at = text.find(" vlsin: Process attach\n", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << text;
    EXPECT_EQ(dlclose(h), 0);
    unsetenv("VLS_TRACE_MASK");
    unsetenv("VLS_TRACE_FILE");
    vlscore_test::ResetCoreState();
}

// A trace file that is no regular file: the load neither waits on it nor
// writes into it (the lines go to stderr instead).
TEST_F(ModuleLoad, ATraceFileThatIsNoRegularFileNeitherBlocksNorIsWritten) {
    const std::string outside = (dir_ / "outside.txt").string();
    // The temporary stream closes at the end of the statement, so the text is on disk before any
    // child starts.
    std::ofstream(outside) << "kept";
    struct Row {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, which is why both paths
        // are passed as arguments. A failed ASSERT inside one leaves only the lambda.
        void (*make)(const std::string& path, const std::string& outside);
    };
    const Row rows[] = {
        {"fifo nobody reads", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link to a file", [](const std::string& p, const std::string& o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); }},
        {"dangling link", [](const std::string& p, const std::string& o) {
             ASSERT_EQ(symlink((o + ".new").c_str(), p.c_str()), 0);
         }},
        {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sink = (dir_ / ("trace" + std::to_string(++n))).string();
        row.make(sink, outside);
        // In a child: the core's sink opens once per process.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A fallback that ends a stuck child even if the parent is gone. It is longer than the
            // parent's own wait of about 20 s, so normally the parent acts first.
            alarm(60);
            setenv("VLS_TRACE_MASK", "20", 1);
            setenv("VLS_TRACE_FILE", sink.c_str(), 1);
            vlscore_test::ResetCoreState();
            void* h = Load();
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be written twice. Code 3 means that the load or the unload
            // failed.
            _exit(h && dlclose(h) == 0 ? 0 : 3);
        }
        int status = 0;
        pid_t done = 0;
        // waitpid answers 0 while the child runs, and 2000 ticks of 10 ms bound the wait. An error
        // answers -1, which also leaves the loop and then fails the comparison with `child`.
        for (int waited = 0; waited < 2000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++waited) {
            const timespec tick{0, 10 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
        if (done == 0) {
            kill(child, SIGKILL);
            // The killed child is still reaped, and the loop goes on so that the remaining kinds
            // of file are tried too.
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the load waits on the trace file";
            continue;
        }
        ASSERT_EQ(done, child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadAll(outside), "kept");
        // Opening a dangling link for creation would make its target, so this file appearing would
        // show that the link was followed.
        EXPECT_FALSE(std::filesystem::exists(outside + ".new"));
    }
}

TEST_F(ModuleLoad, EveryExportIsFoundOnItsHandle) {
    void* h = Load();
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char* name : kExports) EXPECT_NE(dlsym(h, name), nullptr) << name;
    using Versions = const char* const* (*)();
    auto versions = reinterpret_cast<Versions>(dlsym(h, "nQOVersion_TKS_VLS_IN_getVersionStringArray"));
    ASSERT_NE(versions, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(versions()[0]).rfind("nQOVersion_CompanyName=", 0), 0u);
    EXPECT_EQ(dlclose(h), 0);
}

TEST_F(ModuleLoad, OnlyDeclaredCFunctionsAreVisible) {
    std::string headers;
    // The iterator does not descend into subfolders, so a declaration has to be in a header
    // directly in this directory.
    for (const auto& e : std::filesystem::directory_iterator(VLS_INCLUDE_DIR))
        if (e.path().extension() == ".h") headers += ReadAll(e.path().string());
    const auto symbols = DefinedDynamicSymbols(VLS_MODULE_PATH);
    ASSERT_FALSE(symbols.empty());
    for (const std::string& name : symbols) {
        SCOPED_TRACE(name);
        // Mangled C++ names begin with _Z under the Itanium ABI.
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "a C++ symbol";
        // Excluding semicolons and braces holds the match within one declaration, which may span
        // lines. The word boundary and the parenthesis demand the whole name: "vlsinOpenStorage"
        // is not satisfied by "vlsinOpenStorage2(".
        const std::regex declared("VLS_EXTERN_C[^;{}]*\\b" + name + "\\s*\\(");
        EXPECT_TRUE(std::regex_search(headers, declared)) << "not declared with VLS_EXPORT in include/vls";
    }
    // The loop above accepts any declared symbol, listed or not; this one makes sure that no
    // listed name is absent.
    for (const char* name : kExports)
        EXPECT_NE(std::find(symbols.begin(), symbols.end(), name), symbols.end()) << name;
}

TEST_F(ModuleLoad, UnloadsAndLoadsAgain) {
    void* h = Load();
    ASSERT_NE(h, nullptr) << dlerror();
    ASSERT_EQ(dlclose(h), 0);
    h = Load();
    ASSERT_NE(h, nullptr) << dlerror();
    using Lock = HRESULT (*)(void**);
    // Looked up again on the new handle, because addresses from before the dlclose may no longer
    // be valid. Passing null runs code of the reloaded module without making a configuration.
    auto lock = reinterpret_cast<Lock>(dlsym(h, "vlsGetProcessWideDatabaseCriticalSection"));
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock(nullptr), E_POINTER);
    EXPECT_EQ(dlclose(h), 0);
}
