// Shared by the kit's tests: a temporary directory per test and a small
// schema of record classes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "neo/NeoKitTest.h"

namespace kittest {

// Tags of the test classes: data-type byte in bits 24-31, as the system builds them.
constexpr NeoTag kI32 = 0x5AC00010;
constexpr NeoTag kU32 = 0x58C00011;
constexpr NeoTag kF64 = 0x68C00012;
constexpr NeoTag kStr = 0xB8C00013;
constexpr NeoTag kGuid = 0xE0C00014;
constexpr NeoTag kBlob = 0xE2C00015;
constexpr NeoTag kRef = 0x20C00016;
constexpr NeoTag kRefArray = 0xE2C0C017;  // array kind 6
constexpr NeoTag kOwnGuid = kNeoOwnGuidTag;
constexpr NeoTag kClassGuid = 0xE0C10003;
// Only kDerived registers this member, so a key on it names something that plain kRoot and kOther
// records lack.
constexpr NeoTag kDerivedOnly = 0x5AC00020;

constexpr NeoClassID kRoot = 20;
constexpr NeoClassID kDerived = 30;
constexpr NeoClassID kOther = 31;
// Schema never registers this id.
constexpr NeoClassID kUnregistered = 77;

// Registers classes 20 (every member type), 30 (derived from 20, one more
// member) and 31 (derived from 20) for the life of the object.
class Schema {
public:
    Schema() {
        // The first member becomes the head of the list and later ones go to its end, so the
        // members keep the order of the calls. The head is passed by reference because the first
        // call has to set it.
        auto add = [](CNeoMember*& first, uint16_t type, NeoTag tag, const char* name) {
            CNeoMember* m = CNeoMember::GetByDataType(type, 0, tag, name);
            if (!first)
                first = m;
            else
                first->getLast()->setNext(m);
        };
        CNeoMember* root = nullptr;
        add(root, 0xE0C1, kOwnGuid, "Identifier");
        add(root, 0xE0C1, kClassGuid, "ClassIdentifier");
        add(root, 0x5AC0, kI32, "I32");
        add(root, 0x58C0, kU32, "U32");
        add(root, 0x68C0, kF64, "F64");
        add(root, 0xB8C0, kStr, "Str");
        add(root, 0xE0C0, kGuid, "Guid");
        add(root, 0xE2C0, kBlob, "Blob");
        add(root, 0x20C0, kRef, "Ref");
        // Blob and RefArray pass the same type, so apart from the name only the tag tells them
        // apart.
        add(root, 0xE2C0, kRefArray, "RefArray");
        fRoot.assign(new CNeoMetaClassBase(kRoot, kNeoRootSuper, "VlConfigured",
                                           CNeoRecordMember::JoinMembers(root, nullptr)));
        CNeoMember* derived = nullptr;
        add(derived, 0x5AC0, kDerivedOnly, "DerivedOnly");
        fDerived.assign(new CNeoMetaClassBase(kDerived, kRoot, "Derived",
                                              CNeoRecordMember::JoinMembers(derived, nullptr)));
        // This class adds no members of its own, hence the null list.
        fOther.assign(new CNeoMetaClassBase(kOther, kRoot, "Other", nullptr));
    }

private:
    // Destruction runs in reverse, so the two derived classes are released before the root class
    // they name.
    CNeoMetaSwizzler fRoot, fDerived, fOther;
};

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "neokit-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
        // zero.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        const char* d = ::mkdtemp(buf.data());
        if (d) fPath = d;
    }
    ~TempDir() {
        std::error_code ec;
        // An empty path means that no directory was made. The error_code form keeps a failed
        // removal from throwing out of the destructor.
        if (!fPath.empty()) std::filesystem::remove_all(fPath, ec);
    }
    std::string file(const std::string& name) const { return fPath + "/" + name; }
    const std::string& path() const { return fPath; }

private:
    std::string fPath;
};

// Different seeds always give different GUIDs because the first field is the seed itself. For 1000
// the fields are 1000, 1000 >> 3 = 125 and 7000, and the last byte is 1000 % 256 = 232.
inline GUID MakeGuid(uint32_t n) {
    GUID g{n,
           static_cast<uint16_t>(n >> 3),
           static_cast<uint16_t>(n * 7),
           {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(n)}};
    return g;
}

