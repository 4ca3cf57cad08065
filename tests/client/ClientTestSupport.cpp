/*
 * Builds start-up records, sends configuration requests and reads back what they left in the
 * trace, the registrar store and the database files. A test calls Start first, which writes the
 * store and resets the core with the chosen trace mask; requests then go through the real export.
 * The singleton outlives a single request, so RequestAndClose and the fixture's destructor release
 * it. The remaining helpers work directly on files and on the process's thread list.
 */
#include "client/ClientTestSupport.h"

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qo/zor/StringBase.h"
#include "vls/vlsCore.h"

namespace client_test {

std::u16string W(const std::string& s) { return std::u16string(qo::zor::String(s.c_str()).c_str()); }

// Null gives an empty string. Each unit keeps only its low byte, so this suits ASCII text: 0x0141
// would come out as 'A' (0x41).
std::string N(const WCHAR* s) {
    std::string out;
    if (s)
        for (; *s; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

ServerOptions::ServerOptions(const std::u16string* url, uint32_t extra) {
    record.size = sizeof record;
    record.flags = VLS_STARTUP_URL_VALID | VLS_STARTUP_OPTION_WORD_VALID;
    record.url = url ? const_cast<WCHAR*>(url->c_str()) : nullptr;
    record.optionWord = VLS_OPTION_OUT_OF_PROCESS | extra;
    // Kept to tell the caller's own pointer from one the start-up stored; the comparison is by
    // address, not by text.
    original = record.url;
}

ServerOptions::~ServerOptions() {
    // A path the start-up wrote into the record is the caller's to free.
    if (record.url != original) vlsFreeString(record.url);
}

// Makes the first server request of each test meet the retry answer again, whatever earlier tests
// spent.
ClientTest::ClientTest() { CvlsNeoStorageTesting::ResetRetryCode(); }

ClientTest::~ClientTest() {
    vls_config_test::ReleaseSingleton();
    vlscore_test::CaptureTrace(false);
}

void ClientTest::Start(uint32_t mask) {
    sys.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
    sys.WriteRegistrar();
    // Must precede ResetCore, which reads mask_.
    mask_ = mask;
    ResetCore();
}

HRESULT ClientTest::Request(ServerOptions& options, IvlsConfiguration** configuration) {
    HRESULT hr = vlsinGetConfiguration2(&options.record, configuration);
    if (hr == VLS_E_RETRY_LATER) {
        // The refused request already wrote the path into the record: the
        // caller frees it and asks again with its own record.
        if (options.record.url != options.original) vlsFreeString(options.record.url);
        // Without this the second request would read a freed pointer, and the destructor could
        // free it again.
        options.record.url = const_cast<WCHAR*>(options.original);
        hr = vlsinGetConfiguration2(&options.record, configuration);
    }
    return hr;
}

HRESULT ClientTest::RequestAndClose(ServerOptions& options) {
    IvlsConfiguration* c = nullptr;
    const HRESULT hr = Request(options, &c);
    if (c) c->Release();
    // Released even when the request failed.
    vls_config_test::ReleaseSingleton();
    return hr;
}

void ClientTest::ResetCore() {
    // Comes first, as the settings below would be lost in the reset.
    vlscore_test::ResetCoreState();
    vlscore_test::SetRtLogEcho(false);
    vlscore_test::SetTraceMask(mask_);
    vlscore_test::CaptureTrace(true);
}

std::vector<std::string> ClientTest::Traces() { return vlscore_test::TakeTraceLines(); }

bool ClientTest::Has(const std::vector<std::string>& lines, const std::string& line) {
    // Matches a whole line, with the single leading space that plain trace lines carry; "abc"
    // finds " abc" but not " abcd".
    return std::find(lines.begin(), lines.end(), " " + line) != lines.end();
}

std::optional<uint32_t> ClientTest::RegistrarVersion() {
    qo::zor::ComPtr<IvlsRegistrar> r = sys.Registrar();
    qo::zor::ComPtr<IvlsRegistrar2> r2;
    if (FAILED(r->QueryInterface(IID_IvlsRegistrar2, reinterpret_cast<void**>(r2.put())))) return std::nullopt;
    ULONG v = 0xFFFFFFFFu;
    // The start value doubles as "no version", so a call that succeeds without a version also
    // gives nullopt.
    if (FAILED(r2->GetSchemaVersion(&v)) || v == 0xFFFFFFFFu) return std::nullopt;
    return v;
}

void ClientTest::SetRegistrarVersion(std::optional<uint32_t> version) {
    sys.registrar.schemaVersion = version;
    sys.WriteRegistrar();
}

std::vector<std::string> ClientTest::DatabaseFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(sys.root(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Checkpoints are copies the storage keeps of its own file.
        if (it->is_directory() && it->path().filename() == "vlsCheckpoints") it.disable_recursion_pending();
        else if (it->is_regular_file() && it->path().extension() == ".vls") out.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

void ClientTest::PatchVersionWord(const std::string& path, uint32_t version) {
    // Opening for both reading and writing keeps the rest of the file. The word is stored low byte
    // first: 0x01020304 becomes 04 03 02 01.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const char bytes[4] = {char(version & 0xFF), char((version >> 8) & 0xFF), char((version >> 16) & 0xFF),
                           char((version >> 24) & 0xFF)};
    f.seekp(0);
    f.write(bytes, 4);
}

uint32_t ClientTest::VersionWord(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Zeroed, so a file that cannot be opened reads as version 0.
    unsigned char b[4] = {0, 0, 0, 0};
    f.read(reinterpret_cast<char*>(b), 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Threads of this process running an observer manager's deliveries.
size_t ObserverThreads() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            // Linux cuts thread names to 15 characters; this one has 14 and fits. A thread that
            // ends before its file is opened leaves the name empty and is not counted.
            if (name == "VlsObserverMgr") ++n;
        }
        closedir(d);
    }
    return n;
}

void WaitForObserverThreadsToEnd() {
    // On timeout the function simply returns, so a caller that must be sure has to check
    // ObserverThreads itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ObserverThreads() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace client_test
