/*
 * Answers registrar queries from components and bindings that a test puts in with Add and Bind.
 * GetComponent, EnumComponents and GetComponentsForID each count the call first, then check their
 * arguments, then the failure switch, and only then search the stored data. Records come from
 * Fill, both in GetComponent and in the enumerator that EnumComponents hands out.
 */
#include "support/FakeRegistrar.h"

#include <cstring>

#include "vls/vlsCore.h"
#include "vls/vlsIds.h"

namespace support {
namespace {

// The size includes the terminating zero, so an empty string still yields a block and null means
// only that the allocation failed.
WCHAR* Copy(const std::u16string& s) {
    auto* p = static_cast<WCHAR*>(vlsAlloc(static_cast<uint32_t>((s.size() + 1) * sizeof(WCHAR))));
    if (!p) return nullptr;
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

// Walks its own copy of the matching components, so a later Add does not change a running
// enumeration.
class Enumerator : public IvlsEnumComponents, public RefCounted {
public:
    explicit Enumerator(std::vector<FakeRegistrar::Component> items) : items_(std::move(items)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IvlsEnumComponents) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IvlsEnumComponents*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT Next(ULONG count, _vlsComponent2* records, ULONG* fetched) override {
        if (!records) return E_POINTER;
        ULONG n = 0;
        for (; n < count && pos_ < items_.size(); ++n, ++pos_) FakeRegistrar::Fill(items_[pos_], &records[n]);
        // Slots beyond the last component are cleared. With 3 components left and a count of 5,
        // records 0 to 2 are filled, 3 and 4 are zeroed, fetched is 3 and the result is S_FALSE.
        for (ULONG i = n; i < count; ++i) records[i] = _vlsComponent2{};
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // The position may go past the end, after which Next yields nothing until Reset. Skipping
        // exactly to the end is still S_OK.
        pos_ += count;
        return pos_ <= items_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(IvlsEnumComponents**) override { return E_NOTIMPL; }

private:
    std::vector<FakeRegistrar::Component> items_;
    size_t pos_ = 0;
};

}  // namespace

void FakeRegistrar::Add(const Component& c) {
    // Replacing in place keeps the component's position, so enumeration follows the order of first
    // insertion.
    for (Component& old : components_)
        if (old.id == c.id) {
            old = c;
            return;
        }
    components_.push_back(c);
}

void FakeRegistrar::Bind(const GUID& target, vlsComponentType type, const GUID& component) {
    bindings_[target].emplace_back(type, component);
}

HRESULT FakeRegistrar::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is reachable through several bases; answering it through IvlsRegistrar each time
    // keeps the object's identity pointer the same.
    if (iid == IID_IUnknown || iid == IID_IvlsRegistrar) {
        *object = static_cast<IvlsRegistrar*>(this);
    } else if (iid == IID_IvlsRegistrar2 && registrar2) {
        *object = static_cast<IvlsRegistrar2*>(this);
    } else if (iid == IID_IvlsDynamicRegistrar && dynamicWithoutInterface) {
        // Tested before the dynamic switch, so it wins when both are set. No reference is added,
        // as no pointer is handed out.
        return S_OK;
    } else if (iid == IID_IvlsDynamicRegistrar && dynamic) {
        *object = static_cast<IvlsDynamicRegistrar*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT FakeRegistrar::GetConfigurationPath(WCHAR** path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    return S_OK;
}

void FakeRegistrar::Fill(const Component& c, _vlsComponent2* record) {
    *record = _vlsComponent2{};
    record->size = sizeof(_vlsComponent2);
    record->type = c.type;
    record->expertKind = c.expertKind;
    record->id = c.id;
    record->name = Copy(c.name);
    record->path = Copy(c.path);
    // Fields that belong to other types keep the zero from the reset above.
    if (c.type == vlsResourceExpertComponent) {
        record->excluded = c.excluded;
    } else if (c.type == vlsObjectExpertComponent) {
        record->objectFlag1 = c.singleInstance;
        record->objectFlag2 = c.attributeNotifications;
    } else if (c.type == vlsDictionaryComponent) {
        record->schemaVersion = c.schemaVersion;
    }
}

HRESULT FakeRegistrar::GetComponent(vlsID id, _vlsComponent2* record) {
    ++getComponentCalls;
    if (!record) return E_POINTER;
    *record = _vlsComponent2{};
    if (FAILED(getComponentFailure)) return getComponentFailure;
    for (const Component& c : components_)
        if (c.id == id) {
            Fill(c, record);
            return S_OK;
        }
    return E_INVALIDARG;
}

HRESULT FakeRegistrar::EnumComponents(vlsComponentType type, IvlsEnumComponents** e) {
    ++enumCalls;
    if (!e) return E_POINTER;
    *e = nullptr;
    if (FAILED(enumFailure)) return enumFailure;
    // Reached only when enumFailure is not a failure code, so that switch takes precedence.
    if (enumWithoutEnumerator) return S_OK;
    std::vector<Component> items;
    for (const Component& c : components_)
        if (c.type == type) items.push_back(c);
    *e = new Enumerator(std::move(items));
    return S_OK;
}

HRESULT FakeRegistrar::GetComponentsForID(vlsComponentType type, vlsID id, ULONG* count, vlsID** ids) {
    ++bindingCalls;
    // Recorded before the checks, so refused and failing queries are listed too.
    bindingQueries.push_back(id);
    if (!count || !ids) return E_POINTER;
    *count = 0;
    *ids = nullptr;
    if (FAILED(bindingFailure)) return bindingFailure;
    auto it = bindings_.find(id);
    // A target without bindings is a success with count 0 and null ids.
    if (it == bindings_.end()) return S_OK;
    std::vector<GUID> found;
    // Keeps the order of Bind within a type: with A (type 4), B (type 5) and C (type 4) bound,
    // asking for type 4 gives A, C.
    for (auto& [t, g] : it->second)
        if (t == type) found.push_back(g);
    if (found.empty()) return S_OK;
    *ids = static_cast<vlsID*>(vlsAlloc(static_cast<uint32_t>(found.size() * sizeof(vlsID))));
    if (!*ids) return E_OUTOFMEMORY;
    std::memcpy(*ids, found.data(), found.size() * sizeof(vlsID));
    *count = static_cast<ULONG>(found.size());
    return S_OK;
}

}  // namespace support
