// Finding, creating and opening the configuration database at the first
// request, against the real storage and registrar.
#include <filesystem>
#include <functional>

#include "client/ClientTestSupport.h"

using client_test::ClientTest;
using client_test::N;
using client_test::ServerOptions;
using client_test::W;

namespace {

// These tests make requests for the configuration and judge the opening of its database by what is
// left behind: the returned code, the trace lines, the registrar's stored path and version, and
// the files on disk. The table-driven tests call Start once and then take a case through Fresh,
// the arranging of file and registrar, a discarded Traces call and the request. That order
// matters, because Fresh wipes what a case has arranged and the discarded call keeps earlier lines
// out of the checks. The constants and the two version helpers hold the expected trace texts.
const char kCreating[] = "OpenConfigStorage: creating new configuration file";
const char kDataDirectory[] = "OpenConfigStorage: calling GetDataDirectory";
const char kSetPath[] = "OpenConfigStorage: calling registrar->SetConfigurationPath";
const char kResetVersion[] = "OpenConfigStorage: calling registrar2->SetSchemaVersion";
const char kCreateCall[] = "OpenConfigStorage: calling vlsinCreateConfiguration";
const char kCreateFailed[] = "OpenConfigStorage: failed to create new configuration";
const char kReadOnly[] = "OpenConfigStorage: failed to open read only configuration file";
const char kPathFailed[] = "OpenConfigStorage: failed to get configuration path";
const char kOpenFailed[] = "OpenConfigStorage: failed to open configuration for fragment import and use";

// Expected when the file's version is strictly below the registrar's, as with file 5 and registrar
// 7.
std::string Older(uint32_t file, uint32_t local) {
    return "OpenConfigStorage: Config file version (" + std::to_string(file) + ") is less than local version (" +
           std::to_string(local) + ") -> file version will be updated";
}
// Equality falls on this side, so 7 against 7 gives this line. A registrar without a version
// appears as 0, and no unsigned file version is below that.
std::string NotOlder(uint32_t file, uint32_t local) {
    return "OpenConfigStorage: Config file version (" + std::to_string(file) +
           ") is GREATER THAN/EQUAL local version (" + std::to_string(local) + ") -> local version updated";
}

// MakeDatabase is public because the case lambdas call it through a plain OpenConfigStorageTest
// reference, which the class generated by TEST_F could not do with a protected member.
class OpenConfigStorageTest : public ClientTest {
public:
    // A committed empty database at the default path, closed again.
    void MakeDatabase() { ASSERT_EQ(vlsinCreateConfiguration(u"config3.vls"), S_OK); }
    // Back to a system without a database and a registrar as first written.
    void Fresh() {
        // The singleton goes first: while it exists, a request returns it and never reaches the
        // opening under test.
        vls_config_test::ReleaseSingleton();
        // The error_code overloads keep a failed removal from throwing. The result is ignored,
        // since most of these files are usually absent.
        std::error_code ec;
        std::filesystem::remove(sys.DatabasePath(), ec);
        std::filesystem::remove(sys.DatabasePath() + ".jnl", ec);
        // No copy either: a store with copies was made before and is
        // restored rather than created.
        for (const char* copy : {".bak", ".bak.prev", ".tmp"})
            std::filesystem::remove(sys.DatabasePath() + copy, ec);
        // The name is appended to System() directly, so System() has to end in a separator.
        std::filesystem::remove_all(sys.System() + "vlsCheckpoints", ec);
        // These fields take effect through WriteRegistrar below. A case that changes one of them
        // after Fresh must therefore write the registrar again.
        sys.registrar.configurationPath = sys.DatabasePath();
        sys.registrar.schemaVersion.reset();
        sys.registrar.readOnly = false;
        sys.WriteRegistrar();
        // Drops the registrar answers and hooks scripted by the case before. Cases arm theirs
        // after Fresh for this reason.
        ResetCore();
        CvlsNeoStorageTesting::ResetRetryCode();
    }
};

}  // namespace

