// A randomized run of several clients against a shadow model, through the
// module only. Threads, each an in-process client, take the transaction
// lock and make random creates, writes of every value kind (references to
// live and removed objects included) through wrappers new and old, and
// removals, some inside client transactions; then commit or revert. The
// model takes in only what committed. Every read inside a transaction is
// checked against the model with the transaction's own changes; after a
// revert the objects touched read as committed; the observer's deliveries,
// replayed, give the model's set of objects, one delivery per commit; at the
// end every object is compared in the process and, after a reopen, in a new
// process.
//
// The gtest process never loads the module: it starts this program again in
// two roles (VLS_SHADOW_ROLE "work" and "reopen"), which print every
// difference and exit 1 on any.
//
// VLS_SHADOW_SEED fixes the seed (printed either way); VLS_SHADOW_SECONDS
// sets the work's length (default 6 s, bounded for CI).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleClient.h"
#include "vls/vlsIds.h"
#include "vls/vlsObservers.h"

namespace module_test {
namespace {

// The answer ResolvedRef gives for a reference whose target was removed. Actual prints it as
// "ref=gone;", the same text Expected builds when the stored GUID is not among the live ones.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80040303);
constexpr HRESULT kUnset = static_cast<HRESULT>(0x80040305);
// The thread index becomes one character of the client's name (u'0' + index), so the names run
// from "shadow0" to "shadow3"; more than ten threads would need another scheme.
constexpr int kThreads = 4;


// One object as the model holds it: every attribute as text, references
// by their targets' GUIDs as stored.
struct Obj {
    // Keyed by the names ReadValues uses. The comparison is plain string equality, so a write in
    // Work must store exactly the text ReadValues would print for the same value.
    std::map<std::string, std::string> values;
    // Kept apart from ref because a reference written as null reads "none" while one never written
    // reads "unset"; GUID_NULL alone could not tell the two.
    bool refHeld = false;      // false: never written (the read answers "unset")
    GUID ref = GUID_NULL;      // GUID_NULL: no reference
    // Order and duplicates count: the number of entries and the sequence of live ones both go into
    // the compared text.
    std::vector<GUID> refs;    // as stored, removed targets included
};
using Model = std::map<GUID, Obj>;

// Two digits per byte in memory order; the four-byte buffer holds them and the terminator. Zero
// bytes give an empty string, which is how an empty array reads.
std::string Hex(const void* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<const uint8_t*>(p)[i]);
        s += b;
    }
    return s;
}

// A null pointer reads as an empty string, and anything beyond ASCII becomes '?'. Work writes
// ASCII letters only, so none of its texts lose anything here.
std::string Narrow(const WCHAR* w) {
    std::string s;
    for (; w && *w; ++w) s += static_cast<char>(*w < 128 ? *w : '?');
    return s;
}

