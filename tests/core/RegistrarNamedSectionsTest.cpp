// A named or offline registrar written for the first time gets a section of
// its own, whatever [Named.N] sections the file already holds.
#include <functional>

#include "RegistrarTestUtil.h"

namespace coretest {
namespace {

using support::RegistrarFile;

// Checks how named and offline registrars find, create and keep their own [Named.N] section in the
// one store file. Each test opens registrars through the exported calls and reads them back
// through IvlsRegistrar and IvlsRegistrar2. ForgetRegistrarStores drops the state held in memory,
// so the next open has to read the file; several checks run before and after it to cover both. The
// value 777 marks an out-value that the call left alone.
class RegistrarNamedSections : public RegistrarTest {};

// None of the sections belongs to the offline registrar "abc", though some look close: one has its
// Url but an Offline value that is no number. Writing must open a new section, or the registrar
// would take over a stranger's ReadOnly, path or version. The rows with 4294967294, two below
// 2^32, leave hardly any room for choosing the new number as the highest plus one.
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
        // The rows share one store path, so what the row before left in memory has to go first.
        vlscore_test::ForgetRegistrarStores();
        const std::string before = StoreBytes();

        IvlsRegistrar* raw = nullptr;
        ASSERT_EQ(S_OK, vlsGetNamedRegistrar2(u"abc", &raw, 1));
        Ref<IvlsRegistrar> offline(raw);
        Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(offline.get(), IID_IvlsRegistrar2);
        // This first write is what creates the section; opening the registrar has not set a value
        // yet.
        ASSERT_EQ(S_OK, r2->SetSchemaVersion(3));

        // The first pass sees the state left by the write, the second what a new read of the file
        // makes of it. A section that was written but cannot be matched again fails only in the
        // second.
        for (bool reread : {false, true}) {
            SCOPED_TRACE(reread ? "read again" : "as written");
            if (reread) {
                vlscore_test::ForgetRegistrarStores();
                ASSERT_EQ(S_OK, vlsGetNamedRegistrar2(u"abc", offline.out(), 1));
                // The old r2 belongs to the object opened before the stores were forgotten, so it
                // is fetched again from the new one.
                r2 = Face<IvlsRegistrar2>(offline.get(), IID_IvlsRegistrar2);
            }
            ULONG version = 777;
            EXPECT_EQ(S_OK, r2->GetSchemaVersion(&version));
            EXPECT_EQ(version, 3u) << "the value written is the value read";
            WCHAR* path = reinterpret_cast<WCHAR*>(1);
            EXPECT_EQ(S_OK, offline->GetConfigurationPath(&path)) << "no foreign ReadOnly";
            EXPECT_EQ(Take(path), std::nullopt) << "no foreign path";
            ULONG memory = 777;
            // E_FAIL means no value. The first row holds CacheMemory = 5 in the old section, which
            // must not show through here.
            EXPECT_EQ(E_FAIL, r2->GetDatabaseCacheSize(&memory));
        }
        const std::string after = StoreBytes();
        // Searches for the text before the first line break, such as "[Named.1]", so only the
        // header of the row's first section is checked.
        EXPECT_NE(after.find(row.sections.substr(0, row.sections.find("\r\n"))), std::string::npos)
            << "the old section stays: " << after;
    }
}

