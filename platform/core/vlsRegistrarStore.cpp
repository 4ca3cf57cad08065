// The registrar's store: reading "vls.vlr" into a model, writing single
// settings back through the INI safe save, and one store per path.
#include "vlsRegistrarStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "ini/IniFile.h"
#include "ini/IniLib.h"
#include "qo/zor/Check.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsCodePage.h"
#include "vlsCoreInternal.h"
#include "vlsRegistrarPoints.h"
#include "qo/zor/Immortal.h"

namespace vlscore {

// Keeps a parsed model of a store file and writes single settings back into that file. Refresh
// compares the file's identity with the one last published and, when it differs, reads the file
// and has ParseStore hand each known section to its reader. Write edits a document rebuilt from
// the model's own text, parses the result again, saves it and publishes the new model. Published
// states are const and shared, so readers keep their snapshot while a new one takes its place. In
// each Store, writeMutex_ serialises loads and writes and is taken before stateMutex_, which
// guards only the published fields. StoreAt hands out one Store per path, so those locks are
// shared by its users.
size_t GuidHash::operator()(const GUID& g) const noexcept {
    uint64_t h =
        (static_cast<uint64_t>(g.Data1) << 32) ^ (static_cast<uint64_t>(g.Data2) << 16) ^ g.Data3;
    for (uint8_t b : g.Data4) h = (h ^ b) * 0x100000001B3ull;
    // Data1 sits in the upper half of h, and multiplying carries bits only upwards. Without this
    // fold the low 32 bits, which often pick the bucket, would not depend on Data1 at all.
    return static_cast<size_t>(h ^ (h >> 29));
}

// The pointer leads into components, so it is good only while the caller holds this state.
const ComponentEntry* StoreState::Find(const GUID& id) const {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : &components[it->second];
}

// The slots must match the ones ReadComponent fills: type 2 in slot 0, type 4 in slot 1, type 5 in
// slot 2. Another type gives null, not an empty list.
const std::vector<uint32_t>* StoreState::OfType(uint32_t type) const {
    switch (type) {
    case 2: return &ofType[0];
    case 4: return &ofType[1];
    case 5: return &ofType[2];
    default: return nullptr;
    }
}

// Offline and other registrars have separate indexes, so one URL can stand for two entries with
// their own settings.
const NamedEntry* StoreState::FindNamed(const std::u16string& url, bool offline) const {
    const auto& index = namedIndex[offline ? 1 : 0];
    auto it = index.find(url);
    return it == index.end() ? nullptr : &named[it->second];
}

// A named registrar that the file does not list gets default settings, not an error; Write relies
// on this when it compares the old value with the new one.
RegistrarSettings SettingsOf(const StoreState& state, const RegistrarKey& key) {
    if (key.kind == RegistrarKey::Default) return state.main;
    const NamedEntry* n = state.FindNamed(key.url, key.kind == RegistrarKey::Offline);
    return n ? n->settings : RegistrarSettings{};
}

// Measures first, then converts into a buffer of that size. Text longer than an int can count is
// thrown as bad_alloc, so callers need a handler for it; a failed conversion gives an empty
// string.
std::u16string Utf8ToWide(const std::string& text) {
    std::u16string out;
    if (text.empty()) return out;
    if (text.size() > static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
    const int n = static_cast<int>(text.size());
    int needed = MultiByteToWideChar(0, 0, text.data(), n, nullptr, 0);
    if (needed <= 0) return out;
    out.resize(static_cast<size_t>(needed));
    int written = MultiByteToWideChar(0, 0, text.data(), n, out.data(), needed);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

std::string SystemDirectory() { return RootPrefix() + "/c/qo-rt/system/"; }

namespace {
constexpr char16_t kFixedSystemDirectory[] = u"/c/qo-rt/system/";
// The terminator is left off, or the comparisons below would look for a zero after the last slash.
constexpr size_t kFixedSystemDirectoryLength = sizeof kFixedSystemDirectory / sizeof(char16_t) - 1;
}  // namespace

// Cuts a machine's root prefix off a path in the fixed system directory. With the root "/r",
// "/r/c/qo-rt/system/a.vlr" becomes "/c/qo-rt/system/a.vlr". Under some other root the cut is made
// only when a plain file name follows the directory: "/old/c/qo-rt/system/a.vlr" is cut,
// "/old/c/qo-rt/system/x/a.vlr" stays whole.
std::u16string StoredConfigurationPath(const std::u16string& path) {
    const std::u16string_view fixed(kFixedSystemDirectory, kFixedSystemDirectoryLength);
    const std::u16string_view text(path);
    if (text.substr(0, fixed.size()) == fixed) return path;
    const std::u16string root = Utf8ToWide(RootPrefix());
    if (!root.empty() && text.size() > root.size() && text.substr(0, root.size()) == root &&
        text.substr(root.size(), fixed.size()) == fixed)
        return path.substr(root.size());
    const size_t at = text.find(fixed);
    // Wraps around when nothing was found; the condition tests at against npos before it uses this
    // value.
    const size_t name = at + fixed.size();
    if (at != std::u16string_view::npos && at > 0 && text.size() > name &&
        text.find(u'/', name) == std::u16string_view::npos)
        return path.substr(at);
    return path;
}

// The way back from StoredConfigurationPath: the present root goes in front of a path in the fixed
// directory, and other paths are returned as they are.
std::u16string MachineConfigurationPath(const std::u16string& stored) {
    const std::u16string_view fixed(kFixedSystemDirectory, kFixedSystemDirectoryLength);
    if (std::u16string_view(stored).substr(0, fixed.size()) != fixed) return stored;
    return Utf8ToWide(RootPrefix()) + stored;
}

namespace {

// ---- Reading values -----------------------------------------------------------

// The highest N of a [Named.N] section.
inline constexpr uint64_t kMaxNamedNumber = 0xFFFFFFFEu;

// Folds ASCII letters only, independent of the locale. Text shorter than the prefix fails at its
// terminator, so nothing past it is read.
bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        char a = *text, b = *prefix;
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Digits only, at most `max`.
bool ParsePlainUnsigned(const char* text, uint64_t max, uint64_t& out) {
    // Without this, empty text would pass the loop and count as 0.
    if (!*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, so v cannot overflow. With max 255, "256" arrives here with v
        // = 25 and d = 6; (255 - 6) / 10 is 24, and the text is refused, while "255" gives 25 and
        // passes. max must be at least 9, or max - d could wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// An optional '-' and digits, within [-(max + 1), max].
bool ParsePlainSigned(const char* text, uint64_t max, int64_t& out) {
    bool negative = *text == '-';
    uint64_t v = 0;
    if (!ParsePlainUnsigned(negative ? text + 1 : text, negative ? max + 1 : max, v)) return false;
    // Negated as unsigned because the lowest value has no positive counterpart: for
    // -9223372036854775808 v is 2^63, which a signed negation could not handle.
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

// GUID text in UTF-8 (38 characters, braced).
bool ParseGuidText(const char* text, GUID& out) {
    // 38 characters and the terminator. The length is tested before the copy, so longer text
    // cannot overrun the array.
    WCHAR wide[39];
    size_t n = strlen(text);
    if (n != 38) return false;
    // Widening byte by byte is enough, since a well-formed GUID text is plain ASCII.
    for (size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
    wide[n] = 0;
    return SUCCEEDED(vlsGuidFromString(&out, wide));
}

// Both the caller's flag and the tracer's mask must allow the message. Write parses with the flag
// off, so a save does not report skipped sections.
void TraceSkip(bool on, const std::string& text) {
    if (on && (vls_vlTracer::GetTraceMask() & 0x4u))
        vls_vlTracer::TraceOutput(' ', text.c_str(), false);
}

// Ties IniDelete to the pointer, so the document is released on early returns and when bad_alloc
// is thrown.
struct DocDeleter {
    void operator()(IniDocument* d) const { IniDelete(d); }
};
using DocPtr = std::unique_ptr<IniDocument, DocDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// One section being read: its values, and whether one of them was unusable.
class SectionReader {
public:
    SectionReader(IniDocument* doc, IniSection* section) : doc_(doc), section_(section) {}

    // The pointer belongs to the document's entry and must not be used after the entry or the
    // document is gone. Null means the key is absent, while a key without text gives an empty
    // string.
    const char* Raw(const char* key) const {
        IniEntry* e = IniFindEntry(doc_, section_, key);
        return e ? e->value : nullptr;
    }

    // Absent gives nullopt, present but empty gives an empty string. No result from IniUnescape is
    // treated as out of memory and thrown; ParseStore turns that into E_OUTOFMEMORY.
    std::optional<std::u16string> Text(const char* key) const {
        const char* raw = Raw(key);
        if (!raw) return std::nullopt;
        std::unique_ptr<char, FreeDeleter> plain(IniUnescape(raw));
        if (!plain) throw std::bad_alloc();
        return Utf8ToWide(plain.get());
    }

    // Absent: `fallback`. Not a plain decimal of 32 bits: marks the section bad.
    uint32_t U32(const char* key, uint32_t fallback) {
        const char* raw = Raw(key);
        if (!raw) return fallback;
        uint64_t v = 0;
        if (!ParsePlainUnsigned(raw, 0xFFFFFFFFu, v)) {
            Bad(key);
            return fallback;
        }
        return static_cast<uint32_t>(v);
    }

    std::optional<uint32_t> OptionalU32(const char* key) {
        if (!Raw(key)) return std::nullopt;
        bool before = bad_;
        uint32_t v = U32(key, 0);
        if (bad_ && !before) return std::nullopt;
        return v;
    }

    int64_t Signed(const char* key, uint64_t max, int64_t fallback) {
        const char* raw = Raw(key);
        if (!raw) return fallback;
        int64_t v = 0;
        if (!ParsePlainSigned(raw, max, v)) {
            Bad(key);
            return fallback;
        }
        return v;
    }

    bool bad() const { return bad_; }
    const std::string& badKey() const { return badKey_; }

private:
    void Bad(const char* key) {
        // Only the first unusable key is kept, and it is the one the trace names.
        if (!bad_) badKey_ = key;
        bad_ = true;
    }

    IniDocument* doc_;
    IniSection* section_;
    bool bad_ = false;
    std::string badKey_;
};

// 100-ns units since 1601 of the file's modification time; 0 when missing.
int64_t ModuleFileTime(const std::optional<std::u16string>& path) {
    if (!path || path->empty()) return 0;
    struct stat st;
    if (stat(WideToUtf8(path->c_str()).c_str(), &st) != 0) return 0;
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600ll;
    // Seconds become units of 100 ns, and the nanoseconds are cut to whole units. A time of 1
    // second and 550 ns after 1970 gives 11644473601 * 10000000 + 5.
    return (static_cast<int64_t>(st.st_mtim.tv_sec) + kSecondsFrom1601To1970) * 10000000ll +
           st.st_mtim.tv_nsec / 100;
}

// Fills a local entry and touches out only at the end, so a skipped section leaves no trace in the
// model. The first usable section of a GUID wins; a skipped one does not block a later section
// with the same GUID.
void ReadComponent(IniDocument* doc, IniSection* s, bool trace, StoreState& out) {
    const std::string name = s->name;
    GUID id;
    // 10 is the length of "Component.", which ParseStore has already matched.
    if (!ParseGuidText(s->name + 10, id)) {
        TraceSkip(trace, "registrar: section [" + name + "] skipped: no component GUID");
        return;
    }
    if (out.byId.count(id)) {
        TraceSkip(trace,
                  "registrar: section [" + name + "] skipped: the component is listed before");
        return;
    }
    SectionReader r(doc, s);
    ComponentEntry c;
    c.id = id;
    c.type = r.U32("Type", 0);
    // An absent Type reads as 0 and is refused here. A Type that is no number goes on to the check
    // of bad() below, so that the trace can name the key.
    if (!r.bad() && c.type != 2 && c.type != 4 && c.type != 5) {
        TraceSkip(trace, "registrar: section [" + name + "] skipped: unknown Type");
        return;
    }
    c.expertKind = r.U32("ExpertKind", 0);
    c.name = r.Text("Name");
    c.path = r.Text("Path");
    // Remembered apart from the value, because a FileTime of 0 in the file is kept, while an
    // absent one is taken from the module file.
    bool haveTime = r.Raw("FileTime") != nullptr;
    c.fileTime = r.Signed("FileTime", 0x7FFFFFFFFFFFFFFFull, 0);
    if (c.type == 2) {
        c.schemaVersion = r.U32("SchemaVersion", 0);
        c.entryPointSuffix = r.Text("EntryPointSuffix");
        c.dictionaryText1 = r.Text("DictionaryText1");
        c.dictionaryText2 = r.Text("DictionaryText2");
        c.state = r.U32("State", 0);
        c.patchBound = r.U32("PatchBound", 0xFFFFFFFFu);
    } else if (c.type == 5) {
        c.excluded = r.U32("Excluded", 0);
        c.pnpHandlers = r.Text("PnPHandlers");
    } else {
        c.singleInstance = r.U32("SingleInstance", 0);
        c.attributeNotifications = r.U32("AttributeNotifications", 0);
    }
    if (r.bad()) {
        TraceSkip(trace, "registrar: section [" + name + "] skipped: " + r.badKey() +
                             " is not a plain number");
        return;
    }
    // Done after the check for bad values, so a section that is dropped costs no stat call.
    if (!haveTime) c.fileTime = ModuleFileTime(c.path);
    // The index the entry is about to get. It must be taken before push_back, as byId and ofType
    // both refer to components by position.
    const uint32_t position = static_cast<uint32_t>(out.components.size());
    const uint32_t type = c.type;
    out.components.push_back(std::move(c));
    out.byId.emplace(id, position);
    out.ofType[type == 2 ? 0 : type == 4 ? 1 : 2].push_back(position);
}

void ReadSettings(IniDocument* doc, IniSection* s, bool trace, RegistrarSettings& out) {
    SectionReader r(doc, s);
    out.configurationPath = r.Text("ConfigurationPath");
    // An empty path counts as not set, so callers need to test for one condition only.
    if (out.configurationPath && out.configurationPath->empty()) out.configurationPath.reset();
    // Brought to the stored form on load, so a path recorded with a root prefix compares equal to
    // the same path without it.
    if (out.configurationPath) out.configurationPath = StoredConfigurationPath(*out.configurationPath);
    out.readOnly = r.U32("ReadOnly", 0) != 0;
    out.schemaVersion = r.OptionalU32("SchemaVersion");
    out.cacheMemory = r.OptionalU32("CacheMemory");
    if (r.bad())
        TraceSkip(trace, std::string("registrar: [") + s->name + "] " + r.badKey() +
                             " is not a plain number and counts as absent");
}

void ReadNamed(IniDocument* doc, IniSection* s, bool trace, StoreState& out) {
    const std::string name = s->name;
    uint64_t number = 0;
    // 6 is the length of "Named.". The limit 0xFFFFFFFE keeps number + 1 within 32 bits:
    // [Named.4294967294] makes nextNamedNumber 4294967295, which Write recognises as beyond the
    // last number.
    if (!ParsePlainUnsigned(s->name + 6, kMaxNamedNumber, number)) {
        TraceSkip(trace, "registrar: section [" + name + "] skipped: no registrar number");
        return;
    }
    // Counted even when the section cannot be used: a new registrar's
    // section must not take its name.
    if (uint64_t next = number + 1; next > out.nextNamedNumber)
        out.nextNamedNumber = static_cast<uint32_t>(next);
    SectionReader r(doc, s);
    NamedEntry n;
    std::optional<std::u16string> url = r.Text("Url");
    n.offline = r.U32("Offline", 0) != 0;
    if (!url || url->empty() || r.bad()) {
        TraceSkip(trace, "registrar: section [" + name + "] skipped: no Url or a bad Offline");
        return;
    }
    n.url = std::move(*url);
    // The lookup includes the Offline flag, so the same URL may be listed once for each of its two
    // values. Of true duplicates the first wins.
    if (out.FindNamed(n.url, n.offline)) {
        TraceSkip(trace,
                  "registrar: section [" + name + "] skipped: its registrar is listed before");
        return;
    }
    // Kept as spelled in the file, because Write finds the section again by this name.
    n.section = name;
    // Reads with a SectionReader of its own, so an unusable number among the settings does not
    // reject the registrar itself.
    ReadSettings(doc, s, trace, n.settings);
    out.namedIndex[n.offline ? 1 : 0].emplace(n.url, static_cast<uint32_t>(out.named.size()));
    out.named.push_back(std::move(n));
}

// "type:{GUID},type:{GUID},..."; false when any item is malformed.
bool ParseBindingList(const char* text, std::vector<Binding>& out) {
    std::string value(text);
    size_t pos = 0;
    // The comparison includes the end, so empty text and a trailing comma both produce an empty
    // item, which is refused for want of a colon. A list without items is thus malformed.
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string item =
            value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        // Blanks are dropped around an item but not around its colon: "2: {...}" fails, since the
        // GUID text would be 39 characters long.
        size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        uint64_t type = 0;
        GUID id;
        if (!ParsePlainUnsigned(item.substr(0, colon).c_str(), 0xFFFFFFFFu, type) ||
            !ParseGuidText(item.c_str() + colon + 1, id))
            return false;
        // Items before a malformed one stay in out when the function returns false; ReadBindings
        // throws the whole list away then.
        out.push_back({static_cast<uint32_t>(type), id});
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

void ReadBindings(IniSection* s, bool trace, StoreState& out) {
    // The INI library's lists count from 1, so the last item has the number ListCount returns.
    for (int32_t i = 1; i <= ListCount(s->entries); ++i) {
        IniEntry* e = nullptr;
        ListGetItem(s->entries, &e, i);
        GUID target;
        std::vector<Binding> list;
        if (!ParseGuidText(e->name, target) || !ParseBindingList(e->value, list)) {
            TraceSkip(trace, std::string("registrar: binding ") + e->name +
                                 " skipped: not GUID = type:{GUID},...");
            continue;
        }
        // A later line for the same GUID replaces the earlier one, whereas for components the
        // first one stands.
        out.bindings[target] = std::move(list);
    }
}

void ReadServerSettings(IniDocument* doc, IniSection* s, bool trace, ServerSettingValues& out) {
    SectionReader r(doc, s);
    // The present value serves as the fallback here and below, so a key that is absent or unusable
    // leaves its default in place.
    out.journaling = r.U32("Journaling", out.journaling);
    out.validateIntegrity = r.U32("ValidateIntegrity", out.validateIntegrity);
    // The limit given to Signed confines the value to -2147483648 through 2147483647, so the cast
    // loses nothing.
    out.checkpointLimit =
        static_cast<int32_t>(r.Signed("CheckpointLimit", 0x7FFFFFFFu, out.checkpointLimit));
    out.checkpointsEnabled = r.U32("CheckpointsEnabled", out.checkpointsEnabled);
    if (r.bad())
        TraceSkip(trace, "registrar: [ServerSettings] " + r.badKey() +
                             " is not a plain number; its default holds");
}

// For results of writing and saving. Failing to create, name or replace a file counts as denied
// access; codes not listed become E_FAIL.
HRESULT FromIniCode(int32_t r) {
    switch (r) {
    case INI_E_NOMEM: return E_OUTOFMEMORY;
    case INI_E_CANNOT_REPLACE:
    case INI_E_CREATE:
    case INI_E_NO_TEMP_NAME: return E_ACCESSDENIED;
    default: return E_FAIL;
    }
}

// Parses text into doc. S_OK, VLS_E_FOREIGN or E_OUTOFMEMORY.
HRESULT ReadDocument(const std::string& text, DocPtr& doc) {
    doc.reset(IniNew(0));
    if (!doc) return E_OUTOFMEMORY;
    char empty = '\0';
    // fmemopen may refuse a length of zero, so empty text is read through a one-byte buffer. The
    // stream is opened for reading only, which is why the const_cast does no harm.
    FILE* f = text.empty() ? fmemopen(&empty, 1, "rb")
                           : fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (!f) return E_OUTOFMEMORY;
    int32_t r = IniReadFromFile(doc.get(), f);
    fclose(f);
    if (r == INI_E_NOMEM) return E_OUTOFMEMORY;
    // Apart from a lack of memory, a negative result means that the text is not an INI document.
    return r < 0 ? VLS_E_FOREIGN : S_OK;
}

// Callback for IniWrite that collects the lines in a string. It turns bad_alloc into a code so
// that no exception travels through the library.
int32_t AppendLine(void* context, const char* line) {
    try {
        std::string* out = static_cast<std::string*>(context);
        out->append(line);
        out->append("\r\n");
        return 0;
    } catch (const std::bad_alloc&) {
        return INI_E_NOMEM;
    }
}

// Removes every entry of `key` from a section.
void RemoveEntry(IniSection* s, const char* key) {
    // Runs backwards because a removal moves the later entries down by one; going forwards would
    // step over the entry after each match.
    for (int32_t i = ListCount(s->entries); i >= 1; --i) {
        IniEntry* e = nullptr;
        ListGetItem(s->entries, &e, i);
        if (IniCompareI(e->name, key) != 0) continue;
        // Takes the entry out of the list only; its two strings and the entry itself are then
        // freed by hand.
        ListRemoveItem(s->entries, nullptr, i);
        free(e->name);
        free(e->value);
        free(e);
    }
}

// A file put in place by renaming shows up as another inode, an edit of the same file as another
// size or modification time.
FileId IdOf(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeSeconds = st.st_mtim.tv_sec;
    id.mtimeNanoseconds = st.st_mtim.tv_nsec;
    return id;
}

// FileId of a path; false when it cannot be known (not merely missing).
bool StatId(const std::string& path, FileId& id) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id = IdOf(st);
        return true;
    }
    id = FileId{};
    // A missing file is a known state, described by an empty FileId. On other errors, such as a
    // directory that may not be searched, the caller must not rely on id.
    return errno == ENOENT || errno == ENOTDIR;
}

bool DanglingLink(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself and stat at its target, so a link whose target cannot be
    // reached is found here.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0;
}

// The lowest N of no [Named.N] section, for when the numbers above the
// highest ran out; 0 when there is none.
uint64_t FreeNamedNumber(IniDocument* doc) {
    std::vector<bool> used;
    const int32_t sections = IniGetSectionCount(doc);
    // n sections can occupy at most n numbers, so one of 1 to n + 1 must be free; slot 0 is only
    // padding. With [Named.1] and [Named.2] as the only sections the size is 4 and the answer is
    // 3. Higher numbers need no slot.
    used.resize(static_cast<size_t>(sections) + 2);
    for (int32_t i = 1; i <= sections; ++i) {
        IniSection* s = nullptr;
        ListGetItem(doc->sections, &s, i);
        uint64_t number = 0;
        if (StartsWithNoCase(s->name, "Named.") &&
            ParsePlainUnsigned(s->name + 6, kMaxNamedNumber, number) && number < used.size())
            used[number] = true;
    }
    for (uint64_t n = 1; n < used.size() && n <= kMaxNamedNumber; ++n)
        if (!used[n]) return n;
    return 0;
}

std::atomic<vlscore_test::RegistrarFileOpHook> g_fileOps{nullptr};

// Asks the test's hook about a mutating call: 0 lets it proceed.
int FileOp(vlscore_test::RegistrarFileOp op, const char* path, const char* from = nullptr) {
    const vlscore_test::RegistrarFileOpHook hook = g_fileOps.load(std::memory_order_acquire);
    const int e = hook ? hook(op, path, from) : 0;
    // Callers look at errno as they would after a failed system call, so the hook's answer must be
    // put there.
    if (e != 0) errno = e;
    return e;
}

int IniFileOps(IniFileOp op, const char* path, const char* from) {
    using vlscore_test::RegistrarFileOp;
    // Indexed by the value of IniFileOp, so the order must follow that enum. MakeDirectory is
    // absent because MakeParentDirectories asks the hook itself.
    static constexpr RegistrarFileOp kOps[] = {
        RegistrarFileOp::Create,        RegistrarFileOp::CreateTemporary, RegistrarFileOp::Write,
        RegistrarFileOp::Sync,          RegistrarFileOp::SyncDirectory,   RegistrarFileOp::Rename,
        RegistrarFileOp::Unlink};
    return FileOp(kOps[static_cast<int>(op)], path, from);
}

// Makes a new entry of `dir` durable.
void SyncDirectory(const std::string& dir) {
    // Best effort: a failure here is not reported, and the write goes on.
    if (FileOp(vlscore_test::RegistrarFileOp::SyncDirectory, dir.c_str()) != 0) return;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Creates the directories above `path` that are missing, each made durable
// in its parent before the store file is written into it.
void MakeParentDirectories(const std::string& path) {
    // Starts behind the root slash and stops at the last one: for "/a/b/f" it looks at "/a" and
    // "/a/b", never at the file itself. On a failure it returns without a word and leaves it to
    // IniSaveFile's result to decide.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) continue;
        if (FileOp(vlscore_test::RegistrarFileOp::MakeDirectory, dir.c_str()) != 0) return;
        if (mkdir(dir.c_str(), 0755) != 0) {
            // Another process may have made the directory since the stat; that is as good as
            // having made it here.
            if (errno == EEXIST) continue;
            return;
        }
        // The parent of "/a" is "/", which needs its slash kept; for "/a/b" the cut gives "/a".
        SyncDirectory(dir.substr(0, dir.rfind('/') == 0 ? 1 : dir.rfind('/')));
    }
}

}  // namespace

// Resets out only after the document has been read, so a foreign text leaves it unchanged. When
// memory runs out later, out may be half filled; both callers therefore pass a fresh state and
// drop it on failure.
HRESULT ParseStore(const std::string& text, bool traceSkips, StoreState& out) {
    try {
        DocPtr doc;
        HRESULT hr = ReadDocument(text, doc);
        if (FAILED(hr)) return hr;
        out = StoreState{};
        // Write rebuilds its document from this text and not from the model, which lacks the
        // sections and keys that were skipped.
        out.text = text;
        for (int32_t i = 1; i <= IniGetSectionCount(doc.get()); ++i) {
            IniSection* s = nullptr;
            ListGetItem(doc->sections, &s, i);
            const char* name = s->name;
            if (StartsWithNoCase(name, "Component.")) {
                ReadComponent(doc.get(), s, traceSkips, out);
            } else if (IniCompareI(name, "Registrar") == 0) {
                ReadSettings(doc.get(), s, traceSkips, out.main);
            } else if (StartsWithNoCase(name, "Named.")) {
                ReadNamed(doc.get(), s, traceSkips, out);
            } else if (IniCompareI(name, "Bindings") == 0) {
                ReadBindings(s, traceSkips, out);
            } else if (IniCompareI(name, "ServerSettings") == 0) {
                ReadServerSettings(doc.get(), s, traceSkips, out.server);
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A missing file is no failure: the answer is S_FALSE with empty text and an empty id, and
// LoadLocked goes on to parse that into an empty store.
HRESULT ReadWholeFile(const std::string& path, std::string& text, FileId* id) {
    text.clear();
    int fd;
    do {
        // Non-blocking: a FIFO in the file's place must not hang the open.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (id) *id = FileId{};
            return S_FALSE;
        }
        return errno == EACCES ? E_ACCESSDENIED : E_FAIL;
    }
    HRESULT hr = S_OK;
    struct stat st;
    // Asks the open descriptor, not the path, so the checks and the id concern the very file that
    // is read, even when the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        hr = E_FAIL;
    } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxStoreBytes) {
        hr = VLS_E_FOREIGN;
    } else {
        // Taken before reading. A change of size or time during the read then differs from this id
        // at the next UpToDate and causes another load.
        if (id) *id = IdOf(st);
        try {
            char buffer[65536];
            for (;;) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    hr = E_FAIL;
                    break;
                }
                if (n == 0) break;
                if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxStoreBytes)) {
                    hr = VLS_E_FOREIGN;  // it grew while being read
                    break;
                }
                text.append(buffer, static_cast<size_t>(n));
            }
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    close(fd);
    // Part of a file must not pass for the whole of it.
    if (FAILED(hr)) text.clear();
    return hr;
}

// ---- Store ----------------------------------------------------------------------

std::shared_ptr<const StoreState> Store::Current() const {
    // Hands out a shared reference, so the caller's snapshot stays intact when Publish puts
    // another state in its place.
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

bool Store::Foreign() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return foreign_;
}

void Store::Publish(std::shared_ptr<const StoreState> state, const FileId& id, bool foreign) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Null keeps the former state: while a foreign file is in place, Current still gives the last
    // model that could be read.
    if (state) state_ = std::move(state);
    // The id, loaded_ and foreign_ change under one lock, so UpToDate cannot pair a new id with an
    // old verdict.
    id_ = id;
    loaded_ = true;
    foreign_ = foreign;
}

bool Store::UpToDate(HRESULT* answer) const {
    FileId now;
    // The file is looked at before the lock is taken, so a slow disk does not hold up Current.
    // When its id cannot be known, the answer is false, and the load that follows reports the
    // error.
    if (!StatId(path_, now)) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!loaded_ || now != id_) return false;
    *answer = foreign_ ? VLS_E_FOREIGN : S_OK;
    return true;
}

HRESULT Store::Refresh() {
    HRESULT answer;
    // The usual case, which takes no writeMutex_. A thread that has to wait for it checks again in
    // RefreshLocked, as another may have loaded the file by then.
    if (UpToDate(&answer)) return answer;
    std::lock_guard<std::mutex> lock(writeMutex_);
    return RefreshLocked();
}

HRESULT Store::RefreshLocked() {
    HRESULT answer;
    return UpToDate(&answer) ? answer : LoadLocked();
}

// Needs writeMutex_ held by the caller.
HRESULT Store::LoadLocked() {
    if (PointFails(points::kReadStore)) return E_OUTOFMEMORY;
    try {
        std::string text;
        FileId id;
        HRESULT hr = ReadWholeFile(path_, text, &id);
        if (hr == VLS_E_FOREIGN) {
            Publish(nullptr, id, true);
            return hr;
        }
        // Nothing is published for these failures, so the next Refresh tries again; only a foreign
        // file is remembered.
        if (FAILED(hr)) return hr;
        auto next = std::make_shared<StoreState>();
        hr = ParseStore(text, true, *next);
        if (hr == VLS_E_FOREIGN) {
            // The file stays as it is; until it changes, every exported
            // call answers the same without reading it again.
            Publish(nullptr, id, true);
            return hr;
        }
        if (FAILED(hr)) return hr;
        Publish(std::move(next), id, false);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Sets one setting, or removes it when value is empty. The steps are refresh, compare, edit, parse
// back, save, publish; a failure before the save leaves both the file and the published model as
// they were.
HRESULT Store::Write(const RegistrarKey& key, Field field,
                     const std::optional<std::string>& value) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // A file replaced since the state was read (by another process, or by
    // hand) is read first: a write never replaces a file it has not read,
    // and a file that is no store stays as it is.
    if (HRESULT hr = RefreshLocked(); FAILED(hr)) return hr;
    std::shared_ptr<const StoreState> current = Current();
    if (Foreign()) return VLS_E_FOREIGN;
    if (!VLS_ALWAYS(current)) return E_UNEXPECTED;
    if (PointFails(points::kWriteState)) return E_OUTOFMEMORY;
    try {
        const RegistrarSettings now = SettingsOf(*current, key);
        const char* keyName =
            field == Field::ConfigurationPath ? "ConfigurationPath" : "SchemaVersion";
        if (field == Field::ConfigurationPath) {
            std::optional<std::u16string> wanted;
            if (value) wanted = Utf8ToWide(*value);
            // An unchanged value touches no file. Clearing a setting that is already absent ends
            // here too, so an unlisted registrar gets no section merely for that.
            if (now.configurationPath == wanted) return S_OK;
        } else {
            std::optional<uint32_t> wanted;
            if (value) wanted = static_cast<uint32_t>(std::strtoul(value->c_str(), nullptr, 10));
            if (now.schemaVersion == wanted) return S_OK;
        }

        DocPtr doc;
        HRESULT hr = ReadDocument(current->text, doc);
        // This text was parsed when the state was made, so being refused now is an internal error
        // and not a foreign file.
        if (FAILED(hr)) return hr == VLS_E_FOREIGN ? E_UNEXPECTED : hr;
        std::string section = "Registrar";
        if (key.kind != RegistrarKey::Default) {
            const NamedEntry* named =
                current->FindNamed(key.url, key.kind == RegistrarKey::Offline);
            if (named) {
                section = named->section;
            } else {
                // The registrar's own section, made at its first write.
                uint64_t number = current->nextNamedNumber;
                // Once the highest number is taken, gaps below it are searched; without one the
                // write fails.
                if (number > kMaxNamedNumber) {
                    number = FreeNamedNumber(doc.get());
                    if (number == 0) return E_FAIL;
                }
                section = "Named." + std::to_string(number);
                // Url and Offline go in first, because ReadNamed skips a section without a Url and
                // the new setting would be lost with it.
                if (IniSetString(doc.get(), section.c_str(), "Url",
                                 WideToUtf8(key.url.c_str()).c_str(), 1, 1) < 0 ||
                    IniSetString(doc.get(), section.c_str(), "Offline",
                                 key.kind == RegistrarKey::Offline ? "1" : "0", 0, 0) < 0)
                    return E_OUTOFMEMORY;
            }
        }
        IniSection* s = IniFindSection(doc.get(), section.c_str());
        // All entries of the key go, so no duplicate of the old value survives beside the new one.
        // With no value given, this is the whole change and the section stays.
        if (s) RemoveEntry(s, keyName);
        if (value) {
            bool text = field == Field::ConfigurationPath;
            int32_t r =
                IniSetString(doc.get(), section.c_str(), keyName, value->c_str(), text, text);
            if (r < 0) return r == INI_E_NOMEM ? E_OUTOFMEMORY : E_INVALIDARG;
        }

        // Set before both IniWrite and IniSaveFile, so the text that is checked and the file that
        // is saved follow the same options.
        IniSetWriteOptions(doc.get(), -1, 0, INI_WRITE_TEMP_FILE | INI_WRITE_SPACED);
        std::string text;
        int32_t r = IniWrite(doc.get(), AppendLine, &text);
        if (r < 0) return FromIniCode(r);
        // Built before the save, so that running out of memory stops the write instead of leaving
        // a saved file without a model for it.
        auto next = std::make_shared<StoreState>();
        hr = ParseStore(text, false, *next);
        // A value that would not read back (a line longer than the reader
        // takes) is refused before anything is written.
        if (FAILED(hr)) return hr == VLS_E_FOREIGN ? E_INVALIDARG : hr;

        // A link that leads nowhere stands where the file would go: saving
        // would make a file wherever it points, so it is left as it is.
        if (DanglingLink(path_)) return VLS_E_FOREIGN;
        MakeParentDirectories(path_);
        r = IniSaveFile(doc.get(), path_.c_str());
        // The former state stays published when the save fails.
        if (r < 0) return FromIniCode(r);
        (void)vlsTestHook(vlscore_test::kRegistrarSavedPoint);
        FileId id;
        StatId(path_, id);
        Publish(std::move(next), id, false);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- One store per path ------------------------------------------------------------

namespace {

// The mutex guards the map only; a Store has locks of its own.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Store>> stores;
};

// Never destroyed: registrar objects may be released by static destructors.
Registry& Stores() {
    static Registry* r = &qo::zor::Immortal<Registry>();
    return *r;
}

}  // namespace

// Looks up and creates under one lock, so two threads cannot end up with two stores, and two write
// locks, for one path. Null means out of memory.
std::shared_ptr<Store> StoreAt(const std::string& path) {
    Registry& reg = Stores();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.stores.find(path);
    if (it != reg.stores.end()) return it->second;
    if (PointFails(points::kNewStore)) return nullptr;
    try {
        auto store = std::make_shared<Store>(path);
        // The store is returned only once it is in the map; if this throws, no caller holds a
        // store that others cannot find.
        reg.stores.emplace(path, store);
        return store;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Store> DefaultStore() {
    // Building the path can throw before StoreAt's own handler is reached.
    try {
        return StoreAt(SystemDirectory() + kStoreFileName);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace vlscore

namespace vlscore_test {

void ForgetRegistrarStores() {
    vlscore::Registry& reg = vlscore::Stores();
    std::unordered_map<std::string, std::shared_ptr<vlscore::Store>> gone;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        // The stores are moved out under the lock and released after it, when gone ends. Holders
        // of a Store keep it, while the next StoreAt makes a new one that reads its file again.
        gone.swap(reg.stores);
    }
}

void SetRegistrarSaveFault(IniSaveFaultHook hook) { IniSetSaveFaultHook(hook); }

void SetRegistrarFileOpHook(RegistrarFileOpHook hook) {
    vlscore::g_fileOps.store(hook, std::memory_order_release);
    // The library's file calls reach the hook through IniFileOps, the directory calls of this file
    // ask g_fileOps directly. A null hook takes the adapter out as well.
    IniSetFileOpHook(hook ? vlscore::IniFileOps : nullptr);
}

}  // namespace vlscore_test
