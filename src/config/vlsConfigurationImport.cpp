// Import and export through the resource experts' filters: an import reads a
// file into the storage's pending changes and shows each object to the
// filters (the transactional one also commits it as one list); an export
// writes only the objects whose experts agree.
#include <new>

#include "qo/zor/ComPtr.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsQuantumLock.h"

namespace {

template <class I>
using Ptr = qo::zor::ComPtr<I>;

constexpr char kSigImportFromFile[] = "virtual HRESULT CvlsCfgConfiguration::ImportFromFile(const wchar_t*)";
constexpr char kSigAtomicImport[] =
    "virtual HRESULT CvlsCfgConfiguration::ImportFromFile(int, const wchar_t*, IvlsChangeList**)";
constexpr char kSigExportToFile[] = "virtual HRESULT CvlsCfgConfiguration::ExportToFile(u32, vlsID*, const wchar_t*)";
constexpr char kSigExportObjects[] =
    "HRESULT CvlsCfgConfiguration::ExportObjects(u32, vlsID*, qo::zor::Vector<vlsID>&)";
constexpr char kSigExportAllObjects[] = "HRESULT CvlsCfgConfiguration::ExportAllObjects(qo::zor::Vector<vlsID>&)";
constexpr char kNoEnumeratorText[] = "CvlsCfgConfiguration: the storage answered an enumeration without an enumerator";
constexpr char kNoImportEnumeratorText[] = "CvlsCfgConfiguration: the storage answered an import without its objects";
constexpr char kNoCommittedListText[] = "CvlsCfgConfiguration: the storage committed an import without a change list";

// Characters of the path that name the transactional import's list.
constexpr size_t kSourceNameUnits = 15;

// The storage's import, `Import` naming IvlsStorageImport or
// IvlsStorageImport2; on success both enumerators are set. *imported tells
// whether the storage's own import succeeded (its changes are pending).
template <class Import, class Call>
HRESULT ImportThrough(IvlsStorage* storage, REFIID iid, const WCHAR* path, Call&& call,
                      Ptr<IvlsEnumDictionaryDependency>& dependencies, Ptr<IvlsEnumObject>& objects,
                      bool* imported) {
    *imported = false;
    Ptr<Import> import;
    HRESULT hr = storage->QueryInterface(iid, import.putVoid());
    if (FAILED(hr)) return hr;
    if (!import) return E_NOINTERFACE;
    hr = call(import.get(), path, dependencies.put(), objects.put());
    *imported = SUCCEEDED(hr);
    if (SUCCEEDED(hr) && !objects) {
        // Without the objects the filters cannot be run: not an import.
        TraceIfEnabled(kNoImportEnumeratorText, kTraceError);
        return E_FAIL;
    }
    return hr;
}

}  // namespace

HRESULT CvlsCfgConfiguration::ImportFromFile(const WCHAR* path) {
    if (!m_Storage) return E_FAIL;
    if (!path) return E_POINTER;
    return vls_config::Guarded(kSigImportFromFile, [&]() -> HRESULT {
        Ptr<IvlsEnumDictionaryDependency> dependencies;
        Ptr<IvlsEnumObject> objects;
        bool imported = false;
        HRESULT hr = ImportThrough<IvlsStorageImport>(
            m_Storage, IID_IvlsStorageImport, path,
            [](IvlsStorageImport* i, const WCHAR* p, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) {
                return i->ImportFromFile(p, d, o);
            },
            dependencies, objects, &imported);
        if (SUCCEEDED(hr)) hr = RunImportFilters(objects.get(), dependencies.get());
        return hr;
    });
}

