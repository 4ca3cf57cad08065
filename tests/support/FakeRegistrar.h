// A registrar double: components and bindings held in memory, each of its
// three interfaces switchable off, counters of the calls the expert manager
// makes. Texts handed out are new vlsAlloc copies, as the real one's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/RefCounted.h"
#include "vls/vlsRegistrar.h"

namespace support {

class FakeRegistrar : public IvlsRegistrar, public IvlsRegistrar2, public IvlsDynamicRegistrar, public RefCounted {
public:
    struct Component {
        vlsComponentType type = vlsResourceExpertComponent;
        GUID id{};
        std::u16string path;   // the library
        std::u16string name;
        uint32_t expertKind = 0;
        uint32_t excluded = 0;      // type 5
        uint32_t singleInstance = 0;           // type 4
        uint32_t attributeNotifications = 0;   // type 4
        uint32_t schemaVersion = 0;            // type 2
    };

    explicit FakeRegistrar(Owner owner = Owner::Test) : RefCounted(owner) {}

    // Replaces a component of the same GUID.
    void Add(const Component& c);
    // Binds a component (by type) to a class or object GUID, in order.
    void Bind(const GUID& target, vlsComponentType type, const GUID& component);

    // Switches.
    bool registrar2 = true;
    bool dynamic = true;
    bool dynamicWithoutInterface = false;  // QI answers S_OK with null
    bool enumWithoutEnumerator = false;    // EnumComponents S_OK with null
    HRESULT enumFailure = S_OK;
    HRESULT getComponentFailure = S_OK;    // every GetComponent fails so
    HRESULT bindingFailure = S_OK;         // every GetComponentsForID fails so

    // Counters.
    int getComponentCalls = 0;
    int bindingCalls = 0;
    int enumCalls = 0;
    std::vector<GUID> bindingQueries;  // the GUIDs GetComponentsForID was asked for

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT GetConfigurationPath(WCHAR** path) override;
    HRESULT SetConfigurationPath(const WCHAR*) override { return S_OK; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT GetComponent(vlsID id, _vlsComponent2* record) override;
    HRESULT EnumComponents(vlsComponentType type, IvlsEnumComponents** e) override;

    HRESULT Registrar2Reserved3() override { return E_NOTIMPL; }
    HRESULT Registrar2Reserved4() override { return E_NOTIMPL; }
    HRESULT Registrar2Reserved5() override { return E_NOTIMPL; }
    HRESULT Registrar2Reserved6() override { return E_NOTIMPL; }
    HRESULT GetSchemaVersion(ULONG*) override { return S_OK; }
    HRESULT SetSchemaVersion(ULONG) override { return S_OK; }
    HRESULT GetDatabaseCacheSize(ULONG*) override { return E_FAIL; }

    HRESULT GetComponentsForID(vlsComponentType type, vlsID id, ULONG* count, vlsID** ids) override;

    // Fills a record as GetComponent does (texts are new copies).
    static void Fill(const Component& c, _vlsComponent2* record);

private:
    std::vector<Component> components_;
    std::map<GUID, std::vector<std::pair<vlsComponentType, GUID>>> bindings_;
};

}  // namespace support