inline TNeoSwizzler<CNeoDatabase> NewDb() {
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    return db;
}

// Journaling is set before the file is opened. Callers treat a result of 0 as success.
inline NeoError OpenDb(CNeoDatabase* db, const std::string& path, bool journaling = true) {
    db->setJournaling(journaling);
    return db->open(CNeoString(path.c_str()), 0xC0000000u, 1);
}

// The record belongs to no database until the caller passes it to addObject.
inline TNeoSwizzler<CNeoPersist> NewRecord(NeoClassID cls) {
    TNeoSwizzler<CNeoPersist> r;
    CNeoPersistBase::GetByClassID(r, cls, nullptr);
    return r;
}

// A failed ASSERT returns from this helper only. The calling test goes on unless it checks
// HasFailure.
inline void SetI32(CNeoPersist* r, NeoTag tag, int32_t v) {
    ASSERT_TRUE(r->setValue(tag, kNeoLongDataType, &v));
}
// The result of getValue is ignored, so a value that is not delivered shows up as the fallback.
// Pass another fallback where -999 could be a real value.
inline int32_t GetI32(CNeoPersist* r, NeoTag tag, int32_t fallback = -999) {
    int32_t v = fallback;
    r->getValue(tag, kNeoLongDataType, &v);
    return v;
}
inline void SetStr(CNeoPersist* r, NeoTag tag, const std::u16string& s) {
    ENeoBlob b;
    if (!s.empty()) b.setBlob(s.c_str(), static_cast<uint32_t>((s.size() + 1) * 2));
    ASSERT_TRUE(r->setValue(tag, kNeoBlobUnicodeDataType, &b));
}
inline std::u16string GetStr(CNeoPersist* r, NeoTag tag) {
    ENeoBlob b;
    // The marker separates a failed read from a string that is present but empty, which the length
    // test below turns into u"".
    if (!r->getValue(tag, kNeoBlobUnicodeDataType, &b)) return u"<none>";
    if (b.getLength() < 2) return u"";
    // The text is read up to its zero unit, which SetStr stores as part of the blob.
    return std::u16string(static_cast<const char16_t*>(b.data()));
}

inline long FileSize(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// An empty file counts as existing, since its size is 0 and only a failed stat gives -1.
inline bool Exists(const std::string& p) { return FileSize(p) >= 0; }

inline uint32_t ReadWord0(const std::string& p) {
    // A file that cannot be opened leaves this value in place. Otherwise the four bytes are taken
    // in the machine's own byte order.
    uint32_t w = 0xDEADBEEF;
    std::ifstream f(p, std::ios::binary);
    f.read(reinterpret_cast<char*>(&w), 4);
    return w;
}

inline void WriteBytes(const std::string& p, long off, const std::vector<uint8_t>& bytes) {
    // The file is created if needed but never truncated, so bytes outside the written range keep
    // their content.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Bytes 0-3 as a caller without the kit would write them.
inline void WriteWord0(const std::string& p, uint32_t word) {
    // The two pointers form a range, so the vector receives the four bytes of word.
    WriteBytes(p, 0, {reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + 4});
}

// Collects the kit's trace lines while it lives.
class TraceCapture {
public:
    TraceCapture() {
        auto& env = CNeoEnvironment::FEnvironment;
        // The lambda captures nothing, so it can serve as a plain function pointer; the list
        // reaches it through the context.
        env.fTrace = [](const char* line, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        };
        env.fTraceContext = &fLines;
    }
    ~TraceCapture() {
        // The hook is cleared, not put back to what it was. Only one capture should be alive at a
        // time, since a second one takes over the lines and leaves no hook behind when it ends.
        CNeoEnvironment::FEnvironment.fTrace = nullptr;
        CNeoEnvironment::FEnvironment.fTraceContext = nullptr;
    }
    // The environment holds the address of fLines, so a copy would have a list that receives
    // nothing, and its destructor would end the original's capture.
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    // How many lines hold `text`.
    int count(const std::string& text) const {
        int n = 0;
        // Each line counts once, however often it contains the text.
        for (auto& l : fLines) n += l.find(text) != std::string::npos;
        return n;
    }
    void clear() { fLines.clear(); }

private:
    std::vector<std::string> fLines;
};

}  // namespace kittest