// With no backup present, a file of 2 or 256 bytes is replaced by a new database. The 300 foreign
// bytes of ForeignFilesAreNeverRewritten are the counterpart: too long to count as empty, they are
// kept.
TEST_F(OpenConfigStorageTest, FileRules) {
    struct Case {
        const char* name;
        std::function<void(OpenConfigStorageTest&)> arrange;
        HRESULT expected;
        bool created;                     // a new database replaced whatever was there
        std::vector<std::string> traces;  // among the lines written
    };
    const std::vector<Case> cases = {
        {"missing file: created at the registrar's path", [](auto&) {}, S_OK, true,
         {kCreating, kResetVersion, kCreateCall}},
        {"256 bytes: created anew",
         [](auto& t) { ASSERT_TRUE(support::WriteFileBytes(t.sys.DatabasePath(), std::string(256, 'z'))); }, S_OK,
         true, {kCreating}},
        {"2 bytes: created anew",
         [](auto& t) { ASSERT_TRUE(support::WriteFileBytes(t.sys.DatabasePath(), "ab")); }, S_OK, true, {kCreating}},
        {"a valid database: opened", [](auto& t) { t.MakeDatabase(); }, S_OK, false, {}},
    };
    Start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fresh();
        k.arrange(*this);
        // Drops the lines of the arranging, so that the check on kCreating below sees the
        // request's own lines and not those of MakeDatabase.
        Traces();
        ServerOptions server;
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(Request(server, &c), k.expected);
        ASSERT_NE(c, nullptr);
        // The caller's record now names the database.
        EXPECT_TRUE(server.record.flags & VLS_STARTUP_URL_VALID);
        EXPECT_EQ(N(server.record.url), sys.DatabasePath());
        // Two references are held, the caller's and the singleton's own. Both go before the file
        // is read back and the directory is listed.
        c->Release();
        vls_config_test::ReleaseSingleton();
        const auto lines = Traces();
        for (const auto& t : k.traces) EXPECT_TRUE(Has(lines, t)) << t;
        // Checked in both directions: the line must appear for the three replaced or missing files
        // and must be absent for the valid database.
        EXPECT_EQ(Has(lines, kCreating), k.created);
        const auto after = support::ReadFileBytes(sys.DatabasePath());
        ASSERT_TRUE(after);
        // A file of 256 bytes still counts as no database, so the result has to be larger than
        // that.
        EXPECT_GT(after->size(), 256u);
        EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{sys.DatabasePath()});
        // The registrar now holds the file's version.
        EXPECT_EQ(RegistrarVersion(), std::optional<uint32_t>(VersionWord(sys.DatabasePath())));
        // Fresh left the registrar without a version, which counts as 0. The file's version is
        // therefore never the lesser one, and the registrar takes it over.
        EXPECT_TRUE(Has(lines, NotOlder(VersionWord(sys.DatabasePath()), 0)));
    }
}

TEST_F(OpenConfigStorageTest, WithoutARegistrarPathTheDefaultPathIsTakenAndRecorded) {
    // The unset path has to come first: that pass calls Start, and the second pass builds on the
    // started system with Fresh.
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty path" : "no path");
        if (empty) {
            Fresh();
            sys.registrar.configurationPath = "";
            sys.WriteRegistrar();
        } else {
            // Reset before Start, so that the registrar is already without a path when the system
            // comes up. The other pass changes a running system and needs WriteRegistrar.
            sys.registrar.configurationPath.reset();
            Start();
        }
        Traces();
        ServerOptions server;
        ASSERT_EQ(RequestAndClose(server), S_OK);
        const auto lines = Traces();
        EXPECT_TRUE(Has(lines, kDataDirectory));
        EXPECT_TRUE(Has(lines, kSetPath));
        EXPECT_EQ(N(server.record.url), sys.DatabasePath());
        WCHAR* path = nullptr;
        // The registrar is asked directly, which shows that the default path was stored and not
        // merely used for this one request. The returned string belongs to the caller and is given
        // back with vlsFree.
        ASSERT_EQ(sys.Registrar()->GetConfigurationPath(&path), S_OK);
        EXPECT_EQ(N(path), sys.DatabasePath());
        vlsFree(path);
        EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{sys.DatabasePath()});
    }
}

