// Path rules, file and directory operations, listing, binary files and
// byte buffers, all inside a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/BinaryFile.h"
#include "qo/zor/osdep/ByteBuffer.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/path.h"
#include "support/Unprivileged.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::NarrowString;
using qo::zor::String;
namespace ex = qo::zor::exception;

// Tests the path and file layer against a real directory: pure string rules first, then copy,
// move, delete, directory creation, listing, binary files, and finally byte buffers and system
// paths. Tests that touch the disk use the TempDir fixture, which makes a fresh directory and
// removes it afterwards, and they check results with plain system or standard calls where that is
// possible. W and N convert between narrow strings and the layer's String. Expected errors go
// through ExpectThrowAt, which checks the exception type together with the line and file it
// reports.
String W(const std::string& s) { return String(NarrowString(s.c_str())); }
std::string N(const String& s) { return std::string(NarrowString(s).c_str()); }

// path, write and read work on plain narrow strings, so preparing and checking files does not
// depend on the functions under test.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty TMPDIR counts as unset, since otherwise the directory would be created directly
        // under "/".
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vls-osdep-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // Only tests that called enter() have a saved directory. The process must leave m_dir
        // before it is removed, as the working directory is shared with the tests that follow.
        if (!m_cwd.empty()) {
            EXPECT_EQ(chdir(m_cwd.c_str()), 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        for (const auto& p : m_extra) std::filesystem::remove_all(p, ec);
    }
    std::string path(const std::string& rel) const { return m_dir + "/" + rel; }
    String wpath(const std::string& rel) const { return W(path(rel)); }
    void write(const std::string& rel, const std::string& content) const {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and can be used at once.
        std::ofstream(path(rel), std::ios::binary) << content;
    }
    std::string read(const std::string& absolute) const {
        std::ifstream in(absolute, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& absolute) const { return ::access(absolute.c_str(), F_OK) == 0; }
    // An ASSERT ends only this helper, not the test that called it. The old directory is stored
    // before the change so that TearDown can go back to it.
    void enter() {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        m_cwd = buf;
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }

    std::string m_dir;
    std::string m_cwd;
    // Directories outside m_dir that TearDown has to remove as well.
    std::vector<std::string> m_extra;
};

// Line and file are the ones carried by the exception, not those of the test, so the numbers in
// the calls below are part of the expected behaviour. E is caught first; another standard
// exception is reported with its text.
template <class E, class F>
void ExpectThrowAt(F f, int line, const char* file, const char* what) {
    try {
        f();
        ADD_FAILURE() << what << ": nothing thrown";
    } catch (const E& e) {
        EXPECT_EQ(e.getLine(), line) << what;
        EXPECT_STREQ(e.getFile(), file) << what;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": other exception " << e.what();
    }
}

TEST(PathRules, DirectoryAndFileNameTable) {
    // A run of separators before the name is dropped ("/a//b" gives "/a" and "b"), but a path made
    // only of separators keeps them. A trailing separator means that the file name is empty.
    struct Case {
        const char* path;
        const char* directory;
        const char* fileName;
    } cases[] = {
        {"/", "/", ""},           {"", "", ""},          {"a", "", "a"},         {"/a", "/", "a"},
        {"/a/b/", "/a/b", ""},    {"/a/b/c", "/a/b", "c"}, {"/a//b", "/a", "b"},   {"a/b/", "a/b", ""},
        {"///", "///", ""},       {"abc", "", "abc"},    {"/x/abc", "/x", "abc"}, {"/x/", "/x", ""},
    };
    for (const auto& c : cases) {
        String out;
        EXPECT_EQ(N(GetPathDirectory(out, W(c.path))), c.directory) << c.path;
        // out still holds the directory from the line above, so the function must replace its
        // contents and not append to them.
        EXPECT_EQ(N(GetPathFileName(out, W(c.path))), c.fileName) << c.path;
    }
}

TEST(PathRules, CombineAndAbsolute) {
    // An absolute second path wins over the base. A separator is inserted only where the base
    // lacks one, and an empty base adds none, which would otherwise make "f.txt" absolute.
    struct Case {
        const char *base, *path, *expected;
    } cases[] = {
        {"/c/data", "f.txt", "/c/data/f.txt"},
        {"/c/data/", "f.txt", "/c/data/f.txt"},
        {"/c/data", "/d/g", "/d/g"},
        {"", "f.txt", "f.txt"},
        {"rel", "f", "rel/f"},
    };
    for (const auto& c : cases) {
        String out;
        EXPECT_EQ(N(CombinePath(out, W(c.base), W(c.path))), c.expected) << c.base << " + " << c.path;
        NarrowString nout;
        EXPECT_STREQ(CombinePath(nout, NarrowString(c.base), NarrowString(c.path)).c_str(), c.expected);
    }
    // Besides a leading "/", a prefix with a colon counts if a slash follows directly. In "a:b:/c"
    // the first colon is followed by "b", so the path is relative.
    struct Abs {
        const char* path;
        bool absolute;
    } abs[] = {{"/c/data/x", true}, {"C:/x", true}, {"host:/x", true}, {"data/x", false},
               {"C:x", false},      {"", false},    {"a:b:/c", false}};
    for (const auto& a : abs) {
        EXPECT_EQ(IsAbsolutePath(a.path), a.absolute) << a.path;
        EXPECT_EQ(IsAbsolutePath(W(a.path)), a.absolute) << a.path;
    }
    EXPECT_FALSE(IsAbsolutePath(static_cast<const char*>(nullptr)));
    String p(u"/a");
    AddTrailingSeparator(p);
    // The second call must change nothing: "/a/" already ends in a separator.
    AddTrailingSeparator(p);
    EXPECT_EQ(N(p), "/a/");
    String empty;
    ExpectThrowAt<ex::InvalidArgument>([&] { AddTrailingSeparator(empty); }, 593, "qo/zor/osdep/path", "empty");
    EXPECT_TRUE(IsCaseSensitiveFileSystem());
}

TEST_F(TempDir, ExistenceTests) {
    write("f.txt", "x");
    EXPECT_TRUE(FileExists(wpath("f.txt")));
    EXPECT_FALSE(FileExists(W(m_dir)));
    EXPECT_FALSE(FileExists(wpath("missing")));
    EXPECT_FALSE(FileExists(wpath("F.TXT")));  // exact names
    // FileExists refuses a relative path with an exception, whereas DirectoryExists below just
    // answers false.
    ExpectThrowAt<ex::InvalidArgument>([] { FileExists(String(u"data.txt")); }, 1124, "qo/zor/osdep/path",
                                       "relative");
    EXPECT_TRUE(DirectoryExists(W(m_dir)));
    EXPECT_FALSE(DirectoryExists(wpath("f.txt")));
    EXPECT_FALSE(DirectoryExists(u"data"));
    EXPECT_FALSE(DirectoryExists(static_cast<const WCHAR*>(nullptr)));
}

TEST_F(TempDir, PathsWithoutAUtf8FormAreRefused) {
    write("f", "x");
    const std::string dir = m_dir + "/";
    // A high surrogate without its partner has no UTF-8 form.
    const char16_t lone[] = {0xD800, u'f', 0};
    const String bad = W(dir) + String(lone);
    // The explicit length keeps the NUL inside the string. Cut at the NUL, the path would name
    // "f", a file that exists, and the wrong file would be found, overwritten or deleted.
    const String withNul = W(dir) + String(u"f\0g", 3);
    for (const String* p : {&bad, &withNul}) {
        EXPECT_THROW(FileExists(*p), ex::InvalidArgument);
        EXPECT_THROW(CopyFile(wpath("f"), *p, true), ex::InvalidArgument);
        EXPECT_FALSE(DirectoryExists(*p));
        // Asked to ignore errors, the delete does nothing for such a path. That "f" survives is
        // checked after the loop.
        EXPECT_NO_THROW(DeleteFile(*p, true));
    }
    EXPECT_TRUE(exists(path("f")));
    // Text outside the basic plane is fine.
    const char16_t emoji[] = {0xD83D, 0xDE00, 0};
    const String ok = W(dir) + String(emoji);
    CopyFile(wpath("f"), ok, false);
    EXPECT_TRUE(FileExists(ok));
}

TEST_F(TempDir, CopyFileTable) {
    write("src", "source");
    write("other", "old target");
    // Gives the file a second name, so that comparing path strings alone could not reveal that
    // source and target are the same.
    ASSERT_EQ(link(path("src").c_str(), path("hardlink").c_str()), 0);
    ASSERT_EQ(symlink(path("src").c_str(), path("symlink").c_str()), 0);
    const std::string src = path("src");
    struct Case {
        const char* what;
        std::string to;
        bool overwrite;
    } sameFile[] = {
        {"same path", src, true},
        {"through ./", m_dir + "/./src", true},
        {"hard link", path("hardlink"), true},
        {"symbolic link", path("symlink"), true},
    };
    for (const auto& c : sameFile) {
        // Copying a file onto itself under another name must leave the contents alone. Opening the
        // target for truncation first would destroy the source.
        CopyFile(W(src), W(c.to), c.overwrite);
        EXPECT_EQ(read(src), "source") << c.what;
    }
    // Being the same file is no excuse without overwrite: the existing target is reported first.
    ExpectThrowAt<ex::FileAlreadyExists>([&] { CopyFile(W(src), W(src), false); }, 1254, "qo/zor/osdep/path",
                                         "onto itself");
    ExpectThrowAt<ex::FileAlreadyExists>([&] { CopyFile(W(src), wpath("other"), false); }, 1254,
                                         "qo/zor/osdep/path", "existing target");
    EXPECT_EQ(read(path("other")), "old target");
    CopyFile(W(src), wpath("other"), true);
    EXPECT_EQ(read(path("other")), "source");
    CopyFile(W(src), wpath("new"), false);
    EXPECT_EQ(read(path("new")), "source");
    // A failed copy leaves the old target as it was.
    write("kept", "kept");
    ExpectThrowAt<PosixError>([&] { CopyFile(wpath("missing"), wpath("kept"), true); }, 1270,
                              "qo/zor/osdep/path", "missing source");
    EXPECT_EQ(read(path("kept")), "kept");
    ExpectThrowAt<ex::InvalidArgument>([&] { CopyFile(String(u"rel"), wpath("x"), true); }, 1251,
                                       "qo/zor/osdep/path", "relative");
    // No temporary is left behind.
    int entries = 0;
    // The iterator leaves out "." and "..", so a name starting with a dot could only be a
    // temporary of the copy.
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0);
}

