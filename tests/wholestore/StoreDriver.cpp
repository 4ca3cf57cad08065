// vls_store_driver: the store as an outside program uses it, for the
// whole-store crash tests. It links nothing of the store: it loads the
// module (libvlsin.so) by absolute path and knows it through include/vls
// only; its schema and experts are the real plug-ins its registrar file
// (VLS_ROOT's system directory) names. The scripted experts of scripted.out
// get their behaviour from this process through the experts' control
// library.
//
//   vls_store_driver prepare SCENARIO   lays the scenario's first state
//   vls_store_driver run SCENARIO       its unit of work, in the measured
//                                       window (FileOps.h: the crash and
//                                       power-loss settings); prints
//                                       "window ops N syncs S"
//   vls_store_driver dump               every stored object, one line each,
//                                       sorted: class, GUID, each attribute
//   vls_store_driver start              a start-up alone, in the measured
//                                       window (what the root holds decides
//                                       which: creation, upgrade, restore...);
//                                       prints "window ops N syncs S"
//   vls_store_driver loop               client commits without end; reports
//                                       "k syncs" on VLS_REPORT_FD after
//                                       each commit k returned (the syncs
//                                       of its Commit call)
// VLS_HALT_AFTER_FIRST=1 ends "run" right after its first commit returned.
// Exit codes: 0 done, 1 a step failed (a line on stderr), 2 bad arguments.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileOps.h"
#include "WholeStoreSchema.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vls/vlsQuery.h"
#include "vlsExpertControl.h"

namespace {

namespace ctl = vls_expert_ctl;
using namespace vls_wholestore;

// The sample schema, as its plug-ins define it.
// The core dictionary's root class, from which every stored class derives.
VLS_DEFINE_GUID(kConfiguredClass, "11CE020D-6A45-421B-BFDE-C49207960CD6");
VLS_DEFINE_GUID(kDeviceClass, "5A3D1E10-7C21-4B9E-8F30-6A1B2C3D4E10");
constexpr vlsAttributeID kName = 0xB8C07101;
constexpr vlsAttributeID kSetpoint = 0x5AC07102;
constexpr vlsAttributeID kClassIdentifier = 0xE0C10003;

struct Failure {
    std::string step;
    HRESULT code;
};

void Check(HRESULT hr, const std::string& step) {
    if (FAILED(hr)) throw Failure{step, hr};
}

template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T** out() {
        reset();
        return &p;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    T* operator->() const { return p; }
};

// The module's functions, found on its own handle.
struct Module {
    HRESULT (*getConfiguration)(vlsStartupOptions*, IvlsConfiguration**) = nullptr;
    void (*freeString)(void*) = nullptr;
};
Module g_Module;

void LoadModule() {
    void* h = dlopen(VLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw Failure{std::string("dlopen: ") + dlerror(), E_FAIL};
    g_Module.getConfiguration =
        reinterpret_cast<decltype(g_Module.getConfiguration)>(dlsym(h, "vlsinGetConfiguration2"));
    g_Module.freeString =
        reinterpret_cast<decltype(g_Module.freeString)>(dlsym(h, "vlsFreeString"));
    if (!g_Module.getConfiguration || !g_Module.freeString) throw Failure{"dlsym", E_FAIL};
}

std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Only ASCII travels through the tests' labels; anything else is escaped.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (const WCHAR* p = text; p && *p; ++p) {
        if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
            out += static_cast<char>(*p);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(*p));
            out += esc;
        }
    }
    return out;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

IvlsConfiguration* Open() {
    WCHAR clientName[] = u"wholestore";
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID;
    options.optionWord = VLS_OPTION_GROUP_COMMITS;
    options.clientName = clientName;
    IvlsConfiguration* configuration = nullptr;
    const HRESULT hr = g_Module.getConfiguration(&options, &configuration);
    if ((options.flags & VLS_STARTUP_URL_VALID) && options.url) g_Module.freeString(options.url);
    Check(hr, "vlsinGetConfiguration2");
    if (!configuration) throw Failure{"vlsinGetConfiguration2", E_FAIL};
    return configuration;
}

