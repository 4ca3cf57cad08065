/*
 * Turns the fields of a RegistrarFile into store text, and sets up the scratch folder that such a
 * file is written to. Text() builds the whole file in memory through the small line and key
 * helpers, and WriteTo() passes the result to WriteFileBytes(). RegistrarRoot redirects VLS_ROOT
 * for its lifetime, so it has to exist before its store path is used and outlive the work done
 * there.
 */
#include "support/RegistrarFile.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vls/vlsCoreTesting.h"

namespace support {

namespace {

void Line(std::string& out, const std::string& text) {
    out += text;
    out += "\r\n";
}

void Key(std::string& out, const char* key, const std::string& value) {
    Line(out, std::string(key) + " = " + value);
}

void TextKey(std::string& out, const char* key, const std::optional<std::string>& value) {
    // An absent value writes no line, while a present but empty one writes the key with a pair of
    // quotes.
    if (value) Key(out, key, RegistrarFile::Quoted(*value));
}

void NumberKey(std::string& out, const char* key, uint64_t value) {
    Key(out, key, std::to_string(value));
}

}  // namespace

RegistrarFile& RegistrarFile::Add(RegistrarComponent c) {
    components.push_back(std::move(c));
    return *this;
}

RegistrarFile& RegistrarFile::Bind(const GUID& target, uint32_t type, const GUID& component) {
    // A target keeps one entry, and further bindings join its list in call order. Binding type 5
    // and then type 4 to the same GUID gives one line with the type 5 pair first; a repeated pair
    // is kept twice.
    for (auto& b : bindings) {
        if (b.first == target) {
            b.second.emplace_back(type, component);
            return *this;
        }
    }
    bindings.push_back({target, {{type, component}}});
    return *this;
}

namespace {

RegistrarComponent Component(const GUID& id, uint32_t type, std::string name, std::string path) {
    RegistrarComponent c;
    c.id = id;
    c.type = type;
    c.name = std::move(name);
    c.path = std::move(path);
    return c;
}

}  // namespace

RegistrarComponent RegistrarFile::Dictionary(const GUID& id, std::string name, std::string path,
                                             uint32_t version) {
    RegistrarComponent c = Component(id, 2, std::move(name), std::move(path));
    c.schemaVersion = version;
    return c;
}

RegistrarComponent RegistrarFile::ObjectExpert(const GUID& id, std::string name, std::string path) {
    return Component(id, 4, std::move(name), std::move(path));
}

RegistrarComponent RegistrarFile::ResourceExpert(const GUID& id, std::string name,
                                                 std::string path) {
    return Component(id, 5, std::move(name), std::move(path));
}

std::string RegistrarFile::GuidText(const GUID& g) {
    // The text takes 38 characters, 32 hex digits plus four dashes and two braces, so with its
    // terminator it fits the 40 bytes.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string RegistrarFile::Quoted(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned, so bytes from 0x80 up, such as those of UTF-8 text, do not turn negative
    // and fall under the control character test; they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default:
            // Control characters without a short escape become two hex digits: a carriage return
            // is written as \x0d, so a value cannot break its line.
            if (c < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string RegistrarFile::Text() const {
    std::string out;
    Line(out, "[Registrar]");
    TextKey(out, "ConfigurationPath", configurationPath);
    NumberKey(out, "ReadOnly", readOnly ? 1 : 0);
    if (schemaVersion) NumberKey(out, "SchemaVersion", *schemaVersion);
    if (cacheMemory) NumberKey(out, "CacheMemory", *cacheMemory);
    for (const RegistrarComponent& c : components) {
        Line(out, "");
        Line(out, "[Component." + GuidText(c.id) + "]");
        NumberKey(out, "Type", c.type);
        NumberKey(out, "ExpertKind", c.expertKind);
        TextKey(out, "Name", c.name);
        TextKey(out, "Path", c.path);
        // Formatted here rather than by NumberKey, whose unsigned parameter would turn a time of
        // -1 into 18446744073709551615.
        if (c.fileTime) Key(out, "FileTime", std::to_string(*c.fileTime));
        // Only the keys of the component's own type are written; fields set for another type are
        // silently left out, and a type other than 2, 4 or 5 gets the common keys alone.
        if (c.type == 2) {
            NumberKey(out, "SchemaVersion", c.schemaVersion);
            TextKey(out, "EntryPointSuffix", c.entryPointSuffix);
            TextKey(out, "DictionaryText1", c.dictionaryText1);
            TextKey(out, "DictionaryText2", c.dictionaryText2);
            NumberKey(out, "State", c.state);
            if (c.patchBound) NumberKey(out, "PatchBound", *c.patchBound);
        } else if (c.type == 5) {
            NumberKey(out, "Excluded", c.excluded);
            TextKey(out, "PnPHandlers", c.pnpHandlers);
        } else if (c.type == 4) {
            NumberKey(out, "SingleInstance", c.singleInstance);
            NumberKey(out, "AttributeNotifications", c.attributeNotifications);
        }
    }
    if (!bindings.empty()) {
        Line(out, "");
        Line(out, "[Bindings]");
        for (const auto& [target, list] : bindings) {
            std::string value;
            for (const auto& [type, component] : list) {
                if (!value.empty()) value += ",";
                // Pairs are joined by commas without spaces, in the form 5:{GUID},4:{GUID}.
                value += std::to_string(type) + ":" + GuidText(component);
            }
            Key(out, GuidText(target).c_str(), value);
        }
    }
    for (size_t i = 0; i < named.size(); ++i) {
        const RegistrarNamed& n = named[i];
        Line(out, "");
        // Sections are numbered from 1 in vector order, so named[0] becomes [Named.1].
        Line(out, "[Named." + std::to_string(i + 1) + "]");
        Key(out, "Url", Quoted(n.url));
        NumberKey(out, "Offline", n.offline ? 1 : 0);
        TextKey(out, "ConfigurationPath", n.configurationPath);
        NumberKey(out, "ReadOnly", n.readOnly ? 1 : 0);
        if (n.schemaVersion) NumberKey(out, "SchemaVersion", *n.schemaVersion);
        if (n.cacheMemory) NumberKey(out, "CacheMemory", *n.cacheMemory);
    }
    if (!serverSettings.empty()) {
        Line(out, "");
        Line(out, "[ServerSettings]");
        // The value goes out unquoted and unescaped, so a test that wants a quoted text must pass
        // it through Quoted() first.
        for (const auto& [key, value] : serverSettings) Key(out, key.c_str(), value);
    }
    // The text before this already ends with a line break, but none is added after extra, which
    // must bring its own line ends.
    out += extra;
    return out;
}

bool RegistrarFile::WriteTo(const std::string& path) const { return WriteFileBytes(path, Text()); }

RegistrarRoot::RegistrarRoot() {
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    if (const char* old = getenv("VLS_ROOT")) previousRoot_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "vlsroot.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // the call succeeds.
    if (mkdtemp(pattern.data())) root_ = pattern;
    std::error_code ec;
    std::filesystem::create_directories(system(), ec);
    setenv("VLS_ROOT", root_.c_str(), 1);
    // Reset after the variable is set, so that state built under the previous root is not carried
    // into this one.
    vlscore_test::ResetCoreState();
}

RegistrarRoot::~RegistrarRoot() {
    // The core forgets its state before the variable changes back and the folder is deleted.
    vlscore_test::ResetCoreState();
    // A variable that was unset is removed again rather than left as an empty string, which getenv
    // would report as set.
    if (previousRoot_)
        setenv("VLS_ROOT", previousRoot_->c_str(), 1);
    else
        unsetenv("VLS_ROOT");
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, which is ignored, instead of
    // throwing a filesystem error out of the destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // An empty file inserts nothing and sets the fail state of s, yet str() still returns an empty
    // string, so the caller can tell it from a file that did not open.
    s << in.rdbuf();
    return s.str();
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    // A failure here is not returned directly; if the folder is still missing, opening the file
    // fails and gives false.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the result is taken, so that an error in writing out buffered bytes counts as
    // well.
    return static_cast<bool>(out.flush());
}

}  // namespace support
