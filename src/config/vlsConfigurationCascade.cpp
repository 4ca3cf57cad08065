// Change cascading: the experts are shown the changes of one change list,
// and what they change in reply is committed after each expert's call,
// stamped with that expert as its source and gathered in one composite list,
// which the commit cascades again in its next round.
//
// Routing. Added and removed objects go to the first resource expert of
// their class (one lookup per run of consecutive objects of one class); a
// modification goes to the object's first resource expert when that expert
// takes batched updates, else to the object's object expert. No expert is
// shown a source it does not accept, its own above all.
//
// Passes, in this order: batched updates, additions one by one, object
// experts, removals one by one. Experts are visited in the order of their
// wrappers' addresses. The first failure ends the cascade; the composite
// list then still holds what earlier experts committed, so that the failed
// round can be reverted completely.
//
// An expert is never given a null object: when an object cannot be wrapped
// for it, the pass ends with E_OUTOFMEMORY before the call.
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "qo/zor/ComPtr.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsConfigurationObject.h"
#include "vlsIppConfiguration.h"
#include "vlsObjectExpertWrapper.h"
#include "vlsResourceExpertWrapper.h"

namespace {

constexpr char kSigCascade[] =
    "virtual HRESULT CvlsCfgConfiguration::CascadeChanges(vlsChangeSource, u32, IvlsObject**, u32, IvlsObject**, u32, "
    "const vlsCascadedModifyChange*, IvlsChangeList**)";
constexpr char kSigImportFilters[] =
    "HRESULT CvlsCfgConfiguration::RunImportFilters(IvlsEnumObject*, IvlsEnumDictionaryDependency*)";
constexpr vlsAttributeID kClassIDAttribute = 0xE0C10003;

template <class I>
using Held = qo::zor::ComPtr<I>;

bool IsDirty(IvlsChangeList* list) { return list && list->IsDirty() == S_OK; }

// What one resource expert is given in a cascade. The objects are the
// caller's pointers, held without references for the length of the call.
struct ResourceEntry {
    std::vector<IvlsObject*> added;
    std::vector<IvlsObject*> removed;
    std::vector<vlsCascadedModifyChange> modified;
};

// The object-expert wrappers of the table: each released once at the end
// (a clone goes, a single instance stays).
struct ObjectExpertTable {
    std::map<CvlsCfgObjectExpert*, std::vector<vlsCascadedModifyChange>> entries;
    ObjectExpertTable() = default;
    ObjectExpertTable(const ObjectExpertTable&) = delete;
    ObjectExpertTable& operator=(const ObjectExpertTable&) = delete;
    ~ObjectExpertTable() {
        for (auto& [expert, records] : entries) expert->Release();
    }
};

// Wrapped objects of one batched update; every one is released, and the
// arrays freed, on every path out.
struct WrappedArray {
    IvlsObject** p = nullptr;
    size_t count = 0;
    WrappedArray() = default;
    WrappedArray(const WrappedArray&) = delete;
    WrappedArray& operator=(const WrappedArray&) = delete;
    ~WrappedArray() {
        if (!p) return;
        for (size_t i = 0; i < count; ++i)
            if (p[i]) p[i]->Release();
        delete[] p;
    }
};

struct ModifiedArray {
    vlsModifiedObject* p = nullptr;
    size_t count = 0;
    ModifiedArray() = default;
    ModifiedArray(const ModifiedArray&) = delete;
    ModifiedArray& operator=(const ModifiedArray&) = delete;
    ~ModifiedArray() {
        if (!p) return;
        for (size_t i = 0; i < count; ++i)
            if (p[i].object) p[i].object->Release();
        delete[] p;
    }
};

}  // namespace

// ---- the frame of one resource-expert call ------------------------------------

