// The object-database kit: resident, reference-counted records persisted in
// one SQLite image behind a header of our own.
//
// Model
//   Every record of an open database is an object in memory. Values are held
//   sparsely by member tag and data-type byte. A stored record snapshots its
//   committed state on its first change, so revert() restores state inside
//   the same objects (a pointer to a record's own blob stays valid). Records
//   that a removal or a revert leaves outside the database ("detached") keep
//   their last values and refuse writes. Record ids are never reused while a
//   file lives. Selections and iterators are evaluated in memory and see
//   uncommitted work; iteration is by ascending record id.
//
// File
//   Bytes 0-3: the user-format (schema version) word, little-endian, inside a
//   256-byte header of our own; the SQLite image starts at offset 4096. A
//   valid database is always larger than 256 bytes. The journal is the
//   database path + ".jnl"; it exists only while a journaled database is open
//   or after a crash, and is bound to its file: a ".jnl" that another file
//   wrote, or that is not a journal, makes open() fail with kNeoErrBadFile
//   (neither file is touched). While a file is created, SQLite's rollback
//   journal is the path + ".create_journal" (never taken for the log).
//   A missing file, one of 256 bytes or less, or one whose header says its
//   creation never finished opens as an empty database (nothing is written
//   before the first commit, which creates the file afresh). Anything else
//   that open() cannot read as a whole database is kNeoErrBadFile and is left
//   byte for byte as it is: damage inside the image that SQLite's readers do
//   not notice (open proves the record and class rows against counts and a
//   check the image records), a file cut short after its header, and
//   anything at the path that is not a regular file or a symbolic link to one
//   (a directory, a named pipe, a dangling link: refused without blocking).
//
// The user-format word
//   The committed image holds the authoritative word, written in the same
//   transaction as the records; bytes 0-3 hold a copy for readers without the
//   kit, rewritten and synced right after each commit that changes the word.
//   Such a reader sees the new word once commit() has returned. After a crash
//   between the image commit and that rewrite it sees the old word, although
//   the file holds the new records, until the next open through the kit: that
//   open writes the image's word into bytes 0-3 before anything reads the
//   file through it, and ignores a user format set before it (with a trace
//   line): a caller that read bytes 0-3 before the open got the stale word. When
//   the two agree, a user format set before the open is applied as usual:
//   recorded in the image, then in bytes 0-3. Bytes 0-3 rewritten in place by
//   other means (neither the image's word nor the one it replaced) are taken
//   as they stand, and so are they for a file whose image holds no word (one
//   an earlier kit wrote).
//
// Journaling switch (setJournaling)
//   on:  every commit is durable when commit() returns (one sync of the
//        journal, and one of the header when the user format changed); a
//        crash at any point leaves exactly the last committed state, which
//        the next open rolls forward. close() folds the journal into the file
//        and removes it, so a closed database is one file; a close that cannot
//        fold it answers a code and leaves the journal for the next open.
//   off: no journal file; a crash during a commit may leave a damaged file
//        (open then fails with kNeoErrBadFile). Use only where the caller
//        keeps its own copy.
//   The switch may change on an open database; it takes effect at once.
//
// Errors
//   Failures of create() and open() are returned; every other failure is
//   thrown as a NeoError (a 32-bit code from the list below), except memory
//   that runs out in the kit's own bookkeeping, which surfaces as
//   std::bad_alloc. Each throwing operation names its codes below.
//
// Rules and caveats
//   - Calls on a database and its records are made under the caller's
//     database lock; only reference counts are atomic.
//   - One store per path per process: every database object of the process
//     that opens the same path (made absolute, its directory resolved) shares
//     one SQLite connection, one file lock and one id counter, so ids stay
//     unique across them. Each object keeps its own resident records and
//     commits only its own work; what one commits, another sees after it
//     opens again. Another process is refused with kNeoErrLocked while the
//     file is open here.
//   - close() answers whether the file alone is complete (see close()).
//     Callers that copy a closed database file (backups, checkpoints) must
//     copy it only after a close that answered 0, or copy the ".jnl" with it.
//   - Fork: a child must not use, commit, close or release a database the
//     parent had open (the connection and the lock are the parent's; a close
//     in the child would fold and remove the parent's journal). It may open
//     a path itself; while the parent has that file open, the parent's lock
//     refuses it with kNeoErrLocked.
//   - A failed commit():
//       kNeoErrNotOpen: the database is not open; nothing happened.
//       On the first commit of a database opened on a missing or short file,
//       creating the file: kNeoErrIO, kNeoErrDiskFull, kNeoErrLocked,
//       kNeoErrNoMemory, kNeoErrBadFile when a foreign file (or no regular
//       file) appeared at the path, or kNeoErrBusy when a database that
//       holds records, or once gave out ids, appeared there (committing into
//       it would reuse its ids). Such a file is left untouched; a database
//       that never gave out an id is taken.
//       In the image transaction: kNeoErrIO, kNeoErrDiskFull, kNeoErrLocked,
//       kNeoErrNoMemory, kNeoErrBadFile (SQLite found the image damaged).
//       In all these cases nothing of the commit is in the file, and the
//       resident state and its uncommitted work are as they were (still
//       dirty): commit again, or revert.
//       In the header rewrite after the image commit: kNeoErrIO or
//       kNeoErrDiskFull. The records and the image's word are committed and
//       the resident state is clean; bytes 0-3 keep the old word until the
//       next commit rewrites them or the next open that attaches the file
//       repairs them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vls/vlsCom.h"

#define NEOKIT_API __attribute__((visibility("default")))

using NeoID = int32_t;
using NeoClassID = int32_t;
using NeoTag = uint32_t;
using NeoError = int32_t;

