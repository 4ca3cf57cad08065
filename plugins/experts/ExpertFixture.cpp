// One expert library of the fixtures, built in several forms:
//   VLS_EXPERT_BASE      the factory base name (the file's stem)
//   VLS_EXPERT_TAG       the text the control log shows for this library
//   VLS_EXPERT_RESOURCE  export the resource-expert factory
//   VLS_EXPERT_OBJECT    export the object-expert factory
//   VLS_EXPERT_HUNG      synchronisation blocks until the control library
//                        releases it
// Every call asks the control library what to answer and is logged there.
#include <atomic>

#include "vls/vlsExperts.h"
#include "vls/vlsObject.h"
#include "vlsExpertControl.h"

namespace ctl = vls_expert_ctl;

// The outer macro lets its arguments expand before ## joins them. With VLS_EXPERT_BASE defined as
// abc the factory becomes vlsCreateResourceExpert_abc; using ## directly would join the macro's
// name instead.
#define VLS_PASTE2(a, b) a##b
#define VLS_PASTE(a, b) VLS_PASTE2(a, b)

namespace {

const char* const kTag = VLS_EXPERT_TAG;

// Logged when the library is loaded, and when it is unloaded with the
// plug-in objects left alive.
struct UnloadProbe {
    UnloadProbe() { ctl::LibraryLoaded(kTag); }
    // The control library stores the number of expert objects still alive with this entry, so
    // objects outliving the library show in its log.
    ~UnloadProbe() { ctl::LibraryUnloaded(kTag); }
} g_UnloadProbe;

// Reference count and live-object count shared by both expert classes. Self is the deriving class,
// which has to be final or the most derived one, because the last release deletes the object as a
// Self.
template <class Self>
class Counted {
protected:
    Counted() { ctl::ObjectMade(); }
    ~Counted() { ctl::ObjectGone(); }
    ULONG AddRefImpl() { return ++m_Refs; }
    // The new count is kept in a local because m_Refs is gone after the delete. With two
    // references held, the first release returns 1 and the second deletes the object and returns
    // 0.
    ULONG ReleaseImpl() {
        ULONG n = --m_Refs;
        // ~Counted is not virtual, so the cast is what makes the full destructor run and frees the
        // right address.
        if (n == 0) delete static_cast<Self*>(this);
        return n;
    }
    // Starts at 1: the creator owns the first reference, and Make passes it on without an AddRef.
    std::atomic<ULONG> m_Refs{1};
};

// Tests hide an interface by setting a code other than S_OK for, say, "QI:IvlsResourceExpert4".
// Lookup does not log, so interface queries leave no trace in the call log.
bool Supports(const GUID& component, const char* name) {
    return ctl::Lookup(component, std::string("QI:") + name).code == S_OK;
}

// The component GUID given at creation selects the answers, so objects of one library can behave
// differently per component. Apart from the E_NOTIMPL slots, the interface methods below do no
// work of their own but pass through the control library.
class ResourceExpert final : public IvlsResourceExpertWithDowngradeSupport,
                             public IvlsOfflineResourceExpert,
                             public IvlsImportExportFilter2,
                             public Counted<ResourceExpert> {
public:
    explicit ResourceExpert(const GUID& component) : m_Component(component) {}
    ~ResourceExpert() = default;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Each face is cast to its interface before it becomes a void*. With several base classes
        // their addresses can differ, and a plain this would give callers the wrong vtable.
        struct Face {
            const GUID* iid;
            const char* name;
            void* face;
        };
        const Face faces[] = {
            {&IID_IUnknown, "IUnknown", static_cast<IvlsResourceExpert*>(this)},
            {&IID_IvlsResourceExpert, "IvlsResourceExpert", static_cast<IvlsResourceExpert*>(this)},
            {&IID_IvlsResourceExpert2, "IvlsResourceExpert2", static_cast<IvlsResourceExpert2*>(this)},
            {&IID_IvlsResourceExpert3, "IvlsResourceExpert3", static_cast<IvlsResourceExpert3*>(this)},
            {&IID_IvlsResourceExpert4, "IvlsResourceExpert4", static_cast<IvlsResourceExpert4*>(this)},
            {&IID_IvlsResourceExpertWithDowngradeSupport, "IvlsResourceExpertWithDowngradeSupport",
             static_cast<IvlsResourceExpertWithDowngradeSupport*>(this)},
            {&IID_IvlsOfflineResourceExpert, "IvlsOfflineResourceExpert", static_cast<IvlsOfflineResourceExpert*>(this)},
            {&IID_IvlsImportExportFilter, "IvlsImportExportFilter", static_cast<IvlsImportExportFilter*>(this)},
            {&IID_IvlsImportExportFilter2, "IvlsImportExportFilter2", static_cast<IvlsImportExportFilter2*>(this)},
        };
        for (const Face& f : faces)
            if (iid == *f.iid) {
                // A hidden interface always answers E_NOINTERFACE, whatever code was set, and *out
                // stays null. This applies to IUnknown as well.
                if (!Supports(m_Component, f.name)) return E_NOINTERFACE;
                *out = f.face;
                // The reference added here belongs to the caller, who has to release it.
                AddRefImpl();
                return S_OK;
            }
        return E_NOINTERFACE;
    }
    // One override serves all the inherited interfaces, so references taken through different
    // faces share a single count.
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // The configuration goes into the log as a bare pointer, with no object and no attributes.
    HRESULT InitializeForConfiguration(IvlsConfiguration* configuration, void*) override {
        return ctl::Enter(kTag, m_Component, "InitializeForConfiguration", nullptr, 0, nullptr, configuration);
    }
    HRESULT FinalizeForConfiguration(IvlsConfiguration* configuration) override {
        return ctl::Enter(kTag, m_Component, "FinalizeForConfiguration", nullptr, 0, nullptr, configuration);
    }
    // The error out parameter is not written, even when the answer set for the call is a failure.
    HRESULT AddResourceForObject(IvlsObject* object, IvlsError**) override {
        return Enter("AddResourceForObject", object);
    }
    HRESULT RemoveResourceForObject(IvlsObject* object, IvlsError**) override {
        return Enter("RemoveResourceForObject", object);
    }
    HRESULT ResourceExpertReserved7() override { return E_NOTIMPL; }
    // The pass and reason are logged as the call's attributes, the
    // dictionary of an upgrade or downgrade as its object with the type and
    // both versions as attributes.
    HRESULT SynchronizeToConfiguration(IvlsConfiguration*, uint32_t pass) override {
        return Synchronize("SynchronizeToConfiguration", pass, 0);
    }
    // Logged with a trailing 2 so that the two overloads can be told apart.
    HRESULT SynchronizeToConfiguration(IvlsConfiguration*, IvlsResourceExpertContext* context) override {
        uint32_t pass = 0;
        vlsSynchronizationReason reason{};
        if (context) {
            // The results are ignored on purpose: pass and reason start at 0 and are logged so
            // when the context is null or leaves them alone.
            static_cast<void>(context->GetPass(&pass));
            static_cast<void>(context->GetSynchronizationReason(&reason));
        }
        return Synchronize("SynchronizeToConfiguration2", pass, static_cast<uint32_t>(reason));
    }
    // There is no dictionary here, so GUID_NULL stands in the object field. Going from version 1
    // to 2 logs the attributes type, 1, 2.
    HRESULT UpgradeResources(IvlsConfiguration*, vlsUpgradeType type, uint32_t from, uint32_t to) override {
        return ctl::EnterWith(kTag, m_Component, "UpgradeResources", GUID_NULL,
                              {static_cast<uint32_t>(type), from, to});
    }
    HRESULT UpgradeResources2(IvlsConfiguration*, vlsUpgradeType type, GUID dictionary, uint32_t from,
                              uint32_t to) override {
        return ctl::EnterWith(kTag, m_Component, "UpgradeResources2", dictionary,
                              {static_cast<uint32_t>(type), from, to});
    }
    // Each entry of the three arrays is logged before the call itself, as
    // "UpdateResources.added", ".removed" and ".modified" (with the
    // modification's attributes), so that tests see what a batched expert
    // was given and in which order.
    HRESULT UpdateResources(uint32_t addedCount, IvlsObject** added, uint32_t removedCount, IvlsObject** removed,
                            uint32_t modifiedCount, const vlsModifiedObject* modified) override {
        // A null array is skipped even if its count is not zero. Two added and one modified object
        // give four log entries, with the call itself last.
        for (uint32_t i = 0; added && i < addedCount; ++i) Enter("UpdateResources.added", added[i]);
        for (uint32_t i = 0; removed && i < removedCount; ++i) Enter("UpdateResources.removed", removed[i]);
        for (uint32_t i = 0; modified && i < modifiedCount; ++i)
            ctl::Enter(kTag, m_Component, "UpdateResources.modified", modified[i].object, modified[i].count,
                       modified[i].attributes);
        // This answer alone is returned; codes set for the three per-entry names are dropped,
        // though a throw or block set for them still takes effect.
        return Enter("UpdateResources");
    }
    HRESULT DowngradeResources2(IvlsConfiguration*, vlsDowngradeType type, GUID dictionary, uint32_t from,
                                uint32_t to) override {
        return ctl::EnterWith(kTag, m_Component, "DowngradeResources2", dictionary,
                              {static_cast<uint32_t>(type), from, to});
    }
    // The offline interface's slots (3 is never called).
    HRESULT OfflineReserved3() override { return E_NOTIMPL; }
    // The filter's.
    HRESULT ImportObject(IvlsObject* object) override { return Enter("ImportObject", object); }
    HRESULT ExportObject(IvlsObject* object) override { return Enter("ExportObject", object); }
    HRESULT FilterReserved5() override { return E_NOTIMPL; }
    HRESULT FilterReserved6() override { return E_NOTIMPL; }
    HRESULT FilterReserved7() override { return E_NOTIMPL; }
    HRESULT FilterReserved8() override { return E_NOTIMPL; }
    // The two numbers are not logged.
    HRESULT ImportOldObject(IvlsObject* object, uint32_t, uint32_t) override { return Enter("ImportOldObject", object); }

private:
    HRESULT Enter(const char* op, IvlsObject* object = nullptr) { return ctl::Enter(kTag, m_Component, op, object); }
    // Common end of both overloads. In the hung form pass and reason are not logged, and the casts
    // merely keep the compiler from warning about unused parameters.
    HRESULT Synchronize(const char* op, uint32_t pass, uint32_t reason) {
#ifdef VLS_EXPERT_HUNG
        static_cast<void>(pass);
        static_cast<void>(reason);
        // Hang blocks even in quiet mode, unlike the call in the other branch.
        return ctl::Hang(kTag, m_Component, op);
#else
        return ctl::EnterWith(kTag, m_Component, op, GUID_NULL, {pass, reason});
#endif
    }
    GUID m_Component;
};

