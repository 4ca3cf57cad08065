// Query records: one-line texts and the stream form of vlsQuery.
#include "vlsQuery.h"

#include <cstring>

#include "vlsValueCommon.h"

using namespace vls_values;

namespace {

// Names handed to the allocation steps: the first two reach vlsTestHook through TextBuffer::Start,
// the third goes to AllocElements with the term array. Each text form has its own, so one can be
// made to fail without the other.
constexpr char kPointQueryText[] = "TestHookNT\"./source/Common/vlsQuery\"64";
constexpr char kPointNeoQueryText[] = "TestHookNT\"./source/Common/vlsQuery\"139";
constexpr char kPointQueryTerms[] = "TestHookNT\"./source/Common/vlsQuery\"271";

constexpr char kSigQueryText[] = "HRESULT vlsConvertQueryToString(const vlsQuery*, wchar_t**)";
constexpr char kSigNeoQueryText[] = "HRESULT vlsConvertNeoQueryToString(const vlsNeoQuery*, wchar_t**)";
constexpr char kSigQueryRead[] = "HRESULT vlsMarshalQueryFromStream(IvlsInputStream*, vlsQuery*)";

// The working buffer of a text form: a block of the string allocator and its
// capacity in units. Pieces that cannot be appended are left out.
class TextBuffer {
public:
    // Must succeed before the first Append. The limit keeps the byte count below within a signed
    // 32-bit value: the largest accepted capacity, 1073741822 units, gives 2147483646 bytes.
    bool Start(const char* point, uint64_t capacity) {
        // The allocator takes a signed 32-bit byte count.
        if (capacity > (static_cast<uint64_t>(INT32_MAX) - 2) / 2) return false;
        // A nonzero answer takes the same path as a failed allocation, so callers report both as
        // out of memory.
        if (vlsTestHook(point) != 0) return false;
        // Two bytes per unit, plus two for the terminator, which capacity_ leaves out.
        buffer_ = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>(2 * capacity + 2)));
        if (!buffer_) return false;
        buffer_[0] = 0;
        capacity_ = static_cast<size_t>(capacity);
        return true;
    }
    // Both the pointer and the capacity go by address, so the callee can change them; keep no copy
    // of buffer_ across a call. A null piece, such as a formatter's failed result, adds nothing,
    // and the conversion goes on.
    void Append(const WCHAR* piece) {
        if (piece) vlsAppendString2(&buffer_, piece, &capacity_);
    }
    void Append(const std::u16string& piece) { Append(piece.c_str()); }
    // Appends a text handed out by a formatter and frees it.
    void AppendOwned(WCHAR* piece) {
        Append(piece);
        vlsFreeString(piece);
    }
    // Passes ownership to the caller. The class has no destructor, so each successful Start must
    // end in Take.
    WCHAR* Take() {
        WCHAR* p = buffer_;
        buffer_ = nullptr;
        return p;
    }

private:
    WCHAR* buffer_ = nullptr;
    size_t capacity_ = 0;
};

// A nonzero includeSubclasses with op 0 gives ",t,a"; any nonzero op gives "o".
void AppendFlags(TextBuffer& text, BOOL includeSubclasses, int32_t op) {
    text.Append(includeSubclasses ? u",t" : u",f");
    text.Append(op == 0 ? u",a" : u",o");
}

}  // namespace

