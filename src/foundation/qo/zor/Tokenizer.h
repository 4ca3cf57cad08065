// Splits a string at any of a set of delimiter units.
//
// With returnEmptyTokens every delimiter ends one token, so "a..b" gives
// "a", "", "b" and "a." gives "a", "". Without it runs of delimiters are
// skipped and no empty token is returned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qo::zor {

template <class S>
class Tokenizer {
public:
    using Unit = typename S::value_type;

    Tokenizer(const S& text, const S& delimiters, bool returnEmptyTokens = false)
        : m_text(text), m_delimiters(delimiters), m_position(0),
          m_length(static_cast<uint32_t>(text.length())), m_returnEmptyTokens(returnEmptyTokens) {
        if (!m_returnEmptyTokens) skipDelimiters();
    }
    virtual ~Tokenizer() = default;

    bool hasMore() const noexcept {
        return m_returnEmptyTokens ? m_position <= m_length : m_position < m_length;
    }
    uint32_t position() const noexcept { return m_position; }

    // The next token; the position moves one past the delimiter that ends it.
    S next() {
        uint32_t start = m_position;
        uint32_t end = start;
        while (end < m_length && !isDelimiter(m_text[end])) ++end;
        m_position = end + 1;
        if (!m_returnEmptyTokens) skipDelimiters();
        if (start >= m_length) return S();
        return S(m_text.c_str() + start, end - start);
    }

private:
    bool isDelimiter(Unit c) const noexcept {
        for (size_t i = 0; i < m_delimiters.length(); ++i)
            if (m_delimiters[i] == c) return true;
        return false;
    }
    void skipDelimiters() noexcept {
        while (m_position < m_length && isDelimiter(m_text[m_position])) ++m_position;
    }

    S m_text;
    S m_delimiters;
    uint32_t m_position;
    uint32_t m_length;
    bool m_returnEmptyTokens;
};

}  // namespace qo::zor
