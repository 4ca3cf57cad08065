// The INI text library (see IniLib.h).
#include "ini/IniLib.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

const char kIniNullSectionName[] = "(null)";

// The keys of one long section by name, so that setting or reading many keys
// of it does not search the whole list each time. It is only a shortcut: it
// remembers the entry pointers it was built from and is checked against the
// list on every use, so a list changed behind its back (entries removed or
// added by other code) rebuilds it rather than mislead a lookup.
struct IniEntryIndex {
    int32_t caseSensitive = 0;
    std::vector<IniEntry*> entries;                  // the list as indexed
    std::unordered_map<std::string, int32_t> first;  // name key -> first position
};

namespace {

// Character classes are fixed (the "C" tables): a locale switched at run time
// must not change how stored names compare or where values are trimmed.
inline bool IsWhite(unsigned char c) { return c <= 0x20 || c == 0x7F; }
inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

constexpr uint32_t kWorkBufferSize = 256;
constexpr uint32_t kValueBufferMin = 256;
constexpr uint32_t kValueBufferSlack = 1024;

char* Duplicate(const char* s, size_t n) {
    char* d = static_cast<char*>(malloc(n + 1));
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// Copy of `s` without leading and trailing white.
char* TrimmedCopy(const char* s) {
    if (!s) s = "";
    while (*s && IsWhite(static_cast<unsigned char>(*s))) ++s;
    size_t n = strlen(s);
    while (n > 0 && IsWhite(static_cast<unsigned char>(s[n - 1]))) --n;
    return Duplicate(s, n);
}

void FreeEntry(IniEntry* e) {
    if (!e) return;
    free(e->name);
    free(e->value);
    free(e);
}

void DropIndex(IniSection* s) {
    delete s->index;
    s->index = nullptr;
}

void FreeSection(IniSection* s) {
    if (!s) return;
    DropIndex(s);
    if (s->entries) {
        int32_t n = ListCount(s->entries);
        for (int32_t i = 1; i <= n; ++i) {
            IniEntry* e = nullptr;
            ListGetItem(s->entries, &e, i);
            FreeEntry(e);
        }
        ListDelete(s->entries);
    }
    free(s->name);
    free(s);
}

IniSection* NewSection(const char* name, int32_t lineNumber) {
    IniSection* s = static_cast<IniSection*>(calloc(1, sizeof(IniSection)));
    if (!s) return nullptr;
    s->name = TrimmedCopy(name);
    s->entries = ListNew(sizeof(IniEntry*));
    s->lineNumber = lineNumber;
    if (!s->name || !s->entries) {
        FreeSection(s);
        return nullptr;
    }
    return s;
}

IniSection* SectionAt(const IniDocument* doc, int32_t i) {
    IniSection* s = nullptr;
    ListGetItem(doc->sections, &s, i);
    return s;
}

IniEntry* EntryAt(const IniSection* s, int32_t i) {
    IniEntry* e = nullptr;
    ListGetItem(s->entries, &e, i);
    return e;
}

bool NamesEqual(const IniDocument* doc, const char* a, const char* b) {
    return doc->caseSensitive ? strcmp(a, b) == 0 : IniCompareI(a, b) == 0;
}

bool IsNullSection(const IniDocument* doc, const IniSection* s) {
    return NamesEqual(doc, s->name, kIniNullSectionName);
}

void RemoveAllSections(IniDocument* doc) {
    for (int32_t n = ListCount(doc->sections); n > 0; --n) {
        IniSection* s = nullptr;
        ListRemoveItem(doc->sections, &s, n);
        FreeSection(s);
    }
    doc->cache = nullptr;
}

// A continuation key is "<base> Line<digits>" with a number that fits 32 bits.
bool ParseContinuation(const char* name, size_t* baseLength, long* number) {
    const char* mark = strstr(name, " Line");
    if (!mark) return false;
    const char* digits = mark + 5;
    if (!*digits) return false;
    for (const char* p = digits; *p; ++p)
        if (!IsDigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(digits, &end, 10);
    if (errno == ERANGE || v > INT32_MAX) return false;
    *baseLength = static_cast<size_t>(mark - name);
    *number = v;
    return true;
}

bool SameBase(const IniDocument* doc, const char* a, size_t an, const char* b, size_t bn) {
    if (doc->caseSensitive) return an == bn && memcmp(a, b, an) == 0;
    if (an != bn) return false;
    for (size_t i = 0; i < an; ++i)
        if (Upper(static_cast<unsigned char>(a[i])) != Upper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A name in the form two names equal to each other share (for names without
// leading or trailing white); throws std::bad_alloc.
std::string FoldedName(const IniDocument* doc, const char* name) {
    std::string out(name);
    if (!doc->caseSensitive)
        for (char& c : out) c = static_cast<char>(Upper(static_cast<unsigned char>(c)));
    return out;
}

bool StartsRun(const IniEntry* e) {
    size_t baseLength = 0;
    long number = 0;
    return ParseContinuation(e->name, &baseLength, &number) && number == 1;
}

// Joins runs of continuation keys ("k Line0001", "k Line0002", ...) into one
// entry "k". A run continues only over keys of the same base name, so keys of
// two different names are never merged into one. One pass that compacts the
// list in place: the work stays linear in the number of keys.
int32_t JoinContinuations(IniDocument* doc, IniSection* s) {
    const int32_t count = ListCount(s->entries);
    bool any = false;
    for (int32_t i = 1; i <= count && !any; ++i) any = StartsRun(EntryAt(s, i));
    if (!any) return 0;
    DropIndex(s);  // names change in place below
    auto slot = [s](int32_t i) { return static_cast<IniEntry**>(ListGetItemPtr(s->entries, i)); };
    std::unordered_map<std::string, int32_t> byName;  // folded name -> position kept
    int32_t kept = 0;             // entries 1..kept are final
    int32_t next = 1;             // the first entry not yet read
    IniEntry* pending = nullptr;  // read and whole, not yet kept
    int32_t result = 0;
    try {
        while (next <= count) {
            IniEntry* first = *slot(next);
            int32_t j = next + 1;
            size_t baseLen = 0;
            long num = 0;
            if (ParseContinuation(first->name, &baseLen, &num) && num == 1) {
                size_t total = strlen(first->value);
                for (; j <= count; ++j) {
                    IniEntry* e = *slot(j);
                    size_t bl = 0;
                    long n = 0;
                    if (!ParseContinuation(e->name, &bl, &n) || n == 1) break;
                    if (!SameBase(doc, first->name, baseLen, e->name, bl)) break;
                    total += strlen(e->value);
                }
                size_t trimmedBase = baseLen;
                while (trimmedBase > 0 && IsWhite(static_cast<unsigned char>(first->name[trimmedBase - 1])))
                    --trimmedBase;
                char* base = Duplicate(first->name, trimmedBase);
                char* value = static_cast<char*>(malloc(total + 1));
                if (!base || !value) {
                    free(base);
                    free(value);
                    result = INI_E_NOMEM;
                    break;
                }
                size_t pos = 0;
                for (int32_t k = next; k < j; ++k) {
                    IniEntry* e = *slot(k);
                    size_t n = strlen(e->value);
                    memcpy(value + pos, e->value, n);
                    pos += n;
                    if (k > next) FreeEntry(e);
                }
                value[pos] = '\0';
                free(first->name);
                free(first->value);
                first->name = base;
                first->value = value;
            }
            pending = first;
            next = j;
            // A joined key is one more occurrence of its name: like a
            // repeated key it keeps the first position and the value that
            // comes last.
            if (doc->merge) {
                auto [it, added] = byName.emplace(FoldedName(doc, pending->name), kept + 1);
                if (!added) {
                    IniEntry* earlier = *slot(it->second);
                    std::swap(earlier->value, pending->value);
                    earlier->quote = pending->quote;
                    FreeEntry(pending);
                    pending = nullptr;
                    continue;
                }
            }
            *slot(++kept) = pending;
            pending = nullptr;
        }
    } catch (const std::bad_alloc&) {
        result = INI_E_NOMEM;
    }
    // Whatever was not reached stays as it is.
    if (pending) *slot(++kept) = pending;
    for (; next <= count; ++next) *slot(++kept) = *slot(next);
    ListRemoveItems(s->entries, nullptr, kept + 1, count - kept);
    return result;
}

// Names and values from callers must not change the structure of the text
// when it is read back: no line breaks anywhere, no ']' in a section name,
// no separator, comment or header start in a key, and no key that the reader
// would take for a continuation line.
bool HasLineBreak(const char* s) { return strpbrk(s, "\r\n") != nullptr; }

bool StorableSectionName(const char* trimmed) {
    return *trimmed && !HasLineBreak(trimmed) && !strchr(trimmed, ']');
}

bool StorableKey(const IniDocument* doc, const char* trimmed) {
    if (!*trimmed || HasLineBreak(trimmed) || strchr(trimmed, '=')) return false;
    if (trimmed[0] == ';' || trimmed[0] == '[') return false;
    if ((doc->readFlags & INI_READ_COLON) && strchr(trimmed, ':')) return false;
    size_t bl = 0;
    long n = 0;
    return !ParseContinuation(trimmed, &bl, &n);
}

// Stores one entry; `value` is taken as given (already escaped).
int32_t IniAddEntry(IniDocument* doc, const char* section, const char* key, const char* value,
                    int32_t quote) {
    if (!section || !*section || !key || !*key) return INI_E_BAD_NAME;
    char* sectionName = TrimmedCopy(section);
    char* keyName = TrimmedCopy(key);
    if (!sectionName || !keyName) {
        free(sectionName);
        free(keyName);
        doc->cache = nullptr;
        return INI_E_NOMEM;
    }
    int32_t result = 1;
    if (!StorableSectionName(sectionName) || !StorableKey(doc, keyName) || HasLineBreak(value)) {
        result = INI_E_BAD_NAME;
    }
    IniSection* created = nullptr;
    IniSection* s = nullptr;
    if (result == 1) {
        s = IniFindSection(doc, sectionName);
        if (!s) {
            s = created = NewSection(sectionName, -1);
            if (!s) result = INI_E_NOMEM;
        }
    }
    if (result == 1) {
        IniEntry* e = IniFindEntry(doc, s, keyName);
        if (e && doc->merge) {
            char* v = TrimmedCopy(value);
            if (!v) {
                result = INI_E_NOMEM;
            } else {
                free(e->value);
                e->value = v;
                e->quote = quote;
            }
        } else {
            e = static_cast<IniEntry*>(calloc(1, sizeof(IniEntry)));
            if (e) {
                e->name = TrimmedCopy(keyName);
                e->value = TrimmedCopy(value);
                e->quote = quote;
            }
            if (!e || !e->name || !e->value || !ListInsertItem(s->entries, &e, 0)) {
                FreeEntry(e);
                result = INI_E_NOMEM;
            }
        }
    }
    if (result == 1 && created) {
        if (ListInsertItem(doc->sections, &created, 0)) {
            doc->cache = created;
        } else {
            result = INI_E_NOMEM;
        }
    }
    if (result != 1 && created) FreeSection(created);
    if (result == INI_E_NOMEM) doc->cache = nullptr;
    free(sectionName);
    free(keyName);
    return result;
}

// Growable text for building output lines.
struct Text {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    ~Text() { free(data); }
    bool reserve(size_t n) {
        if (n + 1 <= capacity) return true;
        size_t c = capacity ? capacity : 64;
        while (c < n + 1) {
            if (c > SIZE_MAX / 2) return false;
            c *= 2;
        }
        char* d = static_cast<char*>(realloc(data, c));
        if (!d) return false;
        data = d;
        capacity = c;
        return true;
    }
    bool append(const char* s, size_t n) {
        if (!reserve(length + n)) return false;
        memcpy(data + length, s, n);
        length += n;
        data[length] = '\0';
        return true;
    }
    bool append(const char* s) { return append(s, strlen(s)); }
    bool append(char c) { return append(&c, 1); }
    void clear() {
        length = 0;
        if (data) data[0] = '\0';
    }
};

// Whether the reader would take surrounding quotes off this text.
bool ReaderStripsQuotes(const IniDocument* doc, const char* text, size_t n) {
    if (n < 2 || text[0] != text[n - 1]) return false;
    return (text[0] == '"' && (doc->readFlags & INI_READ_DOUBLE_QUOTES)) ||
           (text[0] == '\'' && (doc->readFlags & INI_READ_SINGLE_QUOTES));
}

// Length of the next piece of a value split over continuation lines.
size_t NextPiece(const IniDocument* doc, const char* value, size_t pos, size_t valueLen, size_t chunk) {
    size_t piece = valueLen - pos;
    if (piece <= chunk) return piece;
    piece = chunk;
    if (doc->breakChar) {
        for (size_t q = piece; q > 0; --q) {
            if (static_cast<unsigned char>(value[pos + q - 1]) == static_cast<unsigned char>(doc->breakChar))
                return q;
        }
    }
    return piece;
}

// An unquoted piece must read back as written: values are trimmed and may
// lose surrounding quotes on reading.
bool PieceReadsBack(const IniDocument* doc, const char* piece, size_t n) {
    return !IsWhite(static_cast<unsigned char>(piece[0])) && !IsWhite(static_cast<unsigned char>(piece[n - 1])) &&
           !ReaderStripsQuotes(doc, piece, n);
}

// Whether `name` is "<base> Line<digits>" with " Line" in any case: the
// reader merges names that differ in case only, so such a key takes the
// place of a piece key written for `base`.
bool NamesPieceOf(const IniDocument* doc, const char* name, const char* base, size_t n) {
    if (doc->caseSensitive || strlen(name) <= n + 5 || !SameBase(doc, base, n, name, n)) return false;
    static const char kLine[] = " LINE";
    for (size_t i = 0; i < 5; ++i)
        if (Upper(static_cast<unsigned char>(name[n + i])) != static_cast<unsigned char>(kLine[i])) return false;
    for (const char* p = name + n + 5; *p; ++p)
        if (!IsDigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Whether another key of the section is a continuation key of `base`: lines
// written for `base` would then collide with it on reading.
bool HasContinuationOf(const IniDocument* doc, const IniSection* s, const IniEntry* self, const char* base) {
    size_t n = strlen(base);
    for (int32_t i = 1; i <= ListCount(s->entries); ++i) {
        const IniEntry* e = EntryAt(s, i);
        size_t bl = 0;
        long num = 0;
        if (e == self) continue;
        if (ParseContinuation(e->name, &bl, &num) && SameBase(doc, base, n, e->name, bl)) return true;
        if (NamesPieceOf(doc, e->name, base, n)) return true;
    }
    return false;
}

int32_t WriteEntry(const IniDocument* doc, const IniSection* s, const IniEntry* e, IniOutputFunc output,
                   void* context) {
    const char* sep = (doc->writeFlags & INI_WRITE_SPACED) ? " = " : "=";
    size_t nameLen = strlen(e->name);
    size_t valueLen = strlen(e->value);
    // A stored value that itself looks quoted gets quotes of its own, or the
    // reader would take its quotes off.
    int32_t quote = e->quote;
    if (!quote && ReaderStripsQuotes(doc, e->value, valueLen))
        quote = (doc->readFlags & INI_READ_DOUBLE_QUOTES) ? '"' : '\'';
    size_t quoteLen = quote ? 2 : 0;
    size_t full = nameLen + strlen(sep) + valueLen + quoteLen;
    // An empty value under a long name stays on one line, and so does a name
    // holding " Line" (its continuation keys would not be recognised).
    bool split = doc->lineWidth != -1 && full > static_cast<size_t>(doc->lineWidth < 0 ? 0 : doc->lineWidth) &&
                 valueLen > 0 && !strstr(e->name, " Line") && !HasContinuationOf(doc, s, e, e->name);
    long long chunk = 0;
    if (split) {
        chunk = static_cast<long long>(doc->lineWidth) - static_cast<long long>(nameLen) - (quote ? 14 : 12);
        if (chunk <= 0) return INI_E_CANNOT_SPLIT;
        if (!quote) {
            // Pieces that would not read back as written keep the entry on one line.
            for (size_t pos = 0; split && pos < valueLen;) {
                size_t n = NextPiece(doc, e->value, pos, valueLen, static_cast<size_t>(chunk));
                split = PieceReadsBack(doc, e->value + pos, n);
                pos += n;
            }
        }
    }
    Text line;
    if (!split) {
        bool ok = line.append(e->name) && line.append(sep);
        if (ok && quote) ok = line.append(static_cast<char>(quote));
        ok = ok && line.append(e->value, valueLen);
        if (ok && quote) ok = line.append(static_cast<char>(quote));
        if (!ok) return INI_E_NOMEM;
        return output(context, line.data);
    }
    size_t pos = 0;
    for (long k = 1; pos < valueLen; ++k) {
        size_t piece = NextPiece(doc, e->value, pos, valueLen, static_cast<size_t>(chunk));
        char number[24];
        snprintf(number, sizeof number, "%04ld", k);
        line.clear();
        bool ok = line.append(e->name) && line.append(" Line") && line.append(number) && line.append(sep);
        if (ok && quote) ok = line.append(static_cast<char>(quote));
        ok = ok && line.append(e->value + pos, piece);
        if (ok && quote) ok = line.append(static_cast<char>(quote));
        if (!ok) return INI_E_NOMEM;
        int32_t r = output(context, line.data);
        if (r < 0) return r;
        pos += piece;
    }
    return 0;
}

int32_t WriteSection(const IniDocument* doc, const IniSection* s, const IniSection* previous,
                     IniOutputFunc output, void* context) {
    bool sparse = (doc->writeFlags & INI_WRITE_SPARSE_BLANKS) != 0;
    bool isNull = IsNullSection(doc, s);
    int32_t r = 0;
    if (sparse && s->lineNumber < 0 && previous && previous->lineNumber >= 0) {
        if ((r = output(context, "")) < 0) return r;
    }
    // "(null)" is written without a header only where the reader puts
    // header-less keys back into it (read flag 8).
    if (!isNull || !(doc->readFlags & INI_READ_COLON)) {
        Text header;
        if (!header.append('[') || !header.append(s->name) || !header.append(']')) return INI_E_NOMEM;
        if ((r = output(context, header.data)) < 0) return r;
    }
    int32_t n = ListCount(s->entries);
    for (int32_t i = 1; i <= n; ++i) {
        if ((r = WriteEntry(doc, s, EntryAt(s, i), output, context)) < 0) return r;
    }
    if (!(sparse && (s->lineNumber >= 0 || isNull))) {
        if ((r = output(context, "")) < 0) return r;
    }
    return 0;
}

// The sections and keys read so far, by name, so that reading stays linear
// in the size of the text: a search of the lists for every line would make a
// large or hostile file take hours. Names read are trimmed, so two of them
// compare equal exactly when their folded forms are equal.
class ParseIndex {
public:
    explicit ParseIndex(const IniDocument* doc) : doc_(doc) {}

    // Null when not read yet; throws std::bad_alloc.
    IniSection* Section(const char* name) {
        auto it = sections_.find(Folded(name));
        return it == sections_.end() ? nullptr : it->second;
    }
    void AddSection(IniSection* s) { sections_.emplace(Folded(s->name), s); }

    IniEntry* Entry(const IniSection* s, const char* key) {
        auto it = entries_.find(EntryKey(s, key));
        return it == entries_.end() ? nullptr : it->second;
    }
    void AddEntry(const IniSection* s, IniEntry* e) { entries_.emplace(EntryKey(s, e->name), e); }

private:
    std::string Folded(const char* name) const { return FoldedName(doc_, name); }
    std::string EntryKey(const IniSection* s, const char* key) const {
        std::string out(reinterpret_cast<const char*>(&s), sizeof s);
        return out + Folded(key);
    }

    const IniDocument* doc_;
    std::unordered_map<std::string, IniSection*> sections_;
    std::unordered_map<std::string, IniEntry*> entries_;
};

int32_t ParseLine(IniDocument* doc, ParseIndex& index, char* line, int32_t lineNumber,
                  IniSection** current) {
    char* p = line;
    while (*p && IsWhite(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0' || *p == ';') return 0;
    if (*p == '[') {
        char* name = p + 1;
        while (*name && IsWhite(static_cast<unsigned char>(*name))) ++name;
        char* close = strchr(name, ']');
        if (!close) return 0;
        char* end = close;
        while (end > name && IsWhite(static_cast<unsigned char>(end[-1]))) --end;
        if (end == name) return 0;
        *end = '\0';
        IniSection* s = doc->merge ? index.Section(name) : nullptr;
        if (!s) {
            s = NewSection(name, lineNumber);
            if (!s) return INI_E_NOMEM;
            if (!ListInsertItem(doc->sections, &s, 0)) {
                FreeSection(s);
                return INI_E_NOMEM;
            }
            index.AddSection(s);
        }
        s->lineNumber = lineNumber;
        *current = s;
        return 0;
    }
    // A key line.
    char* sep = nullptr;
    size_t sepLen = 1;
    for (char* q = p; *q; ++q) {
        if (*q == '=') {
            sep = q;
            break;
        }
        if ((doc->readFlags & INI_READ_COLON) && *q == ':') {
            sep = q;
            if (q[1] == '=') sepLen = 2;
            break;
        }
    }
    if (!sep) return 0;
    char* keyEnd = sep;
    while (keyEnd > p && IsWhite(static_cast<unsigned char>(keyEnd[-1]))) --keyEnd;
    if (keyEnd == p) return 0;
    char* value = sep + sepLen;
    while (*value && IsWhite(static_cast<unsigned char>(*value))) ++value;
    size_t valueLen = strlen(value);
    while (valueLen > 0 && IsWhite(static_cast<unsigned char>(value[valueLen - 1]))) --valueLen;
    if (valueLen == 0 && !(doc->readFlags & INI_READ_EMPTY_VALUES)) return 0;
    *keyEnd = '\0';
    value[valueLen] = '\0';
    int32_t quote = 0;
    if (valueLen >= 2) {
        char first = value[0], last = value[valueLen - 1];
        if ((doc->readFlags & INI_READ_DOUBLE_QUOTES) && first == '"' && last == '"') {
            quote = '"';
        } else if ((doc->readFlags & INI_READ_SINGLE_QUOTES) && first == '\'' && last == '\'') {
            quote = '\'';
        }
        if (quote) {
            value[valueLen - 1] = '\0';
            ++value;
        }
    }
    if (!*current && (doc->readFlags & INI_READ_COLON)) {
        IniSection* s = NewSection(kIniNullSectionName, -1);
        if (!s) return INI_E_NOMEM;
        if (!ListInsertItem(doc->sections, &s, 0)) {
            FreeSection(s);
            return INI_E_NOMEM;
        }
        index.AddSection(s);
        *current = s;
    }
    if (!*current) return 0;
    IniEntry* e = doc->merge ? index.Entry(*current, p) : nullptr;
    if (e) {
        char* v = Duplicate(value, strlen(value));
        if (!v) return INI_E_NOMEM;
        free(e->value);
        e->value = v;
        e->quote = quote;
        return 0;
    }
    e = static_cast<IniEntry*>(calloc(1, sizeof(IniEntry)));
    if (!e) return INI_E_NOMEM;
    e->name = Duplicate(p, strlen(p));
    e->value = Duplicate(value, strlen(value));
    e->quote = quote;
    if (!e->name || !e->value || !ListInsertItem((*current)->entries, &e, 0)) {
        FreeEntry(e);
        return INI_E_NOMEM;
    }
    index.AddEntry(*current, e);
    return 0;
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

// ---- comparisons ----

int32_t IniCompareI(const char* a, const char* b) {
    if (!a || !b) return (!a && !b) ? 0 : (!a ? -1 : 1);
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && IsWhite(*x)) ++x;
    while (*y && IsWhite(*y)) ++y;
    for (;;) {
        if (!*y) {
            while (*x && IsWhite(*x)) ++x;
            return *x ? 1 : 0;
        }
        if (!*x) {
            while (*y && IsWhite(*y)) ++y;
            return *y ? -1 : 0;
        }
        unsigned char cx = Upper(*x), cy = Upper(*y);
        if (cx != cy) return cx < cy ? -1 : 1;
        ++x;
        ++y;
    }
}

int32_t IniCompareISectionToName(const void* name, const void* item) {
    return IniCompareI(static_cast<const char*>(name), (*static_cast<IniSection* const*>(item))->name);
}

int32_t IniCompareSectionToName(const void* name, const void* item) {
    return strcmp(static_cast<const char*>(name), (*static_cast<IniSection* const*>(item))->name);
}

int32_t IniCompareIEntryToName(const void* name, const void* item) {
    return IniCompareI(static_cast<const char*>(name), (*static_cast<IniEntry* const*>(item))->name);
}

int32_t IniCompareEntryToName(const void* name, const void* item) {
    return strcmp(static_cast<const char*>(name), (*static_cast<IniEntry* const*>(item))->name);
}

// ---- document ----

IniDocument* IniNew(uint32_t reserved) {
    if (reserved != 0) return nullptr;
    IniDocument* doc = static_cast<IniDocument*>(calloc(1, sizeof(IniDocument)));
    if (!doc) return nullptr;
    doc->sections = ListNew(sizeof(IniSection*));
    doc->valueBuffer = MemBlockNew(kValueBufferMin);
    if (!doc->sections || !doc->valueBuffer) {
        ListDelete(doc->sections);
        MemBlockFree(doc->valueBuffer);
        free(doc);
        return nullptr;
    }
    doc->cache = nullptr;
    doc->merge = 1;
    doc->caseSensitive = 0;
    doc->lineWidth = 80;
    doc->breakChar = 0;
    doc->writeFlags = INI_WRITE_TEMP_FILE | INI_WRITE_FRESH_TEMP | INI_WRITE_SPACED;
    doc->readFlags = INI_READ_DOUBLE_QUOTES;
    return doc;
}

void IniDelete(IniDocument* doc) {
    if (!doc) return;
    RemoveAllSections(doc);
    ListDelete(doc->sections);
    MemBlockFree(doc->valueBuffer);
    free(doc);
}

int32_t IniSetWriteOptions(IniDocument* doc, int32_t lineWidth, int32_t breakChar, uint32_t writeFlags) {
    if (!doc) return 0;
    if (breakChar > 127) return INI_E_BAD_BREAK;
    doc->lineWidth = lineWidth;
    doc->breakChar = breakChar;
    doc->writeFlags = writeFlags;
    return 1;
}

int32_t IniSetReadOptions(IniDocument* doc, uint32_t readFlags) {
    if (!doc) return 0;
    doc->readFlags = readFlags;
    return 1;
}

IniSection* IniFindSection(IniDocument* doc, const char* section) {
    if (!doc || !section) return nullptr;
    if (doc->cache && NamesEqual(doc, section, doc->cache->name)) return doc->cache;
    int32_t i = ListFindItem(doc->sections, section, -1,
                             doc->caseSensitive ? IniCompareSectionToName : IniCompareISectionToName);
    if (i == 0) return nullptr;
    doc->cache = SectionAt(doc, i);
    return doc->cache;
}

namespace {

// Sections shorter than this are searched: the index would cost more.
constexpr int32_t kIndexedSectionLength = 32;

IniEntry* SearchEntries(const IniDocument* doc, const IniSection* section, const char* key) {
    int32_t i = ListFindItem(section->entries, key, -1,
                             doc->caseSensitive ? IniCompareEntryToName : IniCompareIEntryToName);
    return i ? EntryAt(section, i) : nullptr;
}

// The form in which two names the search takes as equal are the same
// string: as stored when case counts, else without surrounding white and
// folded to upper case (what IniCompareI compares).
std::string IndexKey(int32_t caseSensitive, const char* name) {
    if (caseSensitive) return name;
    while (*name && IsWhite(static_cast<unsigned char>(*name))) ++name;
    size_t n = strlen(name);
    while (n > 0 && IsWhite(static_cast<unsigned char>(name[n - 1]))) --n;
    std::string out(name, n);
    for (char& c : out) c = static_cast<char>(Upper(static_cast<unsigned char>(c)));
    return out;
}

// The first entry named `key`, as SearchEntries finds it. Without memory for
// the index the search answers.
IniEntry* IndexedEntry(const IniDocument* doc, IniSection* s, const char* key) {
    const int32_t count = ListCount(s->entries);
    try {
        if (!s->index) s->index = new IniEntryIndex;
        IniEntryIndex& ix = *s->index;
        IniEntry* const* items = static_cast<IniEntry* const*>(ListGetItemPtr(s->entries, 1));
        size_t known = ix.entries.size();
        // Entries appended since the last use are added; any other change
        // of the list starts the index afresh.
        if (ix.caseSensitive != doc->caseSensitive || known > static_cast<size_t>(count) ||
            (known > 0 && memcmp(ix.entries.data(), items, known * sizeof(IniEntry*)) != 0)) {
            ix.entries.clear();
            ix.first.clear();
            ix.caseSensitive = doc->caseSensitive;
            known = 0;
        }
        for (size_t i = known; i < static_cast<size_t>(count); ++i) {
            ix.first.emplace(IndexKey(ix.caseSensitive, items[i]->name), static_cast<int32_t>(i + 1));
            ix.entries.push_back(items[i]);
        }
        auto it = ix.first.find(IndexKey(ix.caseSensitive, key));
        if (it == ix.first.end()) return nullptr;
        IniEntry* e = items[it->second - 1];
        if (NamesEqual(doc, key, e->name)) return e;
        // A name rewritten in place behind the index.
        DropIndex(s);
        return SearchEntries(doc, s, key);
    } catch (const std::bad_alloc&) {
        DropIndex(s);
        return SearchEntries(doc, s, key);
    }
}

}  // namespace

IniEntry* IniFindEntry(IniDocument* doc, IniSection* section, const char* key) {
    if (!doc || !section || !key) return nullptr;
    if (ListCount(section->entries) < kIndexedSectionLength) return SearchEntries(doc, section, key);
    return IndexedEntry(doc, section, key);
}

int32_t IniSectionExists(IniDocument* doc, const char* section) {
    return IniFindSection(doc, section) ? 1 : 0;
}

int32_t IniEntryExists(IniDocument* doc, const char* section, const char* key) {
    return IniFindEntry(doc, IniFindSection(doc, section), key) ? 1 : 0;
}

int32_t IniGetSectionCount(const IniDocument* doc) { return doc ? ListCount(doc->sections) : 0; }

int32_t IniGetEntryCount(IniDocument* doc, const char* section) {
    IniSection* s = IniFindSection(doc, section);
    return s ? ListCount(s->entries) : 0;
}

int32_t IniGetEntryName(IniDocument* doc, const char* section, int32_t index, const char** name) {
    IniSection* s = IniFindSection(doc, section);
    if (!s || index < 1 || index > ListCount(s->entries)) return 0;
    if (name) *name = EntryAt(s, index)->name;
    return 1;
}

int32_t IniRemoveSection(IniDocument* doc, const char* section) {
    IniSection* s = IniFindSection(doc, section);
    if (!s) return 0;
    int32_t i = ListFindItem(doc->sections, &s, -1, nullptr);
    if (i == 0) return 0;
    ListRemoveItem(doc->sections, nullptr, i);
    if (doc->cache == s) doc->cache = nullptr;
    FreeSection(s);
    return 1;
}

char* IniEscape(const char* value) {
    if (!value) value = "";
    Text out;
    if (!out.reserve(strlen(value))) return nullptr;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        bool ok;
        switch (*p) {
        case '"': ok = out.append("\\\"", 2); break;
        case '\t': ok = out.append("\\t", 2); break;
        case '\n': ok = out.append("\\n", 2); break;
        case '\\': ok = out.append("\\\\", 2); break;
        default:
            if (IsControl(*p) || *p == ' ') {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(*p));
                ok = out.append(hex, 4);
            } else {
                ok = out.append(static_cast<char>(*p));
            }
        }
        if (!ok) return nullptr;
    }
    char* result = out.data;
    out.data = nullptr;
    return result;
}

char* IniUnescape(const char* value) {
    if (!value) value = "";
    size_t n = strlen(value);
    char* out = static_cast<char*>(malloc(n + 1));
    if (!out) return nullptr;
    size_t o = 0;
    bool pending = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\\') {
            if (pending) out[o++] = '\\';
            pending = !pending;
            continue;
        }
        if (c == 'n') {
            out[o++] = pending ? '\n' : 'n';
        } else if (c == 't') {
            out[o++] = pending ? '\t' : 't';
        } else if (c == 'x') {
            // "\x" cut short by the end of the value (hand-edited text) is a
            // literal 'x'; what follows is kept.
            if (pending && n - i - 1 >= 2) {
                int hi = HexDigit(static_cast<unsigned char>(value[i + 1]));
                int lo = HexDigit(static_cast<unsigned char>(value[i + 2]));
                out[o++] = static_cast<char>(static_cast<unsigned char>((hi * 16 + lo) & 0xFF));
                i += 2;
            } else {
                out[o++] = 'x';
            }
        } else {
            out[o++] = static_cast<char>(c);
        }
        pending = false;
    }
    out[o] = '\0';
    return out;
}

int32_t IniSetString(IniDocument* doc, const char* section, const char* key, const char* value,
                     int32_t quoted, int32_t escaped) {
    if (!doc) return INI_E_BAD_NAME;
    if (!value) value = "";
    char* esc = nullptr;
    if (escaped) {
        esc = IniEscape(value);
        if (!esc) return INI_E_NOMEM;
        value = esc;
    }
    int32_t r = IniAddEntry(doc, section, key, value, quoted ? '"' : 0);
    free(esc);
    return r;
}

int32_t IniGetRawString(IniDocument* doc, const char* section, const char* key, const char** value) {
    IniEntry* e = IniFindEntry(doc, IniFindSection(doc, section), key);
    if (value) *value = e ? e->value : nullptr;
    return e ? 1 : 0;
}

int32_t IniGetString(IniDocument* doc, const char* section, const char* key, const char** value) {
    if (value) *value = nullptr;
    IniEntry* e = IniFindEntry(doc, IniFindSection(doc, section), key);
    if (!e) return 0;
    char* plain = IniUnescape(e->value);
    if (!plain) return INI_E_NOMEM;
    size_t need = strlen(plain) + 1;
    if (need > UINT32_MAX) {
        free(plain);
        return INI_E_NOMEM;
    }
    uint32_t size = doc->valueBuffer->size;
    if (size < need || size - need > kValueBufferSlack) {
        uint32_t want = static_cast<uint32_t>(need < kValueBufferMin ? kValueBufferMin : need);
        if (!MemBlockResize(doc->valueBuffer, want)) {
            free(plain);
            return INI_E_NOMEM;
        }
    }
    memcpy(doc->valueBuffer->data, plain, need);
    free(plain);
    if (value) *value = reinterpret_cast<const char*>(doc->valueBuffer->data);
    return 1;
}

int32_t IniGetU32(IniDocument* doc, const char* section, const char* key, uint32_t* number) {
    const char* v = nullptr;
    if (!IniGetRawString(doc, section, key, &v) || !v) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
    while (*p && IsWhite(*p)) ++p;
    if (!*p) return 0;
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        return INI_E_NOT_U32;
    }
    uint32_t acc = 0;
    bool digits = false;
    while (IsDigit(*p)) {
        uint32_t d = *p - '0';
        if (acc > 429496729u || (acc == 429496729u && d >= 6)) return INI_E_NOT_U32;
        acc = acc * 10 + d;
        digits = true;
        ++p;
    }
    while (*p && IsWhite(*p)) ++p;
    if (*p || !digits) return INI_E_NOT_U32;
    if (number) *number = acc;
    return 1;
}

int32_t IniParse(IniDocument* doc, IniInputFunc input, void* context) {
    if (!doc || !input) return INI_E_NOMEM;
    RemoveAllSections(doc);
    size_t capacity = kWorkBufferSize;
    char* line = static_cast<char*>(malloc(capacity));
    if (!line) return INI_E_NOMEM;
    IniSection* current = nullptr;
    int32_t result = 0;
    ParseIndex index(doc);
    for (;;) {
        int32_t endOfData = 0, endOfLine = 0, lineNumber = 0;
        line[0] = '\0';
        result = input(context, line, static_cast<uint32_t>(kWorkBufferSize - 1), &endOfData, &endOfLine,
                       &lineNumber);
        if (result < 0) break;
        size_t length = strnlen(line, kWorkBufferSize - 1);
        while (!endOfLine && !endOfData) {
            if (capacity >= size_t{kIniMaxLineLength} + 1) {
                result = INI_E_LINE_TOO_LONG;
                break;
            }
            size_t grown = capacity * 2;
            if (grown > size_t{kIniMaxLineLength} + 1) grown = size_t{kIniMaxLineLength} + 1;
            char* bigger = static_cast<char*>(realloc(line, grown));
            if (!bigger) {
                result = INI_E_NOMEM;
                break;
            }
            line = bigger;
            capacity = grown;
            line[length] = '\0';
            result = input(context, line + length, static_cast<uint32_t>(capacity - 1 - length), &endOfData,
                           &endOfLine, &lineNumber);
            if (result < 0) break;
            length += strnlen(line + length, capacity - 1 - length);
        }
        if (result < 0) break;
        line[length] = '\0';
        if (endOfLine || length > 0) {
            try {
                result = ParseLine(doc, index, line, lineNumber, &current);
            } catch (const std::bad_alloc&) {
                result = INI_E_NOMEM;
            }
            if (result < 0) break;
        }
        if (endOfData) break;
    }
    free(line);
    if (result < 0) return result;
    for (int32_t i = 1; i <= ListCount(doc->sections); ++i) {
        int32_t r = JoinContinuations(doc, SectionAt(doc, i));
        if (r < 0) return r;
    }
    return 0;
}

int32_t IniWrite(IniDocument* doc, IniOutputFunc output, void* context) {
    if (!doc || !output) return INI_E_NOMEM;
    // Entries of the header-less "(null)" section can only be read back into
    // it when they come before every header, so it is written first.
    const IniSection* previous = nullptr;
    int32_t n = ListCount(doc->sections);
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 1; i <= n; ++i) {
            const IniSection* s = SectionAt(doc, i);
            bool headerless = IsNullSection(doc, s) && (doc->readFlags & INI_READ_COLON);
            if (headerless != (pass == 0)) continue;
            int32_t r = WriteSection(doc, s, previous, output, context);
            if (r < 0) return r;
            previous = s;
        }
    }
    return 0;
}
