// Record of an object added (type 0).
#pragma once

#include "vlsObjectChange.h"

class CvlsAddObjectChange : public CvlsObjectChange {
public:
    CvlsAddObjectChange() = default;
    explicit CvlsAddObjectChange(bool addFlag) : m_addFlag(addFlag) {}

    // Takes a reference on the object and reads its object and class IDs.
    // Returns the result of the class's GetID, or the GetClass failure.
    HRESULT Init(IvlsObject* object);

    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    // Stream body: class ID, object ID, the add flag (U32 1 or 0).
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;

    bool GetAddFlag() const { return m_addFlag; }

private:
    bool m_addFlag = false;
};
