// vlsinCreateConfiguration: where the file goes, and that it is closed,
// committed and empty afterwards.
#include <filesystem>

#include "client/ClientTestSupport.h"

using client_test::ClientTest;
using client_test::W;

TEST_F(ClientTest, CreateConfigurationPlacesTheFile) {
    Start();
    std::filesystem::create_directories(sys.root() + "/x");
    const std::u16string longer = W(sys.root() + "/x/config3.vls");
    struct Case {
        const char* name;
        std::u16string path;
        std::string expected;
    } cases[] = {
        {"default name", u"config3.vls", sys.System() + "config3.vls"},
        {"default name in capitals", u"CONFIG3.VLS", sys.System() + "CONFIG3.VLS"},
        {"longer path ending in the default name", longer, sys.root() + "/x/config3.vls"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(vlsinCreateConfiguration(k.path.c_str()), S_OK);
        ASSERT_TRUE(std::filesystem::exists(k.expected));
        // Closed again: one complete file, no journal beside it.
        EXPECT_GT(std::filesystem::file_size(k.expected), 256u);
        EXPECT_FALSE(std::filesystem::exists(k.expected + ".jnl"));
        EXPECT_NE(VersionWord(k.expected), 0u);
        // A later open finds the committed, empty database.
        IvlsStorage* storage = nullptr;
        const std::u16string url = W(k.expected);
        ASSERT_EQ(vlsinOpenStorage(url.c_str(), 0, &storage), S_OK);
        IvlsEnumID* ids = nullptr;
        ASSERT_EQ(storage->EnumObjects(nullptr, &ids), S_OK);
        vlsID id{};
        ULONG fetched = 7;
        EXPECT_NE(ids->Next(1, &id, &fetched), S_OK);
        EXPECT_EQ(fetched, 0u);
        ids->Release();
        storage->Release();
    }
    EXPECT_FALSE(std::filesystem::exists(sys.root() + "/x/CONFIG3.VLS"));
}

TEST_F(ClientTest, CreateConfigurationFailuresDestroyTheStorage) {
    Start();
    // A second creation over a valid database is refused and keeps it.
    ASSERT_EQ(vlsinCreateConfiguration(u"config3.vls"), S_OK);
    const auto before = support::ReadFileBytes(sys.DatabasePath());
    EXPECT_TRUE(FAILED(vlsinCreateConfiguration(u"config3.vls")));
    EXPECT_EQ(support::ReadFileBytes(sys.DatabasePath()), before);
    // The registrar refusing the storage's second face.
    vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar2, false);
    const std::u16string other = W(sys.System() + "other.vls");
    EXPECT_EQ(vlsinCreateConfiguration(other.c_str()), E_NOINTERFACE);
    EXPECT_FALSE(std::filesystem::exists(sys.System() + "other.vls"));
}
