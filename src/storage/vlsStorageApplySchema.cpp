// The storage's side of the schema: metaclasses registered with the database
// when the kit meets a class it does not know, the dictionary records brought
// in line with the installed dictionaries, and the format members of
// upgraded dictionaries stamped before the database is opened.
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "vls/vlsCore.h"
#include "vlsNeoAccess.h"
#include "vlsNeoDictionary.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsString.h"
#include "vlsTraceFormat.h"

// The storage relies on the dictionary record class being registered with
// the kit; this reference keeps its object file (and so its registration)
// in every program that links the storage.
namespace {
[[gnu::used]] void (*const kDictionaryRecordFactory)(CNeoSwizzler&) = &CvlsNeoDictionary::New;
}  // namespace

int32_t CvlsNeoStorage::s_LoadingNeoClassID = 0;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

constexpr HRESULT kSchemaApplyFailed = static_cast<HRESULT>(0x8004030F);
constexpr char kApplyFailedText[] = "Fatal error: Caught DB exception applying schema changes";
constexpr char kSigApply[] = "CvlsNeoStorage::ApplySchemaChanges";
constexpr char kSigPatch[] = "HRESULT CvlsNeoStorage::PatchDataDictionaries(u32, const Vector<vlsStorageUpgrade>&)";
constexpr uint32_t kNoBound = 0xFFFFFFFFu;

std::string Narrow(const qo::zor::String& text) { return vlsNarrowText(text); }

std::string Narrow(const WCHAR* text) { return text ? Narrow(qo::zor::String(text)) : std::string(); }

std::string GuidText(const GUID& id) {
    WCHAR* wide = vlsGuidToString2(&id);
    if (!wide) throw std::bad_alloc();
    std::string text;
    try {
        text = Narrow(wide);
    } catch (...) {
        vlsFreeString(wide);
        throw;
    }
    vlsFreeString(wide);
    return text;
}

// The strings of a component record, freed on every way out.
struct ComponentStrings {
    vlsComponent2& record;
    ~ComponentStrings() { vlsFreeComponent2Strings(&record); }
};

// The dictionary record of `dictionary` in `database`, or false (traced).
bool FindDictionaryRecord(CNeoDatabase* database, const GUID& dictionary, TNeoSwizzler<CNeoPersist>& out) {
    // The GUID key is built as a query builds its GUID term.
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &dictionary, 2) || !key)
        throw static_cast<NeoError>(kNeoErrBadArgument);
    CNeoSelect selection(CvlsNeoDictionary::kClassID, false, key.get(), nullptr);
    if (database->findObject(out, selection, -1) && out) return true;
    if (vls_vlTracer::GetTraceMask() & 0x1)
        vlsTraceFormat(0x1, "CvlsNeoStorage::ApplySchemaChanges - no dictionary record for %s; skipped",
                    GuidText(dictionary).c_str());
    return false;
}

// Both recorded versions of an existing dictionary record set to `version`.
bool RewriteDictionaryRecord(CNeoDatabase* database, const vlsStorageUpgrade& change) {
    TNeoSwizzler<CNeoPersist> record;
    if (!FindDictionaryRecord(database, change.dictionary, record)) return false;
    const uint32_t version = change.newVersion;
    (void)record->setValue(CvlsNeoDictionary::kMembers[1].tag, kU32DataType, &version);
    (void)record->setValue(CvlsNeoDictionary::kMembers[2].tag, kU32DataType, &version);
    return true;
}

// Restores the class id being registered on every way out.
class LoadingClassScope {
public:
    LoadingClassScope(int32_t& slot, int32_t id) : m_slot(slot), m_previous(slot) { m_slot = id; }
    ~LoadingClassScope() { m_slot = m_previous; }
    LoadingClassScope(const LoadingClassScope&) = delete;
    LoadingClassScope& operator=(const LoadingClassScope&) = delete;

private:
    int32_t& m_slot;
    int32_t m_previous;
};

}  // namespace

// ---- metaclasses on demand -------------------------------------------------------

