// The database object: the resident index, the change set, commit, revert,
// open and close.
//
// States of a database object, and the functions that move it into each
// (every other call leaves the state as it is):
//   closed      not open: no records, no store       the constructor, close(), a failed open()
//   no file     open on a missing or short file;     open()
//               nothing is on disk before the first
//               commit
//   open        open on a file, nothing uncommitted  open(), commit(), revert()
//   dirty       uncommitted work: records changed    changed() (every change of a stored
//               (or added or removed), a forced      record, and addObject()), removeObject(),
//               mark, a new user format or a         setDirty(), setUserFormat(), open() of
//               pending save-as                      the save-as target
//   committing  inside commit(): the image           commit(); it ends in open, or, when it
//               transaction, the resident state,     throws, in the state it started from
//               then the header copy of the user     (see NeoKit.h for a failed header
//               format                               rewrite)
//
// Invariants, outside a call (checkInvariants() asserts them in checking
// builds after open, commit, revert and close):
//  1. Closed: no record in the index, fCount 0, no changed or removed
//     records, no store, no path.
//  2. Open: a store. fCount is the number of records in the id index; each
//     holds one reference of the index, has fDB == this, fState == kStored
//     and the id of its cell.
//  3. Ids: every id in the index is below fNextID; fNextID and fFileNextID
//     are at least 1 and at most the store's next id (which every object on
//     the file shares), and fNextID never goes down while open. So an id is
//     never handed out twice.
//  4. A stored record that the file does not hold (added since the commit)
//     is changed; one the file holds has a snapshot exactly when it is
//     changed.
//  5. Every changed record, stored or removed, is in fChangedList; a changed
//     entry of fChangedList is stored here or in fRemoved. (Entries whose
//     mark a removal or a record revert cleared stay, and are skipped.)
//  6. fRemoved holds exactly the records removed since the commit that the
//     file still holds: detached, fDB null, in the file, not in the index.
//  7. The GUID index, once built, holds exactly the stored records that hold
//     their own GUID, each under that GUID.
//  8. After commit and revert: no record is changed or has a snapshot, every
//     stored record is in the file, fChangedList and fRemoved are empty.
//     After commit also nothing is dirty.
//  9. After commit, and after open on a file: the header copy of the user
//     format holds this object's word; after commit the image's word is the
//     same.
// 10. Every record is in fChangedList at most once, and exactly the listed
//     ones carry fListed (a record reverted and changed again is not listed
//     again).
// 11. Each member index holds exactly the stored records that hold its tag
//     under its data type, each under the hash of its current value.
// 12. After open on a file, the ids row's record count is fCount; after a
//     commit too, when no other object shares the file (the count is the
//     file's, the other objects' commits included).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"
#include "qo/zor/Check.h"
#include "qo/zor/Immortal.h"

namespace {

using neokit::kPageBits;
using neokit::kPageSize;

// Never destroyed: database objects held in static storage may go later.
std::mutex gOverridesMutex;
struct FreeOverridesTag {};
std::map<const CNeoDatabase*, std::vector<std::pair<uint32_t, uint32_t>>>& FreeOverrides() {
    return qo::zor::Immortal<std::map<const CNeoDatabase*, std::vector<std::pair<uint32_t, uint32_t>>>, FreeOverridesTag>();
}

// Absolute, with the directory resolved; the file itself need not exist.
std::string Canonical(const std::string& spec) {
    if (spec.empty()) return {};
    std::string abs = spec;
    if (abs[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        abs = std::string(cwd) + "/" + abs;
    }
    std::size_t slash = abs.rfind('/');
    std::string dir = slash == 0 ? "/" : abs.substr(0, slash);
    std::string base = abs.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return {};
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real)) dir = real;
    return dir == "/" ? "/" + base : dir + "/" + base;
}

}  // namespace

void CNeoDatabaseBase::GetDBByType(TNeoSwizzler<CNeoDatabase>& out, int32_t, int32_t, int32_t) {
    auto* db = new CNeoDatabase;
    auto& env = CNeoEnvironment::FEnvironment;
    db->fNotify = env.fNotify;
    db->fNotifyContext = env.fNotifyContext;
    db->fUserFormat = env.fUserFormat;
    out.assign(db);
}

void CNeoDatabaseBase::setUserFormat(uint32_t format) {
    fUserFormat = format;
    fUserFormatSet = true;
    auto* self = static_cast<CNeoDatabase*>(this);
    if (self->fOpen) self->fFormatDirty = true;
}

void CNeoDatabaseBase::registerMeta(CNeoMetaClassBase*) {
    static_cast<CNeoDatabase*>(this)->fNotified.clear();
}

CNeoDatabase::CNeoDatabase() : fGuids(nullptr), fMembers(nullptr) {
    // Held until the last allocation succeeded: a failed one frees the others.
    std::unique_ptr<GuidIndex> guids(new GuidIndex);
    std::unique_ptr<MemberIndexes> members(new MemberIndexes);
    fLocation.assign(new CNeoContainerLocation);
    fLocation->setTargetDatabase(this);
    fGuids = guids.release();
    fMembers = members.release();
}

CNeoDatabase::~CNeoDatabase() {
    close();
    {
        std::lock_guard<std::mutex> lock(gOverridesMutex);
        FreeOverrides().erase(this);
    }
    delete fGuids;
    delete fMembers;
}

