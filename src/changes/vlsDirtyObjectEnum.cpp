/*
 * Walks a private snapshot of object pointers, so changes to the source vector after construction
 * do not affect a running enumeration. The constructor takes one reference on each non-null object
 * and the destructor gives them back. Next, Skip and Reset only move the cursor, which no lock
 * guards, while the reference count is atomic. A new enumerator has count 0 and must get its first
 * reference through AddRef or QueryInterface.
 */
#include "vlsDirtyObjectEnum.h"

#include <new>

#include "vlsChangeUtil.h"

using namespace vls::changes;

// A cursor past the end is clamped to the size. Next and Skip rely on m_cursor never exceeding the
// size, because their unsigned subtraction would otherwise wrap.
CvlsDirtyObjectEnum::CvlsDirtyObjectEnum(const std::vector<IvlsObject*>& objects,
                                         size_t cursor)
    : m_objects(objects), m_cursor(cursor < objects.size() ? cursor : objects.size()) {
    for (IvlsObject* o : m_objects) AddRefIfNotNull(o);
}

CvlsDirtyObjectEnum::~CvlsDirtyObjectEnum() {
    for (IvlsObject*& o : m_objects) ReleaseField(o);
}

HRESULT CvlsDirtyObjectEnum::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IvlsEnumObject) return E_NOINTERFACE;
    *object = static_cast<IvlsEnumObject*>(this);
    AddRef();
    return S_OK;
}

ULONG CvlsDirtyObjectEnum::AddRef() { return m_refs.fetch_add(1, std::memory_order_acq_rel) + 1; }

ULONG CvlsDirtyObjectEnum::Release() {
    ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

HRESULT CvlsDirtyObjectEnum::Next(ULONG count, IvlsObject** objects, ULONG* fetched) {
    const size_t left = m_objects.size() - m_cursor;
    // Asking for 0 objects with a place for the count is a query: it reports how many are left and
    // does not move the cursor.
    if (count == 0 && fetched) {
        *fetched = static_cast<ULONG>(left);
        return S_OK;
    }
    if (count == 0 || !objects) {
        if (fetched) *fetched = 0;
        return E_INVALIDARG;
    }
    ULONG n = 0;
    while (n < count && m_cursor < m_objects.size()) {
        // The caller gets its own reference on the object and must release it; the snapshot keeps
        // its own. With 5 objects and the cursor at 3, Next(4) hands out 2, leaves the cursor at 5
        // and returns S_FALSE.
        objects[n++] = AddRefIfNotNull(m_objects[m_cursor++]);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

HRESULT CvlsDirtyObjectEnum::Skip(ULONG count) {
    // Comparing with what is left, instead of adding first, keeps a huge count from overflowing
    // the cursor.
    const size_t left = m_objects.size() - m_cursor;
    if (count < left) {
        m_cursor += count;
        return S_OK;
    }
    m_cursor = m_objects.size();
    return S_FALSE;
}

HRESULT CvlsDirtyObjectEnum::Reset() {
    m_cursor = 0;
    return S_OK;
}

HRESULT CvlsDirtyObjectEnum::Clone(IvlsEnumObject** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CvlsDirtyObjectEnum* clone = nullptr;
    // No fault point here: the clone is made only by the heap.
    HRESULT hr = qo::zor::NewOrReport(
        clone, nullptr, "virtual HRESULT CvlsDirtyObjectEnum::Clone(IvlsEnumObject**)", m_objects,
        m_cursor);
    if (FAILED(hr)) return hr;
    // The clone starts at this cursor with count 0; QueryInterface stores it and takes the
    // reference the caller owns.
    return clone->QueryInterface(IID_IvlsEnumObject, reinterpret_cast<void**>(out));
}