namespace {

// The number and GUID formatters a text form uses for its terms.
struct TermFormatters {
    // Results belong to the caller; AppendTerms frees them through AppendOwned.
    WCHAR* (*i32)(int32_t);
    WCHAR* (*u32)(uint32_t);
    WCHAR* (*f64)(double);
    WCHAR* (*guid)(const GUID&);
};

// Each term becomes ",id=value". A case-insensitive string term with ID 7 and value abc reads
// ",7=~abc".
void AppendTerms(TextBuffer& buffer, const vlsQueryTerm* terms, uint32_t count, const TermFormatters& f) {
    for (uint32_t i = 0; i < count; ++i) {
        const vlsQueryTerm& t = terms[i];
        buffer.Append(u",");
        buffer.AppendOwned(f.i32(static_cast<int32_t>(t.id)));
        buffer.Append(u"=");
        switch (t.type) {
        case vlsI32Type: buffer.AppendOwned(f.i32(t.value.i32)); break;
        case vlsU32Type: buffer.AppendOwned(f.u32(t.value.u32)); break;
        case vlsF64Type: buffer.AppendOwned(f.f64(t.value.f64)); break;
        case vlsStringType:
            if (t.caseInsensitive) buffer.Append(u"~");
            // The string still belongs to the query, so it goes through Append; AppendOwned would
            // free it under the caller.
            buffer.Append(t.value.str);
            break;
        case vlsGuidType: buffer.AppendOwned(f.guid(t.value.guid)); break;
        // A type without a text form keeps its ",id=" with nothing after it.
        default: break;
        }
    }
}

// The system's own formatters, and those of the core module for the
// object-database form.
const TermFormatters kOwnFormatters = {vlsI32ToString2, vlsU32ToString2, vlsF64ToString2,
                                       [](const GUID& g) { return vlsGuidToString2(&g); }};
// The lambda has no captures, so it converts to the plain function pointer the table holds.
const TermFormatters kCoreFormatters = {vlsI32ToString, vlsU32ToString, vlsF64ToString,
                                        [](const GUID& g) { return vlsGuidToString(g); }};

}  // namespace

HRESULT vlsConvertQueryToString(const vlsQuery* query, WCHAR** text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    // A null term array is accepted only with a count of zero.
    if (!query || (query->termCount && !query->terms)) return E_POINTER;
    TextBuffer buffer;
    // The count is widened before multiplying: 60000000 terms need 4320000040 units, which Start
    // refuses, while 32-bit arithmetic would wrap to 25032744 and pass. Two terms ask for 184
    // units. String lengths are not measured here.
    if (!buffer.Start(kPointQueryText, static_cast<uint64_t>(query->termCount) * 72 + 40))
        return qo::zor::OutOfMemory(kSigQueryText);
    buffer.AppendOwned(vlsGuidToString2(&query->classID));
    AppendFlags(buffer, query->includeSubclasses, query->op);
    AppendTerms(buffer, query->terms, query->termCount, kOwnFormatters);
    *text = buffer.Take();
    return S_OK;
}

HRESULT vlsConvertNeoQueryToString(const vlsNeoQuery* query, WCHAR** text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    if (!query || (query->termCount && !query->terms)) return E_POINTER;
    TextBuffer buffer;
    // The class is a number here, not a GUID, so the head needs less room: "-2147483648,t,a" is 15
    // units.
    if (!buffer.Start(kPointNeoQueryText, static_cast<uint64_t>(query->termCount) * 72 + 20))
        return qo::zor::OutOfMemory(kSigNeoQueryText);
    buffer.Append(I32Text(query->classID));
    AppendFlags(buffer, query->includeSubclasses, query->op);
    AppendTerms(buffer, query->terms, query->termCount, kCoreFormatters);
    *text = buffer.Take();
    return S_OK;
}

// The order of writes is the stream format and must match vlsMarshalQueryFromStream step by step.
// The first counted failure ends the call, with the earlier fields already written.
HRESULT vlsMarshalQueryToStream(const vlsQuery* query, IvlsOutputStream* stream) {
    if (!query || !stream || (query->termCount && !query->terms)) return E_POINTER;
    HRESULT hr;
    if (FAILED(hr = stream->WriteI32(vlsQueryStreamVersion))) return hr;
    if (FAILED(hr = stream->WriteGuid(query->classID))) return hr;
    if (FAILED(hr = stream->WriteI32(query->includeSubclasses))) return hr;
    if (FAILED(hr = stream->WriteI32(query->op))) return hr;
    if (FAILED(hr = stream->WriteU32(query->termCount))) return hr;
    for (uint32_t i = 0; i < query->termCount; ++i) {
        const vlsQueryTerm& t = query->terms[i];
        if (FAILED(hr = stream->WriteAttributeID(t.id))) return hr;
        // The type goes ahead of the value because the reader chooses its read call by it.
        if (FAILED(hr = stream->WriteAttributeType(t.type))) return hr;
        switch (t.type) {
        case vlsI32Type: hr = stream->WriteI32(t.value.i32); break;
        case vlsU32Type: hr = stream->WriteU32(t.value.u32); break;
        case vlsF64Type: hr = stream->WriteF64(t.value.f64); break;
        case vlsStringType:
            // The flag's own result does not count; the text's does.
            stream->WriteI32(t.caseInsensitive);
            hr = stream->WriteString(t.value.str);
            break;
        case vlsGuidType: hr = stream->WriteGuid(t.value.guid); break;
        // Only the ID and type are written for such a term; the reader likewise reads no value, so
        // both stay in step.
        default: break;
        }
        if (FAILED(hr)) return hr;
    }
    return hr;
}

