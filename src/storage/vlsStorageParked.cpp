// The parked-object record of a data downgrade. Empty until the downgrade
// code gives it its contents; the storage only holds and destroys records.
#include "vlsStorage.h"

struct CvlsNeoStorage::DowngradedObject {};

void CvlsNeoStorage::DowngradedObjectDeleter::operator()(DowngradedObject* object) const noexcept { delete object; }
