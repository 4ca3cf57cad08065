// Resident records.
//
// States: unstored (made, not added) -> stored (in a database's index) ->
// detached (removed, reverted away, or its database closed). Stored records
// that the file holds snapshot their committed state on the first change of
// a commit cycle; unstored and detached records keep no snapshot. Detached
// records read as they were last and refuse every change.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"

using Slot = CNeoPersistBase::Slot;
using Snapshot = CNeoPersistBase::Snapshot;

void* CNeoPersistBase::operator new(std::size_t size) { return ::operator new(size); }
// The size is ignored, so a record allocated together with the packed values behind it is freed
// the same way as a plain one.
void CNeoPersistBase::operator delete(void* p, std::size_t) { ::operator delete(p); }

CNeoPersistBase::CNeoPersistBase(NeoClassID cls) : fClassID(cls) {}

// Packed bytes marked inline lie in the record's own allocation and must not go to delete[]. The
// directory is counted, so only this record's reference is dropped.
CNeoPersistBase::~CNeoPersistBase() {
    if (!fPackedInline) delete[] fPacked;
    if (fDirectory) fDirectory->unrefer();
    delete fSnap;
}

// Makes a fresh record of the class. When the metaclass is not registered, one notification gives
// a handler the chance to register it, through the database if there is one and otherwise through
// the environment, and the lookup is repeated only if the handler returns true. On failure out is
// left empty.
bool CNeoPersistBase::GetByClassID(TNeoSwizzler<CNeoPersist>& out, NeoClassID cls,
                                   CNeoDatabase* db) {
    out.assign(nullptr);
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(cls);
    if (!meta && db) {
        if (db->notifyNeedMeta(cls)) meta = CNeoMetaClassBase::FindByID(cls);
    } else if (!meta) {
        auto& env = CNeoEnvironment::FEnvironment;
        if (env.fNotify && env.fNotify(kNeoNotifyNeedMeta, nullptr, &cls, env.fNotifyContext))
            meta = CNeoMetaClassBase::FindByID(cls);
    }
    if (!meta) return false;
    if (NeoNewProc make = meta->getNewProc()) {
        make(out);
        if (!out) return false;
    } else {
        // A metaclass without a make function still yields a usable record of the general type.
        out.assign(new CNeoPersist(cls));
    }
    // Set after the make function has run, so the record carries the requested class whatever the
    // function put there.
    out->fClassID = cls;
    return true;
}

// Turns the packed form into slots, once; later calls return at the first test. A pointer that
// peek gave into separately allocated packed bytes is dead afterwards.
void CNeoPersistBase::materialize() {
    if (!fPacked) return;
    uint8_t* packed = fPacked;
    if (fDirectory)
        neokit::DecodeBlock(*fDirectory, packed, this, fSlots);
    else
        neokit::DecodeBody(packed, fPackedLen, this, fSlots);
    // Cleared only after decoding has returned: if decoding throws, the packed bytes remain the
    // form that peek reads.
    fPacked = nullptr;
    fPackedLen = 0;
    if (fDirectory) fDirectory->unrefer();
    fDirectory = nullptr;
    if (!fPackedInline) delete[] packed;
}

// Finds a value without decoding the whole record or copying anything. The returned pointer leads
// into the record's own storage, so use it before the record is materialized or changed.
bool CNeoPersistBase::peek(NeoTag tag, uint8_t& type, const uint8_t*& data, uint32_t& len) {
    // A loaded record's values follow the object in its allocation: fetch
    // their lines alongside the object's first, not one after the other.
    const char* self = reinterpret_cast<const char*>(this);
    __builtin_prefetch(self + 64);
    __builtin_prefetch(self + 128);
    __builtin_prefetch(self + 192);
    if (fPacked)
        return fDirectory ? fDirectory->find(fPacked, tag, type, data, len)
                          : neokit::FindPacked(fPacked, fPackedLen, tag, type, data, len);
    Slot* s = findSlot(tag);
    // A slot can exist without holding a value, since forget and restore empty slots instead of
    // erasing them.
    if (!s || !s->held) return false;
    type = s->type;
    if (neokit::FixedSize(s->type) > 0) {
        data = s->fixed;
        len = static_cast<uint32_t>(neokit::FixedSize(s->type));
    } else {
        data = static_cast<const uint8_t*>(s->blob->data());
        len = s->blob->getLength();
    }
    return true;
}

