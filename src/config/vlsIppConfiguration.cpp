/*
 * Stands between a plug-in and the inner configuration, translating at the border: objects and
 * classes coming out are put into new wrappers, and wrappers going in are replaced by what they
 * hold. A member that reaches the inner configuration polls the lockdown event first, then checks
 * its pointers where it needs them, then takes the quantum lock if it creates or removes. The
 * class-aware calls go through the inner IvlsFastStorage, fetched anew for the call and released
 * after it. A lock taken by a create or remove outlives the call, and Commit or Revert later gives
 * it back.
 */
#include "vlsIppConfiguration.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsIppEnumObject.h"
#include "vlsIppNeoClass.h"
#include "vlsIppObject.h"

namespace {

// The top bit is set, so FAILED holds for kRefused. It is clear in kBusy, which therefore passes
// SUCCEEDED and has to be compared by value before a commit is taken as finished.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x00040317);

// Commit's text goes into its entry and exit traces, the others into the out-of-memory reports.
// Overloads have a text of their own, so a report tells the two GetObjects apart.
constexpr char kSigCommit[] = "virtual HRESULT CvlsIppConfiguration::Commit(u32, IvlsError**)";
constexpr char kSigWrapObject[] =
    "HRESULT CvlsIppConfiguration::TransformInternalToExternal(IvlsObject*, IvlsObject**)";
constexpr char kSigWrapClass[] = "HRESULT CvlsIppConfiguration::TransformInternalToExternal(IvlsClass*, IvlsClass**)";
constexpr char kSigGetObjects[] = "virtual HRESULT CvlsIppConfiguration::GetObjects(u32, vlsID*, IvlsObject**)";
constexpr char kSigGetObjectsClass[] =
    "virtual HRESULT CvlsIppConfiguration::GetObjects(u32, vlsID*, vlsID*, IvlsObject**)";
constexpr char kSigCreateInstances[] = "virtual HRESULT CvlsIppConfiguration::CreateInstances(vlsID, u32, IvlsObject**)";
constexpr char kSigEnumObjects[] = "virtual HRESULT CvlsIppConfiguration::EnumObjects(IvlsQuery*, IvlsEnumObject**)";
constexpr char kSigRemoveObjects[] = "virtual HRESULT CvlsIppConfiguration::RemoveObjects(u32, IvlsObject**)";

template <class T>
void ReleaseIf(T* p) {
    if (p) p->Release();
}

// Owns a temporary array of object pointers (not their references).
struct TempArray {
    // References still in the array are not released by the destructor. Whoever fills it must
    // release them, or put in borrowed pointers as RemoveObjects does.
    IvlsObject** p = nullptr;
    ~TempArray() { delete[] p; }
};

// A temporary array of count null pointers after the point; null when the
// point or the heap refused (the caller reports).
IvlsObject** NewTemp(const char* point, ULONG count) {
    // The nulls matter to the readers of the array: WrapFetched and ReleaseIf skip a null entry,
    // so a slot that the configuration left unfilled is never used as a pointer.
    IvlsObject** a = qo::zor::NewArrayNoThrow<IvlsObject*>(point, count);
    if (a)
        for (ULONG i = 0; i < count; ++i) a[i] = nullptr;
    return a;
}

}  // namespace

// The cast goes through IvlsConfiguration3 to settle which base pointer m_Inner holds. A null
// configuration leaves m_Inner null, and the forwarding members do not test it, so no call may be
// forwarded through such a facade.
CvlsIppConfiguration::CvlsIppConfiguration(CvlsCfgConfiguration* configuration, CvlsQuantumLock* lock) noexcept
    : m_Inner(configuration ? static_cast<IvlsConfiguration*>(static_cast<IvlsConfiguration3*>(configuration))
                            : nullptr),
      m_QuantumLock(lock),
      m_Configuration(configuration) {}

// m_Configuration stays null here, so Revert cannot ask whether work is under way and gives the
// lock back after each revert.
CvlsIppConfiguration::CvlsIppConfiguration(IvlsConfiguration* inner, CvlsQuantumLock& lock) noexcept
    : m_Inner(inner), m_QuantumLock(&lock) {}

CvlsIppConfiguration::~CvlsIppConfiguration() = default;

