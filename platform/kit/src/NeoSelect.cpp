// Keys, selections and iterators, evaluated against the resident records.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"

namespace {

// Freed key blocks of this thread, all of one size (the larger key class).
// Plain data, so that it needs no guard: the kit is loaded with the program,
// and its few bytes of thread storage come from the static block (no lookup
// call per use).
struct KeyBlocks {
    static constexpr std::size_t kSize = sizeof(CNeoComplexKeyBase);
    static constexpr int kKept = 8;
    void* blocks[kKept];
    int count;
    bool releasing;  // the thread keeps blocks and frees them when it ends
    bool gone;       // the thread is ending: blocks go back at once
};
thread_local KeyBlocks tKeyBlocks __attribute__((tls_model("initial-exec")));

// Frees the blocks a thread kept when it ends. A thread key, not a C++
// thread_local with a destructor: the C++ runtime's registration of such a
// destructor allocates and ends the process when that fails, while setting
// a key's value fails with a code at worst, and then the thread keeps
// nothing.
void ReleaseKeyBlocks(void*) {
    KeyBlocks& kept = tKeyBlocks;
    kept.gone = true;
    while (kept.count > 0) ::operator delete(kept.blocks[--kept.count]);
}

bool MakeReleaseKey(pthread_key_t& key) { return pthread_key_create(&key, ReleaseKeyBlocks) == 0; }

bool KeepBlocks(KeyBlocks& kept) {
    if (kept.gone) return false;
    if (!kept.releasing) {
        static pthread_key_t key;
        static const bool haveKey = MakeReleaseKey(key);
        // The value only makes the key's destructor run for this thread.
        if (!haveKey || pthread_setspecific(key, &kept) != 0) return false;
        kept.releasing = true;
    }
    return true;
}

}  // namespace

void* CNeoKeyBase::operator new(std::size_t size) {
    if (size > KeyBlocks::kSize) return ::operator new(size);
    KeyBlocks& kept = tKeyBlocks;
    if (kept.count > 0) return kept.blocks[--kept.count];
    return ::operator new(KeyBlocks::kSize);
}

void CNeoKeyBase::operator delete(void* p, std::size_t size) noexcept {
    if (!p) return;
    KeyBlocks& kept = tKeyBlocks;
    if (size > KeyBlocks::kSize || kept.count == KeyBlocks::kKept || !KeepBlocks(kept)) {
        ::operator delete(p);
        return;
    }
    kept.blocks[kept.count++] = p;
}

bool CNeoKeyBase::GetByClassID(TNeoSwizzler<CNeoKeyBase>& out, uint32_t keyClass, NeoTag tag, const void* value,
                               int32_t) {
    out.assign(nullptr);
    if (keyClass == kNeoKeyAnd || keyClass == kNeoKeyOr) {
        out.assign(new CNeoComplexKeyBase(keyClass));
        return true;
    }
    if ((keyClass & 0xFF00FFFFu) != 0x82000000u || !value) return false;
    auto type = static_cast<uint8_t>(keyClass >> 16);
    int fixed = neokit::FixedSize(type);
    if (fixed < 0 || type == kNeoBlobDataType) return false;
    auto* key = new CNeoKeyBase(keyClass, tag);
    key->firstReference();
    out.adopt(key);
    if (fixed > 0) {
        std::memcpy(key->fFixed, value, static_cast<std::size_t>(fixed));
        key->fFixedLen = static_cast<uint32_t>(fixed);
    } else {
        auto* blob = static_cast<const ENeoBlob*>(value);
        auto* p = static_cast<const uint8_t*>(blob->data());
        key->fValue.assign(p, p + blob->getLength());
    }
    return true;
}

namespace {

bool EqualFolded(const uint8_t* a, std::size_t na, const uint8_t* b, std::size_t nb) {
    if (na != nb) return false;
    for (std::size_t i = 0; i + 1 < na; i += 2) {
        uint16_t x, y;
        std::memcpy(&x, a + i, 2);
        std::memcpy(&y, b + i, 2);
        if (neokit::FoldUnit(x) != neokit::FoldUnit(y)) return false;
    }
    return na % 2 == 0 || a[na - 1] == b[nb - 1];
}

}  // namespace