// The object-expert counterpart. It passes on the attributes of each call, while its interface
// queries are fixed and cannot be scripted through "QI:" names.
class ObjectExpert final : public IvlsObjectExpert, public Counted<ObjectExpert> {
public:
    explicit ObjectExpert(const GUID& component) : m_Component(component) {}
    ~ObjectExpert() = default;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Both accepted IDs lead to the same pointer, so no table of faces is needed.
        if (iid != IID_IUnknown && iid != IID_IvlsObjectExpert) return E_NOINTERFACE;
        *out = static_cast<IvlsObjectExpert*>(this);
        AddRefImpl();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT Attach(IvlsObject* object) override { return ctl::Enter(kTag, m_Component, "Attach", object); }
    HRESULT Detach(IvlsObject* object) override { return ctl::Enter(kTag, m_Component, "Detach", object); }
    HRESULT AttributeSet(IvlsObject* object, vlsAttributeID a) override {
        // The single attribute is passed as an array of one; its address is good only during the
        // call, and the control library copies it.
        return ctl::Enter(kTag, m_Component, "AttributeSet", object, 1, &a);
    }
    HRESULT AttributeGet(IvlsObject* object, vlsAttributeID a) override {
        return ctl::Enter(kTag, m_Component, "AttributeGet", object, 1, &a);
    }
    // The answer set for "Check" is returned as it is, so a test can make a check fail without
    // affecting "Commit".
    HRESULT Check(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) override {
        return ctl::Enter(kTag, m_Component, "Check", object, count, attributes);
    }
    HRESULT Commit(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) override {
        return ctl::Enter(kTag, m_Component, "Commit", object, count, attributes);
    }
    HRESULT ObjectExpertReserved9(IvlsObject*, int32_t, vlsAttributeID) override { return E_NOTIMPL; }

private:
    GUID m_Component;
};