// A missing event counts as lockdown, so the facade answers E_OUTOFMEMORY until the event exists.
// The poll does not block, and the catch keeps an exception from leaving a noexcept function,
// which would end the process.
HRESULT CvlsIppConfiguration::CheckLockdown() noexcept {
    qo::zor::osdep::NamedEvent* event = g_LockdownEvent;
    if (!event) return E_OUTOFMEMORY;
    try {
        if (event->tryWait()) return E_OUTOFMEMORY;
    } catch (...) {
        // An event that cannot be polled counts as one that was never made.
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The macro returns from the member that uses it, so it has to stand before anything that needs
// undoing, such as a held interface or a lock. The do-while makes it a single statement.
#define VLS_LOCKDOWN()                               \
    do {                                             \
        const HRESULT lockdown_ = CheckLockdown();   \
        if (FAILED(lockdown_)) return lockdown_;     \
    } while (0)

// ---- IUnknown ---------------------------------------------------------------

HRESULT CvlsIppConfiguration::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    void* answer = nullptr;
    // COM compares objects by their IUnknown pointer, so that query must give the same address
    // each time; Primary fixes it to the IvlsConfiguration base. The other two interfaces are
    // separate bases with addresses of their own, hence the casts before the pointer becomes a
    // void*.
    if (iid == IID_IUnknown || iid == IID_IvlsConfiguration || iid == IID_IvlsStorage)
        answer = Primary();
    else if (iid == IID_IvlsFastStorage)
        answer = static_cast<IvlsFastStorage*>(this);
    else if (iid == IID_IvlsDictionaryMapping)
        answer = static_cast<IvlsDictionaryMapping*>(this);
    if (!answer) return E_NOINTERFACE;
    *object = answer;
    // The reference counts for the caller's bookkeeping and does not keep the facade alive: a
    // plug-in that holds one must still not outlast the configuration.
    AddRef();
    return S_OK;
}

ULONG CvlsIppConfiguration::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

// The configuration deletes the facade; the count only counts.
ULONG CvlsIppConfiguration::Release() { return static_cast<ULONG>(m_RefCount.decrement()); }

// ---- forwarded members --------------------------------------------------------

#define VLS_FORWARD(call)      \
    do {                       \
        VLS_LOCKDOWN();        \
        return m_Inner->call;  \
    } while (0)

// The forwarded calls hand out no IvlsObject or IvlsClass, so their answers need no wrapping and
// go back unchanged. Their arguments are not checked here either, and no quantum lock is taken. A
// member that starts to return objects must not use this macro, or the caller gets one whose
// setters bypass the lock.
HRESULT CvlsIppConfiguration::GetURL(WCHAR** url) { VLS_FORWARD(GetURL(url)); }
HRESULT CvlsIppConfiguration::SetLocale(vlsLocale locale) { VLS_FORWARD(SetLocale(locale)); }
HRESULT CvlsIppConfiguration::GetLocale(vlsLocale* locale) { VLS_FORWARD(GetLocale(locale)); }
HRESULT CvlsIppConfiguration::CreateClassQuery(vlsID classID, BOOL sub, vlsQueryOperator op, IvlsQuery** query) {
    VLS_FORWARD(CreateClassQuery(classID, sub, op, query));
}
HRESULT CvlsIppConfiguration::CreateObjectQuery(vlsID classID, BOOL sub, vlsQueryOperator op, IvlsQuery** query) {
    VLS_FORWARD(CreateObjectQuery(classID, sub, op, query));
}
HRESULT CvlsIppConfiguration::EnumClasses(IvlsQuery* query, IvlsEnumID** ids) { VLS_FORWARD(EnumClasses(query, ids)); }
HRESULT CvlsIppConfiguration::AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) {
    VLS_FORWARD(AddObserver(events, scope, observer));
}
HRESULT CvlsIppConfiguration::RemoveObserver(IvlsStorageObserver* observer) { VLS_FORWARD(RemoveObserver(observer)); }
HRESULT CvlsIppConfiguration::ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) {
    VLS_FORWARD(ExportToFile(count, ids, path));
}
HRESULT CvlsIppConfiguration::ImportFromFile(const WCHAR* path) { VLS_FORWARD(ImportFromFile(path)); }
HRESULT CvlsIppConfiguration::ReserveSpace(vlsID classID, ULONG count) { VLS_FORWARD(ReserveSpace(classID, count)); }
HRESULT CvlsIppConfiguration::GetObjectI32Value(vlsID id, vlsAttributeID a, LONG* v) {
    VLS_FORWARD(GetObjectI32Value(id, a, v));
}
HRESULT CvlsIppConfiguration::GetObjectU32Value(vlsID id, vlsAttributeID a, ULONG* v) {
    VLS_FORWARD(GetObjectU32Value(id, a, v));
}
HRESULT CvlsIppConfiguration::GetObjectF64Value(vlsID id, vlsAttributeID a, double* v) {
    VLS_FORWARD(GetObjectF64Value(id, a, v));
}
HRESULT CvlsIppConfiguration::GetObjectStringValue(vlsID id, vlsAttributeID a, WCHAR** v) {
    VLS_FORWARD(GetObjectStringValue(id, a, v));
}
HRESULT CvlsIppConfiguration::GetObjectGuidValue(vlsID id, vlsAttributeID a, vlsID* v) {
    VLS_FORWARD(GetObjectGuidValue(id, a, v));
}
HRESULT CvlsIppConfiguration::EnumObjects(IvlsQuery* query, IvlsEnumID** ids) { VLS_FORWARD(EnumObjects(query, ids)); }
HRESULT CvlsIppConfiguration::AddIndex(vlsID classID, vlsAttributeID a) { VLS_FORWARD(AddIndex(classID, a)); }
HRESULT CvlsIppConfiguration::RemoveIndex(vlsID classID, vlsAttributeID a) { VLS_FORWARD(RemoveIndex(classID, a)); }
HRESULT CvlsIppConfiguration::UpdateIndices() { VLS_FORWARD(UpdateIndices()); }
HRESULT CvlsIppConfiguration::Logon(const WCHAR* user, const WCHAR* password, const WCHAR* domain) {
    VLS_FORWARD(Logon(user, password, domain));
}
HRESULT CvlsIppConfiguration::Logoff() { VLS_FORWARD(Logoff()); }
HRESULT CvlsIppConfiguration::AddConfigurationObserver(IvlsConfigurationObserver* observer) {
    VLS_FORWARD(AddConfigurationObserver(observer));
}
HRESULT CvlsIppConfiguration::RemoveConfigurationObserver(IvlsConfigurationObserver* observer) {
    VLS_FORWARD(RemoveConfigurationObserver(observer));
}

