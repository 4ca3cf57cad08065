// Environment, reference counts, text, blobs, members and the process-wide
// metaclass table; the record body codec.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "NeoInternal.h"
#include "qo/zor/Immortal.h"

// Metaclasses enter a table under one lock, and each change there raises a generation number that
// tells the cached member chains to rebuild. Records travel as packed bodies: EncodeBody writes
// one from slots, and ValidateBody must accept it before FindPacked or DecodeBody read it, because
// those two trust its counts and lengths. A body may also be split into a directory, shared by
// records with the same tags and types, and a block holding just the values. DirectoryCache
// supplies the directory, FillBlock or FillMatching writes the block, and Directory::find,
// DecodeBlock and EncodeBlock read it back.
CNeoEnvironment CNeoEnvironment::FEnvironment;
const char16_t kNeoEmptyUnicode[1] = {0};
void* CNeoPersistBase::KeyManager = nullptr;

namespace {
std::atomic<uint32_t> gCacheSize{0};
}

// The second argument is ignored, and the limit is merely stored for GetCacheSize to return.
void CNeoRecyclable::SetCacheSize(uint32_t maxBytes, uint32_t) { gCacheSize = maxBytes; }
uint32_t CNeoRecyclable::GetCacheSize() { return gCacheSize; }

// The text is formatted into a fixed buffer first, so a line is cut at 511 characters whichever
// way it goes out. A handler gets the bare text with its own context; the prefix and the line
// break are added for stderr alone.
void neokit::Trace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    auto& env = CNeoEnvironment::FEnvironment;
    if (env.fTrace)
        env.fTrace(line, env.fTraceContext);
    else
        std::fprintf(stderr, "neokit: %s\n", line);
}

CNeoRefCntBase::~CNeoRefCntBase() = default;

