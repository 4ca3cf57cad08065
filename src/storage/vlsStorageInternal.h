// Shared by the storage's source files only.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>

#include "qo/zor/AbsTime.h"
#include "vls/vlsCore.h"

class CNeoDatabase;
class CNeoPersist;

struct IvlsQuery;
class CvlsNeoQuery;

namespace vls_storage {

// Fault-injection points. Points with a known line keep it; the others take
// lines of our own, one block of 100 per part of the storage:
//   6000-6099 this core (members, surface, bracket, commit, observers,
//             bookkeeping), 6100 creation, 6500 queries (6510 on: object
//             lookup and creation), 6600 start-up, 6700 applying changes,
//             6800 classes, 6900 opening, 7000 downgrade.
inline constexpr char kPtCtorChangeList[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6000";
inline constexpr char kPtCtorInitiatedEvent[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6001";
inline constexpr char kPtCtorCompletedEvent[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6002";
inline constexpr char kPtCommitFreshList[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6003";
inline constexpr char kPtCommitChangesFreshList[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6004";
inline constexpr char kPtObserverManager[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6005";
inline constexpr char kPtEnsureSetArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6006";
inline constexpr char kPtRemoveArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6007";
inline constexpr char kPtInternalGetObject[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6008";
inline constexpr char kPtAddOutbound[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6009";
inline constexpr char kPtEnsureSetRef[] = "TestHook\"./source/Servers/In/Neo/vlsStorage\"6010";
inline constexpr char kPtRemoveVisit[] = "TestHook\"./source/Servers/In/Neo/vlsStorage\"6011";

inline constexpr char kSigCtor[] = "CvlsNeoStorage::CvlsNeoStorage(HRESULT&)";
inline constexpr char kSigCommit[] = "virtual HRESULT CvlsNeoStorage::Commit(u32, IvlsError**)";
inline constexpr char kSigCommitChanges[] =
    "virtual HRESULT CvlsNeoStorage::CommitChanges(IvlsChangeList*, IvlsChangeList**)";
inline constexpr char kSigAddObserver[] = "virtual HRESULT CvlsNeoStorage::AddObserver(u32, GUID, IvlsStorageObserver*)";
inline constexpr char kSigAddNotifier[] = "virtual HRESULT CvlsNeoStorage::AddNotifier(IvlsChangeListNotifier*)";
inline constexpr char kSigAddOutbound[] = "HRESULT CvlsNeoStorage::AddOutboundObject(CvlsNeoObject*)";
inline constexpr char kSigEnsureSet[] =
    "HRESULT CvlsNeoStorage::AddObjRefsToEnsureSet(TNeoSwizzler<CNeoPersist>&, std::set<long>&)";
inline constexpr char kSigRemove[] = "HRESULT CvlsNeoStorage::RecursivelyRemoveObject(CNeoPersist*, std::set<long>&)";
inline constexpr char kSigInternalGetObject[] = "HRESULT CvlsNeoStorage::InternalGetObject(long, CvlsNeoObject**)";

// Object lookup, creation and direct removal (lines 6510-6599; 6500 is the
// object query's).
inline constexpr char kPtGetObjectByGuid[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6510";
inline constexpr char kPtGetObjectNoTemporary[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6511";
inline constexpr char kPtGetObjectOfClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6512";
inline constexpr char kPtCreateWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6513";
inline constexpr char kPtCreateTranslation[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6514";
inline constexpr char kPtRemoveParked[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6515";

inline constexpr char kSigGetObjectByGuid[] = "HRESULT CvlsNeoStorage::InternalGetObject(vlsID, CvlsNeoObject**)";
inline constexpr char kSigGetObjectNoTemporary[] =
    "HRESULT CvlsNeoStorage::InternalGetObjectNoTemporaryChecking(vlsID, CvlsNeoObject**)";
inline constexpr char kSigGetObjectOfClass[] =
    "HRESULT CvlsNeoStorage::InternalGetObject(vlsID, vlsID, CvlsNeoObject**)";
inline constexpr char kSigCreateInstance[] =
    "HRESULT CvlsNeoStorage::InternalCreateInstanceWithGUID(vlsID, const vlsID*, const i32*, bool, CvlsNeoObject**)";
inline constexpr char kSigRemoveObject[] = "virtual HRESULT CvlsNeoStorage::RemoveObject(IvlsObject*)";

// Creation, schema versions and dictionary dependencies.
inline constexpr char kPtActiveSchemaAppend[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6100";
inline constexpr char kPtRegisteredSchemaAppend[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6101";
inline constexpr char kPtSchemaChangeAppend[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6102";
inline constexpr char kPtDependencyAppend[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6103";
inline constexpr char kPtDependencyEnum[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6104";
inline constexpr char kPtUpgradeInfo[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6105";
inline constexpr char kPtCreatePath[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6106";

inline constexpr char kSigCollectActive[] =
    "HRESULT CvlsNeoStorage::CollectActiveSchemas(CNeoDatabase*, qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&)";
inline constexpr char kSigCollectRegistered[] =
    "HRESULT CvlsNeoStorage::CollectRegisteredSchemas(IvlsRegistrar*, qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&)";
inline constexpr char kSigCollectChanges[] =
    "HRESULT CvlsNeoStorage::CollectSchemaChanges(const qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&, "
    "const qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&, u32, qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&, "
    "qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&, qo::zor::Vector<_vlsStorageUpgrade>&, "
    "qo::zor::Vector<_vlsStorageUpgrade>&, u32&)";
inline constexpr char kSigCollectCompat[] =
    "HRESULT CvlsNeoStorage::CollectUpgradedCompatabilityDictionaries(qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&)";
inline constexpr char kSigSetUpgradeInformation[] =
    "virtual HRESULT CvlsNeoStorage::SetUpgradeInformation(u32, _vlsStorageUpgrade*)";
inline constexpr char kSigEnumDependencies[] =
    "virtual HRESULT CvlsNeoStorage::EnumDependencies(IvlsEnumDictionaryDependency**)";
inline constexpr char kSigUpdateSchemaVersions[] =
    "HRESULT CvlsNeoStorage::UpdateSchemaVersions(const vlsStartupOptions*, u32&, "
    "qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&, qo::zor::Vector<CvlsNeoStorage::SchemaInfo>&, "
    "qo::zor::Vector<_vlsStorageUpgrade>&, qo::zor::Vector<_vlsStorageUpgrade>&)";
inline constexpr char kSigCreate[] = "HRESULT CvlsNeoStorage::Create(const vlsStartupOptions*)";
inline constexpr HRESULT kStartupFailure = static_cast<HRESULT>(0x8004030F);

// Class records, class lookup and enumeration (vlsStorageClasses.cpp).
inline constexpr char kPtClassWrapperByGuid[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6800";
inline constexpr char kPtClassWrapperByID[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6801";
inline constexpr char kPtEnumClassesQuery[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6802";
inline constexpr char kPtEnumClassesEnumerator[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6803";
inline constexpr char kPtGetClassesEnumerator[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6804";
inline constexpr char kPtEnsuredQueryInsert[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6805";
inline constexpr char kPtChangedClassInsert[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6806";
inline constexpr char kPtChangedRecordInsert[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6807";

inline constexpr char kSigInternalGetClassByGuid[] = "HRESULT CvlsNeoStorage::InternalGetClass(vlsID, CvlsNeoClass**)";
inline constexpr char kSigInternalGetClassByID[] = "HRESULT CvlsNeoStorage::InternalGetClass(long, CvlsNeoClass**)";
inline constexpr char kSigInternalEnumClasses[] =
    "HRESULT CvlsNeoStorage::InternalEnumClasses(CvlsNeoQuery*, CvlsNeoEnumID**)";
inline constexpr char kSigGetClasses[] = "virtual HRESULT CvlsNeoStorage::GetClasses(GUID, IvlsEnumID**)";
inline constexpr char kSigEnsureQuery[] = "HRESULT CvlsNeoStorage::EnsureNeoClassesForQuery(i32, bool, CvlsNeoQuery*)";
inline constexpr char kSigGetAllChangedClasses[] =
    "HRESULT CvlsNeoStorage::GetAllChangedClasses(std::set<CvlsNeoClassMap::ClassData*>&, std::set<long>&)";
inline constexpr char kSigCreateClassRecords[] =
    "HRESULT CvlsNeoStorage::CreateClassRecords(const std::set<CvlsNeoClassMap::ClassData*>&)";
inline constexpr char kSigRemoveWithReferences[] = "HRESULT CvlsNeoStorage::RemoveRecordsWithReferences(std::set<long>&)";
// The storage's own query behind `query` (one reference), null for none;
// false for a query of another implementation.
bool OwnQuery(IvlsQuery* query, CvlsNeoQuery** own);

// Applying change lists (fault-point lines 6700-6799).
inline constexpr char kPtAddObjectWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6700";
inline constexpr char kPtRemoveObjectWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6701";
inline constexpr char kPtModifyObjectWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6702";
inline constexpr char kPtAddChildParentWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6703";
inline constexpr char kPtAddChildPointerArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6704";
inline constexpr char kPtRefArraysStoredIDs[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6705";
inline constexpr char kPtRefArraysNewIDs[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6706";
inline constexpr char kSigDoAddObject[] = "virtual HRESULT CvlsNeoStorage::DoAddObjectChange(vlsID, vlsID, BOOL, IvlsObject**)";
inline constexpr char kSigDoRemoveObject[] = "virtual HRESULT CvlsNeoStorage::DoRemoveObjectChange(vlsID, vlsID, IvlsObject**)";
inline constexpr char kSigDoModifyObject[] =
    "virtual HRESULT CvlsNeoStorage::DoModifyObjectChange(vlsID, vlsID, u32, const u32*, const vlsValue*, vlsValue*, "
    "u32*, IvlsObject**)";
inline constexpr char kSigDoAddChild[] =
    "HRESULT CvlsNeoStorage::DoAddChildObjectChange(vlsID, vlsID, u32, const vlsChildPathEntry*, IvlsObject**)";
inline constexpr char kSigOptimizeSetRefArrays[] =
    "HRESULT CvlsNeoStorage::OptimizeSetRefArrays(CvlsNeoObject*, u32, vlsValue*, vlsValue*, u32, long*, long*)";
inline constexpr HRESULT kForeignWrapper = static_cast<HRESULT>(0x8004030C);

// Kit error code thrown while adding, removing or committing records.
inline constexpr HRESULT kDiskOrKitError = static_cast<HRESULT>(0x80040329);
inline constexpr HRESULT kNoSuchRecord = static_cast<HRESULT>(0x80040303);
inline constexpr HRESULT kClassUnknown = static_cast<HRESULT>(0x80040301);

// Opening an existing database and its structural check (lines 6900-6999).
inline constexpr char kPtIntegrityRecord[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6900";
inline constexpr char kPtIntegrityFreeBlock[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6901";
inline constexpr char kPtOpenPaths[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6902";
inline constexpr char kPtOpenSchemaLists[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6903";
inline constexpr char kPtOpenUpgradeCopy[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6904";
inline constexpr char kSigOpen2[] = "HRESULT CvlsNeoStorage::Open2(const vlsStartupOptions*, BOOL)";

// One plain trace line (category ' ') when the mask has `mask`.
void Trace(uint32_t mask, const char* text);
// Whether the mask has `mask`: a line that costs something to build is built
// only then.
bool Tracing(uint32_t mask);

// ---- storage files, backup and restore (fault-point lines 6200-6299) ----
// What the free-space test reads of a volume: the blocks available to the
// caller and the block size, as statvfs gives them (f_bavail, f_frsize).
struct VolumeSpace {
    uint64_t blocksAvailable = 0;
    uint64_t blockSize = 0;
};
// Answers 0 and fills `out`, or answers the errno of a failed read. Tests
// replace the statvfs reader with one of their own; an empty function
// restores it.
using FreeSpaceProvider = std::function<int(const char* volume, VolumeSpace& out)>;
void SetFreeSpaceProvider(FreeSpaceProvider provider);
// The timing switch of the backup source file (-1 undecided, 0 off, 1 on).
void SetBackupRunTimer(int32_t value);

// ---- start-up protection and journal recovery (fault-point lines 6600-6699) ----
inline constexpr char kPtCheckpointListLast[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6600";
inline constexpr char kPtCheckpointStamp[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6601";
inline constexpr char kPtCheckpointPrune[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6602";
inline constexpr char kPtRestoreChoose[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6603";
inline constexpr char kPtRestoreReinitialize[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6604";
inline constexpr char kPtRestoreCheckpointList[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6605";
inline constexpr char kPtJournalPrevious[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6606";
// Data downgrade (lines 7000-7099).
inline constexpr char kPtParkRecord[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"7000";
inline constexpr char kPtParkValue[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"7001";
inline constexpr char kPtDowngradeStart[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"7002";
inline constexpr char kPtParkKeep[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"7003";
inline constexpr char kPtWriteBackEntry[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"7004";
inline constexpr char kPtWriteBackArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"7005";
inline constexpr char kPtWriteBackHalf[] = "TestHook\"./source/Servers/In/Neo/vlsStorage\"7006";
inline constexpr char kPtWriteBackCommit[] = "TestHook\"./source/Servers/In/Neo/vlsStorage\"7007";
inline constexpr char kSigPerformDowngrade[] = "HRESULT CvlsNeoStorage::PerformDataDowngrade(const vlsStartupOptions*)";
inline constexpr char kSigParkAll[] =
    "HRESULT CvlsNeoStorage::SaveDowngradedObjectsFromDiskToMemory(const vlsStartupOptions*, u32)";
inline constexpr char kSigWriteBackAll[] =
    "HRESULT CvlsNeoStorage::SaveDowngradedObjectsFromMemoryToDisk(const vlsStartupOptions*, u32)";
inline constexpr char kSigWriteBackObject[] =
    "HRESULT CvlsNeoStorage::CopyInMemoryDowngradedObjectToDisk(vlsID, IvlsObject**)";
inline constexpr char kSigWriteBackSubObjects[] = "HRESULT CvlsNeoStorage::CopyInMemorySubObjects(vlsID, IvlsObject*)";
inline constexpr char kSigParkObject[] =
    "HRESULT CvlsNeoStorage::CopyDowngradedObjectFromDiskToMemory(IvlsObject*, vlsID, i32)";
// The local time a checkpoint's folder name "YYYYMMDD_HHMMSS.cpt" names, in
// seconds since 1970; false when the name does not parse. The broken-down
// fields the name does not give come from `reference` (local time).
bool ReadCheckpointStamp(const char* name, time_t reference, time_t& out);
// The wall clock the checkpoint stamp reads (CurrentSystemTime unless a
// test replaced it; an empty function puts it back).
qo::zor::AbsTime CheckpointClock();
void SetCheckpointClock(std::function<qo::zor::AbsTime()> clock);

// Removes a record the calling operation added and cannot finish; the kit's
// refusal changes nothing.
void RemoveQuietly(CNeoDatabase* db, CNeoPersist* record);

}  // namespace vls_storage