// The scalar and array attributes read as text ("!" and the code when the
// read fails).
std::map<std::string, std::string> ReadValues(IvlsObject* o) {
    // Work also calls this on a newly created object to fill the model, so an attribute nobody
    // wrote is expected to keep its first answer, a failed read ("!") included.
    std::map<std::string, std::string> v;
    char buf[64];
    LONG i = 0;
    HRESULT hr = o->GetI32(device::I32(), &i);
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(i));
    v["i32"] = FAILED(hr) ? "!" : buf;
    ULONG u = 0;
    hr = o->GetU32(device::U32(), &u);
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(u));
    v["u32"] = FAILED(hr) ? "!" : buf;
    double f = 0;
    hr = o->GetF64(device::F64(), &f);
    // Seventeen significant digits tell any two different doubles apart, so equal text means an
    // equal value.
    std::snprintf(buf, sizeof buf, "%.17g", f);
    v["f64"] = FAILED(hr) ? "!" : buf;
    WCHAR* text = nullptr;
    hr = o->GetString(device::Text(), &text);
    v["text"] = FAILED(hr) ? "!" : Narrow(text);
    FreeText(text);
    GUID g = GUID_NULL;
    hr = o->GetGuid(device::Guid(), &g);
    v["guid"] = FAILED(hr) ? "!" : GuidText(g);
    Ref<IvlsBlob> blob;
    hr = o->GetBlob(device::Blob(), blob.out());
    std::string bytes = "!";
    if (SUCCEEDED(hr) && blob) {
        BYTE data[64] = {};
        ULONG n = 0;
        // At most 64 bytes are shown, whatever length comes back; Work writes no more than 8, so
        // its blobs are compared whole.
        if (SUCCEEDED(blob->GetBytes(sizeof data, data, &n))) bytes = Hex(data, std::min<ULONG>(n, sizeof data));
    }
    v["blob"] = bytes;
    LONG ints[16] = {};
    ULONG n = 0;
    hr = o->GetI32Array(device::I32s(), 16, ints, &n);
    // The count is capped at the buffer's 16 entries before it is turned into bytes, four per
    // LONG: two entries give 8 bytes, so 16 digits.
    v["i32s"] = FAILED(hr) ? "!" : Hex(ints, std::min<ULONG>(n, 16) * 4);
    WCHAR* texts[8] = {};
    n = 0;
    hr = o->GetStringArray(device::Texts(), 8, texts, &n);
    std::string joined = FAILED(hr) ? "!" : "";
    // The array owns no storage for the strings, so each one is freed once copied. The "|" after
    // every entry keeps an array with one empty string ("|") apart from an empty array ("").
    for (ULONG k = 0; k < n && k < 8; ++k) {
        joined += Narrow(texts[k]) + "|";
        FreeText(texts[k]);
    }
    v["texts"] = joined;
    return v;
}

// What a reader of `o` should meet, given which objects live.
std::string Expected(const Obj& o, const std::set<GUID>& live) {
    // Must stay in step with Actual, piece by piece. The values come out in the map's key order on
    // both sides, so the order of writing does not matter.
    std::ostringstream s;
    for (const auto& [k, v] : o.values) s << k << '=' << v << ';';
    if (!o.refHeld)
        s << "ref=unset;";
    else if (o.ref == GUID_NULL)
        s << "ref=none;";
    else if (live.count(o.ref))
        s << "ref=" << GuidText(o.ref) << ';';
    else
        s << "ref=gone;";
    // The count takes in removed targets, the list that follows does not. With refs {A, B} and B
    // removed the text is "refs=2:" and then A alone.
    s << "refs=" << o.refs.size() << ':';
    for (const GUID& g : o.refs)
        if (live.count(g)) s << GuidText(g) << ',';
    return s.str();
}

std::string Actual(IvlsObject* o) {
    std::ostringstream s;
    for (const auto& [k, v] : ReadValues(o)) s << k << '=' << v << ';';
    GUID target = GUID_NULL;
    // The codes are matched exactly. One that fits no known state is printed after "ref=!", which
    // Expected never produces, so it shows up as a difference instead of passing for another
    // state.
    const HRESULT hr = ResolvedRef(o, device::Ref(), &target);
    if (hr == S_FALSE)
        s << "ref=none;";
    else if (hr == S_OK)
        s << "ref=" << GuidText(target) << ';';
    else if (hr == kNotFound)
        s << "ref=gone;";
    else if (hr == kUnset)
        s << "ref=unset;";
    else
        s << "ref=!" << std::hex << hr << std::dec << ';';
    // With no buffer and a capacity of zero the call gives just the stored count. Together with
    // the resolved list below it shows whether entries for removed targets were kept.
    ULONG stored = 0;
    o->GetReferenceArray(device::Refs(), 0, nullptr, &stored);
    s << "refs=" << stored << ':';
    for (const GUID& g : ResolvedRefs(o, device::Refs())) s << GuidText(g) << ',';
    return s.str();
}

// A reference's expected text depends on which objects exist, so this set has to come from the
// same state of the model as the objects compared with it.
std::set<GUID> LiveOf(const Model& m) {
    std::set<GUID> live;
    for (const auto& e : m) live.insert(e.first);
    return live;
}

// The whole store as text, one line per object, through the client.
std::map<GUID, std::string> DumpStore(IvlsConfiguration* c) {
    std::map<GUID, std::string> out;
    for (const GUID& id : StoredDevices(c)) {
        Ref<IvlsObject> o;
        if (FAILED(c->GetObject(id, o.out())) || !o) {
            // The object stays in the dump with a text no model line equals, so Compare reports it
            // as different rather than as missing.
            out[id] = "unreadable";
            continue;
        }
        out[id] = Actual(o.get());
    }
    return out;
}

