// Shared pieces of the module entry's tests: a scratch system directory with
// a registrar store and the fixture dictionaries, the real storage under the
// exports, and helpers for the configuration requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "qo/zor/ComPtr.h"
#include "support/LockdownGuard.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsModule.h"
#include "vlsConfigTesting.h"
#include "vlsStorageTesting.h"
#include "vlsString.h"
#include "vlsinneo.h"

namespace client_test {

std::u16string W(const std::string& s);
std::string N(const WCHAR* s);

// Options of the configuration server (the configuration itself is handed
// out) naming `url`; the url pointer stays valid while the record lives.
struct ServerOptions {
    explicit ServerOptions(const std::u16string* url = nullptr, uint32_t extra = 0);
    ~ServerOptions();
    vlsStartupOptions record{};
    const WCHAR* original = nullptr;
};

class ClientTest : public ::testing::Test {
public:
    ClientTest();
    ~ClientTest() override;

    // Writes the registrar store with the example dictionary and traces
    // mask `mask` into memory.
    void Start(uint32_t mask = 0x27);
    // vlsinGetConfiguration2, asked again once when the storage answers the
    // first server request of the process with its retry code.
    HRESULT Request(ServerOptions& options, IvlsConfiguration** configuration);
    // A request, then the caller's reference and the singleton's released,
    // so that the database is closed again.
    HRESULT RequestAndClose(ServerOptions& options);
    // Every seam of the core back to its start, the trace capture kept.
    void ResetCore();
    // The trace lines so far, emptied.
    std::vector<std::string> Traces();
    // Whether a plain trace line with this text was written.
    static bool Has(const std::vector<std::string>& lines, const std::string& line);
    // The registrar store's schema version (nullopt when none is held).
    std::optional<uint32_t> RegistrarVersion();
    void SetRegistrarVersion(std::optional<uint32_t> version);
    // Every regular file below the root whose name ends in ".vls", the
    // storage's checkpoint copies left out.
    std::vector<std::string> DatabaseFiles() const;
    // Rewrites bytes 0-3 of a file.
    static void PatchVersionWord(const std::string& path, uint32_t version);
    static uint32_t VersionWord(const std::string& path);

    support::LockdownGuard lockdown_;
    support::SchemaSystem sys;
    uint32_t mask_ = 0x27;
};

// Threads of this process running an observer manager's deliveries.
size_t ObserverThreads();
// Waits (at most 10 s) until no observer manager's thread is left, so that
// nothing delivers while the process forks or exits.
void WaitForObserverThreadsToEnd();

}  // namespace client_test
