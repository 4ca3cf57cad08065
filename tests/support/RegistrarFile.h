// Registrar store files for tests: a builder for the text of "vls.vlr" (the
// format is described in vls/vlsRegistrar.h) and a scratch system directory.
//
//   support::RegistrarRoot root;                 // VLS_ROOT = a new folder
//   support::RegistrarFile file;
//   file.configurationPath = root.system() + "config3.vls";
//   file.Add(support::RegistrarFile::Dictionary(kDictId, "dict", "/x/dict.out", 3));
//   file.Bind(kClassId, 5, kExpertId);
//   file.WriteTo(root.store());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vls/vlsCom.h"

namespace support {

// One [Component.{GUID}] section. Absent optionals are left out of the file.
struct RegistrarComponent {
    GUID id{};
    uint32_t type = 2;
    uint32_t expertKind = 0;
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<int64_t> fileTime;  // absent: the module file's time
    // Type 2.
    uint32_t schemaVersion = 0;
    std::optional<std::string> entryPointSuffix;
    std::optional<std::string> dictionaryText1;
    std::optional<std::string> dictionaryText2;
    uint32_t state = 0;
    std::optional<uint32_t> patchBound;
    // Type 5.
    uint32_t excluded = 0;
    std::optional<std::string> pnpHandlers;
    // Type 4.
    uint32_t singleInstance = 0;
    uint32_t attributeNotifications = 0;
};

// One [Named.N] section.
struct RegistrarNamed {
    std::string url;
    bool offline = false;
    std::optional<std::string> configurationPath;
    std::optional<uint32_t> schemaVersion;
    std::optional<uint32_t> cacheMemory;
    bool readOnly = false;
};

class RegistrarFile {
public:
    // [Registrar]
    std::optional<std::string> configurationPath;
    bool readOnly = false;
    std::optional<uint32_t> schemaVersion;
    std::optional<uint32_t> cacheMemory;

    std::vector<RegistrarComponent> components;
    // [Bindings]: target GUID -> (type, component) in order.
    std::vector<std::pair<GUID, std::vector<std::pair<uint32_t, GUID>>>> bindings;
    std::vector<RegistrarNamed> named;
    // [ServerSettings]: key and value as written (any text, for bad values).
    std::vector<std::pair<std::string, std::string>> serverSettings;
    // Appended as it stands, for malformed sections.
    std::string extra;

    RegistrarFile& Add(RegistrarComponent c);
    RegistrarFile& Bind(const GUID& target, uint32_t type, const GUID& component);

    static RegistrarComponent Dictionary(const GUID& id, std::string name, std::string path,
                                         uint32_t version);
    static RegistrarComponent ObjectExpert(const GUID& id, std::string name, std::string path);
    static RegistrarComponent ResourceExpert(const GUID& id, std::string name, std::string path);

    // The file's text (CR LF line ends).
    std::string Text() const;
    // Writes the text, making missing folders; false on failure.
    bool WriteTo(const std::string& path) const;

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    static std::string GuidText(const GUID& id);
    // A quoted text with the store's escapes.
    static std::string Quoted(const std::string& text);
};

// A scratch root: VLS_ROOT points to a new folder holding the system
// directory, the core module's seams are reset (its stores forgotten), and
// both are put back when the object goes.
class RegistrarRoot {
public:
    RegistrarRoot();
    ~RegistrarRoot();
    RegistrarRoot(const RegistrarRoot&) = delete;
    RegistrarRoot& operator=(const RegistrarRoot&) = delete;

    const std::string& root() const { return root_; }
    // root + "/c/qo-rt/system/" and the files in it.
    std::string system() const { return root_ + "/c/qo-rt/system/"; }
    std::string store() const { return system() + "vls.vlr"; }
    std::string last() const { return system() + "Last/"; }

private:
    std::string root_;
    std::optional<std::string> previousRoot_;
};

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path);
// Writes bytes to a file (making missing folders); false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace support
