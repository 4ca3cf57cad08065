/*
 * Puts a client-side face on class definitions and blobs, so that what an in-process caller
 * reaches through them is again a client object. Plain values pass straight through to the inner
 * class, whereas objects, blobs, base classes and identifier enumerators are fetched from it and
 * wrapped before they leave. Stored objects are first exchanged for the configuration's own object
 * through the client, and what is reached by reference or as a blob is marked read-only. The class
 * itself refuses attribute writes; Clone and the writes of a writable blob first ask the shared
 * client for its transaction lock. Wrappers hold a reference on both the inner object and the
 * client, so either may be released by others first.
 */
#include "vlsInProcessClientClass.h"

#include <memory>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientEnumID.h"
#include "vlsInProcessClientObject.h"
#include "vlsInProcessClientTrace.h"

using vls_client::In;
using vls_client::Out;
using vls_client::Held;
using vls_client::Query;
using vls_client::Record;

namespace {

// The answer to writes on a class or a read-only blob, and to asking a class for its storage. A
// missing inner object gives E_FAIL instead, so a caller can tell the two apart.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);

// These texts name the member in out-of-memory reports and, for the blob, in its traces. They are
// plain strings that the compiler does not check against the declarations, so a changed signature
// must be changed here by hand.
constexpr char kSigGetBlob[] = "virtual HRESULT CvlsInProcessClientClass::GetBlob(vlsAttributeID, IvlsBlob**)";
constexpr char kSigGetReference[] = "virtual HRESULT CvlsInProcessClientClass::GetReference(vlsAttributeID, IvlsObject**)";
constexpr char kSigGetReferenceArray[] =
    "virtual HRESULT CvlsInProcessClientClass::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";
constexpr char kSigGetReferenceArrayAsEnum[] =
    "virtual HRESULT CvlsInProcessClientClass::GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID**)";
constexpr char kSigGetBaseClass[] = "virtual HRESULT CvlsInProcessClientClass::GetBaseClass(IvlsClass**)";
constexpr char kSigClone[] = "virtual HRESULT CvlsInProcessClientClass::Clone(int, IvlsObject**)";
constexpr char kSigSetBytes[] = "virtual HRESULT CvlsInProcessClientBlob::SetBytes(u32, unsigned char*)";
constexpr char kSigGetBytes[] = "virtual HRESULT CvlsInProcessClientBlob::GetBytes(u32, unsigned char*, u32*)";
constexpr char kSigAppendBytes[] = "virtual HRESULT CvlsInProcessClientBlob::AppendBytes(u32, unsigned char*)";

}  // namespace

// ---- the client class -------------------------------------------------------------

CvlsInProcessClientClass::CvlsInProcessClientClass(CvlsInProcessClientCfg& client, IvlsClass* inner)
    : m_Inner(inner), m_Client(&client) {
    m_Client->AddRef();
    // The wrapper takes its own reference, so the creator still has to release the one it got from
    // the inner call. A null inner is accepted here, which is why the members test m_Inner before
    // using it.
    if (m_Inner) m_Inner->AddRef();
}

CvlsInProcessClientClass::~CvlsInProcessClientClass() {
    // The inner class goes first: the client holds the inner configuration, so releasing the
    // client last keeps that configuration alive until the inner class has been let go.
    if (m_Inner) m_Inner->Release();
    m_Client->Release();
}