HRESULT CvlsCfgConfiguration::ImportFromFile(BOOL ownChange, const WCHAR* path, IvlsChangeList** changes) {
    if (!m_Storage) return E_FAIL;
    if (!path || !changes) return E_POINTER;
    *changes = nullptr;
    // Called back from the work under way on this thread, the lock stays
    // with that work; giving it back here would leave the rest unprotected.
    const bool nested = IsBusy() && m_QuantumLock->IsOwnedByCurrentThread();
    bool wasImporting = false;
    // An outsider imports nothing: the lock is what keeps commits and runs
    // out of the import.
    HRESULT hr = m_QuantumLock->QLockAndMark(m_Importing, &wasImporting);
    if (FAILED(hr)) return hr;

    hr = vls_config::Guarded(kSigAtomicImport, [&]() -> HRESULT {
        Ptr<IvlsEnumDictionaryDependency> dependencies;
        Ptr<IvlsEnumObject> objects;
        bool imported = false;
        HRESULT r = ImportThrough<IvlsStorageImport2>(
            m_Storage, IID_IvlsStorageImport2, path,
            [](IvlsStorageImport2* i, const WCHAR* p, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) {
                return i->ImportFromFile2(p, d, o);
            },
            dependencies, objects, &imported);
        if (SUCCEEDED(r)) r = RunImportFilters(objects.get(), dependencies.get());
        if (FAILED(r)) {
            // What the storage imported and the filters did not pass (or
            // could not see) is not committed; a failed storage import
            // left nothing to revert.
            if (imported) static_cast<void>(m_Storage->Revert());
            return r;
        }
        Ptr<IvlsAtomicCommit> atomic;
        r = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.putVoid());
        if (FAILED(r)) return r;
        if (!atomic) return E_NOINTERFACE;
        r = atomic->CommitChanges(nullptr, changes);
        if (FAILED(r)) return r;
        if (!*changes) {
            TraceIfEnabled(kNoCommittedListText, kTraceError);
            return E_FAIL;
        }
        vlsChangeSource source{};
        source.kind = ownChange ? 8 : 7;
        source.id = GUID_NULL;
        size_t n = 0;
        for (; n < kSourceNameUnits && path[n]; ++n) source.name[n] = path[n];
        source.name[n] = 0;
        static_cast<void>((*changes)->SetSource(source));
        return r;
    });

    m_Importing = wasImporting;
    if (!nested) static_cast<void>(m_QuantumLock->QUnlock());
    return hr;
}

HRESULT CvlsCfgConfiguration::ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) {
    if (!m_Storage) return E_FAIL;
    if (!path) return E_POINTER;
    if (count != 0 && !ids) return E_POINTER;
    return vls_config::Guarded(kSigExportToFile, [&]() -> HRESULT {
        qo::zor::Vector<vlsID> exported;
        // With a count of 0 every accepted object is written, also when some
        // other object failed (then S_FALSE): the outcome must not depend on
        // which object the enumeration met last. Named objects keep the
        // stricter rule: the caller asked for exactly those.
        const HRESULT collected = count == 0 ? ExportAllObjects(exported) : ExportObjects(count, ids, exported);
        if (FAILED(collected)) return collected;
        const HRESULT written = m_Storage->ExportToFile(static_cast<ULONG>(exported.size()), exported.begin(), path);
        if (FAILED(written)) return written;
        return count == 0 && collected == S_FALSE ? S_FALSE : written;
    });
}

HRESULT CvlsCfgConfiguration::ExportObjects(ULONG count, vlsID* ids, qo::zor::Vector<vlsID>& exported) {
    if (!m_Storage) return E_FAIL;
    if (count != 0 && !ids) return E_POINTER;
    return vls_config::Guarded(kSigExportObjects, [&]() -> HRESULT {
        HRESULT hr = S_OK;
        for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
            Ptr<IvlsObject> object;
            hr = m_Storage->GetObject(ids[i], object.put());
            if (FAILED(hr)) break;
            if (!object) {
                hr = E_FAIL;
                break;
            }
            Ptr<IvlsObject> wrapped;
            hr = WrapObjectForExpert(object.get(), wrapped.put());
            if (FAILED(hr)) break;
            hr = m_ExpertManager.ExportObject(wrapped.get());
            if (hr == S_OK) {
                if (qo::zor::TestHookFails(vls_config::kPtExportObjects)) throw std::bad_alloc();
                exported.push_back(ids[i]);
            }
        }
        return hr;
    });
}

HRESULT CvlsCfgConfiguration::ExportAllObjects(qo::zor::Vector<vlsID>& exported) {
    if (!m_Storage) return E_FAIL;
    return vls_config::Guarded(kSigExportAllObjects, [&]() -> HRESULT {
        Ptr<IvlsEnumID> ids;
        HRESULT hr = m_Storage->EnumObjects(nullptr, ids.put());
        if (FAILED(hr)) return hr;
        if (!ids) {
            TraceIfEnabled(kNoEnumeratorText, kTraceError);
            return E_FAIL;
        }
        bool someFailed = false;
        for (;;) {
            vlsID id = GUID_NULL;
            ULONG fetched = 0;
            if (ids->Next(1, &id, &fetched) != S_OK) break;
            Ptr<IvlsObject> object;
            HRESULT r = m_Storage->GetObject(id, object.put());
            if (SUCCEEDED(r) && !object) r = E_FAIL;
            Ptr<IvlsObject> wrapped;
            if (SUCCEEDED(r)) r = WrapObjectForExpert(object.get(), wrapped.put());
            if (SUCCEEDED(r)) r = m_ExpertManager.ExportObject(wrapped.get());
            if (r == S_OK) {
                if (qo::zor::TestHookFails(vls_config::kPtExportAllObjects)) throw std::bad_alloc();
                exported.push_back(id);
            }
            if (FAILED(r)) someFailed = true;
        }
        return someFailed ? S_FALSE : S_OK;
    });
}