// The acquire order makes the writes of threads that released earlier visible before the delete.
// The caller must own the reference it gives up and must not touch the object afterwards.
void CNeoRefCntBase::unrefer() noexcept {
    // A count of 1 is ours alone: no other reference exists that could
    // change it, so the last release needs no read-modify-write.
    if (fUseCount.load(std::memory_order_acquire) == 1 ||
        fUseCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// ---- text ---------------------------------------------------------------------

CNeoString::CNeoString(const char* text) : fText(text ? text : "") {}

// The length counts bytes, so the text needs no terminator and may hold zeros. A null text leaves
// the output as it was, whatever the length says.
void CNeoString::ConcatStrings(CNeoString& out, int32_t, const char* text, std::size_t len) {
    if (text) out.fText.append(text, len);
}

// Orders by unsigned 16-bit unit without folding case, and a prefix comes first: "ab" against
// "abc" gives -1. Surrogates therefore sort by their own value, so a character above U+FFFF, which
// starts with a unit from 0xD800 on, comes before U+FF01.
int32_t CNeoUnicode::CompareStrings(const char16_t* a, std::size_t na, const char16_t* b,
                                    std::size_t nb) {
    std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
        uint16_t x = static_cast<uint16_t>(a[i]), y = static_cast<uint16_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// The result lives in a buffer of the calling thread and holds until that thread calls again; for
// the same reason neither input may be an earlier result. Lengths are in bytes and an odd last
// byte is dropped. Inputs of 4 and 6 bytes give 2 + 3 units, outBytes 10 and a closing zero that
// is not counted.
const char16_t* NeoConcatUnicode(const char16_t* a, uint32_t aBytes, const char16_t* b,
                                 uint32_t bBytes, uint32_t& outBytes) {
    thread_local std::vector<char16_t> buf;
    std::size_t na = a ? aBytes / 2 : 0, nb = b ? bBytes / 2 : 0;
    buf.assign(na + nb + 1, 0);
    if (na) std::memcpy(buf.data(), a, na * 2);
    if (nb) std::memcpy(buf.data() + na, b, nb * 2);
    outBytes = static_cast<uint32_t>((na + nb) * 2);
    return buf.data();
}

// ---- blobs ----------------------------------------------------------------------

ENeoBlob::ENeoBlob(CNeoPersistBase* owner, bool) : fOwner(owner) {}
// Only the bytes are taken over. The copy does not report its changes to the source's owner.
ENeoBlob::ENeoBlob(const ENeoBlob& o) : fBytes(o.fBytes) {}
ENeoBlob::~ENeoBlob() = default;

// Goes through createBlob so that this blob's own owner hears of the change; the owner itself
// stays. Assigning a blob to itself reports nothing.
ENeoBlob& ENeoBlob::operator=(const ENeoBlob& o) {
    if (this != &o) createBlob(o.fBytes.data(), static_cast<uint32_t>(o.fBytes.size()));
    return *this;
}

// The owner is told before the bytes change, while the old value can still be read. With null
// bytes the blob becomes len zero bytes.
void ENeoBlob::createBlob(const void* bytes, uint32_t len, bool) {
    if (fOwner) fOwner->blobChanging(this);
    if (bytes) {
        // `bytes` may point into our own buffer.
        std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes),
                                  static_cast<const uint8_t*>(bytes) + len);
        // Swapping in a finished copy also means that a failed allocation leaves the old bytes in
        // place.
        fBytes.swap(copy);
    } else {
        fBytes.assign(len, 0);
    }
}

void ENeoBlob::freeBlob() {
    if (fOwner) fOwner->blobChanging(this);
    fBytes.clear();
}

// ---- members ---------------------------------------------------------------------

CNeoMember::CNeoMember(uint16_t type, NeoTag tag, const char* name)
    : fTag(tag), fName(name ? name : ""), fType(type) {}
CNeoMember::~CNeoMember() = default;

CNeoMember* CNeoMember::GetByDataType(uint16_t type, std::size_t offset, NeoTag tag,
                                      const char* name) {
    // Null when out of memory, also when it is the name's copy that fails
    // (callers run in static initialisers of modules and must not throw).
    CNeoMember* m = nullptr;
    try {
        m = new (std::nothrow) CNeoMember(type, tag, name);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (m) m->fOffset = offset;
    return m;
}

CNeoMember* CNeoMember::getLast() {
    CNeoMember* m = this;
    while (m->fNext) m = m->fNext;
    return m;
}

// The link to the next member is left out on purpose: resolve() strings the clones into a chain of
// its own, while the originals stay linked in their class's list.
CNeoMember* CNeoMember::clone() const {
    auto* m = new CNeoMember(fType, fTag, fName.c_str());
    m->fStorage = fStorage;
    m->fKind = fKind;
    m->fOffset = fOffset;
    return m;
}

// Needed beside the base version, which would build a plain CNeoMember and lose the format version
// and the qualifier.
CNeoMember* CNeoFormatMember::clone() const {
    auto* m = new CNeoFormatMember(fType, fTag, fName.c_str(), fFormatVersion, fQualifier);
    m->setStorage(fStorage);
    m->setKind(fKind);
    return m;
}

bool CNeoMember::readValue(CNeoPersistBase* record, uint8_t dataType, void* buf) const {
    return record && record->getValue(fTag, dataType, buf);
}

// Deletes its own list, reading each link before the member that holds it goes. The inherited
// record is only pointed to and is not freed here.
CNeoRecordMember::~CNeoRecordMember() {
    CNeoMember* m = fFirst;
    while (m) {
        CNeoMember* next = m->getNext();
        delete m;
        m = next;
    }
}

CNeoRecordMember* CNeoRecordMember::JoinMembers(CNeoMember* own, CNeoRecordMember* inherited) {
    auto* r = new CNeoRecordMember(own);
    r->fInherited = inherited;
    return r;
}

// ---- metaclass table ---------------------------------------------------------------

namespace neokit {

// The mutex is recursive because resolve() holds it while it calls FindByID, and getMember holds
// it while it calls resolve(). The generation rises when a class is registered, removed or given
// other members, so anything derived from the table can be checked by comparing one number.
struct MetaTable {
    std::recursive_mutex mutex;
    std::unordered_map<NeoClassID, CNeoMetaClassBase*> map;
    std::atomic<uint64_t> generation{1};
};

// Never destroyed: metaclasses of modules unregister during static destruction.
MetaTable& Table() {
    static MetaTable* t = &qo::zor::Immortal<MetaTable>();
    return *t;
}

uint64_t MetaGeneration() { return Table().generation.load(std::memory_order_acquire); }

}  // namespace neokit

using neokit::Table;

CNeoMetaClassBase::CNeoMetaClassBase(NeoClassID id, NeoClassID superId, const char* name,
                                     CNeoRecordMember* own, NeoNewProc newProc, void*,
                                     CNeoDatabase*, bool)
    : fID(id), fSuperID(superId), fName(name ? name : ""), fOwn(own), fNew(newProc) {
    auto& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    // A later registration under the same ID takes the place of the earlier one, which stays alive
    // but is no longer found.
    t.map[id] = this;
    t.generation.fetch_add(1, std::memory_order_acq_rel);
}

// Leaves the table first, so that no lookup can find the class while its members are being freed.
// Replaced lists and old chains, kept until now for callers still holding their members, go last.
CNeoMetaClassBase::~CNeoMetaClassBase() {
    Unregister(this);
    delete fOwn;
    for (auto* r : fRetired) delete r;
}

CNeoMetaClassBase* CNeoMetaClassBase::FindByID(NeoClassID id) {
    auto& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    auto it = t.map.find(id);
    return it == t.map.end() ? nullptr : it->second;
}

// Returns the registered class, or asks the environment's handler to supply it. A second request
// for an ID that is still missing gets null at once, until some registration raises the generation
// and makes asking worthwhile again.
CNeoMetaClassBase* CNeoMetaClassBase::GetMetaClass(NeoClassID id) {
    if (CNeoMetaClassBase* m = FindByID(id)) return m;
    // No database at hand: the environment's handler, once per class until
    // the table changes.
    static std::mutex asked;
    static std::vector<std::pair<NeoClassID, uint64_t>>* seen =
        new std::vector<std::pair<NeoClassID, uint64_t>>;
    uint64_t gen = neokit::MetaGeneration();
    {
        std::lock_guard<std::mutex> lock(asked);
        for (auto& e : *seen)
            if (e.first == id && e.second == gen) return nullptr;
        // Noted before the handler runs, and the lock is released before the call, so a handler
        // that comes back here for the same class gets null instead of recursing or blocking.
        seen->emplace_back(id, gen);
    }
    auto& env = CNeoEnvironment::FEnvironment;
    NeoClassID param = id;
    if (!env.fNotify || !env.fNotify(kNeoNotifyNeedMeta, nullptr, &param, env.fNotifyContext))
        return nullptr;
    // A nonzero answer is not enough: the class must really be in the table by now.
    return FindByID(id);
}

// The entry is erased only if it still points to this metaclass. One that was replaced by a later
// registration of its ID must not take the newer one out with it.
void CNeoMetaClassBase::Unregister(CNeoMetaClassBase* meta) {
    if (!meta) return;
    auto& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    auto it = t.map.find(meta->fID);
    if (it != t.map.end() && it->second == meta) {
        t.map.erase(it);
        t.generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void CNeoMetaClassBase::SortMetaClasses() {}

// Null means there is no ancestor to follow: the super ID is zero, the root marker or the class
// itself, or that ancestor is not registered at the moment.
CNeoMetaClassBase* CNeoMetaClassBase::getSuper(int32_t) const {
    if (fSuperID == 0 || fSuperID == kNeoRootSuper || fSuperID == fID) return nullptr;
    return FindByID(fSuperID);
}

// Takes ownership of the new list. The raised generation makes derived classes rebuild their
// chains too, since those hold clones of the members replaced here. Passing the current list again
// must do nothing, or the list in use would also be retired and later deleted twice.
void CNeoMetaClassBase::setOwnMembers(CNeoRecordMember* own) {
    auto& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    if (own == fOwn) return;
    if (fOwn) fRetired.push_back(fOwn);  // enumerators may still hold its members
    fOwn = own;
    t.generation.fetch_add(1, std::memory_order_acq_rel);
}

// Builds the full chain: ancestors' own members root first, then ours. The
// chain is kept until the class table changes, also when an ancestor is
// missing (its registration changes the table, and so rebuilds the chain):
// rebuilding on every use would retire a chain per member lookup.
bool CNeoMetaClassBase::resolve() {
    auto& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    uint64_t gen = t.generation.load();
    if (fChain && fChainGen == gen) return true;
    // The classes from this one upwards, nearest first. The walk stops at 256 of them.
    std::vector<const CNeoMetaClassBase*> line{this};
    bool complete = true;
    const CNeoRecordMember* fallback = nullptr;
    for (const CNeoMetaClassBase* m = this; line.size() < 256;) {
        NeoClassID s = m->fSuperID;
        if (s == 0 || s == kNeoRootSuper || s == m->fID) break;
        const CNeoMetaClassBase* sup = FindByID(s);
        if (!sup) {
            // The ancestor is not registered, so the list this class's own record was joined with,
            // if there is one, stands in for everything above it.
            fallback = m->fOwn ? m->fOwn->getInherited() : nullptr;
            complete = fallback != nullptr;
            break;
        }
        if (std::find(line.begin(), line.end(), sup) != line.end()) break;  // a cycle: stop
        line.push_back(sup);
        m = sup;
    }
    std::vector<const CNeoMember*> order;
    auto addList = [&](const CNeoRecordMember* r) {
        for (const CNeoMember* mem = r ? r->getFirst() : nullptr; mem; mem = mem->getNext())
            order.push_back(mem);
    };
    if (fallback) addList(fallback);
    for (auto it = line.rbegin(); it != line.rend(); ++it) addList((*it)->fOwn);
    // A tag defined again by a derived class replaces the inherited member in place.
    std::vector<std::pair<NeoTag, std::size_t>> seen;
    // With tags 1 and 2 in the base and 2 and 3 in the derived class, the result is 1, the derived
    // 2, then 3: the redefined member keeps the inherited position. In `seen` each tag is paired
    // with its index in this list.
    std::vector<const CNeoMember*> unique;
    for (const CNeoMember* m : order) {
        auto it =
            std::find_if(seen.begin(), seen.end(), [&](auto& p) { return p.first == m->getTag(); });
        if (it != seen.end())
            unique[it->second] = m;
        else {
            seen.emplace_back(m->getTag(), unique.size());
            unique.push_back(m);
        }
    }
    // The members cloned so far are freed when running out of memory while
    // the chain is built or handed over.
    CNeoMember* building = nullptr;
    // Wraps whatever `building` points to in a temporary record on the way out, whose destructor
    // deletes the list. Once `building` is null it does nothing.
    struct Pending {
        CNeoMember** list;
        ~Pending() {
            if (*list) CNeoRecordMember drop(*list);
        }
    } pending{&building};
    CNeoMember* last = nullptr;
    for (const CNeoMember* m : unique) {
        // Cloned because a member has a single link: threading the originals into this chain would
        // break the lists of the classes that own them.
        CNeoMember* c = m->clone();
        if (last)
            last->setNext(c);
        else
            building = c;
        last = c;
    }
    if (fChain) {
        // Room is made first so that push_back cannot throw once release() has let go of the old
        // chain, which would then belong to nobody. The old chain is kept because callers may hold
        // its members.
        fRetired.reserve(fRetired.size() + 1);
        fRetired.push_back(fChain.release());
    }
    fChain.reset(new CNeoRecordMember(building));
    CNeoMember* first = building;
    // From here the new chain owns the members, so the guard must let go of them.
    building = nullptr;
    fByTag.clear();
    for (CNeoMember* m = first; m; m = m->getNext()) fByTag.emplace_back(m->getTag(), m);
    // Sorted for the binary search in getMember; the chain itself keeps its root-first order. Tags
    // are unique by now, so the order is definite.
    std::sort(fByTag.begin(), fByTag.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // Stamped last: a build that throws midway is not taken for a current one, and the next call
    // builds again.
    fChainGen = gen;
    return complete;
}

CNeoRecordMember* CNeoMetaClassBase::getMembers() {
    resolve();
    return fChain.get();
}

// The lock spans both the rebuild and the search, since another thread's resolve() would refill
// fByTag in between. The member returned survives a later rebuild, because old chains are retired
// rather than deleted.
CNeoMember* CNeoMetaClassBase::getMember(NeoTag tag) {
    auto& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    resolve();
    auto it = std::lower_bound(fByTag.begin(), fByTag.end(), tag,
                               [](auto& p, NeoTag v) { return p.first < v; });
    return it != fByTag.end() && it->first == tag ? it->second : nullptr;
}

// A class counts as derived from itself. The limit of 256 steps ends a cycle of super IDs, and an
// ancestor that is not registered ends the walk with false.
bool CNeoMetaClassBase::isDerivedFrom(NeoClassID base) {
    const CNeoMetaClassBase* m = this;
    for (int i = 0; m && i < 256; ++i) {
        if (m->fID == base) return true;
        m = m->getSuper(0);
    }
    return false;
}

// If the class is registered, the list belongs to its metaclass afterwards and the returned
// pointer is only a view of it. Otherwise the list comes back with its ownership unchanged.
CNeoRecordMember* CNeoPersistBase::CreateMetadata(CNeoRecordMember* list, NeoClassID cls) {
    if (CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(cls)) meta->setOwnMembers(list);
    return list;
}

// ---- body codec ----------------------------------------------------------------------

namespace neokit {

// Values that compare equal must hash equal, so doubles and text are normalised before their bytes
// are mixed in; text goes through FoldUnit unit by unit, and an odd last byte is mixed as it is.
// The type is part of the start value, which sets equal bytes of different types apart.
uint64_t ValueHash(uint8_t type, const uint8_t* data, std::size_t len) {
    uint64_t h = 0xCBF29CE484222325ull ^ type;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 0x100000001B3ull;
    };
    if (type == kNeoDoubleDataType && len == 8) {
        double d;
        std::memcpy(&d, data, 8);
        if (d == 0.0) d = 0.0;  // -0 finds 0, as the key's comparison does
        uint8_t b[8];
        std::memcpy(b, &d, 8);
        for (uint8_t x : b) mix(x);
    } else if (type == kNeoBlobUnicodeDataType) {
        std::size_t i = 0;
        for (; i + 1 < len; i += 2) {
            uint16_t u;
            std::memcpy(&u, data + i, 2);
            u = FoldUnit(u);
            mix(static_cast<uint8_t>(u));
            mix(static_cast<uint8_t>(u >> 8));
        }
        if (i < len) mix(data[i]);
    } else {
        for (std::size_t i = 0; i < len; ++i) mix(data[i]);
    }
    return h ^ (h >> 29);
}

// A positive result is the exact length a value must have, 0 means the length varies, and -1 marks
// a type that bodies may not contain. Callers rely on all three cases.
int FixedSize(uint8_t type) {
    switch (type) {
    case kNeoLongDataType:
    case kNeoULongDataType:
    case kNeoIDSwizzlerDataType: return 4;
    case kNeoDoubleDataType: return 8;
    case kNeoGuidDataType: return 16;
    case kNeoBlobUnicodeDataType:
    case kNeoBlobDataType: return 0;
    default: return -1;
    }
}

// Bodies carry this value, so any change to the arithmetic makes existing bodies fail
// ValidateBody. For 45 bytes, one 32-byte block goes through the lanes, one 8-byte word follows,
// and the last 5 bytes are padded with zeros. The length enters at the start and the tail's size
// at the end, so that added zero bytes change the input to the mix.
uint32_t Check32(const uint8_t* p, std::size_t n, uint64_t seed) {
    // Four independent lanes over 32-byte blocks keep the multiplies in flight.
    uint64_t h[4] = {seed ^ 0x9E3779B97F4A7C15ull * (n + 1), seed + 0xC2B2AE3D27D4EB4Full, ~seed,
                     seed ^ 0x165667B19E3779F9ull};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int l = 0; l < 4; ++l) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * l, 8);
            h[l] = (h[l] ^ w) * 0xFF51AFD7ED558CCDull;
            h[l] ^= h[l] >> 32;
        }
    }
    uint64_t acc = h[0] ^ (h[1] * 0x9E3779B97F4A7C15ull) ^ (h[2] * 0xC4CEB9FE1A85EC53ull) ^
                   (h[3] * 0xFF51AFD7ED558CCDull);
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc = (acc ^ w) * 0xFF51AFD7ED558CCDull;
        acc ^= acc >> 32;
    }
    uint64_t tail = 0;
    if (n > i) std::memcpy(&tail, p + i, n - i);
    acc = (acc ^ tail ^ (static_cast<uint64_t>(n - i) << 56)) * 0xC4CEB9FE1A85EC53ull;
    acc ^= acc >> 29;
    return static_cast<uint32_t>(acc ^ (acc >> 32));
}

