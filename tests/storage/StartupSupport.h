// Helpers of the start-up protection tests: a fixed time zone, local times
// as the checkpoint clock gives them, start-up options over a URL, the
// previous generation of dictionaries in the Last folder, and a free-space
// answer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "StorageFilesSupport.h"
#include "qo/zor/AbsTime.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsStartupOptions.h"
#include "vlsStorageTesting.h"

namespace startup_test {

using namespace filestest;

// TZ set for the object's lifetime.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = ::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

// A local date and time of the current TZ in seconds since 1970.
inline time_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

inline qo::zor::AbsTime AbsTimeOf(time_t seconds) {
    qo::zor::AbsTime t;
    int32_t status = 0;
    const long long count = seconds;
    qo::zor::ConvertToTimestamp(t, count, 1970, qo::zor::k_UnitSecond, &status);
    return t;
}

// The checkpoint clock stands at `seconds` until the object goes.
class ScopedClock {
public:
    explicit ScopedClock(time_t seconds) { Set(seconds); }
    ~ScopedClock() { CvlsNeoStorageTesting::SetCheckpointClock({}); }
    void Set(time_t seconds) {
        const qo::zor::AbsTime t = AbsTimeOf(seconds);
        CvlsNeoStorageTesting::SetCheckpointClock([t] { return t; });
    }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Every free-space query answers `bytes` (nullopt: fails with EIO) until the
// object goes.
class ScopedFreeSpace {
public:
    explicit ScopedFreeSpace(std::optional<uint64_t> bytes = uint64_t(1) << 40) { Set(bytes); }
    ~ScopedFreeSpace() { CvlsNeoStorageTesting::SetFreeSpaceProvider({}); }
    void Set(std::optional<uint64_t> bytes) {
        CvlsNeoStorageTesting::SetFreeSpaceProvider([bytes](const char*, vls_storage::VolumeSpace& out) {
            if (!bytes) return EIO;
            out.blocksAvailable = *bytes;
            out.blockSize = 1;
            return 0;
        });
    }
    ScopedFreeSpace(const ScopedFreeSpace&) = delete;
    ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};

// Start-up options naming a URL.
class Options {
public:
    explicit Options(const std::string& url) : m_url(NarrowString(url.c_str())) {
        m_options.size = sizeof m_options;
        m_options.flags = VLS_STARTUP_URL_VALID;
        m_options.url = const_cast<WCHAR*>(m_url.c_str());
    }
    const vlsStartupOptions* get() const { return &m_options; }

private:
    String m_url;
    vlsStartupOptions m_options{};
};

// One dictionary of the previous start: a fixture module copied into Last.
struct PreviousModule {
    GUID id;
    std::string fixture;  // under the fixture folder, without ".out"
    std::string file;     // its name in Last
};

// The bytes of a fixture module, read once per process. Sweeps lay the
// previous generation again for every run: copying from the build's folder
// each time fails, or lays other bytes than the first run, whenever a build
// relinks the fixtures meanwhile (the linker replaces each module).
inline const std::string& FixtureBytes(const std::string& fixture) {
    static std::mutex mutex;
    static std::map<std::string, std::string> bytes;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = bytes.find(fixture);
    if (it == bytes.end()) {
        const std::string path = support::DictionaryFixtureFolder() + "/" + fixture + ".out";
        if (!Exists(path)) throw std::runtime_error("no fixture module " + path);
        it = bytes.emplace(fixture, Read(path)).first;
    }
    return it->second;
}

// Writes the previous generation into `last` (ending in '/'): the module
// copies and the store copy "vls.vlr" naming them (as registered from
// `moduleFolder`).
inline void WritePrevious(const std::string& last, const std::string& moduleFolder,
                          const std::vector<PreviousModule>& modules) {
    std::filesystem::create_directories(last);
    support::RegistrarFile store;
    for (const auto& m : modules) {
        Write(last + m.file, FixtureBytes(m.fixture));
        ::chmod((last + m.file).c_str(), 0644);
        store.Add(support::RegistrarFile::Dictionary(m.id, m.file, moduleFolder + m.file, 0));
    }
    ASSERT_TRUE(store.WriteTo(last + "vls.vlr"));
}

// Every regular file directly in a folder: name -> bytes. Hidden names
// (a copy's temporary that a crash left behind) are not part of it.
inline std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name[0] != '.') out[name] = Read(e.path().string());
    }
    return out;
}

// A start of the default store in UTC over a registrar world (real
// dictionary modules), with the checkpoint clock at 2016-12-31 23:59:58 and
// ample free space; the storage is made by the test.
class WorldTest : public ::testing::Test {
protected:
    ScopedTimeZone zone{"UTC0"};
    support::DatabaseWorld world;
    ScopedClock clock{LocalSeconds(2016, 12, 31, 23, 59, 58)};
    ScopedFreeSpace space;
    support::DatabaseWorld::StoragePtr storage;
    const std::string D = world.DatabasePath();
    const std::string bak = D + ".bak";
    const std::string folder = world.system().System() + "vlsCheckpoints/";
    const std::string last = world.system().System() + "Last/";
    const Options options{D};
};

// The same over a bare system directory (no registrar), with a storage
// made at once: checkpoints enabled, limit 3.
class RootTest : public ::testing::Test {
protected:
    void SetUp() override {
        HRESULT hr = E_FAIL;
        storage.reset(new CvlsNeoStorage(hr));
        ASSERT_EQ(hr, S_OK);
        CvlsNeoStorageTesting::SetCheckpointSettings(*storage, 1, 3);
    }

    ScopedTimeZone zone{"UTC0"};
    TempRoot root;
    ScopedClock clock{LocalSeconds(2016, 12, 31, 23, 59, 58)};
    ScopedFreeSpace space;
    support::DatabaseWorld::StoragePtr storage;
    const std::string D = root.database();
    const std::string folder = root.system() + "vlsCheckpoints/";
    const std::string last = root.system() + "Last/";
};

}  // namespace startup_test