TNeoSwizzler<CNeoContainerLocation> CNeoDatabase::getContainerLocation() { return fLocation; }

// ---- index --------------------------------------------------------------------

CNeoPersist* CNeoDatabase::getObject(NeoID id) const {
    if (id <= 0) return nullptr;
    std::size_t p = static_cast<std::size_t>(id) >> kPageBits;
    if (p >= fPages.size() || !fPages[p]) return nullptr;
    return fPages[p][static_cast<std::size_t>(id) & (kPageSize - 1)];
}

void CNeoDatabase::indexPut(CNeoPersist* r) {
    std::size_t p = static_cast<std::size_t>(r->fID) >> kPageBits;
    if (p >= fPages.size()) fPages.resize(p + 1);
    if (!fPages[p]) {
        fPages[p].reset(new CNeoPersist*[kPageSize]);
        std::fill(fPages[p].get(), fPages[p].get() + kPageSize, nullptr);
    }
    CNeoPersist*& cell = fPages[p][static_cast<std::size_t>(r->fID) & (kPageSize - 1)];
    if (cell == r) return;
    r->reference();
    if (cell)
        cell->unrefer();
    else
        ++fCount;
    cell = r;
    GUID g;
    if (r->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) guidIndexChange(r, nullptr, &g);
    memberIndexChange(r, nullptr, true);
}

void CNeoDatabase::indexDrop(NeoID id) {
    CNeoPersist* r = getObject(id);
    if (!r) return;
    GUID g;
    if (r->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) guidIndexChange(r, &g, nullptr);
    memberIndexChange(r, nullptr, false);
    fPages[static_cast<std::size_t>(id) >> kPageBits]
          [static_cast<std::size_t>(id) & (kPageSize - 1)] = nullptr;
    --fCount;
    r->unrefer();
}

void CNeoDatabase::guidIndexChange(CNeoPersist* r, const GUID* oldGuid, const GUID* newGuid) {
    if (!fGuids->built) return;
    if (oldGuid) fGuids->map.erase(*oldGuid, r);
    if (newGuid) fGuids->map.insert(*newGuid, r);
}

void CNeoDatabase::guidIndexBuild() const {
    if (fGuids->built) return;
    fGuids->map.reserve(fCount);
    forEach([&](CNeoPersist* r) {
        GUID g;
        if (r->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) fGuids->map.insert(g, r);
    });
    fGuids->built = true;
}

bool CNeoDatabase::HeldHash(CNeoPersist* r, NeoTag tag, uint8_t type, uint64_t& out) {
    uint8_t held;
    const uint8_t* data;
    uint32_t len;
    if (!r->peek(tag, held, data, len) || held != type) return false;
    out = neokit::ValueHash(type, data, len);
    return true;
}

void CNeoDatabase::memberIndexChange(CNeoPersist* r, const NeoTag* tag, bool add) {
    for (auto& [key, index] : fMembers->list) {
        if (tag && key.first != *tag) continue;
        uint64_t h;
        if (!HeldHash(r, key.first, key.second, h)) continue;
        if (add) {
            index.emplace(h, r);
            continue;
        }
        auto range = index.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == r) {
                index.erase(it);
                break;
            }
    }
}

std::unordered_multimap<uint64_t, CNeoPersist*>& CNeoDatabase::memberIndex(NeoTag tag,
                                                                           uint8_t type) const {
    for (auto& [key, index] : fMembers->list)
        if (key.first == tag && key.second == type) return index;
    fMembers->list.emplace_back(std::make_pair(tag, type), MemberIndexes::Index{});  // NOLINT
    auto& index = fMembers->list.back().second;
    index.reserve(fCount);
    forEach([&](CNeoPersist* r) {
        uint64_t h;
        if (HeldHash(r, tag, type, h)) index.emplace(h, r);
    });
    return index;
}

void CNeoDatabase::changed(CNeoPersist* r) {
    // Listed before it is marked: a list that cannot grow leaves it unmarked.
    if (!r->fListed) {  // a record reverted and changed again is listed once
        fChangedList.emplace_back(r);
        r->fListed = true;
    }
    r->fChanged = true;
}

bool CNeoDatabase::notifyNeedMeta(NeoClassID cls) {
    uint64_t gen = neokit::MetaGeneration();
    if (gen != fNotifiedGen) {
        fNotified.clear();
        fNotifiedGen = gen;
    }
    if (std::find(fNotified.begin(), fNotified.end(), cls) != fNotified.end()) return false;
    fNotified.push_back(cls);
    if (!fNotify) return false;
    NeoClassID param = cls;
    uint32_t answer = fNotify(kNeoNotifyNeedMeta, this, &param, fNotifyContext);
    return answer != 0 && CNeoMetaClassBase::FindByID(cls) != nullptr;
}

bool CNeoDatabase::isDerived(NeoClassID cls, NeoClassID base) const {
    NeoClassID c = cls;
    for (int i = 0; i < 256; ++i) {
        if (c == base) return true;
        NeoClassID next;
        if (CNeoMetaClassBase* m = CNeoMetaClassBase::FindByID(c)) {
            next = m->getSuperID();
        } else {
            auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(),
                                   [&](auto& e) { return e.first == c; });
            if (it == fFileClasses.end()) return false;
            next = it->second.first;
        }
        if (next == 0 || next == kNeoRootSuper || next == c) return false;
        c = next;
    }
    return false;
}