namespace {
// Ties a check to its record: the ID fills the upper half, the class the lower, and the flags are
// laid over both. The casts to 32 bits keep a negative class from spreading its sign into the ID's
// half.
uint64_t Seed(NeoID id, NeoClassID cls, uint16_t flags) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(id)) << 32) ^ static_cast<uint32_t>(cls) ^
           (static_cast<uint64_t>(flags) << 17);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    std::size_t n = out.size();
    out.resize(n + 4);
    std::memcpy(out.data() + n, &v, 4);
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

// A body is a 4-byte check, a 4-byte count, then for each held slot a 12-byte header (tag, type,
// three zeros, length) and the value. One 4-byte number and 6 bytes of text give 8 + 16 + 18 = 42
// bytes. Slots are written in the order given, so they must already ascend by tag, or ValidateBody
// refuses the result.
void EncodeBody(NeoID id, NeoClassID cls, uint16_t flags,
                const std::vector<CNeoPersistBase::Slot>& slots, std::vector<uint8_t>& out) {
    out.clear();
    // Holds the check's place; it can be computed only when everything after it is written.
    Put32(out, 0);
    uint32_t count = 0;
    for (auto& s : slots) count += s.held ? 1 : 0;
    Put32(out, count);
    for (auto& s : slots) {
        if (!s.held) continue;
        Put32(out, s.tag);
        out.push_back(s.type);
        out.insert(out.end(), 3, 0);
        int fixed = FixedSize(s.type);
        if (fixed > 0) {
            Put32(out, static_cast<uint32_t>(fixed));
            out.insert(out.end(), s.fixed, s.fixed + fixed);
        } else {
            // A held slot without a blob is written with length 0, and so reads back as an empty
            // blob.
            uint32_t len = s.blob ? s.blob->getLength() : 0;
            Put32(out, len);
            if (len) {
                auto* b = static_cast<const uint8_t*>(s.blob->data());
                out.insert(out.end(), b, b + len);
            }
        }
    }
    uint32_t c = Check32(out.data() + 4, out.size() - 4, Seed(id, cls, flags));
    std::memcpy(out.data(), &c, 4);
}

