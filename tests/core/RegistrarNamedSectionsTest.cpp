// A named or offline registrar written for the first time gets a section of
// its own, whatever [Named.N] sections the file already holds.
#include "RegistrarTestUtil.h"

namespace coretest {
namespace {

using support::RegistrarFile;

class RegistrarNamedSections : public RegistrarTest {};

TEST_F(RegistrarNamedSections, AFirstWriteNeverLandsInASectionAlreadyThere) {
    struct Row {
        const char* what;
        std::string sections;
    };
    const Row rows[] = {
        {"a section without Url",
         "[Named.1]\r\nReadOnly = 1\r\nConfigurationPath = \"/other.vls\"\r\nSchemaVersion = 77\r\n"
         "CacheMemory = 5\r\n"},
        {"a section with a bad Offline",
         "[Named.1]\r\nUrl = \"abc\"\r\nOffline = yes\r\nReadOnly = 1\r\n"
         "ConfigurationPath = \"/other.vls\"\r\n"},
        {"the highest number",
         "[Named.4294967294]\r\nUrl = \"x\"\r\nOffline = 1\r\nSchemaVersion = 8\r\n"},
        {"the highest number without Url",
         "[Named.4294967294]\r\nReadOnly = 1\r\n"
         "[Named.1]\r\nReadOnly = 1\r\nConfigurationPath = \"/other.vls\"\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RegistrarFile file;
        file.extra = "\r\n" + row.sections;
        Write(file);
        vlscore_test::ForgetRegistrarStores();
        const std::string before = StoreBytes();

        IvlsRegistrar* raw = nullptr;
        ASSERT_EQ(S_OK, vlsGetNamedRegistrar2(u"abc", &raw, 1));
        Ref<IvlsRegistrar> offline(raw);
        Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(offline.get(), IID_IvlsRegistrar2);
        ASSERT_EQ(S_OK, r2->SetSchemaVersion(3));

        for (bool reread : {false, true}) {
            SCOPED_TRACE(reread ? "read again" : "as written");
            if (reread) {
                vlscore_test::ForgetRegistrarStores();
                ASSERT_EQ(S_OK, vlsGetNamedRegistrar2(u"abc", offline.out(), 1));
                r2 = Face<IvlsRegistrar2>(offline.get(), IID_IvlsRegistrar2);
            }
            ULONG version = 777;
            EXPECT_EQ(S_OK, r2->GetSchemaVersion(&version));
            EXPECT_EQ(version, 3u) << "the value written is the value read";
            WCHAR* path = reinterpret_cast<WCHAR*>(1);
            EXPECT_EQ(S_OK, offline->GetConfigurationPath(&path)) << "no foreign ReadOnly";
            EXPECT_EQ(Take(path), std::nullopt) << "no foreign path";
            ULONG memory = 777;
            EXPECT_EQ(E_FAIL, r2->GetDatabaseCacheSize(&memory));
        }
        const std::string after = StoreBytes();
        EXPECT_NE(after.find(row.sections.substr(0, row.sections.find("\r\n"))), std::string::npos)
            << "the old section stays: " << after;
    }
}

}  // namespace
}  // namespace coretest
