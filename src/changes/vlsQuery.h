// Query records: the one-line text forms and the stream form of vlsQuery.
#pragma once

#include "vls/vlsQuery.h"
#include "vls/vlsStream.h"

// The object-database form: the class by its database class number.
struct _vlsNeoQuery {
    LONG classID;
    BOOL includeSubclasses;
    int32_t op;  // a _vlsQueryOperator value
    uint32_t termCount;
    _vlsQueryTerm* terms;
};
typedef _vlsNeoQuery vlsNeoQuery;

// Stream form version written and accepted.
inline constexpr LONG vlsQueryStreamVersion = 1;
// Most terms a query read from a stream may carry; more is taken as a
// malformed stream, not as a request for memory.
inline constexpr uint32_t vlsMaxStreamedQueryTerms = 0x10000;

// Trace texts, e.g. "{class GUID},t,a,1488977923=7"; new blocks of the string
// allocator.
HRESULT vlsConvertQueryToString(const vlsQuery* query, WCHAR** text);
HRESULT vlsConvertNeoQueryToString(const vlsNeoQuery* query, WCHAR** text);

HRESULT vlsMarshalQueryToStream(const vlsQuery* query, IvlsOutputStream* stream);
// Reads into the query; the term block and the strings of string terms
// belong to the caller afterwards (vlsFreeQueryTerms). On failure the query
// holds no terms.
HRESULT vlsMarshalQueryFromStream(IvlsInputStream* stream, vlsQuery* query);
// Frees the term block and the strings of string terms of a query read from
// a stream; sets the count to 0 and the pointer to null.
void vlsFreeQueryTerms(vlsQuery* query);