std::string CNeoDatabase::className(NeoClassID cls) const {
    if (CNeoMetaClassBase* m = CNeoMetaClassBase::FindByID(cls)) return m->getName();
    auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(),
                           [&](auto& e) { return e.first == cls; });
    return it == fFileClasses.end() ? std::string() : it->second.second;
}

// ---- records in and out --------------------------------------------------------

void CNeoDatabase::addObject(CNeoPersistBase* record, bool, int32_t) {
    NeoCountCall(neokit_test::CallOp::kAddObject);
    NeoThrowPoint(neokit_test::ThrowOp::kAddObject);
    if (!fOpen) throw static_cast<NeoError>(kNeoErrNotOpen);
    if (!record) throw static_cast<NeoError>(kNeoErrBadArgument);
    auto* r = static_cast<CNeoPersist*>(record);
    if (r->fState == CNeoPersistBase::kStored) {
        if (r->fDB == this) return;
        throw static_cast<NeoError>(kNeoErrBusy);
    }
    if (r->fState == CNeoPersistBase::kDetached) throw static_cast<NeoError>(kNeoErrReadOnly);
    NeoID id = std::max(fNextID, fStore ? fStore->nextId : 1);
    if (id >= INT32_MAX) throw static_cast<NeoError>(kNeoErrBusy);
    r->materialize();
    fNextID = id + 1;
    if (fStore) fStore->nextId = fNextID;
    r->fID = id;
    r->fState = CNeoPersistBase::kStored;
    r->fDB = this;
    r->fInFile = false;
    try {
        indexPut(r);
        changed(r);
    } catch (...) {
        // Memory ran out filing it: the record is not stored after all (its
        // id stays used up, as ids are never handed out twice).
        indexDrop(id);
        r->fState = CNeoPersistBase::kUnstored;
        r->fDB = nullptr;
        throw;
    }
}

void CNeoDatabase::removeObject(CNeoPersistBase* record, bool) {
    NeoCountCall(neokit_test::CallOp::kRemoveObject);
    NeoThrowPoint(neokit_test::ThrowOp::kRemoveObject);
    auto* r = static_cast<CNeoPersist*>(record);
    if (!r || r->fState != CNeoPersistBase::kStored || r->fDB != this) return;
    r->materialize();
    TNeoSwizzler<CNeoPersist> keep(r);
    if (r->fInFile)
        fRemoved.push_back(keep);
    else
        r->fChanged = false;
    indexDrop(r->fID);
    r->fState = CNeoPersistBase::kDetached;
    r->fDB = nullptr;
}

bool CNeoDatabase::isDirty() const {
    if (fForcedDirty || fFormatDirty || fFullWrite || fRewrite || !fRemoved.empty()) return true;
    for (auto& r : fChangedList)
        if (r->fChanged) return true;
    return false;
}

void CNeoDatabase::setDirty(int32_t how, int32_t) {
    if (how != 0) fForcedDirty = true;
}

void CNeoDatabase::discardWork() {
    std::vector<TNeoSwizzler<CNeoPersist>> changedList;
    changedList.swap(fChangedList);
    for (auto& sw : changedList) {
        CNeoPersist* r = sw.get();
        r->fListed = false;
        if (!r->fChanged) continue;
        r->fChanged = false;
        if (r->fState != CNeoPersistBase::kStored || r->fDB != this) continue;
        if (r->fInFile) {
            if (r->fSnap) {
                CNeoPersistBase::Snapshot* s = r->fSnap;
                r->fSnap = nullptr;
                r->restore(*s);
                delete s;
            }
        } else {
            indexDrop(r->fID);  // an add since the commit ceases to exist
            r->fState = CNeoPersistBase::kDetached;
            r->fDB = nullptr;
        }
    }
    std::vector<TNeoSwizzler<CNeoPersist>> removed;
    removed.swap(fRemoved);
    for (auto& sw : removed) {
        CNeoPersist* r = sw.get();
        if (r->fSnap) {
            CNeoPersistBase::Snapshot* s = r->fSnap;
            r->fSnap = nullptr;
            r->restore(*s);
            delete s;
        }
        r->fChanged = false;
        r->fState = CNeoPersistBase::kStored;
        r->fDB = this;
        indexPut(r);
    }
    fForcedDirty = false;
}

void CNeoDatabase::revert(int32_t, int32_t) {
    if (!fOpen) return;
    discardWork();
    checkAfter(Step::kRevert);
}

void CNeoDatabase::detachAll() {
    std::vector<CNeoPersist*> all;
    all.reserve(fCount);
    forEach([&](CNeoPersist* r) { all.push_back(r); });
    for (CNeoPersist* r : all) {
        r->fState = CNeoPersistBase::kDetached;
        r->fDB = nullptr;
        r->fChanged = false;
        delete r->fSnap;
        r->fSnap = nullptr;
        r->unrefer();
    }
    fPages.clear();
    fGuids->map.clear();
    fGuids->built = false;
    fMembers->list.clear();
    fCount = 0;
}

// ---- commit ----------------------------------------------------------------------