std::map<GUID, std::string> Expect(const Model& m) {
    std::map<GUID, std::string> out;
    const std::set<GUID> live = LiveOf(m);
    for (const auto& [id, o] : m) out[id] = Expected(o, live);
    return out;
}

// Returns the number of differing objects and prints each. The first loop finds missing and
// changed ones; the second needs to look only for ids the model lacks.
int Compare(const std::map<GUID, std::string>& expected, const std::map<GUID, std::string>& actual,
            const char* where) {
    int differences = 0;
    for (const auto& [id, line] : expected) {
        auto it = actual.find(id);
        if (it == actual.end()) {
            std::fprintf(stderr, "%s: %s missing\n", where, GuidText(id).c_str());
            ++differences;
        } else if (it->second != line) {
            std::fprintf(stderr, "%s: %s\n  model  %s\n  stored %s\n", where, GuidText(id).c_str(), line.c_str(),
                         it->second.c_str());
            ++differences;
        }
    }
    for (const auto& [id, line] : actual)
        if (!expected.count(id)) {
            std::fprintf(stderr, "%s: %s stored, not in the model\n", where, GuidText(id).c_str());
            ++differences;
        }
    return differences;
}

void WriteLines(const std::string& path, const std::map<GUID, std::string>& lines) {
    // One object per line: GUID, a space, then the text. ReadLines splits at the first space, so
    // the GUID's text must hold none, and the values must hold no line break.
    std::ofstream f(path);
    for (const auto& [id, line] : lines) f << GuidText(id) << ' ' << line << '\n';
}

// The observer: every delivery's added and removed objects.
class Watcher final : public IvlsStorageObserver {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Only the two interfaces the class implements are answered. Success hands the caller a
        // reference of its own, hence the AddRef below.
        if (iid != IID_IUnknown && iid != IID_IvlsStorageObserver) return E_NOINTERFACE;
        *out = static_cast<IvlsStorageObserver*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The result of the atomic decrement is kept in a local: once the count is given up
        // another holder may delete the object, so refs_ must not be read again.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT BeginChange(ULONG) override {
        std::lock_guard<std::mutex> g(m_);
        // Only the outermost bracket starts a delivery. Begin, Begin, End, End takes the depth
        // through 1, 2, 1, 0 and yields a single entry.
        if (depth_++ == 0) current_ = {};
        return S_OK;
    }
    HRESULT EndChange(ULONG) override {
        std::lock_guard<std::mutex> g(m_);
        // An EndChange without a matching BeginChange is ignored, and the depth never goes below
        // zero.
        if (depth_ > 0 && --depth_ == 0) deliveries_.push_back(current_);
        return S_OK;
    }
    HRESULT ObjectAdded(IvlsStorage*, IvlsObject* o) override {
        std::lock_guard<std::mutex> g(m_);
        current_.added.insert(IdOf(o));
        return S_OK;
    }
    HRESULT ObjectRemoved(IvlsStorage*, vlsID id, ULONG) override {
        std::lock_guard<std::mutex> g(m_);
        current_.removed.insert(id);
        return S_OK;
    }
    // Writes are not recorded. A commit that only wrote values is expected as a delivery with both
    // sets empty, so it still counts as one.
    HRESULT ObjectModified(IvlsStorage*, IvlsObject*, ULONG, const vlsAttributeID*) override { return S_OK; }

    struct Delivery {
        std::set<GUID> added, removed;
        bool operator==(const Delivery& o) const { return added == o.added && removed == o.removed; }
    };
    // Hands out a copy made under the mutex, so RunWork can poll and compare while callbacks may
    // still be adding entries.
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> g(m_);
        return deliveries_;
    }

private:
    // Starts at one, the creator's reference, which RunWork gives back at its end.
    std::atomic<ULONG> refs_{1};
    std::mutex m_;
    int depth_ = 0;
    Delivery current_;
    std::vector<Delivery> deliveries_;
};

