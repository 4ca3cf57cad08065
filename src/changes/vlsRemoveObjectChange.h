// Record of an object removed (type 2).
#pragma once

#include "vlsObjectChange.h"

class CvlsRemoveObjectChange : public CvlsObjectChange {
public:
    CvlsRemoveObjectChange() = default;
    // Stores first as the class ID and second as the object ID.
    CvlsRemoveObjectChange(GUID first, GUID second) : CvlsObjectChange(first, second) {}

    // Takes a reference on the object and reads its object and class IDs.
    // Returns the result of GetClass.
    HRESULT Init(IvlsObject* object);

    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    // Stream body: object ID, class ID, the apply result.
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
};