void CNeoDatabase::prepareCommit() {
    NeoCountCall(neokit_test::CallOp::kCommit);
    NeoThrowPoint(neokit_test::ThrowOp::kCommit);
    if (!fOpen || !fStore) throw static_cast<NeoError>(kNeoErrNotOpen);
    if (!fStore->hasFile) {
        NeoError e = fStore->ensureFile(fUserFormat);
        if (e) throw e;
        fFormatDirty = fStore->fileFormat != fUserFormat;
    }
}

void CNeoDatabase::commit(int32_t, bool, int32_t) {
    prepareCommit();
    NeoStore::Write w;
    std::vector<uint8_t> bodies, body;  // the bodies of records in the directory form
    std::vector<CNeoPersist*> written;
    auto wantClass = [&](std::vector<NeoClassID>& classes, NeoClassID c) {
        if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
    };
    std::vector<NeoClassID> classes;
    const bool everything = fFullWrite || fRewrite;
    if (everything) {
        // A save-as target gets the whole database; after a durable unit that
        // did not commit, every resident record is written again (its rows
        // may be missing or old) and the unit's deletes are made again.
        w.replaceAll = fFullWrite;
        if (!fFullWrite) {
            w.deletes = fRedoDeletes;
            for (auto& sw : fRemoved) w.deletes.push_back(sw->fID);
        }
        // Bodies re-encoded from the directory form: (entry in w.packed, offset in `bodies`).
        std::vector<std::pair<std::size_t, std::size_t>> fromBlocks;
        forEach([&](CNeoPersist* r) {
            if (r->fPacked && r->fDirectory) {
                neokit::EncodeBlock(*r->fDirectory, r->fPacked, r->fPackedLen, body);
                fromBlocks.push_back({w.packed.size(), bodies.size()});
                w.packed.push_back({r, nullptr, static_cast<uint32_t>(body.size())});
                bodies.insert(bodies.end(), body.begin(), body.end());
            } else if (r->fPacked) {
                w.packed.push_back({r, r->fPacked, r->fPackedLen});
            } else {
                w.records.push_back(r);
            }
            written.push_back(r);
            wantClass(classes, r->fClassID);
        });
        for (auto& [entry, offset] : fromBlocks) w.packed[entry].body = bodies.data() + offset;
    } else {
        for (auto& sw : fChangedList) {
            CNeoPersist* r = sw.get();
            if (!r->fChanged || r->fState != CNeoPersistBase::kStored || r->fDB != this) continue;
            w.records.push_back(r);
            written.push_back(r);
            wantClass(classes, r->fClassID);
        }
        for (auto& sw : fRemoved) w.deletes.push_back(sw->fID);
    }
    // The class table: every class with records, and its ancestors, so that
    // subclass selections work before dictionaries are loaded.
    std::vector<std::pair<NeoClassID, std::pair<NeoClassID, std::string>>> newClasses;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        NeoClassID c = classes[i];
        bool known = !everything && std::any_of(fFileClasses.begin(), fFileClasses.end(),
                                                [&](auto& e) { return e.first == c; });
        if (known) continue;
        if (CNeoMetaClassBase* m = CNeoMetaClassBase::FindByID(c)) {
            newClasses.push_back({c, {m->getSuperID(), m->getName()}});
            NeoClassID s = m->getSuperID();
            if (s != 0 && s != kNeoRootSuper && s != c) wantClass(classes, s);
        } else {
            auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(),
                                   [&](auto& e) { return e.first == c; });
            if (it != fFileClasses.end()) newClasses.push_back(*it);
        }
    }
    for (auto& nc : newClasses) w.classes.push_back({nc.first, nc.second.first, nc.second.second});
    w.nextId = std::max(fNextID, fStore->nextId);
    w.userFormat = fUserFormat;
    fStore->write(w);
    if (fStore->inUnit()) {
        // Kept until the unit ends: a unit that fails has them made again.
        if (std::find(fStore->unit.writers.begin(), fStore->unit.writers.end(), this) ==
            fStore->unit.writers.end())
            fStore->unit.writers.push_back(this);
        fUnitDeletes.insert(fUnitDeletes.end(), w.deletes.begin(), w.deletes.end());
    }

    for (CNeoPersist* r : written) {
        r->fInFile = true;
        r->fChanged = false;
        delete r->fSnap;
        r->fSnap = nullptr;
    }
    for (auto& sw : fChangedList) {
        sw->fChanged = false;
        sw->fListed = false;
    }
    fChangedList.clear();
    for (auto& sw : fRemoved) {
        sw->fInFile = false;
        delete sw->fSnap;
        sw->fSnap = nullptr;
    }
    fRemoved.clear();
    if (fFullWrite) fFileClasses.clear();
    for (auto& nc : newClasses) {
        auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(),
                               [&](auto& e) { return e.first == nc.first; });
        if (it != fFileClasses.end())
            *it = nc;
        else
            fFileClasses.push_back(nc);
    }
    fFileNextID = w.nextId;
    fForcedDirty = false;
    fFullWrite = false;
    if (fRewrite) {
        fRewrite = false;
        fRedoDeletes.clear();
    }
    // The records and the image's word are durable (inside a unit: once it
    // commits); the header copy follows.
    fStore->syncHeaderWord(fUserFormat);
    fFormatDirty = false;
    checkAfter(Step::kCommit);
}