HRESULT CvlsInProcessClientClass::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    // The same pointer answers all three identifiers, so comparing the IUnknown pointers of two
    // queries still tells whether they reach one object, as COM requires.
    if (iid == IID_IUnknown || iid == IID_IvlsClass || iid == IID_IvlsObject) {
        AddRef();
        *object = static_cast<IvlsClass*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsInProcessClientClass::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsInProcessClientClass::Release() {
    // The count is kept in a local because the member is gone after the delete, while the return
    // value is still needed.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// Params and Args carry their own parentheses, so the commas inside them do not split the macro's
// arguments. Only a null inner class is handled here; checking the caller's pointers is left to
// the inner class.
#define VLS_FORWARD(Name, Params, Args) \
    HRESULT CvlsInProcessClientClass::Name Params { return m_Inner ? m_Inner->Name Args : E_FAIL; }
// Results of these members leave exactly as the inner class gives them, attribute enumerators and
// meta attributes included. A member that returns an object, class or blob therefore does not
// belong in this list; it needs a body that wraps the result.
VLS_FORWARD(GetID, (GUID * id), (id))
VLS_FORWARD(IsType, (ULONG count, GUID* types, LONG* index), (count, types, index))
VLS_FORWARD(Check, (IvlsError * *error), (error))
VLS_FORWARD(Commit, (IvlsError * *error), (error))
VLS_FORWARD(Revert, (), ())
VLS_FORWARD(EnumAttributes, (IvlsEnumAttributeID * *ids), (ids))
VLS_FORWARD(GetI32, (vlsAttributeID aid, LONG* value), (aid, value))
VLS_FORWARD(GetU32, (vlsAttributeID aid, ULONG* value), (aid, value))
VLS_FORWARD(GetF64, (vlsAttributeID aid, double* value), (aid, value))
VLS_FORWARD(GetGuid, (vlsAttributeID aid, GUID* value), (aid, value))
VLS_FORWARD(GetString, (vlsAttributeID aid, WCHAR** value), (aid, value))
VLS_FORWARD(GetI32Array, (vlsAttributeID aid, ULONG count, LONG* value, ULONG* fetched), (aid, count, value, fetched))
VLS_FORWARD(GetU32Array, (vlsAttributeID aid, ULONG count, ULONG* value, ULONG* fetched), (aid, count, value, fetched))
VLS_FORWARD(GetF64Array, (vlsAttributeID aid, ULONG count, double* value, ULONG* fetched), (aid, count, value, fetched))
VLS_FORWARD(GetGuidArray, (vlsAttributeID aid, ULONG count, GUID* value, ULONG* fetched), (aid, count, value, fetched))
VLS_FORWARD(GetStringArray, (vlsAttributeID aid, ULONG count, WCHAR** value, ULONG* fetched),
            (aid, count, value, fetched))
VLS_FORWARD(GetAccess, (ULONG * access), (access))
VLS_FORWARD(SetAccess, (ULONG access), (access))
VLS_FORWARD(GetName, (WCHAR * *name), (name))
VLS_FORWARD(GetMetaAttribute, (vlsAttributeID aid, IvlsMetaAttribute** attribute), (aid, attribute))
VLS_FORWARD(EnumMetaAttributes, (IvlsEnumAttributeID * *ids), (ids))
#undef VLS_FORWARD

HRESULT CvlsInProcessClientClass::SetI32(vlsAttributeID, LONG) { return kRefused; }
// Like SetI32 above, these setters answer without looking at the arguments or the inner class, and
// they take no transaction lock.
HRESULT CvlsInProcessClientClass::SetU32(vlsAttributeID, ULONG) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetF64(vlsAttributeID, double) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetGuid(vlsAttributeID, GUID) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetString(vlsAttributeID, const WCHAR*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetBlob(vlsAttributeID, IvlsBlob*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetReference(vlsAttributeID, IvlsObject*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetI32Array(vlsAttributeID, ULONG, LONG*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetU32Array(vlsAttributeID, ULONG, ULONG*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetF64Array(vlsAttributeID, ULONG, double*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetGuidArray(vlsAttributeID, ULONG, GUID*) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetStringArray(vlsAttributeID, ULONG, WCHAR**) { return kRefused; }
HRESULT CvlsInProcessClientClass::SetReferenceArray(vlsAttributeID, ULONG, IvlsObject**) { return kRefused; }
// Refused without writing to the caller's pointer, so it keeps whatever it held before the call.
HRESULT CvlsInProcessClientClass::GetStorage(IvlsStorage**) { return kRefused; }
// The two members that edit reference arrays answer E_FAIL rather than kRefused, so a test for the
// refusal code alone does not catch them.
HRESULT CvlsInProcessClientClass::AddToReferenceArray(vlsAttributeID, IvlsObject*) { return E_FAIL; }
HRESULT CvlsInProcessClientClass::RemoveFromReferenceArray(vlsAttributeID, IvlsObject*) { return E_FAIL; }

// A class is its own class: the caller gets this same wrapper with one more reference, not a new
// one.
HRESULT CvlsInProcessClientClass::GetClass(IvlsClass** cls) {
    if (!m_Inner) return E_FAIL;
    if (!cls) return E_POINTER;
    AddRef();
    *cls = this;
    return S_OK;
}

// Turns a stored object into a read-only client object in two steps, stored to configuration
// object and that to client object. The caller keeps its reference on `stored`. `out` is written
// only at the end, so a failure leaves it untouched.
HRESULT CvlsInProcessClientClass::ReadOnlyObject(IvlsObject* stored, IvlsObject** out, const char* point,
                                                 const char* signature) {
    Held<IvlsObject> configurationObject;
    HRESULT hr = m_Client->TransformToConfigurationObject(stored, &configurationObject.p);
    if (FAILED(hr)) return hr;
    // A success without an object becomes a failure, so callers may rely on `out` being set
    // whenever the answer is a success.
    if (!configurationObject.p) return E_FAIL;
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientObject>(point, *m_Client, configurationObject.p);
    if (!made) return qo::zor::OutOfMemory(signature);
    // Must come before the object is handed out; client objects start writable.
    made->SetReadOnly();
    *out = made->AsObject();
    return hr;
}

HRESULT CvlsInProcessClientClass::GetBlob(vlsAttributeID aid, IvlsBlob** value) {
    if (!m_Inner) return E_FAIL;
    if (!value) return E_POINTER;
    *value = nullptr;
    Held<IvlsBlob> local;
    const HRESULT hr = m_Inner->GetBlob(aid, &local.p);
    // An attribute without a blob is no error: the inner answer is passed on and the caller's
    // pointer stays null.
    if (FAILED(hr) || !local.p) return hr;
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientBlob>(vls_config::kPtIpcClassBlob, *m_Client, local.p);
    if (!made) return qo::zor::OutOfMemory(kSigGetBlob);
    made->SetReadOnly();
    *value = made;
    return hr;
}

HRESULT CvlsInProcessClientClass::GetReference(vlsAttributeID aid, IvlsObject** value) {
    if (!m_Inner) return E_FAIL;
    if (!value) return E_POINTER;
    Held<IvlsObject> local;
    HRESULT hr = m_Inner->GetReference(aid, &local.p);
    if (FAILED(hr) || !local.p) return hr;
    // The wrapped object goes through a local, so the caller's pointer is written only once
    // wrapping has succeeded. On a failure or a null reference it keeps its earlier value.
    IvlsObject* made = nullptr;
    const HRESULT wrapped = ReadOnlyObject(local.p, &made, vls_config::kPtIpcClassReference, kSigGetReference);
    if (FAILED(wrapped)) return wrapped;
    *value = made;
    return hr;
}

// Fetches the inner references into a scratch array, then replaces them one by one with read-only
// client objects in the caller's array. With a count of 0 no array is needed, and the call only
// passes on the number that the inner class reports.
HRESULT CvlsInProcessClientClass::GetReferenceArray(vlsAttributeID aid, ULONG count, IvlsObject** value,
                                                    ULONG* fetched) {
    if (!m_Inner) return E_FAIL;
    if (count && !value) return E_POINTER;
    std::unique_ptr<IvlsObject*[]> scratch;
    if (count) {
        scratch.reset(qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtIpcClassRefArray, count));
        if (!scratch) return qo::zor::OutOfMemory(kSigGetReferenceArray);
        // Cleared so that an entry the inner class leaves unfilled is seen as null and not
        // released as a stray pointer.
        for (ULONG i = 0; i < count; ++i) scratch[i] = nullptr;
    }
    ULONG local = 0;
    ULONG* n = fetched ? fetched : &local;
    HRESULT hr = m_Inner->GetReferenceArray(aid, count, scratch.get(), n);
    if (!count || FAILED(hr) || *n == 0) return hr;
    // The reported number may exceed the room given. With count 4 and 6 reported, 4 entries are
    // handled and *n stays 6; with 2 reported, value[2] and value[3] are not touched.
    const ULONG got = *n < count ? *n : count;
    for (ULONG i = 0; i < got; ++i) {
        // Cleared first, so an entry that cannot be turned into a configuration object leaves a
        // null slot; callers must test each slot.
        value[i] = nullptr;
        Held<IvlsObject> configurationObject;
        hr = m_Client->TransformToConfigurationObject(scratch[i], &configurationObject.p);
        if (SUCCEEDED(hr) && configurationObject.p) {
            auto* made = qo::zor::NewNoThrow<CvlsInProcessClientObject>(vls_config::kPtIpcClassRefArrayEntry,
                                                                        *m_Client, configurationObject.p);
            // Suppose this fails at i = 2 with got = 4. scratch[2] and scratch[3] are released
            // here, since entries 0 and 1 gave up theirs at the end of their own rounds. Then the
            // finished client objects in value[0] and value[1] are released and nulled; value[2]
            // is already null.
            if (!made) {
                // Nothing of the call is left to the caller.
                for (ULONG k = i; k < got; ++k)
                    if (scratch[k]) scratch[k]->Release();
                for (ULONG k = 0; k < i; ++k) {
                    if (value[k]) value[k]->Release();
                    value[k] = nullptr;
                }
                *n = 0;
                return qo::zor::OutOfMemory(kSigGetReferenceArray);
            }
            made->SetReadOnly();
            value[i] = made->AsObject();
        }
        // The reference from the inner class is dropped whether or not the entry was wrapped,
        // because the client object is built on the configuration object and not on this one.
        if (scratch[i]) scratch[i]->Release();
    }
    return hr;
}

// The enumerator yields identifiers, not objects, so no entry has to be exchanged for a
// configuration object here.
HRESULT CvlsInProcessClientClass::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID aid, IvlsEnumID** value) {
    if (!m_Inner) return E_FAIL;
    if (!value) return E_POINTER;
    *value = nullptr;
    Held<IvlsEnumID> local;
    const HRESULT hr = m_Inner->GetReferenceArrayAsEnum(query, aid, &local.p);
    if (FAILED(hr) || !local.p) return hr;
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientEnumID>(vls_config::kPtIpcClassRefEnum, local.p);
    if (!made) return qo::zor::OutOfMemory(kSigGetReferenceArrayAsEnum);
    *value = made;
    return hr;
}

HRESULT CvlsInProcessClientClass::GetBaseClass(IvlsClass** base) {
    if (!m_Inner) return E_FAIL;
    if (!base) return E_POINTER;
    *base = nullptr;
    Held<IvlsClass> local;
    const HRESULT hr = m_Inner->GetBaseClass(&local.p);
    if (FAILED(hr) || !local.p) return hr;
    // The base class gets the same kind of wrapper on the same client, so a caller walking up the
    // hierarchy keeps meeting classes that refuse writes.
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientClass>(vls_config::kPtIpcClassBaseClass, *m_Client, local.p);
    if (!made) return qo::zor::OutOfMemory(kSigGetBaseClass);
    *base = made;
    return hr;
}

HRESULT CvlsInProcessClientClass::Clone(int32_t flag, IvlsObject** clone) {
    if (!m_Inner) return E_FAIL;
    if (!clone) return E_POINTER;
    *clone = nullptr;
    // A clone is a new object of the client's transaction, like any other.
    static_cast<void>(m_Client->GetTransactionLock(GUID_NULL));
    Held<IvlsObject> local;
    // The flag is reduced to 0 or 1 before it reaches the inner class: 5 and -1 both arrive as 1.
    HRESULT hr = m_Inner->Clone(flag != 0 ? 1 : 0, &local.p);
    if (FAILED(hr) || !local.p) return hr;
    Held<IvlsObject> configurationObject;
    // A separate result keeps `hr` for the inner class's own success code, which is what the
    // caller gets in the end.
    const HRESULT t = m_Client->TransformToConfigurationObject(local.p, &configurationObject.p);
    if (FAILED(t)) return t;
    if (!configurationObject.p) return E_FAIL;
    // Built here rather than through ReadOnlyObject because a clone has to stay writable for the
    // caller.
    auto* made = qo::zor::NewNoThrow<CvlsInProcessClientObject>(vls_config::kPtIpcClassClone, *m_Client,
                                                                configurationObject.p);
    if (!made) return qo::zor::OutOfMemory(kSigClone);
    *clone = made->AsObject();
    return hr;
}

// ---- the client blob ----------------------------------------------------------------

CvlsInProcessClientBlob::CvlsInProcessClientBlob(CvlsInProcessClientCfg& client, IvlsBlob* inner)
    : m_Client(&client), m_Inner(inner) {
    m_Client->AddRef();
    if (m_Inner) m_Inner->AddRef();
}

CvlsInProcessClientBlob::~CvlsInProcessClientBlob() {
    // Same order as in the class wrapper: the inner blob is let go while the client still keeps
    // the configuration alive.
    if (m_Inner) m_Inner->Release();
    m_Client->Release();
}

HRESULT CvlsInProcessClientBlob::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsBlob) {
        AddRef();
        *object = static_cast<IvlsBlob*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsInProcessClientBlob::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsInProcessClientBlob::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsInProcessClientBlob::SetBytes(ULONG count, BYTE* bytes) {
    Record(kTraceEntry, kSigSetBytes, {In("count", count), In("bytes", bytes)});
    // The refusal is the preset answer, so a read-only blob skips both the lock and the inner
    // write and still reaches the exit trace.
    HRESULT hr = kRefused;
    if (!m_ReadOnly) {
        // Unlike an object, the blob takes the lock only when the write goes ahead.
        static_cast<void>(m_Client->GetTransactionLock(GUID_NULL));
        hr = m_Inner ? m_Inner->SetBytes(count, bytes) : E_FAIL;
    }
    Record(kTraceExit, kSigSetBytes, {In("hr", hr)});
    return hr;
}

HRESULT CvlsInProcessClientBlob::GetBytes(ULONG count, BYTE* bytes, ULONG* fetched) {
    Record(kTraceEntry, kSigGetBytes, {In("count", count), In("bytes", bytes)});
    // Reading is allowed on a read-only blob as well and takes no transaction lock.
    const HRESULT hr = m_Inner ? m_Inner->GetBytes(count, bytes, fetched) : E_FAIL;
    Record(kTraceExit, kSigGetBytes, {In("hr", hr), Out("*fetched", fetched)});
    return hr;
}

HRESULT CvlsInProcessClientBlob::AppendBytes(ULONG count, BYTE* bytes) {
    Record(kTraceEntry, kSigAppendBytes, {In("count", count), In("bytes", bytes)});
    // Tested before the lock is asked for, so a refused append does not leave this client holding
    // the lock and keeping other clients waiting.
    if (m_ReadOnly) return kRefused;
    static_cast<void>(m_Client->GetTransactionLock(GUID_NULL));
    const HRESULT hr = m_Inner ? m_Inner->AppendBytes(count, bytes) : E_FAIL;
    Record(kTraceExit, kSigAppendBytes, {In("hr", hr)});
    return hr;
}