struct Shared {
    std::mutex mutex;  // the model and the commit log; taken under the transaction lock
    Model model;
    // Appended while both locks are held, so the position here is the commit's place in the order,
    // which RunWork matches index by index with the deliveries.
    std::vector<Watcher::Delivery> commits;  // what each commit added and removed, in order
    // Atomic because Report is also called without the mutex, when a thread fails to set up its
    // client.
    std::atomic<int> differences{0};
    std::atomic<long> transactions{0}, reverts{0};
};

// Counts and prints but does not stop the run: the thread goes on, and RunWork turns the total
// into the exit code.
void Report(Shared& shared, const std::string& what) {
    ++shared.differences;
    std::fprintf(stderr, "difference: %s\n", what.c_str());
}

// One thread's client at work until `until`.
void Work(Module& module, Shared& shared, int index, uint64_t seed, std::chrono::steady_clock::time_point until) {
    // Each thread draws from its own generator, for example seed + 15838 for index 2. The seed
    // repeats these draws, not the order in which the threads get the lock.
    std::mt19937_64 rng(seed + static_cast<uint64_t>(index) * 7919);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    const std::u16string name = u"shadow" + std::u16string(1, static_cast<char16_t>(u'0' + index));
    Ref<IvlsConfiguration> client = module.NewClient(name.c_str());
    if (!client) return Report(shared, "no client");
    Ref<IvlsTransactionLockCfg> lock;
    Ref<IvlsSynchronizedConfiguration> sync;
    client->QueryInterface(IID_IvlsTransactionLockCfg, lock.outVoid());
    client->QueryInterface(IID_IvlsSynchronizedConfiguration, sync.outVoid());
    if (!lock || !sync) return Report(shared, "no lock faces");
    // Wrappers are dropped here when this thread's own commit removes the object or its revert
    // undoes the creation. One whose object another thread removed may stay, but it is not used:
    // ids are looked up only while they are in the live set.
    std::map<GUID, Ref<IvlsObject>> kept;  // wrappers of earlier transactions
    GUID owner = GUID_NULL;
    // Names this thread as holder of the transaction lock; the same value goes to the release at
    // the end of the loop.
    owner.Data1 = 0x5AD00000u + static_cast<uint32_t>(index);

    while (std::chrono::steady_clock::now() < until) {
        // The client transaction encloses the lock: opened before it is taken, completed after it
        // is released, and only if it was really opened.
        bool transaction = false;
        if (chance(30)) {
            BOOL can = FALSE;
            transaction = SUCCEEDED(sync->CanClientTransact(&can)) && can;
        }
        // Lock first, mutex second, in every thread. From here to the commit or revert the store's
        // committed state and shared.model must agree; the guard lasts to the end of the loop
        // body.
        lock->GetTransactionLock(owner);
        std::lock_guard<std::mutex> g(shared.mutex);
        // A working copy that takes every change at once. It replaces the shared model only after
        // a successful commit and is simply dropped on a revert.
        Model view = shared.model;
        // touched holds what was written or removed, for the checks below; created holds this
        // transaction's own objects, which are kept from removal and lose their wrappers on a
        // revert.
        std::set<GUID> live = LiveOf(view), touched, created;
        Watcher::Delivery made;
        // Gets a wrapper in a randomly chosen way: a kept one, an enumerator's, or a new lookup.
        // It may come back empty, which callers must handle.
        auto wrapper = [&](const GUID& id) -> Ref<IvlsObject> {
            Ref<IvlsObject> o;
            auto it = kept.find(id);
            if (it != kept.end() && chance(60)) {
                // The map's entry and the returned Ref each release once, so the second one needs
                // a reference of its own.
                it->second->AddRef();
                return Ref<IvlsObject>(it->second.get());
            }
            if (chance(5)) {  // through an enumerator
                Ref<IvlsFastStorage> fast;
                if (SUCCEEDED(client->QueryInterface(IID_IvlsFastStorage, fast.outVoid())) && fast) {
                    Ref<IvlsEnumObject> all;
                    if (SUCCEEDED(fast->EnumObjects(nullptr, all.out())) && all) {
                        for (;;) {
                            IvlsObject* next = nullptr;
                            ULONG got = 0;
                            if (all->Next(1, &next, &got) != S_OK || got == 0) break;
                            if (IdOf(next) == id) {
                                o = Ref<IvlsObject>(next);
                                break;
                            }
                            // Each object passed over is released here; the matching one leaves
                            // the loop with its reference handed to o. If the walk finds nothing,
                            // o stays empty and GetObject is tried.
                            next->Release();
                        }
                    }
                }
            }
            if (!o && FAILED(client->GetObject(id, o.out()))) o.reset();
            // Looked-up and enumerated wrappers are kept for later
            // transactions too, not only the created ones.
            if (o && !kept.count(id) && chance(30)) {
                o->AddRef();
                kept[id] = Ref<IvlsObject>(o.get());
            }
            return o;
        };
        // The set must not be empty, since its size is the divisor. Callers check first, or run in
        // the branch reached only with live objects.
        auto pick = [&](const std::set<GUID>& from) {
            auto it = from.begin();
            std::advance(it, static_cast<long>(rng() % from.size()));
            return *it;
        };
        bool changed = false;
        const int ops = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < ops; ++k) {
            // 0 to 14 creates, 15 to 24 removes, the rest writes. With nothing alive a creation is
            // forced, as the other two need an object to work on.
            const int what = static_cast<int>(rng() % 100);
            if (what < 15 || live.empty()) {
                Ref<IvlsObject> o;
                HRESULT hr = client->CreateInstance(device::kClass, TRUE, o.out());
                if (FAILED(hr) || !o) {
                    Report(shared, "CreateInstance failed");
                    continue;
                }
                const GUID id = IdOf(o.get());
                Obj fresh;
                // The starting values are read from the object itself, so no defaults are assumed.
                // The references are different: the model claims at once that they are unset and
                // empty.
                fresh.values = ReadValues(o.get());
                view[id] = fresh;
                live.insert(id);
                created.insert(id);
                made.added.insert(id);
                kept[id] = std::move(o);
                changed = true;
            } else if (what < 25) {
                // A removal of an object this transaction did not add.
                std::set<GUID> old;
                // Removing an object added in the same transaction answers S_FALSE, while this
                // branch expects S_OK and a removal in the delivery, so such objects are left out.
                for (const GUID& id : live)
                    if (!created.count(id)) old.insert(id);
                if (old.empty()) continue;
                const GUID id = pick(old);
                const HRESULT hr = client->RemoveObject(id, nullptr);
                if (hr != S_OK) Report(shared, "RemoveObject answered " + std::to_string(hr));
                // Objects that refer to this one are left alone in the model: they keep its GUID,
                // and Expected shows it as gone because it has left the live set.
                view.erase(id);
                live.erase(id);
                made.removed.insert(id);
                // The check inside the transaction skips it as no longer live; after a revert it
                // must be found again and read as before.
                touched.insert(id);
                changed = true;
            } else {
                const GUID id = pick(live);
                Ref<IvlsObject> o = wrapper(id);
                if (!o) {
                    Report(shared, "no wrapper for " + GuidText(id));
                    continue;
                }
                // Stays valid through the switch, since no case adds to or erases from view.
                Obj& m = view[id];
                touched.insert(id);
                HRESULT hr = S_OK;
                char buf[64];
                switch (rng() % 10) {
                case 0: {
                    const LONG v = static_cast<LONG>(rng() % 2000) - 1000;
                    hr = o->SetI32(device::I32(), v);
                    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
                    m.values["i32"] = buf;
                    break;
                }
                case 1: {
                    const ULONG v = static_cast<ULONG>(rng() % 100000);
                    hr = o->SetU32(device::U32(), v);
                    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v));
                    m.values["u32"] = buf;
                    break;
                }
                case 2: {
                    // Multiples of 1/64 are exact in binary, so no rounding comes in before the
                    // store sees the value.
                    const double v = static_cast<double>(rng() % 100000) / 64.0;
                    hr = o->SetF64(device::F64(), v);
                    std::snprintf(buf, sizeof buf, "%.17g", v);
                    m.values["f64"] = buf;
                    break;
                }
                case 3: {
                    std::u16string t = u"t" + std::u16string(1 + rng() % 5, static_cast<char16_t>(u'a' + rng() % 26));
                    hr = o->SetString(device::Text(), t.c_str());
                    m.values["text"] = Narrow(t.c_str());
                    break;
                }
                case 4: {
                    GUID v = GUID_NULL;
                    v.Data1 = static_cast<uint32_t>(rng());
                    v.Data2 = static_cast<uint16_t>(rng());
                    hr = o->SetGuid(device::Guid(), v);
                    m.values["guid"] = GuidText(v);
                    break;
                }
                case 5: {
                    BYTE data[8];
                    const ULONG n = 1 + static_cast<ULONG>(rng() % 8);
                    for (ULONG b = 0; b < n; ++b) data[b] = static_cast<BYTE>(rng());
                    Ref<IvlsBlob> blob;
                    // The bytes are written through the blob object the attribute hands out, not
                    // by a setter on the object itself.
                    hr = o->GetBlob(device::Blob(), blob.out());
                    if (SUCCEEDED(hr) && blob) hr = blob->SetBytes(n, data);
                    m.values["blob"] = Hex(data, n);
                    break;
                }
                case 6: {
                    LONG ints[4];
                    // Zero is a case of its own: it writes an empty array, and the model then
                    // expects a successful read with no digits, not "!".
                    const ULONG n = static_cast<ULONG>(rng() % 5);
                    for (ULONG b = 0; b < n; ++b) ints[b] = static_cast<LONG>(rng() % 1000);
                    hr = o->SetI32Array(device::I32s(), n, ints);
                    m.values["i32s"] = Hex(ints, n * 4);
                    break;
                }
                case 7: {
                    std::u16string a = u"x" + std::u16string(1, static_cast<char16_t>(u'a' + rng() % 26));
                    std::u16string b = u"y" + std::u16string(1, static_cast<char16_t>(u'a' + rng() % 26));
                    WCHAR* texts[2] = {a.data(), b.data()};
                    const ULONG n = static_cast<ULONG>(rng() % 3);
                    hr = o->SetStringArray(device::Texts(), n, texts);
                    std::string joined;
                    for (ULONG t = 0; t < n; ++t) joined += Narrow(texts[t]) + "|";
                    m.values["texts"] = joined;
                    break;
                }
                case 8: {
                    // A live target, or none; a target without a wrapper writes nothing.
                    if (chance(20)) {
                        hr = o->SetReference(device::Ref(), nullptr);
                        // Set even for a null target: from now on the reference must read "none",
                        // no longer "unset".
                        m.refHeld = true;
                        m.ref = GUID_NULL;
                        break;
                    }
                    // The object itself may be drawn, so references to self occur as well.
                    const GUID t = pick(live);
                    Ref<IvlsObject> target = wrapper(t);
                    // Goes on to the next operation and so skips the result check and the changed
                    // flag; neither the object nor the model was altered.
                    if (!target) continue;
                    hr = o->SetReference(device::Ref(), target.get());
                    m.refHeld = true;
                    m.ref = t;
                    break;
                }
                default: {
                    // Keeps the wrappers alive until the call below, because raw holds bare
                    // pointers. The same target may be drawn twice, and both entries are then
                    // expected back.
                    std::vector<Ref<IvlsObject>> targets;
                    std::vector<IvlsObject*> raw;
                    std::vector<GUID> ids;
                    const size_t n = rng() % 4;
                    for (size_t t = 0; t < n && !live.empty(); ++t) {
                        const GUID tid = pick(live);
                        Ref<IvlsObject> target = wrapper(tid);
                        // Leaves out just this target. raw and ids grow together, so the model
                        // records exactly the entries passed, in their order.
                        if (!target) continue;
                        raw.push_back(target.get());
                        ids.push_back(tid);
                        targets.push_back(std::move(target));
                    }
                    hr = o->SetReferenceArray(device::Refs(), static_cast<ULONG>(raw.size()), raw.data());
                    m.refs = ids;
                    break;
                }
                }
                // Any answer but S_OK counts, S_FALSE included. The model has taken the value by
                // now, so the check below may report the same object again.
                if (hr != S_OK) Report(shared, "a write answered " + std::to_string(hr));
                changed = true;
            }
        }
        // Inside the transaction: everything touched reads as the view says.
        for (const GUID& id : touched) {
            if (!live.count(id)) continue;
            // Possibly another wrapper than the one written through, so a pending change has to be
            // visible whichever way the object is reached.
            Ref<IvlsObject> o = wrapper(id);
            if (!o) continue;
            const std::string want = Expected(view[id], live), got = Actual(o.get());
            if (want != got) Report(shared, "in the transaction " + GuidText(id) + "\n  model  " + want + "\n  stored " + got);
        }
        ++shared.transactions;
        // A transaction that changed nothing has nothing to deliver: reverted.
        if (changed && chance(60)) {
            const HRESULT hr = client->Commit(0, nullptr);
            if (hr != S_OK) {
                Report(shared, "Commit answered " + std::to_string(hr));
            } else {
                // Model and log move together, and only on success, so a failed commit leaves the
                // last committed state as the expected one.
                shared.model = view;
                shared.commits.push_back(made);
                for (const GUID& id : made.removed) kept.erase(id);
            }
        } else {
            ++shared.reverts;
            const HRESULT hr = client->Revert();
            if (hr != S_OK) Report(shared, "Revert answered " + std::to_string(hr));
            // The revert takes these objects away, so their wrappers must not serve a later
            // transaction.
            for (const GUID& id : created) kept.erase(id);
            const std::set<GUID> committedLive = LiveOf(shared.model);
            for (const GUID& id : touched) {
                auto it = shared.model.find(id);
                // The object was created in this transaction and written to, so there is no
                // committed state to compare it with.
                if (it == shared.model.end()) continue;
                Ref<IvlsObject> o;
                if (FAILED(client->GetObject(id, o.out())) || !o) {
                    Report(shared, "after a revert " + GuidText(id) + " is gone");
                    continue;
                }
                const std::string want = Expected(it->second, committedLive), got = Actual(o.get());
                if (want != got)
                    Report(shared, "after a revert " + GuidText(id) + "\n  model  " + want + "\n  stored " + got);
            }
        }
        // Released only after the reads that follow a revert, so no other client can commit
        // between the revert and its check.
        lock->ReleaseTransactionLock(owner);
        if (transaction) sync->ClientTransactionComplete();
    }
}

}  // namespace