// Relies on fSlots being sorted by ascending tag. It does not look at packed bytes, so the record
// must be materialized first or a held value goes unnoticed.
Slot* CNeoPersistBase::findSlot(NeoTag tag) {
    auto& v = fSlots;
    auto it = std::lower_bound(v.begin(), v.end(), tag,
                               [](const Slot& s, NeoTag t) { return s.tag < t; });
    return it != v.end() && it->tag == tag ? &*it : nullptr;
}

// Returns the tag's slot, inserting it where the order is kept: with tags 3 and 9 present, 5 goes
// in before 9. An insertion can move the other slots, so earlier Slot references and pointers do
// not survive it. The caller sets the value and the held mark.
Slot& CNeoPersistBase::makeSlot(NeoTag tag, uint8_t type) {
    auto& v = fSlots;
    auto it = std::lower_bound(v.begin(), v.end(), tag,
                               [](const Slot& s, NeoTag t) { return s.tag < t; });
    if (it == v.end() || it->tag != tag) {
        Slot s;
        s.tag = tag;
        it = v.insert(it, std::move(s));
    }
    it->type = type;
    // An existing blob object is kept, because getValue may have handed out its address. Only the
    // plain blob type names this record as its owner; getValue copies the Unicode type out
    // instead.
    if (neokit::FixedSize(type) == 0 && !it->blob)
        it->blob.reset(new ENeoBlob(type == kNeoBlobDataType ? this : nullptr));
    return *it;
}

bool CNeoPersistBase::writable() { return fState != kDetached; }

// Must run before a value or a committed flag is altered, while the old state can still be copied.
// It decodes the record in every state, but only stored ones are listed with the database.
void CNeoPersistBase::aboutToChange() {
    materialize();
    if (fState != kStored || !fDB) return;
    // Held here until the record is listed as changed: memory running out on
    // the way leaves the record as it was, without a snapshot to leak.
    std::unique_ptr<Snapshot> made;
    // Only the first change of a cycle copies the state. If a value goes from 1 to 2 and then to
    // 3, the snapshot keeps 1. A record the file does not hold has no committed state to keep.
    if (fInFile && !fSnap) {
        made.reset(new Snapshot);
        Snapshot* s = made.get();
        s->flags = fFlags;
        s->items.reserve(fSlots.size());
        for (auto& slot : fSlots) {
            // Empty slots are copied too, and slot order is kept: restore does a binary search
            // over these items by tag.
            Snapshot::Item it{slot.tag, slot.type, slot.held, {}, {}};
            std::memcpy(it.fixed, slot.fixed, 16);
            if (slot.blob) {
                auto& b = NeoBlobAccess::Bytes(*slot.blob);
                it.bytes = b;
            }
            s->items.push_back(std::move(it));
        }
    }
    fDB->changed(static_cast<CNeoPersist*>(this));
    if (made) fSnap = made.release();
}

// A blob edited directly does not pass through setValue, and there is no result to refuse with, so
// a detached record throws before anything is touched.
void CNeoPersistBase::blobChanging(ENeoBlob*) {
    if (!writable()) throw static_cast<NeoError>(kNeoErrReadOnly);
    aboutToChange();
}

namespace {
// Reads the slots directly, so the record must be materialized. When no GUID is held, out stays as
// the caller set it.
bool ReadGuid(std::vector<Slot>& slots, GUID& out) {
    auto it = std::lower_bound(slots.begin(), slots.end(), kNeoOwnGuidTag,
                               [](const Slot& s, NeoTag t) { return s.tag < t; });
    if (it == slots.end() || it->tag != kNeoOwnGuidTag || !it->held || it->type != kNeoGuidDataType)
        return false;
    std::memcpy(&out, it->fixed, 16);
    return true;
}
}  // namespace

