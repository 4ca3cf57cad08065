// The expert plug-in interfaces. Resource experts and object experts live in
// expert libraries (ELF shared objects loaded by absolute path) and are made
// by the libraries' factories. Slots count IUnknown's three as 0-2; the slot
// numbers are the ABI, so plug-ins built apart agree with the module.
//
// Every method answers an HRESULT; the module looks at its sign only, apart
// from S_FALSE where a method says so. Texts a plug-in receives from the
// module are freed with vlsFree (one heap). The configuration a plug-in
// receives is the locked facade; the objects are wrappers of the module.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"
#include "vls/vlsIds.h"
#include "vls/vlsValue.h"

struct IvlsConfiguration;
struct IvlsObject;
struct IvlsError;

// Why a resource-expert run happens (passed through, meaning of the plug-in's).
enum vlsSynchronizationReason : int32_t {
    vlsSynchronizationReasonNone = 0,
    vlsSynchronizationReasonRun = 1,
};

// The kind of a schema upgrade or downgrade (passed through).
enum vlsUpgradeType : int32_t { vlsUpgradeTypeDefault = 0 };
enum vlsDowngradeType : int32_t { vlsDowngradeTypeDefault = 0 };

// Where an object expert runs; stored by the module, never interpreted.
enum _vlsObjectExpertLocality : int32_t { vlsObjectExpertLocal = 1 };
typedef _vlsObjectExpertLocality vlsObjectExpertLocality;

// One modified object of a batched update: the object (a wrapper of the
// module, valid for the call), and the attributes that changed (not copied).
struct vlsModifiedObject {
    IvlsObject* object;
    uint32_t count;
    const vlsAttributeID* attributes;
};

// What a resource expert learns about the run that calls it. Built by the
// module on its stack for one call; not reference counted (AddRef answers 1,
// Release 0, QueryInterface E_FAIL for every identifier).
struct IvlsResourceExpertContext : IUnknown {
    virtual HRESULT GetPass(uint32_t* pass) = 0;                                     // 3
    virtual HRESULT GetSynchronizationReason(vlsSynchronizationReason* reason) = 0;  // 4
    // A size of 0 asks for the size; a smaller buffer gets the first bytes
    // and S_FALSE.
    virtual HRESULT GetUserData(uint32_t bufferSize, uint8_t* buffer, uint32_t* size) = 0;  // 5

protected:
    ~IvlsResourceExpertContext() = default;
};

// The plug-in object as its factory makes it.
struct IvlsResourceExpert : IUnknown {
    // The second argument is always null.
    virtual HRESULT InitializeForConfiguration(IvlsConfiguration* configuration, void* reserved) = 0;  // 3
    virtual HRESULT FinalizeForConfiguration(IvlsConfiguration* configuration) = 0;                    // 4
    virtual HRESULT AddResourceForObject(IvlsObject* object, IvlsError** error) = 0;                  // 5
    virtual HRESULT RemoveResourceForObject(IvlsObject* object, IvlsError** error) = 0;               // 6
    virtual HRESULT ResourceExpertReserved7() = 0;                                                    // 7: never called
    virtual HRESULT SynchronizeToConfiguration(IvlsConfiguration* configuration, uint32_t pass) = 0;  // 8

protected:
    ~IvlsResourceExpert() = default;
};

VLS_DEFINE_GUID(IID_IvlsResourceExpert2, "7009D101-D533-11D4-AA68-005004D131EE");
struct IvlsResourceExpert2 : IvlsResourceExpert {
    virtual HRESULT SynchronizeToConfiguration(IvlsConfiguration* configuration,
                                               IvlsResourceExpertContext* context) = 0;  // 9
    using IvlsResourceExpert::SynchronizeToConfiguration;
    virtual HRESULT UpgradeResources(IvlsConfiguration* configuration, vlsUpgradeType type, uint32_t oldVersion,
                                     uint32_t newVersion) = 0;  // 10

protected:
    ~IvlsResourceExpert2() = default;
};

VLS_DEFINE_GUID(IID_IvlsResourceExpert3, "49202F4D-2DBF-465D-A3A3-77E23E03B506");
struct IvlsResourceExpert3 : IvlsResourceExpert2 {
    virtual HRESULT UpgradeResources2(IvlsConfiguration* configuration, vlsUpgradeType type, GUID dictionary,
                                      uint32_t oldVersion, uint32_t newVersion) = 0;  // 11

protected:
    ~IvlsResourceExpert3() = default;
};

