// The exported functions: argument checks, registrar and storage failures,
// the aliases, the database lock and the version texts.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "client/ClientTestSupport.h"
#include "vlsStorageInternal.h"

using client_test::ClientTest;
using client_test::N;
using client_test::ServerOptions;
using client_test::W;

namespace {

// Adds up the counters of the three ways to ask for a registrar. Compare two readings taken around
// a call: an equal sum means the call asked for no registrar by any of them.
uint64_t RegistrarRequests() {
    return vlscore_test::RegistrarCalls("vlsGetRegistrar") + vlscore_test::RegistrarCalls("vlsGetNamedRegistrar") +
           vlscore_test::RegistrarCalls("vlsGetNamedRegistrar2");
}

// Sets both valid flags, so the URL and the option word both count, even an option word of 0. The
// struct keeps the caller's pointer, so the string must outlive it. The cast is needed only
// because the field is not const.
vlsStartupOptions Options(const WCHAR* url, uint32_t optionWord = 0) {
    vlsStartupOptions o{};
    o.size = sizeof o;
    o.flags = VLS_STARTUP_URL_VALID | VLS_STARTUP_OPTION_WORD_VALID;
    o.url = const_cast<WCHAR*>(url);
    o.optionWord = optionWord;
    return o;
}

}  // namespace

// Each row passes one null where a pointer is required and expects E_POINTER before any registrar
// is asked. The value 0x1 in storage is a marker that must never be dereferenced or released.
TEST_F(ClientTest, NullArgumentsArePointerErrorsWithoutARegistrar) {
    Start();
    IvlsStorage* storage = reinterpret_cast<IvlsStorage*>(0x1);
    IvlsConfiguration* cfg = nullptr;
    vlsStartupOptions o = Options(u"config3.vls");
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"CreateStorage url", [&] { return vlsinCreateStorage(nullptr, 0, &storage); }},
        {"CreateStorage out", [&] { return vlsinCreateStorage(u"config3.vls", 0, nullptr); }},
        {"CreateStorage2 options", [&] { return vlsinCreateStorage2(nullptr, &storage); }},
        {"CreateStorage2 out", [&] { return vlsinCreateStorage2(&o, nullptr); }},
        {"OpenStorage url", [&] { return vlsinOpenStorage(nullptr, 0, &storage); }},
        {"OpenStorage out", [&] { return vlsinOpenStorage(u"config3.vls", 0, nullptr); }},
        {"OpenStorage2 options", [&] { return vlsinOpenStorage2(nullptr, &storage); }},
        {"OpenStorage2 out", [&] { return vlsinOpenStorage2(&o, nullptr); }},
        {"OpenStorage4", [&] { return vlsinOpenStorage4(&o, nullptr, TRUE, FALSE); }},
        {"GetConfiguration out", [&] { return vlsinGetConfiguration(u"config3.vls", 0x8000, nullptr); }},
        {"GetConfiguration2 options", [&] { return vlsinGetConfiguration2(nullptr, &cfg); }},
        {"GetConfiguration2 out", [&] { return vlsinGetConfiguration2(&o, nullptr); }},
        {"CreateConfiguration", [&] { return vlsinCreateConfiguration(nullptr); }},
        {"DatabaseCriticalSection", [&] { return vlsGetProcessWideDatabaseCriticalSection(nullptr); }},
        {"CreateStorage2 alias", [&] { return vlsCreateStorage2_vlsin(nullptr, &storage); }},
        {"OpenStorage2 alias", [&] { return vlsOpenStorage2_vlsin(&o, nullptr); }},
        {"GetConfiguration2 alias", [&] { return vlsGetConfiguration2_vlsin(nullptr, &cfg); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Read anew for each row, so requests made by Start or an earlier row do not count.
        const uint64_t before = RegistrarRequests();
        EXPECT_EQ(k.call(), E_POINTER);
        EXPECT_EQ(RegistrarRequests(), before);
    }
    // Still the marker: a call refused for its null URL or options does not touch the out pointer.
    // The registrar and storage failures in the later tests set it to null instead.
    EXPECT_EQ(storage, reinterpret_cast<IvlsStorage*>(0x1));
    EXPECT_TRUE(DatabaseFiles().empty());
}

