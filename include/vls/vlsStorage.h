// The storage interface and its downgrade face. Slot order is ABI.
#pragma once

#include "vls/vlsObject.h"

struct IvlsStorageObserver;

// The numeric value of a locale setting.
typedef int32_t vlsLocale;

struct IvlsStorage : IUnknown {
    virtual HRESULT GetURL(WCHAR** url) = 0;                                                       // 3
    virtual HRESULT SetLocale(vlsLocale locale) = 0;                                               // 4
    virtual HRESULT GetLocale(vlsLocale* locale) = 0;                                              // 5
    virtual HRESULT CreateClassQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                     IvlsQuery** query) = 0;                                       // 6
    virtual HRESULT CreateObjectQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                      IvlsQuery** query) = 0;                                      // 7
    virtual HRESULT GetClass(vlsID classID, IvlsClass** cls) = 0;                                  // 8
    virtual HRESULT EnumClasses(IvlsQuery* query, IvlsEnumID** ids) = 0;                           // 9
    virtual HRESULT AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) = 0;     // 10
    virtual HRESULT RemoveObserver(IvlsStorageObserver* observer) = 0;                             // 11
    virtual HRESULT Commit(ULONG flags, IvlsError** error) = 0;                                    // 12
    virtual HRESULT Revert() = 0;                                                                  // 13
    virtual HRESULT ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) = 0;                  // 14
    virtual HRESULT ImportFromFile(const WCHAR* path) = 0;                                         // 15
    virtual HRESULT ReserveSpace(vlsID classID, ULONG count) = 0;                                  // 16
    virtual HRESULT CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) = 0;             // 17
    virtual HRESULT CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) = 0;         // 18
    virtual HRESULT AddObjectAsRemote(IvlsObject* object) = 0;                                     // 19
    virtual HRESULT RemoveObject(vlsID id, IvlsError** error) = 0;                                 // 20
    virtual HRESULT RemoveObjects(ULONG count, vlsID* ids) = 0;                                    // 21
    // The stored object with that GUID; the null GUID or an unknown one gives
    // VLS_E_OBJECT_NOT_FOUND and no object.
    virtual HRESULT GetObject(vlsID id, IvlsObject** object) = 0;                                  // 22
    virtual HRESULT GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) = 0;                 // 23
    virtual HRESULT GetObjectI32Value(vlsID id, vlsAttributeID attribute, LONG* value) = 0;        // 24
    virtual HRESULT GetObjectU32Value(vlsID id, vlsAttributeID attribute, ULONG* value) = 0;       // 25
    virtual HRESULT GetObjectF64Value(vlsID id, vlsAttributeID attribute, double* value) = 0;      // 26
    virtual HRESULT GetObjectStringValue(vlsID id, vlsAttributeID attribute, WCHAR** value) = 0;   // 27
    virtual HRESULT GetObjectGuidValue(vlsID id, vlsAttributeID attribute, vlsID* value) = 0;      // 28
    virtual HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) = 0; // 29
    virtual HRESULT EnumObjects(IvlsQuery* query, IvlsEnumID** ids) = 0;                           // 30
    virtual HRESULT AddIndex(vlsID classID, vlsAttributeID attribute) = 0;                         // 31
    virtual HRESULT RemoveIndex(vlsID classID, vlsAttributeID attribute) = 0;                      // 32
    virtual HRESULT UpdateIndices() = 0;                                                           // 33

protected:
    ~IvlsStorage() = default;
};

// Reached by QueryInterface(IID_IvlsStorageForDowngrade) on a storage.
struct IvlsStorageForDowngrade : IUnknown {
    // GetObject without the check for temporary (removed, not yet final) objects.
    virtual HRESULT GetObjectNoTemporaryChecking(vlsID id, IvlsObject** object) = 0;               // 3

protected:
    ~IvlsStorageForDowngrade() = default;
};
