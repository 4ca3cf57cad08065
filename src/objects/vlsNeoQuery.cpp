/*
 * Builds a query in two forms kept in step: a term list exposed through the plain _vlsNeoQuery
 * fields, and a kit complex key that the selection uses. The constructor makes the And or Or key
 * and shares it between m_ComplexKey and m_Selection. The typed Add methods fill in a term and
 * pass it to AddTerm, which checks its type, lists it and adds a kit key for it, or takes it off
 * the list again on failure. String terms first go through a helper that copies the text and
 * builds the blob to compare with. Terms are added under g_DBGuard.
 */
#include "vlsNeoQuery.h"

#include <cstring>
#include <new>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsNeoAccess.h"

namespace {

constexpr char kPtStringCopy[] = "TestHookNT\"./source/Servers/In/Neo/vlsQuery\"249";
constexpr char kPtI32[] = "TestHook\"./source/Servers/In/Neo/vlsQuery\"139";
constexpr char kPtU32[] = "TestHook\"./source/Servers/In/Neo/vlsQuery\"172";
constexpr char kPtF64[] = "TestHook\"./source/Servers/In/Neo/vlsQuery\"205";
constexpr char kPtString[] = "TestHook\"./source/Servers/In/Neo/vlsQuery\"252";
constexpr char kPtGuid[] = "TestHook\"./source/Servers/In/Neo/vlsQuery\"294";

constexpr char kSigI32[] = "virtual HRESULT CvlsNeoQuery::AddI32Term(vlsAttributeID, long int)";
constexpr char kSigU32[] = "virtual HRESULT CvlsNeoQuery::AddU32Term(vlsAttributeID, u32)";
constexpr char kSigF64[] = "virtual HRESULT CvlsNeoQuery::AddF64Term(vlsAttributeID, double)";
constexpr char kSigString[] = "HRESULT CvlsNeoQuery::AddStringTermHelper(vlsAttributeID, const wchar_t*, BOOL)";
constexpr char kSigGuid[] = "virtual HRESULT CvlsNeoQuery::AddGuidTerm(vlsAttributeID, vlsID)";

constexpr uint32_t kComplexKeyTag = 0x00C00000;
constexpr int32_t kExactMatch = 2;

// The top byte of the attribute id, its data type, moves to bits 16 to 23 of the key class. For id
// 0x58C00002 the byte is 0x58, which becomes 0x00580000 and gives key class 0x82580000.
uint32_t KeyClassOf(vlsAttributeID id) noexcept { return 0x82000000u + ((id >> 24) << 16); }

// The data-type byte a term of this value type needs in its attribute. A
// term whose attribute is held otherwise gets no key: the kit would read
// the value in the attribute's form (a number as a blob, say).
uint8_t DataTypeFor(uint32_t valueType) noexcept {
    switch (valueType) {
        case vlsI32Type: return kI32DataType;
        case vlsU32Type: return kU32DataType;
        case vlsF64Type: return kF64DataType;
        case vlsStringType: return kStringDataType;
        case vlsGuidType: return kGuidDataType;
        default: return 0;
    }
}

// The term starts zeroed, so caseInsensitive is 0 unless the string helper sets it.
_vlsQueryTerm NewTerm(vlsAttributeID id, uint32_t type) noexcept {
    _vlsQueryTerm term{};
    term.id = id;
    term.type = type;
    return term;
}

}  // namespace

