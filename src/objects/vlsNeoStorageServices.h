// What the object model asks of its storage. The stored object and the class
// view point at this face; the storage derives from it. Keeping it apart lets
// the object model build, and be tested, without the storage.
#pragma once

#include "neo/NeoKit.h"
#include "vls/vlsObject.h"

class CvlsNeoObject;
class CvlsNeoClass;

class CvlsNeoStorageServices {
public:
    // Every wrapper registers for its whole life. Both take g_DBGuard
    // themselves; an address is held once, and removing one never added
    // changes nothing.
    virtual HRESULT AddOutboundObject(CvlsNeoObject* object) = 0;
    virtual HRESULT RemoveOutboundObject(CvlsNeoObject* object) = 0;
    // Class views register the same way, so that a storage that goes before
    // them can turn them to GoneStorageServices (the default: a storage that
    // never goes first). Adding may throw std::bad_alloc, which fails the
    // view's construction.
    virtual void AddOutboundClass(CvlsNeoClass*) {}
    virtual void RemoveOutboundClass(CvlsNeoClass*) {}

    // The change entry of every attribute setter: `id` in its internal form,
    // the old and the new value. A failure means the change was not recorded;
    // the setter then puts the old value back and passes the failure on.
    virtual HRESULT RecordAttributeChange(IvlsObject* object, vlsAttributeID id, const vlsValue* oldValue,
                                          const vlsValue* newValue) = 0;

    // The class view of a class GUID, one reference for the caller.
    virtual HRESULT InternalGetClass(const GUID& classID, CvlsNeoClass** cls) = 0;

    // The storage's own interfaces (IID_IvlsStorage among them).
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;

    // The open database the storage's records live in (null when none).
    virtual CNeoDatabase* GetNeoDatabase() = 0;

    // ---- References, reference arrays and clones ----
    // The defaults stand for a storage without id bookkeeping (no
    // translations, no id-to-GUID map, no class map); the storage overrides
    // them all.
    //
    // The current id of a record id (ids the storage re-mapped), else `id`.
    virtual int32_t TranslateObjectID(int32_t id) { return id; }
    // The object GUID the storage knows for a record id, GUID_NULL when none.
    virtual GUID GetGuidForID(int32_t) { return GUID_NULL; }
    // Notes the pair (record id, object GUID).
    virtual void MapRecordGuid(int32_t, const GUID&) {}
    // A new wrapper of the live object record with that (translated) id,
    // one reference for the caller; VLS_E_OBJECT_NOT_FOUND when none.
    virtual HRESULT InternalGetObject(int32_t neoID, CvlsNeoObject** object);
    // The kit class id of a class GUID, -1 when unknown.
    virtual long GetNeoClassID(const GUID&) { return -1; }
    // The storage's own way of writing a reference array (object,
    // attribute, previous value out, new value or null, new count, new
    // record ids, kit class ids or null): 0 when it wrote the attribute (and
    // filled the previous value), any other answer when the object must
    // write it itself.
    virtual HRESULT OptimizeSetRefArrays(CvlsNeoObject*, vlsAttributeID, vlsValue*, const vlsValue*, ULONG, LONG*,
                                         LONG*) {
        return E_NOTIMPL;
    }
    // A deep copy of the object into a new stored object with a new GUID
    // (options as the object's Clone3), one reference for the caller.
    // A storage that cannot copy records refuses.
    virtual HRESULT CloneObject(CvlsNeoObject*, CvlsNeoObject** copy, bool, bool) {
        if (copy) *copy = nullptr;
        return E_FAIL;
    }

protected:
    ~CvlsNeoStorageServices() = default;
};

// What a wrapper kept after its storage went points at instead: nothing is
// recorded, no class, object or database is found, and every request that
// needs the storage answers E_FAIL.
CvlsNeoStorageServices& GoneStorageServices() noexcept;
