/*
 * Acts as the storage beneath the object model: outbound objects go into a set, attribute changes
 * into a real change list plus optional copies, and class lookups to the database. Failing comes
 * ahead of the real work of each scripted operation; it counts the call and can end it with a
 * chosen result. The add, remove and record calls first check that the caller holds g_DBGuard,
 * then take it themselves. m_mutex is taken inside that guard and covers the set and the copies,
 * so tests can read them without g_DBGuard.
 */
#include "support/objects/FakeNeoStorage.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "vls/vlsCore.h"
#include "vlsNeoAccess.h"
#include "vlsNeoInterimLookups.h"

namespace support {

namespace {

const GUID kStorageID = {0x5708A6E0, 0x0008, 0x4000, {0x80, 0x08, 0, 0, 0, 0, 0, 8}};

}  // namespace

FakeNeoStorage::FakeNeoStorage() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlsobjects-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) throw std::runtime_error("no temporary directory");
    m_dir = buf.data();
    DBGuardLock lock;
    CNeoDatabaseBase::GetDBByType(m_db, 1, 0, 0);
    m_db->setJournaling(false);
    const std::string path = m_dir + "/config3.vls";
    if (m_db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) throw std::runtime_error("database not opened");
    m_changes = new CvlsChangeList(8, kStorageID, u"vls");
    m_changes->AddRef();
    m_face = new FakeStorage;
}

FakeNeoStorage::~FakeNeoStorage() {
    {
        // The guard covers the release of the change list and the closing of the database. The
        // handle is emptied here, rather than by the member's destructor, so that this too happens
        // under the guard; the directory goes last, once the database is closed.
        DBGuardLock lock;
        m_changes->Release();
        m_face->Release();
        m_db->close(0);
        m_db.assign(nullptr);
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

// The names must stay in the order of enum Op, since the position found is the index into the
// counters: "RecordAttributeChange" is at 2, which is kRecord. An unknown name throws, so a
// misspelt operation cannot pass unnoticed.
int FakeNeoStorage::OpIndex(const std::string& op) {
    static const char* const names[kOpCount] = {"AddOutboundObject", "RemoveOutboundObject", "RecordAttributeChange",
                                                "InternalGetClass", "QueryInterface"};
    for (int i = 0; i < kOpCount; ++i)
        if (op == names[i]) return i;
    throw std::invalid_argument("no such operation: " + op);
}

void FakeNeoStorage::Fail(const std::string& op, HRESULT hr) {
    const int i = OpIndex(op);
    m_failure[i] = hr;
    m_failing[i] = true;
}

// Only the flags are reset; the call counts go on from where they were.
void FakeNeoStorage::ClearFailures() {
    for (auto& f : m_failing) f = false;
}

// Counts before it looks at the flag, so failed calls are included in Calls. hr is written only
// when the result is true. Scripting S_OK is possible too: the operation then reports success
// without doing anything.
bool FakeNeoStorage::Failing(Op op, HRESULT* hr) {
    ++m_calls[op];
    if (!m_failing[op].load(std::memory_order_relaxed)) return false;
    *hr = m_failure[op];
    return true;
}

// Has to run before the operation takes its own DBGuardLock; after that the guard would be held in
// any case and nothing would be counted.
void FakeNeoStorage::CheckLocked() {
    if (!g_DBGuard.heldByCaller()) ++m_unlocked;
}

std::set<CvlsNeoObject*> FakeNeoStorage::Outbound() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_outbound;
}

size_t FakeNeoStorage::Calls(const std::string& op) const { return m_calls[OpIndex(op)]; }

std::vector<std::unique_ptr<RecordedChange>> FakeNeoStorage::TakeChanges() {
    std::lock_guard<std::mutex> g(m_mutex);
    return std::move(m_recorded);
}

size_t FakeNeoStorage::ChangeCount() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_recorded.size();
}

HRESULT FakeNeoStorage::AddOutboundObject(CvlsNeoObject* object) {
    CheckLocked();
    DBGuardLock lock;
    HRESULT hr = S_OK;
    if (Failing(kAdd, &hr)) return hr;
    std::lock_guard<std::mutex> g(m_mutex);
    // Being a set, it holds an object once however often it is added, and removing one that is not
    // there still answers S_OK.
    m_outbound.insert(object);
    return S_OK;
}

HRESULT FakeNeoStorage::RemoveOutboundObject(CvlsNeoObject* object) {
    CheckLocked();
    DBGuardLock lock;
    HRESULT hr = S_OK;
    if (Failing(kRemove, &hr)) return hr;
    std::lock_guard<std::mutex> g(m_mutex);
    m_outbound.erase(object);
    return S_OK;
}

HRESULT FakeNeoStorage::RecordAttributeChange(IvlsObject* object, vlsAttributeID id, const vlsValue* oldValue,
                                              const vlsValue* newValue) {
    CheckLocked();
    DBGuardLock lock;
    HRESULT hr = S_OK;
    if (Failing(kRecord, &hr)) return hr;
    const vlsAttributeID external = vlsAttributeIDInternalToExternal(id);
    hr = m_changes->AppendModifyObject(object, external, oldValue, newValue, 0);
    // With copies switched off the change list has still received the entry; a failed append
    // leaves no copy.
    if (FAILED(hr) || !m_keepChanges) return hr;
    auto entry = std::make_unique<RecordedChange>();
    object->GetID(&entry->objectID);
    entry->id = external;
    // A null value pointer leaves the copy at its default. The copies are made before m_mutex is
    // taken, which keeps the locked part down to the push.
    if (oldValue) entry->oldValue.Assign(oldValue);
    if (newValue) entry->newValue.Assign(newValue);
    std::lock_guard<std::mutex> g(m_mutex);
    m_recorded.push_back(std::move(entry));
    return hr;
}

HRESULT FakeNeoStorage::InternalGetClass(const GUID& classID, CvlsNeoClass** cls) {
    HRESULT hr = S_OK;
    if (Failing(kGetClass, &hr)) {
        // Cleared so the caller does not go on with an old pointer after a scripted failure.
        if (cls) *cls = nullptr;
        return hr;
    }
    return InterimGetClass(*this, m_db.get(), classID, cls);
}

HRESULT FakeNeoStorage::QueryInterface(REFIID iid, void** out) {
    // Returns ahead of Failing, so a call with a null out is not counted.
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT hr = S_OK;
    if (Failing(kQuery, &hr)) return hr;
    // The interface comes from the FakeStorage, so the pointer handed out does not refer to this
    // object.
    if (iid == IID_IUnknown || iid == IID_IvlsStorage) return m_face->QueryInterface(iid, out);
    return E_NOINTERFACE;
}

}  // namespace support
