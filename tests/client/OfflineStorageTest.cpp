// Offline storages: the database path built from the URL's name, the
// registrar of that name, and names that could reach another directory.
#include <filesystem>

#include "client/ClientTestSupport.h"

using client_test::ClientTest;
using client_test::N;
using client_test::ServerOptions;
using client_test::W;

namespace {

// Every file below the root with its content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // Keyed by path, so comparing two snapshots finds added, removed and changed files. An
    // unreadable file is recorded as "?", and directories are left out, so a new empty directory
    // goes unnoticed.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = support::ReadFileBytes(e.path().string()).value_or("?");
    return out;
}

}  // namespace

TEST_F(ClientTest, OfflineUrlUsesItsOwnFileAndRegistrar) {
    Start();
    const std::u16string url = u"VLSOFFLINESTORAGE=abc";
    ServerOptions server(&url);
    IvlsConfiguration* c = nullptr;
    ASSERT_EQ(Request(server, &c), S_OK);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(vlscore_test::RegistrarCalls("vlsGetNamedRegistrar2"), 2u);  // by name, then by path
    const std::string path = sys.System() + "abc.vls";
    // A successful request replaces the URL in the caller's record with the database path, here
    // abc.vls in the system directory.
    EXPECT_EQ(N(server.record.url), path);
    // The offline registrar holds the path; the default one does not.
    qo::zor::ComPtr<IvlsRegistrar> offline;
    ASSERT_EQ(vlsGetNamedRegistrar2(u"abc", offline.put(), 1), S_OK);
    WCHAR* held = nullptr;
    ASSERT_EQ(offline->GetConfigurationPath(&held), S_OK);
    EXPECT_EQ(N(held), path);
    // The path string belongs to the caller and is freed before the pointer is used again for the
    // default registrar.
    vlsFree(held);
    ASSERT_EQ(sys.Registrar()->GetConfigurationPath(&held), S_OK);
    EXPECT_EQ(N(held), sys.DatabasePath());
    vlsFree(held);
    c->Release();
    // The singleton goes first, so that the check below also covers whatever closing the
    // configuration might write.
    vls_config_test::ReleaseSingleton();
    EXPECT_FALSE(std::filesystem::exists(sys.DatabasePath()));
}

// Covers an empty name, the two dot names, and both kinds of slash. Each must be refused before a
// registrar is asked for by name and before any file changes.
TEST_F(ClientTest, OfflineNamesThatLeaveTheDirectoryAreRefused) {
    Start();
    const std::u16string names[] = {u"", u".", u"..", u"a/b", u"../x", u"a\\b", u"/abs"};
    for (const std::u16string& name : names) {
        const std::u16string url = u"VLSOFFLINESTORAGE=" + name;
        SCOPED_TRACE(N(url.c_str()));
        const auto before = Snapshot(sys.root());
        const uint64_t named = vlscore_test::RegistrarCalls("vlsGetNamedRegistrar2");
        Traces();
        ServerOptions server(&url);
        IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
        EXPECT_EQ(Request(server, &c), E_INVALIDARG);
        EXPECT_EQ(c, nullptr);
        const auto lines = Traces();
        EXPECT_TRUE(Has(lines, "unknown singleton configuration url passed in."));
        EXPECT_TRUE(Has(lines, "failed to get registrar"));
        EXPECT_EQ(vlscore_test::RegistrarCalls("vlsGetNamedRegistrar2"), named);
        EXPECT_TRUE(Snapshot(sys.root()) == before);
        // Compares pointers, not text: a refused request leaves the caller's own string in the
        // record.
        EXPECT_EQ(server.record.url, url.c_str());
    }
}

// Calls the inner function directly with a valid registrar, so no earlier step can refuse the name
// for it. The URL without "STORAGE=" gets the same E_INVALIDARG.
TEST_F(ClientTest, OpenConfigStorageChecksTheOfflineNameItself) {
    Start();
    qo::zor::ComPtr<IvlsRegistrar> registrar = sys.Registrar();
    const std::u16string urls[] = {u"VLSOFFLINESTORAGE=../x", u"VLSOFFLINESTORAGE=", u"VLSOFFLINE", u"VLSOFFLINESTORAGE=a/b"};
    for (const std::u16string& url : urls) {
        SCOPED_TRACE(N(url.c_str()));
        const auto before = Snapshot(sys.root());
        ServerOptions server(&url);
        IvlsStorage* storage = reinterpret_cast<IvlsStorage*>(0x1);
        Traces();
        EXPECT_EQ(OpenConfigStorage(&server.record, TRUE, registrar.get(), &storage), E_INVALIDARG);
        EXPECT_EQ(storage, nullptr);
        EXPECT_TRUE(Has(Traces(), "unknown singleton configuration url passed in."));
        EXPECT_TRUE(Snapshot(sys.root()) == before);
    }
}

// An unknown kind of URL gives E_FAIL, unlike a bad offline name, which gives E_INVALIDARG.
// "VLSOFFLINE=abc" belongs here because its prefix is not the full "VLSOFFLINESTORAGE=".
TEST_F(ClientTest, UrlOfNoKnownKindIsRefused) {
    Start();
    const std::u16string urls[] = {u"somewhere", u"VLSOFFLINE=abc"};
    for (const std::u16string& url : urls) {
        SCOPED_TRACE(N(url.c_str()));
        Traces();
        ServerOptions server(&url);
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(Request(server, &c), E_FAIL);
        EXPECT_EQ(c, nullptr);
        const auto lines = Traces();
        // Searches for the whole line, with its leading space, to get a position: the cause must
        // be traced before the registrar failure that follows from it.
        const auto unknown = std::find(lines.begin(), lines.end(), " unknown singleton configuration url passed in.");
        const auto failed = std::find(lines.begin(), lines.end(), " failed to get registrar");
        EXPECT_NE(unknown, lines.end());
        EXPECT_NE(failed, lines.end());
        EXPECT_LT(unknown, failed);
    }
    EXPECT_TRUE(DatabaseFiles().empty());
}