// The client transaction around a caller's commits.
class Transaction {
public:
    explicit Transaction(IvlsConfiguration* c) {
        Check(c->QueryInterface(IID_IvlsSynchronizedConfiguration, m_Sync.outVoid()),
              "IvlsSynchronizedConfiguration");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        BOOL can = FALSE;
        for (;;) {
            Check(m_Sync->CanClientTransact(&can), "CanClientTransact");
            if (can || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!can) throw Failure{"CanClientTransact", E_FAIL};
    }
    ~Transaction() {
        if (m_Open) m_Sync->ClientTransactionComplete();
    }
    void Complete() {
        m_Open = false;
        Check(m_Sync->ClientTransactionComplete(), "ClientTransactionComplete");
    }

private:
    Ref<IvlsSynchronizedConfiguration> m_Sync;
    bool m_Open = true;
};

// One stored object as the dump sees it.
struct Seen {
    GUID id{};
    GUID cls{};
    std::string label;  // Label, or the sample device's Name
    std::string line;
};

std::string ValueText(IvlsObject* o, IvlsClass* cls, vlsAttributeID a) {
    vlsAttributeType type = vlsUnspecifiedType;
    if (cls) {
        Ref<IvlsMetaAttribute> meta;
        if (SUCCEEDED(cls->GetMetaAttribute(a, meta.out())) && meta.p)
            static_cast<void>(meta->GetType(&type));
    }
    char buf[64];
    switch (type) {
    case vlsI32Type: {
        LONG v = 0;
        if (FAILED(o->GetI32(a, &v))) return "?";
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
        return buf;
    }
    case vlsU32Type: {
        ULONG v = 0;
        if (FAILED(o->GetU32(a, &v))) return "?";
        std::snprintf(buf, sizeof buf, "%uu", static_cast<unsigned>(v));
        return buf;
    }
    case vlsF64Type: {
        double v = 0;
        if (FAILED(o->GetF64(a, &v))) return "?";
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return buf;
    }
    case vlsStringType: {
        WCHAR* s = nullptr;
        if (FAILED(o->GetString(a, &s))) return "?";
        std::string text = "\"" + Narrow(s) + "\"";
        g_Module.freeString(s);
        return text;
    }
    case vlsGuidType: {
        GUID g{};
        if (FAILED(o->GetGuid(a, &g))) return "?";
        return GuidText(g);
    }
    default: std::snprintf(buf, sizeof buf, "type %u", static_cast<unsigned>(type)); return buf;
    }
}

// Every stored object (all derive from the root class), sorted by GUID.
std::vector<Seen> Scan(IvlsConfiguration* c) {
    Ref<IvlsQuery> query;
    Check(c->CreateObjectQuery(kConfiguredClass, TRUE, vlsQueryAnd, query.out()),
          "CreateObjectQuery");
    Ref<IvlsFastStorage> fast;
    Check(c->QueryInterface(IID_IvlsFastStorage, fast.outVoid()), "IvlsFastStorage");
    Ref<IvlsEnumObject> objects;
    Check(fast->EnumObjects(query.p, objects.out()), "EnumObjects");
    if (!objects.p) throw Failure{"EnumObjects", E_FAIL};
    std::vector<Seen> out;
    for (;;) {
        IvlsObject* batch[16] = {};
        ULONG fetched = 0;
        const HRESULT hr = objects->Next(16, batch, &fetched);
        Check(hr, "IvlsEnumObject::Next");
        for (ULONG i = 0; i < fetched; ++i) {
            Ref<IvlsObject> o;
            o.p = batch[i];
            if (!o.p) continue;
            Seen s;
            Check(o->GetID(&s.id), "GetID");
            static_cast<void>(o->GetGuid(kClassIdentifier, &s.cls));
            Ref<IvlsClass> cls;
            static_cast<void>(o->GetClass(cls.out()));
            Ref<IvlsEnumAttributeID> ids;
            Check(o->EnumAttributes(ids.out()), "EnumAttributes");
            std::vector<vlsAttributeID> attributes;
            for (;;) {
                vlsAttributeID a[16];
                ULONG n = 0;
                const HRESULT h = ids->Next(16, a, &n);
                Check(h, "IvlsEnumAttributeID::Next");
                attributes.insert(attributes.end(), a, a + n);
                if (h != S_OK || n == 0) break;
            }
            std::sort(attributes.begin(), attributes.end());
            s.line = GuidText(s.cls) + " " + GuidText(s.id);
            for (vlsAttributeID a : attributes) {
                char tag[16];
                std::snprintf(tag, sizeof tag, " %08X=", a);
                const std::string v = ValueText(o.p, cls.p, a);
                s.line += tag + v;
                if ((a == kLabel || a == kName) && v.size() >= 2)
                    s.label = v.substr(1, v.size() - 2);
            }
            out.push_back(std::move(s));
        }
        if (hr != S_OK || fetched == 0) break;
    }
    std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.id < b.id; });
    return out;
}