uint32_t CvlsNeoStorage::NeoNotifyHandler(uint32_t code, const CNeoDatabase* db, void* param, void* context) {
    DBGuardLock lock;
    if (code != kNeoNotifyNeedMeta) return 1;
    auto* storage = static_cast<CvlsNeoStorage*>(context);
    if (!storage || !param) return 0;
    const HRESULT hr = storage->LoadNeoMetaClass(const_cast<CNeoDatabase*>(db), *static_cast<const NeoClassID*>(param));
    return FAILED(hr) ? 0 : 1;
}

HRESULT CvlsNeoStorage::LoadNeoMetaClass(CNeoDatabase*, int32_t neoClassID) {
    DBGuardLock lock;
    CvlsNeoClassMap::ClassData* classData = nullptr;
    const HRESULT found = m_ClassMap.GetClassData(neoClassID, true, &classData);
    if (FAILED(found)) return found;
    CvlsNeoClassMap::DictionaryData* dictionary = classData->m_pDictionary;
    if (s_LoadingNeoClassID == neoClassID) {
        // The kit asks again for the class being registered: the module just
        // loaded does not define it.
        vlsTraceFormat(0x1,
                    "CvlsNeoStorage::LoadNeoMetaClass() - class ID %ld is missing from the global "
                    "CNeoMetaClassTable after loading \"%s\"",
                    static_cast<long>(neoClassID), dictionary ? Narrow(dictionary->m_Path).c_str() : "");
        return E_FAIL;
    }
    HRESULT result = found;
    if (dictionary) {
        for (size_t i = 0; i < dictionary->m_Classes.size(); ++i) {
            CNeoMetaClassBase* meta = nullptr;
            {
                LoadingClassScope scope(s_LoadingNeoClassID, neoClassID);
                // The notifying lookup: a class the module lacks brings the
                // kit back here, where the guard above ends it.
                meta = CNeoMetaClassBase::GetMetaClass(dictionary->m_Classes[i]->m_NeoClassID);
            }
            if (!meta) {
                result = E_FAIL;
                break;
            }
            if (m_Database) m_Database->registerMeta(meta);
        }
    }
    if (m_Database) m_Database->sortMetaClasses();
    return result;
}

// ---- dictionary records ----------------------------------------------------------------

HRESULT CvlsNeoStorage::ApplySchemaChanges(const qo::zor::Vector<SchemaInfo>& added, const qo::zor::Vector<SchemaInfo>&,
                                           const qo::zor::Vector<vlsStorageUpgrade>& upgraded,
                                           const qo::zor::Vector<vlsStorageUpgrade>& downgraded,
                                           CNeoDatabase* database) {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::ApplySchemaChanges", s_RunTimer, s_CS);
    try {
        if (m_bSecondaryStorage) return S_OK;
        if (!database) return E_POINTER;
        DBGuardLock lock;
        bool changed = false;
        for (const SchemaInfo& info : added) {
            TNeoSwizzler<CNeoPersist> record;
            if (!CNeoPersistBase::GetByClassID(record, CvlsNeoDictionary::kClassID, nullptr) || !record)
                vls_storage::Trace(0x1, "CvlsNeoStorage::ApplySchemaChanges - no dictionary record class; record left out");
            if (record && record->setValue(CvlsNeoDictionary::kMembers[0].tag, kGuidDataType, &info.dictionary) &&
                record->setValue(CvlsNeoDictionary::kMembers[1].tag, kU32DataType, &info.metaDataSchemaVersion) &&
                record->setValue(CvlsNeoDictionary::kMembers[2].tag, kU32DataType, &info.dataSchemaVersion)) {
                database->addObject(record.get(), true, 0);
                changed = true;
            }
        }
        for (const vlsStorageUpgrade& change : upgraded) {
            if (!RewriteDictionaryRecord(database, change)) continue;
            changed = true;
            CvlsNeoClassMap::DictionaryData* dictionary = nullptr;
            if (m_ClassMap.GetDictionaryData(change.dictionary, true, &dictionary) == S_OK && dictionary &&
                m_ClassMap.MapBuilt()) {
                for (CvlsNeoClassMap::ClassData* c : dictionary->m_Classes) c->m_bChanged = 1;
            }
        }
        for (const vlsStorageUpgrade& change : downgraded)
            if (RewriteDictionaryRecord(database, change)) changed = true;
        if (changed) {
            database->setDirty(2, 0);
            database->commit(0, true, 0);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigApply);
    } catch (...) {
        vls_storage::Trace(0x1, kApplyFailedText);
        RtLog_listLog(0, kSchemaApplyFailed, 0, kApplyFailedText, kSigApply);
        return kSchemaApplyFailed;
    }
}