// The count starts at 1, so the creator already owns a reference and must Release it.
CvlsNeoQuery::CvlsNeoQuery(LONG classID, bool includeSubclasses, vlsQueryOperator op)
    : _vlsNeoQuery{classID, includeSubclasses ? 1 : 0, op, 0, nullptr},
      m_RefCount(1),
      m_Selection(classID, includeSubclasses, nullptr, nullptr) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoKeyBase> key;
    try {
        CNeoKeyBase::GetByClassID(key, op == vlsQueryAnd ? kNeoKeyAnd : kNeoKeyOr, kComplexKeyTag, nullptr,
                                  kExactMatch);
    } catch (const std::bad_alloc&) {
        // No complex key: the term operations answer E_FAIL.
        key.assign(nullptr);
    }
    // GetComplexKey casts without a check, so a key of another kind must not be kept.
    if (key && !key->isComplex()) key.assign(nullptr);
    if (m_ComplexKey.get() != key.get()) m_ComplexKey.assign(key.get());
    // Both members point at the same key object: a term added through m_ComplexKey is thereby part
    // of the selection too.
    if (m_Selection.fKey.get() != key.get()) m_Selection.fKey.assign(key.get());
}

CvlsNeoQuery::~CvlsNeoQuery() {
    // A string term owns its text, the copy made in AddStringTermHelper. The other types have
    // nothing to free.
    for (_vlsQueryTerm& term : m_Terms)
        if (term.type == vlsStringType) delete[] const_cast<WCHAR*>(term.value.str);
    m_Terms.clear();
    m_ComplexKey.assign(nullptr);
    m_Selection.fKey.assign(nullptr);
}

CNeoComplexKeyBase* CvlsNeoQuery::GetComplexKey() const noexcept {
    return static_cast<CNeoComplexKeyBase*>(m_ComplexKey.get());
}