// Puts the snapshot's values back and moves the index entries along. The member entries are taken
// out while the old values are still readable and put in again once the new ones are in place; the
// old GUID is saved first for the same reason.
void CNeoPersistBase::restore(const Snapshot& s) {
    GUID oldG{}, newG{};
    bool hadOld = ReadGuid(fSlots, oldG);
    CNeoDatabase* indexed = fState == kStored ? fDB : nullptr;
    if (indexed) indexed->memberIndexChange(static_cast<CNeoPersist*>(this), nullptr, false);
    auto& v = fSlots;
    // Slots are overwritten in place so that blob objects already handed out stay valid. With tags
    // 2 and 7 in the snapshot and 2, 5 and 7 present, slot 5 is emptied but stays.
    for (auto& slot : v) {
        auto it = std::lower_bound(s.items.begin(), s.items.end(), slot.tag,
                                   [](const Snapshot::Item& i, NeoTag t) { return i.tag < t; });
        if (it != s.items.end() && it->tag == slot.tag) {
            slot.type = it->type;
            slot.held = it->held;
            std::memcpy(slot.fixed, it->fixed, 16);
            if (slot.blob) NeoBlobAccess::Bytes(*slot.blob) = it->bytes;
        } else {
            slot.held = false;
            std::memset(slot.fixed, 0, 16);
            if (slot.blob) NeoBlobAccess::Bytes(*slot.blob).clear();
        }
    }
    for (auto& item : s.items) {
        if (findSlot(item.tag)) continue;
        Slot& slot = makeSlot(item.tag, item.type);
        slot.held = item.held;
        std::memcpy(slot.fixed, item.fixed, 16);
        if (slot.blob) NeoBlobAccess::Bytes(*slot.blob) = item.bytes;
    }
    // The temporary flag is not part of the committed state: a record made temporary since the
    // snapshot stays so.
    fFlags = static_cast<uint16_t>((s.flags & ~kNeoFlagTemporary) | (fFlags & kNeoFlagTemporary));
    bool hasNew = ReadGuid(fSlots, newG);
    if (indexed) indexed->memberIndexChange(static_cast<CNeoPersist*>(this), nullptr, true);
    // Null stands for a side without a GUID. An unchanged GUID leaves the index alone.
    if (fState == kStored && fDB && (hadOld != hasNew || oldG != newG))
        fDB->guidIndexChange(static_cast<CNeoPersist*>(this), hadOld ? &oldG : nullptr,
                             hasNew ? &newG : nullptr);
}

// The temporary bit of the argument is ignored; setTemporary alone sets it. Equal flags are caught
// before aboutToChange, so setting them again does not list the record as changed. A detached
// record ignores the call silently.
void CNeoPersistBase::setFlags(uint16_t flags) {
    uint16_t next =
        static_cast<uint16_t>((flags & ~kNeoFlagTemporary) | (fFlags & kNeoFlagTemporary));
    if (next == fFlags || !writable()) return;
    aboutToChange();
    fFlags = next;
}

// Skips writable and aboutToChange on purpose of the flag's role: it works on detached records too
// and neither takes a snapshot nor lists the record as changed.
void CNeoPersistBase::setTemporary(bool on) {
    NeoThrowPoint(neokit_test::ThrowOp::kSetTemporary);
    fFlags =
        static_cast<uint16_t>(on ? (fFlags | kNeoFlagTemporary) : (fFlags & ~kNeoFlagTemporary));
}

// The database passed in takes precedence over the record's own for the notification. May return
// null even after notifying, so callers must check.
CNeoMetaClassBase* CNeoPersistBase::getMetaClass(CNeoDatabase* db) {
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(fClassID);
    if (meta) return meta;
    CNeoDatabase* d = db ? db : fDB;
    if (d) {
        if (d->notifyNeedMeta(fClassID)) meta = CNeoMetaClassBase::FindByID(fClassID);
    } else {
        auto& env = CNeoEnvironment::FEnvironment;
        // The handler gets the address of a copy, not of the record's own class id.
        NeoClassID cls = fClassID;
        if (env.fNotify && env.fNotify(kNeoNotifyNeedMeta, nullptr, &cls, env.fNotifyContext))
            meta = CNeoMetaClassBase::FindByID(fClassID);
    }
    return meta;
}

// Sends no notification, unlike getMetaClass. The name is empty when there is neither a metaclass
// nor a database.
void CNeoPersistBase::getClassName(CNeoString& out) const {
    std::string name;
    if (CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(fClassID))
        name = meta->getName();
    else if (fDB)
        name = fDB->className(fClassID);
    out.assign(name.data(), name.size());
}