// Returns 0 when all agreed, 1 on any difference and 2 when the setup failed; the parent accepts
// only 0.
int RunWork(const std::string& dir, uint64_t seed, int seconds) {
    ScratchSystem system(dir);
    Module module;
    if (!module.ok()) return 2;
    Shared shared;
    Watcher* watcher = new Watcher;
    Ref<IvlsConfiguration> watching = module.NewClient(u"shadowwatch");
    // Registered before the first thread starts, so the first commit already has its delivery.
    if (!watching || FAILED(watching->AddObserver(0, GUID_NULL, watcher))) return 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(Work, std::ref(module), std::ref(shared), i, seed, until);
        // Once all threads are joined the model and the commit log no longer change, and the code
        // below reads them without the mutex.
        for (auto& t : threads) t.join();
    }
    Ref<IvlsConfiguration> reader = module.NewClient(u"shadowcheck");
    if (!reader) return 2;
    const auto expected = Expect(shared.model);
    int differences = shared.differences + Compare(expected, DumpStore(reader.get()), "in the process");
    // The observer's deliveries: one per commit, each what its commit did.
    std::vector<Watcher::Delivery> got;
    // Deliveries may still be on their way when the threads end, so this waits up to 1000 times 10
    // ms, about ten seconds, and leaves early once there are enough.
    for (int wait = 0; wait < 1000; ++wait) {
        got = watcher->Deliveries();
        if (got.size() >= shared.commits.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got.size() != shared.commits.size()) {
        std::fprintf(stderr, "%zu deliveries for %zu commits\n", got.size(), shared.commits.size());
        ++differences;
    }
    // Compared by position up to the shorter list, so one delivery lost in the middle can make the
    // later ones differ too.
    for (size_t i = 0; i < got.size() && i < shared.commits.size(); ++i)
        if (!(got[i] == shared.commits[i])) {
            std::fprintf(stderr, "delivery %zu differs from its commit\n", i);
            ++differences;
        }
    watching->RemoveObserver(watcher);
    // Gives back the creator's reference after the unregistering; the pointer must not be used
    // from here on, as this may delete the watcher.
    watcher->Release();
    WriteLines(dir + "/model.txt", expected);
    std::printf("shadow model: %ld transactions, %zu commits, %ld reverts, %zu objects, %d differences\n",
                shared.transactions.load(), shared.commits.size(), shared.reverts.load(), expected.size(),
                differences);
    std::fflush(stdout);
    return differences == 0 ? 0 : 1;
}