bool CNeoKeyBase::matches(CNeoPersistBase* record) const {
    uint8_t type = getDataType();
    if (fTag == kNeoIDTag) {
        if (type != kNeoLongDataType || fFixedLen != 4) return false;
        NeoID id;
        std::memcpy(&id, fFixed, 4);
        return record->fID == id;
    }
    uint8_t held;
    const uint8_t* data;
    uint32_t len;
    if (!record->peek(fTag, held, data, len) || held != type) return false;
    switch (type) {
        case kNeoDoubleDataType: {
            double a, b;
            std::memcpy(&a, data, 8);
            std::memcpy(&b, fFixed, 8);
            return a == b;
        }
        case kNeoBlobUnicodeDataType: {
            const uint8_t* p = data;
            std::size_t n = len;
            if (fFlags & kNeoKeyCaseSensitive)
                return n == fValue.size() && (n == 0 || std::memcmp(p, fValue.data(), n) == 0);
            return EqualFolded(p, n, fValue.data(), fValue.size());
        }
        default:
            return len == fFixedLen && std::memcmp(data, fFixed, fFixedLen) == 0;
    }
}

void CNeoComplexKeyBase::addTerm(CNeoKeyBase* key, int32_t position) {
    if (!key || key == this) return;
    if (position < 0 || static_cast<std::size_t>(position) >= fTerms.size())
        fTerms.emplace_back(key);
    else
        fTerms.insert(fTerms.begin() + position, TNeoSwizzler<CNeoKeyBase>(key));
}

bool CNeoComplexKeyBase::matches(CNeoPersistBase* record) const {
    if (fTerms.empty()) return true;
    if (isOr()) {
        for (auto& t : fTerms)
            if (t->matches(record)) return true;
        return false;
    }
    for (auto& t : fTerms)
        if (!t->matches(record)) return false;
    return true;
}

// ---- evaluation -------------------------------------------------------------------

namespace {

struct Matcher {
    const CNeoDatabase* db;
    NeoClassID cls;
    bool deep;
    CNeoKeyBase* key;
    std::unordered_map<NeoClassID, bool> classOk;

    bool operator()(CNeoPersist* r) {
        NeoClassID c = r->getClassID();
        if (c != cls) {
            if (!deep) return false;
            auto it = classOk.find(c);
            if (it == classOk.end()) it = classOk.emplace(c, db->isDerived(c, cls)).first;
            if (!it->second) return false;
        }
        return !key || key->matches(r);
    }
};

bool IsIdKey(const CNeoKeyBase* k) {
    return k->getTag() == kNeoIDTag && k->getDataType() == kNeoLongDataType;
}
bool IsGuidKey(const CNeoKeyBase* k) {
    return k->getTag() == kNeoOwnGuidTag && k->getDataType() == kNeoGuidDataType;
}
// Any other exact-match key on a member goes through a member index.
bool IsMemberKey(const CNeoKeyBase* k) {
    return k->getTag() != kNeoIDTag && !IsGuidKey(k) && neokit::FixedSize(k->getDataType()) >= 0 &&
           k->getDataType() != kNeoBlobDataType;
}

}  // namespace

struct NeoSelectEval {
    // A term whose matches an index names: the id, an own GUID or a member
    // key, alone or as a term of an AND (the first such term).
    static const CNeoKeyBase* IndexedTerm(const CNeoKeyBase* key);
    // Candidates of an indexed term, ascending; each still to be matched
    // against the whole selection.
    static std::vector<CNeoPersist*> Candidates(const CNeoDatabase* db, const CNeoKeyBase* key);
    static void Collect(const CNeoDatabase* db, const CNeoSelect& sel, std::vector<NeoID>& out,
                        bool firstOnly);
};

const CNeoKeyBase* NeoSelectEval::IndexedTerm(const CNeoKeyBase* key) {
    if (!key) return nullptr;
    if (!key->isComplex()) return IsIdKey(key) || IsGuidKey(key) || IsMemberKey(key) ? key : nullptr;
    auto* complex = static_cast<const CNeoComplexKeyBase*>(key);
    if (complex->isOr()) return nullptr;
    for (auto& t : complex->fTerms)
        if (const CNeoKeyBase* k = IndexedTerm(t.get())) return k;
    return nullptr;
}

TNeoSwizzler<CNeoIterator> CNeoDatabaseBase::getIterator(const CNeoSelect& sel, bool, int32_t, bool) {
    NeoCountCall(neokit_test::CallOp::kIterator);
    auto* it = new CNeoIterator(static_cast<CNeoDatabase*>(this), sel);
    return TNeoSwizzler<CNeoIterator>(it);
}