// The gate for bytes from outside: once it returns true, the readers below may follow counts and
// lengths unchecked. `guid` and `entries` are filled along the way, so their contents count only
// when the result is true; both refer to positions in the body and hold only as long as it does.
bool ValidateBody(NeoID id, NeoClassID cls, uint16_t flags, const uint8_t* p, std::size_t n,
                  const uint8_t** guid, std::vector<BodyEntry>* entries, bool* directoryForm) {
    if (guid) *guid = nullptr;
    if (entries) entries->clear();
    if (n < 8 || n > 0x7FFFFFF0u) return false;
    // The check is seeded with ID, class and flags, so a sound body filed under another record is
    // refused as well, barring a chance match.
    if (Get32(p) != Check32(p + 4, n - 4, Seed(id, cls, flags))) return false;
    uint32_t count = Get32(p + 4);
    // The directory's offsets are 16 bits: at most 4,096 fixed values of up
    // to 16 bytes. Its encoder writes the header's three spare bytes as zero.
    bool form = entries && count <= 4096;
    // The count comes from the body itself, so memory is set aside only after it was capped at
    // 4,096.
    if (form) entries->reserve(count);
    std::size_t pos = 8;
    uint64_t prevTag = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // pos never passes n, so the subtraction cannot wrap; the test on len below keeps it that
        // way for the next round.
        if (n - pos < 12) return false;
        uint32_t tag = Get32(p + pos);
        uint8_t type = p[pos + 4];
        uint32_t len = Get32(p + pos + 8);
        if (form && (p[pos + 5] | p[pos + 6] | p[pos + 7])) form = false;
        pos += 12;
        // Strictly ascending tags rule out duplicates and let FindPacked stop early. The test on i
        // allows the first tag to be 0.
        if (i > 0 && tag <= prevTag) return false;
        prevTag = tag;
        int fixed = FixedSize(type);
        if (fixed < 0 || (fixed > 0 && len != static_cast<uint32_t>(fixed))) return false;
        if (len > n - pos) return false;
        if (guid && tag == kNeoOwnGuidTag && type == kNeoGuidDataType) *guid = p + pos;
        if (form) entries->push_back({tag, type, static_cast<uint32_t>(pos), len});
        pos += len;
    }
    if (directoryForm) *directoryForm = form;
    // Bytes left over after the last value make the body invalid too.
    return pos == n;
}

