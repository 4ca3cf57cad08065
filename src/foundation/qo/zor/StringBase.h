// The library's string: one template in two instances, the wide string of
// 16-bit units (qo::zor::String) and its narrow twin of bytes
// (qo::zor::NarrowString). A string always owns a zero-terminated heap buffer
// of capacity + 1 units; lengths are explicit, so zero units may sit inside.
//
// Growth: appends grow to twice the needed length (the exact length when that
// fails); assignments keep the buffer while the new length lies between half
// the capacity and the capacity and otherwise resize it to fit exactly.
// Every size is computed with the checked 32-bit arithmetic of SafeInteger.
//
// The wide string's ==, !=, <, > ignore case (ASCII letters), so ordered
// containers keyed by strings are case-insensitive; compareOrdinal compares
// the exact units. The narrow string follows the same rules.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vls/vlsCom.h"

namespace qo::zor {

// C: the unit type of this string; O: the unit type of the other width;
// W: the wide unit type of the library.
template <class C, class O, class W>
class StringBase {
public:
    using value_type = C;
    using size_type = size_t;
    using iterator = C*;
    using const_iterator = const C*;
    using OtherString = StringBase<O, C, W>;

    // "The rest of the string" as a count, "not found" as a result.
    static constexpr size_t npos = static_cast<size_t>(-1);

    StringBase();
    StringBase(const C* text);  // null gives the empty string
    StringBase(const C* text, size_t n);
    template <class T>
        requires std::same_as<std::remove_const_t<T>, C>
    StringBase(T* first, T* last) : StringBase(first, static_cast<size_t>(last - first)) {}
    StringBase(size_t n, C c);
    StringBase(const StringBase& other);
    // Converting construction from the other width (all units are
    // converted through the platform's multibyte conversions).
    explicit StringBase(const OtherString& other);
    explicit StringBase(const O* text);  // null gives the empty string
    ~StringBase();

    const C* c_str() const noexcept { return m_begin; }
    const C* data() const noexcept { return m_begin; }
    size_t length() const noexcept { return static_cast<size_t>(m_end - m_begin); }
    size_t size() const noexcept { return length(); }
    size_t capacity() const noexcept { return static_cast<size_t>(m_capEnd - m_begin); }
    bool empty() const noexcept { return m_end == m_begin; }
    C* begin() noexcept { return m_begin; }
    C* end() noexcept { return m_end; }
    const C* begin() const noexcept { return m_begin; }
    const C* end() const noexcept { return m_end; }
    // No range check: the caller keeps i within the string.
    C& operator[](size_t i) noexcept { return m_begin[i]; }
    const C& operator[](size_t i) const noexcept { return m_begin[i]; }

    // Replaces the contents with n units from p (a null p is the empty
    // text). p may point into this string's own buffer.
    StringBase& assign(const C* p, size_t n);
    StringBase& operator=(const C* text);
    StringBase& operator=(const StringBase& other);
    // Converting assignment: converts into a new buffer of exactly the
    // converted length, then frees the old one; a failure keeps the old
    // contents.
    StringBase& assign(const O* p, size_t n);
    StringBase& operator=(const O* text);
    StringBase& operator=(const OtherString& other);

    // Appending; a null p appends nothing. p may point into this string.
    StringBase& append(const C* p, size_t n);
    StringBase& append(const C* text);
    StringBase& append(const StringBase& other, size_t pos = 0, size_t n = npos);
    StringBase& append(size_t n, C c);
    // Appends the converted units of other from pos, at most n of them
    // (counted in the other width's units).
    StringBase& append(const OtherString& other, size_t pos = 0, size_t n = npos);
    StringBase& operator+=(const C* text) { return append(text); }
    StringBase& operator+=(const StringBase& other) { return append(other, 0, npos); }
    StringBase& operator+=(C c) { return append(1, c); }

    // Units from pos: exactly n when pos + n lies within the string,
    // otherwise all of them. An offset beyond the length gives the empty
    // string.
    StringBase substr(size_t pos, size_t n = npos) const;
    // Removes min(n, length - pos) units at pos; pos beyond the length
    // throws OutOfRange2. With shrink the assignment's capacity rule is
    // applied to the new length.
    StringBase& erase(size_t pos, size_t n = npos, bool shrink = false);
    void clear() { erase(0, npos, false); }
    void swap(StringBase& other) noexcept;