#undef VLS_FORWARD

HRESULT CvlsIppConfiguration::SetStorage(IvlsStorage*) { return kRefused; }
HRESULT CvlsIppConfiguration::RunResourceExperts(ULONG, vlsID*) { return kRefused; }

HRESULT CvlsIppConfiguration::GetStorage(IvlsStorage** storage) {
    VLS_LOCKDOWN();
    if (!storage) return E_POINTER;
    // The storage given out is the facade itself. Passing on the inner storage would let a plug-in
    // reach unwrapped objects and change them without the lock.
    return QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage));
}

// ---- single results -------------------------------------------------------------

HRESULT CvlsIppConfiguration::GetClass(vlsID classID, IvlsClass** cls) {
    VLS_LOCKDOWN();
    IvlsClass* local = nullptr;
    HRESULT hr = m_Inner->GetClass(classID, &local);
    // A null cls is noticed in the transform, after the class was fetched, and a success without a
    // class becomes E_INVALIDARG there.
    if (SUCCEEDED(hr)) hr = TransformInternalToExternal(local, cls);
    ReleaseIf(local);
    return hr;
}

HRESULT CvlsIppConfiguration::GetObject(vlsID id, IvlsObject** object) {
    VLS_LOCKDOWN();
    if (!object) return E_POINTER;
    IvlsObject* local = nullptr;
    HRESULT hr = m_Inner->GetObject(id, &local);
    if (SUCCEEDED(hr)) hr = TransformInternalToExternal(local, object);
    // The configuration's reference is dropped whether or not the wrap succeeded, so the wrapper
    // has to hold one of its own. The same pattern recurs in the other members that return a
    // single object.
    ReleaseIf(local);
    return hr;
}