// Walks the headers of an already validated body. The data returned points into that body and is
// not copied.
bool FindPacked(const uint8_t* p, std::size_t n, NeoTag tag, uint8_t& type, const uint8_t*& data,
                uint32_t& len) {
    uint32_t count = Get32(p + 4);
    std::size_t pos = 8;
    for (uint32_t i = 0; i < count && pos + 12 <= n; ++i) {
        uint32_t t = Get32(p + pos);
        uint32_t l = Get32(p + pos + 8);
        if (t == tag) {
            type = p[pos + 4];
            data = p + pos + 12;
            len = l;
            return true;
        }
        if (t > tag) return false;  // tags are ascending
        pos += 12 + l;
    }
    return false;
}

// For validated bodies only: the copy into `fixed` relies on len being the type's exact size.
// `owner` is the record that later changes to its blobs are reported to.
void DecodeBody(const uint8_t* p, std::size_t n, CNeoPersistBase* owner,
                std::vector<CNeoPersistBase::Slot>& out) {
    (void)n;
    uint32_t count = Get32(p + 4);
    out.clear();
    out.reserve(count);
    std::size_t pos = 8;
    for (uint32_t i = 0; i < count; ++i) {
        CNeoPersistBase::Slot s;
        s.tag = Get32(p + pos);
        s.type = p[pos + 4];
        uint32_t len = Get32(p + pos + 8);
        pos += 12;
        s.held = true;
        if (FixedSize(s.type) > 0) {
            std::memcpy(s.fixed, p + pos, len);
        } else {
            // Only plain blobs report to the record; text gets no owner. The bytes are then put in
            // directly, because createBlob would announce a change while the record is merely
            // being read.
            s.blob.reset(new ENeoBlob(s.type == kNeoBlobDataType ? owner : nullptr));
            NeoBlobAccess::Bytes(*s.blob).assign(p + pos, p + pos + len);
        }
        pos += len;
        out.push_back(std::move(s));
    }
}

