/*
 * Reads and replaces the bytes of a record's blob member through a reference-counted object.
 * SetBytes takes the guard and calls WriteAndRecord, which saves the old bytes, lets Write change
 * the blob and reports both values to the storage services; when the report fails, the old bytes
 * are put back. While m_FallbackRecord is set, m_Blob is a class default, and Write first moves
 * the binding to the owner's own member.
 */
#include "vlsBlob.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsArray.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"
#include "vlsValue.h"

namespace {

constexpr char kSigSetBytes[] = "virtual HRESULT CvlsNeoBlob::SetBytes(u32, unsigned char*)";

// Blocks from vlsAllocString go back through vlsFreeString, not through delete.
struct StringBlockFree {
    void operator()(BYTE* p) const noexcept { vlsFreeString(p); }
};

}  // namespace

CvlsNeoBlob::CvlsNeoBlob(vlsAttributeID id, ENeoBlob* blob, IvlsObject* owner, CvlsNeoStorageServices* services,
                         CNeoPersist* record)
    : m_AttributeID(id), m_RefCount(1), m_Blob(blob), m_Owner(owner), m_Services(services), m_FallbackRecord(record) {
    DBGuardLock lock;
    if (m_Owner) {
        m_Owner->AddRef();
        if (FAILED(m_Owner->GetStorage(&m_Storage))) m_Storage = nullptr;
    }
}

CvlsNeoBlob::~CvlsNeoBlob() {
    DBGuardLock lock;
    // Cleared by hand while the guard is held: the member's own destructor runs only after this
    // body, and its lock, have ended.
    m_FallbackRecord.assign(nullptr);
    if (m_Owner) m_Owner->Release();
    m_Owner = nullptr;
    if (m_Storage) m_Storage->Release();
    m_Storage = nullptr;
}

HRESULT CvlsNeoBlob::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsBlob || iid == CLSID_vlsNeoBlob) {
        AddRef();
        *out = this;
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CvlsNeoBlob::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoBlob::Release() {
    const int32_t n = m_RefCount.decrement();
    // The count lives on in the local n, because m_RefCount is gone after the delete.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoBlob::GetBytes(ULONG size, BYTE* bytes, ULONG* count) {
    if (!count) return E_POINTER;
    DBGuardLock lock;
    const ULONG length = m_Blob->getLength();
    if (size == 0) {
        *count = length;
        return S_OK;
    }
    if (!bytes) return E_POINTER;
    bytes[0] = 0;
    const ULONG n = std::min(size, length);
    if (n > 0) std::memcpy(bytes, m_Blob->data(), n);
    *count = n;
    // With 10 bytes stored, size 4 copies 4 bytes and answers S_FALSE with count 4; size 16
    // answers S_OK with count 10. For an empty blob the caller's first byte is still set to 0.
    return size < length ? S_FALSE : S_OK;
}

bool CvlsNeoBlob::Write(ULONG size, const BYTE* bytes) {
    if (m_FallbackRecord) {
        // A blob over the class default: the owner's record takes the
        // member (and keeps it), the default stays as it is.
        if (ENeoBlob* own = vlsHeldBlob(m_FallbackRecord.get(), m_AttributeID)) {
            // The record already holds the member, so only the binding changes here and the common
            // code below writes the bytes.
            m_Blob = own;
        } else {
            ENeoBlob fresh(nullptr, false);
            if (size > 0) fresh.createBlob(bytes, size, false);
            ENeoBlob* freshPointer = &fresh;
            if (!m_FallbackRecord->setValue(m_AttributeID, kBlobDataType, &freshPointer)) return false;
            // m_Blob must point at the blob inside the record, so it is looked up again; fresh is
            // a local and ends with this block.
            own = vlsHeldBlob(m_FallbackRecord.get(), m_AttributeID);
            if (!own) return false;
            m_Blob = own;
            m_FallbackRecord.assign(nullptr);
            return true;
        }
        m_FallbackRecord.assign(nullptr);
    }
    // createBlob replaces the bytes only once the copy is made: a failing
    // allocation leaves the old bytes in place.
    if (bytes && size > 0)
        m_Blob->createBlob(bytes, size, false);
    else
        m_Blob->freeBlob();
    return true;
}

HRESULT CvlsNeoBlob::SetBytes(ULONG size, BYTE* bytes) {
    DBGuardLock lock;
    if (!bytes && size > 0) return E_POINTER;
    return qo::zor::ReportingOutOfMemory(kSigSetBytes, [&] { return WriteAndRecord(size, bytes); });
}

HRESULT CvlsNeoBlob::WriteAndRecord(ULONG size, BYTE* bytes) {
    const ULONG length = m_Blob->getLength();
    std::unique_ptr<BYTE, StringBlockFree> old;
    if (length > 0) {
        old.reset(static_cast<BYTE*>(vlsAllocString(static_cast<int32_t>(std::min<ULONG>(length, 0x7FFFFFFF)))));
        // The allocator takes a signed 32-bit size, so a blob longer than 0x7FFFFFFF bytes is
        // refused here, before anything has been written.
        if (!old || length > 0x7FFFFFFF) return qo::zor::OutOfMemory(kSigSetBytes);
        std::memcpy(old.get(), m_Blob->data(), length);
    }
    if (!Write(size, bytes)) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsValue oldValue, newValue;
    oldValue.InternalSetBlob(length, old.get());
    newValue.InternalSetBlob(bytes ? size : 0, bytes);
    // Without storage services there is nobody to report to, and the write counts as done.
    const HRESULT hr = m_Services ? m_Services->RecordAttributeChange(m_Owner, m_AttributeID, oldValue, newValue) : S_OK;
    oldValue.Detach();
    newValue.Detach();
    if (FAILED(hr)) {
        // The change list does not know this write: the old bytes go back.
        if (length > 0)
            m_Blob->createBlob(old.get(), length, false);
        else
            m_Blob->freeBlob();
        return hr;
    }
    return S_OK;
}

HRESULT CvlsNeoBlob::AppendBytes(ULONG, BYTE* bytes) { return bytes ? E_NOTIMPL : E_POINTER; }
