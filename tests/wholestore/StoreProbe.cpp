// vls_store_probe: one short use of the store by an outside program, for
// the whole-store tests of shared module files, out of memory and planted
// links. Like the driver it loads libvlsin.so by absolute path and knows the
// store through include/vls only; its registrar file names the core and
// whole-store dictionaries.
//
//   vls_store_probe start LABEL [abandon]
//       opens the store, creates an X object labelled LABEL, commits; with
//       "abandon" the process ends right after the commit without closing
//       anything (the next start finds the journal and recovers)
//   vls_store_probe dump    the labels of the X objects, one a line, sorted
//   vls_store_probe oom STEP N
//       as "start", with the N-th allocation after STEP began failing; STEP
//       is open, createinstance, setstring or commit. N = 0 fails nothing
//       and prints "allocations K", what STEP made.
//
// Exit codes: 0 done, 1 a step answered a failure (a line on stderr with
// its code), 2 bad arguments; never a signal.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "WholeStoreSchema.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vls/vlsQuery.h"

// ---- the allocation seam of this program ----
// The store's operator new calls resolve to these (the program exports
// them). Armed, the N-th allocation of any thread fails: std::bad_alloc, or
// null for the non-throwing forms.
namespace {
std::atomic<size_t> g_FailAt{0};
std::atomic<size_t> g_Seen{0};
std::atomic<bool> g_Counting{false};

bool Failing() noexcept {
    if (!g_Counting.load(std::memory_order_relaxed)) return false;
    const size_t n = g_Seen.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == g_FailAt.load(std::memory_order_relaxed);
}

void* Get(size_t size, size_t align, bool nothrow) {
    if (Failing()) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void* p = nullptr;
    if (align <= alignof(std::max_align_t))
        p = std::malloc(size ? size : 1);
    else if (posix_memalign(&p, align, size ? size : 1) != 0)
        p = nullptr;
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t n) { return Get(n, 0, false); }
void* operator new[](size_t n) { return Get(n, 0, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Get(n, 0, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Get(n, 0, true); }
void* operator new(size_t n, std::align_val_t a) { return Get(n, size_t(a), false); }
void* operator new[](size_t n, std::align_val_t a) { return Get(n, size_t(a), false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Get(n, size_t(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Get(n, size_t(a), true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace vls_wholestore;

VLS_DEFINE_GUID(kConfiguredClass, "11CE020D-6A45-421B-BFDE-C49207960CD6");

struct Failure {
    std::string step;
    HRESULT code;
};

void Check(HRESULT hr, const char* step) {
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

HRESULT (*g_GetConfiguration)(vlsStartupOptions*, IvlsConfiguration**) = nullptr;
void (*g_FreeString)(void*) = nullptr;

// The step the seam arms at, and the allocation that fails there.
std::string g_Step;
size_t g_FailN = 0;

// Arms the seam when `step` is the one asked for; Stop ends the count.
void Begin(const char* step) {
    if (g_Step != step) return;
    g_Seen.store(0);
    g_FailAt.store(g_FailN);
    g_Counting.store(true);
}
void Stop(const char* step) {
    if (g_Step != step || !g_Counting.load()) return;
    g_Counting.store(false);
    if (g_FailN == 0) std::printf("allocations %zu\n", g_Seen.load());
}

IvlsConfiguration* Open() {
    WCHAR clientName[] = u"probe";
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_CLIENT_NAME_VALID;
    options.clientName = clientName;
    IvlsConfiguration* configuration = nullptr;
    Begin("open");
    const HRESULT hr = g_GetConfiguration(&options, &configuration);
    Stop("open");
    if ((options.flags & VLS_STARTUP_URL_VALID) && options.url) g_FreeString(options.url);
    Check(hr, "vlsinGetConfiguration2");
    if (!configuration) throw Failure{"vlsinGetConfiguration2", E_FAIL};
    return configuration;
}

void Start(IvlsConfiguration* c, const std::string& label) {
    // Under the seam the class's module is loaded first, so that the
    // failures drawn are CreateInstance's own, not the module load's.
    if (!g_Step.empty()) {
        Ref<IvlsClass> cls;
        Check(c->GetClass(kClassX, cls.out()), "GetClass");
    }
    Ref<IvlsObject> o;
    Begin("createinstance");
    const HRESULT created = c->CreateInstance(kClassX, TRUE, o.out());
    Stop("createinstance");
    Check(created, "CreateInstance");
    if (!o.p) throw Failure{"CreateInstance", E_FAIL};
    const std::u16string text(label.begin(), label.end());
    Begin("setstring");
    const HRESULT set = o->SetString(kLabel, text.c_str());
    Stop("setstring");
    Check(set, "SetString");
    Check(o->SetI32(kValue, 1), "SetI32");
    o.reset();
    Begin("commit");
    const HRESULT committed = c->Commit(0, nullptr);
    Stop("commit");
    Check(committed, "Commit");
}

std::vector<std::string> Labels(IvlsConfiguration* c) {
    Ref<IvlsQuery> query;
    Check(c->CreateObjectQuery(kConfiguredClass, TRUE, vlsQueryAnd, query.out()),
          "CreateObjectQuery");
    Ref<IvlsFastStorage> fast;
    Check(c->QueryInterface(IID_IvlsFastStorage, fast.outVoid()), "IvlsFastStorage");
    Ref<IvlsEnumObject> objects;
    Check(fast->EnumObjects(query.p, objects.out()), "EnumObjects");
    if (!objects.p) throw Failure{"EnumObjects", E_FAIL};
    std::vector<std::string> out;
    for (;;) {
        IvlsObject* batch[16] = {};
        ULONG fetched = 0;
        const HRESULT hr = objects->Next(16, batch, &fetched);
        Check(hr, "IvlsEnumObject::Next");
        for (ULONG i = 0; i < fetched; ++i) {
            Ref<IvlsObject> o;
            o.p = batch[i];
            WCHAR* s = nullptr;
            if (!o.p || FAILED(o->GetString(kLabel, &s))) continue;
            std::string label;
            for (const WCHAR* q = s; q && *q; ++q) label += *q < 0x80 ? char(*q) : '?';
            g_FreeString(s);
            out.push_back(label);
        }
        if (hr != S_OK || fetched == 0) break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

int Main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string phase = argv[1];
    std::string label = "probe";
    bool abandon = false;
    if (phase == "start") {
        if (argc < 3) return 2;
        label = argv[2];
        abandon = argc > 3 && std::strcmp(argv[3], "abandon") == 0;
    } else if (phase == "oom") {
        if (argc < 4) return 2;
        g_Step = argv[2];
        g_FailN = std::strtoull(argv[3], nullptr, 10);
        label = "oom";
    } else if (phase != "dump") {
        return 2;
    }
    void* h = dlopen(VLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw Failure{std::string("dlopen: ") + dlerror(), E_FAIL};
    g_GetConfiguration =
        reinterpret_cast<decltype(g_GetConfiguration)>(dlsym(h, "vlsinGetConfiguration2"));
    g_FreeString = reinterpret_cast<decltype(g_FreeString)>(dlsym(h, "vlsFreeString"));
    if (!g_GetConfiguration || !g_FreeString) throw Failure{"dlsym", E_FAIL};
    Ref<IvlsConfiguration> c;
    c.p = Open();
    if (phase == "dump") {
        for (const std::string& l : Labels(c.p)) std::printf("%s\n", l.c_str());
        return 0;
    }
    Start(c.p, label);
    if (abandon) {
        std::fflush(stdout);
        _exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const Failure& f) {
        g_Counting.store(false);
        std::fflush(stdout);
        std::fprintf(stderr, "probe failed: %s: 0x%08X\n", f.step.c_str(),
                     static_cast<unsigned>(f.code));
        return 1;
    } catch (const std::exception& e) {
        g_Counting.store(false);
        std::fflush(stdout);
        std::fprintf(stderr, "probe failed: %s\n", e.what());
        return 1;
    }
}
