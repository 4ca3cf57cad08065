// The class wrapper of the locked facade: a read-only class. Every changing
// member answers E_FAIL without reaching the class; reads forward, and the
// classes and objects they give are wrapped by the facade. It takes no lock
// and does not test the lockdown event.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsIppConfiguration;

class CvlsIppNeoClass : public IvlsClass {
public:
    // Adds a reference to inner unless it is null; the facade is not counted.
    CvlsIppNeoClass(IvlsClass* inner, CvlsIppConfiguration& facade) noexcept;
    // A copied wrapper would share m_Inner without an AddRef, and two destructors would then
    // release a single reference.
    CvlsIppNeoClass(const CvlsIppNeoClass&) = delete;
    CvlsIppNeoClass& operator=(const CvlsIppNeoClass&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    // Counts references to the wrapper only; the inner class keeps the one reference taken by the
    // constructor however many callers share the wrapper.
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetID(GUID* id) override;
    // Clears the out pointer first and wraps only an S_OK result; see WrapClass.
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* classIDs, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    // Always E_FAIL, and the error pointer is not written, so a caller must not read it
    // afterwards.
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID id, LONG value) override;
    HRESULT SetU32(vlsAttributeID id, ULONG value) override;
    HRESULT SetF64(vlsAttributeID id, double value) override;
    HRESULT SetGuid(vlsAttributeID id, GUID value) override;
    HRESULT SetString(vlsAttributeID id, const WCHAR* value) override;
    HRESULT SetBlob(vlsAttributeID id, IvlsBlob* blob) override;
    HRESULT SetReference(vlsAttributeID id, IvlsObject* target) override;
    HRESULT SetI32Array(vlsAttributeID id, ULONG count, LONG* values) override;
    HRESULT SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) override;
    HRESULT SetF64Array(vlsAttributeID id, ULONG count, double* values) override;
    HRESULT SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) override;
    HRESULT SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) override;
    HRESULT SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) override;
    // The scalar and value array reads hand the caller's pointers to the inner class, so their
    // null and capacity rules are those of the inner class.
    HRESULT GetI32(vlsAttributeID id, LONG* value) override;
    HRESULT GetU32(vlsAttributeID id, ULONG* value) override;
    HRESULT GetF64(vlsAttributeID id, double* value) override;
    HRESULT GetGuid(vlsAttributeID id, GUID* value) override;
    HRESULT GetString(vlsAttributeID id, WCHAR** value) override;
    HRESULT GetBlob(vlsAttributeID id, IvlsBlob** blob) override;
    HRESULT GetReference(vlsAttributeID id, IvlsObject** target) override;
    HRESULT GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) override;
    HRESULT GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) override;
    HRESULT GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) override;
    HRESULT GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) override;
    HRESULT GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) override;
    // Entries come back as facade wrappers, each with a reference that the caller has to release.
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) override;
    HRESULT AddToReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) override;
    HRESULT Clone(int32_t flag, IvlsObject** copy) override;
    HRESULT GetAccess(ULONG* access) override;
    HRESULT SetAccess(ULONG access) override;
    // Answered by the facade, so it works without an inner class and does not reveal the inner
    // storage.
    HRESULT GetStorage(IvlsStorage** storage) override;
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetBaseClass(IvlsClass** base) override;
    HRESULT GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) override;
    HRESULT EnumMetaAttributes(IvlsEnumAttributeID** ids) override;

    // Release runs delete on this object, so a wrapper must be created with new, never on the
    // stack or as a member.
    virtual ~CvlsIppNeoClass();

private:
    // Shared body of GetClass and GetBaseClass; get selects which IvlsClass getter is called on
    // the inner class.
    HRESULT WrapClass(IvlsClass** out, HRESULT (IvlsClass::*get)(IvlsClass**));

    // Starts at 0: the creator has to take the first reference, for example through
    // QueryInterface.
    qo::zor::osdep::AtomicCounter m_RefCount{0};
    // Counted reference, or null; it is not reassigned after construction, so a null test holds
    // for the whole call.
    IvlsClass* m_Inner;
    // Not counted, so the facade has to outlive each wrapper that refers to it.
    CvlsIppConfiguration& m_Facade;
};