// ---- directory form -------------------------------------------------------------

namespace {
// Covers tags and types in order, not lengths or offsets, since only those decide whether two
// records can share a directory. It merely picks a list, and SameMembers settles real equality.
uint64_t MembersHash(const std::vector<BodyEntry>& m) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ m.size();
    for (auto& e : m) {
        h = (h ^ ((uint64_t{e.tag} << 8) | e.type)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    return h;
}

bool SameMembers(const CNeoPersistBase::Directory& d, const std::vector<BodyEntry>& m) {
    if (d.count != m.size()) return false;
    const auto* e = d.entries();
    for (std::size_t i = 0; i < m.size(); ++i)
        if (e[i].tag != m[i].tag || e[i].type != m[i].type) return false;
    return true;
}
}  // namespace

// Pending references are added before the cache gives up its own; otherwise a directory could be
// freed while records still point to it.
DirectoryCache::~DirectoryCache() {
    flush();
    for (auto& [hash, list] : fByHash)
        for (auto* d : list) d->unrefer();
}

CNeoPersistBase::Directory* DirectoryCache::get(const std::vector<BodyEntry>& members) {
    // Rows of one class mostly follow each other.
    if (fLast && SameMembers(*fLast, members)) return fLast;
    uint64_t h = MembersHash(members);
    auto& list = fByHash[h];
    for (auto* d : list)
        if (SameMembers(*d, members)) return fLast = d;
    // Reserved before the directory exists, so that the later push_back cannot throw and leak it.
    list.reserve(list.size() + 1);
    auto* d = CNeoPersistBase::Directory::Make(static_cast<uint32_t>(members.size()));
    d->hash = h;
    auto* e = d->entries();
    for (std::size_t i = 0; i < members.size(); ++i) {
        int fixed = FixedSize(members[i].type);
        e[i].tag = members[i].tag;
        e[i].type = members[i].type;
        if (fixed > 0) {
            e[i].size = static_cast<uint8_t>(fixed);
            // A fixed value stores its byte offset, a variable one its ordinal among the variable
            // values. For a 4-byte number, a text and a GUID, `at` becomes 0, 0 and 4, with
            // fixedBytes 20 and varCount 1. The limit of 4,096 members keeps offsets at or below
            // 4095 * 16 = 65520, within 16 bits.
            e[i].at = static_cast<uint16_t>(d->fixedBytes);
            d->fixedBytes += static_cast<uint32_t>(fixed);
        } else {
            e[i].size = 0;
            e[i].at = static_cast<uint16_t>(d->varCount++);
        }
    }
    // The cache's own reference, dropped in its destructor.
    d->reference();
    list.push_back(d);
    return fLast = d;
}

// Adds the references collected for one directory in a single atomic step. It must run before any
// record holding one of them is released, or the count would reach zero too early.
void DirectoryCache::flush() noexcept {
    if (fPendingFor && fPending) fPendingFor->refs.fetch_add(fPending, std::memory_order_relaxed);
    fPending = 0;
}

// Returns 0 when a body of n bytes cannot have these members. With one 4-byte number and one text
// the fixed part is 8 + 24 + 4 = 36, so a 42-byte body leaves 6 bytes of text.
std::size_t MatchingBlockSize(const CNeoPersistBase::Directory& d, std::size_t n) noexcept {
    std::size_t fixedPart = 8 + 12 * std::size_t{d.count} + d.fixedBytes;
    if (n < fixedPart || n > 0x7FFFFFF0u) return 0;
    return d.blockSize(n - fixedPart);
}

// Checks and copies in one pass. Call it only when MatchingBlockSize gave a nonzero size for the
// same directory and n, with a block of that size; the subtraction below depends on it. On false
// the block may be partly filled and must be dropped.
bool FillMatching(const CNeoPersistBase::Directory& d, NeoID id, NeoClassID cls, uint16_t flags,
                  const uint8_t* p, std::size_t n, uint8_t* block, const uint8_t** guid) noexcept {
    using Entry = CNeoPersistBase::Directory::Entry;
    static_assert(sizeof(Entry) == 8 && offsetof(Entry, type) == 4,
                  "an entry's first five bytes are a body header's tag and type");
    *guid = nullptr;
    // What MatchingBlockSize left for the variable values. Each variable
    // value is held to what is left, so every header and fixed value read
    // below lies inside the body, and the body ends where the last value
    // does exactly when nothing is left.
    std::size_t varLeft = n - 8 - 12 * std::size_t{d.count} - d.fixedBytes;
    if (Get32(p + 4) != d.count) return false;
    if (Get32(p) != Check32(p + 4, n - 4, Seed(id, cls, flags))) return false;
    std::memcpy(block, p, 4);
    uint8_t* ends = block + 4 + d.fixedBytes;
    uint8_t* var = ends + 4 * std::size_t{d.varCount};
    uint32_t end = 0;
    const uint8_t* h = p + 8;
    const Entry* e = d.entries();
    // The directory's tags ascend strictly and its types are ones the kit
    // holds: a body matching it entry by entry passes every check of
    // ValidateBody, and ValidateBody would give it this directory.
    for (uint32_t i = 0; i < d.count; ++i) {
        // Tag, type and three zero bytes, against the entry's tag and type.
        uint64_t head, want;
        std::memcpy(&head, h, 8);
        // The mask keeps the entry's tag and type and clears its size and place, so the comparison
        // also demands that the header's three spare bytes are zero.
        std::memcpy(&want, &e[i], 8);
        uint32_t len = Get32(h + 8);
        if (head != (want & 0xFFFFFFFFFFull)) return false;
        const uint8_t* value = h + 12;
        uint8_t* to = block + 4 + e[i].at;
        // Sizes known to the compiler: a copy of a few bytes, not a call.
        switch (e[i].size) {
        case 4:
            if (len != 4) return false;
            std::memcpy(to, value, 4);
            break;
        case 8:
            if (len != 8) return false;
            std::memcpy(to, value, 8);
            break;
        case 16:
            if (len != 16) return false;
            std::memcpy(to, value, 16);
            if (e[i].tag == kNeoOwnGuidTag && e[i].type == kNeoGuidDataType) *guid = value;
            break;
        default:
            if (len > varLeft) return false;
            if (len) std::memcpy(var + end, value, len);
            varLeft -= len;
            end += len;
            // Ends are running totals, not lengths: texts of 6 and 10 bytes store 6 and 16.
            std::memcpy(ends + 4 * std::size_t{e[i].at}, &end, 4);
        }
        h = value + len;
    }
    if (varLeft != 0) {
        *guid = nullptr;
        return false;
    }
    return true;
}

// Needs members from a successful ValidateBody and the directory made for them, as entry i is
// paired with member i unchecked. The block is laid out as the check, the fixed values, one 4-byte
// end per variable value, then the variable bytes in order.
void FillBlock(const CNeoPersistBase::Directory& d, const uint8_t* body,
               const std::vector<BodyEntry>& members, uint8_t* block) {
    std::memcpy(block, body, 4);
    uint8_t* ends = block + 4 + d.fixedBytes;
    uint8_t* var = ends + 4 * std::size_t{d.varCount};
    uint32_t end = 0;
    const auto* e = d.entries();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const uint8_t* value = body + members[i].offset;
        uint8_t* to = block + 4 + e[i].at;
        // Sizes known to the compiler: a copy of a few bytes, not a call.
        if (e[i].size == 4) {
            std::memcpy(to, value, 4);
        } else if (e[i].size == 16) {
            std::memcpy(to, value, 16);
        } else if (e[i].size == 8) {
            std::memcpy(to, value, 8);
        } else {
            if (members[i].len) std::memcpy(var + end, value, members[i].len);
            end += members[i].len;
            std::memcpy(ends + 4 * std::size_t{e[i].at}, &end, 4);
        }
    }
}