std::map<std::string, GUID> ByLabel(IvlsConfiguration* c) {
    std::map<std::string, GUID> m;
    for (const Seen& s : Scan(c))
        if (!s.label.empty()) m[s.label] = s.id;
    return m;
}

GUID Create(IvlsConfiguration* c, const GUID& cls, const std::string& label, LONG value) {
    Ref<IvlsObject> o;
    Check(c->CreateInstance(cls, TRUE, o.out()), "CreateInstance " + label);
    if (!o.p) throw Failure{"CreateInstance " + label, E_FAIL};
    GUID id{};
    Check(o->GetID(&id), "GetID");
    const std::u16string text = Wide(label);
    if (cls == kDeviceClass) {
        Check(o->SetString(kName, text.c_str()), "SetString " + label);
        Check(o->SetI32(kSetpoint, value), "SetI32 " + label);
    } else {
        Check(o->SetString(kLabel, text.c_str()), "SetString " + label);
        Check(o->SetI32(kValue, value), "SetI32 " + label);
    }
    return id;
}

void SetValue(IvlsConfiguration* c, const GUID& id, vlsAttributeID a, LONG value) {
    Ref<IvlsObject> o;
    Check(c->GetObject(id, o.out()), "GetObject");
    Check(o->SetI32(a, value), "SetI32");
}

void SetText(IvlsConfiguration* c, const GUID& id, vlsAttributeID a, const std::string& text) {
    Ref<IvlsObject> o;
    Check(c->GetObject(id, o.out()), "GetObject");
    const std::u16string w = Wide(text);
    Check(o->SetString(a, w.c_str()), "SetString");
}

void Remove(IvlsConfiguration* c, const GUID& id) {
    Check(c->RemoveObject(id, nullptr), "RemoveObject");
}

// ---- the scripted experts ----
// The configuration each expert component was given.
std::map<GUID, IvlsConfiguration*> g_ExpertConfiguration;

void RecordConfigurations() {
    for (const GUID& e : {kExpertX, kExpertY, kExpertZ}) {
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [e](const ctl::Call& call) {
            g_ExpertConfiguration[e] = static_cast<IvlsConfiguration*>(call.configuration);
            return S_OK;
        };
        ctl::Set(e, "InitializeForConfiguration", a);
    }
}

// The expert's batched update runs `step` on its first call only.
void OnFirstUpdate(const GUID& expert, std::function<HRESULT(IvlsConfiguration*)> step) {
    auto done = std::make_shared<bool>(false);
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [expert, step, done](const ctl::Call&) -> HRESULT {
        if (*done) return S_OK;
        *done = true;
        IvlsConfiguration* c = g_ExpertConfiguration[expert];
        if (!c) return E_POINTER;
        try {
            return step(c);
        } catch (const Failure& f) {
            return f.code;
        }
    };
    ctl::Set(expert, "UpdateResources", a);
}

// ---- scenarios ----
// The syncs of the last Commit call alone.
uint64_t g_CommitSyncs = 0;

void CommitInTransaction(IvlsConfiguration* c, Transaction& t) {
    const uint64_t before = fileops::Window().syncs;
    Check(c->Commit(0, nullptr), "Commit");
    g_CommitSyncs = fileops::Window().syncs - before;
    t.Complete();
}

// The first state of the scenarios over stored objects.
void PrepareObjects(IvlsConfiguration* c) {
    Transaction t(c);
    Create(c, kClassX, "x1", 1);
    Create(c, kClassX, "x2", 2);
    Create(c, kClassX, "x3", 3);
    Create(c, kClassY, "y1", 11);
    Create(c, kClassY, "y2", 12);
    Create(c, kClassZ, "z1", 21);
    Create(c, kDeviceClass, "d1", 5);
    Create(c, kDeviceClass, "d2", 6);
    CommitInTransaction(c, t);
}

