/*
 * Implements an owning, zero-terminated, growable string whose buffer is described by three
 * pointers: its start, the end of the contents and the end of the capacity. Constructors obtain
 * the first buffer; after that, assignment resizes it towards an exact fit, while appending goes
 * through one growth routine that may move it. Text of the other unit width is measured first and
 * converted second, both for new strings and for appends. Searches compare exact units, whereas
 * the comparisons share two templates, one for zero-terminated texts and one for ranges, each
 * parameterised by a raw or a folding unit function.
 */
#include "qo/zor/StringBase.h"

#include <climits>
#include <cstring>
#include <functional>

#include "qo/zor/Exception.h"
#include "qo/zor/Memory.h"
#include "qo/zor/SafeInteger.h"
#include "qo/zor/osdep/AnsiToWide.h"
#include "qo/zor/osdep/WideToAnsi.h"

namespace qo::zor {

namespace {

// Bytes of a buffer of n units plus the terminator, checked.
template <class C>
size_t BufferBytes(size_t n) {
    // The extra unit holds the terminator: n = 5 gives 6 bytes of narrow text or 12 of wide text.
    // An unchecked sum or product could wrap and yield a block smaller than the text.
    return SafeInteger::Multiply(SafeInteger::Add(n, 1), sizeof(C));
}

template <class C>
size_t TextLength(const C* text) noexcept {
    // Null counts as length 0, which lets the pointer constructors and assignments pass their
    // argument on untested.
    if (text == nullptr) return 0;
    const C* p = text;
    while (*p != 0) ++p;
    return static_cast<size_t>(p - text);
}

template <class C>
inline int RawUnit(C unit) noexcept {
    // A plain char may be signed, so byte 0xE9 could widen to -23 and sort before the ASCII
    // letters; going through the unsigned type gives 233.
    return static_cast<int>(static_cast<std::make_unsigned_t<C>>(unit));
}

// The fixed case fold: ASCII letters only, whatever the process locale.
template <class C>
inline int FoldedUnit(C unit) noexcept {
    int u = RawUnit(unit);
    // Folding goes to upper case, which also decides where the punctuation between the two
    // alphabets sorts: 'a' becomes 65 and comes before '_' at 95, although its raw value 97 comes
    // after it.
    return (u >= 'a' && u <= 'z') ? u - ('a' - 'A') : u;
}

// A difference of lengths as an int, keeping its sign.
inline int LengthDifference(ptrdiff_t a, ptrdiff_t b) noexcept {
    ptrdiff_t d = a - b;
    // A plain cast of a large difference could flip the sign or give 0 for unequal lengths. The
    // lower limit is -INT_MAX, so the result can always be negated.
    if (d > INT_MAX) return INT_MAX;
    if (d < -INT_MAX) return -INT_MAX;
    return static_cast<int>(d);
}

// At the end of either text the wide comparisons take the raw units, the
// narrow case-insensitive one the folded bytes.
template <class C, int (*Unit)(C), int (*EndUnit)(C) = RawUnit<C>>
int CompareZ(const C* a, const C* b) noexcept {
    static const C empty[1] = {0};
    // A null text becomes an array holding just the terminator, so the loop needs no further null
    // tests.
    if (a == nullptr) a = empty;
    if (b == nullptr) b = empty;
    for (;; ++a, ++b) {
        // Testing for the end first keeps both pointers from moving past a terminator. For "ab"
        // against "a" the second round returns 'b' - 0, which is 98 with raw end units and 66 with
        // folded ones; the sign is the same.
        if (*a == 0 || *b == 0) return EndUnit(*a) - EndUnit(*b);
        int d = Unit(*a) - Unit(*b);
        if (d != 0) return d;
    }
}

template <class C, int (*Unit)(C)>
int CompareRange(const C* f1, const C* l1, const C* f2, const C* l2) noexcept {
    for (; f1 != l1 && f2 != l2; ++f1, ++f2) {
        int d = Unit(*f1) - Unit(*f2);
        if (d != 0) return d;
    }
    // At least one range is used up here, so the longer one is the greater: "abc" against "a"
    // gives 2 - 0 = 2, and equal ranges give 0.
    return LengthDifference(l1 - f1, l2 - f2);
}

// The conversions between the widths, always with the default settings
// (empty encoding name, code page 0).
template <class From>
struct Converter;

// The source unit type selects the direction. Length sizes the space that Convert then fills, so
// both must be given the same range and the same settings.
template <>
struct Converter<char> {
    static size_t Length(const char* first, const char* last) {
        return osdep::AnsiToWideLength(first, last, "");
    }
    static size_t Convert(const char* first, const char* last, WCHAR* out, WCHAR** outEnd) {
        return osdep::AnsiToWide(first, last, "", out, outEnd);
    }
};

template <>
struct Converter<WCHAR> {
    static size_t Length(const WCHAR* first, const WCHAR* last) {
        return osdep::WideToAnsiLength(first, last, "");
    }
    static size_t Convert(const WCHAR* first, const WCHAR* last, char* out, char** outEnd) {
        return osdep::WideToAnsi(first, last, "", out, outEnd);
    }
};

}  // namespace

// ---- construction -------------------------------------------------------

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(WithCapacity, size_t capacity) {
    m_begin = static_cast<C*>(Allocate(BufferBytes<C>(capacity)));
    m_end = m_begin;
    // The contents are still empty although the room is there. A caller that writes units must
    // then move m_end and put the terminator behind them, as Concat and the repeating constructor
    // do.
    m_capEnd = m_begin + capacity;
    *m_end = 0;
}

template <class C, class O, class W>
void StringBase<C, O, W>::init(const C* p, size_t n) {
    if (p == nullptr) n = 0;
    // No old buffer is freed, so this is only for a string under construction. Even an empty
    // string gets a block of one unit, which is why other methods use m_begin without a null test.
    m_begin = static_cast<C*>(Allocate(BufferBytes<C>(n)));
    if (n != 0) std::memcpy(m_begin, p, n * sizeof(C));
    m_end = m_begin + n;
    m_capEnd = m_end;
    *m_end = 0;
}

template <class C, class O, class W>
void StringBase<C, O, W>::initConverted(const O* first, const O* last) {
    if (first == last) {
        init(nullptr, 0);
        return;
    }
    // The converted length can differ from last - first, so it has to be asked for before
    // allocating.
    size_t n = Converter<O>::Length(first, last);
    C* buffer = static_cast<C*>(Allocate(BufferBytes<C>(n)));
    C* stop = buffer + n;
    try {
        Converter<O>::Convert(first, last, buffer, &stop);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the buffer must
        // be freed here.
        Deallocate(buffer);
        throw;
    }
    m_begin = buffer;
    // The end comes from the conversion, while the capacity below stays at the measured n.
    m_end = stop;
    m_capEnd = buffer + n;
    *m_end = 0;
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase() {
    init(nullptr, 0);
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(const C* text) {
    init(text, TextLength(text));
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(const C* text, size_t n) {
    init(text, n);
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(size_t n, C c) : StringBase(WithCapacity{}, n) {
    for (size_t i = 0; i < n; ++i) m_begin[i] = c;
    m_end = m_begin + n;
    *m_end = 0;
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(const StringBase& other) {
    init(other.m_begin, other.length());
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(const OtherString& other) {
    initConverted(other.begin(), other.end());
}

template <class C, class O, class W>
StringBase<C, O, W>::StringBase(const O* text) {
    // For null both ends are null, so initConverted takes its empty branch.
    initConverted(text, text + TextLength(text));
}

template <class C, class O, class W>
StringBase<C, O, W>::~StringBase() {
    Deallocate(m_begin);
    m_begin = nullptr;
}

// ---- helpers ------------------------------------------------------------

template <class C, class O, class W>
bool StringBase<C, O, W>::owns(const C* p) const noexcept {
    // The built-in <= gives no dependable order for pointers into different blocks;
    // std::less_equal does.
    std::less_equal<const C*> le;
    // The upper bound is inclusive because the slot at m_capEnd, kept for the terminator, is part
    // of the block.
    return p != nullptr && le(m_begin, p) && le(p, m_capEnd);
}

template <class C, class O, class W>
void StringBase<C, O, W>::reserveExact(size_t n) {
    size_t cap = capacity();
    // With capacity 10, lengths 5 to 10 keep the block, while 4 and 11 reallocate. Since n <= cap
    // is tested first, 2 * n is formed only for lengths that already fit.
    if (n <= cap && 2 * n >= cap) return;
    size_t bytes = BufferBytes<C>(n);
    C* buffer = static_cast<C*>(Reallocate(m_begin, bytes));
    // This must precede the change of m_begin, which the offset is taken from. After shrinking,
    // the pointer may lie beyond the new capacity until the caller replaces it.
    m_end = buffer + (m_end - m_begin);  // the caller sets it properly
    m_begin = buffer;
    m_capEnd = buffer + n;
}

template <class C, class O, class W>
C* StringBase<C, O, W>::growBy(size_t k, const C** source) {
    size_t len = length();
    // The subtraction cannot wrap, as the length never exceeds the capacity, whereas len + k
    // could. Growing from length 5 and capacity 6 by 3 needs 8 and first asks for a capacity of
    // 16.
    if (capacity() - len >= k) return m_end;
    size_t need = SafeInteger::Add(len, k);
    size_t doubled = SafeInteger::Double(need);
    // The offset is taken before reallocating because the old block may be gone afterwards; -1
    // marks a source outside it, which needs no adjustment.
    ptrdiff_t sourceOffset = (source != nullptr && owns(*source)) ? *source - m_begin : -1;
    // The doubled size is only a wish: when it does not fit or the heap
    // refuses it, the exact size is tried.
    C* buffer = nullptr;
    size_t cap = doubled;
    // The byte count below is plain arithmetic, so the division bounds it beforehand without
    // throwing.
    if (doubled < SafeInteger::kMax && (doubled + 1) <= SafeInteger::kMax / sizeof(C))
        buffer = static_cast<C*>(ReallocateNoThrow(m_begin, (doubled + 1) * sizeof(C)));
    if (buffer == nullptr) {
        cap = need;
        // This passes m_begin again and so relies on a refused first attempt leaving the old block
        // intact.
        buffer = static_cast<C*>(Reallocate(m_begin, BufferBytes<C>(need)));
    }
    m_begin = buffer;
    m_end = buffer + len;
    m_capEnd = buffer + cap;
    if (sourceOffset >= 0) *source = buffer + sourceOffset;
    return m_end;
}

// ---- assignment ---------------------------------------------------------

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::assign(const C* p, size_t n) {
    if (p == nullptr) n = 0;
    if (owns(p)) {
        // The text lies in the own buffer: it can only shrink the contents.
        size_t available = p < m_end ? static_cast<size_t>(m_end - p) : 0;
        // Only units before m_end count as text, so a pointer at the terminator or in the spare
        // room gives an empty result.
        if (n > available) n = available;
        if (p == m_begin && n == length()) return *this;
        size_t cap = capacity();
        if (n <= cap && 2 * n >= cap) {
            // Source and target may overlap. Assigning 3 units from offset 2 of "abcdef" at
            // capacity 6 moves "cde" to the front.
            std::memmove(m_begin, p, n * sizeof(C));
        } else {
            // The source lies in the old block, so that block is freed only after the copy.
            C* buffer = static_cast<C*>(Allocate(BufferBytes<C>(n)));
            std::memcpy(buffer, p, n * sizeof(C));
            Deallocate(m_begin);
            m_begin = buffer;
            m_capEnd = buffer + n;
        }
    } else {
        // The old contents are not needed, and p is outside the block, so reallocation cannot
        // invalidate it.
        reserveExact(n);
        if (n != 0) std::memcpy(m_begin, p, n * sizeof(C));
    }
    m_end = m_begin + n;
    *m_end = 0;
    return *this;
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::operator=(const C* text) {
    return assign(text, TextLength(text));
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::operator=(const StringBase& other) {
    if (this != &other) assign(other.m_begin, other.length());
    return *this;
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::assign(const O* p, size_t n) {
    if (p == nullptr) n = 0;
    StringBase converted(Converted{}, p, p + n);
    // The old buffer passes to the temporary, whose destructor frees it.
    swap(converted);
    return *this;
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::operator=(const O* text) {
    return assign(text, TextLength(text));
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::operator=(const OtherString& other) {
    return assign(other.begin(), other.length());
}

template <class C, class O, class W>
void StringBase<C, O, W>::swap(StringBase& other) noexcept {
    std::swap(m_begin, other.m_begin);
    std::swap(m_end, other.m_end);
    std::swap(m_capEnd, other.m_capEnd);
}

// ---- appending ----------------------------------------------------------

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::append(const C* p, size_t n) {
    if (p == nullptr || n == 0) return *this;
    // growBy may move the block; passing the address of p lets it redirect a source inside this
    // string, so s.append(s) works.
    C* at = growBy(n, &p);
    std::memmove(at, p, n * sizeof(C));
    m_end = at + n;
    *m_end = 0;
    return *this;
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::append(const C* text) {
    return append(text, TextLength(text));
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::append(const StringBase& other, size_t pos, size_t n) {
    size_t len = other.length();
    if (pos >= len) return *this;
    // Comparing with len - pos avoids pos + n, which would wrap for npos.
    if (n > len - pos) n = len - pos;
    return append(other.m_begin + pos, n);
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::append(size_t n, C c) {
    if (n == 0) return *this;
    // The unit was passed by value, so it survives a move of the buffer even when it was read from
    // this string.
    C* at = growBy(n, nullptr);
    for (size_t i = 0; i < n; ++i) at[i] = c;
    m_end = at + n;
    *m_end = 0;
    return *this;
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::append(const OtherString& other, size_t pos, size_t n) {
    size_t len = other.length();
    if (pos >= len) return *this;
    if (n > len - pos) n = len - pos;
    const O* first = other.begin() + pos;
    const O* last = first + n;
    // Measuring comes before growing, so a failure here leaves this string untouched.
    size_t k = Converter<O>::Length(first, last);
    if (k == 0) return *this;
    C* at = growBy(k, nullptr);
    C* stop = at + k;
    Converter<O>::Convert(first, last, at, &stop);
    m_end = stop;
    *m_end = 0;
    return *this;
}

template <class C, class O, class W>
StringBase<C, O, W> StringBase<C, O, W>::Concat(const StringBase& a, const StringBase& b) {
    size_t la = a.length(), lb = b.length();
    // The sum is checked, and the result has no spare capacity.
    StringBase result(WithCapacity{}, SafeInteger::Add(la, lb));
    if (la != 0) std::memcpy(result.m_begin, a.m_begin, la * sizeof(C));
    if (lb != 0) std::memcpy(result.m_begin + la, b.m_begin, lb * sizeof(C));
    result.m_end = result.m_begin + la + lb;
    *result.m_end = 0;
    return result;
}

// ---- substrings and erasure ---------------------------------------------

template <class C, class O, class W>
StringBase<C, O, W> StringBase<C, O, W>::substr(size_t pos, size_t n) const {
    size_t len = length();
    // Clamping pos first keeps len - pos from wrapping. At length 5, pos 3 with n 10 gives 2
    // units, and pos 9 gives none.
    if (pos > len) pos = len;
    if (n == npos || n > len - pos) n = len - pos;
    return StringBase(m_begin + pos, n);
}

template <class C, class O, class W>
StringBase<C, O, W>& StringBase<C, O, W>::erase(size_t pos, size_t n, bool shrink) {
    size_t len = length();
    if (pos > len) throw exception::OutOfRange2("qo/zor/StringBase", 1355, "String offset out of range");
    size_t count = n < len - pos ? n : len - pos;
    size_t newLength = len - count;
    size_t cap = capacity();
    // The new length never exceeds the capacity, so the lower bound decides: at capacity 10, 4
    // remaining units move to a new block and 5 stay. This also applies when nothing is removed.
    if (shrink && !(newLength <= cap && 2 * newLength >= cap)) {
        // Build the smaller buffer first, so that a failure changes nothing.
        C* buffer = static_cast<C*>(Allocate(BufferBytes<C>(newLength)));
        std::memcpy(buffer, m_begin, pos * sizeof(C));
        std::memcpy(buffer + pos, m_begin + pos + count, (len - pos - count) * sizeof(C));
        Deallocate(m_begin);
        m_begin = buffer;
        m_capEnd = buffer + newLength;
    } else if (count != 0) {
        // The tail slides down over the gap: removing 4 units at 3 from a length of 10 moves the
        // last 3 units from 7 to 3.
        std::memmove(m_begin + pos, m_begin + pos + count, (len - pos - count) * sizeof(C));
    }
    m_end = m_begin + newLength;
    *m_end = 0;
    return *this;
}

// ---- search -------------------------------------------------------------

template <class C, class O, class W>
size_t StringBase<C, O, W>::find(C c, size_t pos) const noexcept {
    size_t len = length();
    for (size_t i = pos; i < len; ++i)
        if (m_begin[i] == c) return i;
    return npos;
}

template <class C, class O, class W>
size_t StringBase<C, O, W>::find(const StringBase& s, size_t pos) const noexcept {
    size_t len = length(), sl = s.length();
    // The second test keeps len - sl from wrapping in the loop. An empty s is found at pos only
    // while pos is below the length.
    if (pos >= len || sl > len - pos) return npos;
    for (size_t i = pos; i <= len - sl; ++i)
        if (std::memcmp(m_begin + i, s.m_begin, sl * sizeof(C)) == 0) return i;
    return npos;
}

template <class C, class O, class W>
size_t StringBase<C, O, W>::rfind(C c, size_t pos) const noexcept {
    size_t len = length();
    // Without this test len - 1 would wrap to a huge index.
    if (len == 0) return npos;
    for (size_t i = pos < len - 1 ? pos : len - 1;; --i) {
        if (m_begin[i] == c) return i;
        // An unsigned index cannot drop below 0, so the loop leaves here before the decrement.
        if (i == 0) return npos;
    }
}

template <class C, class O, class W>
size_t StringBase<C, O, W>::rfind(const StringBase& s, size_t pos) const noexcept {
    size_t len = length(), sl = s.length();
    if (sl > len) return npos;
    // The last possible start is len - sl, and pos limits where a match begins, not where it ends.
    for (size_t i = pos < len - sl ? pos : len - sl;; --i) {
        if (std::memcmp(m_begin + i, s.m_begin, sl * sizeof(C)) == 0) return i;
        if (i == 0) return npos;
    }
}

template <class C, class O, class W>
size_t StringBase<C, O, W>::find_first_of(const StringBase& set, size_t pos) const noexcept {
    size_t len = length();
    for (size_t i = pos; i < len; ++i)
        if (set.find(m_begin[i]) != npos) return i;
    return npos;
}

template <class C, class O, class W>
size_t StringBase<C, O, W>::find_last_of(const StringBase& set, size_t pos) const noexcept {
    size_t len = length();
    // The empty set can match nothing, so the scan is skipped.
    if (len == 0 || set.empty()) return npos;
    for (size_t i = pos < len - 1 ? pos : len - 1;; --i) {
        if (set.find(m_begin[i]) != npos) return i;
        if (i == 0) return npos;
    }
}

// ---- comparison ---------------------------------------------------------

template <class C, class O, class W>
int StringBase<C, O, W>::compare(const StringBase& other) const noexcept {
    return CompareRange<C, FoldedUnit<C>>(m_begin, m_end, other.m_begin, other.m_end);
}

template <class C, class O, class W>
int StringBase<C, O, W>::compare(const C* text) const noexcept {
    // Zero ends this string too: contents of 'a', 0, 'b' equal the text "a" here, but not a string
    // object holding "a", which is compared by range.
    return CompareZ<C, FoldedUnit<C>>(m_begin, text);
}

template <class C, class O, class W>
int StringBase<C, O, W>::compareOrdinal(const StringBase& other) const noexcept {
    return CompareRange<C, RawUnit<C>>(m_begin, m_end, other.m_begin, other.m_end);
}

// The member bodies live in this source file, so only these two instances can be linked against;
// another unit type needs its own line here.
template class StringBase<WCHAR, char, WCHAR>;
template class StringBase<char, WCHAR, WCHAR>;

int CompareWide(const WCHAR* a, const WCHAR* b) noexcept { return CompareZ<WCHAR, RawUnit<WCHAR>>(a, b); }
int CompareWide(const WCHAR* first1, const WCHAR* last1, const WCHAR* first2, const WCHAR* last2) noexcept {
    return CompareRange<WCHAR, RawUnit<WCHAR>>(first1, last1, first2, last2);
}

namespace osdep {

int CompareNoCase(const WCHAR* a, const WCHAR* b) noexcept { return CompareZ<WCHAR, FoldedUnit<WCHAR>>(a, b); }
int CompareNoCase(const char* a, const char* b) noexcept {
    // The third argument folds the end units as well, so "b" against "" gives 66 instead of 98.
    return CompareZ<char, FoldedUnit<char>, FoldedUnit<char>>(a, b);
}
int CompareNoCase(const WCHAR* first1, const WCHAR* last1, const WCHAR* first2, const WCHAR* last2) noexcept {
    return CompareRange<WCHAR, FoldedUnit<WCHAR>>(first1, last1, first2, last2);
}
int CompareNoCase(const char* first1, const char* last1, const char* first2, const char* last2) noexcept {
    return CompareRange<char, FoldedUnit<char>>(first1, last1, first2, last2);
}

}  // namespace osdep

}  // namespace qo::zor
