/*
 * Sets up databases for storage tests in two ways and reads back what reached the disk.
 * StorageWorld opens a kit database in its own temporary directory, makes two class records by
 * hand and attaches it to a storage. DatabaseWorld instead writes registrar settings and
 * dictionaries, hands the registrar to new storages and lets them create the database. The file
 * readers work on a copy, so the original may still be open. Both worlds change process-wide
 * state, which their destructors put back or clear.
 */
#include "support/storage/StorageWorld.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/FakeObject.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsRegistrar.h"
#include "vlsNeoAccess.h"
#include "vlsNeoInterimLookups.h"

namespace support {

StorageWorld::StorageWorld(bool journaling) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlsstorage-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) throw std::runtime_error("no temporary directory");
    m_dir = buf.data();
    // The flag is kept apart from the value because a variable that was unset must be unset again,
    // while an empty one must come back empty.
    if (const char* old = ::getenv("VLS_ROOT")) {
        m_hadRoot = true;
        m_oldRoot = old;
    }
    ::setenv("VLS_ROOT", m_dir.c_str(), 1);
    m_path = m_dir + "/config3.vls";
    HRESULT hr = E_FAIL;
    m_storage = new CvlsNeoStorage(hr);
    if (FAILED(hr)) throw std::runtime_error("storage not constructed");
    DBGuardLock lock;
    CNeoDatabaseBase::GetDBByType(m_db, 1, 0, 0);
    m_db->setJournaling(journaling);
    if (m_db->open(CNeoString(m_path.c_str()), 0xC0000000u, 1) != 0) throw std::runtime_error("database not opened");
    TNeoSwizzler<CNeoPersist> root = MakeClassRecord(m_db.get(), kConfiguredClass);
    TNeoSwizzler<CNeoPersist> base = MakeClassRecord(m_db.get(), kBaseClass, true);
    m_db->commit();
    CvlsNeoStorageTesting::AttachDatabase(*m_storage, m_db.get());
    // The storage's class map knows the two classes whose records are made here.
    static const vlsDictionaryClassEntry kRootEntry = {&kConfiguredClassGuid, kConfiguredClass, nullptr, nullptr,
                                                       nullptr};
    // Points to kRootEntry just as the class record entered below names kConfiguredClass, where
    // the root has null and 0. Both entries are static, so their addresses stay valid after this
    // world is gone.
    static const vlsDictionaryClassEntry kBaseEntry = {&kBaseClassGuid, kBaseClass, &kRootEntry, nullptr, nullptr};
    if (FAILED(CvlsNeoStorageTesting::EnterClassRecord(*m_storage, kConfiguredClassGuid, kConfiguredClass, 0,
                                                       root->getID(), &kRootEntry)) ||
        FAILED(CvlsNeoStorageTesting::EnterClassRecord(*m_storage, kBaseClassGuid, kBaseClass, kConfiguredClass,
                                                       base->getID(), &kBaseEntry)))
        throw std::runtime_error("class map not filled");
}