void CNeoDatabase::commitRecords(CNeoPersist* const* records, std::size_t count) {
    prepareCommit();
    NeoStore::Write w;
    std::vector<NeoClassID> classes;
    for (std::size_t i = 0; i < count; ++i) {
        CNeoPersist* r = records[i];
        if (!r || !r->fChanged || r->fState != CNeoPersistBase::kStored || r->fDB != this) continue;
        if (std::find(w.records.begin(), w.records.end(), r) != w.records.end()) continue;
        w.records.push_back(r);
        if (std::find(classes.begin(), classes.end(), r->fClassID) == classes.end())
            classes.push_back(r->fClassID);
    }
    if (w.records.empty()) return;
    std::vector<std::pair<NeoClassID, std::pair<NeoClassID, std::string>>> newClasses;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        NeoClassID c = classes[i];
        if (std::any_of(fFileClasses.begin(), fFileClasses.end(), [&](auto& e) { return e.first == c; }))
            continue;
        if (CNeoMetaClassBase* m = CNeoMetaClassBase::FindByID(c)) {
            newClasses.push_back({c, {m->getSuperID(), m->getName()}});
            NeoClassID super = m->getSuperID();
            if (super != 0 && super != kNeoRootSuper && super != c &&
                std::find(classes.begin(), classes.end(), super) == classes.end())
                classes.push_back(super);
        }
    }
    for (auto& nc : newClasses) w.classes.push_back({nc.first, nc.second.first, nc.second.second});
    w.nextId = std::max(fNextID, fStore->nextId);
    // The image keeps the word it has: a new user format waits for commit().
    w.userFormat = fStore->imageHasFormat ? fStore->image.word : fUserFormat;
    fStore->write(w);
    if (fStore->inUnit() && std::find(fStore->unit.writers.begin(), fStore->unit.writers.end(), this) ==
                                fStore->unit.writers.end())
        fStore->unit.writers.push_back(this);
    for (const CNeoPersistBase* base : w.records) {
        CNeoPersist* r = const_cast<CNeoPersist*>(static_cast<const CNeoPersist*>(base));
        r->fInFile = true;
        r->fChanged = false;  // stays listed; the list skips it
        delete r->fSnap;
        r->fSnap = nullptr;
    }
    for (auto& nc : newClasses) fFileClasses.push_back(nc);
    fFileNextID = w.nextId;
    fStore->syncHeaderWord(w.userFormat);
    if (w.userFormat == fUserFormat) fFormatDirty = false;
    checkInvariants();
}

// ---- durable units ---------------------------------------------------------------------

void CNeoDatabase::beginDurableUnit() {
    if (!fOpen || !fStore) throw static_cast<NeoError>(kNeoErrNotOpen);
    fStore->beginUnit();
}

NeoError CNeoDatabase::endDurableUnit() {
    if (!fOpen || !fStore) return kNeoErrNotOpen;
    return fStore->endUnit();
}

bool CNeoDatabase::inDurableUnit() const noexcept { return fOpen && fStore && fStore->inUnit(); }

uint64_t CNeoDatabase::getGeneration() const noexcept {
    return fOpen && fStore && fStore->hasFile ? fStore->generation : 0;
}

void CNeoDatabase::unitCommitted() noexcept { fUnitDeletes.clear(); }

void CNeoDatabase::unitLost() noexcept {
    fRewrite = true;
    fRedoDeletes.insert(fRedoDeletes.end(), fUnitDeletes.begin(), fUnitDeletes.end());
    fUnitDeletes.clear();
}

// ---- files ---------------------------------------------------------------------------

NeoError CNeoDatabase::create() {
    NeoCountCall(neokit_test::CallOp::kCreate);
    try {
        std::string path = Canonical(fFileSpec);
        if (path.empty()) return kNeoErrBadName;
        if (fOpen) {
            if (path == fPath) return 0;
            if (NeoStore::IsOpenInProcess(path)) return kNeoErrBusy;
            neokit::FileKind kind = neokit::ClassifyFile(path);
            if (kind == neokit::FileKind::kUnreadable) return kNeoErrIO;
            if (kind == neokit::FileKind::kForeign) return kNeoErrNotADatabase;
            NeoError e = NeoStore::CreateFile(path, fUserFormat);
            if (e) return e;
            fSaveAsTarget = path;
            return 0;
        }
        if (NeoStore::IsOpenInProcess(path)) return 0;
        switch (neokit::ClassifyFile(path)) {
        case neokit::FileKind::kUnreadable: return kNeoErrIO;
        case neokit::FileKind::kDatabase: return 0;
        case neokit::FileKind::kForeign: return kNeoErrNotADatabase;
        case neokit::FileKind::kEmpty: break;
        }
        return NeoStore::CreateFile(path, fUserFormat);
    } catch (NeoError e) {
        return e;
    } catch (const std::bad_alloc&) {
        return kNeoErrNoMemory;
    }
}