// The stored check is copied, not computed again. That holds because the body comes out byte for
// byte as it was, with the same order, zero spare bytes and values, and it stays valid only under
// the same ID, class and flags.
void EncodeBlock(const CNeoPersistBase::Directory& d, const uint8_t* block, std::size_t blockLen,
                 std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(blockLen + 4 + 8 * std::size_t{d.count});
    out.insert(out.end(), block, block + 4);
    Put32(out, d.count);
    const auto* e = d.entries();
    for (uint32_t i = 0; i < d.count; ++i) {
        uint8_t type;
        const uint8_t* data;
        uint32_t len;
        d.find(block, e[i].tag, type, data, len);
        Put32(out, e[i].tag);
        out.push_back(e[i].type);
        out.insert(out.end(), 3, 0);
        Put32(out, len);
        out.insert(out.end(), data, data + len);
    }
}

void DecodeBlock(const CNeoPersistBase::Directory& d, const uint8_t* block,
                 CNeoPersistBase* owner, std::vector<CNeoPersistBase::Slot>& out) {
    out.clear();
    out.reserve(d.count);
    const auto* e = d.entries();
    for (uint32_t i = 0; i < d.count; ++i) {
        CNeoPersistBase::Slot s;
        s.tag = e[i].tag;
        s.type = e[i].type;
        s.held = true;
        uint8_t type;
        const uint8_t* data;
        uint32_t len;
        d.find(block, e[i].tag, type, data, len);
        if (e[i].size) {
            std::memcpy(s.fixed, data, len);
        } else {
            s.blob.reset(new ENeoBlob(s.type == kNeoBlobDataType ? owner : nullptr));
            NeoBlobAccess::Bytes(*s.blob).assign(data, data + len);
        }
        out.push_back(std::move(s));
    }
}

}  // namespace neokit

