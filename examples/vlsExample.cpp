// The store at work, as a program built apart from it sees it: it loads
// nothing but the module (libvlsin.so) and the core module, and knows the
// store only through the public headers and its own schema (sampleDD.out,
// with the resource expert sampleExpert.out bound to its class).
//
// It asks for the default configuration as an in-process client named
// "example", watches the commits through an observer, adds one device in a
// client transaction and waits until the commit's notifications arrived:
// its own change and, nested in the same delivery, the expert's change that
// followed from it. Then it counts the devices stored. Every run adds one,
// so a second run over the same database counts one more.
//
// Exit code 0 on success; otherwise one line "example failed: <step>:
// 0x<code>" on stderr and exit code 1.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "vls/vlsConfiguration.h"
#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vls/vlsObservers.h"
#include "vls/vlsQuery.h"

namespace {

// The sample schema, as the plug-ins define it.
VLS_DEFINE_GUID(kDeviceClassID, "5A3D1E10-7C21-4B9E-8F30-6A1B2C3D4E10");
VLS_DEFINE_GUID(kExpertID, "5A3D1E20-7C21-4B9E-8F30-6A1B2C3D4E20");
constexpr vlsAttributeID kName = 0xB8C07101;
constexpr vlsAttributeID kSetpoint = 0x5AC07102;
constexpr vlsAttributeID kLimit = 0x5AC07103;
constexpr vlsAttributeID kClassIdentifier = 0xE0C10003;
constexpr char kExpertName[] = "sampleExpert";

constexpr LONG kSetpointValue = 21;
constexpr auto kNotificationWait = std::chrono::seconds(5);

std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// UTF-16 text of the module as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(const WCHAR* text) {
    std::string out;
    for (const WCHAR* p = text; p && *p; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Holds one reference and releases it at the end of the scope.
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

struct Failure {
    const char* step;
    HRESULT code;
};

void Check(HRESULT hr, const char* step) {
    if (FAILED(hr)) throw Failure{step, hr};
}

// Prints every callback, indented by the nesting of the delivered change
// lists, and tells the waiting thread when the expert's change has arrived
// and its delivery has ended. Called on the store's events thread.
class PrintingObserver final : public IvlsStorageObserver3 {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IvlsStorageObserver && iid != IID_IvlsStorageObserver2 &&
            iid != IID_IvlsStorageObserver3)
            return E_NOINTERFACE;
        *out = static_cast<IvlsStorageObserver3*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        std::lock_guard<std::mutex> g(m_Mutex);
        return ++m_Refs;
    }
    ULONG Release() override {
        ULONG n;
        {
            std::lock_guard<std::mutex> g(m_Mutex);
            n = --m_Refs;
        }
        if (n == 0) delete this;
        return n;
    }

    HRESULT BeginChange(ULONG position) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        Print("begin change (observer " + std::to_string(position) + ")");
        ++m_Depth;
        return S_OK;
    }
    HRESULT EndChange(ULONG position) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        if (m_Depth > 0) --m_Depth;
        Print("end change (observer " + std::to_string(position) + ")");
        if (m_Depth == 0 && m_ExpertSeen) {
            m_Done = true;
            m_Changed.notify_all();
        }
        return S_OK;
    }
    HRESULT ObjectAdded(IvlsStorage*, IvlsObject* object) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        GUID id = GUID_NULL, cls = GUID_NULL;
        if (object) {
            object->GetID(&id);
            object->GetGuid(kClassIdentifier, &cls);
        }
        Print("  object added " + GuidText(id) + " of class " + GuidText(cls));
        return S_OK;
    }
    HRESULT ObjectRemoved(IvlsStorage*, vlsID id, ULONG) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        Print("  object removed " + GuidText(id));
        return S_OK;
    }
    HRESULT ObjectModified(IvlsStorage*, IvlsObject* object, ULONG count, const vlsAttributeID* ids) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        GUID id = GUID_NULL;
        if (object) object->GetID(&id);
        std::string line = "  object modified " + GuidText(id) + ", attributes";
        for (ULONG i = 0; ids && i < count; ++i) {
            char hex[16];
            std::snprintf(hex, sizeof hex, " 0x%08X", ids[i]);
            line += hex;
            if (ids[i] == kLimit) {
                m_ExpertSeen = true;
                m_ExpertNested = m_Depth > 1;
            }
        }
        Print(line);
        return S_OK;
    }
    HRESULT ObjectRemoved2(IvlsStorage*, IvlsObject* object) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        GUID id = GUID_NULL;
        if (object) object->GetID(&id);
        Print("  object removed " + GuidText(id));
        return S_OK;
    }
    // The group is the source of the delivered list: the expert's component
    // for the changes it made.
    HRESULT BeginChange3(vlsID group) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        Print("begin group " + GuidText(group) + (group == kExpertID ? std::string(" (") + kExpertName + ")" : ""));
        return S_OK;
    }
    HRESULT EndChange3(vlsID group) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        Print("end group " + GuidText(group));
        return S_OK;
    }

    // True once the delivery holding the expert's change ended; `nested`
    // tells whether that change came inside the caller's.
    bool WaitForExpertChange(std::chrono::steady_clock::duration limit, bool* nested) {
        std::unique_lock<std::mutex> g(m_Mutex);
        const bool done = m_Changed.wait_for(g, limit, [this] { return m_Done; });
        *nested = m_ExpertNested;
        return done;
    }