// ---- format members of upgraded dictionaries ------------------------------------------------

HRESULT CvlsNeoStorage::PatchDataDictionaries(uint32_t newSchemaVersion,
                                              const qo::zor::Vector<vlsStorageUpgrade>& upgraded) {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::PatchDDs", s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(kSigPatch, [&] {
        HRESULT result = S_OK;
        for (size_t i = 0; i < upgraded.size() && SUCCEEDED(result); ++i) {
            const vlsStorageUpgrade& change = upgraded[i];
            vlsComponent2 component{};
            component.size = sizeof component;
            ComponentStrings strings{component};
            const HRESULT hr = m_pRegistrar ? m_pRegistrar->GetComponent(change.dictionary, &component) : E_FAIL;
            if (FAILED(hr)) {
                if (vls_vlTracer::GetTraceMask() & 0x1)
                    vlsTraceFormat(0x1, "CvlsNeoStorage::PatchDataDictionaries() - GetComponent(%s) failed, error 0x%08lX",
                                GuidText(change.dictionary).c_str(), static_cast<unsigned long>(static_cast<uint32_t>(hr)));
                result = hr;
                break;
            }
            if (vls_vlTracer::GetTraceMask() & 0x20)
                vlsTraceFormat(0x20,
                            "CvlsNeoStorage::PatchDataDictionaries() - patching dictionary \"%s\", version=%lu, "
                            "lastInstalledSchemaVersion=%ld",
                            Narrow(component.name).c_str(), static_cast<unsigned long>(newSchemaVersion),
                            static_cast<long>(static_cast<int32_t>(change.oldVersion)));
            result = PatchDataDictionary(newSchemaVersion, component);
        }
        return result;
    });
}

HRESULT CvlsNeoStorage::PatchDataDictionary(uint32_t newSchemaVersion, const vlsComponent2& component) {
    DBGuardLock lock;
    CvlsNeoClassMap::DictionaryData* dictionary = nullptr;
    const HRESULT found = m_ClassMap.GetDictionaryData(component.id, true, &dictionary);
    if (FAILED(found) || !dictionary) return FAILED(found) ? found : E_FAIL;
    const uint32_t bound = component.memberPatchBound;
    for (size_t i = 0; i < dictionary->m_Classes.size(); ++i) {
        const int32_t neoClassID = dictionary->m_Classes[i]->m_NeoClassID;
        CNeoMetaClassBase* meta = CNeoMetaClassBase::GetMetaClass(neoClassID);
        if (!meta) {
            if (vls_vlTracer::GetTraceMask() & 0x1) {
                const std::string line =
                    "CvlsNeoStorage::PatchDataDictionary() - failed to GetMetaClass for class ID " +
                    std::to_string(neoClassID);
                vls_storage::Trace(0x1, line.c_str());
            }
            continue;
        }
        // The class's own list: the kit rebuilds a resolved chain from the
        // own lists whenever its class table changes, so a stamp made on a
        // resolved chain could be lost. Inherited members of the same
        // dictionary are reached through the class that defines them.
        CNeoRecordMember* own = meta->getOwnMembers();
        for (CNeoMember* member = own ? own->getFirst() : nullptr; member; member = member->getNext()) {
            if (!member->isFormatMember()) continue;
            auto* format = static_cast<CNeoFormatMember*>(member);
            if (format->fQualifier != 0) continue;
            if (bound == kNoBound || format->fFormatVersion > bound) format->fFormatVersion = newSchemaVersion;
        }
    }
    return found;
}
