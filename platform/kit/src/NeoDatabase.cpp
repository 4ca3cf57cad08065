// The database object: the resident index, the change set, commit, revert,
// open and close.
//
// Invariants, outside a call:
//  - every stored record is in the id index (one reference held by it), has
//    fDB == this and fState == kStored; its own GUID, when held, is in the
//    GUID index;
//  - a record with fChanged is in fChangedList; a stored record with a
//    snapshot has fInFile and fChanged;
//  - fRemoved holds exactly the records removed since the commit that the
//    file still holds; they are detached, with fDB null;
//  - fNextID is above every id ever handed out for this file and never goes
//    down.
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

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"

namespace {

using neokit::kPageBits;
using neokit::kPageSize;

// Never destroyed: database objects held in static storage may go later.
std::mutex gOverridesMutex;
std::map<const CNeoDatabase*, std::vector<std::pair<uint32_t, uint32_t>>>& FreeOverrides() {
    static auto* m = new std::map<const CNeoDatabase*, std::vector<std::pair<uint32_t, uint32_t>>>;
    return *m;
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

CNeoDatabase::CNeoDatabase() : fGuids(new GuidIndex), fLocation(new CNeoContainerLocation) {
    fLocation->setTargetDatabase(this);
}

CNeoDatabase::~CNeoDatabase() {
    close();
    {
        std::lock_guard<std::mutex> lock(gOverridesMutex);
        FreeOverrides().erase(this);
    }
    delete fGuids;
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
    if (cell) cell->unrefer();
    else ++fCount;
    cell = r;
    GUID g;
    if (r->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) guidIndexChange(r, nullptr, &g);
}

void CNeoDatabase::indexDrop(NeoID id) {
    CNeoPersist* r = getObject(id);
    if (!r) return;
    GUID g;
    if (r->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) guidIndexChange(r, &g, nullptr);
    fPages[static_cast<std::size_t>(id) >> kPageBits][static_cast<std::size_t>(id) & (kPageSize - 1)] = nullptr;
    --fCount;
    r->unrefer();
}

void CNeoDatabase::guidIndexChange(CNeoPersist* r, const GUID* oldGuid, const GUID* newGuid) {
    if (!fGuids->built) return;
    if (oldGuid) {
        auto range = fGuids->map.equal_range(*oldGuid);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == r) {
                fGuids->map.erase(it);
                break;
            }
    }
    if (newGuid) fGuids->map.emplace(*newGuid, r);
}

void CNeoDatabase::guidIndexBuild() const {
    if (fGuids->built) return;
    fGuids->map.reserve(fCount);
    forEach([&](CNeoPersist* r) {
        GUID g;
        if (r->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &g)) fGuids->map.emplace(g, r);
    });
    fGuids->built = true;
}

void CNeoDatabase::changed(CNeoPersist* r) {
    if (r->fChanged) return;
    fChangedList.emplace_back(r);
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
            auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(), [&](auto& e) { return e.first == c; });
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
    auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(), [&](auto& e) { return e.first == cls; });
    return it == fFileClasses.end() ? std::string() : it->second.second;
}

// ---- records in and out --------------------------------------------------------

void CNeoDatabase::addObject(CNeoPersistBase* record, bool, int32_t) {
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
    indexPut(r);
    changed(r);
}

void CNeoDatabase::removeObject(CNeoPersistBase* record, bool) {
    NeoThrowPoint(neokit_test::ThrowOp::kRemoveObject);
    auto* r = static_cast<CNeoPersist*>(record);
    if (!r || r->fState != CNeoPersistBase::kStored || r->fDB != this) return;
    r->materialize();
    TNeoSwizzler<CNeoPersist> keep(r);
    if (r->fInFile) fRemoved.push_back(keep);
    else r->fChanged = false;
    indexDrop(r->fID);
    r->fState = CNeoPersistBase::kDetached;
    r->fDB = nullptr;
}

bool CNeoDatabase::isDirty() const {
    if (fForcedDirty || fFormatDirty || fFullWrite || !fRemoved.empty()) return true;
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
    fCount = 0;
}

// ---- commit ----------------------------------------------------------------------