private:
    ~PrintingObserver() = default;
    void Print(const std::string& what) const {
        std::printf("notify: %s%s\n", std::string(2 * static_cast<size_t>(m_Depth), ' ').c_str(), what.c_str());
        std::fflush(stdout);
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    ULONG m_Refs = 1;
    int m_Depth = 0;
    bool m_ExpertSeen = false;
    bool m_ExpertNested = false;
    bool m_Done = false;
};

// The number of stored objects of the class, through the client's object
// enumerator.
ULONG CountObjects(IvlsConfiguration* configuration, const GUID& cls) {
    Ref<IvlsQuery> query;
    Check(configuration->CreateObjectQuery(cls, FALSE, vlsQueryAnd, query.out()), "CreateObjectQuery");
    Ref<IvlsFastStorage> fast;
    Check(configuration->QueryInterface(IID_IvlsFastStorage, fast.outVoid()), "QueryInterface(IvlsFastStorage)");
    Ref<IvlsEnumObject> objects;
    Check(fast->EnumObjects(query.p, objects.out()), "EnumObjects");
    if (!objects.p) throw Failure{"EnumObjects", E_FAIL};
    ULONG total = 0;
    for (;;) {
        IvlsObject* batch[32] = {};
        ULONG fetched = 0;
        const HRESULT hr = objects->Next(32, batch, &fetched);
        Check(hr, "IvlsEnumObject::Next");
        for (ULONG i = 0; i < fetched; ++i)
            if (batch[i]) batch[i]->Release();
        total += fetched;
        if (hr != S_OK || fetched == 0) break;
    }
    return total;
}

void Run() {
    WCHAR clientName[] = u"example";
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID;
    options.optionWord = VLS_OPTION_GROUP_COMMITS;
    options.clientName = clientName;
    Ref<IvlsConfiguration> configuration;
    const HRESULT got = vlsinGetConfiguration2(&options, configuration.out());
    // The first request writes the database path into the record; it is the
    // caller's to free, also when the request failed.
    if ((options.flags & VLS_STARTUP_URL_VALID) && options.url) {
        if (SUCCEEDED(got)) std::printf("database: %s\n", Utf8(options.url).c_str());
        vlsFreeString(options.url);
        options.url = nullptr;
    }
    Check(got, "vlsinGetConfiguration2");
    if (!configuration.p) throw Failure{"vlsinGetConfiguration2", E_FAIL};

    Ref<PrintingObserver> observer;
    observer.p = new PrintingObserver;
    Check(configuration->AddObserver(0, GUID_NULL, observer.p), "AddObserver");
    struct Unregister {
        IvlsConfiguration* c;
        IvlsStorageObserver* o;
        ~Unregister() { c->RemoveObserver(o); }
    } unregister{configuration.p, observer.p};

    // The client transaction: this client's group may change the store
    // once no other transaction of the group is open.
    Ref<IvlsSynchronizedConfiguration> sync;
    Check(configuration->QueryInterface(IID_IvlsSynchronizedConfiguration, sync.outVoid()),
          "QueryInterface(IvlsSynchronizedConfiguration)");
    BOOL canTransact = FALSE;
    const auto deadline = std::chrono::steady_clock::now() + kNotificationWait;
    for (;;) {
        Check(sync->CanClientTransact(&canTransact), "CanClientTransact");
        if (canTransact || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!canTransact) throw Failure{"CanClientTransact", E_FAIL};
    // Completed on every path once it was opened.
    struct Transaction {
        IvlsSynchronizedConfiguration* s;
        bool open = true;
        HRESULT Complete() {
            open = false;
            return s->ClientTransactionComplete();
        }
        ~Transaction() {
            if (open) s->ClientTransactionComplete();
        }
    } transaction{sync.p};

    GUID id = GUID_NULL;
    {
        Ref<IvlsObject> device;
        Check(configuration->CreateInstance(kDeviceClassID, TRUE, device.out()), "CreateInstance");
        if (!device.p) throw Failure{"CreateInstance", E_FAIL};
        Check(device->GetID(&id), "GetID");
        Check(device->SetString(kName, u"pump"), "SetString(Name)");
        Check(device->SetI32(kSetpoint, kSetpointValue), "SetI32(Setpoint)");
    }
    std::printf("created device %s: Name \"pump\", Setpoint %d\n", GuidText(id).c_str(), static_cast<int>(kSetpointValue));
    std::fflush(stdout);
    Check(configuration->Commit(0, nullptr), "Commit");
    Check(transaction.Complete(), "ClientTransactionComplete");

    bool nested = false;
    if (!observer->WaitForExpertChange(kNotificationWait, &nested))
        throw Failure{"waiting for the notification of the expert's change", E_FAIL};
    std::printf("the expert's change was delivered %s\n", nested ? "nested in the commit's" : "on its own");

    LONG limit = 0;
    Check(configuration->GetObjectI32Value(id, kLimit, &limit), "GetObjectI32Value(Limit)");
    std::printf("Limit of the device, set by %s: %d\n", kExpertName, static_cast<int>(limit));
    std::printf("stored devices: %u\n", static_cast<unsigned>(CountObjects(configuration.p, kDeviceClassID)));
}

}  // namespace

int main() {
    try {
        Run();
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "example failed: %s: 0x%08X\n", f.step, static_cast<unsigned>(f.code));
        return 1;
    } catch (const std::exception&) {
        std::fflush(stdout);
        std::fprintf(stderr, "example failed: out of memory: 0x%08X\n", static_cast<unsigned>(E_OUTOFMEMORY));
        return 1;
    }
    return 0;
}