// The declared type wins over the type of a held value, and 0 means that the tag is neither
// declared nor held. Asking can trigger the metaclass notification.
uint16_t CNeoPersistBase::getTagDataType(NeoTag tag) {
    if (tag == kNeoIDTag) return 0x5AC1;
    if (CNeoMetaClassBase* meta = getMetaClass(nullptr))
        if (CNeoMember* m = meta->getMember(tag)) return m->getType();
    uint8_t type;
    const uint8_t* data;
    uint32_t len;
    // The data type goes into the high byte: a type of 0x12 gives 0x12C0.
    if (peek(tag, type, data, len)) return static_cast<uint16_t>((type << 8) | 0xC0);
    return 0;
}

bool CNeoPersistBase::holds(NeoTag tag) {
    if (tag == kNeoIDTag) return true;
    uint8_t type;
    const uint8_t* data;
    uint32_t len;
    return peek(tag, type, data, len);
}

// Tags come out in ascending order, without those of emptied slots.
std::vector<NeoTag> CNeoPersistBase::heldTags() {
    materialize();
    std::vector<NeoTag> out;
    for (auto& s : fSlots)
        if (s.held) out.push_back(s.tag);
    return out;
}

// Nothing is converted: the type asked for must equal the held one. It also decides what buf
// points to: raw bytes for numbers and GUIDs, an ENeoBlob to fill for Unicode, an ENeoBlob pointer
// for a plain blob, or a CNeoIDSwizzler.
bool CNeoPersistBase::getValue(NeoTag tag, uint8_t dataType, void* buf) {
    NeoThrowPoint(neokit_test::ThrowOp::kMemberRead);
    if (!buf) return false;
    if (tag == kNeoIDTag) {
        if (dataType != kNeoLongDataType) return false;
        std::memcpy(buf, &fID, 4);
        return true;
    }
    if (dataType == kNeoBlobDataType) {
        // The own blob object: the record must hold its values as objects.
        materialize();
        Slot* s = findSlot(tag);
        if (!s || !s->held || s->type != dataType) return false;
        *static_cast<ENeoBlob**>(buf) = s->blob.get();
        return true;
    }
    uint8_t type;
    const uint8_t* data;
    uint32_t len;
    if (!peek(tag, type, data, len) || type != dataType) return false;
    switch (dataType) {
    case kNeoLongDataType:
    case kNeoULongDataType: std::memcpy(buf, data, 4); return true;
    case kNeoDoubleDataType: std::memcpy(buf, data, 8); return true;
    case kNeoGuidDataType: std::memcpy(buf, data, 16); return true;
    case kNeoBlobUnicodeDataType: {
        auto* out = static_cast<ENeoBlob*>(buf);
        // The caller may pass a blob that already uses these very bytes; copying them onto
        // themselves is skipped.
        if (out->data() != data) out->createBlob(data, len);
        return true;
    }
    case kNeoIDSwizzlerDataType: {
        auto* sw = static_cast<CNeoIDSwizzler*>(buf);
        NeoID id;
        std::memcpy(&id, data, 4);
        sw->fID = id;
        sw->fDB.assign(fDB);
        // The id is kept even when no object is found, so getIDSwizzlerObject can try again later.
        sw->fObject.assign(fDB && id > 0 ? fDB->getObject(id) : nullptr);
        return true;
    }
    default: return false;
    }
}

// A record without a metaclass accepts no member at all, and the id cannot be set as a member.
bool CNeoPersistBase::memberAccepts(NeoTag tag, uint8_t dataType) {
    if (tag == kNeoIDTag) return false;
    CNeoMetaClassBase* meta = getMetaClass(nullptr);
    if (!meta) return false;
    CNeoMember* m = meta->getMember(tag);
    return m && m->getDataType() == dataType;
}