// Header and entries share one allocation, the entries following the header. The caller must fill
// all of them before the directory is used.
CNeoPersistBase::Directory* CNeoPersistBase::Directory::Make(uint32_t count) {
    void* mem = ::operator new(sizeof(Directory) + std::size_t{count} * sizeof(Entry));
    auto* d = ::new (mem) Directory;
    d->count = count;
    return d;
}

// The data returned points into the block and lives as long as it does. The block must have been
// filled for this very directory, since nothing in it is checked here.
bool CNeoPersistBase::Directory::find(const uint8_t* block, NeoTag tag, uint8_t& type,
                                      const uint8_t*& data, uint32_t& len) const noexcept {
    if (count == 0) return false;
    // The last entry whose tag is not above `tag`, without a branch per step:
    // the entries stay in cache, a mispredicted step would cost more.
    const Entry* e = entries();
    // With tags 10 to 50 in tens and 30 wanted, the first step moves to 30, and the next two see
    // 40 and stay. The search may also end on a neighbour or on the first entry, hence the
    // comparison after it.
    for (std::size_t n = count; n > 1;) {
        std::size_t half = n / 2;
        e = e[half].tag <= tag ? e + half : e;
        n -= half;
    }
    if (e->tag != tag) return false;
    type = e->type;
    if (e->size) {
        data = block + 4 + e->at;
        len = e->size;
        return true;
    }
    const uint8_t* ends = block + 4 + fixedBytes;
    uint32_t start = 0, end;
    // A variable value starts where the one before it ends, and the first starts at 0. With ends 6
    // and 16, the second value starts at 6 and is 10 bytes long.
    if (e->at) std::memcpy(&start, ends + 4 * std::size_t{e->at - 1u}, 4);
    std::memcpy(&end, ends + 4 * std::size_t{e->at}, 4);
    data = ends + 4 * std::size_t{varCount} + start;
    len = end - start;
    return true;
}

// Gives tests the check a body should carry, skipping the first four bytes where it is stored.
// Fewer than four bytes give 0.
uint32_t neokit_test::BodyCheck(const uint8_t* body, std::size_t n, NeoID id, NeoClassID cls,
                                uint16_t flags) {
    return n < 4 ? 0 : neokit::Check32(body + 4, n - 4, neokit::Seed(id, cls, flags));
}