TNeoSwizzler<CNeoIterator> CNeoDatabaseBase::getIterator(NeoClassID cls, bool deep, CNeoKeyBase* key, void* order,
                                                         bool a, int32_t b, bool c) {
    return getIterator(CNeoSelect(cls, deep, key, order), a, b, c);
}

CNeoIterator::CNeoIterator(CNeoDatabase* db, const CNeoSelect& sel) : fDB(db), fSelect(sel) { reset(); }

void CNeoIterator::reset() {
    fIDs.clear();
    fPos = 0;
    if (fDB && fDB->isOpen()) NeoSelectEval::Collect(fDB.get(), fSelect, fIDs, false);
}

CNeoPersist* CNeoIterator::at(std::size_t i) const { return i < fIDs.size() ? fDB->getObject(fIDs[i]) : nullptr; }

// Steps over ids no longer stored; false at the end.
bool CNeoIterator::settle() {
    while (fPos < fIDs.size() && !at(fPos)) ++fPos;
    return fPos < fIDs.size();
}

bool CNeoIterator::currentObject(TNeoSwizzler<CNeoPersist>& out) {
    NeoThrowPoint(neokit_test::ThrowOp::kIteratorStep);
    out.assign(settle() ? at(fPos) : nullptr);
    return static_cast<bool>(out);
}

bool CNeoIterator::nextObject(TNeoSwizzler<CNeoPersist>& out) {
    NeoThrowPoint(neokit_test::ThrowOp::kIteratorStep);
    if (settle()) ++fPos;
    out.assign(settle() ? at(fPos) : nullptr);
    return static_cast<bool>(out);
}

bool CNeoIterator::previousObject(TNeoSwizzler<CNeoPersist>& out) {
    NeoThrowPoint(neokit_test::ThrowOp::kIteratorStep);
    std::size_t p = std::min(fPos, fIDs.size());
    while (p > 0) {
        --p;
        if (CNeoPersist* r = at(p)) {
            fPos = p;
            out.assign(r);
            return true;
        }
    }
    out.assign(nullptr);
    return false;
}

bool CNeoIterator::skip(int32_t n) {
    if (n < 0) {
        TNeoSwizzler<CNeoPersist> drop;
        for (int32_t i = 0; i < -n; ++i)
            if (!previousObject(drop)) return false;
        return true;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!settle()) return false;
        ++fPos;
    }
    return true;
}

int32_t CNeoIterator::getCount() const {
    int32_t n = 0;
    for (std::size_t i = fPos; i < fIDs.size(); ++i)
        if (at(i)) ++n;
    return n;
}

TNeoSwizzler<CNeoIterator> CNeoIterator::copy() const {
    auto* c = new CNeoIterator(*this);
    return TNeoSwizzler<CNeoIterator>(c);
}

CNeoIterator::CNeoIterator(const CNeoIterator& o)
    : CNeoRefCntBase(), fDB(o.fDB), fSelect(o.fSelect), fIDs(o.fIDs), fPos(o.fPos) {}

void CNeoIterator::removeCurrent() {
    if (!settle() || !fDB) return;
    TNeoSwizzler<CNeoPersist> r(at(fPos));
    fDB->removeObject(r.get());
}

namespace {

// The record of an id when it is of the class (or, deep, derived from it).
bool FindById(const CNeoDatabase* db, TNeoSwizzler<CNeoPersist>& out, NeoID id, NeoClassID cls, bool deep) {
    CNeoPersist* r = db->getObject(id);
    if (!r) return false;
    // A loaded record's values follow the object in its allocation: fetch
    // their first lines alongside the object's, not after it.
    __builtin_prefetch(reinterpret_cast<const char*>(r) + 64);
    __builtin_prefetch(reinterpret_cast<const char*>(r) + 128);
    const NeoClassID c = r->getClassID();
    if (c != cls && !(deep && db->isDerived(c, cls))) return false;
    out.assign(r);
    return true;
}

}  // namespace

