// Small helpers shared by the change records and the change list: the
// fault-injection points, the out-of-memory report and reference taking.
#pragma once

#include "vls/vlsObject.h"

namespace vls::changes {

// A "TestHookNT" point: true when the allocation that follows must count as
// failed (and must not be attempted).
bool HookFailsAllocation(const char* point) noexcept;

// A plain "TestHook" point: the hook is called, its answer is not used.
void HookPoint(const char* point) noexcept;

// The out-of-memory report on behalf of the function named by signature.
void ReportOutOfMemory(const char* signature) noexcept;

// A string block of the string allocator with room for units 16-bit units;
// null when it cannot be had. The caller frees it with vlsFreeString.
WCHAR* AllocStringUnits(size_t units) noexcept;

template <class T>
inline T* AddRefIfNotNull(T* p) noexcept {
    if (p) p->AddRef();
    return p;
}

// Drops the reference a field holds; the field is null before Release runs.
template <class T>
inline void ReleaseField(T*& field) noexcept {
    T* p = field;
    field = nullptr;
    if (p) p->Release();
}

// A target stored a counted reference through an out-pointer that started
// null: the field takes it over and its previous reference is dropped.
template <class T>
inline void AdoptProduced(T*& field, T* produced) noexcept {
    if (!produced) return;
    T* old = field;
    field = produced;
    if (old) old->Release();
}

// Binds a record to a live object: takes a counted reference into field,
// reads the object's ID and its class's ID. Returns the result of GetClass;
// *classIDResult receives the result of the class's GetID (E_FAIL when the
// class could not be had). A class getter that succeeds with a null class
// breaks its contract and ends the process. Exceptions of the object
// escape (the field then holds its reference; the record's destructor drops
// it).
HRESULT BindObject(IvlsObject* object, IvlsObject*& field, GUID& objectID, GUID& classID,
                   HRESULT* classIDResult);

}  // namespace vls::changes