// Null input, detached records and undeclared members are turned away before aboutToChange, so
// such calls leave no snapshot and no change entry.
bool CNeoPersistBase::setValue(NeoTag tag, uint8_t dataType, const void* buf) {
    if (!buf || !writable() || neokit::FixedSize(dataType) < 0) return false;
    if (!memberAccepts(tag, dataType)) return false;
    aboutToChange();
    GUID oldG{};
    // Read before the slot is overwritten, since the GUID index needs the old key to find the
    // entry to replace.
    bool hadOld = tag == kNeoOwnGuidTag && ReadGuid(fSlots, oldG);
    CNeoDatabase* indexed = fState == kStored ? fDB : nullptr;
    auto* self = static_cast<CNeoPersist*>(this);
    // The entry is filed under the old value, so it has to come out before the slot is written.
    if (indexed) indexed->memberIndexChange(self, &tag, false);
    Slot& s = makeSlot(tag, dataType);
    switch (dataType) {
    case kNeoLongDataType:
    case kNeoULongDataType:
    case kNeoIDSwizzlerDataType:
        // All 16 bytes are cleared because only 4 are written; remains of a wider value would
        // otherwise stay and be copied into snapshots.
        std::memset(s.fixed, 0, 16);
        if (dataType == kNeoIDSwizzlerDataType) {
            NeoID id = static_cast<const CNeoIDSwizzler*>(buf)->get();
            std::memcpy(s.fixed, &id, 4);
        } else {
            std::memcpy(s.fixed, buf, 4);
        }
        break;
    case kNeoDoubleDataType:
        std::memset(s.fixed, 0, 16);
        std::memcpy(s.fixed, buf, 8);
        break;
    case kNeoGuidDataType: std::memcpy(s.fixed, buf, 16); break;
    case kNeoBlobUnicodeDataType: {
        auto* src = static_cast<const ENeoBlob*>(buf);
        // The source can be the slot's own blob, and a vector must not be assigned from a range of
        // itself.
        if (src != s.blob.get()) {
            auto& b = NeoBlobAccess::Bytes(*s.blob);
            auto* p = static_cast<const uint8_t*>(src->data());
            b.assign(p, p + src->getLength());
        }
        break;
    }
    case kNeoBlobDataType: {
        const ENeoBlob* src = *static_cast<ENeoBlob* const*>(buf);
        auto& b = NeoBlobAccess::Bytes(*s.blob);
        // A null blob pointer stores an empty value that still counts as held; forget is what
        // removes a value.
        if (!src) {
            b.clear();
        } else if (src != s.blob.get()) {
            auto* p = static_cast<const uint8_t*>(src->data());
            // Copied aside and then swapped in, so that running out of memory here leaves the old
            // bytes in place.
            std::vector<uint8_t> copy(p, p + src->getLength());
            b.swap(copy);
        }
        break;
    }
    default:
        if (indexed) indexed->memberIndexChange(self, &tag, true);
        return false;
    }
    s.held = true;
    if (indexed) indexed->memberIndexChange(self, &tag, true);
    if (tag == kNeoOwnGuidTag && fState == kStored && fDB) {
        GUID newG;
        std::memcpy(&newG, s.fixed, 16);
        if (!hadOld || oldG != newG)
            fDB->guidIndexChange(static_cast<CNeoPersist*>(this), hadOld ? &oldG : nullptr, &newG);
    }
    return true;
}

// Stores only the target's id, not a pointer. An unstored record may refer to a stored one, as it
// has no database to conflict with.
bool CNeoPersistBase::adopt(NeoTag tag, CNeoPersistBase* target) {
    if (!target) return orphan(tag);
    if (!writable() || !memberAccepts(tag, kNeoIDSwizzlerDataType)) return false;
    // Only stored records can be referenced, and only within one database.
    if (target->fState != kStored || !target->fDB || (fDB && fDB != target->fDB)) return false;
    aboutToChange();
    CNeoDatabase* indexed = fState == kStored ? fDB : nullptr;
    if (indexed) indexed->memberIndexChange(static_cast<CNeoPersist*>(this), &tag, false);
    Slot& s = makeSlot(tag, kNeoIDSwizzlerDataType);
    std::memset(s.fixed, 0, 16);
    std::memcpy(s.fixed, &target->fID, 4);
    s.held = true;
    if (indexed) indexed->memberIndexChange(static_cast<CNeoPersist*>(this), &tag, true);
    return true;
}