bool CNeoDatabase::findObject(TNeoSwizzler<CNeoPersist>& out, const CNeoSelect& sel, int32_t) {
    NeoCountCall(neokit_test::CallOp::kFindObject);
    NeoThrowPoint(neokit_test::ThrowOp::kFindObject);
    out.assign(nullptr);
    if (!fOpen) return false;
    const CNeoKeyBase* whole = sel.fKey.get();
    // The most frequent select, a class and an id key: straight to the id's
    // record, past the search for an indexed term.
    if (whole && IsIdKey(whole) && !whole->isComplex()) {
        if (whole->valueSize() != 4) return false;
        NeoID id;
        std::memcpy(&id, whole->valueData(), 4);
        return FindById(this, out, id, sel.getClassID(), sel.getDeep());
    }
    if (const CNeoKeyBase* k = NeoSelectEval::IndexedTerm(whole)) {
        // Point lookups: no lists, no allocation. When the id or GUID index
        // matched the whole key only the class is left to check.
        NeoClassID cls = sel.getClassID();
        bool deep = sel.getDeep();
        bool exact = k == whole && !IsMemberKey(k);
        auto match = [&](CNeoPersist* r) {
            NeoClassID c = r->getClassID();
            return (c == cls || (deep && isDerived(c, cls))) && (exact || whole->matches(r));
        };
        CNeoPersist* best = nullptr;
        auto consider = [&](CNeoPersist* r) {
            // A loaded record's values follow the object in its allocation:
            // fetch their first lines alongside the object's, not after it.
            __builtin_prefetch(reinterpret_cast<const char*>(r) + 64);
            __builtin_prefetch(reinterpret_cast<const char*>(r) + 128);
            if ((!best || r->getID() < best->getID()) && match(r)) best = r;
        };
        if (IsIdKey(k)) {
            if (k->valueSize() == 4) {
                NeoID id;
                std::memcpy(&id, k->valueData(), 4);
                if (CNeoPersist* r = getObject(id)) consider(r);
            }
        } else if (IsGuidKey(k)) {
            if (k->valueSize() == 16) {
                GUID g;
                std::memcpy(&g, k->valueData(), 16);
                guidIndexBuild();
                fGuids->map.forEach(g, consider);
            }
        } else {
            auto& index = memberIndex(k->getTag(), k->getDataType());
            auto range =
                index.equal_range(neokit::ValueHash(k->getDataType(), k->valueData(), k->valueSize()));
            for (auto it = range.first; it != range.second; ++it) consider(it->second);
        }
        out.assign(best);
        return best != nullptr;
    }
    std::vector<NeoID> ids;
    NeoSelectEval::Collect(this, sel, ids, true);
    if (ids.empty()) return false;
    out.assign(getObject(ids.front()));
    return static_cast<bool>(out);
}

bool CNeoDatabase::findObject(TNeoSwizzler<CNeoPersist>& out, NeoID id, NeoClassID cls, bool deep) {
    NeoCountCall(neokit_test::CallOp::kFindObject);
    NeoThrowPoint(neokit_test::ThrowOp::kFindObject);
    out.assign(nullptr);
    if (!fOpen) return false;
    return FindById(this, out, id, cls, deep);
}

void NeoSelectEval::Collect(const CNeoDatabase* db, const CNeoSelect& sel, std::vector<NeoID>& out, bool firstOnly) {
    Matcher match{db, sel.getClassID(), sel.getDeep(), sel.fKey.get(), {}};
    if (const CNeoKeyBase* k = IndexedTerm(sel.fKey.get())) {
        for (CNeoPersist* r : Candidates(db, k))
            if (match(r)) {
                out.push_back(r->getID());
                if (firstOnly) return;
            }
        return;
    }
    db->forEach([&](CNeoPersist* r) {
        if (firstOnly && !out.empty()) return;
        if (match(r)) out.push_back(r->getID());
    });
}

std::vector<CNeoPersist*> NeoSelectEval::Candidates(const CNeoDatabase* db,
                                                     const CNeoKeyBase* key) {
    std::vector<CNeoPersist*> out;
    const uint8_t* v = key->valueData();
    if (IsIdKey(key)) {
        if (key->valueSize() != 4) return out;
        NeoID id;
        std::memcpy(&id, v, 4);
        if (CNeoPersist* r = db->getObject(id)) out.push_back(r);
        return out;
    }
    if (IsGuidKey(key)) {
        if (key->valueSize() != 16) return out;
        GUID g;
        std::memcpy(&g, v, 16);
        db->guidIndexBuild();
        db->fGuids->map.forEach(g, [&](CNeoPersist* r) { out.push_back(r); });
    } else {
        auto& index = db->memberIndex(key->getTag(), key->getDataType());
        auto range = index.equal_range(neokit::ValueHash(key->getDataType(), v, key->valueSize()));
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end(),
              [](CNeoPersist* a, CNeoPersist* b) { return a->getID() < b->getID(); });
    return out;
}
