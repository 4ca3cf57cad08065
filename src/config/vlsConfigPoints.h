// The fault-injection points of the configuration and the module entry, one
// fixed text each. Texts are never changed once used (tests arm them by
// text). Each area appends its points in its own block of numbers so that
// parallel work never collides:
//   100-199 configuration object and module entry
//   200-299 configuration objects and commit
//   300-399 in-process clients
//   400-499 experts and the expert manager
//   500-599 locked facade
//   600-699 resource-expert runs
//   700-799 client transactions (750-799: the in-process client's side)
//   800-899 import and export
#pragma once

namespace vls_config {

// ---- 100-199 ----------------------------------------------------------------
// CvlsCfgConfiguration::Initialize: the guard, then the lockdown event.
inline constexpr char kPtInitializeGuard[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfiguration\"101";
inline constexpr char kPtInitializeLockdown[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfiguration\"102";
// The constructor: the quantum lock, then the locked facade.
inline constexpr char kPtCtorQuantumLock[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfiguration\"103";
inline constexpr char kPtCtorIppConfiguration[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfiguration\"104";
// AddConfigurationObserver: the append.
inline constexpr char kPtAddConfigurationObserver[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfiguration\"105";

// The exports and the singleton.
inline constexpr char kPtCreateStorage2[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"110";
inline constexpr char kPtOpenStorage4[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"111";
inline constexpr char kPtCreateConfigurationPath[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"112";
inline constexpr char kPtCreateConfigurationStorage[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"113";
inline constexpr char kPtGetConfiguration2Client[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"114";
inline constexpr char kPtDatabaseCriticalSection[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"115";
inline constexpr char kPtSingletonConfiguration[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"116";
// OpenConfigStorage: the offline path copy, the default path copy.
inline constexpr char kPtOfflinePath[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"117";
inline constexpr char kPtDefaultPath[] = "TestHookNT\"./source/Servers/In/Neo/vlsinneo\"118";

// Named points (their answers are ignored).
inline constexpr char kPtInitializationComplete[] = "GetSingletonConfiguration_InitializationComplete";

// ---- 200-299 ----------------------------------------------------------------
// CvlsQuantumLock::SetOutsider: the append.
inline constexpr char kPtSetOutsider[] = "TestHookNT\"./source/Servers/In/Neo/vlsQuantumLock\"201";
// A named point between a guarded call's QLock and its co-op hold.
inline constexpr char kPtCoOptGuardLocked[] = "CvlsQuantumLock::CoOptGuard::Lock";

// TransformInternalToExternal: the plain object, the smart object.
inline constexpr char kPtTransformPlain[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"202";
inline constexpr char kPtTransformSmart[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"203";
// CvlsCfgObject::GetReferenceArray (without and with a class): the wrapped array, the inner array.
inline constexpr char kPtGetReferenceArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"204";
inline constexpr char kPtGetReferenceArrayClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"205";
inline constexpr char kPtInternalGetReferenceArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"206";
inline constexpr char kPtInternalGetReferenceArrayClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"207";
// CvlsCfgObject::SetReferenceArray: the unwrapped array.
inline constexpr char kPtSetReferenceArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"208";
// CreateInstances: the temporary array. EnumObjects: the external enumerator.
inline constexpr char kPtCreateInstances[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"209";
inline constexpr char kPtEnumObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationObject\"210";
// Commit, CommitChanges: the composite list.
inline constexpr char kPtCommitComposite[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCommit\"211";
inline constexpr char kPtCommitChangesComposite[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCommit\"212";
// The named point of NotifyChanges (its answer is ignored).
inline constexpr char kPtNotifyChanges[] = "CvlsCfgConfiguration::NotifyChanges";

// ---- 300-399 ----------------------------------------------------------------
// The in-process client configuration: its constructor (the release guard,
// the group name, the second text), the client-object wrap, the wrappers of
// GetClass, EnumClasses and both EnumObjects, the array of CreateInstances.
inline constexpr char kPtClientReleaseGuard[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"301";
inline constexpr char kPtClientGroupName[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"302";
inline constexpr char kPtClientOptionsText[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"303";
inline constexpr char kPtClientTransform[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"304";
inline constexpr char kPtClientGetClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"305";
inline constexpr char kPtClientEnumClasses[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"306";
inline constexpr char kPtClientEnumObjectIDs[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"307";
inline constexpr char kPtClientEnumObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"308";
inline constexpr char kPtClientCreateInstances[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"309";
// The client object: the class, blob, reference, clone and enumerator
// wrappers, the scratch arrays of the reference-array reads and writes.
inline constexpr char kPtIpcObjectClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"310";
inline constexpr char kPtIpcObjectBlob[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"311";
inline constexpr char kPtIpcObjectReference[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"312";
inline constexpr char kPtIpcObjectRefArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"313";
inline constexpr char kPtIpcObjectInnerRefArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"314";
inline constexpr char kPtIpcObjectRefArrayEntry[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"315";
inline constexpr char kPtIpcObjectRefEnum[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"316";
inline constexpr char kPtIpcObjectSetRefArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"317";
inline constexpr char kPtIpcObjectClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientObject\"318";
// The client class: blob, reference, reference array (scratch, entries),
// enumerator, base-class and clone wrappers.
inline constexpr char kPtIpcClassBlob[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"320";
inline constexpr char kPtIpcClassReference[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"321";
inline constexpr char kPtIpcClassRefArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"322";
inline constexpr char kPtIpcClassRefArrayEntry[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"323";
inline constexpr char kPtIpcClassRefEnum[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"324";
inline constexpr char kPtIpcClassBaseClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"325";
inline constexpr char kPtIpcClassClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientClass\"326";
// The enumerators: the identifier clone; the object enumerator's two
// scratch arrays and its clone.
inline constexpr char kPtIpcEnumIDClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientEnumID\"330";
inline constexpr char kPtIpcEnumObjectWrapped[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientEnumObject\"331";
inline constexpr char kPtIpcEnumObjectInner[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientEnumObject\"332";
inline constexpr char kPtIpcEnumObjectClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientEnumObject\"333";

// ---- 400-499 ----------------------------------------------------------------
// The expert manager: the resource-expert wrapper, the result arrays of the
// two finders, the expert library, the object-expert wrapper.
inline constexpr char kPtCreateResourceExpertWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsExpertManager\"401";
inline constexpr char kPtFindForIdsArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsExpertManager\"402";
inline constexpr char kPtFindForObjectsArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsExpertManager\"403";
inline constexpr char kPtGetLibrary[] = "TestHookNT\"./source/Servers/In/Neo/vlsExpertManager\"404";
inline constexpr char kPtCreateObjectExpertWrapper[] = "TestHookNT\"./source/Servers/In/Neo/vlsExpertManager\"405";
// CvlsCfgObjectExpert::Clone: the new wrapper. AttributeChanged: the append.
inline constexpr char kPtObjectExpertClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsObjectExpertWrapper\"410";
inline constexpr char kPtAttributeChanged[] = "TestHookNT\"./source/Servers/In/Neo/vlsSmartObject\"411";

// ---- 500-599 ----------------------------------------------------------------
// The locked facade: the two wraps, the temporary arrays of both GetObjects,
// CreateInstances and RemoveObjects, the enumerator wrapper of EnumObjects.
inline constexpr char kPtIppWrapObject[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"501";
inline constexpr char kPtIppWrapClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"502";
inline constexpr char kPtIppGetObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"503";
inline constexpr char kPtIppGetObjectsClass[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"504";
inline constexpr char kPtIppCreateInstances[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"505";
inline constexpr char kPtIppEnumObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"506";
inline constexpr char kPtIppRemoveObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppConfiguration\"507";
// The locked wrappers: the object's unwrapped reference array, the class's
// and the enumerator's fetched arrays, the enumerator's clone.
inline constexpr char kPtIppObjectSetReferenceArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppObject\"510";
inline constexpr char kPtIppClassGetReferenceArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppNeoClass\"511";
inline constexpr char kPtIppEnumNext[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppEnumObject\"512";
inline constexpr char kPtIppEnumClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsIppEnumObject\"513";
// The resource-expert wrapper: after each handler text's conversion, before
// it is appended.
inline constexpr char kPtParsePnPHandlers[] = "TestHookNT\"./source/Servers/In/Neo/vlsResourceExpertWrapper\"520";

// ---- 600-649 ----------------------------------------------------------------
// Resource-expert runs: the run's composite list, the exact-size arrays of
// upgrade and downgrade records, the insert of AddManagedThread.
inline constexpr char kPtRunComposite[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationRuns\"600";
inline constexpr char kPtUpgradeArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationRuns\"601";
inline constexpr char kPtDowngradeArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationRuns\"602";
inline constexpr char kPtAddManagedThread[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationRuns\"603";

// ---- 650-699: change cascading ------------------------------------------------
// CascadeChanges: the composite list; before each object or record enters
// a working table (answers ignored); the three arrays of a batched update.
inline constexpr char kPtCascadeComposite[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"650";
inline constexpr char kPtCascadeSortAdded[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"651";
inline constexpr char kPtCascadeSortRemoved[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"652";
inline constexpr char kPtCascadeSortModified[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"653";
inline constexpr char kPtCascadeSortObjectExpert[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"654";
inline constexpr char kPtCascadeAddedArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"655";
inline constexpr char kPtCascadeRemovedArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"656";
inline constexpr char kPtCascadeModifiedArray[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationCascade\"657";

// ---- 700-749: client transactions and change-list notifiers -------------------------
// SetActiveGroup: the copy of the name. AddNotifier: the append.
inline constexpr char kPtSetActiveGroup[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationGroups\"700";
inline constexpr char kPtAddNotifier[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationNotifiers\"701";

// ---- 750-799: the in-process client's transactions and notifications --------
// The client's constructor: its change-list notifier. AddObserver: the
// client's observer manager. The client objects of the three data-carrying
// change notifications.
inline constexpr char kPtClientChangeListNotifier[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"750";
inline constexpr char kPtClientObserverManager[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"751";
inline constexpr char kPtClientNotifyAdd[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"752";
inline constexpr char kPtClientNotifyRemove[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"753";
inline constexpr char kPtClientNotifyModify[] = "TestHookNT\"./source/Servers/In/Neo/vlsInProcessClientCfg\"754";

// ---- 800-899: import and export ----------------------------------------------
// ExportObjects, ExportAllObjects: before each GUID is appended to the
// vector of exported objects.
inline constexpr char kPtExportObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationImport\"801";
inline constexpr char kPtExportAllObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsConfigurationImport\"802";

}  // namespace vls_config