HRESULT CvlsIppConfiguration::GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) {
    VLS_LOCKDOWN();
    if (!value) return E_POINTER;
    *value = nullptr;
    IvlsObject* local = nullptr;
    HRESULT hr = m_Inner->GetObjectReferenceValue(id, attribute, &local);
    // An unset reference is a normal answer, so a null local is not sent to the transform, which
    // would turn it into E_INVALIDARG. With a success other than S_OK nothing is wrapped: the
    // caller sees that code and a null value.
    if (hr == S_OK && local) hr = TransformInternalToExternal(local, value);
    ReleaseIf(local);
    return hr;
}

HRESULT CvlsIppConfiguration::InnerFast(IvlsFastStorage** fast) {
    *fast = nullptr;
    HRESULT hr = m_Inner->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(fast));
    // Success without a pointer becomes a failure, so callers test the result alone and then own
    // one reference that they must release.
    if (SUCCEEDED(hr) && !*fast) hr = E_NOINTERFACE;
    return hr;
}

HRESULT CvlsIppConfiguration::GetObject(vlsID id, vlsID classID, IvlsObject** object) {
    VLS_LOCKDOWN();
    if (!object) return E_POINTER;
    IvlsFastStorage* fast = nullptr;
    HRESULT hr = InnerFast(&fast);
    if (FAILED(hr)) return hr;
    IvlsObject* local = nullptr;
    hr = fast->GetObject(id, classID, &local);
    // The wrap and the release of local come before fast is given back, so the interface that
    // supplied the object is held until the object has been dealt with.
    if (SUCCEEDED(hr)) hr = TransformInternalToExternal(local, object);
    ReleaseIf(local);
    fast->Release();
    return hr;
}

// ---- array results --------------------------------------------------------------

void CvlsIppConfiguration::WrapFetched(ULONG count, IvlsObject** fetched, IvlsObject** out) {
    // A failed wrap does not fail the call; it shows as a null entry. For example, fetched {A,
    // null, C} gives out {wrapper of A, null, wrapper of C}, and if the wrap of C fails, {wrapper
    // of A, null, null}. Callers must therefore test entries even after success.
    for (ULONG i = 0; i < count; ++i) {
        out[i] = nullptr;
        if (!fetched[i]) continue;
        static_cast<void>(TransformInternalToExternal(fetched[i], &out[i]));
        fetched[i]->Release();
        fetched[i] = nullptr;
    }
}

HRESULT CvlsIppConfiguration::GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) {
    VLS_LOCKDOWN();
    if (!objects) return E_POINTER;
    TempArray temp;
    temp.p = NewTemp(vls_config::kPtIppGetObjects, count);
    if (!temp.p) return qo::zor::OutOfMemory(kSigGetObjects);
    const HRESULT hr = m_Inner->GetObjects(count, ids, temp.p);
    // On failure the caller's array is left as it was. On success the configuration's own code
    // comes back, a partial-success code included, whatever happened to the wraps.
    if (SUCCEEDED(hr)) WrapFetched(count, temp.p, objects);
    return hr;
}

HRESULT CvlsIppConfiguration::GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) {
    VLS_LOCKDOWN();
    if (!objects) return E_POINTER;
    IvlsFastStorage* fast = nullptr;
    HRESULT hr = InnerFast(&fast);
    if (FAILED(hr)) return hr;
    TempArray temp;
    temp.p = NewTemp(vls_config::kPtIppGetObjectsClass, count);
    if (!temp.p) {
        // The interface is held by a plain pointer, so an early return after InnerFast has to
        // release it by hand. The temporary array frees itself.
        fast->Release();
        return qo::zor::OutOfMemory(kSigGetObjectsClass);
    }
    hr = fast->GetObjects(count, ids, classIDs, temp.p);
    if (SUCCEEDED(hr)) WrapFetched(count, temp.p, objects);
    fast->Release();
    return hr;
}

// ---- locked members -----------------------------------------------------------

HRESULT CvlsIppConfiguration::CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) {
    VLS_LOCKDOWN();
    // Checked before the lock is taken: the lock stays with the task after the call, so a call
    // refused for a null pointer must not leave the task holding it. The other locked members that
    // check a pointer do so in the same order.
    if (!object) return E_POINTER;
    return RunLocked([&] {
        IvlsObject* local = nullptr;
        // If the creation or the wrap fails, the lock is still kept. The task has to end its unit
        // of work with Commit or Revert in that case too.
        HRESULT hr = m_Inner->CreateInstance(classID, flag, &local);
        if (SUCCEEDED(hr)) hr = TransformInternalToExternal(local, object);
        ReleaseIf(local);
        return hr;
    });
}

