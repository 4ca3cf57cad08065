// The registrar's store: the model read from "vls.vlr" (see
// vls/vlsRegistrar.h for the format) and the process-wide store of each path.
//
// A state is immutable once published. Readers take a reference to the
// current state and answer from it without a lock, so every answer comes
// from one whole state. A write builds the next state from the current one,
// saves the file, and only then publishes the new state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vls/vlsCom.h"

namespace vlscore {

struct GuidHash {
    size_t operator()(const GUID& g) const noexcept;
};

struct ComponentEntry {
    GUID id;
    uint32_t type = 0;
    uint32_t expertKind = 0;
    std::optional<std::u16string> name;
    std::optional<std::u16string> path;
    int64_t fileTime = 0;
    // Type 2.
    uint32_t schemaVersion = 0;
    std::optional<std::u16string> entryPointSuffix;
    std::optional<std::u16string> dictionaryText1;
    std::optional<std::u16string> dictionaryText2;
    uint32_t state = 0;
    uint32_t patchBound = 0xFFFFFFFFu;
    // Type 5.
    uint32_t excluded = 0;
    std::optional<std::u16string> pnpHandlers;
    // Type 4.
    uint32_t singleInstance = 0;
    uint32_t attributeNotifications = 0;
};

struct Binding {
    uint32_t type;
    GUID component;
};

// What one registrar (the default one or a named one) holds of its own.
struct RegistrarSettings {
    std::optional<std::u16string> configurationPath;
    bool readOnly = false;
    std::optional<uint32_t> schemaVersion;
    std::optional<uint32_t> cacheMemory;
};

struct NamedEntry {
    std::u16string url;  // the URL, or the offline storage's plain name
    bool offline = false;
    std::string section;
    RegistrarSettings settings;
};

struct ServerSettingValues {
    uint32_t journaling = 1;
    uint32_t validateIntegrity = 1;
    int32_t checkpointLimit = 3;
    uint32_t checkpointsEnabled = 1;
};

struct StoreState {
    std::string text;                        // the INI text this state was read from
    std::vector<ComponentEntry> components;  // file order
    std::unordered_map<GUID, uint32_t, GuidHash> byId;
    std::vector<uint32_t> ofType[3];  // positions of types 2, 4 and 5, in order
    std::unordered_map<GUID, std::vector<Binding>, GuidHash> bindings;
    RegistrarSettings main;
    std::vector<NamedEntry> named;
    std::unordered_map<std::u16string, uint32_t> namedIndex[2];  // by offline, URL -> position
    // Above every number of a [Named.N] section in the file, used or not;
    // 0xFFFFFFFF when the numbers ran out.
    uint32_t nextNamedNumber = 1;
    ServerSettingValues server;

    const ComponentEntry* Find(const GUID& id) const;
    // Positions of one type's components; null for an unknown type.
    const std::vector<uint32_t>* OfType(uint32_t type) const;
    const NamedEntry* FindNamed(const std::u16string& url, bool offline) const;
};

// Which registrar of a store an object stands for.
struct RegistrarKey {
    enum Kind { Default, Named, Offline } kind = Default;
    std::u16string url;  // Named: the URL; Offline: the plain name
};

// The settings of that registrar in a state (a named registrar not yet
// written has none of its own).
RegistrarSettings SettingsOf(const StoreState& state, const RegistrarKey& key);

// Reads an INI text into a state. S_OK; VLS_E_FOREIGN when the INI reader
// refuses the text; E_OUTOFMEMORY. Sections that cannot be used are traced
// when `traceSkips` is set, and left out.
HRESULT ParseStore(const std::string& text, bool traceSkips, StoreState& out);

// The largest store file that is read: far above what a store holds, and
// bounded so that a damaged or hostile file cannot take the memory.
inline constexpr off_t kMaxStoreBytes = off_t{64} << 20;

// Reads a whole file. S_OK; S_FALSE when it does not exist (text empty);
// E_ACCESSDENIED or E_FAIL when it cannot be read; VLS_E_FOREIGN when it is
// not a regular file or larger than kMaxStoreBytes.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
    bool operator==(const FileId&) const = default;
};
HRESULT ReadWholeFile(const std::string& path, std::string& text, FileId* id);

class Store {
public:
    explicit Store(std::string path) : path_(std::move(path)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }

    // Reads the file when it was never read or changed since. S_OK;
    // VLS_E_FOREIGN while the file is no INI text; E_OUTOFMEMORY or a read
    // failure (the state of the latest good read stays).
    HRESULT Refresh();

    // The current state (never null after a successful Refresh).
    std::shared_ptr<const StoreState> Current() const;
    bool Foreign() const;

    enum class Field { ConfigurationPath, SchemaVersion };
    // Writes one setting of a registrar: a text (UTF-8) or a decimal, or
    // removes it (nullopt), over the file as it is now (read again when it
    // changed). S_OK; VLS_E_FOREIGN; E_INVALIDARG for a value that would not
    // read back; E_OUTOFMEMORY; a read failure; a save failure
    // (E_ACCESSDENIED when the file cannot be replaced, E_FAIL when it
    // cannot be written). Nothing changes on failure.
    HRESULT Write(const RegistrarKey& key, Field field, const std::optional<std::string>& value);

private:
    // True with the answer when the file is as last read.
    bool UpToDate(HRESULT* answer) const;
    HRESULT LoadLocked();  // writeMutex_ held
    // Reads the file again when it changed since the state was taken.
    HRESULT RefreshLocked();  // writeMutex_ held
    void Publish(std::shared_ptr<const StoreState> state, const FileId& id, bool foreign);

    const std::string path_;
    std::mutex writeMutex_;          // writers and readers of the file
    mutable std::mutex stateMutex_;  // the fields below
    std::shared_ptr<const StoreState> state_;
    FileId id_;
    bool loaded_ = false;
    bool foreign_ = false;
};

// The store of a path, made at its first use (null when out of memory).
std::shared_ptr<Store> StoreAt(const std::string& path);
// The default store: VLS_ROOT + "/c/qo-rt/system/vls.vlr".
std::shared_ptr<Store> DefaultStore();
// VLS_ROOT + "/c/qo-rt/system/" (with the final slash).
std::string SystemDirectory();
inline constexpr char kStoreFileName[] = "vls.vlr";

// A configuration path as the store keeps it: a path in the system
// directory as the fixed path "/c/qo-rt/system/...", whatever root VLS_ROOT
// puts it under, so that a root copied or moved elsewhere names its own
// files; any other path as it stands. Older entries are read into this form:
// one under the current root loses the root, and one that names a file
// directly in the system directory of another root ("<other root>/c/qo-rt/
// system/<name>", written before the root was copied or moved) names that
// file of this root's system directory. Throws std::bad_alloc.
std::u16string StoredConfigurationPath(const std::u16string& path);
// The path of the machine a kept configuration path names. Throws
// std::bad_alloc.
std::u16string MachineConfigurationPath(const std::u16string& stored);

// UTF-16 form of a UTF-8 text (invalid sequences become U+FFFD). Throws
// std::bad_alloc.
std::u16string Utf8ToWide(const std::string& text);

}  // namespace vlscore