// Kit error codes (thrown as NeoError, or returned by create/open).
enum : NeoError {
    kNeoErrNotOpen = 0x4E4B0001,       // the database is not open
    kNeoErrBadFile = 0x4E4B0002,       // the file is damaged or not readable as a database
    kNeoErrLocked = 0x4E4B0003,        // another process has the file open
    kNeoErrIO = 0x4E4B0004,            // a read, write or sync failed
    kNeoErrDiskFull = 0x4E4B0005,      // no space left for the commit
    kNeoErrUnknownClass = 0x4E4B0006,  // no metaclass for a class id
    kNeoErrNotStored = 0x4E4B0007,     // the record is not stored in this database
    kNeoErrNotADatabase = 0x4E4B0008,  // create() on a foreign file; nothing was overwritten
    kNeoErrBadName = 0x4E4B0009,       // no or an unusable file name
    kNeoErrReadOnly = 0x4E4B000A,      // change of a detached record
    kNeoErrBusy = 0x4E4B000B,          // the operation does not fit the database's state
    kNeoErrNoMemory = 0x4E4B000C,      // memory ran out
    kNeoErrBadArgument = 0x4E4B000D,   // an argument the kit cannot use
};

// What the journal beside the database file `databasePath` holds, judged
// from the bytes of both files without opening either (never blocks, writes
// nothing).
enum class NeoJournalState : int32_t {
    kNone,        // missing or empty
    kNoCommits,   // a log of this database that holds no committed transaction
    kCommits,     // a log of this database with committed work to roll forward
    kForeign,     // a log of another file (another file id), or not a log, or
                  // not a regular file, or no database it could belong to
    kUnreadable,  // it could not be examined
};
NEOKIT_API NeoJournalState NeoExamineJournal(const char* databasePath);
// Whether the closed database file at `path` is whole, read without writing
// it: header, tables, rows as the image counts them, SQLite's quick check.
// 0; kNeoErrNotOpen when it is missing, 256 bytes or less, or a creation
// that never committed (what opens as an empty database); kNeoErrBadFile
// when it is damaged, foreign or not a regular file (or a link to one);
// kNeoErrBusy when this process has it open; kNeoErrLocked, kNeoErrIO,
// kNeoErrNoMemory. A journal beside it must have been dealt with first.
NEOKIT_API NeoError NeoVerifyFile(const char* path);
// The generation of the closed database file at `path`, from its header
// (never blocks, writes nothing): every image transaction that commits (one
// commit, or one durable unit) makes it one more, so of two copies of one
// database the one with the higher generation holds the later content.
// false when the path is not a regular file holding a committed database
// whose header carries one (a file of an earlier kit, until its next commit
// and close). The header names the image the file itself holds: a journal
// beside it may add to it.
NEOKIT_API bool NeoReadGeneration(const char* path, uint64_t* generation);

// Data-type bytes (bits 8-15 of a member type).
enum : uint8_t {
    kNeoIDSwizzlerDataType = 0x20,   // reference: CNeoIDSwizzler
    kNeoULongDataType = 0x58,        // uint32_t
    kNeoLongDataType = 0x5A,         // int32_t
    kNeoDoubleDataType = 0x68,       // double
    kNeoBlobUnicodeDataType = 0xB8,  // string: ENeoBlob copied in or out
    kNeoGuidDataType = 0xE0,         // 16 bytes
    kNeoBlobDataType = 0xE2,         // the record's own ENeoBlob (get: ENeoBlob**, set: ENeoBlob**)
    kNeoIDArrayDataType = 0xEE,
};

// Record flag word bits.
enum : uint16_t {
    kNeoFlagNew = 0x0080,        // cleared by the system on new records
    kNeoFlagClass = 0x0100,      // class record; persisted
    kNeoFlagTemporary = 0x2000,  // memory only: never written, untouched by commit and revert
};

// Reserved tags the kit itself interprets.
constexpr NeoTag kNeoIDTag = 0x5AC10000;       // the record id; read-only, searchable
constexpr NeoTag kNeoOwnGuidTag = 0xE0C10001;  // indexed for GUID keys

// Key classes.
constexpr uint32_t kNeoKeyAnd = 0x8200216E;
constexpr uint32_t kNeoKeyOr = 0x82002F72;
constexpr uint32_t kNeoKeyCaseSensitive = 0x40000000;  // bit of CNeoKeyBase::fFlags

// Notification raised when the kit needs the metaclass of an unknown class
// id; `param` points at the NeoClassID. Answer 1 to go on, 0 for failure.
constexpr uint32_t kNeoNotifyNeedMeta = 0x02000001;

constexpr NeoClassID kNeoRootSuper = static_cast<NeoClassID>(0x80000000u);

class CNeoDatabase;
class CNeoPersist;
class CNeoPersistBase;
class CNeoMetaClassBase;
class ENeoBlob;

using NeoNotifyProc = uint32_t (*)(uint32_t code, const CNeoDatabase* db, void* param,
                                   void* context);
// Receives one diagnostic line of the kit (no line end).
using NeoTraceProc = void (*)(const char* line, void* context);

struct NEOKIT_API CNeoEnvironment {
    uint32_t fUserFormat = 0;         // default user format of new database objects
    NeoNotifyProc fNotify = nullptr;  // captured by each database object when it is obtained
    void* fNotifyContext = nullptr;
    // The kit's diagnostics (a header word repaired at open, a user format
    // ignored there); read when a line is written. Null: lines go to stderr.
    NeoTraceProc fTrace = nullptr;
    void* fTraceContext = nullptr;
    static CNeoEnvironment FEnvironment;
};

struct NEOKIT_API CNeoRecyclable {
    // Recorded only: every record of an open database is resident.
    static void SetCacheSize(uint32_t maxBytes, uint32_t minBytes);
    static uint32_t GetCacheSize();
};