// The storage goes first, then the database is closed, and only then is its directory deleted. The
// error code overload keeps a failed deletion from throwing out of the destructor.
StorageWorld::~StorageWorld() {
    if (m_storage) m_storage->Release();
    {
        DBGuardLock lock;
        if (m_db && m_db->isOpen()) m_db->close(0);
        m_db.assign(nullptr);
    }
    if (m_hadRoot)
        ::setenv("VLS_ROOT", m_oldRoot.c_str(), 1);
    else
        ::unsetenv("VLS_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

// The record is committed before it is wrapped, so the file readers can find it by the same n.
// Wrap takes DBGuardLock again on this thread, so the guard must allow nested locking.
Ref<CvlsNeoObject> StorageWorld::MakeObject(uint32_t n) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record = MakeObjectRecord(m_db.get(), kBaseClass, TestGuid(n), kBaseClassGuid);
    m_db->commit();
    return Wrap(record);
}

Ref<CvlsNeoObject> StorageWorld::Wrap(const TNeoSwizzler<CNeoPersist>& record) {
    DBGuardLock lock;
    Ref<CvlsNeoObject> w;
    *w.out() = new CvlsNeoObject(*m_storage, record);
    return w;
}

void StorageWorld::CommitNow() {
    DBGuardLock lock;
    m_db->commit();
}

namespace {

// Runs f on an opened copy of the database and deletes the copy afterwards. False means that f
// said so, or that the copying or opening failed. The copy's name is derived from path alone, so
// two reads of one path must not overlap. f runs under DBGuardLock, and the database it gets is
// closed as soon as it returns.
template <class F>
bool WithFileCopy(const std::string& path, F&& f) {
    const std::string copy = path + ".read";
    std::error_code ec;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    // The journal comes along so that commits held only there are part of the copy. The error is
    // not looked at, since a database may have no journal.
    std::filesystem::copy_file(path + ".jnl", copy + ".jnl", std::filesystem::copy_options::overwrite_existing, ec);
    bool result = false;
    {
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        if (db->open(CNeoString(copy.c_str()), 0xC0000000u, 1) == 0) {
            result = f(db.get());
            db->close(0);
        }
    }
    std::filesystem::remove(copy, ec);
    std::filesystem::remove(copy + ".jnl", ec);
    return result;
}

}  // namespace

// False covers an unreadable file, a missing object and a missing value alike; without a record,
// value is not written.
bool StorageWorld::ReadI32FromFile(const std::string& path, uint32_t n, int32_t* value) {
    return WithFileCopy(path, [&](CNeoDatabase* db) {
        TNeoSwizzler<CNeoPersist> record;
        InterimFindObjectRecord(db, TestGuid(n), record);
        return record && record->getValue(tags::kI32, kNeoLongDataType, value);
    });
}

// Appends two numbers for each object, kI32 and then kU32: first 5 and count 2 give the pairs of
// objects 5 and 6, four entries in all. The first missing object ends the read with false, and the
// pairs gathered before it stay in values.
bool StorageWorld::ReadValuesFromFile(const std::string& path, uint32_t first, uint32_t count,
                                      std::vector<int64_t>& values) {
    values.clear();
    return WithFileCopy(path, [&](CNeoDatabase* db) {
        for (uint32_t n = first; n < first + count; ++n) {
            TNeoSwizzler<CNeoPersist> record;
            InterimFindObjectRecord(db, TestGuid(n), record);
            if (!record) return false;
            int32_t i = -1;
            uint32_t u = 0xFFFFFFFFu;
            record->getValue(tags::kI32, kNeoLongDataType, &i);
            record->getValue(tags::kU32, kNeoULongDataType, &u);
            values.push_back(i);
            // Widened to 64 bits so that signed and unsigned values share one vector unchanged:
            // 0xFFFFFFFF stays 4294967295 and does not turn into -1.
            values.push_back(static_cast<int64_t>(u));
        }
        return true;
    });
}

bool StorageWorld::ReadFileCopy(const std::string& path, const std::function<bool(CNeoDatabase*)>& read) {
    return WithFileCopy(path, read);
}

// False also when the file could not be copied or opened, so a test for absence should know that
// the file is readable.
bool StorageWorld::ExistsInFile(const std::string& path, uint32_t n) {
    return WithFileCopy(path, [&](CNeoDatabase* db) {
        TNeoSwizzler<CNeoPersist> record;
        InterimFindObjectRecord(db, TestGuid(n), record);
        return static_cast<bool>(record);
    });
}

// ---- DatabaseWorld ------------------------------------------------------------------

void DatabaseWorld::Releaser::operator()(CvlsNeoStorage* s) const {
    // The entry points destroy a storage they have not handed out directly.
    delete s;
}

DatabaseWorld::DatabaseWorld() = default;

// The world's own registrar reference is dropped before the stores behind it are forgotten.
DatabaseWorld::~DatabaseWorld() {
    m_registrar = qo::zor::ComPtr<IvlsRegistrar>();
    vlscore_test::ForgetRegistrarStores();
}

void DatabaseWorld::AddDictionary(const GUID& id, const std::string& fixture, uint32_t version) {
    m_system.AddDictionary(id, fixture, version);
}

// Rebuilds the server settings from scratch, so entries put there directly are lost. The registrar
// is fetched anew afterwards; storages made earlier were given the previous one, so call this
// before NewStorage.
void DatabaseWorld::Write() {
    auto& s = m_system.registrar.serverSettings;
    s.clear();
    s.emplace_back("Journaling", std::to_string(settings.journaling));
    s.emplace_back("ValidateIntegrity", std::to_string(settings.validateIntegrity));
    s.emplace_back("CheckpointLimit", std::to_string(settings.checkpointLimit));
    s.emplace_back("CheckpointsEnabled", std::to_string(settings.checkpointsEnabled));
    // SetRegistrar answers the cache-size query's result: give it one.
    if (!m_system.registrar.cacheMemory) m_system.registrar.cacheMemory = 546u * 61440u;
    m_system.WriteRegistrar();
    m_registrar = m_system.Registrar();
}

// The result is written straight into the caller's hr when there is one. On failure the storage is
// destroyed by StoragePtr's deleter and null comes back. If Write has not run, the registrar is
// fetched here at first use.
DatabaseWorld::StoragePtr DatabaseWorld::NewStorage(HRESULT* hr) {
    HRESULT local = E_FAIL;
    HRESULT& result = hr ? *hr : local;
    StoragePtr storage(new CvlsNeoStorage(result));
    if (FAILED(result)) return nullptr;
    if (!m_registrar) m_registrar = m_system.Registrar();
    result = storage->SetRegistrar(m_registrar.get());
    if (FAILED(result)) return nullptr;
    return storage;
}

HRESULT DatabaseWorld::Create(CvlsNeoStorage& storage, const std::u16string* url) {
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_URL_VALID;
    // A null url leaves the field null while the flag still marks it as valid, which lets a test
    // start without a URL. Otherwise the options only borrow the string, which must last until
    // Create returns.
    options.url = url ? const_cast<WCHAR*>(url->c_str()) : nullptr;
    return storage.Create(&options);
}

HRESULT DatabaseWorld::CreateAt(CvlsNeoStorage& storage, const std::string& path) {
    const std::u16string url = Wide(path);
    return Create(storage, &url);
}

std::u16string DatabaseWorld::DatabasePathW() const { return Wide(DatabasePath()); }

std::u16string DatabaseWorld::Wide(const std::string& text) {
    // Test paths are ASCII.
    return std::u16string(text.begin(), text.end());
}

std::optional<uint32_t> DatabaseWorld::ReadVersionWord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return std::nullopt;
    // Puts the bytes together as little-endian whatever the host's order: 04 03 02 01 gives
    // 0x01020304. The casts come before the shifts because a byte of 0x80 or more, promoted to
    // int, would reach the sign bit when shifted by 24.
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

bool DatabaseWorld::DBGuardFree() {
    bool free = false;
    // Tried from another thread, because the guard can be taken again by the thread that holds it,
    // which would make it look free. The join comes before free is read.
    std::thread([&] {
        if (g_DBGuard.mutex().tryAcquire()) {
            free = true;
            g_DBGuard.release();
        }
    }).join();
    return free;
}

bool DatabaseWorld::FileUnlocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    // A flock lock belongs to the open file description, so this new one conflicts even with a
    // lock held by the same process. LOCK_NB makes it answer at once, and closing the descriptor
    // gives up a lock gained here. A file that cannot be opened counts as unlocked.
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

bool DatabaseWorld::Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// ---- dictionary records ---------------------------------------------------------------

TNeoSwizzler<CNeoPersist> AddDictionaryRecord(CNeoDatabase* db, std::optional<GUID> id,
                                              std::optional<uint32_t> metaVersion,
                                              std::optional<uint32_t> dataVersion) {
    // An empty optional leaves its value out, so a test can make an incomplete record. Nothing is
    // committed here; that is left to the caller.
    DBGuardLock lock;
    // Made without the class's factory, which would give it all three values.
    TNeoSwizzler<CNeoPersist> record(new CNeoPersist(kDictionaryClassID));
    if (id && !record->setValue(0xE0C10001, kNeoGuidDataType, &*id)) throw std::runtime_error("no Identifier");
    if (metaVersion && !record->setValue(0x58C00002, kNeoULongDataType, &*metaVersion))
        throw std::runtime_error("no MetaDataSchemaVersion");
    if (dataVersion && !record->setValue(0x58C00003, kNeoULongDataType, &*dataVersion))
        throw std::runtime_error("no DataSchemaVersion");
    db->addObject(record.get());
    return record;
}

}  // namespace support
