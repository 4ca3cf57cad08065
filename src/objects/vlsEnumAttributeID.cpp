/*
 * Walks the linked member list of a kit metaclass and hands out member tags in external form. Both
 * enumerators share one cursor, m_Current, which may rest on an unlisted member, because passing
 * over happens at the start of a step. Batch Next and Skip are built on the virtual single-ID
 * Next, so the derived enumerator changes the listing by overriding that step alone. The batch
 * holds g_DBGuard while the step takes it again, so the lock has to be re-entrant.
 */
#include "vlsEnumAttributeID.h"

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"
#include "vls/vlsIds.h"
#include "vlsNeoAccess.h"

namespace {

constexpr char kPtClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumAttributeID\"161";
constexpr char kPtMetaClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumMetaAttributeID\"44";
constexpr char kSigClone[] = "virtual HRESULT CvlsNeoEnumAttributeID::Clone(IvlsEnumAttributeID**)";
constexpr char kSigMetaClone[] = "virtual HRESULT CvlsNeoEnumMetaAttributeID::Clone(IvlsEnumAttributeID**)";

}  // namespace

// ---- CvlsNeoEnumAttributeID ----------------------------------------------------------------------

CvlsNeoEnumAttributeID::CvlsNeoEnumAttributeID(CNeoRecordMember* root, CNeoMember* first, bool objectFilter,
                                               CNeoMetaClassBase* metaClass)
    : m_RefCount(1), m_Root(root), m_Current(first), m_ObjectFilter(objectFilter), m_MetaClass(metaClass) {}

CvlsNeoEnumAttributeID::~CvlsNeoEnumAttributeID() = default;

HRESULT CvlsNeoEnumAttributeID::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumAttributeID || iid == CLSID_vlsNeoEnumAttributeID) {
        AddRef();
        *out = static_cast<IvlsEnumAttributeID*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoEnumAttributeID::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoEnumAttributeID::Release() {
    // Kept in a local because the counter is gone with the object after the delete.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

bool CvlsNeoEnumAttributeID::Listed(const CNeoMember* member) const noexcept {
    return member->getKind() != 1 && !(m_ObjectFilter && member->getStorage() == 0);
}

HRESULT CvlsNeoEnumAttributeID::Next(ULONG* id) {
    // The position is read under the lock too: callers may share one
    // enumerator between threads.
    DBGuardLock lock;
    while (m_Current && !Listed(m_Current)) m_Current = m_Current->getNext();
    if (!m_Current) return S_FALSE;
    *id = vlsAttributeIDInternalToExternal(m_Current->getTag());
    m_Current = m_Current->getNext();
    return S_OK;
}

// Asking for 8 with 5 listed members left fills five slots and returns S_FALSE with *fetched 5; a
// further call gives 0 and S_FALSE. Slots past *fetched are not written.
HRESULT CvlsNeoEnumAttributeID::Next(ULONG count, vlsAttributeID* ids, ULONG* fetched) {
    DBGuardLock lock;
    if (!fetched) return E_POINTER;
    if (count == 0) {
        // The step's own rule, so that n IDs are really ahead (the
        // meta-attribute step passes over inherited ones besides).
        ULONG n = 0;
        // Counts with a local pointer, so asking for the number does not move the cursor.
        for (const CNeoMember* m = m_Current; m; m = m->getNext())
            if (Listed(m)) ++n;
        *fetched = n;
        return S_OK;
    }
    if (!ids) return E_POINTER;
    ULONG filled = 0;
    while (filled < count && Next(&ids[filled]) != S_FALSE) ++filled;
    *fetched = filled;
    return filled == count ? S_OK : S_FALSE;
}

HRESULT CvlsNeoEnumAttributeID::Skip(ULONG count) {
    ULONG scratch = 0;
    // Only listed members count, since a step passes over the rest. Skip(3) with two left returns
    // S_FALSE and leaves the cursor at the end.
    for (ULONG i = 0; i < count; ++i)
        if (Next(&scratch) == S_FALSE) return S_FALSE;
    return S_OK;
}

HRESULT CvlsNeoEnumAttributeID::Reset() {
    DBGuardLock lock;
    // Starts from the root's first member, whatever member the constructor was given.
    m_Current = m_Root ? m_Root->getFirst() : nullptr;
    return S_OK;
}

HRESULT CvlsNeoEnumAttributeID::Clone(IvlsEnumAttributeID** copy) {
    if (!copy) return E_POINTER;
    DBGuardLock lock;
    CvlsNeoEnumAttributeID* clone =
        qo::zor::NewNoThrow<CvlsNeoEnumAttributeID>(kPtClone, m_Root, m_Current, m_ObjectFilter, m_MetaClass.get());
    *copy = clone;
    return clone ? S_OK : qo::zor::OutOfMemory(kSigClone);
}

// ---- CvlsNeoEnumMetaAttributeID ------------------------------------------------------------------

CvlsNeoEnumMetaAttributeID::CvlsNeoEnumMetaAttributeID(CNeoMetaClassBase* base, CNeoRecordMember* root,
                                                       CNeoMember* first, CNeoMetaClassBase* metaClass)
    : CvlsNeoEnumAttributeID(root, first, false, metaClass), m_Base(base) {}

CvlsNeoEnumMetaAttributeID::~CvlsNeoEnumMetaAttributeID() = default;

HRESULT CvlsNeoEnumMetaAttributeID::Next(ULONG* id) {
    DBGuardLock lock;
    // The comparison is by tag: with tags 1 and 2 in the base and 1, 2 and 3 in the class, only 3
    // comes out. Without a base, every member not of kind 1 is listed.
    while (m_Current && (m_Current->getKind() == 1 || (m_Base && m_Base->getMember(m_Current->getTag()))))
        m_Current = m_Current->getNext();
    if (!m_Current) return S_FALSE;
    *id = vlsAttributeIDInternalToExternal(m_Current->getTag());
    m_Current = m_Current->getNext();
    return S_OK;
}

HRESULT CvlsNeoEnumMetaAttributeID::Clone(IvlsEnumAttributeID** copy) {
    if (!copy) return E_POINTER;
    DBGuardLock lock;
    // The inherited Clone would build the plain enumerator, which knows no base and would list
    // inherited members too.
    CvlsNeoEnumMetaAttributeID* clone =
        qo::zor::NewNoThrow<CvlsNeoEnumMetaAttributeID>(kPtMetaClone, m_Base.get(), m_Root, m_Current,
                                                         m_MetaClass.get());
    *copy = clone;
    return clone ? S_OK : qo::zor::OutOfMemory(kSigMetaClone);
}