TEST_F(TempDir, CopyFileOfABigFile) {
    std::string big(300000, '\0');
    // Cut to a byte, i * 7 runs through all 256 values, zero included, so a copy that treats the
    // data as text would show. The size needs several reads and writes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    write("big", big);
    CopyFile(wpath("big"), wpath("copy"), false);
    EXPECT_EQ(read(path("copy")), big);
}

TEST_F(TempDir, MoveFileTable) {
    write("a", "A");
    write("b", "B");
    MoveFile(wpath("a"), wpath("b"));  // replaces b
    EXPECT_FALSE(exists(path("a")));
    EXPECT_EQ(read(path("b")), "A");
    // A failing rename does not lose the existing target.
    ExpectThrowAt<PosixError>([&] { MoveFile(wpath("missing"), wpath("b")); }, 1424, "qo/zor/osdep/path",
                              "missing source");
    EXPECT_EQ(read(path("b")), "A");
    // Two names of one file: nothing to do, both stay.
    ASSERT_EQ(link(path("b").c_str(), path("b2").c_str()), 0);
    // rename() itself succeeds without doing anything when both names are links to one file.
    // Deleting the source afterwards would lose a name that has to stay.
    MoveFile(wpath("b"), wpath("b2"));
    EXPECT_TRUE(exists(path("b")));
    EXPECT_TRUE(exists(path("b2")));
    MoveFile(wpath("b"), wpath("b"));
    EXPECT_TRUE(exists(path("b")));
    // Names differing in case are two files.
    write("Case", "upper");
    // Treating the names as equal would turn this into a move onto itself and leave "Case" in
    // place.
    MoveFile(wpath("Case"), wpath("case"));
    EXPECT_FALSE(exists(path("Case")));
    EXPECT_EQ(read(path("case")), "upper");
    ExpectThrowAt<ex::InvalidArgument>([&] { MoveFile(wpath("b"), String(u"rel")); }, 1384, "qo/zor/osdep/path",
                                       "relative");
}

