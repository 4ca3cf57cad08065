/*
 * Drives one start's schema steps by hand and works out which dictionaries were added, removed,
 * upgraded or downgraded. Run chains the four steps and stops at the first failure; a test calling
 * them singly must keep that order, since Prepare fills the lists and newVersion that OpenAndApply
 * passes on. The steps share one storage, its class map and the startup options, and each holds
 * DBGuardLock while it works.
 */
#include "support/storage/SchemaStart.h"

#include <map>
#include <stdexcept>

#include "neo/NeoKitTest.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "vls/vlsCore.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"
#include "vlsStorageSchemaTesting.h"
#include "vlsStorageTesting.h"

namespace support {

namespace {

constexpr NeoClassID kDictionaryClass = 21;
constexpr NeoTag kIdentifierTag = 0xE0C10001;
constexpr NeoTag kMetaVersionTag = 0x58C00002;

TNeoSwizzler<CNeoDatabase> OpenDatabase(const std::string& path, const uint32_t* userFormat) {
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    db->setJournaling(true);
    if (userFormat) db->setUserFormat(*userFormat);
    if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) throw std::runtime_error("cannot open " + path);
    return db;
}

}  // namespace

SchemaStart::SchemaStart(const std::string& databasePath, bool creation)
    : m_path(databasePath), m_creation(creation), m_url(qo::zor::NarrowString(databasePath.c_str())) {
    m_options.size = sizeof m_options;
    m_options.flags = VLS_STARTUP_URL_VALID;
    // The options borrow m_url's buffer, so m_url must not change while they are in use.
    m_options.url = const_cast<WCHAR*>(m_url.c_str());
    HRESULT hr = E_FAIL;
    m_storage = new CvlsNeoStorage(hr);
    if (FAILED(hr)) throw std::runtime_error("storage not constructed");
    if (FAILED(vlsGetRegistrar(m_registrar.put())) || !m_registrar) throw std::runtime_error("no registrar");
    (void)m_storage->SetRegistrar(m_registrar.get());
}

SchemaStart::~SchemaStart() { Finish(); }

CvlsNeoClassMap& SchemaStart::map() { return CvlsNeoStorageSchemaTesting::ClassMap(*m_storage); }

std::string SchemaStart::LogPath() const { return qo::zor::osdep::ResolveSystemPath("/c/qo-rt/system/") + "vlsSchema.log"; }

HRESULT SchemaStart::Run() {
    HRESULT hr = Detect();
    if (SUCCEEDED(hr)) hr = Prepare();
    if (SUCCEEDED(hr)) hr = OpenAndApply();
    if (SUCCEEDED(hr)) hr = UpdateLast();
    return hr;
}

HRESULT SchemaStart::Detect() {
    DBGuardLock lock;
    HRESULT hr = map().InitializeAndCheckForSchemaChanges(&m_options);
    // A failed check ends an ordinary start, but a creation goes on to the change test below. A
    // failure to write the log ends both.
    if (FAILED(hr) && !m_creation) return hr;
    if (map().HasSchemaChanges()) {
        const HRESULT logged = map().LogSchemaChanges(qo::zor::String(qo::zor::NarrowString(LogPath().c_str())));
        if (FAILED(logged)) return logged;
    }
    return S_OK;
}

HRESULT SchemaStart::Prepare() {
    DBGuardLock lock;
    HRESULT hr = map().Reset();
    if (SUCCEEDED(hr)) hr = map().Initialize(m_url.c_str(), m_creation, false);
    if (SUCCEEDED(hr) && m_creation) hr = map().CallDowngradeRegistrar(&m_options);
    if (SUCCEEDED(hr)) hr = CollectLists();
    // This has to follow CollectLists, which sets newVersion and fills upgraded.
    if (SUCCEEDED(hr)) hr = m_storage->PatchDataDictionaries(newVersion, upgraded);
    return hr;
}