// Frees the strings and the array but not the record itself. The strings go first, since they are
// reached through the array. Clearing both fields lets a second call find no terms.
void vlsFreeQueryTerms(vlsQuery* query) {
    if (!query) return;
    if (query->terms)
        for (uint32_t i = 0; i < query->termCount; ++i)
            if (query->terms[i].type == vlsStringType) vlsFreeString(const_cast<WCHAR*>(query->terms[i].value.str));
    vlsFreeString(query->terms);
    query->terms = nullptr;
    query->termCount = 0;
}

HRESULT vlsMarshalQueryFromStream(IvlsInputStream* stream, vlsQuery* query) {
    if (!stream || !query) return E_POINTER;
    LONG version = 0;
    HRESULT hr = stream->ReadI32(&version);
    if (FAILED(hr) || version != vlsQueryStreamVersion) return hr;

    // Read into a local record; the caller's query changes only when the
    // whole query could be read.
    vlsQuery q{};
    LONG includeSubclasses = 0, op = 0;
    ULONG count = 0;
    if (FAILED(hr = stream->ReadGuid(&q.classID))) return hr;
    if (FAILED(hr = stream->ReadI32(&includeSubclasses))) return hr;
    if (FAILED(hr = stream->ReadI32(&op))) return hr;
    if (FAILED(hr = stream->ReadU32(&count))) return hr;
    // Any nonzero value becomes 1; op is kept as read.
    q.includeSubclasses = includeSubclasses ? 1 : 0;
    q.op = op;
    // A count no writer produces is a malformed stream, not a request for
    // memory: it must not reach the allocator or the out-of-memory report.
    if (count > vlsMaxStreamedQueryTerms) return VLS_E_FOREIGN;
    if (count) {
        if (FAILED(hr = AllocElements(q.terms, kPointQueryTerms, kSigQueryRead, count, true)))
            return hr;
    }
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        vlsQueryTerm& t = q.terms[i];
        // Counted as read so far, so that a failure frees exactly the
        // strings already held.
        q.termCount = i + 1;
        if (FAILED(hr = stream->ReadAttributeID(&t.id))) break;
        if (FAILED(hr = stream->ReadAttributeType(&t.type))) break;
        switch (t.type) {
        case vlsI32Type: hr = stream->ReadI32(&t.value.i32); break;
        case vlsU32Type: hr = stream->ReadU32(&t.value.u32); break;
        case vlsF64Type: hr = stream->ReadF64(&t.value.f64); break;
        case vlsStringType: {
            LONG flag = 0;
            stream->ReadI32(&flag);  // its result does not count
            t.caseInsensitive = flag ? 1 : 0;
            WCHAR* s = nullptr;
            hr = stream->ReadString(&s);
            // A failed read leaves null for the cleanup. If the third of five terms fails here,
            // termCount is 3, so vlsFreeQueryTerms visits three terms and never the two unread
            // ones.
            t.value.str = SUCCEEDED(hr) ? s : nullptr;
            break;
        }
        case vlsGuidType: hr = stream->ReadGuid(&t.value.guid); break;
        default:
            // Types up to the last known one that carry no value are accepted as they are. For a
            // higher one the length of its value is unknown, so reading cannot go on.
            if (t.type > vlsLastAttributeType) hr = VLS_E_FOREIGN;
            break;
        }
    }
    if (FAILED(hr)) {
        vlsFreeQueryTerms(&q);
        return hr;
    }
    // The copy that follows is shallow: the array and strings pass to the caller, who frees them
    // with vlsFreeQueryTerms. Terms the target held before are overwritten, not freed, so it must
    // own none on entry.
    q.termCount = count;
    *query = q;
    return hr;
}