TEST_F(TempDir, MoveFileAcrossDevices) {
    struct stat tmpSt, shmSt;
    // rename() cannot cross file systems, so the test needs a second one. Without /dev/shm, or
    // with both on the same device, there is nothing to test.
    if (::stat("/dev/shm", &shmSt) != 0 || ::stat(m_dir.c_str(), &tmpSt) != 0 || shmSt.st_dev == tmpSt.st_dev)
        GTEST_SKIP() << "no second device";
    std::string other = "/dev/shm/vls-osdep-XXXXXX";
    ASSERT_NE(mkdtemp(other.data()), nullptr);
    // Registered right away, so that the directory is removed even if a later step fails.
    m_extra.push_back(other);
    write("src", "across");
    std::ofstream(other + "/dst") << "old";
    // The contents have to be copied and the source deleted afterwards. The old target is replaced
    // as in a plain rename.
    MoveFile(wpath("src"), W(other + "/dst"));
    EXPECT_FALSE(exists(path("src")));
    EXPECT_EQ(read(other + "/dst"), "across");
}

TEST_F(TempDir, DeleteFileTable) {
    write("f", "x");
    DeleteFile(wpath("f"), false);
    EXPECT_FALSE(exists(path("f")));
    ExpectThrowAt<PosixError>([&] { DeleteFile(wpath("f"), false); }, 1221, "qo/zor/osdep/path", "missing");
    // The second argument turns a missing file into success.
    EXPECT_NO_THROW(DeleteFile(wpath("f"), true));
    // A relative name is never resolved against the working directory.
    enter();
    write("rel.txt", "x");
    ExpectThrowAt<ex::InvalidArgument>([] { DeleteFile(String(u"rel.txt"), false); }, 1188,
                                       "qo/zor/osdep/path", "relative");
    // With errors ignored the relative name raises nothing, but the file of that name in the
    // working directory must still be there.
    DeleteFile(String(u"rel.txt"), true);
    EXPECT_TRUE(exists(path("rel.txt")));
}

