// The abstract change record. Records are plain heap objects owned by the
// change list that holds them; they hold counted references to the objects
// and lists they name and take no lock of their own (the owning list's lock
// serialises them).
#pragma once

#include "vls/vlsChanges.h"

// Record type words as they appear in a change-list stream.
enum vlsChangeType : DWORD {
    vlsAddObjectChangeType = 0,
    vlsAddChildObjectChangeType = 1,
    vlsRemoveObjectChangeType = 2,
    vlsModifyObjectChangeType = 3,
    vlsCompositeChangeType = 4,
};

class CvlsChange {
public:
    CvlsChange() = default;
    CvlsChange(const CvlsChange&) = delete;
    CvlsChange& operator=(const CvlsChange&) = delete;
    virtual ~CvlsChange();

    // The object the record is about; no reference added.
    virtual IvlsObject* GetObject() = 0;
    // The identifier the change list keys the record by.
    virtual const GUID& GetObjectID() const = 0;
    virtual HRESULT ApplyChange(IvlsChangeTarget* target) = 0;
    virtual HRESULT RevertChange(IvlsChangeTarget* target) = 0;
    virtual HRESULT CascadeChange(vlsChangeSource source, IvlsChangeCascader* cascader,
                                  IvlsChangeList** cascaded) = 0;
    virtual HRESULT NotifyChange(IvlsChangeNotify* notify) = 0;
    virtual HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) = 0;
    virtual HRESULT ClearChange() = 0;
    // Writes the type word, then the body.
    virtual HRESULT Save(IvlsOutputStream* stream) = 0;
    // Reads the body only; the loader has read the type word.
    virtual HRESULT Load(IvlsInputStream* stream) = 0;
    // The nested list of a composite record; null otherwise. No reference added.
    virtual IvlsChangeList* GetChangeList() = 0;
    virtual HRESULT Compact() = 0;
};