CvlsCfgConfiguration::ExpertCallFrame::ExpertCallFrame(CvlsCfgConfiguration& configuration,
                                                        CvlsCfgResourceExpert* expert) noexcept
    : m_Configuration(configuration), m_Previous(nullptr), m_GateWasOpen(false) {
    {
        qo::zor::osdep::MutexLock g(m_Configuration.m_CurrentExpertMutex);
        m_Previous = m_Configuration.m_CurrentExpert;
        m_Configuration.m_CurrentExpert = expert;
    }
    // Objects the expert fetches or creates meanwhile are plain ones. The
    // gate is given back as it was found: a closed gate (option 0x20, or a
    // caller's) stays closed.
    m_GateWasOpen = !m_Configuration.m_ExpertManager.AreObjectExpertsDisabled();
    static_cast<void>(m_Configuration.m_ExpertManager.EnableObjectExperts(FALSE));
}

CvlsCfgConfiguration::ExpertCallFrame::~ExpertCallFrame() {
    static_cast<void>(m_Configuration.m_ExpertManager.EnableObjectExperts(m_GateWasOpen ? TRUE : FALSE));
    qo::zor::osdep::MutexLock g(m_Configuration.m_CurrentExpertMutex);
    m_Configuration.m_CurrentExpert = m_Previous;
}

HRESULT CvlsCfgConfiguration::CommitExpertChanges(CvlsCfgResourceExpert* expert, IvlsChangeList* into) {
    if (!m_Storage) return E_FAIL;
    Held<IvlsAtomicCommit> atomic;
    HRESULT hr = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.putVoid());
    if (FAILED(hr)) return hr;
    if (!atomic) return E_NOINTERFACE;
    Held<IvlsChangeList> committed;
    hr = atomic->CommitChanges(nullptr, committed.put());
    if (SUCCEEDED(hr) && committed.get() && expert)
        AppendExpertChanges(committed.get(), static_cast<ULONG>(expert->Kind()), expert->ComponentID(),
                            expert->Name().c_str(), into);
    return hr;
}

// ---- wrapping --------------------------------------------------------------------

HRESULT CvlsCfgConfiguration::WrapObjectForExpert(IvlsObject* object, IvlsObject** wrapped) {
    if (!wrapped) return E_POINTER;
    *wrapped = nullptr;
    if (!object) return E_INVALIDARG;
    if (!m_IppConfiguration) return E_OUTOFMEMORY;
    auto* plain = new (std::nothrow) CvlsCfgDumbObject(this, object);
    if (!plain) return E_OUTOFMEMORY;
    IvlsObject* face = nullptr;
    const HRESULT hr = m_IppConfiguration->TransformInternalToExternal(static_cast<IvlsObject2*>(plain), &face);
    // The facade's object holds its own reference on the plain one.
    plain->Release();
    if (FAILED(hr) || !face) {
        if (face) face->Release();
        return E_OUTOFMEMORY;
    }
    *wrapped = face;
    return S_OK;
}

// ---- the cascade -----------------------------------------------------------------

