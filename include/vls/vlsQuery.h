// The query record that names a class by GUID and travels between modules.
#pragma once

#include "vls/vlsValue.h"

enum _vlsQueryOperator : int32_t {
    vlsQueryAnd = 0,
    vlsQueryOr = 1,
};
typedef _vlsQueryOperator vlsQueryOperator;

// One condition, 32 bytes. Only types 1, 2, 3, 4 and 6 carry a value; the
// case-insensitive flag is read for string terms only.
struct _vlsQueryTerm {
    vlsAttributeID id;
    BOOL caseInsensitive;
    uint32_t type;
    uint32_t reserved;
    union {
        int32_t i32;
        uint32_t u32;
        double f64;
        const WCHAR* str;
        GUID guid;
    } value;
};
typedef _vlsQueryTerm vlsQueryTerm;
static_assert(sizeof(_vlsQueryTerm) == 32, "vlsQueryTerm is 32 bytes");

struct _vlsQuery {
    GUID classID;
    BOOL includeSubclasses;
    int32_t op;  // a _vlsQueryOperator value
    uint32_t termCount;
    _vlsQueryTerm* terms;
};
typedef _vlsQuery vlsQuery;
