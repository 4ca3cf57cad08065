// The configuration object of a class that has an object expert. Its reads,
// writes, checks, commits and reverts tell the expert what happens; the
// attributes written since the last check, commit or revert are listed (in
// the order of the writes, duplicates kept) and handed to the expert's Check
// and Commit. Attached to its expert from construction to destruction.
#pragma once

#include "qo/zor/Vector.h"
#include "vlsConfigurationObject.h"

class CvlsCfgObjectExpert;

class CvlsCfgSmartObject final : public CvlsCfgObject {
public:
    // Keeps the wrapper (released at destruction) and attaches it to inner.
    CvlsCfgSmartObject(CvlsCfgConfiguration* configuration, IvlsObject* inner, CvlsCfgObjectExpert* expert);
    ~CvlsCfgSmartObject() override;

    // Appends to the changed list; E_OUTOFMEMORY with the report.
    HRESULT AttributeChanged(vlsAttributeID id);

    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;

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
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) override;
    using CvlsCfgObject::GetReference;
    using CvlsCfgObject::GetReferenceArray;

    CvlsCfgObjectExpert* Expert() const noexcept { return m_ObjectExpert; }
    const qo::zor::Vector<vlsAttributeID>& ChangedAttributes() const noexcept { return m_ChangedAttributes; }

private:
    HRESULT AfterSet(HRESULT written, vlsAttributeID id);
    HRESULT BeforeGet(vlsAttributeID id);

    CvlsCfgObjectExpert* m_ObjectExpert;
    qo::zor::Vector<vlsAttributeID> m_ChangedAttributes;
};