HRESULT CvlsCfgConfiguration::CascadeChanges(vlsChangeSource source, DWORD addedCount, IvlsObject** added,
                                             DWORD removedCount, IvlsObject** removed, DWORD modifiedCount,
                                             const vlsCascadedModifyChange* modified, IvlsChangeList** changes) {
    if (!changes) return E_POINTER;
    *changes = nullptr;
    if ((addedCount && !added) || (removedCount && !removed) || (modifiedCount && !modified)) return E_POINTER;

    CvlsChangeList* made = qo::zor::NewNoThrow<CvlsChangeList>(vls_config::kPtCascadeComposite, DWORD(7),
                                                               VLS_CHANGELIST_SERVER_COMPOSITE,
                                                               static_cast<const WCHAR*>(nullptr));
    if (!made) return qo::zor::OutOfMemory(kSigCascade);
    IvlsChangeList* composite = made;
    composite->AddRef();
    *changes = composite;

    // Set when a batched update's arrays cannot be made before any expert
    // committed anything: the caller then gets no list.
    bool dropComposite = false;
    HRESULT hr = vls_config::Guarded(kSigCascade, [&]() -> HRESULT {
        std::map<CvlsCfgResourceExpert*, ResourceEntry> resourceTable;
        ObjectExpertTable objectTable;
        HRESULT answer = S_OK;

        // ---- sorting ----
        // Added or removed objects, one expert lookup per run of one class.
        auto sortRun = [&](DWORD count, IvlsObject** objects, const char* point,
                           std::vector<IvlsObject*> ResourceEntry::*into) {
            DWORD i = 0;
            while (i < count && !FAILED(answer)) {
                qo::zor::Vector<CvlsCfgResourceExpert*> experts;
                answer = m_ExpertManager.GetResourceExpertsForObject(objects[i], experts);
                vlsID classID = GUID_NULL;
                if (objects[i]) static_cast<void>(objects[i]->GetGuid(kClassIDAttribute, &classID));
                CvlsCfgResourceExpert* first = answer == S_OK && !experts.empty() ? experts[0] : nullptr;
                const bool accepts =
                    first && ResourceExpertAcceptsSource(source, static_cast<ULONG>(first->Kind()), first->ComponentID());
                do {
                    if (accepts) {
                        qo::zor::TestHookPoint(point);
                        (resourceTable[first].*into).push_back(objects[i]);
                    }
                    ++i;
                } while (i < count && IsObjectOfClass(objects[i], classID));
            }
        };
        sortRun(addedCount, added, vls_config::kPtCascadeSortAdded, &ResourceEntry::added);
        sortRun(removedCount, removed, vls_config::kPtCascadeSortRemoved, &ResourceEntry::removed);
        for (DWORD i = 0; i < modifiedCount && !FAILED(answer); ++i) {
            const vlsCascadedModifyChange& record = modified[i];
            qo::zor::Vector<CvlsCfgResourceExpert*> experts;
            answer = m_ExpertManager.GetResourceExpertsForObject(record.object, experts);
            CvlsCfgResourceExpert* first = answer == S_OK && !experts.empty() ? experts[0] : nullptr;
            if (first && ResourceExpertAcceptsSource(source, static_cast<ULONG>(first->Kind()), first->ComponentID()) &&
                first->SupportsUpdateResources()) {
                qo::zor::TestHookPoint(vls_config::kPtCascadeSortModified);
                resourceTable[first].modified.push_back(record);
                continue;
            }
            CvlsCfgObjectExpert* expert = nullptr;
            answer = m_ExpertManager.GetObjectExpertForObject(record.object, &expert);
            if (answer != S_OK || !expert) continue;
            // Held by the table from here on, or released now.
            std::unique_ptr<CvlsCfgObjectExpert, void (*)(CvlsCfgObjectExpert*)> held(
                expert, [](CvlsCfgObjectExpert* e) { e->Release(); });
            if (!ObjectExpertAcceptsSource(source, static_cast<ULONG>(expert->Kind()), expert->ComponentID())) continue;
            qo::zor::TestHookPoint(vls_config::kPtCascadeSortObjectExpert);
            auto [it, inserted] = objectTable.entries.try_emplace(expert);
            if (inserted)
                held.release();
            else
                held.reset();  // a single instance already in the table
            it->second.push_back(record);
        }

        // ---- pass 1: batched updates ----
        // Named copies, not bindings: lambdas below capture them.
        for (auto& item : resourceTable) {
            CvlsCfgResourceExpert* const expert = item.first;
            ResourceEntry& entry = item.second;
            if (FAILED(answer)) break;
            if (!expert->SupportsUpdateResources()) continue;
            WrappedArray addedObjects, removedObjects;
            ModifiedArray modifiedObjects;
            const bool allocated =
                (addedObjects.p = qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtCascadeAddedArray,
                                                                        entry.added.size())) &&
                (removedObjects.p = qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtCascadeRemovedArray,
                                                                          entry.removed.size())) &&
                (modifiedObjects.p = qo::zor::NewArrayNoThrow<vlsModifiedObject>(
                     vls_config::kPtCascadeModifiedArray, entry.modified.size()));
            if (!allocated) {
                // What earlier experts committed stays with the caller, so
                // that the failed round can be reverted; with nothing in it
                // the composite is not handed out.
                dropComposite = !IsDirty(composite);
                return qo::zor::OutOfMemory(kSigCascade);
            }
            HRESULT wrap = S_OK;
            for (IvlsObject* o : entry.added) {
                if (FAILED(wrap = WrapObjectForExpert(o, &addedObjects.p[addedObjects.count]))) break;
                ++addedObjects.count;
            }
            for (size_t k = 0; SUCCEEDED(wrap) && k < entry.removed.size(); ++k) {
                if (FAILED(wrap = WrapObjectForExpert(entry.removed[k], &removedObjects.p[removedObjects.count])))
                    break;
                ++removedObjects.count;
            }
            for (size_t k = 0; SUCCEEDED(wrap) && k < entry.modified.size(); ++k) {
                vlsModifiedObject& m = modifiedObjects.p[modifiedObjects.count];
                m.count = entry.modified[k].count;
                m.attributes = entry.modified[k].ids;
                if (FAILED(wrap = WrapObjectForExpert(entry.modified[k].object, &m.object))) break;
                ++modifiedObjects.count;
            }
            if (FAILED(wrap)) return E_OUTOFMEMORY;
            answer = CallResourceExpert(expert, [&] {
                return expert->UpdateResources(static_cast<uint32_t>(addedObjects.count), addedObjects.p,
                                               static_cast<uint32_t>(removedObjects.count), removedObjects.p,
                                               static_cast<uint32_t>(modifiedObjects.count), modifiedObjects.p);
            });
            if (!FAILED(answer)) answer = CommitExpertChanges(expert, composite);
        }

        // ---- passes 2 and 4: one call and one commit per object ----
        auto onePerObject = [&](std::vector<IvlsObject*> ResourceEntry::*objects, bool adding) {
            // Named copies, not bindings: lambdas below capture them.
            for (auto& item : resourceTable) {
                CvlsCfgResourceExpert* const expert = item.first;
                ResourceEntry& entry = item.second;
                if (FAILED(answer)) return;
                if (expert->SupportsUpdateResources()) continue;
                for (IvlsObject* o : entry.*objects) {
                    IvlsObject* wrapped = nullptr;
                    if (FAILED(WrapObjectForExpert(o, &wrapped))) {
                        answer = E_OUTOFMEMORY;
                        return;
                    }
                    Held<IvlsObject> hold(wrapped);
                    answer = CallResourceExpert(expert, [&] {
                        return adding ? expert->AddResourceForObject(wrapped, nullptr)
                                      : expert->RemoveResourceForObject(wrapped, nullptr);
                    });
                    hold.reset();
                    if (FAILED(answer)) return;
                    answer = CommitExpertChanges(expert, composite);
                    if (FAILED(answer)) return;
                }
            }
        };
        onePerObject(&ResourceEntry::added, true);

        // ---- pass 3: object experts ----
        for (auto& [wrapper, records] : objectTable.entries) {
            for (const vlsCascadedModifyChange& record : records) {
                if (FAILED(answer)) break;
                IvlsObject* wrapped = nullptr;
                if (FAILED(WrapObjectForExpert(record.object, &wrapped))) {
                    answer = E_OUTOFMEMORY;
                    break;
                }
                Held<IvlsObject> hold(wrapped);
                answer = m_ExpertManager.CascadeObjectExpert(wrapped, record.count,
                                                             const_cast<vlsAttributeID*>(record.ids));
                hold.reset();
                if (FAILED(answer)) break;
                if (!m_Storage) {
                    answer = E_FAIL;
                    break;
                }
                Held<IvlsAtomicCommit> atomic;
                answer = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.putVoid());
                if (FAILED(answer)) break;
                if (!atomic) {
                    answer = E_NOINTERFACE;
                    break;
                }
                Held<IvlsChangeList> list;
                answer = atomic->CommitChanges(nullptr, list.put());
                if (SUCCEEDED(answer) && IsDirty(list.get())) {
                    vlsChangeSource stamp{};
                    // Object experts are made with kind 3; a kind 2 one would
                    // stamp kind 2.
                    stamp.kind = wrapper->Kind() == 2 ? 2 : 3;
                    stamp.id = wrapper->ComponentID();
                    const qo::zor::String& name = wrapper->Name();
                    size_t n = 0;
                    for (const WCHAR* c = name.c_str(); c && n < 15 && c[n]; ++n) stamp.name[n] = c[n];
                    stamp.name[n] = 0;
                    static_cast<void>(list.get()->SetSource(stamp));
                    static_cast<void>(composite->AppendChanges(list.get()));
                }
            }
            if (FAILED(answer)) break;
        }

        // ---- pass 4 ----
        onePerObject(&ResourceEntry::removed, false);
        return answer;
    });
    if (dropComposite) {
        composite->Release();
        *changes = nullptr;
    }
    return hr;
}