HRESULT CvlsIppConfiguration::CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) {
    VLS_LOCKDOWN();
    if (!objects) return E_POINTER;
    return RunLocked([&] {
        TempArray temp;
        temp.p = NewTemp(vls_config::kPtIppCreateInstances, count);
        if (!temp.p) return qo::zor::OutOfMemory(kSigCreateInstances);
        HRESULT hr = m_Inner->CreateInstances(classID, count, temp.p);
        // Returning here leaves the caller's array untouched; from the next step on its entries
        // are overwritten.
        if (FAILED(hr)) return hr;
        // Every entry is null until its wrap succeeds.
        for (ULONG i = 0; i < count; ++i) objects[i] = nullptr;
        for (ULONG i = 0; i < count; ++i) {
            hr = TransformInternalToExternal(temp.p[i], &objects[i]);
            // The configuration's reference is given up once the wrap has been tried, and the slot
            // is cleared so that the temporary array keeps no pointer to an object that may be
            // gone.
            ReleaseIf(temp.p[i]);
            temp.p[i] = nullptr;
        }
        return hr;
    });
}

HRESULT CvlsIppConfiguration::AddObjectAsRemote(IvlsObject* object) {
    VLS_LOCKDOWN();
    if (!object) return E_POINTER;
    return RunLocked([&] {
        IvlsObject* internal = nullptr;
        // The result is dropped on purpose of the cast: an object that is not a wrapper leaves
        // internal null, and the configuration's answer to null is what the caller receives.
        static_cast<void>(TransformExternalToInternal(object, &internal));
        return m_Inner->AddObjectAsRemote(internal);
    });
}

HRESULT CvlsIppConfiguration::RemoveObject(vlsID id, IvlsError** error) {
    VLS_LOCKDOWN();
    return RunLocked([&] { return m_Inner->RemoveObject(id, error); });
}

HRESULT CvlsIppConfiguration::RemoveObjects(ULONG count, vlsID* ids) {
    VLS_LOCKDOWN();
    return RunLocked([&] { return m_Inner->RemoveObjects(count, ids); });
}

HRESULT CvlsIppConfiguration::RemoveObjectByClass(vlsID id, vlsID classID) {
    VLS_LOCKDOWN();
    IvlsFastStorage* fast = nullptr;
    HRESULT hr = InnerFast(&fast);
    if (FAILED(hr)) return hr;
    // The interface is fetched before the lock, so a configuration without it answers without the
    // task gaining the lock. It is released after RunLocked returns, which also covers a lock that
    // could not be taken.
    hr = RunLocked([&] { return fast->RemoveObjectByClass(id, classID); });
    fast->Release();
    return hr;
}

HRESULT CvlsIppConfiguration::RemoveObject(IvlsObject* object) {
    VLS_LOCKDOWN();
    IvlsFastStorage* fast = nullptr;
    HRESULT hr = InnerFast(&fast);
    if (FAILED(hr)) return hr;
    hr = RunLocked([&] {
        IvlsObject* internal = nullptr;
        // The pointer obtained carries no reference. It stays valid because the caller holds the
        // wrapper throughout the call, so it must be neither released nor kept.
        const HRESULT unwrapped = TransformExternalToInternal(object, &internal);
        if (FAILED(unwrapped)) return unwrapped;
        return fast->RemoveObject(internal);
    });
    fast->Release();
    return hr;
}

HRESULT CvlsIppConfiguration::RemoveObjects(ULONG count, IvlsObject** objects) {
    VLS_LOCKDOWN();
    // A null array is accepted with a count of 0, since no entry is then read.
    if (count != 0 && !objects) return E_POINTER;
    IvlsFastStorage* fast = nullptr;
    HRESULT hr = InnerFast(&fast);
    if (FAILED(hr)) return hr;
    hr = RunLocked([&] {
        TempArray temp;
        temp.p = NewTemp(vls_config::kPtIppRemoveObjects, count);
        if (!temp.p) return qo::zor::OutOfMemory(kSigRemoveObjects);
        // The whole list is unwrapped before anything is removed, so one unsuitable entry refuses
        // the call with nothing done. With {A, foreign, C} the loop ends at index 1 and the inner
        // RemoveObjects does not run. The entries are borrowed, so the early return has no
        // references to give back.
        for (ULONG i = 0; i < count; ++i) {
            const HRESULT unwrapped = TransformExternalToInternal(objects[i], &temp.p[i]);
            if (FAILED(unwrapped)) return unwrapped;
        }
        return fast->RemoveObjects(count, temp.p);
    });
    fast->Release();
    return hr;
}

