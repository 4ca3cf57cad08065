// What the external object enumerator asks of the configuration: the
// configuration's object for one stored object. The configuration derives
// from this face; keeping it apart lets the object model build, and be
// tested, without the configuration.
#pragma once

#include "vls/vlsObject.h"

class CvlsInternalToExternal {
public:
    // Sets *external to null first. Success gives the external object (one
    // reference for the caller, which holds its own reference to the
    // internal one); a failure leaves null. Out of memory is reported by
    // the configuration itself and answered with E_OUTOFMEMORY.
    virtual HRESULT TransformInternalToExternal(IvlsObject* internal, IvlsObject** external) = 0;

protected:
    ~CvlsInternalToExternal() = default;
};