// Sets the reference to id 0 but keeps it held, whereas forget makes it absent. The target and the
// last argument play no part.
bool CNeoPersistBase::orphan(NeoTag tag, CNeoPersistBase*, bool) {
    if (!writable() || !memberAccepts(tag, kNeoIDSwizzlerDataType)) return false;
    aboutToChange();
    CNeoDatabase* indexed = fState == kStored ? fDB : nullptr;
    if (indexed) indexed->memberIndexChange(static_cast<CNeoPersist*>(this), &tag, false);
    Slot& s = makeSlot(tag, kNeoIDSwizzlerDataType);
    std::memset(s.fixed, 0, 16);
    s.held = true;
    if (indexed) indexed->memberIndexChange(static_cast<CNeoPersist*>(this), &tag, true);
    return true;
}

// Forgetting a value that is not held succeeds without marking the record as changed. The
// metaclass is not consulted, so undeclared tags can be forgotten too.
bool CNeoPersistBase::forget(NeoTag tag) {
    if (tag == kNeoIDTag || tag == kNeoOwnGuidTag || !writable()) return false;
    if (!holds(tag)) return true;
    aboutToChange();
    CNeoDatabase* indexed = fState == kStored ? fDB : nullptr;
    auto* self = static_cast<CNeoPersist*>(this);
    if (indexed) indexed->memberIndexChange(self, &tag, false);
    if (Slot* s = findSlot(tag)) {
        // The slot and its blob object stay, only emptied, so a blob pointer from getValue does
        // not dangle.
        s->held = false;
        std::memset(s->fixed, 0, 16);
        if (s->blob) NeoBlobAccess::Bytes(*s->blob).clear();
    }
    if (indexed) indexed->memberIndexChange(self, &tag, true);
    return true;
}

// Answers for the last committed state, not the present one: a member first set in this cycle is
// missing from the snapshot and gives false.
bool CNeoPersistBase::heldAtCommit(NeoTag tag) {
    if (!fInFile) return false;
    if (!fSnap) return holds(tag);  // unchanged since
    for (const auto& item : fSnap->items)
        if (item.tag == tag) return item.held;
    return false;
}

// Succeeds without doing anything to the values when there is no snapshot. A record the file does
// not hold has nothing to go back to and gives false.
bool CNeoPersistBase::revert(CNeoDatabase*) {
    if (fState != kStored || !fDB || !fInFile) return false;
    if (fSnap) {
        Snapshot* s = fSnap;
        fSnap = nullptr;
        restore(*s);
        delete s;
    }
    fChanged = false;  // its entry in the change list is skipped from now on
    return true;
}

// The new record shares only the class, no values, and is not added to the database.
void CNeoPersistBase::getAnother(TNeoSwizzler<CNeoPersist>& out, CNeoDatabase* db) {
    GetByClassID(out, fClassID, db ? db : fDB);
}

// Without a recorded extent the mark is made up from the header size and the id, so ids 7 and 8
// give neighbouring marks. All bits set means the record has no place in the file.
uint32_t CNeoPersistBase::getFileMark() const {
    if (fExtentLength) return fExtentStart;
    if (fState != kStored || !fInFile) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(neokit::kHeaderSize) + static_cast<uint32_t>(fID);
}

// Follows the same cases as getFileMark; the made-up marks count as one byte long, so they do not
// overlap each other.
uint32_t CNeoPersistBase::getFileLength(uint32_t) const {
    if (fExtentLength) return fExtentLength;
    if (fState != kStored || !fInFile) return 0;
    return 1;
}

// ---- references -----------------------------------------------------------------

void CNeoIDSwizzler::clear() {
    fID = 0;
    fObject.assign(nullptr);
    fDB.assign(nullptr);
}

// Looks the object up on first use and keeps it. The database passed in takes precedence over the
// stored one.
CNeoPersist* CNeoIDSwizzler::getIDSwizzlerObject(CNeoDatabase* db) {
    CNeoDatabase* d = db ? db : fDB.get();
    if (!fObject && d && fID > 0) fObject.assign(d->getObject(fID));
    // A kept object that has since lost its database is dropped and this call returns null; the id
    // remains, so the next call looks it up afresh.
    if (fObject && fObject->getDatabase() == nullptr) fObject.assign(nullptr);
    return fObject.get();
}
