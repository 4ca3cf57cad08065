// Small helpers shared by the change records and the change list: the
// fault-injection points, the out-of-memory report and reference taking.
#pragma once

#include "qo/zor/AddRefIfNotNull.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"

namespace vls::changes {

// Fault points, the out-of-memory report and AddRefIfNotNull come from the
// foundation (qo/zor/ReportFatalOutOfMemory.h, qo/zor/AddRefIfNotNull.h).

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

// Reads a GUID into field; the field keeps its value when the read fails.
HRESULT ReadGuidField(IvlsInputStream* stream, GUID& field);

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