// Every value differs between the sections, so a mix-up shows at once. Absent values do not fall
// back to the main ones: "abd" has no version although the default registrar has 1. The exception
// is a path for a named registrar, which falls back to its own URL, as the last row shows.
TEST_F(RegistrarNamedSections, EachRegistrarReadsItsOwnSection) {
    RegistrarFile file;
    file.configurationPath = "/data/main.vls";
    file.cacheMemory = 1000;
    file.schemaVersion = 1;
    // url, offline, configurationPath, schemaVersion, cacheMemory, readOnly
    file.named = {
        {"/data/named.vls", false, "/data/elsewhere.vls", 2, 2000, false},
        {"abc", true, std::nullopt, 3, 3000, true},
        {"abd", true, std::nullopt, std::nullopt, std::nullopt, false},
    };
    Write(file);

    struct Row {
        const char* what;
        std::function<HRESULT(IvlsRegistrar**)> get;
        HRESULT pathCode;
        std::optional<std::string> path;
        ULONG version;  // 777: none
        std::optional<ULONG> memory;
    };
    // The full path of a database in the system directory stands for the same offline registrar as
    // its bare name, here "abc".
    const std::u16string byPath = W(root.system()) + u"abc.vls";
    const Row rows[] = {
        {"default", [](IvlsRegistrar** r) { return vlsGetRegistrar(r); }, S_OK, "/data/main.vls", 1,
         1000},
        {"named", [](IvlsRegistrar** r) { return vlsGetNamedRegistrar(u"/data/named.vls", r); },
         S_OK, "/data/elsewhere.vls", 2, 2000},
        {"offline", [](IvlsRegistrar** r) { return vlsGetNamedRegistrar2(u"abc", r, 1); },
         VLS_E_FILE_READONLY, std::nullopt, 3, 3000},
        {"offline by its path",
         [&](IvlsRegistrar** r) { return vlsGetNamedRegistrar2(byPath.c_str(), r, 1); },
         VLS_E_FILE_READONLY, std::nullopt, 3, 3000},
        {"offline without values",
         [](IvlsRegistrar** r) { return vlsGetNamedRegistrar2(u"abd", r, 1); }, S_OK, std::nullopt,
         777, std::nullopt},
        {"named without a section",
         [](IvlsRegistrar** r) { return vlsGetNamedRegistrar(u"/data/new.vls", r); }, S_OK,
         "/data/new.vls", 777, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Ref<IvlsRegistrar> r;
        ASSERT_EQ(S_OK, row.get(r.out()));
        WCHAR* path = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(row.pathCode, r->GetConfigurationPath(&path));
        // A read-only failure and a success without a path both compare as nullopt; pathCode above
        // tells them apart.
        EXPECT_EQ(Take(path), row.path);
        Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2);
        ULONG version = 777, memory = 777;
        EXPECT_EQ(S_OK, r2->GetSchemaVersion(&version));
        EXPECT_EQ(version, row.version);
        // No cache size is an error, while no schema version is S_OK with the out-value untouched.
        // In both cases the 777 stays.
        EXPECT_EQ(row.memory ? S_OK : E_FAIL, r2->GetDatabaseCacheSize(&memory));
        EXPECT_EQ(memory, row.memory.value_or(777));
    }
}

// Names must be stored so that the same name matches again after a read of the file, including
// quotes, line breaks, outer spaces and surrogates that form no valid character.
TEST_F(RegistrarNamedSections, AnOddNameFindsItsValuesAgain) {
    struct Row {
        const char* what;
        std::u16string name;
        bool offline;
    };
    const Row rows[] = {
        {"spaces around", u" /data/x.vls ", false},
        {"control characters", u"\t/data/\"q\"\\\n\x01", false},
        {"a lone surrogate", u"/data/a\xD800.vls", false},
        {"offline, spaces around", u" abc ", true},
        {"offline, a lone surrogate", u"q\xDC00", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The second round writes 6 over 5. If a name no longer matched its section after the read
        // in round one, this write would open another section.
        for (ULONG version : {5u, 6u}) {
            for (bool reread : {false, true}) {
                // The order matters: the pass with false writes, then this one drops the memory
                // and reads without writing.
                if (reread) vlscore_test::ForgetRegistrarStores();
                Ref<IvlsRegistrar> r;
                ASSERT_EQ(S_OK, row.offline ? vlsGetNamedRegistrar2(row.name.c_str(), r.out(), 1)
                                            : vlsGetNamedRegistrar(row.name.c_str(), r.out()));
                Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2);
                if (!reread) {
                    ASSERT_EQ(S_OK, r2->SetSchemaVersion(version));
                }
                ULONG got = 777;
                EXPECT_EQ(S_OK, r2->GetSchemaVersion(&got));
                EXPECT_EQ(got, version) << (reread ? "read again" : "as written");
            }
        }
    }
    // Five rows make sections 1 to 5, however often each is written, so a sixth would mean a
    // duplicate.
    EXPECT_EQ(StoreBytes().find("[Named.6]"), std::string::npos) << "one section per registrar";
}

// The single-value getters need their pointer, but vlsGetServerSettings treats each output as
// optional and succeeds with all of them null.
TEST_F(RegistrarNamedSections, NullOutPointers) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2);
    EXPECT_EQ(E_POINTER, r->GetConfigurationPath(nullptr));
    EXPECT_EQ(E_POINTER, r2->GetSchemaVersion(nullptr));
    EXPECT_EQ(E_POINTER, r2->GetDatabaseCacheSize(nullptr));
    EXPECT_EQ(S_OK, vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace coretest
