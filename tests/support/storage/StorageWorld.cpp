#include "support/storage/StorageWorld.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "support/FakeObject.h"
#include "vlsNeoAccess.h"
#include "vlsNeoInterimLookups.h"

namespace support {

StorageWorld::StorageWorld(bool journaling) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlsstorage-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) throw std::runtime_error("no temporary directory");
    m_dir = buf.data();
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
    MakeClassRecord(m_db.get(), kConfiguredClass);
    MakeClassRecord(m_db.get(), kBaseClass, true);
    m_db->commit();
    CvlsNeoStorageTesting::AttachDatabase(*m_storage, m_db.get());
}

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

template <class F>
bool WithFileCopy(const std::string& path, F&& f) {
    const std::string copy = path + ".read";
    std::error_code ec;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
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

bool StorageWorld::ReadI32FromFile(const std::string& path, uint32_t n, int32_t* value) {
    return WithFileCopy(path, [&](CNeoDatabase* db) {
        TNeoSwizzler<CNeoPersist> record;
        InterimFindObjectRecord(db, TestGuid(n), record);
        return record && record->getValue(tags::kI32, kNeoLongDataType, value);
    });
}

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
            values.push_back(static_cast<int64_t>(u));
        }
        return true;
    });
}

bool StorageWorld::ExistsInFile(const std::string& path, uint32_t n) {
    return WithFileCopy(path, [&](CNeoDatabase* db) {
        TNeoSwizzler<CNeoPersist> record;
        InterimFindObjectRecord(db, TestGuid(n), record);
        return static_cast<bool>(record);
    });
}

}  // namespace support
