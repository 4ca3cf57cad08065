// The configuration's storage operations that the storage does itself: each
// checks that the needed storage interface is there, passes the arguments
// unchanged and returns the storage's answer unchanged. No lock, no trace.
#include "vlsConfigErrors.h"
#include "vlsConfiguration.h"

using namespace vls_config;

namespace {

constexpr char kSigForward[] = "HRESULT CvlsCfgConfiguration::<storage operation>";

// Calls op on `storage`, or answers E_FAIL without one.
template <class I, class Op>
HRESULT Forward(I* storage, Op&& op) noexcept {
    // Forward is noexcept, so an exception leaving it would end the process. Whatever op throws
    // has to be turned into an HRESULT inside Guarded.
    return Guarded(kSigForward, [&]() -> HRESULT {
        if (!storage) return E_FAIL;
        return op(storage);
    });
}

// The same through a further interface of the internal storage.
template <class I, class Op>
HRESULT ForwardVia(IvlsStorage* storage, IvlsInternalStorage* internal, const IID& iid, Op&& op) noexcept {
    // For interfaces the configuration keeps no pointer to: the internal storage is asked for one
    // on each call. m_Storage must be set too, although the call does not go through it.
    return Guarded(kSigForward, [&]() -> HRESULT {
        if (!storage || !internal) return E_FAIL;
        I* face = nullptr;
        const HRESULT hr = internal->QueryInterface(iid, reinterpret_cast<void**>(&face));
        // A refusal by QueryInterface is returned as it is; a success that brings no pointer
        // becomes E_NOINTERFACE.
        if (FAILED(hr)) return hr;
        if (!face) return E_NOINTERFACE;
        // The interface is released after op has returned or thrown, so op must not keep the
        // pointer without a reference of its own.
        struct Held {
            I* p;
            ~Held() { p->Release(); }
        } held{face};
        return op(face);
    });
}

}  // namespace

HRESULT CvlsCfgConfiguration::GetURL(WCHAR** url) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->GetURL(url); });
}

HRESULT CvlsCfgConfiguration::SetLocale(vlsLocale locale) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->SetLocale(locale); });
}

HRESULT CvlsCfgConfiguration::GetLocale(vlsLocale* locale) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->GetLocale(locale); });
}

HRESULT CvlsCfgConfiguration::CreateClassQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                               IvlsQuery** query) {
    return Forward(m_Storage,
                   [&](IvlsStorage* s) { return s->CreateClassQuery(classID, includeSubclasses, op, query); });
}

HRESULT CvlsCfgConfiguration::CreateObjectQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                                IvlsQuery** query) {
    return Forward(m_Storage,
                   [&](IvlsStorage* s) { return s->CreateObjectQuery(classID, includeSubclasses, op, query); });
}

// Classes come straight from the storage. Unlike objects they get no wrapper, so no expert is
// involved.
HRESULT CvlsCfgConfiguration::GetClass(vlsID classID, IvlsClass** cls) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->GetClass(classID, cls); });
}

HRESULT CvlsCfgConfiguration::EnumClasses(IvlsQuery* query, IvlsEnumID** ids) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->EnumClasses(query, ids); });
}

// Observers are registered with the storage itself and nothing is recorded here, so RemoveObserver
// has to reach the same storage.
HRESULT CvlsCfgConfiguration::AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->AddObserver(events, scope, observer); });
}

HRESULT CvlsCfgConfiguration::RemoveObserver(IvlsStorageObserver* observer) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->RemoveObserver(observer); });
}

HRESULT CvlsCfgConfiguration::ReserveSpace(vlsID classID, ULONG count) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->ReserveSpace(classID, count); });
}

// This overload yields ids, so there is nothing to wrap and m_Storage answers alone. The overload
// that yields objects needs the fast storage and a converting enumerator.
HRESULT CvlsCfgConfiguration::EnumObjects(IvlsQuery* query, IvlsEnumID** ids) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->EnumObjects(query, ids); });
}

HRESULT CvlsCfgConfiguration::AddIndex(vlsID classID, vlsAttributeID attribute) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->AddIndex(classID, attribute); });
}

HRESULT CvlsCfgConfiguration::RemoveIndex(vlsID classID, vlsAttributeID attribute) {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->RemoveIndex(classID, attribute); });
}

HRESULT CvlsCfgConfiguration::UpdateIndices() {
    return Forward(m_Storage, [&](IvlsStorage* s) { return s->UpdateIndices(); });
}

// ---- the fast storage ------------------------------------------------------------

HRESULT CvlsCfgConfiguration::RemoveObjectByClass(vlsID id, vlsID classID) {
    // Without m_Storage the fast storage counts as absent as well, even if its pointer is set, and
    // Forward answers E_FAIL. The fast and internal operations below follow the same rule.
    return Forward(m_Storage ? m_FastStorage : nullptr,
                   [&](IvlsFastStorage* s) { return s->RemoveObjectByClass(id, classID); });
}

// The storage receives the caller's pointer as it is, which may be one of the configuration's
// wrappers; nothing is unwrapped here. A failure is returned unchanged, whereas removal by id
// passes through FixupRemoveObjectResult.
HRESULT CvlsCfgConfiguration::RemoveObject(IvlsObject* object) {
    return Forward(m_Storage ? m_FastStorage : nullptr, [&](IvlsFastStorage* s) { return s->RemoveObject(object); });
}

