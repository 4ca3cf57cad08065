// A dictionary module whose entry throws: every path that calls an entry
// answers with an error code, as for an entry that fails, and unloads it.
#include <algorithm>

#include "ClassMapTestSupport.h"

namespace classmap_test {
namespace {

qo::zor::String W(const std::string& s) { return qo::zor::String(qo::zor::NarrowString(s.c_str())); }

TEST_F(ClassMapTest, AThrowingEntryFailsTheStartLikeAFailingOne) {
    RegisterExample();
    sys.AddDictionary(fixture::kThrowingDictionaryID, "ThrowingDD", fixture::kSmallVersion);
    sys.WriteRegistrar();
    auto map = NewMap();
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = Init(*map, true));
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(map->ClassesByID().empty());
    EXPECT_TRUE(map->Dictionaries().empty());
    const auto log = sys.TakeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "load ThrowingDD"),
              std::count(log.begin(), log.end(), "unload ThrowingDD"));
}

TEST_F(ClassMapTest, AThrowingEntryFailsLoadDictionaryAndCacheDictionaryEx) {
    sys.WriteRegistrar();
    auto map = NewMap();
    DictionaryData d;
    d.m_Guid = fixture::kThrowingDictionaryID;
    d.m_Path = W(sys.Install("ThrowingDD"));
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = map->LoadDictionary(&d));
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_EQ(nullptr, d.m_pLibrary);

    // A source whose library is loaded by hand, as the schema change does.
    d.m_pLibrary = new qo::zor::osdep::SharedLibrary(d.m_Path, true, true);
    ASSERT_TRUE(d.m_pLibrary->isLoaded());
    EXPECT_NO_THROW(hr = map->CacheDictionaryEx(&d, false, false));
    EXPECT_EQ(E_FAIL, hr);
    delete d.m_pLibrary;
    d.m_pLibrary = nullptr;
}

}  // namespace
}  // namespace classmap_test
