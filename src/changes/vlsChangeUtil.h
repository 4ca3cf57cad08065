// Small helpers shared by the change records and the change list: reference
// taking and stream fields.
#pragma once

#include "qo/zor/AddRefIfNotNull.h"
#include "qo/zor/ComPtr.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"

namespace vls::changes {

// Fault points and the out-of-memory report come from
// qo/zor/ReportFatalOutOfMemory.h, owned references from qo/zor/ComPtr.h.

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
inline void AdoptProduced(qo::zor::ComPtr<T>& field, T* produced) noexcept {
    if (produced) field.reset(produced);
}

// Reads a GUID into field; the field keeps its value when the read fails.
HRESULT ReadGuidField(IvlsInputStream* stream, GUID& field);

}  // namespace vls::changes