class NEOKIT_API CNeoRefCntBase {
public:
    CNeoRefCntBase() = default;
    CNeoRefCntBase(const CNeoRefCntBase&) = delete;
    CNeoRefCntBase& operator=(const CNeoRefCntBase&) = delete;
    virtual ~CNeoRefCntBase();
    void reference() noexcept { fUseCount.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object when the last reference goes.
    void unrefer() noexcept;
    int32_t getUseCount() const noexcept { return fUseCount.load(std::memory_order_relaxed); }

protected:
    // The first reference of an object no other thread has seen yet.
    void firstReference() noexcept { fUseCount.store(1, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> fUseCount{0};
};

// Intrusive reference to a kit object.
template <class T>
class TNeoSwizzler {
public:
    TNeoSwizzler() noexcept = default;
    TNeoSwizzler(T* p) noexcept : fPtr(p) {
        if (fPtr) fPtr->reference();
    }  // NOLINT: implicit by design
    TNeoSwizzler(const TNeoSwizzler& o) noexcept : TNeoSwizzler(o.fPtr) {}
    TNeoSwizzler(TNeoSwizzler&& o) noexcept : fPtr(o.fPtr) { o.fPtr = nullptr; }
    template <class U>
    TNeoSwizzler(const TNeoSwizzler<U>& o) noexcept : TNeoSwizzler(o.get()) {}
    ~TNeoSwizzler() { assign(nullptr); }
    TNeoSwizzler& operator=(const TNeoSwizzler& o) noexcept {
        assign(o.fPtr);
        return *this;
    }
    TNeoSwizzler& operator=(TNeoSwizzler&& o) noexcept {
        if (this != &o) {
            T* old = fPtr;
            fPtr = o.fPtr;
            o.fPtr = nullptr;
            if (old) old->unrefer();
        }
        return *this;
    }
    TNeoSwizzler& operator=(T* p) noexcept {
        assign(p);
        return *this;
    }
    void assign(T* p) noexcept {
        if (p == fPtr) return;
        if (p) p->reference();
        T* old = fPtr;
        fPtr = p;
        if (old) old->unrefer();
    }
    // Takes the object without adding a reference (it must hold one for us).
    void adopt(T* p) noexcept {
        T* old = fPtr;
        fPtr = p;
        if (old) old->unrefer();
    }
    T* get() const noexcept { return fPtr; }
    T* operator->() const noexcept { return fPtr; }
    T& operator*() const noexcept { return *fPtr; }
    explicit operator bool() const noexcept { return fPtr != nullptr; }
    bool operator==(const TNeoSwizzler& o) const noexcept { return fPtr == o.fPtr; }

private:
    T* fPtr = nullptr;
};

using CNeoSwizzler = TNeoSwizzler<CNeoPersist>;

// Narrow text of the kit (file names, class names). No length limit.
class NEOKIT_API CNeoString {
public:
    CNeoString() = default;
    CNeoString(const char* text);  // NOLINT: implicit by design
    CNeoString(const char* text, std::size_t len) : fText(text ? text : "", text ? len : 0) {}
    // out = its current text + `len` bytes of `text` (the second argument is unused).
    static void ConcatStrings(CNeoString& out, int32_t unused, const char* text, std::size_t len);
    const char* c_str() const noexcept { return fText.c_str(); }
    std::size_t length() const noexcept { return fText.size(); }
    const std::string& str() const noexcept { return fText; }
    void assign(const char* text, std::size_t len) { fText.assign(text, len); }

private:
    std::string fText;
};

struct NEOKIT_API CNeoUnicode {
    // 0 when the two texts of na and nb units are equal, else <0 or >0.
    static int32_t CompareStrings(const char16_t* a, std::size_t na, const char16_t* b,
                                  std::size_t nb);
};

// A and B joined; the result lives in a per-thread buffer until the next
// call on that thread (the caller does not free it). Sizes are in bytes.
NEOKIT_API const char16_t* NeoConcatUnicode(const char16_t* a, uint32_t aBytes, const char16_t* b,
                                            uint32_t bBytes, uint32_t& outBytes);
extern NEOKIT_API const char16_t kNeoEmptyUnicode[1];

// A byte string. A blob made with an owner is that record's own blob: its
// changes go through the record (snapshot, dirty mark, refusal when the
// record is detached).
class NEOKIT_API ENeoBlob {
public:
    explicit ENeoBlob(CNeoPersistBase* owner = nullptr, bool unused = false);
    ENeoBlob(const ENeoBlob& o);             // copies the bytes, not the owner
    ENeoBlob& operator=(const ENeoBlob& o);  // copies the bytes (through the owner)
    ~ENeoBlob();
    // Replaces the bytes by `len` bytes from `bytes` (zeroes when null).
    // Changes of an owned blob (createBlob, setBlob, freeBlob, assignment)
    // throw kNeoErrReadOnly when the owner is detached, and change nothing.
    void createBlob(const void* bytes, uint32_t len, bool unused = false);
    void setBlob(const void* bytes, uint32_t len) { createBlob(bytes, len); }
    // The bytes, or null when the blob is empty. Writing through the pointer
    // of an owned blob bypasses the snapshot: change it with createBlob.
    void* getBlob(void* unused1 = nullptr, void* unused2 = nullptr) {
        (void)unused1;
        (void)unused2;
        return fBytes.empty() ? nullptr : fBytes.data();
    }
    const void* data() const noexcept { return fBytes.empty() ? nullptr : fBytes.data(); }
    void freeBlob();
    uint32_t getLength() const noexcept { return static_cast<uint32_t>(fBytes.size()); }
    uint32_t getBlobSize() const noexcept { return getLength(); }
    CNeoPersistBase* getOwner() const noexcept { return fOwner; }

private:
    friend class CNeoPersistBase;
    friend struct NeoBlobAccess;
    std::vector<uint8_t> fBytes;
    CNeoPersistBase* fOwner = nullptr;
};

// A reference value: the target's id and, when it is stored, the record.
class NEOKIT_API CNeoIDSwizzler {
public:
    CNeoIDSwizzler() = default;
    explicit CNeoIDSwizzler(NeoID id) : fID(id) {}
    NeoID get() const noexcept { return fID; }
    void setID(NeoID id) {
        fID = id;
        fObject.assign(nullptr);
    }
    CNeoPersist* getObject() const noexcept { return fObject.get(); }
    // The record of the id in `db` (or in the database it was read from);
    // null when that record no longer exists.
    CNeoPersist* getIDSwizzlerObject(CNeoDatabase* db = nullptr);
    void clear();

private:
    friend class CNeoPersistBase;
    NeoID fID = 0;
    TNeoSwizzler<CNeoPersist> fObject;
    TNeoSwizzler<CNeoDatabase> fDB;  // kept alive: the swizzler may outlive the caller's reference
};

// ---- members and metaclasses ----------------------------------------------

class NEOKIT_API CNeoMember {
public:
    // A new member (owned by the list it is linked into).
    static CNeoMember* GetByDataType(uint16_t type, std::size_t offset, NeoTag tag,
                                     const char* name);
    CNeoMember(uint16_t type, NeoTag tag, const char* name);
    virtual ~CNeoMember();
    CNeoMember* getLast();
    void setNext(CNeoMember* next) { fNext = next; }
    CNeoMember* getNext() const noexcept { return fNext; }
    NeoTag getTag() const noexcept { return fTag; }
    const char* getName() const noexcept { return fName.c_str(); }
    uint16_t getType() const noexcept { return fType; }
    uint8_t getDataType() const noexcept { return static_cast<uint8_t>(fType >> 8); }
    uint32_t getStorage() const noexcept { return fStorage; }  // 1 = saved
    uint32_t getKind() const noexcept { return fKind; }        // 1 = never listed
    void setStorage(uint32_t s) { fStorage = s; }
    void setKind(uint32_t k) { fKind = k; }
    std::size_t getOffset() const noexcept { return fOffset; }
    virtual bool isFormatMember() const { return false; }
    // Reads the member of `record` into `buf` as getValue does.
    bool readValue(CNeoPersistBase* record, uint8_t dataType, void* buf) const;
    virtual CNeoMember* clone() const;

protected:
    NeoTag fTag;
    std::string fName;
    uint16_t fType;
    uint32_t fStorage = 1;
    uint32_t fKind = 0;
    std::size_t fOffset = 0;
    CNeoMember* fNext = nullptr;
};

// A member that carries a format version; no effect on storage.
class NEOKIT_API CNeoFormatMember : public CNeoMember {
public:
    CNeoFormatMember(uint16_t type, NeoTag tag, const char* name, uint32_t version = 0,
                     uint32_t qualifier = 0)
        : CNeoMember(type, tag, name), fFormatVersion(version), fQualifier(qualifier) {}
    bool isFormatMember() const override { return true; }
    CNeoMember* clone() const override;
    uint32_t fFormatVersion;
    uint32_t fQualifier;
};

// A member list: the first of a chain of members it owns.
class NEOKIT_API CNeoRecordMember {
public:
    explicit CNeoRecordMember(CNeoMember* first = nullptr) : fFirst(first) {}
    ~CNeoRecordMember();
    CNeoRecordMember(const CNeoRecordMember&) = delete;
    CNeoRecordMember& operator=(const CNeoRecordMember&) = delete;
    // A new list that owns `own`; the inherited members come from the
    // metaclass's super class when the chain is resolved, so `inherited` is
    // kept only as a fallback for a class without a registered super.
    static CNeoRecordMember* JoinMembers(CNeoMember* own, CNeoRecordMember* inherited);
    CNeoMember* getFirst() const noexcept { return fFirst; }
    CNeoRecordMember* getInherited() const noexcept { return fInherited; }

private:
    CNeoMember* fFirst = nullptr;
    CNeoRecordMember* fInherited = nullptr;
};

using NeoNewProc = void (*)(CNeoSwizzler& out);

// A record class. Constructing one registers it in the process-wide table
// (a later one for the same id replaces the entry); destroying it removes
// its entry. Inheritance is resolved lazily by super id, so modules need no
// particular load order.
class NEOKIT_API CNeoMetaClassBase : public CNeoRefCntBase {
public:
    CNeoMetaClassBase(NeoClassID id, NeoClassID superId, const char* name, CNeoRecordMember* own,
                      NeoNewProc newProc = nullptr, void* keyManager = nullptr,
                      CNeoDatabase* db = nullptr, bool unused = false);
    ~CNeoMetaClassBase() override;

    static CNeoMetaClassBase* FindByID(NeoClassID id);      // never notifies
    static CNeoMetaClassBase* GetMetaClass(NeoClassID id);  // notifies once when unknown
    static void Unregister(CNeoMetaClassBase* meta);        // only if it is still the entry
    static void SortMetaClasses();

    NeoClassID getID() const noexcept { return fID; }
    NeoClassID getSuperID() const noexcept { return fSuperID; }
    CNeoMetaClassBase* getSuper(int32_t unused = 0) const;
    // Member by tag over the full chain (inherited included); null if none.
    CNeoMember* getMember(NeoTag tag);
    // Full chain: inherited members first (root first), then own members.
    CNeoRecordMember* getMembers();
    CNeoRecordMember* getOwnMembers() const noexcept { return fOwn; }
    void setOwnMembers(CNeoRecordMember* own);  // takes ownership
    void setName(const char* name) { fName = name ? name : ""; }
    const char* getName() const noexcept { return fName.c_str(); }
    NeoNewProc getNewProc() const noexcept { return fNew; }
    // Whether this class is `base` or derives from it.
    bool isDerivedFrom(NeoClassID base);

private:
    bool resolve();
    NeoClassID fID;
    NeoClassID fSuperID;
    std::string fName;
    CNeoRecordMember* fOwn = nullptr;
    std::vector<CNeoRecordMember*> fRetired;
    NeoNewProc fNew;
    std::unique_ptr<CNeoRecordMember> fChain;
    std::vector<std::pair<NeoTag, CNeoMember*>> fByTag;
    uint64_t fChainGen = 0;
};
using CNeoMetaClass = CNeoMetaClassBase;

class NEOKIT_API CNeoMetaSwizzler : public TNeoSwizzler<CNeoMetaClassBase> {
public:
    using TNeoSwizzler<CNeoMetaClassBase>::operator=;
    void setObject2(CNeoMetaClassBase* meta) { assign(meta); }
};

// ---- records ----------------------------------------------------------------

class NEOKIT_API CNeoPersistBase : public CNeoRefCntBase {
public:
    // A new, unstored record of class `cls` (made by the class's factory when
    // it has one). False, and `out` empty, when the class is unknown.
    static bool GetByClassID(TNeoSwizzler<CNeoPersist>& out, NeoClassID cls,
                             CNeoDatabase* db = nullptr);
    // Attaches a member list to the metaclass of `cls` (and gives it back).
    static CNeoRecordMember* CreateMetadata(CNeoRecordMember* list, NeoClassID cls);
    static void* KeyManager;
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);

    explicit CNeoPersistBase(NeoClassID cls = 0);
    ~CNeoPersistBase() override;

    NeoID getID() const noexcept { return fID; }
    virtual NeoClassID getClassID() const { return fClassID; }
    uint16_t getFlags() const noexcept { return fFlags; }
    void setFlags(uint16_t flags);  // the temporary bit is left as it is
    void setTemporary(bool on);
    bool isTemporary() const noexcept { return (fFlags & kNeoFlagTemporary) != 0; }
    // Whether a commit wrote the record (false for one added since).
    bool isInFile() const noexcept { return fInFile; }
    CNeoMetaClassBase* getMetaClass(CNeoDatabase* db = nullptr);
    void getClassName(CNeoString& out) const;
    // The 16-bit member type from the class definition; 0 when none.
    uint16_t getTagDataType(NeoTag tag);

    // True exactly when the record holds the member under that data type.
    bool getValue(NeoTag tag, uint8_t dataType, void* buf);
    // True when taken: the class defines the member with that data type and
    // the record is not detached.
    bool setValue(NeoTag tag, uint8_t dataType, const void* buf);
    bool adopt(NeoTag tag, CNeoPersistBase* target);
    // Empties the reference; the member stays held.
    bool orphan(NeoTag tag, CNeoPersistBase* unused = nullptr, bool unused2 = false);
    // Drops the member's value, so the record no longer holds it (readers
    // fall back as for a member never written). True when the record is
    // writable and the tag is neither the id nor the own GUID.
    bool forget(NeoTag tag);
    // Whether the record held the member at the last commit (the state a
    // revert goes back to): false for a record no commit wrote.
    bool heldAtCommit(NeoTag tag);
    // Whether the record holds the member (any data type).
    bool holds(NeoTag tag);
    // Back to the committed state; false for a record without one.
    bool revert(CNeoDatabase* db = nullptr);
    void getAnother(TNeoSwizzler<CNeoPersist>& out, CNeoDatabase* db = nullptr);

    CNeoDatabase* getDatabase() const noexcept { return fDB; }
    bool isStored() const noexcept { return fState == kStored; }
    bool isDetached() const noexcept { return fState == kDetached; }
    // Synthetic, never-overlapping extents: (0xFFFFFFFF, 0) when not stored.
    uint32_t getFileMark() const;
    uint32_t getFileLength(uint32_t format = 0) const;
    // Tags held, ascending.
    std::vector<NeoTag> heldTags();

    struct Slot;
    struct Snapshot;
    struct Directory;

private:
    friend class CNeoDatabase;
    friend class ENeoBlob;
    friend class CNeoKeyBase;
    friend class CNeoIDSwizzler;
    friend struct NeoStore;
    friend struct NeoTestAccess;
    enum State : uint8_t { kUnstored, kStored, kDetached };
    void materialize();
    // The held value of a tag in either form: its type, bytes and length.
    bool peek(NeoTag tag, uint8_t& type, const uint8_t*& data, uint32_t& len);
    Slot* findSlot(NeoTag tag);
    Slot& makeSlot(NeoTag tag, uint8_t type);
    void aboutToChange();
    bool writable();
    bool memberAccepts(NeoTag tag, uint8_t dataType);
    void blobChanging(ENeoBlob* blob);
    void restore(const Snapshot& s);

    // What a point read touches comes first, in the object's first cache line
    // (the length first: it fills the gap after the reference count).
    // Values as loaded, read in place and decoded on the first change: with a
    // directory, the values alone (their tags and types are the directory's);
    // without one, the body as the file holds it.
    uint32_t fPackedLen = 0;
    uint8_t* fPacked = nullptr;
    Directory* fDirectory = nullptr;
    NeoID fID = 0;
    NeoClassID fClassID;
    uint16_t fFlags = 0;
    State fState = kUnstored;
    bool fInFile = false;        // the last commit wrote it
    bool fChanged = false;       // in the database's change set
    bool fListed = false;        // in the database's change list (at most once)
    bool fPackedInline = false;  // the body sits in the record's own allocation
    CNeoDatabase* fDB = nullptr;
    std::vector<Slot> fSlots;
    Snapshot* fSnap = nullptr;
    uint32_t fExtentStart = 0xFFFFFFFFu, fExtentLength = 0;  // test overrides when length != 0
};

class NEOKIT_API CNeoPersist : public CNeoPersistBase {
public:
    explicit CNeoPersist(NeoClassID cls = 0) : CNeoPersistBase(cls) {}
};

// ---- keys, selections, iterators --------------------------------------------

class NEOKIT_API CNeoKeyBase : public CNeoRefCntBase {
public:
    // An exact-match key: class 0x82000000 + (data-type byte << 16) on `tag`
    // with the value (4 or 8 or 16 bytes; an ENeoBlob* for 0x82B80000), or a
    // complex key (kNeoKeyAnd, kNeoKeyOr; no value). False for any other
    // key class.
    static bool GetByClassID(TNeoSwizzler<CNeoKeyBase>& out, uint32_t keyClass, NeoTag tag,
                             const void* value, int32_t compare = 2);
    uint32_t getKeyClass() const noexcept { return fKeyClass; }
    NeoTag getTag() const noexcept { return fTag; }
    uint8_t getDataType() const noexcept { return static_cast<uint8_t>(fKeyClass >> 16); }
    virtual bool isComplex() const { return false; }
    virtual bool matches(CNeoPersistBase* record) const;
    // A key usually lives for one lookup: freed blocks are kept per thread
    // for the next key, so a lookup does not go to the allocator.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    const uint8_t* valueData() const noexcept { return fValue.empty() ? fFixed : fValue.data(); }
    std::size_t valueSize() const noexcept { return fValue.empty() ? fFixedLen : fValue.size(); }

    uint32_t fFlags =
        kNeoKeyCaseSensitive;  // clear kNeoKeyCaseSensitive for case-insensitive strings

protected:
    CNeoKeyBase(uint32_t keyClass, NeoTag tag) : fKeyClass(keyClass), fTag(tag) {}
    uint32_t fKeyClass;
    NeoTag fTag;
    uint8_t fFixed[16] = {};
    uint32_t fFixedLen = 0;
    std::vector<uint8_t> fValue;  // string keys
};

class NEOKIT_API CNeoComplexKeyBase : public CNeoKeyBase {
public:
    bool isComplex() const override { return true; }
    bool isOr() const noexcept { return fKeyClass == kNeoKeyOr; }
    // Adds a term (position -1: at the end). No terms matches every record.
    void addTerm(CNeoKeyBase* key, int32_t position = -1);
    std::size_t getTermCount() const noexcept { return fTerms.size(); }
    CNeoKeyBase* getTerm(std::size_t i) const noexcept { return i < fTerms.size() ? fTerms[i].get() : nullptr; }
    bool matches(CNeoPersistBase* record) const override;

private:
    friend class CNeoKeyBase;
    friend struct NeoSelectEval;
    explicit CNeoComplexKeyBase(uint32_t keyClass) : CNeoKeyBase(keyClass, 0x00C00000) {}
    std::vector<TNeoSwizzler<CNeoKeyBase>> fTerms;
};

class NEOKIT_API CNeoSelect {
public:
    // Inline: most selects live for one point read.
    CNeoSelect(NeoClassID cls, bool deep, CNeoKeyBase* key = nullptr, void* order = nullptr)
        : fKey(key), fClassID(cls), fDeep(deep) {
        (void)order;
    }
    TNeoSwizzler<CNeoKeyBase> fKey;  // assignable after construction
    NeoClassID getClassID() const noexcept { return fClassID; }
    bool getDeep() const noexcept { return fDeep; }
    void setClassID(NeoClassID c) { fClassID = c; }
    void setDeep(bool d) { fDeep = d; }

private:
    NeoClassID fClassID;
    bool fDeep;
};

// Walks a snapshot of the matching ids (ascending) taken when it was made;
// ids no longer stored are stepped over.
class NEOKIT_API CNeoIterator : public CNeoRefCntBase {
public:
    bool currentObject(TNeoSwizzler<CNeoPersist>& out);
    // Moves to the next record and yields it.
    bool nextObject(TNeoSwizzler<CNeoPersist>& out);
    bool previousObject(TNeoSwizzler<CNeoPersist>& out);
    // False when fewer than n records were ahead (it then stands at the end).
    bool skip(int32_t n);
    // Records from the current position to the end.
    int32_t getCount() const;
    void reset();  // re-runs the selection
    TNeoSwizzler<CNeoIterator> copy() const;
    void removeCurrent();  // removes the current record; stands on the following one

private:
    friend class CNeoDatabaseBase;
    CNeoIterator(CNeoDatabase* db, const CNeoSelect& sel);
    CNeoIterator(const CNeoIterator& o);
    CNeoPersist* at(std::size_t i) const;
    bool settle();
    TNeoSwizzler<CNeoDatabase> fDB;
    CNeoSelect fSelect;
    std::vector<NeoID> fIDs;
    std::size_t fPos = 0;
};

// ---- free list and container location (structural check) --------------------

class NEOKIT_API CNeoFreeListNode {
public:
    std::size_t getCount() const noexcept { return fEntries.size(); }
    uint32_t getStart(std::size_t i) const { return fEntries.at(i).first; }
    uint32_t getLength(std::size_t i) const { return fEntries.at(i).second; }
    CNeoFreeListNode* getNext() const noexcept { return fNext.get(); }
    std::vector<std::pair<uint32_t, uint32_t>> fEntries;
    std::unique_ptr<CNeoFreeListNode> fNext;
};

class NEOKIT_API CNeoFreeList : public CNeoRefCntBase {
public:
    CNeoFreeListNode* getFirstNode() const noexcept { return fFirst.get(); }
    std::unique_ptr<CNeoFreeListNode> fFirst;
};

class NEOKIT_API CNeoPersistGate {
public:
    void unBusyObject() { fHeld.assign(nullptr); }
    TNeoSwizzler<CNeoFreeList> fHeld;
};

struct NEOKIT_API ENeoHead {
    static constexpr NeoClassID kFreeListClass = static_cast<NeoClassID>(0x81000095u);
    // The free list of `db`. Blocks are never reported, except when the
    // file fails SQLite's integrity check: then one block spans the whole
    // file, so that the structural check reports a collision. False when
    // there is no free list to walk.
    static bool getRoot(TNeoSwizzler<CNeoFreeList>& out, CNeoDatabase* db, bool create,
                        int32_t kind, CNeoPersistGate* gate);
};

class NEOKIT_API CNeoContainerLocation : public CNeoRefCntBase {
public:
    void setTargetDatabase(CNeoDatabase* db) { fTarget = db; }
    CNeoDatabase* getTargetDatabase() const noexcept { return fTarget; }

private:
    CNeoDatabase* fTarget = nullptr;
};

// ---- databases ---------------------------------------------------------------

class NEOKIT_API CNeoDatabaseBase : public CNeoRefCntBase {
public:
    // An unopened database object (kind 1). It captures the environment's
    // notification handler, context and default user format.
    static void GetDBByType(TNeoSwizzler<CNeoDatabase>& out, int32_t kind = 1, int32_t unused1 = 0,
                            int32_t unused2 = 0);
    // Set before create or open: the file then records this word. Without
    // it, open reads the word the file records (0 for a missing file). An
    // open that repairs bytes 0-3 after a crash ignores it (see the file
    // comment). On an open database it marks the database dirty; the next
    // commit records it.
    void setUserFormat(uint32_t format);
    uint32_t getUserFormat() const noexcept { return fUserFormat; }
    uint32_t getOutputFormat() const noexcept { return 1; }
    void setFileSpec(const CNeoString& spec) { fFileSpec = spec.str(); }
    const std::string& getFileSpec() const noexcept { return fFileSpec; }
    void registerMeta(CNeoMetaClassBase* meta);
    void sortMetaClasses() {}
    TNeoSwizzler<CNeoIterator> getIterator(const CNeoSelect& sel, bool unused1 = true,
                                           int32_t unused2 = -1, bool unused3 = true);
    TNeoSwizzler<CNeoIterator> getIterator(NeoClassID cls, bool deep, CNeoKeyBase* key, void* order,
                                           bool unused1 = true, int32_t unused2 = -1,
                                           bool unused3 = true);

protected:
    std::string fFileSpec;
    uint32_t fUserFormat = 0;
    bool fUserFormatSet = false;
    NeoNotifyProc fNotify = nullptr;
    void* fNotifyContext = nullptr;
};

struct NeoStore;

class NEOKIT_API CNeoDatabase : public CNeoDatabaseBase {
public:
    CNeoDatabase();
    ~CNeoDatabase() override;

    // Makes the file named by setFileSpec a database: a missing or
    // short file gets an empty database, a valid database is kept as it is,
    // a foreign file is refused (kNeoErrNotADatabase). On an open database
    // it prepares a save-as target: the next open of that name switches to
    // it and the next commit writes every record into it. 0, or
    // kNeoErrBadName (no usable name), kNeoErrBusy (a save-as target this
    // process has open), kNeoErrNotADatabase, kNeoErrLocked (another process
    // has the file), kNeoErrIO, kNeoErrDiskFull, kNeoErrNoMemory, or
    // kNeoErrBadFile (SQLite refused the new image).
    NeoError create();
    // Opens `name` (read and write). 0, or kNeoErrBadName, kNeoErrBusy (open
    // on another name that is not the save-as target), kNeoErrBadFile (a
    // damaged or foreign file; never rewritten), kNeoErrLocked (another
    // process has the file), kNeoErrIO, kNeoErrDiskFull (recording the user
    // format or repairing bytes 0-3), or kNeoErrNoMemory. A failed open
    // leaves a closed object closed, and a save-as open on its old file.
    NeoError open(const CNeoString& name, uint32_t access = 0xC0000000u, int32_t mode = 1);
    // Discards uncommitted work, detaches every record and, when no other
    // database object of the process has the file open, folds the journal
    // into the file, removes it and lets the file go. The object is closed
    // afterwards in every case and can be opened again. (Earlier kits
    // answered nothing; callers that ignore the answer work as before.)
    //   0: the file alone is complete (the journal was folded in and
    //      removed, or journaling was off), or another object of the process
    //      still has the file open (it is not let go yet), or the object was
    //      not open. Only then may the file be copied as "the closed file".
    //   kNeoErrIO, kNeoErrDiskFull, kNeoErrNoMemory: a write or sync of the
    //      fold, or the journal's removal, failed. The file alone may be
    //      incomplete; the journal is left in place and holds every
    //      committed change; the next open of the file recovers them.
    NeoError close(int32_t unused = 0);
    bool isOpen() const noexcept { return fOpen; }
    // Throws, on an open database with a file, kNeoErrIO, kNeoErrLocked,
    // kNeoErrDiskFull, kNeoErrNoMemory or kNeoErrBadFile when SQLite cannot
    // switch; the database may then still run in its previous mode.
    void setJournaling(bool on);
    bool getJournaling() const noexcept { return fJournaling; }
    // Makes every change since the last commit durable, in one transaction,
    // then brings bytes 0-3 to the user format. Its codes, and what a
    // failure leaves, are under "Rules and caveats" above.
    void commit(int32_t unused1 = 0, bool unused2 = true, int32_t unused3 = 0);
    // Makes only the given records durable, as commit() would (inside a
    // durable unit: with the unit): each must be stored here and changed
    // (others are skipped); their classes join the file's class table.
    // Every other change stays uncommitted, and a new user format waits for
    // commit(). Throws as commit() does; a failure leaves every record as it was.
    void commitRecords(CNeoPersist* const* records, std::size_t count);
    // Discards every change since the last commit (memory only).
    void revert(int32_t unused1 = 1, int32_t unused2 = 0);
    // Durable units: several commits made durable together.
    //   Between beginDurableUnit() and the matching endDurableUnit(), every
    //   commit() on this file (of any database object of the process that
    //   shares it) is resident and visible as ever, but is written into one
    //   image transaction that stays open, each commit in a savepoint of its
    //   own; nothing of it is durable yet. The outermost endDurableUnit()
    //   commits that transaction: one sync of the journal for the whole unit,
    //   then the header copy of the user format when it changed. A crash at
    //   any point before that commit leaves the file as before the unit; after
    //   it, as after the unit's last commit. Units nest; only the outermost
    //   end commits. A commit() that fails inside a unit undoes only itself
    //   (as outside one); the unit's earlier commits stand.
    //   endDurableUnit() answers 0, kNeoErrNotOpen, or the code of a failed
    //   unit commit (kNeoErrIO, kNeoErrDiskFull, kNeoErrNoMemory, ...): then
    //   nothing of the unit is in the file, the resident state stays as the
    //   unit's commits left it (committed), and each object that committed
    //   in it is dirty and writes all its records again, with the unit's
    //   removals, at its next commit. A failed rewrite of the header copy
    //   after the unit committed answers its code as commit() does (the
    //   records are durable). close() of the last object inside a unit ends
    //   it first. beginDurableUnit() throws kNeoErrNotOpen on a closed object.
    void beginDurableUnit();
    NeoError endDurableUnit();
    bool inDurableUnit() const noexcept;
    // The generation the image holds as last committed (see
    // NeoReadGeneration); 0 when closed, without a file yet, or for a file of
    // an earlier kit before its first commit.
    uint64_t getGeneration() const noexcept;
    // (2, x) marks the database changed.
    void setDirty(int32_t how = 2, int32_t unused = 0);
    bool isDirty() const;
    // The lowest-id record that matches. A key on the id, the own GUID or
    // any other member (alone, or as a term of an AND) goes through an
    // index: O(1) per candidate. Member indexes are built on the first such
    // lookup and kept current by every change; they see uncommitted work.
    bool findObject(TNeoSwizzler<CNeoPersist>& out, const CNeoSelect& sel, int32_t unused = -1);
    // The same answer as findObject with a select of class `cls` (`deep`:
    // subclasses too) and an exact id key, for a caller that holds the id:
    // no key object, no select. Counted and armed as findObject.
    bool findObject(TNeoSwizzler<CNeoPersist>& out, NeoID id, NeoClassID cls, bool deep);
    // The stored record of an id, or null.
    CNeoPersist* getObject(NeoID id) const;
    // Stores the record and gives it a fresh id. Throws kNeoErrNotOpen,
    // kNeoErrBadArgument (no record), kNeoErrBusy (stored in another
    // database object, or the ids are used up), kNeoErrReadOnly (a detached
    // record); the record is then left as it was.
    void addObject(CNeoPersistBase* record, bool unused1 = true, int32_t unused2 = 0);
    // Removes the record (final at commit); a record no longer stored is left alone.
    void removeObject(CNeoPersistBase* record, bool unused = true);
    // The file name (UTF-8 widened to UTF-16), zero-terminated; empty when none.
    void getFileName(char16_t* buf, std::size_t units = 256) const;
    const std::string& getPath() const noexcept { return fPath; }
    TNeoSwizzler<CNeoContainerLocation> getContainerLocation();
    std::size_t getRecordCount() const noexcept { return fCount; }
    NeoID getNextID() const noexcept { return fNextID; }
    // Whether the class derives from `base` by the metaclasses or the
    // class table the file records.
    bool isDerived(NeoClassID cls, NeoClassID base) const;
    // The class name the metaclass or the file's class table gives.
    std::string className(NeoClassID cls) const;
    // SQLite's integrity verdict ("ok" when sound).
    std::string integrityCheck();
    // Checking builds: aborts when an invariant of the resident model does
    // not hold (the kit runs it after open, commit, revert and close). Does
    // nothing in other builds.
    void checkInvariants() const;

private:
    friend class CNeoPersistBase;
    friend class CNeoIterator;
    friend class CNeoDatabaseBase;
    friend class CNeoIDSwizzler;
    friend struct NeoStore;
    friend struct ENeoHead;
    friend struct NeoTestAccess;
    friend struct NeoSelectEval;
    void indexPut(CNeoPersist* r);
    void indexDrop(NeoID id);
    void guidIndexChange(CNeoPersist* r, const GUID* oldGuid, const GUID* newGuid);
    void guidIndexBuild() const;
    struct MemberIndexes;
    static bool HeldHash(CNeoPersist* r, NeoTag tag, uint8_t type, uint64_t& out);
    // Files (add) or unfiles the record in the member indexes of `tag`
    // (null: all of them), by its current values.
    void memberIndexChange(CNeoPersist* r, const NeoTag* tag, bool add);
    // The index of (tag, type), built now when it is new.
    std::unordered_multimap<uint64_t, CNeoPersist*>& memberIndex(NeoTag tag, uint8_t type) const;
    void changed(CNeoPersist* r);
    // Counts and arms a commit, checks the object is open and creates the
    // file on the first commit. Throws a kit code.
    void prepareCommit();
    void unitCommitted() noexcept;
    void unitLost() noexcept;
    void detachAll();
    void discardWork();
    bool notifyNeedMeta(NeoClassID cls);
    template <class F>
    void forEach(F&& f) const;
    enum class Step { kOpen, kCommit, kRevert };
    void checkAfter(Step step) const;  // checkInvariants and what `step` leaves

    bool fOpen = false;
    bool fJournaling = false;
    bool fForcedDirty = false;
    bool fFormatDirty = false;
    bool fFullWrite = false;
    bool fRewrite = false;             // a durable unit did not commit: write every record again
    std::vector<NeoID> fUnitDeletes;   // rows this object deleted inside the open unit
    std::vector<NeoID> fRedoDeletes;   // deletes a unit that did not commit lost
    std::string fPath;
    std::string fSaveAsTarget;
    NeoID fNextID = 1;
    NeoID fFileNextID = 1;
    mutable NeoID fCheckedNextID = 1;  // fNextID at the last invariant check
    std::size_t fCount = 0;
    std::vector<std::unique_ptr<CNeoPersist*[]>> fPages;  // id -> stored record
    std::vector<TNeoSwizzler<CNeoPersist>> fChangedList;
    std::vector<TNeoSwizzler<CNeoPersist>> fRemoved;  // removed since the commit, were in the file
    std::vector<std::pair<NeoClassID, std::pair<NeoClassID, std::string>>> fFileClasses;
    std::vector<NeoClassID> fNotified;
    uint64_t fNotifiedGen = 0;

public:
    struct GuidIndex;

private:
    GuidIndex* fGuids;
    MemberIndexes* fMembers;
    std::shared_ptr<NeoStore> fStore;
    TNeoSwizzler<CNeoContainerLocation> fLocation;
};
