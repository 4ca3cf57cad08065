/*
 * Checks what the exception classes carry: text, error code, and the file and line they are given
 * when thrown. One table raises the classes and catches them through the common root, and further
 * tests cover the inheritance between them, a position set later, errors taken from errno, and
 * copying. The system errors hold two numbers, the raw one from whatcode and the mapped one from
 * getErrorCode.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "qo/zor/Exception.h"

namespace {

namespace ex = qo::zor::exception;
namespace os = qo::zor::osdep;

// One row of the table. The throw is wrapped in a function because the constructors take different
// arguments.
struct ExceptionCase {
    const char* name;
    std::function<void()> raise;
    const char* what;
    uint32_t code;
};

TEST(Exception, EveryClassHasItsTextCodeAndThrowPoint) {
    const char* file = "qo/zor/Somewhere";
    // Classes ending in 2 share the code of their namesake, and OutOfRange2 also adds its detail
    // to the text. For system errors the number is mapped: ENOENT gives 7, 0 gives 0, and EACCES
    // gives 42, as does the plain OSException with 13.
    const ExceptionCase cases[] = {
        {"Exception", [&] { throw ex::Exception(file, 11); }, "unspecified exception", 0xFFFFFFFFu},
        {"OutOfRange", [&] { throw ex::OutOfRange(file, 11); }, "Out of range", 0x8ABC7007u},
        {"OutOfRange2", [&] { throw ex::OutOfRange2(file, 11, "String offset out of range"); },
         "Out of range: String offset out of range", 0x8ABC7007u},
        {"BufferOverflow", [&] { throw ex::BufferOverflow(file, 11); }, "Buffer overflowed", 0x8ABC7017u},
        {"AccessDenied narrow", [&] { throw ex::AccessDenied(file, 11, "/c/x"); }, "Access denied: /c/x",
         0x8ABC7019u},
        {"AccessDenied wide", [&] { throw ex::AccessDenied(file, 11, u"/c/y"); }, "Access denied: /c/y",
         0x8ABC7019u},
        {"AccessDenied String", [&] { throw ex::AccessDenied(file, 11, qo::zor::String(u"/c/z")); },
         "Access denied: /c/z", 0x8ABC7019u},
        {"InvalidArgument", [&] { throw ex::InvalidArgument(file, 11); }, "Invalid argument(s)", 0x8ABC700Fu},
        {"InvalidArgument2", [&] { throw ex::InvalidArgument2(file, 11); }, "Invalid argument(s)", 0x8ABC700Fu},
        {"NonexistentException", [&] { throw ex::NonexistentException(file, 11); }, "The object does not exist",
         0x8ABC700Au},
        {"NonexistentException2", [&] { throw ex::NonexistentException2(file, 11); },
         "The object does not exist", 0x8ABC700Au},
        {"NotImplemented", [&] { throw ex::NotImplemented(file, 11); }, "Not implemented", 0x80004001u},
        {"ObjectAlreadyExists", [&] { throw ex::ObjectAlreadyExists(file, 11); }, "Object already exists",
         0x8ABC7009u},
        {"FileAlreadyExists", [&] { throw ex::FileAlreadyExists(file, 11); }, "File already exists", 0x8ABC701Bu},
        {"InvalidOperation", [&] { throw ex::InvalidOperation(file, 11); }, "Invalid operation", 0x8ABC700Eu},
        {"InvalidOperation2", [&] { throw ex::InvalidOperation2(file, 11); }, "Invalid operation", 0x8ABC700Eu},
        {"UnableToConvert", [&] { throw ex::UnableToConvert(file, 11); }, "Unable to convert.", 0x8ABC7034u},
        {"BadGuidString", [&] { throw ex::BadGuidString(file, 11); }, "Badly formatted Guid string.",
         0x8ABC7032u},
        {"InvalidSequence", [&] { throw ex::InvalidSequence(file, 11); }, "Invalid UTF8 encoding sequence",
         0x8ABC7030u},
        {"InvalidLocale", [&] { throw ex::InvalidLocale(file, 11); }, "Invalid locale", 0x8ABC7024u},
        {"OSException", [&] { throw os::OSException(file, 11, "message", 13); }, "message", 42},
        {"PosixError ENOENT", [&] { throw os::PosixError(file, 11, "gone", ENOENT); }, "gone", 7},
        {"PosixError 0", [&] { throw os::PosixError(file, 11, "fine", 0); }, "fine", 0},
        {"PosixError EACCES", [&] { throw os::PosixError(file, 11, "no", EACCES); }, "no", 42},
        {"NotResolvedException", [&] { throw os::NotResolvedException(file, 11); },
         "Not able to resolve the network name or address", 0xFFFFFFFFu},
    };
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const ex::Exception& e) {  // the root catches every class
            EXPECT_STREQ(e.what(), c.what);
            // getErrorCode is signed; the cast lets it be compared with codes written in
            // hexadecimal, so -1 matches 0xFFFFFFFF.
            EXPECT_EQ(static_cast<uint32_t>(e.getErrorCode()), c.code);
            EXPECT_EQ(e.getLine(), 11);
            // Compares the pointers, not the text: the exception keeps the pointer it was given,
            // so the name has to outlive it, as a string literal does.
            EXPECT_EQ(e.getFile(), file);
        }
    }
}

TEST(Exception, TheCompletingClassesSitInTheTree) {
    // EXPECT_THROW also accepts a class derived from the one named, so each line checks a base
    // class: a handler for OutOfRange, for instance, catches OutOfRange2.
    EXPECT_THROW(throw ex::DeserializationError("f", 1), ex::Exception);
    EXPECT_THROW(throw ex::FileWriteFailed("f", 1), ex::Exception);
    EXPECT_THROW(throw ex::FileReadFailed("f", 1), ex::Exception);
    EXPECT_THROW(throw ex::BoundExceeded2("f", 1), ex::BoundExceeded);
    EXPECT_THROW(throw ex::InvalidArgument2("f", 1), ex::InvalidArgument);
    EXPECT_THROW(throw ex::NonexistentException2("f", 1), ex::NonexistentException);
    EXPECT_THROW(throw ex::InvalidOperation2("f", 1), ex::InvalidOperation);
    EXPECT_THROW(throw ex::OutOfRange2("f", 1, "x"), ex::OutOfRange);
    EXPECT_THROW(throw os::PosixError("f", 1), os::OSException);
}

TEST(Exception, DefaultPositionIsUnset) {
    ex::Exception e;
    EXPECT_EQ(e.getLine(), 0);
    EXPECT_EQ(e.getFile(), nullptr);
    // The same value as the 0xFFFFFFFF that the table expects for a plain Exception.
    EXPECT_EQ(e.getErrorCode(), -1);
    // The position can be filled in after construction, replacing the unset line and file.
    e.setPosition("qo/zor/Elsewhere", 99);
    EXPECT_EQ(e.getLine(), 99);
    EXPECT_STREQ(e.getFile(), "qo/zor/Elsewhere");
}

TEST(PosixError, TakesErrnoAndItsText) {
    struct Row { int number; HRESULT code; };
    for (Row r : {Row{0, 0}, Row{ENOENT, 7}, Row{EACCES, 42}, Row{EINTR, 42}}) {
        SCOPED_TRACE(r.number);
        // Set immediately before the constructor that reads it, since a library call in between,
        // such as those behind SCOPED_TRACE, could change errno.
        errno = r.number;
        os::PosixError e("qo/zor/osdep/File", 5);
        EXPECT_EQ(e.getErrorCode(), r.code);
        // The raw number survives here although the mapped code loses it: EACCES and EINTR both
        // map to 42.
        EXPECT_EQ(e.whatcode(), static_cast<uint32_t>(r.number));
        EXPECT_EQ(std::string(e.what()), std::string(std::strerror(r.number)));
        // With the number passed in, errno is not needed. This suits calls that return their
        // error, and the text must be the same as on the errno path.
        os::PosixError given("qo/zor/osdep/Thread", 6, r.number);  // a returned error number
        EXPECT_EQ(given.getErrorCode(), r.code);
        EXPECT_EQ(given.whatcode(), static_cast<uint32_t>(r.number));
        EXPECT_STREQ(given.what(), e.what());
    }
}

TEST(Exception, CopiesKeepMessageLineAndFile) {
    ex::OutOfRange2 original("qo/zor/StringBase", 1355, "String offset out of range");
    ex::OutOfRange2 copy(original);
    // Begins with a different text, line and file, so the checks below show that assignment
    // replaces all three.
    ex::OutOfRange2 assigned("x", 1, "y");
    assigned = original;
    for (const ex::OutOfRange2* e : {&copy, &assigned}) {
        EXPECT_STREQ(e->what(), "Out of range: String offset out of range");
        EXPECT_EQ(e->getLine(), 1355);
        EXPECT_STREQ(e->getFile(), "qo/zor/StringBase");
    }
    // The pointers must differ even though the texts are equal; with a shared buffer, a copy could
    // be left pointing at text freed with the original.
    EXPECT_NE(copy.what(), original.what());  // each owns its message

    os::OSException os("f", 3, "boom", 99);
    os::OSException osCopy(os);
    // The raw number 99 must come along in the copy, since the mapped code 42 would not reveal its
    // loss.
    EXPECT_EQ(osCopy.whatcode(), 99u);
    EXPECT_EQ(osCopy.getErrorCode(), 42);
    EXPECT_STREQ(osCopy.what(), "boom");
}

}  // namespace