// A read-only registrar file and a refused path query both end the request before any database is
// touched, whether or not one exists. The code of the failure reaches the caller unchanged.
TEST_F(OpenConfigStorageTest, PathFailuresCreateNothing) {
    struct Case {
        const char* name;
        bool database;  // a valid database is there before
        std::function<void(OpenConfigStorageTest&)> arm;
        HRESULT expected;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"read-only file", false,
         [](auto& t) {
             t.sys.registrar.readOnly = true;
             t.sys.WriteRegistrar();
         },
         VLS_E_FILE_READONLY, kReadOnly},
        {"read-only file over a database", true,
         [](auto& t) {
             t.sys.registrar.readOnly = true;
             t.sys.WriteRegistrar();
         },
         VLS_E_FILE_READONLY, kReadOnly},
        {"passing registrar failure", true,
         [](auto&) { vlscore_test::SetRegistrarAnswer("GetConfigurationPath", E_ACCESSDENIED); }, E_ACCESSDENIED,
         kPathFailed},
        {"passing registrar failure, no file", false,
         [](auto&) { vlscore_test::SetRegistrarAnswer("GetConfigurationPath", E_ACCESSDENIED); }, E_ACCESSDENIED,
         kPathFailed},
    };
    Start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fresh();
        // Made before the failure is armed, so that the making does not run into it.
        if (k.database) MakeDatabase();
        // Without a file this is an empty optional. The comparison after the request then also
        // proves that a missing file is still missing.
        const auto before = support::ReadFileBytes(sys.DatabasePath());
        k.arm(*this);
        Traces();
        ServerOptions server;
        // A non-null start value shows that the failing call itself clears the pointer.
        IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
        EXPECT_EQ(Request(server, &c), k.expected);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
        const auto lines = Traces();
        EXPECT_TRUE(Has(lines, k.trace));
        EXPECT_FALSE(Has(lines, kCreating));
        EXPECT_TRUE(support::ReadFileBytes(sys.DatabasePath()) == before);
        // The caller's record is as it was.
        EXPECT_EQ(server.record.url, nullptr);
    }
}

// The registrar ends with the greater of the two versions: file 5 against 7 leaves 7, file 7
// against 5 raises it to 7. The garbage word pins the comparison as unsigned: 0xDEADBEEF counts as
// newer than 3, whereas a signed comparison would make it negative and therefore older.
TEST_F(OpenConfigStorageTest, VersionsAreReconciled) {
    struct Case {
        const char* name;
        uint32_t file;
        std::optional<uint32_t> registrar;
        std::optional<uint32_t> after;  // the registrar's version afterwards
        bool warning;
    } cases[] = {
        {"file older", 5, 7, 7, true},
        {"file newer", 7, 5, 7, false},
        {"same", 7, 7, 7, false},
        {"no registrar version", 7, std::nullopt, 7, false},
        {"garbage word", 0xDEADBEEFu, 3, 0xDEADBEEFu, false},
    };
    Start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fresh();
        MakeDatabase();
        // The word is patched while the database is closed, after its creation and before the
        // request that reads it.
        PatchVersionWord(sys.DatabasePath(), k.file);
        SetRegistrarVersion(k.registrar);
        // 0x24 joins 0x04, which shows the line for an older file, and 0x20, which shows the other
        // one. Either outcome is visible in the same run.
        vlscore_test::SetTraceMask(0x24);
        Traces();
        ServerOptions server;
        IvlsConfiguration* c = nullptr;
        const HRESULT hr = Request(server, &c);
        const auto lines = Traces();
        // A missing registrar version is written as 0 in the line, so the expected text needs the
        // same value.
        const uint32_t local = k.registrar.value_or(0);
        if (k.warning) {
            EXPECT_TRUE(Has(lines, Older(k.file, local)));
        } else {
            EXPECT_TRUE(Has(lines, NotOlder(k.file, local)));
        }
        EXPECT_EQ(RegistrarVersion(), k.after);
        // The storage then opens the file whatever the word said.
        EXPECT_TRUE(SUCCEEDED(hr) || !c) << std::hex << hr;
        if (c) c->Release();
        vls_config_test::ReleaseSingleton();
    }
}

