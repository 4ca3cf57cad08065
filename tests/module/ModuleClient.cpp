/*
 * Prepares a scratch system directory, loads the module into the calling process and reads objects
 * through its interfaces. Making a ScratchSystem writes the registrar and points VLS_ROOT at the
 * new folder; a Module then supplies clients, whose configuration and objects the helpers query.
 * The configuration getter is kept per Module, while the function that frees texts sits in one
 * file-wide pointer, so FreeText does nothing until a Module has loaded. References handed out by
 * the interfaces are released here once their GUIDs are read.
 */
#include "ModuleClient.h"

#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vls/vlsQuery.h"
#include "vls/vlsStartupOptions.h"

extern char** environ;

namespace module_test {

namespace {

void (*g_FreeString)(void*) = nullptr;

// The core dictionary's component and the device dictionary, as the build
// made them.
constexpr char kCoreComponent[] = "{790F6A90-E0D8-11D3-AA15-005004D131EE}";

// `system` must end in a slash, because the file name is appended to it directly.
void WriteRegistrar(const std::string& system) {
    const std::string folder = VLS_DICTIONARY_FIXTURE_DIR;
    std::string text = "[Registrar]\nReadOnly = 0\n\n";
    text += std::string("[Component.") + kCoreComponent + "]\nType = 2\nExpertKind = 0\nName = \"vlsCoreDD\"\n";
    text += "Path = \"" + folder + "/vlsCoreDD.out\"\nSchemaVersion = 1\nState = 0\n\n";
    text += "[Component." + GuidText(device::kDictionary) + "]\nType = 2\nExpertKind = 0\n";
    text += "Name = \"DeviceDD\"\nPath = \"" + folder + "/device3/DeviceDD.out\"\nSchemaVersion = 3\nState = 0\n";
    // The store's lines end in CR LF.
    std::string crlf;
    // Each line feed gains a carriage return in front, so the 12 bytes of the "[Registrar]" line
    // become 13. The text built above must therefore hold bare line feeds only.
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::ofstream out(system + "vls.vlr", std::ios::binary);
    out << crlf;
    if (!out) throw std::runtime_error("cannot write the registrar in " + system);
}

}  // namespace

ScratchSystem::ScratchSystem(bool keep) : remove_(!keep) {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vls-module.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
    root_ = pattern;
    const std::string system = root_ + "/c/qo-rt/system/";
    std::filesystem::create_directories(system);
    WriteRegistrar(system);
    setenv("VLS_ROOT", root_.c_str(), 1);
}

// `remove_` keeps its default of false here, so the folder stays for whoever created it.
ScratchSystem::ScratchSystem(const std::string& root) : root_(root) { setenv("VLS_ROOT", root_.c_str(), 1); }

ScratchSystem::~ScratchSystem() {
    if (!remove_) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

Module::Module() {
    // The handle is never closed, so the function pointers taken from it stay valid until the
    // process ends. If the load fails, both lookups are skipped and ok() answers false.
    void* handle = dlopen(VLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    getConfiguration_ = reinterpret_cast<GetConfiguration2>(dlsym(handle, "vlsinGetConfiguration2"));
    g_FreeString = reinterpret_cast<void (*)(void*)>(dlsym(handle, "vlsFreeString"));
}

void FreeText(void* text) {
    if (text && g_FreeString) g_FreeString(text);
}

Ref<IvlsConfiguration> Module::NewClient(const char16_t* name, HRESULT* answer) {
    // The options take a mutable pointer, so the name is copied; the copy lives until this method
    // returns.
    std::u16string own(name);
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID;
    options.optionWord = VLS_OPTION_GROUP_COMMITS;
    options.clientName = own.data();
    Ref<IvlsConfiguration> configuration;
    const HRESULT hr = getConfiguration_ ? getConfiguration_(&options, configuration.out()) : E_FAIL;
    // The URL flag was not set on the way in, so finding it here means the call filled in a text
    // that this side has to free.
    if ((options.flags & VLS_STARTUP_URL_VALID) && options.url) FreeText(options.url);
    if (answer) *answer = hr;
    if (FAILED(hr)) configuration.reset();
    return configuration;
}

GUID IdOf(IvlsObject* object) {
    GUID id = GUID_NULL;
    if (object) object->GetID(&id);
    return id;
}

std::vector<GUID> ResolvedRefs(IvlsObject* object, uint32_t attribute, HRESULT* answer) {
    std::vector<GUID> ids;
    ULONG stored = 0;
    // The first call passes no buffer and only learns the count; the second fills a buffer of that
    // size. For an empty array the first call's answer is the one reported.
    HRESULT hr = object->GetReferenceArray(attribute, 0, nullptr, &stored);
    if (SUCCEEDED(hr) && stored > 0) {
        std::vector<IvlsObject*> targets(stored, nullptr);
        ULONG got = 0;
        hr = object->GetReferenceArray(attribute, stored, targets.data(), &got);
        // Both limits matter: with 3 slots and a reported count of 5, only 3 are read. A null slot
        // still adds GUID_NULL, which keeps later entries in their positions.
        for (ULONG i = 0; i < got && i < stored; ++i) {
            ids.push_back(IdOf(targets[i]));
            if (targets[i]) targets[i]->Release();
        }
    }
    if (answer) *answer = hr;
    return ids;
}

HRESULT ResolvedRef(IvlsObject* object, uint32_t attribute, GUID* target) {
    *target = GUID_NULL;
    Ref<IvlsObject> found;
    const HRESULT hr = object->GetReference(attribute, found.out());
    if (found) *target = IdOf(found.get());
    return hr;
}

// A failure at any step before the enumeration gives an empty list, which looks the same to the
// caller as a store without devices.
std::vector<GUID> StoredDevices(IvlsConfiguration* configuration) {
    std::vector<GUID> ids;
    Ref<IvlsQuery> query;
    if (FAILED(configuration->CreateObjectQuery(device::kClass, FALSE, vlsQueryAnd, query.out()))) return ids;
    Ref<IvlsFastStorage> fast;
    if (FAILED(configuration->QueryInterface(IID_IvlsFastStorage, fast.outVoid())) || !fast) return ids;
    Ref<IvlsEnumObject> objects;
    if (FAILED(fast->EnumObjects(query.get(), objects.out())) || !objects) return ids;
    for (;;) {
        IvlsObject* batch[32] = {};
        ULONG fetched = 0;
        const HRESULT hr = objects->Next(32, batch, &fetched);
        for (ULONG i = 0; i < fetched && i < 32; ++i) {
            ids.push_back(IdOf(batch[i]));
            if (batch[i]) batch[i]->Release();
        }
        // Tested only after the batch is consumed, so a short last batch still counts: 40 devices
        // come as 32 with S_OK, then 8 with S_FALSE. The zero test stops an enumerator that keeps
        // answering S_OK with nothing.
        if (hr != S_OK || fetched == 0) break;
    }
    return ids;
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters with its braces, 39 bytes with the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

int RunSelf(const std::string& prefix, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // An empty prefix matches every variable, so the child would then get only `extra`.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so nothing may be added to `env` from here
    // until the spawn.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace module_test