void CNeoDatabase::commit(int32_t, bool, int32_t) {
    NeoThrowPoint(neokit_test::ThrowOp::kCommit);
    if (!fOpen || !fStore) throw static_cast<NeoError>(kNeoErrNotOpen);
    if (!fStore->hasFile) {
        NeoError e = fStore->ensureFile(fUserFormat);
        if (e) throw e;
        fFormatDirty = fStore->fileFormat != fUserFormat;
    }
    NeoStore::Write w;
    std::vector<CNeoPersist*> written;
    auto wantClass = [&](std::vector<NeoClassID>& classes, NeoClassID c) {
        if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
    };
    std::vector<NeoClassID> classes;
    if (fFullWrite) {
        w.replaceAll = true;
        forEach([&](CNeoPersist* r) {
            if (r->fPacked) w.packed.push_back({r, r->fPacked, r->fPackedLen});
            else w.records.push_back(r);
            written.push_back(r);
            wantClass(classes, r->fClassID);
        });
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
        bool known = !fFullWrite && std::any_of(fFileClasses.begin(), fFileClasses.end(), [&](auto& e) { return e.first == c; });
        if (known) continue;
        if (CNeoMetaClassBase* m = CNeoMetaClassBase::FindByID(c)) {
            newClasses.push_back({c, {m->getSuperID(), m->getName()}});
            NeoClassID s = m->getSuperID();
            if (s != 0 && s != kNeoRootSuper && s != c) wantClass(classes, s);
        } else {
            auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(), [&](auto& e) { return e.first == c; });
            if (it != fFileClasses.end()) newClasses.push_back(*it);
        }
    }
    for (auto& nc : newClasses) w.classes.push_back({nc.first, nc.second.first, nc.second.second});
    w.nextId = std::max(fNextID, fStore->nextId);
    fStore->write(w);

    for (CNeoPersist* r : written) {
        r->fInFile = true;
        r->fChanged = false;
        delete r->fSnap;
        r->fSnap = nullptr;
    }
    for (auto& sw : fChangedList) sw->fChanged = false;
    fChangedList.clear();
    for (auto& sw : fRemoved) {
        sw->fInFile = false;
        delete sw->fSnap;
        sw->fSnap = nullptr;
    }
    fRemoved.clear();
    if (fFullWrite) fFileClasses.clear();
    for (auto& nc : newClasses) {
        auto it = std::find_if(fFileClasses.begin(), fFileClasses.end(), [&](auto& e) { return e.first == nc.first; });
        if (it != fFileClasses.end()) *it = nc;
        else fFileClasses.push_back(nc);
    }
    fFileNextID = w.nextId;
    fForcedDirty = false;
    fFullWrite = false;
    if (fFormatDirty || fStore->fileFormat != fUserFormat) {
        fStore->writeUserFormat(fUserFormat);
        fFormatDirty = false;
    }
}

// ---- files ---------------------------------------------------------------------------

NeoError CNeoDatabase::create() {
    try {
        std::string path = Canonical(fFileSpec);
        if (path.empty()) return kNeoErrBadName;
        if (fOpen) {
            if (path == fPath) return 0;
            if (NeoStore::IsOpenInProcess(path)) return kNeoErrBusy;
            int c = NeoStore::Classify(path);
            if (c < 0) return kNeoErrIO;
            if (c == 2) return kNeoErrNotADatabase;
            NeoError e = NeoStore::CreateFile(path, fUserFormat);
            if (e) return e;
            fSaveAsTarget = path;
            return 0;
        }
        if (NeoStore::IsOpenInProcess(path)) return 0;
        int c = NeoStore::Classify(path);
        if (c < 0) return kNeoErrIO;
        if (c == 1) return 0;
        if (c == 2) return kNeoErrNotADatabase;
        return NeoStore::CreateFile(path, fUserFormat);
    } catch (NeoError e) {
        return e;
    } catch (const std::bad_alloc&) {
        return kNeoErrNoMemory;
    }
}