HRESULT CvlsIppConfiguration::DeployToStorage(IvlsObject* object, IvlsStorage* storage) {
    VLS_LOCKDOWN();
    if (!object) return E_POINTER;
    IvlsObject* internal = nullptr;
    static_cast<void>(TransformExternalToInternal(object, &internal));
    // Only the object is unwrapped; the storage is passed on as given. No quantum lock is taken,
    // so this call does not start or extend the task's unit of work.
    return m_Inner->DeployToStorage(internal, storage);
}

// ---- Commit and Revert ------------------------------------------------------------

HRESULT CvlsIppConfiguration::Commit(ULONG flags, IvlsError** error) {
    {
        const vlTracerArg args[] = {VLS_TRACE_ARG("flags", flags)};
        vlTracerX(kTraceEntry, kTraceCall, kSigCommit, args).Trace();
    }
    VLS_LOCKDOWN();
    HRESULT hr;
    {
        // The extra block ends the guard before the exit trace is written. Commit does not use
        // RunLocked because it has to decide afterwards whether to give the lock back.
        CvlsQuantumLock::CoOptGuard guard(*m_QuantumLock);
        hr = guard.Lock();
        if (SUCCEEDED(hr)) {
            hr = m_Inner->Commit(flags, error);
            // Tested before the unlock, because unlocking here would let another task in while
            // that work is still running. The caller sees plain success.
            if (hr == kBusy) {
                // The work under way commits these changes; the lock stays
                // with the task that runs it.
                hr = S_OK;
            } else {
                // The lock is given back after a failed commit as well, so a failure does not
                // leave the task holding it. A failing unlock replaces the commit's answer, even a
                // success.
                const HRESULT unlocked = m_QuantumLock->QUnlock();
                if (FAILED(unlocked)) hr = unlocked;
            }
        }
    }
    {
        const vlTracerArg args[] = {VLS_TRACE_ARG("result", hr), VLS_TRACE_ARG("*error", error)};
        vlTracerX(kTraceExit, kTraceCall, kSigCommit, args).Trace();
    }
    return hr;
}

HRESULT CvlsIppConfiguration::Revert() {
    VLS_LOCKDOWN();
    CvlsQuantumLock::CoOptGuard guard(*m_QuantumLock);
    // The lock is taken before IsBusy is asked, so the answer describes this task's own work and
    // not that of another task. If it cannot be taken, nothing is reverted.
    HRESULT hr = guard.Lock();
    if (FAILED(hr)) return hr;
    // Inside a commit or run of this task the revert does nothing, and the
    // lock stays with that work: giving it back here would let another task
    // in halfway through it.
    const bool insideWork = m_Configuration && m_Configuration->IsBusy();
    // The busy state has been read by now, so whatever the revert does to it cannot change the
    // decision about the lock.
    hr = m_Inner->Revert();
    // Unlike in Commit, a failing unlock is not reported; the caller gets the answer of the revert
    // itself.
    if (!insideWork) static_cast<void>(m_QuantumLock->QUnlock());
    return hr;
}

// ---- EnumObjects --------------------------------------------------------------

HRESULT CvlsIppConfiguration::EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) {
    VLS_LOCKDOWN();
    // Checked first, so that no enumerator is made that nobody could receive.
    if (!objects) return E_POINTER;
    IvlsFastStorage* fast = nullptr;
    HRESULT hr = InnerFast(&fast);
    if (FAILED(hr)) return hr;
    IvlsEnumObject* inner = nullptr;
    hr = fast->EnumObjects(query, &inner);
    // The interface is needed only to make the enumerator, so it is released before the result is
    // looked at, which covers the failure paths too.
    fast->Release();
    if (FAILED(hr)) return hr;
    if (!inner) return E_FAIL;
    // The reference on inner passes to the wrapper, so it is released here only when no wrapper
    // could be made. This differs from the object wraps, where the fetched reference is dropped
    // after success as well.
    auto* wrapper = qo::zor::NewNoThrow<CvlsIppEnumObject>(vls_config::kPtIppEnumObjects, *this, inner);
    if (!wrapper) {
        inner->Release();
        return qo::zor::OutOfMemory(kSigEnumObjects);
    }
    return wrapper->QueryInterface(IID_IvlsEnumObject, reinterpret_cast<void**>(objects));
}