// The factory's answer: the code set for the operation; Kind::NoObject
// answers it without an object.
template <class Expert, class Face>
HRESULT Make(const GUID& component, const char* op, Face** out) {
    // Logs the request and may throw, sleep or block as set, before an object exists.
    HRESULT hr = ctl::Enter(kTag, component, op, nullptr);
    // The second lookup reads the kind without a second log entry. In either case of this early
    // return *out is not written, so a success code can come without an object.
    if (FAILED(hr) || ctl::Lookup(component, op).kind == ctl::Kind::NoObject) return hr;
    *out = new Expert(component);
    return hr;
}

}  // namespace

#ifdef VLS_EXPERT_RESOURCE
// The exported name carries the base name, so each build of this source has its own factory
// symbol.
extern "C" __attribute__((visibility("default"))) HRESULT VLS_PASTE(vlsCreateResourceExpert_, VLS_EXPERT_BASE)(
    vlsID component, IvlsResourceExpert** expert) {
    // Checked before Make, so a call with a null pointer is not logged.
    if (!expert) return E_POINTER;
    return Make<ResourceExpert>(component, "CreateResourceExpert", expert);
}
#endif

#ifdef VLS_EXPERT_OBJECT
extern "C" __attribute__((visibility("default"))) HRESULT VLS_PASTE(vlsCreateObjectExpert_, VLS_EXPERT_BASE)(
    vlsID component, IvlsObjectExpert** expert) {
    if (!expert) return E_POINTER;
    // The caller receives the new object's first reference and destroys it by releasing that.
    return Make<ObjectExpert>(component, "CreateObjectExpert", expert);
}
#endif