// Builds two maps from dictionary id to version, recorded and registered, and sorts their
// differences into the lists. With A=3, B=5 recorded and A=4, B=2, C=1 registered, A is upgraded
// from 3 to 4, B is downgraded from 5 to 2 and C is added. Equal versions enter no list.
HRESULT SchemaStart::CollectLists() {
    added.clear();
    removed.clear();
    upgraded.clear();
    downgraded.clear();
    std::map<GUID, uint32_t> recorded, registered;
    uint32_t current = 0;
    if (!m_creation) {
        TNeoSwizzler<CNeoDatabase> db = OpenDatabase(m_path, nullptr);
        current = db->getUserFormat();
        TNeoSwizzler<CNeoIterator> it = db->getIterator(CNeoSelect(kDictionaryClass, false));
        TNeoSwizzler<CNeoPersist> record;
        for (bool more = it->currentObject(record); more && record; more = it->nextObject(record)) {
            GUID id{};
            uint32_t version = 0;
            // A record lacking either value is skipped, so its dictionary counts as unrecorded
            // and, when registered, lands in added.
            if (record->getValue(kIdentifierTag, kGuidDataType, &id) &&
                record->getValue(kMetaVersionTag, kU32DataType, &version))
                recorded[id] = version;
        }
        // Closed here because OpenAndApply opens the same path again, this time with newVersion as
        // the user format.
        db->close(0);
    }
    qo::zor::ComPtr<IvlsEnumComponents> components;
    HRESULT hr = m_registrar->EnumComponents(vlsDictionaryComponent, components.put());
    if (FAILED(hr)) return hr;
    for (;;) {
        _vlsComponent2 c{};
        c.size = sizeof c;
        ULONG fetched = 0;
        if (components->Next(1, &c, &fetched) != S_OK) {
            vlsFreeComponent2Strings(&c);
            break;
        }
        // The id and version are copied out before the component's strings are freed.
        registered[c.id] = c.schemaVersion;
        vlsFreeComponent2Strings(&c);
    }
    // Starts at the database's user format and can only rise: a format of 5 with registered
    // versions 4 and 2 stays 5. In a creation it starts at 0, so the highest registered version
    // wins.
    newVersion = current;
    for (const auto& [id, version] : registered) {
        if (version > newVersion) newVersion = version;
        auto r = recorded.find(id);
        if (r == recorded.end()) added.push_back({id, version, version});
        else if (version > r->second) upgraded.push_back({id, r->second, version});
        else if (version < r->second) downgraded.push_back({id, r->second, version});
    }
    for (const auto& [id, version] : recorded)
        if (!registered.count(id)) removed.push_back({id, version, version});
    return S_OK;
}

HRESULT SchemaStart::OpenAndApply() {
    DBGuardLock lock;
    m_db = OpenDatabase(m_path, &newVersion);
    CvlsNeoStorageTesting::AttachDatabase(*m_storage, m_db.get());
    if (beforeApply) beforeApply();
    // Reset after the opening and the beforeApply hook, so that rows written by either do not
    // count in applyRowWrites.
    neokit_test::ResetCounters();
    applied = m_storage->ApplySchemaChanges(added, removed, upgraded, downgraded, m_db.get());
    applyRowWrites = neokit_test::RowWriteCount();
    return applied;
}

HRESULT SchemaStart::UpdateLast() {
    DBGuardLock lock;
    return map().UpdateLastFolder(&m_options);
}

// May run twice, from a test and again from the destructor, because both members are cleared and
// tested. The storage is detached and released before the database closes. Afterwards storage()
// and map() must not be used, as they dereference the cleared pointer.
void SchemaStart::Finish() {
    DBGuardLock lock;
    if (m_storage) {
        CvlsNeoStorageTesting::AttachDatabase(*m_storage, nullptr);
        m_storage->Release();
        m_storage = nullptr;
    }
    if (m_db && m_db->isOpen()) m_db->close(0);
    m_db.assign(nullptr);
}

}  // namespace support