// ---- IvlsDictionaryMapping --------------------------------------------------------

template <class Op>
static HRESULT ThroughMapping(IvlsConfiguration* inner, Op&& op) {
    // Borrows the inner configuration's mapping for one operation and returns that operation's
    // answer. Nothing is cached, and op must not keep the pointer, because the reference ends when
    // op returns.
    IvlsDictionaryMapping* mapping = nullptr;
    HRESULT hr = inner->QueryInterface(IID_IvlsDictionaryMapping, reinterpret_cast<void**>(&mapping));
    if (FAILED(hr)) return hr;
    if (!mapping) return E_NOINTERFACE;
    hr = op(mapping);
    mapping->Release();
    return hr;
}

HRESULT CvlsIppConfiguration::GetDictionary(vlsID classID, vlsID* dictionaryID) {
    VLS_LOCKDOWN();
    // Class and dictionary IDs are plain values, so the answer needs no wrapping; the same goes
    // for the ID enumerator of GetClasses.
    return ThroughMapping(m_Inner, [&](IvlsDictionaryMapping* m) { return m->GetDictionary(classID, dictionaryID); });
}

HRESULT CvlsIppConfiguration::GetClasses(vlsID dictionaryID, IvlsEnumID** classes) {
    VLS_LOCKDOWN();
    return ThroughMapping(m_Inner, [&](IvlsDictionaryMapping* m) { return m->GetClasses(dictionaryID, classes); });
}

// ---- wrapping -----------------------------------------------------------------------

HRESULT CvlsIppConfiguration::TransformInternalToExternal(IvlsObject* internal, IvlsObject** external) {
    // The missing object is reported before the missing receiver, so a call with both null answers
    // E_INVALIDARG.
    if (!internal) return E_INVALIDARG;
    if (!external) return E_POINTER;
    auto* wrapper = qo::zor::NewNoThrow<CvlsIppObject>(vls_config::kPtIppWrapObject, internal, this);
    if (!wrapper) return qo::zor::OutOfMemory(kSigWrapObject);
    // QueryInterface takes the reference that the receiver must release and stores the pointer of
    // the right base. Two wraps of one object give two different pointers, so wrapper addresses
    // cannot be compared to tell whether objects are the same.
    return wrapper->QueryInterface(IID_IvlsObject, reinterpret_cast<void**>(external));
}

HRESULT CvlsIppConfiguration::TransformInternalToExternal(IvlsClass* internal, IvlsClass** external) {
    if (!internal) return E_INVALIDARG;
    if (!external) return E_POINTER;
    // Class wrappers also get the facade, so what they hand on can be wrapped through it in turn.
    auto* wrapper = qo::zor::NewNoThrow<CvlsIppNeoClass>(vls_config::kPtIppWrapClass, internal, *this);
    if (!wrapper) return qo::zor::OutOfMemory(kSigWrapClass);
    return wrapper->QueryInterface(IID_IvlsClass, reinterpret_cast<void**>(external));
}

HRESULT CvlsIppConfiguration::TransformExternalToInternal(IvlsObject* external, IvlsObject** internal) {
    if (!external) return E_INVALIDARG;
    if (!internal) return E_POINTER;
    void* face = nullptr;
    // The class ID serves as a private interface ID that asks the object whether it is a wrapper.
    // This avoids casting a foreign object blindly.
    const HRESULT hr = external->QueryInterface(CLSID_CvlsIppObject, &face);
    if (FAILED(hr)) return hr;
    if (!face) return E_NOINTERFACE;
    // A void* carries no type, so the cast must first name IvlsObject2, the base under which the
    // wrapper answers this query. Going straight to CvlsIppObject would skip any address
    // adjustment between the two; a change there must be matched here.
    auto* wrapper = static_cast<CvlsIppObject*>(static_cast<IvlsObject2*>(face));
    *internal = wrapper->GetInternalObject();
    // This gives back the reference taken by the query, so from here on the internal object
    // depends on the caller's own hold on the wrapper.
    wrapper->Release();
    return hr;
}