NeoError CNeoDatabase::open(const CNeoString& name, uint32_t, int32_t) {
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
        target->nextId = std::max(target->nextId, fNextID);
        fStore = target;
        fPath = path;
        fSaveAsTarget.clear();
        fFullWrite = true;
        fFormatDirty = true;
        return 0;
    }
    try {
        NeoError err = 0;
        auto store = NeoStore::Acquire(path, fJournaling, err);
        if (!store) return err;
        NeoID next = 1;
        std::vector<NeoStore::ClassRow> classes;
        fOpen = true;  // records may be indexed from here on
        fPath = path;
        if (store->hasFile) {
            err = store->load(next, classes, [&](const NeoStore::Row& row) -> NeoError {
                if (row.id <= 0 || !neokit::ValidateBody(row.id, row.cls, row.flags, row.body, row.len))
                    return kNeoErrBadFile;
                // One allocation for the record and its body, side by side.
                void* mem = CNeoPersistBase::operator new(sizeof(CNeoPersist) + row.len);
                auto* r = ::new (mem) CNeoPersist(row.cls);
                TNeoSwizzler<CNeoPersist> hold(r);
                r->fID = row.id;
                r->fFlags = row.flags;
                r->fState = CNeoPersistBase::kStored;
                r->fInFile = true;
                r->fDB = this;
                r->fPacked = static_cast<uint8_t*>(mem) + sizeof(CNeoPersist);
                r->fPackedInline = true;
                std::memcpy(r->fPacked, row.body, row.len);
                r->fPackedLen = static_cast<uint32_t>(row.len);
                std::size_t p = static_cast<std::size_t>(row.id) >> kPageBits;
                if (p >= fPages.size()) fPages.resize(p + 1);
                if (!fPages[p]) {
                    fPages[p].reset(new CNeoPersist*[kPageSize]);
                    std::fill(fPages[p].get(), fPages[p].get() + kPageSize, nullptr);
                }
                r->reference();
                fPages[p][static_cast<std::size_t>(row.id) & (kPageSize - 1)] = r;
                ++fCount;
                return 0;
            });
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
        fFileClasses.clear();
        for (auto& c : classes) fFileClasses.push_back({c.id, {c.super, c.name}});
        store->nextId = std::max(store->nextId, next);
        fNextID = store->nextId;
        fFileNextID = next;
        fStore = store;
        if (fUserFormatSet) {
            if (store->hasFile && store->fileFormat != fUserFormat) store->writeUserFormat(fUserFormat);
            fFormatDirty = !store->hasFile;
        } else {
            fUserFormat = store->hasFile ? store->fileFormat : 0;
            fFormatDirty = false;
        }
        fForcedDirty = false;
        fFullWrite = false;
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

void CNeoDatabase::close(int32_t) {
    if (!fOpen) return;
    discardWork();
    detachAll();
    fRemoved.clear();
    fChangedList.clear();
    fFileClasses.clear();
    fStore.reset();
    fOpen = false;
    fPath.clear();
    fSaveAsTarget.clear();
    fFormatDirty = false;
    fFullWrite = false;
}

void CNeoDatabase::setJournaling(bool on) {
    fJournaling = on;
    if (fOpen && fStore && fStore->hasFile) fStore->setJournaling(on);
    else if (fStore) fStore->journaling = on;
}

void CNeoDatabase::getFileName(char16_t* buf, std::size_t units) const {
    if (!buf || units == 0) return;
    std::size_t n = 0;
    const std::string& s = fPath;
    for (std::size_t i = 0; i < s.size() && n + 1 < units;) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) { cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu); len = 4; }
        else if (c >= 0xE0 && i + 2 < s.size()) { cp = ((c & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu); len = 3; }
        else if (c >= 0xC0 && i + 1 < s.size()) { cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu); len = 2; }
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

// ---- structural check support ------------------------------------------------------

bool ENeoHead::getRoot(TNeoSwizzler<CNeoFreeList>& out, CNeoDatabase* db, bool, int32_t, CNeoPersistGate* gate) {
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
        if (::stat(db->fPath.c_str(), &st) == 0 && st.st_size < 0xFFFFFFFFll) size = static_cast<uint32_t>(st.st_size);
        blocks.emplace_back(0u, std::max<uint32_t>(size, 4097u));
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
};

namespace neokit_test {

void SetExtentOverride(CNeoPersistBase* record, uint32_t start, uint32_t length) {
    if (record) NeoTestAccess::SetExtent(record, start, length);
}

void SetFreeListOverride(CNeoDatabase* db, std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    std::lock_guard<std::mutex> lock(gOverridesMutex);
    if (blocks.empty()) FreeOverrides().erase(db);
    else FreeOverrides()[db] = std::move(blocks);
}

std::string IntegrityCheck(CNeoDatabase* db) { return db ? db->integrityCheck() : "no database"; }

}  // namespace neokit_test
