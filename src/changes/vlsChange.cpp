/*
 * Gives the abstract change record its one out-of-line definition, the destructor.
 */
#include "vlsChange.h"

CvlsChange::~CvlsChange() = default;