// ---- import filtering --------------------------------------------------------

HRESULT CvlsCfgConfiguration::GetDictionaryVersions(IvlsObject* object, IvlsEnumDictionaryDependency* dependencies,
                                                    ULONG* fileVersion, ULONG* currentVersion) {
    if (!fileVersion || !currentVersion) return E_POINTER;
    *currentVersion = 0;
    *fileVersion = 0;
    if (!object) return E_INVALIDARG;
    if (!m_Storage || !m_Registrar) return E_FAIL;
    return vls_config::Guarded(kSigImportFilters, [&]() -> HRESULT {
        Held<IvlsDictionaryMapping> mapping;
        HRESULT hr = m_Storage->QueryInterface(IID_IvlsDictionaryMapping, mapping.putVoid());
        if (FAILED(hr)) return hr;
        if (!mapping) return E_NOINTERFACE;
        Held<IvlsClass> cls;
        hr = object->GetClass(cls.put());
        if (FAILED(hr)) return hr;
        if (!cls) return E_FAIL;
        vlsID classID = GUID_NULL;
        hr = cls->GetID(&classID);
        if (FAILED(hr)) return hr;
        vlsID dictionary = GUID_NULL;
        hr = mapping->GetDictionary(classID, &dictionary);
        if (FAILED(hr)) return hr;
        {
            CvlsCfgComponent record;
            hr = m_Registrar->GetComponent(dictionary, &record.m_Record);
            if (FAILED(hr)) return hr;
            *currentVersion = record.m_Record.schemaVersion;
        }
        if (!dependencies) return hr;
        static_cast<void>(dependencies->Reset());
        vlsDictionaryDependency dependency{};
        ULONG fetched = 0;
        while (dependencies->Next(1, &dependency, &fetched) == S_OK && fetched == 1) {
            if (dependency.dictionary == dictionary) {
                *fileVersion = dependency.dataVersion;
                break;
            }
        }
        return hr;
    });
}