TEST_F(TempDir, CreateDirectoriesTable) {
    // Directories are created up to the last separator. What follows it is taken as a file name
    // and not created.
    CreateDirectories(wpath("a/b/file.txt"));
    EXPECT_TRUE(DirectoryExists(wpath("a")));
    EXPECT_TRUE(DirectoryExists(wpath("a/b")));
    EXPECT_FALSE(exists(path("a/b/file.txt")));
    String p = wpath("c/d");
    // EnsureDirectoryExists appends a separator to its argument, so the last part "d" counts as a
    // directory too. The caller sees the changed string.
    EXPECT_EQ(EnsureDirectoryExists(p), S_OK);
    EXPECT_EQ(N(p), path("c/d/"));
    EXPECT_TRUE(DirectoryExists(p));
    EXPECT_EQ(EnsureDirectoryExists(p), S_OK);  // exists already
    ExpectThrowAt<ex::InvalidArgument>([] { CreateDirectories(static_cast<const WCHAR*>(nullptr)); }, 731,
                                       "qo/zor/osdep/path", "null");
    ExpectThrowAt<ex::InvalidArgument>([] { CreateDirectories(String(u"rel/x/")); }, 728, "qo/zor/osdep/path",
                                       "relative");
    String empty;
    // Reports the same location as AddTrailingSeparator does for an empty string.
    ExpectThrowAt<ex::InvalidArgument>([&] { EnsureDirectoryExists(empty); }, 593, "qo/zor/osdep/path", "empty");
    // An existing directory is success; an existing file is not a directory.
    EXPECT_NO_THROW(CreateDirectory(wpath("a").c_str()));
    write("file", "x");
    ExpectThrowAt<ex::ObjectAlreadyExists>([&] { CreateDirectory(wpath("file").c_str()); }, 608,
                                           "qo/zor/osdep/path", "file in the way");
    // A single CreateDirectory does not make parents, and a missing one is reported as
    // AccessDenied.
    ExpectThrowAt<ex::AccessDenied>([&] { CreateDirectory(wpath("none/x").c_str()); }, 610, "qo/zor/osdep/path",
                                    "missing parent");
    // The parents are made one after another, so this already fails at "file", which exists but is
    // no directory. The direct call below tries "file/sub" itself and gets a different error.
    ExpectThrowAt<ex::ObjectAlreadyExists>([&] { CreateDirectories(wpath("file/sub/")); }, 608,
                                           "qo/zor/osdep/path", "file as a parent");
    ExpectThrowAt<PosixError>([&] { CreateDirectory(wpath("file/sub").c_str()); }, 614, "qo/zor/osdep/path",
                              "not a directory");
    EXPECT_EQ(MkDir(path("raw").c_str()), 0);
    EXPECT_EQ(RmDir(path("raw").c_str()), 0);
    // The directory went with the call before, and the raw function reports that by -1 instead of
    // throwing.
    EXPECT_EQ(RmDir(path("raw").c_str()), -1);
}

