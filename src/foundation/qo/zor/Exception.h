// The library's exceptions. Each carries the file and line of its throw
// point (string constants of the system, not owned), a text and a 32-bit
// error code; most codes belong to the private family 0x8ABC70xx. Running
// out of memory is std::bad_alloc and not part of this tree.
//
// Throw points pass their position to the constructor:
//     throw qo::zor::exception::InvalidArgument("qo/zor/Guid", 251);
#pragma once

#include <cstdint>
#include <exception>

#include "qo/zor/StringBase.h"
#include "vls/vlsCom.h"

namespace qo::zor::exception {

class Exception : public std::exception {
public:
    Exception() noexcept = default;
    Exception(const char* file, int32_t line) noexcept : m_line(line), m_file(file) {}

    const char* what() const noexcept override;
    virtual HRESULT getErrorCode() const noexcept;

    int32_t getLine() const noexcept { return m_line; }
    const char* getFile() const noexcept { return m_file; }
    void setPosition(const char* file, int32_t line) noexcept {
        m_file = file;
        m_line = line;
    }

private:
    int32_t m_line = 0;
    const char* m_file = nullptr;
};

// A class with a fixed text and code.
#define QO_ZOR_FIXED_EXCEPTION(Name, Base)                                    \
    class Name : public Base {                                                \
    public:                                                                   \
        Name() noexcept = default;                                            \
        Name(const char* file, int32_t line) noexcept : Base(file, line) {}  \
        const char* what() const noexcept override;                           \
        HRESULT getErrorCode() const noexcept override;                       \
    }

// A class that keeps its base's text and code.
#define QO_ZOR_DERIVED_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                                \
    public:                                                                   \
        Name() noexcept = default;                                            \
        Name(const char* file, int32_t line) noexcept : Base(file, line) {}  \
    }

QO_ZOR_FIXED_EXCEPTION(OutOfRange, Exception);             // "Out of range", 0x8ABC7007
QO_ZOR_FIXED_EXCEPTION(DeserializationError, Exception);   // "Deserialization error", 0x8ABC7005
QO_ZOR_FIXED_EXCEPTION(BufferOverflow, Exception);         // "Buffer overflowed", 0x8ABC7017
QO_ZOR_FIXED_EXCEPTION(FileWriteFailed, Exception);        // "File write failed", 0x8ABC701D
QO_ZOR_FIXED_EXCEPTION(FileReadFailed, Exception);         // "File read failed", 0x8ABC701C
QO_ZOR_FIXED_EXCEPTION(FileAlreadyExists, Exception);      // "File already exists", 0x8ABC701B
QO_ZOR_FIXED_EXCEPTION(InvalidArgument, Exception);        // "Invalid argument(s)", 0x8ABC700F
QO_ZOR_DERIVED_EXCEPTION(InvalidArgument2, InvalidArgument);
QO_ZOR_FIXED_EXCEPTION(NonexistentException, Exception);   // "The object does not exist", 0x8ABC700A
QO_ZOR_DERIVED_EXCEPTION(NonexistentException2, NonexistentException);
QO_ZOR_FIXED_EXCEPTION(NotImplemented, Exception);         // "Not implemented", E_NOTIMPL
QO_ZOR_FIXED_EXCEPTION(UnableToConvert, Exception);        // "Unable to convert.", 0x8ABC7034
QO_ZOR_FIXED_EXCEPTION(ObjectAlreadyExists, Exception);    // "Object already exists", 0x8ABC7009
QO_ZOR_FIXED_EXCEPTION(InvalidOperation, Exception);       // "Invalid operation", 0x8ABC700E
QO_ZOR_DERIVED_EXCEPTION(InvalidOperation2, InvalidOperation);
QO_ZOR_FIXED_EXCEPTION(BoundExceeded, Exception);          // "Bound exceeded", 0x8ABC7010
QO_ZOR_DERIVED_EXCEPTION(BoundExceeded2, BoundExceeded);
QO_ZOR_FIXED_EXCEPTION(BadGuidString, Exception);          // "Badly formatted Guid string.", 0x8ABC7032
QO_ZOR_FIXED_EXCEPTION(InvalidSequence, Exception);        // "Invalid UTF8 encoding sequence", 0x8ABC7030
QO_ZOR_FIXED_EXCEPTION(InvalidLocale, Exception);          // "Invalid locale", 0x8ABC7024

#undef QO_ZOR_FIXED_EXCEPTION
#undef QO_ZOR_DERIVED_EXCEPTION

// "Out of range: " followed by the text given; the code of OutOfRange.
class OutOfRange2 : public OutOfRange {
public:
    OutOfRange2(const char* file, int32_t line, const char* text);
    const char* what() const noexcept override;

private:
    NarrowString m_message;
};

// "Access denied: " followed by the text given (a wide text is converted to
// narrow); 0x8ABC7019.
class AccessDenied : public Exception {
public:
    AccessDenied(const char* file, int32_t line, const char* text);
    AccessDenied(const char* file, int32_t line, const WCHAR* text);
    AccessDenied(const char* file, int32_t line, const String& text);
    const char* what() const noexcept override;
    HRESULT getErrorCode() const noexcept override;

private:
    NarrowString m_message;
};

}  // namespace qo::zor::exception

namespace qo::zor::osdep {

// An operating-system failure: its message and the system's error number.
// getErrorCode() is 42 whatever the number.
class OSException : public exception::Exception {
public:
    OSException(const char* file, int32_t line, const char* message, uint32_t code);
    OSException(const char* file, int32_t line, const NarrowString& message, uint32_t code);
    const char* what() const noexcept override;
    HRESULT getErrorCode() const noexcept override;
    // The stored operating-system error number.
    virtual uint32_t whatcode() const noexcept { return m_code; }

private:
    NarrowString m_message;
    uint32_t m_code;
};

// A failed POSIX call. getErrorCode(): 0 for number 0, 7 for ENOENT, else 42.
class PosixError : public OSException {
public:
    // Takes the calling thread's current errno and its strerror text; build
    // it right after the failing call, before anything can change errno.
    PosixError(const char* file, int32_t line);
    PosixError(const char* file, int32_t line, const char* message, uint32_t code);
    PosixError(const char* file, int32_t line, const NarrowString& message, uint32_t code);
    // From a given error number and its strerror text, for calls that
    // return their error instead of setting errno (the pthread family).
    PosixError(const char* file, int32_t line, int number);
    HRESULT getErrorCode() const noexcept override;
    uint32_t whatcode() const noexcept override { return OSException::whatcode(); }
};

// "Not able to resolve the network name or address"; the base code -1.
class NotResolvedException : public exception::Exception {
public:
    NotResolvedException() noexcept = default;
    NotResolvedException(const char* file, int32_t line) noexcept : Exception(file, line) {}
    const char* what() const noexcept override;
};

}  // namespace qo::zor::osdep