bool EmptyScenario(const std::string& s) { return s == "first" || s == "uncommitted"; }

// The kill loop starts on a store without objects whose device class is
// already stored: what it tests is the commits, not the class's first use.
void PrepareLoop(IvlsConfiguration* c) {
    GUID id{};
    {
        Transaction t(c);
        id = Create(c, kDeviceClass, "n0", 0);
        CommitInTransaction(c, t);
    }
    Transaction t(c);
    Remove(c, id);
    CommitInTransaction(c, t);
}

void Report(const char* what) {
    const fileops::Counts n = fileops::Window();
    std::printf("%s ops %llu syncs %llu\n", what, static_cast<unsigned long long>(n.ops),
                static_cast<unsigned long long>(n.syncs));
    std::fflush(stdout);
}

int RunScenario(IvlsConfiguration* c, const std::string& s) {
    std::map<std::string, GUID> id = ByLabel(c);
    auto need = [&](const char* label) {
        auto it = id.find(label);
        if (it == id.end()) throw Failure{std::string("no object ") + label, E_FAIL};
        return it->second;
    };
    const bool halt = getenv("VLS_HALT_AFTER_FIRST") && getenv("VLS_HALT_AFTER_FIRST")[0] == '1';
    if (s == "mixed") {
        Transaction t(c);
        fileops::StartWindow();
        SetValue(c, need("x1"), kValue, 100);
        SetText(c, need("y2"), kLabel, "y2 changed");
        Create(c, kClassX, "x4", 4);
        Remove(c, need("x2"));
        Remove(c, need("y1"));
        CommitInTransaction(c, t);
    } else if (s == "update") {
        // Adds and updates without removals or expert writes: one durable
        // commit of the storage, the control case of the tables.
        Transaction t(c);
        fileops::StartWindow();
        SetValue(c, need("x1"), kValue, 100);
        SetText(c, need("y2"), kLabel, "y2 changed");
        Create(c, kClassX, "x4", 4);
        CommitInTransaction(c, t);
    } else if (s == "cascade") {
        // X is told of the caller's change and writes y1; Y is told of that
        // and writes x2; X's second call changes nothing.
        const GUID y1 = need("y1"), x2 = need("x2");
        OnFirstUpdate(kExpertX, [y1](IvlsConfiguration* e) {
            SetValue(e, y1, kValue, 111);
            return S_OK;
        });
        OnFirstUpdate(kExpertY, [x2](IvlsConfiguration* e) {
            SetValue(e, x2, kValue, 122);
            return S_OK;
        });
        Transaction t(c);
        fileops::StartWindow();
        SetValue(c, need("x1"), kValue, 101);
        Remove(c, need("x3"));
        CommitInTransaction(c, t);
    } else if (s == "round2fail") {
        // Round 1: X writes y1 and z1. Round 2: Y and Z are told; whichever
        // comes first writes x2, the other fails. The commit must fail and
        // leave nothing of itself.
        const GUID y1 = need("y1"), z1 = need("z1"), x2 = need("x2");
        OnFirstUpdate(kExpertX, [y1, z1](IvlsConfiguration* e) {
            SetValue(e, y1, kValue, 111);
            SetValue(e, z1, kValue, 121);
            return S_OK;
        });
        auto turn = std::make_shared<int>(0);
        for (const GUID& expert : {kExpertY, kExpertZ})
            OnFirstUpdate(expert, [turn, x2](IvlsConfiguration* e) -> HRESULT {
                if ((*turn)++ == 0) {
                    SetValue(e, x2, kValue, 777);
                    return S_OK;
                }
                return E_ACCESSDENIED;
            });
        Transaction t(c);
        fileops::StartWindow();
        SetValue(c, need("x1"), kValue, 101);
        const HRESULT hr = c->Commit(0, nullptr);
        fileops::EndWindow();
        std::printf("commit 0x%08X\n", static_cast<unsigned>(hr));
        if (*turn != 2) std::printf("round 2 ran %d experts\n", *turn);
        t.Complete();
    } else if (s == "first") {
        Transaction t(c);
        fileops::StartWindow();
        Create(c, kClassX, "n1", 1);
        Create(c, kClassY, "n2", 2);
        Create(c, kClassZ, "n3", 3);
        CommitInTransaction(c, t);
    } else if (s == "client2") {
        Transaction t(c);
        fileops::StartWindow();
        SetValue(c, need("x1"), kValue, 100);
        Create(c, kClassX, "x5", 5);
        Remove(c, need("x2"));
        Check(c->Commit(0, nullptr), "Commit 1");
        if (halt) _exit(0);
        SetValue(c, need("x1"), kValue, 200);
        Create(c, kClassY, "y3", 13);
        Remove(c, need("x3"));
        Check(c->Commit(0, nullptr), "Commit 2");
        t.Complete();
    } else if (s == "uncommitted") {
        fileops::StartWindow();
        Create(c, kClassX, "u1", 1);
        Create(c, kClassY, "u2", 2);
        Create(c, kClassZ, "u3", 3);
        fileops::EndWindow();
        Report("window");
        _exit(0);
    } else if (s == "sample") {
        // A client commit of the sample schema: the expert derives the new
        // device's limit in a cascade round of its own.
        Transaction t(c);
        fileops::StartWindow();
        Create(c, kDeviceClass, "d3", 7);
        SetValue(c, need("d1"), kSetpoint, 50);
        Remove(c, need("d2"));
        CommitInTransaction(c, t);
        std::printf("commit syncs %llu\n", static_cast<unsigned long long>(g_CommitSyncs));
    } else {
        return 2;
    }
    fileops::EndWindow();
    Report("window");
    return 0;
}

