// Every fault-injection point and out-of-memory signature of the schema
// manager's source, in one table. "TestHookNT" points stand before an
// allocation (a non-zero answer fails it); "TestHook" points are passed and
// their answer ignored; the two named points bracket the checksum update.
#pragma once

#define VLS_CLASSMAP_SOURCE "\"./source/Servers/In/Neo/vlsNeoClassMap\""

namespace classmap_points {

// Loading a dictionary module on demand.
inline constexpr char kLoadDictionaryLibrary[] = "TestHookNT" VLS_CLASSMAP_SOURCE "2346";
inline constexpr char kLoadDictionaryAttach[] = "TestHook" VLS_CLASSMAP_SOURCE "2379";
// The core dictionary's library.
inline constexpr char kCoreLibrary[] = "TestHookNT" VLS_CLASSMAP_SOURCE "2440";
// The cache's INI manager: verified, then plain.
inline constexpr char kVerifiedCacheManager[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1633";
inline constexpr char kPlainCacheManager[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1653";
// Linking a class to its base.
inline constexpr char kTreeAppend[] = "TestHook" VLS_CLASSMAP_SOURCE "1689";
// Caching a dictionary from its module.
inline constexpr char kCacheLibrary[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3000";
inline constexpr char kCacheDictionaryRecord[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3001";
inline constexpr char kCacheClassRecord[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3002";
// Caching from a module already loaded.
inline constexpr char kCacheExDictionaryRecord[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3003";
inline constexpr char kCacheExClassRecord[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3004";
// Reading a dictionary from its section.
inline constexpr char kDecacheDictionaryRecord[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3005";
inline constexpr char kDecacheClassRecord[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3006";
inline constexpr char kDecacheAppend[] = "TestHook" VLS_CLASSMAP_SOURCE "3007";
// The checksum buffer read from the checksum file.
inline constexpr char kChecksumBuffer[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3008";
// The digest the cache's save hands out.
inline constexpr char kCacheDigest[] = "TestHookNT" VLS_CLASSMAP_SOURCE "3009";
// Between saving the cache and writing its digest, and after.
inline constexpr char kInvalidChecksumSet[] = "config3InvalidChecksumSet";
inline constexpr char kValidChecksumSet[] = "config3ValidChecksumSet";

// Schema change detection, downgrade loading and the Last folder.
inline constexpr char kCheckRegistered[] = "TestHookNT" VLS_CLASSMAP_SOURCE "334";
inline constexpr char kCheckPreviousPath[] = "TestHook" VLS_CLASSMAP_SOURCE "405";
inline constexpr char kCheckPrevious[] = "TestHookNT" VLS_CLASSMAP_SOURCE "487";
inline constexpr char kCheckDowngraded[] = "TestHookNT" VLS_CLASSMAP_SOURCE "528";
inline constexpr char kCheckUpgraded[] = "TestHookNT" VLS_CLASSMAP_SOURCE "567";
inline constexpr char kCheckAdded[] = "TestHookNT" VLS_CLASSMAP_SOURCE "594";
inline constexpr char kCheckRemoved[] = "TestHookNT" VLS_CLASSMAP_SOURCE "617";
inline constexpr char kDowngradeInfo[] = "TestHook" VLS_CLASSMAP_SOURCE "755";
inline constexpr char kLoadCore[] = "TestHookNT" VLS_CLASSMAP_SOURCE "983";
inline constexpr char kLoadModule[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1025";
inline constexpr char kLoadPreviousCore[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1125";
inline constexpr char kLoadPreviousModule[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1165";
inline constexpr char kCheckCacheManager[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1302";
inline constexpr char kCheckCacheManagerAgain[] = "TestHookNT" VLS_CLASSMAP_SOURCE "1315";

// Signatures of the out-of-memory reports.
inline constexpr char kSigLoadDictionary[] = "HRESULT vlsin::CvlsNeoClassMap::LoadDictionary(DictionaryData*)";
inline constexpr char kSigGetEntryPointName[] =
    "void vlsin::CvlsNeoClassMap::GetEntryPointName(NarrowString&, const wchar_t*, GUID)";
inline constexpr char kSigInitialize[] = "HRESULT vlsin::CvlsNeoClassMap::Initialize(const wchar_t*, bool, bool)";
inline constexpr char kSigLoadCoreDictionary[] = "HRESULT vlsin::CvlsNeoClassMap::LoadCoreDictionary()";
inline constexpr char kSigBuildMap[] = "HRESULT vlsin::CvlsNeoClassMap::BuildMap(bool)";
inline constexpr char kSigBuildTree[] = "HRESULT vlsin::CvlsNeoClassMap::BuildTree()";
inline constexpr char kSigUpdateClassCacheEntry[] = "HRESULT vlsin::CvlsNeoClassMap::UpdateClassCacheEntry(long, long)";
inline constexpr char kSigCacheDictionary[] =
    "HRESULT vlsin::CvlsNeoClassMap::CacheDictionary(const _vlsComponent2&, bool)";
inline constexpr char kSigCacheDictionaryEx[] =
    "HRESULT vlsin::CvlsNeoClassMap::CacheDictionaryEx(DictionaryData*, bool, bool)";
inline constexpr char kSigDecacheDictionary[] =
    "HRESULT vlsin::CvlsNeoClassMap::DecacheDictionary(const _vlsComponent2&, bool)";
inline constexpr char kSigCreateFileCache[] = "HRESULT vlsin::CvlsNeoClassMap::CreateFileCache()";
inline constexpr char kSigUpdateFileCache[] = "HRESULT vlsin::CvlsNeoClassMap::UpdateFileCache()";
inline constexpr char kSigGetChecksum[] = "HRESULT vlsin::CvlsNeoClassMap::GetChecksumForCacheFile(unsigned char**)";
inline constexpr char kSigUpdateCacheChecksum[] = "HRESULT vlsin::CvlsNeoClassMap::UpdateCacheChecksum()";
inline constexpr char kSigClassMap[] = "vlsin::CvlsNeoClassMap";
inline constexpr char kSigCheck[] = "HRESULT vlsin::CvlsNeoClassMap::CheckForSchemaChanges(const _vlsStartupOptions*)";
inline constexpr char kSigInitializeAndCheck[] =
    "HRESULT vlsin::CvlsNeoClassMap::InitializeAndCheckForSchemaChanges(const _vlsStartupOptions*)";
inline constexpr char kSigDowngradeInfo[] =
    "HRESULT vlsin::CvlsNeoClassMap::GetDictionaryInfoForDowngrade(Vector<_vlsStorageDowngrade>&)";
inline constexpr char kSigLogSchemaChanges[] = "HRESULT vlsin::CvlsNeoClassMap::LogSchemaChanges(const String&)";
inline constexpr char kSigLoadPrevious[] = "HRESULT vlsin::CvlsNeoClassMap::LoadPreviousDictionaries(bool)";
inline constexpr char kSigLoadDictionaries[] =
    "HRESULT vlsin::CvlsNeoClassMap::LoadDictionaries(map<GUID, DictionaryData*>&, bool)";
inline constexpr char kSigUpdateLastFolder[] = "HRESULT vlsin::CvlsNeoClassMap::UpdateLastFolder(const _vlsStartupOptions*)";

// Names of the scoped timing traces.
inline constexpr char kTimeInitialize[] = "vlsin::CvlsNeoClassMap::Initialize";
inline constexpr char kTimeLoadCoreDictionary[] = "vlsin::CvlsNeoClassMap::LoadCoreDictionary";
inline constexpr char kTimeBuildMap[] = "vlsin::CvlsNeoClassMap::BuildMap";
inline constexpr char kTimeBuildTree[] = "vlsin::CvlsNeoClassMap::BuildTree";
inline constexpr char kTimeCreateFileCache[] = "vlsin::CvlsNeoClassMap::CreateFileCache";
inline constexpr char kTimeUpdateFileCache[] = "vlsin::CvlsNeoClassMap::UpdateFileCache";
inline constexpr char kTimeCheck[] = "vlsin::CvlsNeoClassMap::CheckForSchemaChanges";
inline constexpr char kTimeUpdateLastFolder[] = "vlsin::CvlsNeoClassMap::UpdateLastFolder";

}  // namespace classmap_points

#undef VLS_CLASSMAP_SOURCE