int RunReopen(const std::string& dir) {
    ScratchSystem system(dir);
    Module module;
    if (!module.ok()) return 2;
    Ref<IvlsConfiguration> reader = module.NewClient(u"shadowreopen");
    if (!reader) return 2;
    // Compares nothing itself: it dumps what the new process reads, and the test sets that against
    // model.txt.
    WriteLines(dir + "/reopened.txt", DumpStore(reader.get()));
    return 0;
}

namespace {

// The roles run before gtest's main and end the process.
const int kRole = [] {
    const char* role = std::getenv("VLS_SHADOW_ROLE");
    if (!role) return 0;
    const std::string dir = std::getenv("VLS_SHADOW_DIR") ? std::getenv("VLS_SHADOW_DIR") : "";
    // Stays 2 for a role that matches neither name, so a misspelt one fails in the parent.
    int code = 2;
    if (std::string(role) == "work")
        code = RunWork(dir, std::strtoull(std::getenv("VLS_SHADOW_SEED"), nullptr, 10),
                       std::atoi(std::getenv("VLS_SHADOW_SECONDS")));
    else if (std::string(role) == "reopen")
        code = RunReopen(dir);
    // _Exit does not flush the C streams, so the printed differences would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}();

int RunRole(const std::string& role, const std::string& dir, uint64_t seed, int seconds) {
    return RunSelf("VLS_SHADOW_", {"VLS_SHADOW_ROLE=" + role, "VLS_SHADOW_DIR=" + dir,
                                   "VLS_SHADOW_SEED=" + std::to_string(seed),
                                   "VLS_SHADOW_SECONDS=" + std::to_string(seconds)});
}

std::map<std::string, std::string> ReadLines(const std::string& path) {
    std::map<std::string, std::string> lines;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        const size_t space = line.find(' ');
        // Cuts at the first space only, since the rest is compared as a whole; a line without a
        // space is passed over.
        if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
    }
    return lines;
}

TEST(ShadowModel, ClientsAgreeWithTheCommittedModelInTheProcessAndAfterAReopen) {
    (void)kRole;
    uint64_t seed = std::chrono::steady_clock::now().time_since_epoch().count();
    if (const char* s = std::getenv("VLS_SHADOW_SEED")) seed = std::strtoull(s, nullptr, 10);
    int seconds = 6;
    // Text that is no number gives 0 from atoi and is raised to one second, so the work has some
    // time to run.
    if (const char* s = std::getenv("VLS_SHADOW_SECONDS")) seconds = std::max(1, std::atoi(s));
    std::printf("VLS_SHADOW_SEED=%llu VLS_SHADOW_SECONDS=%d\n", static_cast<unsigned long long>(seed), seconds);
    std::fflush(stdout);
    ScratchSystem system;  // removed at the end
    ASSERT_EQ(RunRole("work", system.root(), seed, seconds), 0) << "seed " << seed;
    // Must follow the work's end: it needs the finished store, and only a new process shows what
    // was really written to it.
    ASSERT_EQ(RunRole("reopen", system.root(), seed, seconds), 0);
    const auto model = ReadLines(system.root() + "/model.txt");
    const auto reopened = ReadLines(system.root() + "/reopened.txt");
    // With an empty model the loops below would have little or nothing to compare, and the test
    // could pass without showing anything.
    EXPECT_FALSE(model.empty());
    for (const auto& [id, line] : model) {
        auto it = reopened.find(id);
        EXPECT_TRUE(it != reopened.end()) << id << " missing after the reopen";
        if (it != reopened.end()) {
            EXPECT_EQ(it->second, line) << id << " after the reopen, seed " << seed;
        }
    }
    for (const auto& [id, line] : reopened) EXPECT_TRUE(model.count(id)) << id << " stored, not in the model";
}

}  // namespace
}  // namespace module_test