// Each row names the registrar call it makes fail, and so also states which one the function uses:
// config3.vls goes to the default registrar, another path to the named one, and the offline open
// to vlsGetNamedRegistrar2.
TEST_F(ClientTest, RegistrarFailuresComeBackWithTheirTrace) {
    Start();
    const std::u16string other = W(sys.System() + "other.vls");
    struct Case {
        const char* name;
        const char* registrarCall;
        std::function<HRESULT(IvlsStorage**)> call;
        const char* trace;
    } cases[] = {
        {"create, default", "vlsGetRegistrar", [](IvlsStorage** s) { return vlsinCreateStorage(u"config3.vls", 0, s); },
         "failed to get registrar"},
        {"create, named", "vlsGetNamedRegistrar",
         [&](IvlsStorage** s) { return vlsinCreateStorage(other.c_str(), 0, s); }, "failed to get registrar"},
        {"open, default", "vlsGetRegistrar", [](IvlsStorage** s) { return vlsinOpenStorage(u"config3.vls", 0, s); },
         "vlsinOpenStorage4 - failed to get registrar"},
        {"open, named", "vlsGetNamedRegistrar", [&](IvlsStorage** s) { return vlsinOpenStorage(other.c_str(), 0, s); },
         "vlsinOpenStorage4 - failed to get registrar"},
        {"open, offline", "vlsGetNamedRegistrar2",
         [&](IvlsStorage** s) {
             vlsStartupOptions o = Options(other.c_str());
             return vlsinOpenStorage4(&o, s, TRUE, FALSE);
         },
         "vlsinOpenStorage4 - failed to get registrar"},
        {"create configuration", "vlsGetRegistrar",
         [](IvlsStorage** s) {
             *s = nullptr;
             // This function has no out pointer, so the row clears *s itself to meet the null
             // check that all rows share.
             return vlsinCreateConfiguration(u"config3.vls");
         },
         "failed to get registrar"},
        {"configuration", "vlsGetRegistrar",
         [](IvlsStorage** s) {
             *s = nullptr;
             // The configuration has its own out pointer, checked here inside the row; the shared
             // storage pointer is cleared by hand.
             IvlsConfiguration* c = nullptr;
             const HRESULT hr = vlsinGetConfiguration(nullptr, 0x8000, &c);
             EXPECT_EQ(c, nullptr);
             return hr;
         },
         "failed to get registrar"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An assertion, because without the prepared failure the rest of the row would prove
        // nothing.
        ASSERT_TRUE(vlscore_test::SetRegistrarAnswer(k.registrarCall, E_ACCESSDENIED));
        // Reads and drops the lines so far, so that the trace found below comes from this call.
        Traces();
        IvlsStorage* storage = reinterpret_cast<IvlsStorage*>(0x1);
        EXPECT_EQ(k.call(&storage), E_ACCESSDENIED);
        EXPECT_EQ(storage, nullptr);
        EXPECT_TRUE(Has(Traces(), k.trace));
        // Takes the prepared failure away again. Several rows use vlsGetRegistrar, and the answer
        // must not carry over from one to the next.
        ResetCore();
    }
    EXPECT_TRUE(DatabaseFiles().empty());
}

// Here the registrar is reached but the storage cannot be made or opened. The constructor rows
// must give exactly E_OUTOFMEMORY; the others need only some failure code. In every row the marker
// in the out pointer must become null.
TEST_F(ClientTest, StorageFailuresLeaveNoStorage) {
    Start();
    const std::string path = sys.DatabasePath();
    const std::u16string url = W(path);
    ASSERT_TRUE(support::WriteFileBytes(path + ".foreign", std::string(300, 'x')));
    const std::u16string foreign = W(path + ".foreign");
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::function<HRESULT(IvlsStorage**)> call;
        bool expectOutOfMemory;
    } cases[] = {
        {"create: constructor", [] { vlscore_test::FailPoint(vls_storage::kPtCtorChangeList); },
         [&](IvlsStorage** s) { return vlsinCreateStorage(url.c_str(), 0, s); }, true},
        {"open: constructor", [] { vlscore_test::FailPoint(vls_storage::kPtCtorChangeList); },
         [&](IvlsStorage** s) { return vlsinOpenStorage(url.c_str(), 0, s); }, true},
        {"create: registrar refused", [] { vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar2, false); },
         [&](IvlsStorage** s) { return vlsinCreateStorage(url.c_str(), 0, s); }, false},
        {"open: registrar refused", [] { vlscore_test::SetRegistrarInterface(IID_IvlsRegistrar2, false); },
         [&](IvlsStorage** s) { return vlsinOpenStorage(url.c_str(), 0, s); }, false},
        {"open: foreign file", [] {}, [&](IvlsStorage** s) { return vlsinOpenStorage(foreign.c_str(), 0, s); },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The order matters: the reset removes what the previous row armed, then this row arms its
        // own failure, then the call runs into it.
        ResetCore();
        k.arm();
        IvlsStorage* storage = reinterpret_cast<IvlsStorage*>(0x1);
        const HRESULT hr = k.call(&storage);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        if (k.expectOutOfMemory) {
            EXPECT_EQ(hr, E_OUTOFMEMORY);
        }
        EXPECT_EQ(storage, nullptr);
    }
    ResetCore();
    // A valid database refuses a second creation.
    IvlsStorage* storage = nullptr;
    // This success also shows that the failed creations above left no valid database at the path,
    // since a valid one would refuse to be created again.
    ASSERT_EQ(vlsinCreateConfiguration(url.c_str()), S_OK);
    EXPECT_TRUE(FAILED(vlsinCreateStorage(url.c_str(), 0, &storage)));
    EXPECT_EQ(storage, nullptr);
    // The refused open must leave a file it does not recognise as it was, all 300 bytes. A deleted
    // file would fail here too, as the optional would be empty.
    EXPECT_EQ(support::ReadFileBytes(path + ".foreign"), std::optional<std::string>(std::string(300, 'x')));
}

