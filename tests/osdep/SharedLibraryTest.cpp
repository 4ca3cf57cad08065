// Loading the fixture modules, their entry points and unloading.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/SharedLibrary.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::NarrowString;
using qo::zor::String;

String W(const std::string& s) { return String(NarrowString(s.c_str())); }
// Copies into a std::string before the temporary NarrowString is destroyed at the end of the
// statement.
std::string N(const String& s) { return std::string(NarrowString(s).c_str()); }

const std::string k_Dir = OSDEP_FIXTURE_DIR;
using EntryFn = int (*)();

// Looks the entry up with the flag that makes a missing one come back as null instead of throwing.
// The -1 then differs from the values the tests expect of the fixtures, so a failed lookup can't
// pass for a result.
int Call(const SharedLibrary& lib, const char* entry) {
    auto fn = reinterpret_cast<EntryFn>(lib.getFunctionPointer(NarrowString(entry), true));
    return fn ? fn() : -1;
}

// RTLD_NOLOAD returns a handle only if the module is already resident, but that handle still adds
// a reference. It has to be closed, or the probe itself would keep the module loaded.
bool LoadedInProcess(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The suffix is added only when the last path component has no dot: "dir.d/module" gains it
// despite the dot in its directory, while "expert.so" stays as it is. An empty name or one ending
// in a slash has no component to extend and is returned unchanged.
TEST(SharedLibrary, NameRule) {
    struct Case {
        const char *given, *normalised;
    } cases[] = {
        {"/c/lib/module", "/c/lib/module.out"},
        {"/c/lib/module.out", "/c/lib/module.out"},
        {"/c/lib/dir.d/module.out", "/c/lib/dir.d/module.out"},
        {"/c/lib/dir.d/module", "/c/lib/dir.d/module.out"},
        {"/c/x/expert.so", "/c/x/expert.so"},
        {"/c/lib/", "/c/lib/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(N(SharedLibrary::NormaliseName(W(c.given))), c.normalised) << c.given;
}

TEST(SharedLibrary, LoadsByPathWithoutTheSuffix) {
    SharedLibrary lib(W(k_Dir + "/osdep_fixture_alpha"), true, true);
    ASSERT_TRUE(lib.isLoaded()) << lib.lastError();
    EXPECT_EQ(N(lib.name()), k_Dir + "/osdep_fixture_alpha.out");
    EXPECT_EQ(Call(lib, "osdepFixtureAlphaOnly"), 11);
    EXPECT_NE(lib.getFunctionPointer(String(u"osdepFixtureName"), false), nullptr);
    EXPECT_EQ(lib.getFunctionPointer(String(u"noSuchEntry"), true), nullptr);
    try {
        lib.getFunctionPointer(String(u"noSuchEntry"), false);
        // Reached only if the lookup did not throw. The message, line and file are compared
        // exactly, so changing what the exception carries breaks this test.
        FAIL();
    } catch (const PosixError& e) {
        EXPECT_STREQ(e.what(), "SharedLibrary::getFunctionPointer failed");
        EXPECT_EQ(e.getLine(), 345);
        EXPECT_STREQ(e.getFile(), "qo/zor/osdep/SharedLibrary");
    }
}

TEST(SharedLibrary, EachModuleAnswersForItsOwnEntryPoints) {
    SharedLibrary alpha(W(k_Dir + "/osdep_fixture_alpha.out"), true, true);
    SharedLibrary beta(W(k_Dir + "/osdep_fixture_beta.out"), true, true);
    ASSERT_TRUE(alpha.isLoaded());
    ASSERT_TRUE(beta.isLoaded());
    // Both modules export this name, so the differing answers 1 and 2 show that each lookup goes
    // to its own module.
    EXPECT_EQ(Call(alpha, "osdepFixtureName"), 1);
    EXPECT_EQ(Call(beta, "osdepFixtureName"), 2);
    // Another module's entry point is not found through this one.
    EXPECT_EQ(alpha.getFunctionPointer(NarrowString("osdepFixtureBetaOnly"), true), nullptr);
    EXPECT_EQ(beta.getFunctionPointer(NarrowString("osdepFixtureAlphaOnly"), true), nullptr);
    // Nor through the process-wide table (loaded locally).
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "osdepFixtureAlphaOnly"), nullptr);
}

// The relative name matches a real fixture file and "libc.so.6" is one the system loader could
// find by its own search, yet neither may load. Lookup and unload must also stay harmless on an
// object that holds no module.
TEST(SharedLibrary, MissingEmptyAndRelativeModulesLoadNothing) {
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"missing", k_Dir + "/no_such_module"},
        {"empty", ""},
        {"relative", "osdep_fixture_alpha.out"},
        {"bare name", "libc.so.6"},
    };
    for (const auto& c : cases) {
        SharedLibrary lib(W(c.name), true, true);
        EXPECT_FALSE(lib.isLoaded()) << c.what;
        EXPECT_EQ(lib.getFunctionPointer(NarrowString("osdepFixtureName"), true), nullptr) << c.what;
        EXPECT_NO_THROW(lib.unload()) << c.what;
    }
}

TEST(SharedLibrary, UnloadReallyUnloadsAndCanLoadAgain) {
    const std::string path = k_Dir + "/osdep_fixture_alpha.out";
    {
        SharedLibrary lib(W(path), true, true);
        ASSERT_TRUE(lib.isLoaded());
        EXPECT_EQ(Call(lib, "osdepFixtureCount"), 1);
        // The count lives in the module, so it goes on to 2 while the module stays loaded;
        // starting at 1 again after the reload proves the old copy was gone.
        EXPECT_EQ(Call(lib, "osdepFixtureCount"), 2);
        lib.unload();
        EXPECT_FALSE(lib.isLoaded());
        EXPECT_FALSE(LoadedInProcess(path));
        lib.load();
        ASSERT_TRUE(lib.isLoaded());
        EXPECT_EQ(Call(lib, "osdepFixtureCount"), 1);  // a fresh copy
    }
    EXPECT_FALSE(LoadedInProcess(path));
    {
        // With false as the second argument the destructor leaves the module loaded, unlike the
        // objects above.
        SharedLibrary kept(W(path), false, true);
        ASSERT_TRUE(kept.isLoaded());
    }
    EXPECT_TRUE(LoadedInProcess(path));  // not unloaded by its destructor
    // Brings the references to two, the one left behind and this one, so two closes are needed to
    // release the module.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    dlclose(h);  // the NOLOAD reference
    dlclose(h);  // the one the kept object left behind
}

}  // namespace