NeoError CNeoDatabase::open(const CNeoString& name, uint32_t, int32_t) {
    NeoCountCall(neokit_test::CallOp::kOpen);
    NeoThrowPoint(neokit_test::ThrowOp::kOpen);
    std::string path = Canonical(name.str());
    if (path.empty()) return kNeoErrBadName;
    if (fOpen) {
        if (path == fPath) return 0;
        if (path != fSaveAsTarget) return kNeoErrBusy;
        // Save-as: the resident database moves to the new file as it stands.
        NeoError err = 0;
        std::shared_ptr<NeoStore> target;
        try {
            target = NeoStore::Acquire(path, fJournaling, err);
        } catch (const std::bad_alloc&) {
            return kNeoErrNoMemory;
        }
        if (!target) return err;
        try {
            target->settle();
        } catch (NeoError e) {
            return e;
        }
        target->nextId = std::max(target->nextId, fNextID);
        fStore = target;
        fPath = path;
        fSaveAsTarget.clear();
        fFullWrite = true;
        fFormatDirty = true;
        checkInvariants();
        return 0;
    }
    try {
        NeoError err = 0;
        bool repaired = false;
        auto store = NeoStore::Acquire(path, fJournaling, err, &repaired);
        if (!store) return err;
        NeoID next = 1;
        std::vector<NeoStore::ClassRow> classes;
        fOpen = true;  // records may be indexed from here on
        fPath = path;
        // The GUID index is filled as the rows load (a count from a damaged
        // file is proven after the load: it reserves only a bounded head start).
        fGuids->built = true;
        neokit::GuidFiler guids(fGuids->map);
        if (store->hasFile && store->ids.counted) {
            std::size_t expected = std::min<std::size_t>(store->ids.records, std::size_t{1} << 20);
            fGuids->map.reserve(expected);
            guids.reserve(expected);
        }
        if (store->hasFile) {
            neokit::DirectoryCache directories;
            std::vector<neokit::BodyEntry> members;
            err = store->load(next, classes, [&](const NeoStore::Row& row) -> NeoError {
                if (row.id <= 0) return kNeoErrBadFile;
                // One allocation for the record and its values, side by side:
                // the values alone when the body takes the directory form.
                // Rows mostly share the members of the row before: the body
                // is checked against that row's directory while its values
                // are copied, in one pass.
                const uint8_t* guid = nullptr;
                CNeoPersistBase::Directory* dir = directories.last();
                std::size_t len = dir ? neokit::MatchingBlockSize(*dir, row.len) : 0;
                void* mem = nullptr;
                if (len) {
                    mem = CNeoPersistBase::operator new(sizeof(CNeoPersist) + len);
                    if (!neokit::FillMatching(*dir, row.id, row.cls, row.flags, row.body, row.len,
                                              static_cast<uint8_t*>(mem) + sizeof(CNeoPersist),
                                              &guid)) {
                        CNeoPersistBase::operator delete(mem, sizeof(CNeoPersist) + len);
                        mem = nullptr;
                    }
                }
                if (!mem) {
                    bool directoryForm = false;
                    if (!neokit::ValidateBody(row.id, row.cls, row.flags, row.body, row.len, &guid,
                                              &members, &directoryForm))
                        return kNeoErrBadFile;
                    dir = nullptr;
                    len = row.len;
                    if (directoryForm) {
                        dir = directories.get(members);
                        len = dir->blockSize(row.len - 8 - 12 * std::size_t{dir->count} -
                                             dir->fixedBytes);
                    }
                    mem = CNeoPersistBase::operator new(sizeof(CNeoPersist) + len);
                    if (dir)
                        neokit::FillBlock(*dir, row.body, members,
                                          static_cast<uint8_t*>(mem) + sizeof(CNeoPersist));
                    else
                        std::memcpy(static_cast<uint8_t*>(mem) + sizeof(CNeoPersist), row.body,
                                    row.len);
                }
                // The cell before the record: once made, it goes straight in.
                std::size_t p = static_cast<std::size_t>(row.id) >> kPageBits;
                try {
                    if (p >= fPages.size()) fPages.resize(p + 1);
                    if (!fPages[p]) {
                        fPages[p].reset(new CNeoPersist*[kPageSize]);
                        std::fill(fPages[p].get(), fPages[p].get() + kPageSize, nullptr);
                    }
                } catch (...) {
                    CNeoPersistBase::operator delete(mem, sizeof(CNeoPersist) + len);
                    throw;
                }
                CNeoPersist*& cell = fPages[p][static_cast<std::size_t>(row.id) & (kPageSize - 1)];
                auto* r = ::new (mem) CNeoPersist(row.cls);
                // Seen by no other thread yet: the cell's reference is the first.
                r->firstReference();
                r->fID = row.id;
                r->fFlags = row.flags;
                r->fState = CNeoPersistBase::kStored;
                r->fInFile = true;
                r->fDB = this;
                r->fPacked = static_cast<uint8_t*>(mem) + sizeof(CNeoPersist);
                r->fPackedInline = true;
                r->fPackedLen = static_cast<uint32_t>(len);
                if (dir) {
                    directories.adopt(dir);
                    r->fDirectory = dir;
                }
                cell = r;
                ++fCount;
                if (guid) {
                    GUID g;
                    std::memcpy(&g, guid, sizeof g);
                    guids.add(g, r);
                }
                return 0;
            });
            // Every record's directory reference is in place before any record can go.
            directories.flush();
            if (!err) guids.finish();
            if (!err && next <= 0) err = kNeoErrBadFile;
            if (!err && fCount) {
                // Every id must be below the next id.
                NeoID maxId = 0;
                forEach([&](CNeoPersist* r) { maxId = std::max(maxId, r->fID); });
                if (maxId >= next) err = kNeoErrBadFile;
            }
            if (err) {
                detachAll();
                fOpen = false;
                fPath.clear();
                return err;
            }
        }
        store->settle();  // the records are sound: the store may write now
        fFileClasses.clear();
        for (auto& c : classes) fFileClasses.push_back({c.id, {c.super, c.name}});
        store->nextId = std::max(store->nextId, next);
        fNextID = store->nextId;
        fFileNextID = next;
        fStore = store;
        if (repaired) {
            // A crash came between an image commit and its header rewrite: the
            // image's word is the file's, whatever the caller read from bytes
            // 0-3 before this open.
            if (fUserFormatSet && fUserFormat != store->fileFormat)
                neokit::Trace(
                    "CNeoDatabase::open - %s: user format 0x%08X set before the open "
                    "ignored; the file records 0x%08X",
                    path.c_str(), fUserFormat, store->fileFormat);
            fUserFormat = store->fileFormat;
            fFormatDirty = false;
        } else if (fUserFormatSet) {
            if (store->hasFile && store->formatDiffers(fUserFormat))
                store->recordUserFormat(fUserFormat);
            fFormatDirty = !store->hasFile;
        } else {
            fUserFormat = store->hasFile ? store->fileFormat : 0;
            fFormatDirty = false;
        }
        fForcedDirty = false;
        fFullWrite = false;
        fCheckedNextID = fNextID;
        checkAfter(Step::kOpen);
        return 0;
    } catch (NeoError e) {
        detachAll();
        fStore.reset();
        fOpen = false;
        fPath.clear();
        return e;
    } catch (const std::bad_alloc&) {
        detachAll();
        fStore.reset();
        fOpen = false;
        fPath.clear();
        return kNeoErrNoMemory;
    }
}

