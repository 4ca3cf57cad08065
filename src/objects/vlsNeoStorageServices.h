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

protected:
    ~CvlsNeoStorageServices() = default;
};
