/*
 * Supplies the texts and error codes behind the exception classes. Classes with a fixed text get
 * both overrides from one macro line, while those with a variable text build it in the
 * constructor, so that what() merely returns a pointer and can stay noexcept. System failures also
 * keep the operating system's number, which PosixError maps to a few result codes.
 */
#include "qo/zor/Exception.h"

#include <cerrno>
#include <cstring>

namespace qo::zor::exception {

// The fallback answers for classes that override neither function; NotResolvedException, for one,
// replaces the text but keeps the -1.
const char* Exception::what() const noexcept { return "unspecified exception"; }
HRESULT Exception::getErrorCode() const noexcept { return -1; }

// The codes are written as unsigned constants with the top bit set; the cast turns them into the
// HRESULT form, where that bit marks a failure.
#define QO_ZOR_EXCEPTION_TEXT(Name, text, code)                                        \
    const char* Name::what() const noexcept { return text; }                           \
    HRESULT Name::getErrorCode() const noexcept { return static_cast<HRESULT>(code); }

// Every class the header declares as a fixed exception needs one entry here, or its two overrides
// stay undefined at link time. The derived ones, such as InvalidArgument2, take no entry and
// inherit both answers.
QO_ZOR_EXCEPTION_TEXT(OutOfRange, "Out of range", 0x8ABC7007u)
QO_ZOR_EXCEPTION_TEXT(DeserializationError, "Deserialization error", 0x8ABC7005u)
QO_ZOR_EXCEPTION_TEXT(BufferOverflow, "Buffer overflowed", 0x8ABC7017u)
QO_ZOR_EXCEPTION_TEXT(FileWriteFailed, "File write failed", 0x8ABC701Du)
QO_ZOR_EXCEPTION_TEXT(FileReadFailed, "File read failed", 0x8ABC701Cu)
QO_ZOR_EXCEPTION_TEXT(FileAlreadyExists, "File already exists", 0x8ABC701Bu)
QO_ZOR_EXCEPTION_TEXT(InvalidArgument, "Invalid argument(s)", 0x8ABC700Fu)
QO_ZOR_EXCEPTION_TEXT(NonexistentException, "The object does not exist", 0x8ABC700Au)
QO_ZOR_EXCEPTION_TEXT(NotImplemented, "Not implemented", 0x80004001u)
QO_ZOR_EXCEPTION_TEXT(UnableToConvert, "Unable to convert.", 0x8ABC7034u)
QO_ZOR_EXCEPTION_TEXT(ObjectAlreadyExists, "Object already exists", 0x8ABC7009u)
QO_ZOR_EXCEPTION_TEXT(InvalidOperation, "Invalid operation", 0x8ABC700Eu)
QO_ZOR_EXCEPTION_TEXT(BoundExceeded, "Bound exceeded", 0x8ABC7010u)
QO_ZOR_EXCEPTION_TEXT(BadGuidString, "Badly formatted Guid string.", 0x8ABC7032u)
QO_ZOR_EXCEPTION_TEXT(InvalidSequence, "Invalid UTF8 encoding sequence", 0x8ABC7030u)
QO_ZOR_EXCEPTION_TEXT(InvalidLocale, "Invalid locale", 0x8ABC7024u)

#undef QO_ZOR_EXCEPTION_TEXT

namespace {

// Joins the fixed prefix and the detail, so "Out of range: " with "index 9" reads "Out of range:
// index 9".
NarrowString Prefixed(const char* prefix, const char* text) {
    NarrowString message(prefix);
    message += text;
    return message;
}

// The same for a library String, whose text append brings into the narrow message.
NarrowString Prefixed(const char* prefix, const String& text) {
    NarrowString message(prefix);
    message.append(text);
    return message;
}

}  // namespace

OutOfRange2::OutOfRange2(const char* file, int32_t line, const char* text)
    : OutOfRange(file, line), m_message(Prefixed("Out of range: ", text)) {}
// The pointer belongs to the message inside the exception, so it must not be used after the
// exception is gone.
const char* OutOfRange2::what() const noexcept { return m_message.c_str(); }

AccessDenied::AccessDenied(const char* file, int32_t line, const char* text)
    : Exception(file, line), m_message(Prefixed("Access denied: ", text)) {}
// Wraps the wide text in a temporary String to reach the second Prefixed; the temporary lives
// until the message has been built.
AccessDenied::AccessDenied(const char* file, int32_t line, const WCHAR* text)
    : Exception(file, line), m_message(Prefixed("Access denied: ", String(text))) {}
AccessDenied::AccessDenied(const char* file, int32_t line, const String& text)
    : Exception(file, line), m_message(Prefixed("Access denied: ", text)) {}
const char* AccessDenied::what() const noexcept { return m_message.c_str(); }
HRESULT AccessDenied::getErrorCode() const noexcept { return static_cast<HRESULT>(0x8ABC7019u); }

}  // namespace qo::zor::exception

namespace qo::zor::osdep {

// The code given here is answered by whatcode() only; getErrorCode() does not look at it.
OSException::OSException(const char* file, int32_t line, const char* message, uint32_t code)
    : Exception(file, line), m_message(message), m_code(code) {}
OSException::OSException(const char* file, int32_t line, const NarrowString& message, uint32_t code)
    : Exception(file, line), m_message(message), m_code(code) {}
const char* OSException::what() const noexcept { return m_message.c_str(); }
HRESULT OSException::getErrorCode() const noexcept { return 42; }

namespace {

// Storage for one error text. Each object has its own buffer, so threads that fail at the same
// time do not overwrite each other's text.
struct ErrnoText {
    explicit ErrnoText(int n) : number(n) {}
    int number;
    char buffer[256];
    const char* text() {
        // The GNU form returns the text, which need not be in the buffer.
        return ::strerror_r(number, buffer, sizeof buffer);
    }
};

}  // namespace

// errno is read once, before anything (the message's allocation) can change it.
PosixError::PosixError(const char* file, int32_t line) : PosixError(file, line, errno) {}
// The text may point into the temporary's buffer. That temporary lasts until the OSException
// constructor returns, by which time m_message has been built.
PosixError::PosixError(const char* file, int32_t line, int number)
    : OSException(file, line, ErrnoText(number).text(), static_cast<uint32_t>(number)) {}
// The caller's message replaces the system text and errno is not read, yet the code still decides
// what getErrorCode() answers.
PosixError::PosixError(const char* file, int32_t line, const char* message, uint32_t code)
    : OSException(file, line, message, code) {}
PosixError::PosixError(const char* file, int32_t line, const NarrowString& message, uint32_t code)
    : OSException(file, line, message, code) {}

HRESULT PosixError::getErrorCode() const noexcept {
    // Asks the virtual whatcode(), so a subclass that overrides it changes this mapping too.
    // ENOENT gives 7, while EACCES falls to the default and gives 42.
    switch (whatcode()) {
        case 0: return 0;
        case ENOENT: return 7;
        default: return OSException::getErrorCode();
    }
}

const char* NotResolvedException::what() const noexcept {
    return "Not able to resolve the network name or address";
}

}  // namespace qo::zor::osdep