HRESULT CvlsCfgConfiguration::RemoveObjects(ULONG count, IvlsObject** objects) {
    return Forward(m_Storage ? m_FastStorage : nullptr,
                   [&](IvlsFastStorage* s) { return s->RemoveObjects(count, objects); });
}

// ---- the internal storage and its further interfaces -----------------------------

HRESULT CvlsCfgConfiguration::GetClass(LONG databaseClassID, IvlsClass** cls) {
    // Takes the storage's numeric class id, which the internal storage understands, instead of the
    // GUID used by the other overload.
    return Forward(m_Storage ? m_InternalStorage : nullptr,
                   [&](IvlsInternalStorage* s) { return s->GetClass(databaseClassID, cls); });
}

// The three dependency operations share one interface of the internal storage. A storage that does
// not offer it answers with the error of its QueryInterface, and nothing is changed.
HRESULT CvlsCfgConfiguration::EnumDependencies(IvlsEnumDictionaryDependency** dependencies) {
    return ForwardVia<IvlsDictionaryDependencies>(
        m_Storage, m_InternalStorage, IID_IvlsDictionaryDependencies,
        [&](IvlsDictionaryDependencies* d) { return d->EnumDependencies(dependencies); });
}

HRESULT CvlsCfgConfiguration::AddDependency(vlsDictionaryDependency* dependency) {
    return ForwardVia<IvlsDictionaryDependencies>(
        m_Storage, m_InternalStorage, IID_IvlsDictionaryDependencies,
        [&](IvlsDictionaryDependencies* d) { return d->AddDependency(dependency); });
}

HRESULT CvlsCfgConfiguration::RemoveDependency(vlsID dictionary) {
    return ForwardVia<IvlsDictionaryDependencies>(
        m_Storage, m_InternalStorage, IID_IvlsDictionaryDependencies,
        [&](IvlsDictionaryDependencies* d) { return d->RemoveDependency(dictionary); });
}

// Maps a class to its dictionary; GetClasses goes the other way, from a dictionary to its classes,
// through the same interface.
HRESULT CvlsCfgConfiguration::GetDictionary(vlsID classID, vlsID* dictionaryID) {
    return ForwardVia<IvlsDictionaryMapping>(
        m_Storage, m_InternalStorage, IID_IvlsDictionaryMapping,
        [&](IvlsDictionaryMapping* m) { return m->GetDictionary(classID, dictionaryID); });
}

HRESULT CvlsCfgConfiguration::GetClasses(vlsID dictionaryID, IvlsEnumID** classes) {
    return ForwardVia<IvlsDictionaryMapping>(
        m_Storage, m_InternalStorage, IID_IvlsDictionaryMapping,
        [&](IvlsDictionaryMapping* m) { return m->GetClasses(dictionaryID, classes); });
}

// ---- operations with their own rule --------------------------------------------

HRESULT CvlsCfgConfiguration::Revert() {
    return Forward(m_Storage, [&](IvlsStorage* s) -> HRESULT {
        // A commit, cascade or import owns the pending changes meanwhile.
        if (m_Committing || m_Cascading || m_Importing) return S_OK;
        // Reached when none of the three flags is set. In the other case the caller gets S_OK
        // although nothing was dropped, so S_OK does not prove that the pending changes are gone.
        // A run that must drop an expert's work calls the storage's Revert directly for this
        // reason.
        return s->Revert();
    });
}

HRESULT CvlsCfgConfiguration::RemoveObject(vlsID id, IvlsError** error) {
    // The storage is asked first, and its answer may then be softened from a failure to S_FALSE,
    // depending on the current expert. The E_FAIL for an absent storage comes from Forward itself
    // and is not softened.
    return Forward(m_Storage, [&](IvlsStorage* s) { return FixupRemoveObjectResult(s->RemoveObject(id, error)); });
}

// Removes nothing. A null ids gives E_POINTER even with count 0, an empty list gives S_FALSE, and
// one or more ids give E_NOTIMPL. Callers with ids have to remove them one at a time through
// RemoveObject.
HRESULT CvlsCfgConfiguration::RemoveObjects(ULONG count, vlsID* ids) {
    return Forward(m_Storage, [&](IvlsStorage*) -> HRESULT {
        if (!ids) return E_POINTER;
        if (count == 0) return S_FALSE;
        return E_NOTIMPL;
    });
}

HRESULT CvlsCfgConfiguration::AddObjectAsRemote(IvlsObject*) {
    // Still goes through Forward, so the answer is E_FAIL without a storage and E_NOTIMPL with
    // one.
    return Forward(m_Storage, [&](IvlsStorage*) -> HRESULT { return E_NOTIMPL; });
}

// Answers without looking at the storage or the arguments, so the result is the same before and
// after a storage is set. Logoff and DeployToStorage do likewise.
HRESULT CvlsCfgConfiguration::Logon(const WCHAR*, const WCHAR*, const WCHAR*) { return E_NOTIMPL; }

HRESULT CvlsCfgConfiguration::Logoff() { return E_NOTIMPL; }

HRESULT CvlsCfgConfiguration::DeployToStorage(IvlsObject*, IvlsStorage*) { return E_NOTIMPL; }