NeoError CNeoDatabase::close(int32_t) {
    if (!fOpen) return 0;
    discardWork();
    detachAll();
    fRemoved.clear();
    fChangedList.clear();
    fFileClasses.clear();
    // Only the last object on the file lets it go; the others leave it open.
    NeoError e = 0;
    if (fStore.use_count() == 1)
        e = fStore->release();
    else
        fStore->forgetWriter(this);
    fUnitDeletes.clear();
    fStore.reset();
    fOpen = false;
    fPath.clear();
    fSaveAsTarget.clear();
    fFormatDirty = false;
    fFullWrite = false;
    checkInvariants();
    return e;
}

void CNeoDatabase::setJournaling(bool on) {
    NeoCountCall(neokit_test::CallOp::kJournalSwitch);
    fJournaling = on;
    if (fOpen && fStore && fStore->hasFile)
        fStore->setJournaling(on);
    else if (fStore)
        fStore->journaling = on;
}

void CNeoDatabase::getFileName(char16_t* buf, std::size_t units) const {
    if (!buf || units == 0) return;
    std::size_t n = 0;
    const std::string& s = fPath;
    for (std::size_t i = 0; i < s.size() && n + 1 < units;) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) {
            cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        i += len;
        if (cp >= 0x10000) {
            if (n + 2 >= units) break;
            cp -= 0x10000;
            buf[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            buf[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            buf[n++] = static_cast<char16_t>(cp);
        }
    }
    buf[n] = 0;
}

std::string CNeoDatabase::integrityCheck() {
    if (!fOpen || !fStore) return "not open";
    if (!fStore->hasFile) return "ok";
    return fStore->integrityCheck();
}

// ---- invariants --------------------------------------------------------------------------

void CNeoDatabase::checkInvariants() const {
    if constexpr (!qo::zor::kCheckingBuild) return;
    if (!fOpen) {  // 1
        VLS_ASSERT(fCount == 0 && fPages.empty());
        VLS_ASSERT(fChangedList.empty() && fRemoved.empty());
        VLS_ASSERT(!fStore && fPath.empty());
        return;
    }
    VLS_ASSERT(fStore != nullptr);  // 2
    std::unordered_set<const CNeoPersist*> changedList;
    for (auto& sw : fChangedList) {  // 10
        VLS_ASSERT(sw->fListed);
        VLS_ASSERT(changedList.insert(sw.get()).second);
    }
    std::unordered_set<const CNeoPersist*> removed;
    std::size_t indexed = 0, guids = 0;
    NeoID highest = 0;
    for (std::size_t p = 0; p < fPages.size(); ++p) {
        if (!fPages[p]) continue;
        for (std::size_t i = 0; i < kPageSize; ++i) {
            const CNeoPersist* r = fPages[p][i];
            if (!r) continue;
            ++indexed;  // 2
            VLS_ASSERT(r->fDB == this && r->fState == CNeoPersistBase::kStored);
            VLS_ASSERT(static_cast<std::size_t>(r->fID) == (p << kPageBits) + i);
            VLS_ASSERT(r->getUseCount() >= 1);
            highest = std::max(highest, r->fID);
            VLS_ASSERT(r->fInFile || r->fChanged);  // 4
            VLS_ASSERT(!r->fInFile || (r->fSnap != nullptr) == r->fChanged);
            VLS_ASSERT(!r->fChanged || changedList.count(r) == 1);  // 5
            VLS_ASSERT(r->fListed == (changedList.count(r) == 1));  // 10
            GUID g;
            if (const_cast<CNeoPersist*>(r)->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) {
                ++guids;  // 7
                if (fGuids->built) VLS_ASSERT(fGuids->map.contains(g, r));
            }
        }
    }
    VLS_ASSERT(indexed == fCount);                              // 2
    VLS_ASSERT(!fGuids->built || fGuids->map.size() == guids);  // 7
    for (auto& entry : fMembers->list) {                        // 11
        const auto& key = entry.first;
        const auto& index = entry.second;
        std::size_t held = 0;
        forEach([&](CNeoPersist* r) {
            uint64_t h;
            if (!HeldHash(r, key.first, key.second, h)) return;
            ++held;
            auto range = index.equal_range(h);
            VLS_ASSERT(
                std::any_of(range.first, range.second, [&](auto& e) { return e.second == r; }));
        });
        VLS_ASSERT(index.size() == held);
    }
    VLS_ASSERT(highest < fNextID);  // 3
    VLS_ASSERT(fNextID >= 1 && fFileNextID >= 1);
    VLS_ASSERT(fNextID <= fStore->nextId && fFileNextID <= fStore->nextId);
    VLS_ASSERT(fNextID >= fCheckedNextID);
    fCheckedNextID = fNextID;
    for (auto& sw : fRemoved) {  // 6
        const CNeoPersist* r = sw.get();
        VLS_ASSERT(r->fState == CNeoPersistBase::kDetached && r->fDB == nullptr && r->fInFile);
        VLS_ASSERT(getObject(r->fID) != r);
        VLS_ASSERT(removed.insert(r).second);
        VLS_ASSERT(!r->fChanged || changedList.count(r) == 1);  // 5
    }
    for (const CNeoPersist* r : changedList)  // 5
        VLS_ASSERT(!r->fChanged || (r->fDB == this && getObject(r->fID) == r) || removed.count(r));
}

void CNeoDatabase::checkAfter(Step step) const {
    if constexpr (!qo::zor::kCheckingBuild) return;
    checkInvariants();
    if (step == Step::kCommit || step == Step::kRevert) {  // 8
        VLS_ASSERT(fChangedList.empty() && fRemoved.empty());
        forEach([&](const CNeoPersist* r) { VLS_ASSERT(r->fInFile && !r->fChanged && !r->fSnap); });
    }
    if (step == Step::kCommit) VLS_ASSERT(!isDirty());
    if ((step == Step::kCommit && !fStore->inUnit()) || (step == Step::kOpen && fStore->hasFile))  // 9
        VLS_ASSERT(fStore->fileFormat == fUserFormat);
    if (step == Step::kCommit)
        VLS_ASSERT(fStore->imageHasFormat && fStore->image.word == fUserFormat);
    // 12: the file's record count is the records an open loaded, and those a
    // commit left when no other object shares the file.
    if ((step == Step::kOpen && fStore->hasFile) ||
        (step == Step::kCommit && fStore.use_count() == 1))
        VLS_ASSERT(fStore->ids.records == fCount);
}

// ---- structural check support ------------------------------------------------------

bool ENeoHead::getRoot(TNeoSwizzler<CNeoFreeList>& out, CNeoDatabase* db, bool, int32_t,
                       CNeoPersistGate* gate) {
    out.assign(nullptr);
    if (!db || !db->fOpen) return false;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    {
        std::lock_guard<std::mutex> lock(gOverridesMutex);
        auto it = FreeOverrides().find(db);
        if (it != FreeOverrides().end()) blocks = it->second;
    }
    if (blocks.empty() && db->integrityCheck() != "ok") {
        struct stat st {};
        uint32_t size = 0xFFFFFFFFu;
        if (::stat(db->fPath.c_str(), &st) == 0 && st.st_size < 0xFFFFFFFFll)
            size = static_cast<uint32_t>(st.st_size);
        blocks.emplace_back(0u, std::max<uint32_t>(size, neokit::kImageOffset + 1));
    }
    if (blocks.empty()) return false;
    auto* list = new CNeoFreeList;
    out.assign(list);
    list->fFirst.reset(new CNeoFreeListNode);
    list->fFirst->fEntries = blocks;
    if (gate) gate->fHeld = out;
    return true;
}

// ---- test seam ------------------------------------------------------------------------

struct NeoTestAccess {
    static void SetExtent(CNeoPersistBase* r, uint32_t start, uint32_t length) {
        r->fExtentStart = start;
        r->fExtentLength = length;
    }
    static void BreakIdAllocation(CNeoDatabase* db) {
        NeoID highest = 0;
        db->forEach([&](CNeoPersist* r) { highest = std::max(highest, r->fID); });
        db->fNextID = highest;
    }
};

namespace neokit_test {

void SetExtentOverride(CNeoPersistBase* record, uint32_t start, uint32_t length) {
    if (record) NeoTestAccess::SetExtent(record, start, length);
}

void SetFreeListOverride(CNeoDatabase* db, std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    std::lock_guard<std::mutex> lock(gOverridesMutex);
    if (blocks.empty())
        FreeOverrides().erase(db);
    else
        FreeOverrides()[db] = std::move(blocks);
}

std::string IntegrityCheck(CNeoDatabase* db) { return db ? db->integrityCheck() : "no database"; }

void BreakIdAllocation(CNeoDatabase* db) {
    if (db && db->isOpen()) NeoTestAccess::BreakIdAllocation(db);
}

}  // namespace neokit_test