    size_t find(C c, size_t pos = 0) const noexcept;
    size_t find(const StringBase& s, size_t pos = 0) const noexcept;
    size_t rfind(C c, size_t pos = npos) const noexcept;
    size_t rfind(const StringBase& s, size_t pos = npos) const noexcept;
    size_t find_first_of(const StringBase& set, size_t pos = 0) const noexcept;
    size_t find_last_of(const StringBase& set, size_t pos = npos) const noexcept;
    size_t find_last_of(C c, size_t pos = npos) const noexcept { return rfind(c, pos); }

    // Three-way comparisons ignoring case; compareOrdinal compares exactly.
    int compare(const StringBase& other) const noexcept;
    int compare(const C* text) const noexcept;  // null counts as empty
    int compareOrdinal(const StringBase& other) const noexcept;

    friend bool operator==(const StringBase& a, const StringBase& b) noexcept { return a.compare(b) == 0; }
    friend bool operator!=(const StringBase& a, const StringBase& b) noexcept { return a.compare(b) != 0; }
    friend bool operator<(const StringBase& a, const StringBase& b) noexcept { return a.compare(b) < 0; }
    friend bool operator>(const StringBase& a, const StringBase& b) noexcept { return a.compare(b) > 0; }
    friend bool operator<=(const StringBase& a, const StringBase& b) noexcept { return a.compare(b) <= 0; }
    friend bool operator>=(const StringBase& a, const StringBase& b) noexcept { return a.compare(b) >= 0; }
    friend bool operator==(const StringBase& a, const C* b) noexcept { return a.compare(b) == 0; }
    friend bool operator!=(const StringBase& a, const C* b) noexcept { return a.compare(b) != 0; }
    friend bool operator<(const StringBase& a, const C* b) noexcept { return a.compare(b) < 0; }
    friend bool operator>(const StringBase& a, const C* b) noexcept { return a.compare(b) > 0; }

    // A new string of exactly length(a) + length(b) units.
    friend StringBase operator+(const StringBase& a, const StringBase& b) { return Concat(a, b); }

private:
    struct WithCapacity {};
    struct Converted {};
    StringBase(WithCapacity, size_t capacity);  // empty, with that capacity
    StringBase(Converted, const O* first, const O* last) { initConverted(first, last); }
    static StringBase Concat(const StringBase& a, const StringBase& b);
    void init(const C* p, size_t n);
    void initConverted(const O* first, const O* last);
    // The capacity rule of assignment: reallocates to exactly n + 1 units
    // unless n <= capacity <= 2n. The end pointer is left to the caller.
    void reserveExact(size_t n);
    // Makes room for k more units after end and returns where they go; a
    // source pointer into the own buffer is moved along with the buffer.
    C* growBy(size_t k, const C** source);
    bool owns(const C* p) const noexcept;

    C* m_begin;
    C* m_end;
    C* m_capEnd;
};

using String = StringBase<WCHAR, char, WCHAR>;
using NarrowString = StringBase<char, WCHAR, WCHAR>;

// Exact comparison of 16-bit texts: the difference of the first differing
// units (as unsigned 16-bit values), else of the remaining lengths.
int CompareWide(const WCHAR* a, const WCHAR* b) noexcept;
int CompareWide(const WCHAR* first1, const WCHAR* last1, const WCHAR* first2, const WCHAR* last2) noexcept;

namespace osdep {

// Comparisons ignoring the case of ASCII letters (a fixed fold that does not
// depend on the process locale, so the order of keyed containers never
// changes under them). Null counts as the empty text. For the
// zero-terminated forms, the end of either text gives the difference of the
// raw units there; ranges give the difference of the remaining lengths.
int CompareNoCase(const WCHAR* a, const WCHAR* b) noexcept;
int CompareNoCase(const char* a, const char* b) noexcept;
int CompareNoCase(const WCHAR* first1, const WCHAR* last1, const WCHAR* first2, const WCHAR* last2) noexcept;
int CompareNoCase(const char* first1, const char* last1, const char* first2, const char* last2) noexcept;

}  // namespace osdep

}  // namespace qo::zor