TEST_F(ClientTest, RetryCodeOfTheFirstServerOpenIsNotTraced) {
    Start();
    ASSERT_EQ(vlsinCreateConfiguration(u"config3.vls"), S_OK);
    // Empties the trace, so that the absence checked below speaks of the first open alone.
    Traces();
    IvlsStorage* storage = reinterpret_cast<IvlsStorage*>(0x1);
    // The database exists already, so the retry code does not mean a missing file. It is an answer
    // to the caller, who is expected to ask again, and it comes with a null storage.
    EXPECT_EQ(vlsinOpenStorage(u"config3.vls", VLS_OPTION_OUT_OF_PROCESS, &storage), VLS_E_RETRY_LATER);
    EXPECT_EQ(storage, nullptr);
    const auto lines = Traces();
    EXPECT_FALSE(Has(lines, "vlsinOpenStorage4 - Failed to open the neo storage"));
    // The second open goes through, and an open failure is traced.
    ASSERT_EQ(vlsinOpenStorage(u"config3.vls", VLS_OPTION_OUT_OF_PROCESS, &storage), S_OK);
    ASSERT_NE(storage, nullptr);
    storage->Release();
    ASSERT_TRUE(support::WriteFileBytes(sys.System() + "foreign.vls", std::string(300, 'x')));
    const std::u16string foreign = W(sys.System() + "foreign.vls");
    EXPECT_TRUE(FAILED(vlsinOpenStorage(foreign.c_str(), 0, &storage)));
    // The counterpart of the absence check above: the same text does appear for a real failure, so
    // the search would have found it there.
    EXPECT_TRUE(Has(Traces(), "vlsinOpenStorage4 - Failed to open the neo storage"));
}

// Runs each function and its alias side by side. Creation needs two files, a.vls and b.vls,
// because a second creation over the same database is refused.
TEST_F(ClientTest, AliasesAnswerWhatTheirFunctionsAnswer) {
    Start();
    const std::u16string a = W(sys.System() + "a.vls");
    const std::u16string b = W(sys.System() + "b.vls");
    vlsStartupOptions oa = Options(a.c_str()), ob = Options(b.c_str());
    IvlsStorage* s1 = nullptr;
    IvlsStorage* s2 = nullptr;
    ASSERT_EQ(vlsinCreateStorage2(&oa, &s1), S_OK);
    ASSERT_EQ(vlsCreateStorage2_vlsin(&ob, &s2), S_OK);
    // Both storages are committed before their release, so that valid databases exist for the
    // refused creation and the opens that follow.
    ASSERT_EQ(s1->Commit(0, nullptr), S_OK);
    ASSERT_EQ(s2->Commit(0, nullptr), S_OK);
    s1->Release();
    s2->Release();
    // Both calls now name a.vls, which exists, so both fail and their codes can be compared. They
    // also overwrite the released pointers in s1 and s2 with null.
    EXPECT_EQ(vlsinCreateStorage2(&oa, &s1), vlsCreateStorage2_vlsin(&oa, &s2));
    EXPECT_EQ(s1, nullptr);
    EXPECT_EQ(s2, nullptr);
    ASSERT_EQ(vlsinOpenStorage2(&oa, &s1), S_OK);
    ASSERT_EQ(vlsOpenStorage2_vlsin(&ob, &s2), S_OK);
    s1->Release();
    s2->Release();
    IvlsConfiguration* c1 = nullptr;
    IvlsConfiguration* c2 = nullptr;
    ServerOptions server;
    ASSERT_EQ(Request(server, &c1), S_OK);
    ASSERT_EQ(vlsGetConfiguration2_vlsin(&server.record, &c2), S_OK);
    // Both ways lead to the one configuration singleton. Each call still handed out a reference of
    // its own, so the same object is released twice.
    EXPECT_EQ(c1, c2);
    c1->Release();
    c2->Release();
}

