// Client observer interfaces, the change-list notifier and the handle wrapper.
//
// Clients implement the observer interfaces and register them with a storage
// or an in-process configuration; the store calls them on its observer
// manager's events thread ("VlsObserverMgr"), never on the committing thread.
//
// Slot order of every interface is part of the plug-in ABI; do not reorder.
// Slots marked "never called" exist only to keep later slots in place; their
// default bodies answer E_NOTIMPL so that clients need not implement them.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"
#include "vls/vlsIds.h"
#include "vls/vlsValue.h"

struct IvlsStorage;
struct IvlsObject;
struct IvlsChangeList;

// Scope flags of a registration (0 lets every kind of change through).
enum : uint32_t {
    vlsObserveAdditions = 0x1,
    vlsObserveRemovals = 0x2,
    vlsObserveModifications = 0x8,
};

// A storage observer. Begin and end bracket one delivered change list; the
// position is the observer's place in its manager's registry (0 = first).
// Results are ignored by the store; an exception thrown by a callback
// silences this registration for good.
struct IvlsStorageObserver : public IUnknown {
    virtual HRESULT BeginChange(ULONG position) = 0;                                   // 3
    virtual HRESULT EndChange(ULONG position) = 0;                                     // 4
    virtual HRESULT Reserved5() { return E_NOTIMPL; }                                  // 5, never called
    virtual HRESULT ObjectAdded(IvlsStorage* source, IvlsObject* object) = 0;          // 6
    virtual HRESULT ObjectRemoved(IvlsStorage* source, vlsID objectID, ULONG reserved) = 0; // 7
    virtual HRESULT ObjectModified(IvlsStorage* source, IvlsObject* object, ULONG count,
                                   const vlsAttributeID* ids) = 0;                     // 8

protected:
    ~IvlsStorageObserver() = default;
};

// Removal with the removed object itself instead of its identifier.
struct IvlsStorageObserver2 : public IvlsStorageObserver {
    virtual HRESULT Reserved9() { return E_NOTIMPL; }                                  // 9, never called
    virtual HRESULT ObjectRemoved2(IvlsStorage* source, IvlsObject* object) = 0;       // 10

protected:
    ~IvlsStorageObserver2() = default;
};

// Begin and end by change-group identifier; they enclose BeginChange/EndChange.
struct IvlsStorageObserver3 : public IvlsStorageObserver2 {
    virtual HRESULT Reserved11() { return E_NOTIMPL; }                                 // 11, never called
    virtual HRESULT BeginChange3(vlsID group) = 0;                                     // 12
    virtual HRESULT EndChange3(vlsID group) = 0;                                       // 13

protected:
    ~IvlsStorageObserver3() = default;
};

// Storage events. Nothing in the store produces them yet.
struct IvlsConnectionObserver : public IUnknown {
    virtual HRESULT StorageEvent5(IvlsStorage* storage) = 0;                           // 3
    virtual HRESULT StorageEvent6(IvlsStorage* storage) = 0;                           // 4

protected:
    ~IvlsConnectionObserver() = default;
};

// Receives whole committed change lists, on the events thread. The list is
// only borrowed for the call; take a reference to keep it.
struct IvlsChangeListNotifier : public IUnknown {
    virtual HRESULT NotifyChanges(IvlsChangeList* changes) = 0;                        // 3

protected:
    ~IvlsChangeListNotifier() = default;
};

// How a wrapped handle is destroyed with its wrapper.
enum _VlsSupportedHandleType : uint32_t {
    vlsHandleTypeEvent = 0,       // holder of one in-process event
    vlsHandleTypeNamedEvent = 1,  // holder of one named event and its name
};
typedef _VlsSupportedHandleType VlsSupportedHandleType;

// A reference-counted owner of a synchronisation handle. GetHandle hands
// out the holder's address (a pointer, hence pointer-sized).
struct IvlsHandleWrapper : public IUnknown {
    virtual HRESULT GetHandle(uintptr_t* handle) = 0;                                  // 3

protected:
    ~IvlsHandleWrapper() = default;
};

// Wraps a handle whose holder was allocated with new; the wrapper owns it
// from then on and destroys it with the last Release. *out gets the first
// reference. E_POINTER for a null out, E_INVALIDARG (and *out null) for a
// null handle, E_OUTOFMEMORY after the out-of-memory report.
HRESULT vlsCreateHandleWrapper(void* handle, IvlsHandleWrapper** out,
                               VlsSupportedHandleType type = vlsHandleTypeEvent);
