// CvlsNeoBlob: a blob attribute (bytes without structure) of a stored object
// or a class view, bound to the blob the owner's record holds for it. Reads
// copy the bytes out; SetBytes replaces them in place and reports the old
// and the new bytes to the storage's change entry, as a scalar write of the
// owner would. The blob object keeps no copy of the bytes.
//
// It holds one reference on its owner (and so on the record whose blob it
// points at) and one on the owner's storage. A blob object that a stored
// object made over its class's default (its record lacked the member) reads
// the default; its first SetBytes writes the object's own member and binds
// to it, so the class default never changes through an object.
//
// GetBytes, SetBytes, construction and destruction run under g_DBGuard;
// kit exceptions pass out after the lock is released.
#pragma once

#include "neo/NeoKit.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vlsNeoStorageServices.h"

class CvlsNeoBlob : public IvlsBlob {
public:
    // `services` is the owner's storage face. `record` is given for a blob
    // made over a class default: the owner's own record, which receives the
    // member on the first write (null: `blob` is the owner's own).
    CvlsNeoBlob(vlsAttributeID id, ENeoBlob* blob, IvlsObject* owner, CvlsNeoStorageServices* services,
                CNeoPersist* record = nullptr);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT SetBytes(ULONG size, BYTE* bytes) override;
    HRESULT GetBytes(ULONG size, BYTE* bytes, ULONG* count) override;
    HRESULT AppendBytes(ULONG size, BYTE* bytes) override;

    virtual ~CvlsNeoBlob();
    int32_t RefCount() const noexcept { return m_RefCount.get(); }
    ENeoBlob* Blob() const noexcept { return m_Blob; }

private:
    // Puts `size` bytes into the blob (binding to the owner's own member
    // first when needed); false when the record refuses the member.
    bool Write(ULONG size, const BYTE* bytes);
    // SetBytes under g_DBGuard: the write and its change entry.
    HRESULT WriteAndRecord(ULONG size, BYTE* bytes);

    vlsAttributeID m_AttributeID;
    qo::zor::osdep::AtomicCounter m_RefCount;
    ENeoBlob* m_Blob;
    IvlsObject* m_Owner;
    IvlsStorage* m_Storage = nullptr;  // one reference, keeps the storage alive
    CvlsNeoStorageServices* m_Services;
    TNeoSwizzler<CNeoPersist> m_FallbackRecord;
};