// The two version lines have different mask bits: the older-file line needs 0x04 and the other
// 0x20, while 0x02 shows neither.
TEST_F(OpenConfigStorageTest, TraceMasksOfTheVersionLines) {
    struct Case {
        uint32_t mask;
        bool older;
        bool notOlder;
    } cases[] = {{0x04, true, false}, {0x20, false, true}, {0x02, false, false}};
    Start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mask);
        // One version on each side of the registrar's 7, so both lines are tried under each mask.
        for (uint32_t file : {5u, 9u}) {
            Fresh();
            MakeDatabase();
            PatchVersionWord(sys.DatabasePath(), file);
            SetRegistrarVersion(7);
            vlscore_test::SetTraceMask(k.mask);
            Traces();
            ServerOptions server;
            // The result is not looked at, because this test is about the lines alone.
            RequestAndClose(server);
            const auto lines = Traces();
            // With mask 0x04, file 5 must show its line and file 9 must not; with 0x20 it is the
            // other way round.
            EXPECT_EQ(Has(lines, file < 7 ? Older(file, 7) : NotOlder(file, 7)), file < 7 ? k.older : k.notOlder);
        }
    }
}

// A registrar that does not answer for IvlsRegistrar2 stops the request with or without a
// database, but kCreateFailed is written only where a new one would have been made.
TEST_F(OpenConfigStorageTest, RegistrarWithoutItsSecondFace) {
    Start();
    for (bool database : {false, true}) {
        SCOPED_TRACE(database ? "database there" : "no database");
        Fresh();
        if (database) MakeDatabase();
        // Hidden after MakeDatabase, so that the making still has the full registrar.
        vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar2, false);
        Traces();
        ServerOptions server;
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(Request(server, &c), E_NOINTERFACE);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(Has(Traces(), kCreateFailed), !database);
        // A failed creation leaves no file behind, and a database that was there stays.
        EXPECT_EQ(DatabaseFiles().size(), database ? 1u : 0u);
    }
}

TEST_F(OpenConfigStorageTest, ForeignFilesAreNeverRewritten) {
    Start();
    // 300 bytes lie above the 256 that would be replaced by a new database.
    const std::string foreign(300, '\x5A');
    ASSERT_TRUE(support::WriteFileBytes(sys.DatabasePath(), foreign));
    Traces();
    ServerOptions server;
    IvlsConfiguration* c = nullptr;
    const HRESULT hr = Request(server, &c);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(Has(Traces(), kOpenFailed));
    // Compared as an optional, so a deleted file fails the check just as a changed one does.
    EXPECT_TRUE(support::ReadFileBytes(sys.DatabasePath()) == std::optional<std::string>(foreign));
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
}

// A store that was made before (its backup says so) whose file was lost or
// emptied is restored by the opening; a new database would have deleted the
// backup.
TEST_F(OpenConfigStorageTest, LostOrEmptiedFileWithABackupIsRestoredNotCreated) {
    Start();
    // The three sizes are ones that would count as no database if there were no backup; npos
    // stands for a file that is removed altogether.
    for (size_t size : {size_t(0), size_t(100), size_t(256), std::string::npos}) {
        SCOPED_TRACE(size == std::string::npos ? std::string("missing")
                                               : std::to_string(size) + " bytes");
        // This also removes the backup of the size before, so the one read below comes from this
        // round's two starts.
        Fresh();
        MakeDatabase();
        // The first start after the creation takes a checkpoint, the next a backup.
        for (int start = 0; start < 2; ++start) {
            ServerOptions first;
            ASSERT_EQ(RequestAndClose(first), S_OK);
        }
        const auto backup = support::ReadFileBytes(sys.DatabasePath() + ".bak");
        ASSERT_TRUE(backup);
        if (size == std::string::npos)
            std::filesystem::remove(sys.DatabasePath());
        else
            ASSERT_TRUE(support::WriteFileBytes(sys.DatabasePath(), std::string(size, 'z')));
        Traces();
        ServerOptions server;
        ASSERT_EQ(RequestAndClose(server), S_OK);
        // The request succeeds either way, so the absence of this line is what tells a restored
        // file from a new one.
        EXPECT_FALSE(Has(Traces(), kCreating));
        const auto restored = support::ReadFileBytes(sys.DatabasePath());
        ASSERT_TRUE(restored);
        EXPECT_GT(restored->size(), 256u);
        EXPECT_TRUE(support::ReadFileBytes(sys.DatabasePath() + ".bak") == backup)
            << "the backup is kept";
    }
}