TEST_F(ClientTest, GetConfigurationWithANullUrlUsesTheDefaultRegistrar) {
    Start();
    IvlsConfiguration* c = nullptr;
    HRESULT hr = vlsinGetConfiguration(nullptr, VLS_OPTION_OUT_OF_PROCESS, &c);
    // The first out-of-process open may answer with the retry code, so the request is repeated
    // once. Any other failure, or a second retry code, stops the test at the next line.
    if (hr == VLS_E_RETRY_LATER) hr = vlsinGetConfiguration(nullptr, VLS_OPTION_OUT_OF_PROCESS, &c);
    ASSERT_EQ(hr, S_OK);
    EXPECT_GE(vlscore_test::RegistrarCalls("vlsGetRegistrar"), 1u);
    EXPECT_EQ(vlscore_test::RegistrarCalls("vlsGetNamedRegistrar2"), 0u);
    EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{sys.DatabasePath()});
    c->Release();
}

// The option word counts only when its valid flag is set. Here only the URL flag is set, so the
// out-of-process bit is ignored, and the trace shows which branch was taken.
TEST_F(ClientTest, OutOfProcessBitNeedsItsFlag) {
    Start();
    // Option 0x8000 without flag 0x02: an in-process caller, who gets a client.
    vlsStartupOptions o{};
    o.size = sizeof o;
    o.flags = VLS_STARTUP_URL_VALID;
    o.url = nullptr;
    o.optionWord = VLS_OPTION_OUT_OF_PROCESS;
    IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
    Traces();
    EXPECT_EQ(vlsinGetConfiguration2(&o, &c), E_NOTIMPL);  // the client layer is not there yet
    EXPECT_EQ(c, nullptr);
    const auto lines = Traces();
    EXPECT_TRUE(Has(lines, "Returning In Process Client configuration"));
    EXPECT_FALSE(Has(lines, "Returning configuration for out-of-process caller"));
    // The URL went in as null, so whatever it holds now was put there by the call and is freed
    // here.
    vlsFreeString(o.url);
    // The singleton was made and keeps only its own reference.
    ASSERT_NE(CvlsCfgConfiguration::m_Configuration, nullptr);
    // A count of 1 shows that the failed request gave back any reference it took for the caller.
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration->RefCount(), 1);
}

// The two lock objects are distinct, but both work on the mutex in g_DBGuard. The holder's depth
// goes 1, 2, 1, 0, and another thread gets in only at 0, whichever object did the unlocking.
TEST_F(ClientTest, DatabaseLockObjectsShareOneRecursiveMutex) {
    Start();
    IvlsCriticalSection* a = nullptr;
    IvlsCriticalSection* b = nullptr;
    ASSERT_EQ(vlsGetProcessWideDatabaseCriticalSection(&a), S_OK);
    ASSERT_EQ(vlsGetProcessWideDatabaseCriticalSection(&b), S_OK);
    EXPECT_NE(a, b);
    // Tries from a new thread, because the holder itself would always succeed on a recursive
    // mutex. It only tries, so it cannot hang, and it releases on the thread that acquired.
    auto otherThreadGets = [] {
        std::atomic<bool> got{false};
        std::thread t([&] {
            got = g_DBGuard.mutex().tryAcquire();
            if (got) g_DBGuard.mutex().release();
        });
        t.join();
        return got.load();
    };
    ASSERT_EQ(a->Lock(), S_OK);
    ASSERT_EQ(b->Lock(), S_OK);  // recursive for the holder
    EXPECT_FALSE(otherThreadGets());
    EXPECT_EQ(a->Unlock(), S_OK);
    EXPECT_FALSE(otherThreadGets());
    EXPECT_EQ(b->Unlock(), S_OK);
    EXPECT_TRUE(otherThreadGets());
    ASSERT_EQ(b->Lock(), S_OK);
    EXPECT_FALSE(otherThreadGets());
    EXPECT_EQ(b->Unlock(), S_OK);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
}

// The order of keys is part of the check: entry i must start with key i, so the first text begins
// with "nQOVersion_CompanyName=". The null after the nine texts lets a reader find the end.
TEST(ModuleVersion, NineKeyedTextsAndANull) {
    const char* const* texts = nQOVersion_TKS_VLS_IN_getVersionStringArray();
    const char* keys[] = {"CompanyName", "LegalCopyright", "ProductName", "OriginalFilename", "FileDescription",
                          "ProductVersion", "FileVersion", "InternalName", "Comments"};
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(keys[i]);
        ASSERT_NE(texts[i], nullptr);
        const std::string prefix = std::string("nQOVersion_") + keys[i] + "=";
        EXPECT_EQ(std::string(texts[i]).compare(0, prefix.size(), prefix), 0) << texts[i];
        // Strictly longer than the prefix, so a key without a value fails.
        EXPECT_GT(std::strlen(texts[i]), prefix.size());
    }
    EXPECT_EQ(texts[9], nullptr);
    // Compares addresses: a repeated call must return the same array, not a new copy.
    EXPECT_EQ(nQOVersion_TKS_VLS_IN_getVersionStringArray(), texts);
}