HRESULT CvlsNeoQuery::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // All four ids, the class's own included, yield the same IvlsQuery2 pointer, so a caller that
    // asks by class id must start from that interface.
    if (iid == IID_IUnknown || iid == IID_IvlsQuery || iid == IID_IvlsQuery2 || iid == CLSID_vlsNeoQuery) {
        AddRef();
        *out = static_cast<IvlsQuery2*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoQuery::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoQuery::Release() {
    // The count is kept in a local because m_RefCount is gone once the object deletes itself.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// Growing m_Terms may move its storage, so this must follow every push or pop. Otherwise `terms`
// could point at freed memory or termCount could be off by one.
void CvlsNeoQuery::SyncRecord() noexcept {
    termCount = static_cast<uint32_t>(m_Terms.size());
    terms = m_Terms.empty() ? nullptr : m_Terms.begin();
}

// Takes ownership of `text`, which is the same pointer as the term's string. On success the list
// keeps it until the destructor; each failing return frees it here. Numeric and GUID terms pass
// null, for which delete[] does nothing.
HRESULT CvlsNeoQuery::AddTerm(const _vlsQueryTerm& term, const void* keyValue, const char* point,
                              const char* signature, WCHAR* text) {
    // Called with g_DBGuard held.
    if (!m_ComplexKey || DataTypeFor(term.type) != static_cast<uint8_t>(term.id >> 24)) {
        delete[] text;
        return E_FAIL;
    }
    qo::zor::TestHookPoint(point);
    // Tells the handler whether push_back went through. If push_back itself ran out of memory, a
    // pop would remove the previous, valid term.
    bool listed = false;
    try {
        m_Terms.push_back(term);
        listed = true;
        SyncRecord();
        TNeoSwizzler<CNeoKeyBase> key;
        if (!CNeoKeyBase::GetByClassID(key, KeyClassOf(term.id), term.id, keyValue, kExactMatch) || !key) {
            // Nothing of the term stays: the record and the selection agree.
            m_Terms.pop_back();
            SyncRecord();
            // Freed only after the pop, so the list never holds a term whose text is gone.
            delete[] text;
            return E_FAIL;
        }
        // Done before addTerm, so the key already has its final flags when it joins the complex
        // key.
        if (!IsCaseSensitive(term)) key->fFlags &= ~kNeoKeyCaseSensitive;
        // The last step that can fail: if it runs out of memory, the handler below takes the
        // listed term off again.
        GetComplexKey()->addTerm(key.get(), -1);
        return S_OK;
    } catch (const std::bad_alloc&) {
        if (listed) {
            m_Terms.pop_back();
            SyncRecord();
        }
        delete[] text;
        return qo::zor::OutOfMemory(signature);
    }
}

HRESULT CvlsNeoQuery::AddI32Term(vlsAttributeID id, LONG value) {
    DBGuardLock lock;
    _vlsQueryTerm term = NewTerm(id, vlsI32Type);
    term.value.i32 = value;
    return AddTerm(term, &value, kPtI32, kSigI32, nullptr);
}

HRESULT CvlsNeoQuery::AddU32Term(vlsAttributeID id, ULONG value) {
    DBGuardLock lock;
    _vlsQueryTerm term = NewTerm(id, vlsU32Type);
    term.value.u32 = value;
    return AddTerm(term, &value, kPtU32, kSigU32, nullptr);
}

HRESULT CvlsNeoQuery::AddF64Term(vlsAttributeID id, double value) {
    DBGuardLock lock;
    _vlsQueryTerm term = NewTerm(id, vlsF64Type);
    term.value.f64 = value;
    return AddTerm(term, &value, kPtF64, kSigF64, nullptr);
}

HRESULT CvlsNeoQuery::AddGuidTerm(vlsAttributeID id, GUID value) {
    DBGuardLock lock;
    _vlsQueryTerm term = NewTerm(id, vlsGuidType);
    term.value.guid = value;
    return AddTerm(term, &value, kPtGuid, kSigGuid, nullptr);
}

HRESULT CvlsNeoQuery::AddStringTerm(vlsAttributeID id, const WCHAR* value) {
    return AddStringTermHelper(id, value, 1);
}

HRESULT CvlsNeoQuery::AddCaseInsensitiveStringTerm(vlsAttributeID id, const WCHAR* value) {
    return AddStringTermHelper(id, value, 0);
}

// Shared by both string methods, which differ only in the caseSensitive argument. The term keeps
// its own copy, so the caller may free `text` after the call.
HRESULT CvlsNeoQuery::AddStringTermHelper(vlsAttributeID id, const WCHAR* text, BOOL caseSensitive) {
    if (!text) return E_POINTER;
    DBGuardLock lock;
    // Counted in 16-bit units. The limit below is 0x3FFFFFFF units; the longest text let through,
    // 0x3FFFFFFE units, takes 0x7FFFFFFE bytes with its zero unit, which still fits a signed
    // 32-bit count.
    const size_t n = std::char_traits<char16_t>::length(text);
    // The kit counts bytes in 32 bits: a longer text can be neither stored
    // nor compared.
    if (n >= 0x7FFFFFFFu / 2) return E_FAIL;
    WCHAR* copy = qo::zor::NewArrayNoThrow<WCHAR>(kPtStringCopy, n + 1);
    if (!copy) return qo::zor::OutOfMemory(kSigString);
    std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
    _vlsQueryTerm term = NewTerm(id, vlsStringType);
    term.caseInsensitive = caseSensitive ? 0 : 1;
    term.value.str = copy;
    // The stored form of a string attribute: the units and one zero unit;
    // an empty text is an empty blob.
    ENeoBlob blob(nullptr, false);
    try {
        if (n >= 1) {
            // A byte count, not units: a text of two units goes in as 4 bytes, and with `joined`
            // at 4 the blob is 6 bytes long, the last two being the zero unit.
            uint32_t joined = 0;
            const char16_t* units = NeoConcatUnicode(text, static_cast<uint32_t>(n * 2), nullptr, 0, joined);
            if (joined != 0) blob.setBlob(units, joined + 2);
        }
    } catch (const std::bad_alloc&) {
        // AddTerm has not taken over the copy yet, so it is freed here.
        delete[] copy;
        return qo::zor::OutOfMemory(kSigString);
    }
    // From here the copy belongs to AddTerm and must not be freed again, even when the call fails.
    // The blob is a local that only has to last for the call.
    return AddTerm(term, &blob, kPtString, kSigString, copy);
}
