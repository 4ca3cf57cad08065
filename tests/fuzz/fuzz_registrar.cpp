// The registrar over an arbitrary store file: the text becomes "vls.vlr"
// (and the Last folder's copy), then every query runs, and one write must
// keep every component.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsRegistrar.h"

namespace {

// Opens a registrar over the fuzz input, walks its queries and aborts as soon as an answer breaks
// an expected rule. The initializer makes one temporary root for the process and keeps its system
// folder in g_system; each run overwrites the store files there. Opening either succeeds or gives
// the foreign-store code, which ends the run early. Otherwise enumeration collects the component
// ids, and these feed the look-ups by id. ForgetRegistrarStores has to come before both openings,
// so that the files just written are what gets read.
std::string g_system;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    // An empty input skips fwrite, whose data pointer may then be null; opening with "wb" has
    // already made the empty file.
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

void Check(bool ok) {
    if (!ok) std::abort();
}

// Frees the strings a filled record owns, never the record itself, which sits on the caller's
// stack. Which further fields are freed depends on the type, so type must be intact when this
// runs; an object expert has just its name and path freed.
void Free(_vlsComponent2& r) {
    vlsFree(r.name);
    vlsFree(r.path);
    if (r.type == vlsDictionaryComponent) {
        vlsFree(r.entryPointSuffix);
        vlsFree(r.dictionaryText1);
        vlsFree(r.dictionaryText2);
    } else if (r.type == vlsResourceExpertComponent) {
        vlsFree(r.pnpHandlers);
    }
}

// Each successful call gives the caller a reference of its own, to be released apart from r.
template <class I>
I* Face(IvlsRegistrar* r, const IID& iid) {
    void* p = nullptr;
    HRESULT hr = r->QueryInterface(iid, &p);
    Check(hr == S_OK && p != nullptr);
    return static_cast<I*>(p);
}

// All components of every type, checked against GetComponent.
size_t QueryComponents(IvlsRegistrar* r, std::vector<GUID>& ids) {
    size_t total = 0;
    for (vlsComponentType type :
         {vlsDictionaryComponent, vlsObjectExpertComponent, vlsResourceExpertComponent}) {
        IvlsEnumComponents* e = nullptr;
        Check(r->EnumComponents(type, &e) == S_OK && e);
        IvlsEnumComponents* copy = nullptr;
        Check(e->Clone(&copy) == S_OK && copy);
        _vlsComponent2 recs[3];
        ULONG fetched = 0;
        HRESULT hr;
        // Next may hand over a last, partial batch together with a code other than S_OK, so
        // fetched is tested too. Four components come as 3 and then 1; the second batch is still
        // handled, and the break below ends the loop.
        while ((hr = e->Next(3, recs, &fetched)) == S_OK || fetched > 0) {
            for (ULONG i = 0; i < fetched; ++i) {
                Check(recs[i].type == static_cast<uint32_t>(type));
                _vlsComponent2 one;
                // The single look-up fills a second record with its own strings, so both records
                // are freed. The id is copied out before the enumerated one goes.
                Check(r->GetComponent(recs[i].id, &one) == S_OK && one.type == recs[i].type);
                Free(one);
                ids.push_back(recs[i].id);
                Free(recs[i]);
            }
            total += fetched;
            if (hr != S_OK) break;
        }
        // The clone may hold fewer than two components, so the results of Skip and Reset are not
        // checked.
        copy->Skip(2);
        copy->Reset();
        copy->Release();
        e->Release();
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vlsfuzzreg.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the string must be
    // writable.
    if (!mkdtemp(pattern.data())) std::abort();
    setenv("VLS_ROOT", pattern.c_str(), 1);
    // The trailing slash lets each run append file names directly.
    g_system = pattern + "/c/qo-rt/system/";
    std::filesystem::create_directories(g_system + "Last");
    vlscore_test::SetRtLogEcho(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile(g_system + "vls.vlr", data, size);
    WriteFile(g_system + "Last/vls.vlr", data, size);
    vlscore_test::ForgetRegistrarStores();

    IvlsRegistrar* r = nullptr;
    HRESULT hr = vlsGetRegistrar(&r);
    uint32_t journaling = 0, validate = 0, enabled = 0;
    int32_t limit = 0;
    HRESULT settings = vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            &journaling, &validate, &limit, &enabled);
    Check(settings == hr);
    (void)vlsIsDefaultStorage(u"/c/qo-rt/system/config3.vls");
    if (FAILED(hr)) {
        // A refused store must leave r null, so there is nothing to release on this path.
        Check(r == nullptr && hr == VLS_E_FOREIGN);
        return 0;
    }

    std::vector<GUID> ids;
    const size_t components = QueryComponents(r, ids);
    // The null id makes the loop below run even for a store without components.
    ids.push_back(GUID_NULL);
    IvlsDynamicRegistrar* dyn = Face<IvlsDynamicRegistrar>(r, IID_IvlsDynamicRegistrar);
    for (const GUID& id : ids) {
        for (vlsComponentType type : {vlsObjectExpertComponent, vlsResourceExpertComponent}) {
            ULONG count = 0;
            vlsID* bound = nullptr;
            // No bindings means a null array, and a null array means no bindings.
            Check(dyn->GetComponentsForID(type, id, &count, &bound) == S_OK &&
                  (count == 0) == (bound == nullptr));
            vlsFree(bound);
        }
    }
    dyn->Release();

    WCHAR* path = nullptr;
    hr = r->GetConfigurationPath(&path);
    // The read-only code is accepted as well, and the path may be null after it, hence the test
    // before it is used.
    Check(hr == S_OK || hr == VLS_E_FILE_READONLY);
    if (path) (void)vlsIsDefaultStorage(path);
    vlsFree(path);
    IvlsRegistrar2* r2 = Face<IvlsRegistrar2>(r, IID_IvlsRegistrar2);
    ULONG value = 0;
    Check(r2->GetSchemaVersion(&value) == S_OK);
    (void)r2->GetDatabaseCacheSize(&value);

    IvlsDowngradeRegistrar* down = Face<IvlsDowngradeRegistrar>(r, IID_IvlsDowngradeRegistrar);
    ULONG count = 0;
    WCHAR** paths = nullptr;
    if (SUCCEEDED(down->GetPreviousDictionaries(nullptr, &count, &paths))) {
        // Every string is a block of its own, and so is the array that holds them.
        for (ULONG i = 0; i < count; ++i) vlsFree(paths[i]);
        vlsFree(paths);
    }
    down->Release();

    IvlsRegistrar* offline = nullptr;
    if (SUCCEEDED(vlsGetNamedRegistrar2(u"fuzz", &offline, 1))) {
        // The path freed above must not be freed again if this call leaves the pointer alone.
        path = nullptr;
        (void)offline->GetConfigurationPath(&path);
        vlsFree(path);
        offline->Release();
    }

    // A write keeps every component: the next reading lists as many.
    Check(r2->SetSchemaVersion(value + 1 == 0xFFFFFFFFu ? 1 : value + 1) == S_OK);
    r2->Release();
    r->Release();
    vlscore_test::ForgetRegistrarStores();
    Check(vlsGetRegistrar(&r) == S_OK);
    std::vector<GUID> again;
    // The ids are gathered only because the helper asks for a vector; what is compared is the
    // count over all three types.
    Check(QueryComponents(r, again) == components);
    r->Release();
    return 0;
}