// ---- the kill loop ----
// Commit k adds device k (Name "n<k>", Setpoint k), renames device k-1 to
// "u<k-1>" and removes device k-3: after commit k the store holds devices
// max(1, k-2)..k.
[[noreturn]] void Loop(IvlsConfiguration* c) {
    const char* fdText = getenv("VLS_REPORT_FD");
    const int fd = fdText ? std::atoi(fdText) : 1;
    std::map<LONG, GUID> device;
    for (const Seen& s : Scan(c)) {
        if (s.cls != kDeviceClass) continue;
        LONG setpoint = 0;
        Check(c->GetObjectI32Value(s.id, kSetpoint, &setpoint), "GetObjectI32Value");
        device[setpoint] = s.id;
    }
    LONG k = device.empty() ? 0 : device.rbegin()->first;
    auto report = [fd](LONG n, unsigned long long syncs) {
        char line[64];
        const int len = std::snprintf(line, sizeof line, "%d %llu\n", static_cast<int>(n), syncs);
        if (::write(fd, line, size_t(len)) != len) _exit(1);
    };
    report(k, 0);
    for (;;) {
        ++k;
        Transaction t(c);
        fileops::StartWindow();
        device[k] = Create(c, kDeviceClass, "n" + std::to_string(k), k);
        if (device.count(k - 1)) SetText(c, device[k - 1], kName, "u" + std::to_string(k - 1));
        if (device.count(k - 3)) {
            Remove(c, device[k - 3]);
            device.erase(k - 3);
        }
        CommitInTransaction(c, t);
        fileops::EndWindow();
        report(k, g_CommitSyncs);
    }
}

int Main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string phase = argv[1];
    const std::string scenario = argc > 2 ? argv[2] : "";
    LoadModule();
    RecordConfigurations();
    Ref<IvlsConfiguration> c;
    if (phase == "start") fileops::StartWindow();
    c.p = Open();
    if (phase == "start") {
        fileops::EndWindow();
        Report("window");
        return 0;
    }
    if (phase == "prepare") {
        if (scenario == "loop")
            PrepareLoop(c.p);
        else if (!EmptyScenario(scenario))
            PrepareObjects(c.p);
        return 0;
    }
    if (phase == "run") return RunScenario(c.p, scenario);
    if (phase == "dump") {
        for (const Seen& s : Scan(c.p)) std::printf("%s\n", s.line.c_str());
        return 0;
    }
    if (phase == "loop") Loop(c.p);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fileops::Init();
    try {
        return Main(argc, argv);
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "driver failed: %s: 0x%08X\n", f.step.c_str(),
                     static_cast<unsigned>(f.code));
        _exit(1);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "driver failed: %s\n", e.what());
        _exit(1);
    }
}
