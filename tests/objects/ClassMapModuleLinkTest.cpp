// A module reached through a link: the link's own folder counts as well as
// the folder of the file it names, since whoever may write there can point
// the link at other code between the check and the load.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ClassMapTestSupport.h"

namespace classmap_test {
namespace {

qo::zor::String W(const std::string& s) { return qo::zor::String(qo::zor::NarrowString(s.c_str())); }

TEST_F(ClassMapTest, ALinkInAFolderWritableByOthersIsRefused) {
    const std::string target = sys.Install("EmptyDD");
    const std::string open = sys.System() + "open/";
    std::filesystem::create_directories(open);
    chmod(open.c_str(), 0777);
    const std::string link = open + "EmptyDD.out";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    std::string why;
    EXPECT_TRUE(CvlsNeoClassMap::IsTrustedModuleFile(W(target), &why)) << why;
    EXPECT_FALSE(CvlsNeoClassMap::IsTrustedModuleFile(W(link), &why));
    EXPECT_EQ("the module lies in a directory writable by others", why);

    sys.WriteRegistrar();
    auto map = NewMap();
    DictionaryData d;
    d.m_Guid = fixture::kEmptyDictionaryID;
    d.m_Path = W(link);
    EXPECT_EQ(E_FAIL, map->LoadDictionary(&d));
    EXPECT_TRUE(sys.TakeLog().empty()) << "the module never ran";

    // The same link in a sticky folder (only its owner may replace it) loads.
    const std::string sticky = sys.System() + "sticky/";
    std::filesystem::create_directories(sticky);
    chmod(sticky.c_str(), 01777);
    const std::string kept = sticky + "EmptyDD.out";
    ASSERT_EQ(0, symlink(target.c_str(), kept.c_str()));
    d.m_Path = W(kept);
    EXPECT_EQ(S_OK, map->LoadDictionary(&d));
    delete d.m_pLibrary;
    d.m_pLibrary = nullptr;
}

}  // namespace
}  // namespace classmap_test
