// A symbolic link in the store file's place: read through, never written
// through, and one that leads nowhere is left as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "RegistrarTestUtil.h"
#include "vlsString.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;
using support::RegistrarFile;

class RegistrarStoreLink : public RegistrarTest {
protected:
    // The system directory must exist before a test can put a link in it. The outside directory is
    // made too, so a write that followed a dangling link would succeed in creating the target.
    // That is why the target's absence proves the link was not followed.
    void SetUp() override {
        fs::create_directories(root.system());
        fs::create_directories(outside());
    }
    std::string outside() const { return root.root() + "/elsewhere/"; }
    // Gives bare file names in the iterator's unspecified order, which is harmless while the one
    // caller expects a single entry. A dangling link is still a directory entry, so it is listed.
    std::vector<std::string> SystemFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.system())) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(RegistrarStoreLink, ALinkThatLeadsNowhereIsLeftAsItIs) {
    const std::string target = outside() + "vls.vlr";
    ASSERT_EQ(0, symlink(target.c_str(), root.store().c_str()));
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    ASSERT_TRUE(r);
    WCHAR* path = nullptr;
    EXPECT_EQ(S_OK, r->GetConfigurationPath(&path)) << "read as an empty store";
    EXPECT_EQ(Take(path), std::nullopt);
    EXPECT_EQ(VLS_E_FOREIGN, r->SetConfigurationPath(u"/data/new.vls"));
    EXPECT_EQ(VLS_E_FOREIGN, Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2)->SetSchemaVersion(4));
    // exists() follows the link and is_symlink() looks at the link itself, so the two checks
    // together tell an untouched dangling link from one whose target was created.
    EXPECT_FALSE(fs::exists(target)) << "nothing made where the link points";
    EXPECT_TRUE(fs::is_symlink(root.store()));
    EXPECT_EQ(fs::read_symlink(root.store()).string(), target);
    EXPECT_EQ(SystemFiles(), std::vector<std::string>{"vls.vlr"}) << "no temporary left";
}

TEST_F(RegistrarStoreLink, ALinkToAStoreIsReadAndReplacedNeverWrittenThrough) {
    RegistrarFile file;
    file.configurationPath = "/data/old.vls";
    file.Add(RegistrarFile::Dictionary(Id(1), "one", "/m/one.out", 1));
    const std::string target = outside() + "vls.vlr";
    ASSERT_TRUE(file.WriteTo(target));
    const std::string before = support::ReadFileBytes(target).value_or("");
    ASSERT_EQ(0, symlink(target.c_str(), root.store().c_str()));

    Ref<IvlsRegistrar> r = DefaultRegistrar();
    WCHAR* path = nullptr;
    EXPECT_EQ(S_OK, r->GetConfigurationPath(&path));
    EXPECT_EQ(Take(path), "/data/old.vls") << "read through the link";
    ASSERT_EQ(S_OK, r->SetConfigurationPath(u"/data/new.vls"));
    // A missing file reads as nullopt, which differs even from an empty string, so this also fails
    // if the target was removed.
    EXPECT_EQ(support::ReadFileBytes(target), before) << "the file the link leads to is untouched";
    EXPECT_FALSE(fs::is_symlink(root.store())) << "the new store stands in the link's place";

    // Without this the second registrar could answer from what the first one had read or written,
    // and the checks below would say nothing about the file.
    vlscore_test::ForgetRegistrarStores();
    Ref<IvlsRegistrar> again = DefaultRegistrar();
    EXPECT_EQ(S_OK, again->GetConfigurationPath(&path));
    EXPECT_EQ(Take(path), "/data/new.vls");
    _vlsComponent2 rec;
    EXPECT_EQ(S_OK, again->GetComponent(Id(1), &rec)) << "what the linked store held is kept";
    vlsFreeComponent2Strings(&rec);
}

}  // namespace
}  // namespace coretest