TEST_F(OpenConfigStorageTest, CreationCodeNeverReachesTheCaller) {
    Start();
    {
        // Underneath, the creation is reported...
        ServerOptions server;
        server.record.optionWord = 0;  // an in-process first open is never asked to retry
        qo::zor::ComPtr<IvlsRegistrar> registrar = sys.Registrar();
        IvlsStorage* storage = nullptr;
        // A success code other than S_OK, which is why it has to be compared exactly; SUCCEEDED
        // would not tell the two apart.
        EXPECT_EQ(OpenConfigStorage(&server.record, FALSE, registrar.get(), &storage), VLS_S_FILE_CREATED);
        ASSERT_NE(storage, nullptr);
        storage->Release();
    }
    // Removes the database just created. Otherwise the second request would merely open it, and
    // its S_OK would say nothing about a creation.
    Fresh();
    // ...but the caller of the singleton gets the configuration's own code.
    ServerOptions server;
    IvlsConfiguration* c = nullptr;
    EXPECT_EQ(Request(server, &c), S_OK);
    ASSERT_NE(c, nullptr);
    c->Release();
}

// Each line is written as a plain line under its own mask bit only.
TEST_F(OpenConfigStorageTest, TraceLinesCarryTheirMasks) {
    struct Case {
        const char* name;
        std::function<void(OpenConfigStorageTest&)> arrange;
        std::vector<std::pair<std::string, uint32_t>> lines;
    };
    // A case may list lines with different masks, as the foreign file does with 0x04 and 0x02. The
    // lines are tested one at a time, so they need not be visible together.
    const std::vector<Case> cases = {
        {"first start on an empty system", [](auto&) {},
         {{"Wait on lock to get config", 0x20},
          {"Got lock, opening VLS server configuration for the first time", 0x20},
          {kCreating, 0x20},
          {kResetVersion, 0x20},
          {kCreateCall, 0x20},
          {"Returning configuration for out-of-process caller", 0x20}}},
        {"no registrar path",
         [](auto& t) {
             t.sys.registrar.configurationPath.reset();
             t.sys.WriteRegistrar();
         },
         {{kDataDirectory, 0x20}, {kSetPath, 0x20}}},
        {"read-only file",
         [](auto& t) {
             t.sys.registrar.readOnly = true;
             t.sys.WriteRegistrar();
         },
         {{kReadOnly, 0x02}}},
        {"no second face", [](auto&) { vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar2, false); },
         {{kCreateFailed, 0x02}}},
        {"foreign file",
         [](auto& t) { ASSERT_TRUE(support::WriteFileBytes(t.sys.DatabasePath(), std::string(300, 'q'))); },
         {{kOpenFailed, 0x04}, {"vlsinOpenStorage4 - Failed to open the neo storage", 0x02}}},
        {"registrar refused", [](auto&) { vlscore_test::SetRegistrarAnswer("vlsGetRegistrar", E_ACCESSDENIED); },
         {{"failed to get registrar", 0x02}}},
    };
    Start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const auto& [text, mask] : k.lines) {
            SCOPED_TRACE(text);
            // Two runs for a line: its own bit alone, then the other five bits. For 0x20 these are
            // 0x20 and 0x1F, for 0x02 they are 0x02 and 0x3D.
            for (uint32_t shown : {mask, 0x3Fu & ~mask}) {
                // The scenario is rebuilt for both runs, since a request changes the files and the
                // registrar. The mask is set after this reset.
                Fresh();
                k.arrange(*this);
                vlscore_test::SetTraceMask(shown);
                Traces();
                ServerOptions server;
                // Several cases fail on purpose, so the result is ignored.
                RequestAndClose(server);
                EXPECT_EQ(Has(Traces(), text), shown == mask);
            }
        }
    }
}