TEST_F(TempDir, ConcurrentCreatorsBothSucceed) {
    // Every round takes a new path, because only directories that do not exist yet can be raced
    // for. The thread that comes second finds one already there and must take that as success.
    for (int round = 0; round < 20; ++round) {
        const String target = wpath("race" + std::to_string(round) + "/x/y/z/");
        // Each thread writes only its own element, and they are read after both joins, so no lock
        // is needed.
        bool failed[2] = {false, false};
        std::thread t[2];
        for (int i = 0; i < 2; ++i)
            t[i] = std::thread([&, i] {
                // An exception leaving a thread function would end the whole process through
                // std::terminate.
                try {
                    CreateDirectories(target);
                } catch (...) {
                    failed[i] = true;
                }
            });
        for (auto& th : t) th.join();
        EXPECT_FALSE(failed[0] || failed[1]) << round;
        EXPECT_TRUE(DirectoryExists(target));
    }
}

TEST_F(TempDir, RefusedCreationGivesEFail) {
    // Mode 0500 lets the owner list and enter the directory but not create anything in it.
    ASSERT_EQ(mkdir(path("ro").c_str(), 0500), 0);
    String p = wpath("ro/sub");
    // Permissions do not bind root: tried as an unprivileged user.
    EXPECT_EQ(support::RunUnprivileged([&] { return EnsureDirectoryExists(p) == E_FAIL ? 0 : 1; }), 0);
}