VLS_DEFINE_GUID(IID_IvlsResourceExpert4, "94D936E4-8B92-42CE-9132-7E0F5199D71E");
struct IvlsResourceExpert4 : IvlsResourceExpert3 {
    virtual HRESULT UpdateResources(uint32_t addedObjectCount, IvlsObject** addedObjects,
                                    uint32_t removeObjectCount, IvlsObject** removedObjects,
                                    uint32_t modObjectCount, const vlsModifiedObject* modifiedObjects) = 0;  // 12

protected:
    ~IvlsResourceExpert4() = default;
};

VLS_DEFINE_GUID(IID_IvlsResourceExpertWithDowngradeSupport, "6E355F39-00EC-4008-BF42-A948D3544C37");
struct IvlsResourceExpertWithDowngradeSupport : IvlsResourceExpert4 {
    virtual HRESULT DowngradeResources2(IvlsConfiguration* configuration, vlsDowngradeType type, GUID dictionary,
                                        uint32_t oldVersion, uint32_t newVersion) = 0;  // 13

protected:
    ~IvlsResourceExpertWithDowngradeSupport() = default;
};

// What an expert offers in offline mode (slot 3 is not called).
VLS_DEFINE_GUID(IID_IvlsOfflineResourceExpert, "254A59C3-40F6-4B76-AA86-8532F6C9EE61");
struct IvlsOfflineResourceExpert : IUnknown {
    virtual HRESULT OfflineReserved3() = 0;                                             // 3
    virtual HRESULT FinalizeForConfiguration(IvlsConfiguration* configuration) = 0;     // 4
    virtual HRESULT AddResourceForObject(IvlsObject* object, IvlsError** error) = 0;    // 5
    virtual HRESULT RemoveResourceForObject(IvlsObject* object, IvlsError** error) = 0; // 6
    virtual HRESULT SynchronizeToConfiguration(IvlsConfiguration* configuration,
                                               IvlsResourceExpertContext* context) = 0;  // 7

protected:
    ~IvlsOfflineResourceExpert() = default;
};

VLS_DEFINE_GUID(IID_IvlsImportExportFilter, "6F3C1492-04EC-11D4-AA1E-005004D131EE");
struct IvlsImportExportFilter : IUnknown {
    virtual HRESULT ImportObject(IvlsObject* object) = 0;  // 3
    virtual HRESULT ExportObject(IvlsObject* object) = 0;  // 4

protected:
    ~IvlsImportExportFilter() = default;
};

// Queried from the filter interface; slots 5-8 are not called.
VLS_DEFINE_GUID(IID_IvlsImportExportFilter2, "7009D103-D533-11D4-AA68-005004D131EE");
struct IvlsImportExportFilter2 : IvlsImportExportFilter {
    virtual HRESULT FilterReserved5() = 0;  // 5
    virtual HRESULT FilterReserved6() = 0;  // 6
    virtual HRESULT FilterReserved7() = 0;  // 7
    virtual HRESULT FilterReserved8() = 0;  // 8
    virtual HRESULT ImportOldObject(IvlsObject* object, uint32_t oldSchemaVersion,
                                    uint32_t newSchemaVersion) = 0;  // 9

protected:
    ~IvlsImportExportFilter2() = default;
};

// An object expert. The object passed is the storage object inside the
// configuration object.
struct IvlsObjectExpert : IUnknown {
    virtual HRESULT Attach(IvlsObject* object) = 0;                                                 // 3
    virtual HRESULT Detach(IvlsObject* object) = 0;                                                 // 4
    virtual HRESULT AttributeSet(IvlsObject* object, vlsAttributeID attribute) = 0;                 // 5
    virtual HRESULT AttributeGet(IvlsObject* object, vlsAttributeID attribute) = 0;                 // 6
    virtual HRESULT Check(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) = 0;      // 7
    virtual HRESULT Commit(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) = 0;     // 8
    virtual HRESULT ObjectExpertReserved9(IvlsObject* object, int32_t value, vlsAttributeID attribute) = 0;  // 9: never called

protected:
    ~IvlsObjectExpert() = default;
};

// The factories of an expert library, exported with C linkage under these
// prefixes followed by "_" and the library's base name (the file name after
// the last '/', up to the last '.'). The object comes with one reference,
// the caller's.
typedef HRESULT (*vlsCreateResourceExpertFunction)(vlsID component, IvlsResourceExpert** expert);
typedef HRESULT (*vlsCreateObjectExpertFunction)(vlsID component, IvlsObjectExpert** expert);
#define VLS_CREATE_RESOURCE_EXPERT_PREFIX "vlsCreateResourceExpert_"
#define VLS_CREATE_OBJECT_EXPERT_PREFIX "vlsCreateObjectExpert_"