HRESULT CvlsCfgConfiguration::RunImportFilters(IvlsEnumObject* objects, IvlsEnumDictionaryDependency* dependencies) {
    if (!objects) return E_POINTER;
    // The filters' own fetches get plain objects; the gate is given back as
    // it was found, also when something throws.
    struct GateGuard {
        CvlsCfgExpertManager& manager;
        const BOOL open;
        explicit GateGuard(CvlsCfgExpertManager& m) : manager(m), open(m.AreObjectExpertsDisabled() ? FALSE : TRUE) {
            static_cast<void>(manager.EnableObjectExperts(FALSE));
        }
        ~GateGuard() { static_cast<void>(manager.EnableObjectExperts(open)); }
    } gate(m_ExpertManager);
    return vls_config::Guarded(kSigImportFilters, [&]() -> HRESULT {
        HRESULT hr = S_OK;
        for (;;) {
            IvlsObject* raw = nullptr;
            ULONG fetched = 0;
            if (objects->Next(1, &raw, &fetched) != S_OK) {
                if (raw) raw->Release();
                break;
            }
            Held<IvlsObject> object(raw);
            if (!object) continue;
            ULONG fileVersion = 0, currentVersion = 0;
            hr = GetDictionaryVersions(object.get(), dependencies, &fileVersion, &currentVersion);
            if (FAILED(hr) || fileVersion > currentVersion) continue;
            IvlsObject* wrapped = nullptr;
            hr = WrapObjectForExpert(object.get(), &wrapped);
            if (FAILED(hr)) continue;
            Held<IvlsObject> hold(wrapped);
            hr = m_ExpertManager.ImportObject(wrapped, fileVersion, currentVersion);
        }
        return hr;
    });
}