TEST_F(TempDir, RemoveDirectoryTable) {
    ASSERT_EQ(mkdir(path("empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("full").c_str(), 0700), 0);
    write("full/f", "x");
    RemoveDirectory(wpath("empty").c_str());
    EXPECT_FALSE(exists(path("empty")));
    ExpectThrowAt<ex::NonexistentException>([&] { RemoveDirectory(wpath("empty").c_str()); }, 1061,
                                            "qo/zor/osdep/path", "missing");
    // Written out rather than passed to ExpectThrowAt, because the message with its path is
    // checked as well.
    try {
        RemoveDirectory(wpath("full").c_str());
        FAIL();
    } catch (const ex::AccessDenied& e) {
        EXPECT_EQ(e.getLine(), 635);
        EXPECT_EQ(std::string(e.what()), "Access denied: " + path("full"));
    }
}

TEST_F(TempDir, TimesAndSizes) {
    write("f", "12345");
    // The two fields are access and modification time, in seconds since 1970. The expected value
    // adds the offset from 1904, where AbsTime starts.
    utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(utime(path("f").c_str(), &times), 0);
    qo::zor::AbsTime t;
    GetFileLastWriteTime(t, wpath("f"));
    EXPECT_EQ(t, qo::zor::k_1970_TO_1904_BIAS + qo::zor::AbsTime(1000000000LL));
    // A missing file gives AbsTime::min here instead of an exception, while GetFileSize below
    // throws.
    GetFileLastWriteTime(t, wpath("missing"));
    EXPECT_EQ(t, qo::zor::AbsTime::min);
    // Before 1970 stays before 1970.
    utimbuf early{-86400, -86400};
    ASSERT_EQ(utime(path("f").c_str(), &early), 0);
    GetFileLastWriteTime(t, wpath("f"));
    EXPECT_EQ(t, qo::zor::k_1970_TO_1904_BIAS - qo::zor::AbsTime(86400));
    EXPECT_EQ(GetFileSize(wpath("f")), 5u);
    ExpectThrowAt<PosixError>([&] { GetFileSize(wpath("missing")); }, 47, "qo/zor/osdep/GetFileSize", "missing");
}

TEST(Wildcards, MaskTable) {
    // Letters match without regard to case, "?" needs exactly one character, and "*.*" really
    // requires a dot. Brackets are ordinary characters, so "[a]" matches "[A]" but not "a". The
    // last row has no "b" to find, which makes a naive backtracking matcher try a great many ways
    // to split the name.
    struct Case {
        const char *mask, *name;
        bool match;
    } cases[] = {
        {"*", "", true},          {"*", "anything", true}, {"a?c", "ABC", true},   {"a?c", "ac", false},
        {"*?b", "xab", true},     {"*?b", "b", false},     {"*.*", "a.b", true},   {"*.*", "ab", false},
        {"*.LOG", "a.log", true}, {"*.log", "a.log.x", false}, {"[a]", "[A]", true}, {"[a]", "a", false},
        {"", "", true},           {"", "a", false},        {"a*", "a", true},      {"**a", "ba", true},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.mask, c.name), c.match) << c.mask << " / " << c.name;
}

TEST_F(TempDir, FindFilesTable) {
    write("a.log", "");
    write("b.txt", "");
    write(".hidden.log", "");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    // The order of directory entries is not defined, so the results are sorted before they are
    // compared.
    auto list = [](const qo::zor::Vector<String>& v) {
        std::vector<std::string> out;
        for (size_t i = 0; i < v.size(); ++i) out.push_back(N(v[i]));
        std::sort(out.begin(), out.end());
        return out;
    };
    using L = std::vector<std::string>;
    // With flags of 0 hidden names are left out, and the mask ignores case.
    EXPECT_EQ(list(FindFiles(wpath("*.LOG"), 0, false)), L{path("a.log")});
    EXPECT_EQ(list(FindFiles(wpath("*.log"), k_FindHidden, false)), (L{path(".hidden.log"), path("a.log")}));
    // k_FindDirectories limits the result to directories and adds a separator to each, whereas
    // with 0 "sub" is listed among the files without one.
    EXPECT_EQ(list(FindFiles(wpath("*"), k_FindDirectories, false)), L{path("sub/")});
    EXPECT_EQ(list(FindFiles(wpath("*"), 0, false)), (L{path("a.log"), path("b.txt"), path("sub")}));
    EXPECT_EQ(list(FileFinder().find(wpath("*"))),
              (L{path(".hidden.log"), path("a.log"), path("b.txt"), path("sub")}));
    // Nothing follows the last separator, so the mask is empty and matches no name.
    EXPECT_EQ(FindFiles(W(m_dir + "/"), 0, false).size(), 0u);
    // The dot entries are added whatever the mask says, since "none*" matches neither of them.
    // This result is not sorted, so their order counts.
    const auto dots = FindFiles(wpath("none*"), k_FindDotEntries, false);
    ASSERT_EQ(dots.size(), 2u);
    EXPECT_EQ(N(dots[0]), m_dir + "/.");
    EXPECT_EQ(N(dots[1]), m_dir + "/..");
    ExpectThrowAt<PosixError>([&] { FindFiles(wpath("missing/*"), 0, false); }, 303, "qo/zor/osdep/FindFiles",
                              "missing directory");
    // The last argument turns a missing directory into an empty list, which is also how FileFinder
    // behaves.
    EXPECT_EQ(FindFiles(wpath("missing/*"), 0, true).size(), 0u);
    EXPECT_EQ(FileFinder().find(wpath("missing/*")).size(), 0u);
    // A relative pattern lists the working directory.
    enter();
    // The results carry a "./" prefix instead of the full path of the working directory.
    EXPECT_EQ(list(FindFiles(String(u"*.txt"), 0, false)), L{"./b.txt"});
    EXPECT_EQ(list(FindFiles(String(u"*"), k_FindDirectories, false)), L{"./sub/"});
}

TEST_F(TempDir, FindFilesListsNamesThatAreNotUtf8) {
    // Any process may leave such a name in a directory; the listing must
    // still work (and FileFinder must still not throw).
    write("\xff\xfe.log", "");
    write("a.log", "");
    // The bytes 0xFF and 0xFE do not occur in UTF-8, so only the number of results is compared and
    // not the converted names.
    EXPECT_EQ(FindFiles(wpath("*.log"), 0, false).size(), 2u);
    EXPECT_EQ(FileFinder().find(wpath("*")).size(), 2u);
}

TEST_F(TempDir, BinaryFileModes) {
    // Read and write are separate bits, but O_RDONLY and O_WRONLY cannot simply be combined, so
    // 0x01 | 0x02 must be mapped to O_RDWR.
    struct Case {
        uint32_t mode;
        int flags;
    } cases[] = {
        {0x01, O_RDONLY},
        {0x02, O_WRONLY},
        {0x04, O_RDWR},
        {0x01 | 0x02, O_RDWR},  // read with write is both
        {0x02 | 0x08 | 0x10, O_WRONLY | O_TRUNC | O_CREAT},
    };
    for (const auto& c : cases) EXPECT_EQ(BinaryFile::OpenFlags(c.mode) & ~O_CLOEXEC, c.flags) << c.mode;

    // With true as the last argument a failed open does not throw. It leaves an object without a
    // descriptor, whose read answers -1.
    BinaryFile missing(wpath("missing"), BinaryFile::k_Read, true);
    EXPECT_EQ(missing.descriptor(), -1);
    char buf[8];
    EXPECT_EQ(missing.read(buf, sizeof buf), -1);
    ExpectThrowAt<PosixError>([&] { BinaryFile f(wpath("missing"), BinaryFile::k_Read, false); }, 250,
                              "qo/zor/osdep/BinaryFile", "missing");

    BinaryFile rw(wpath("rw"), BinaryFile::k_Read | BinaryFile::k_Write | BinaryFile::k_Create, false);
    ASSERT_TRUE(rw.isOpen());
    ASSERT_EQ(::write(rw.descriptor(), "hello", 5), 5);
    // The write has left the position at 5. Going back by 5 bytes lets the read below start at the
    // "h".
    UnreadBytes(rw.descriptor(), 5);
    EXPECT_EQ(rw.read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    UnreadBytes(rw.descriptor(), 0);
    // An object that is already open refuses a second open with EINVAL and keeps its first
    // descriptor, which would otherwise leak.
    EXPECT_EQ(rw.open(wpath("rw"), BinaryFile::k_Read), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(rw.isOpen());
    rw.close();
    EXPECT_EQ(rw.read(buf, 1), -1);
    struct stat st;
    ASSERT_EQ(::stat(path("rw").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0600, 0u);  // the creator can use what it created
}

TEST(ByteBuffer, AppendAndCopyOnWrite) {
    ByteBuffer a;
    EXPECT_EQ(a.size(), 0u);
    // append returns the offset at which the new bytes begin, so the first call gives 0 and the
    // second 16.
    EXPECT_EQ(a.append(16), 0);
    EXPECT_EQ(a.append(8), 16);
    EXPECT_EQ(a.size(), 24u);
    std::memset(a.mutableData(), 'a', a.size());
    // A copy shares the bytes until one side changes. The append to b gives b its own block, after
    // which a is no longer shared and keeps its 24 bytes.
    ByteBuffer b = a;
    EXPECT_TRUE(a.isShared());
    EXPECT_EQ(b.append(4), 24);
    EXPECT_FALSE(a.isShared());
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(b.size(), 28u);
    std::memset(b.mutableData(), 'b', b.size());
    EXPECT_EQ(a.data()[0], 'a');
    ByteBuffer c;
    c = b;
    // c shares its bytes with b at this point, so shortening it must not change the size of b.
    c.removeTail(8);
    EXPECT_EQ(c.size(), 20u);
    EXPECT_EQ(b.size(), 28u);
    // The first argument is how many bytes of the last block, sized by the second, were used. -1
    // counts as none, so the whole 4 go: 20 to 16. 1 gives back 3: 16 to 13. With 8 used out of 4
    // nothing is left to give back.
    c.discardUnused(-1, 4);
    EXPECT_EQ(c.size(), 16u);
    c.discardUnused(1, 4);
    EXPECT_EQ(c.size(), 13u);
    c.discardUnused(8, 4);
    EXPECT_EQ(c.size(), 13u);
    // Beyond 32 bits of size the append fails cleanly.
    EXPECT_EQ(c.append(0xFFFFFFFFu), -1);
    // 13 + 0xFFFFFFFF does not fit into 32 bits. The refused append leaves the buffer as it was.
    EXPECT_EQ(c.size(), 13u);
}

TEST_F(TempDir, SystemPathsLiveUnderTheRoot) {
    const char* saved = std::getenv("VLS_ROOT");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    // The trailing slash is deliberate: the root must come out without it, or the joined paths
    // would contain "//".
    setenv("VLS_ROOT", (m_dir + "/").c_str(), 1);
    EXPECT_EQ(ResolveSystemPath("/c/qo-rt/system/"), m_dir + "/c/qo-rt/system/");
    // A drive prefix becomes a directory, "c:" turning into "/c", and backslashes become slashes.
    EXPECT_EQ(ResolveSystemPath("c:\\qo-rt\\system\\"), m_dir + "/c/qo-rt/system/");
    EXPECT_EQ(N(ResolveSystemPath(u"/qo-rt.ini")), m_dir + "/qo-rt.ini");
    EXPECT_EQ(SystemRoot(), m_dir);
    // Without the variable the paths are only translated and get no prefix.
    unsetenv("VLS_ROOT");
    EXPECT_EQ(ResolveSystemPath("/qo-rt.ini"), "/qo-rt.ini");
    EXPECT_EQ(ResolveSystemPath("C:\\qo-rt\\system\\config3.vls"), "/c/qo-rt/system/config3.vls");
    // If the variable was not set before, the unsetenv above has already restored that state.
    if (saved) setenv("VLS_ROOT", keep.c_str(), 1);
}

}  // namespace
