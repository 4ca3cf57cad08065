// The INI manager: create, verify, load, save, quarantine, and a lock per
// path that is given back on every way out.
#include "IniTestSupport.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ini/CvlIniMgr.h"
#include "ini/md5vls.h"
#include "qo/zor/Exception.h"
#include "support/vlsAllocFail.h"

using namespace initest;
using qo::zor::NarrowString;

namespace {

// Copies by length rather than up to the first NUL, so a comparison sees the whole string.
std::string Str(const NarrowString& s) { return std::string(s.c_str(), s.length()); }

// Gives the 16 raw digest bytes, not hex text, in the form in which the tests compare them with
// what Load hands out and pass them to the constructor.
std::string Md5Of(const std::string& bytes) {
    uint8_t d[16];
    Cmd5vls::Digest(bytes.data(), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), 16);
}

// Builds the part of a quarantine name that depends on the day: an underscore, then month, day and
// four-digit year in local time, nine characters in all. UTC would give another name around
// midnight.
std::string TodaySuffix() {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char b[32];
    strftime(b, sizeof b, "_%m%d%Y", &local);
    return b;
}

// Throws the integer 1 (or something else, which fails the test).
template <class F>
int ThrownInt(F&& f) {
    // No throw gives 0, so code under test must not use 0 as an error. An exception of another
    // type passes through and gtest reports it as a failure of the test.
    try {
        f();
    } catch (int code) {
        return code;
    }
    return 0;
}

// Fixture for managers on real files. A path that a manager opens comes from file(), which notes
// it for the lock cleanup; path() is enough for side files and link targets.
class IniManager : public TempDir {
protected:
    void TearDown() override {
        // Nobody else uses the lock files of this scratch directory.
        std::error_code ec;
        // Lock files lie outside the scratch directory, so the base TearDown does not reach them.
        // The error_code form lets a path whose lock file was never made pass quietly.
        for (auto& p : used_) std::filesystem::remove(Str(CvlIniMgr::LockFileName(p.c_str())), ec);
        TempDir::TearDown();
    }
    std::string file(const std::string& name) {
        used_.push_back(path(name));
        return used_.back();
    }
    // True when nobody holds the path's lock (and leaves it so).
    static bool lockFree(const std::string& p) {
        // Opens without O_CREAT, so the probe makes no lock file itself; a missing one counts as
        // free, while another open error counts as held. An flock belongs to the open file
        // description, so this fresh open conflicts even with a manager in the same process.
        // Closing the descriptor drops the lock just taken.
        int fd = open(Str(CvlIniMgr::LockFileName(p.c_str())).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }
    std::vector<std::string> used_;
};

// Lock names drop separators, colon and dot and ignore case, so both spellings of one path meet at
// the same lock: "/c/qo-rt/cache/x.ini" and "c:\QO-RT\cache\X.INI" both give CQO-RTCACHEXINI.
TEST(IniManagerNames, DerivedNames) {
    EXPECT_EQ(NarrowString(CvlIniMgr::LockName("/c/qo-rt/cache/x.ini")), NarrowString("CQO-RTCACHEXINI"));
    EXPECT_EQ(CvlIniMgr::LockName("c:\\QO-RT\\cache\\X.INI").compareOrdinal(CvlIniMgr::LockName("/c/qo-rt/cache/x.ini")), 0);
    struct Row {
        const char* file;
        const char* side;
    };
    // The side file replaces just the last extension of the last path component: the dot in
    // "/a.d/b" belongs to the directory and stays, and "b.x.vld" keeps its ".x".
    const Row rows[] = {{"/a/b.ini", "/a/b.vl5"},
                        {"/a/b", "/a/b.vl5"},
                        {"/a.d/b", "/a.d/b.vl5"},
                        {"/a/b.x.vld", "/a/b.x.vl5"},
                        {"b", "b.vl5"}};
    for (const auto& r : rows) EXPECT_EQ(Str(CvlIniMgr::SideFileName(r.file)), r.side) << r.file;
    EXPECT_EQ(Str(CvlIniMgr::QuarantineName("/a/x.ini")), "/a/x.ini" + TodaySuffix() + ".bad");
}

TEST_F(IniManager, CreatesAMissingFileWithItsDirectory) {
    const std::string p = file("new/sub/config3.vld");
    {
        // The constructor takes the path, lock-only, an expected 16-byte digest or null, save on
        // close, and escaping of values. A missing file is made at once, with its directories, and
        // the new manager already counts as modified.
        CvlIniMgr m(p.c_str(), false, nullptr, true, false);
        EXPECT_TRUE(m.isModified());
        EXPECT_TRUE(std::filesystem::exists(p));
        EXPECT_EQ(m.GetEntryCount("any"), 0);
        // The last argument asks for quotes around the value in the file, as the text compared
        // below shows.
        EXPECT_EQ(m.SetValue("{GUID}", "Path", "/c/x.out", true), S_OK);
        EXPECT_FALSE(lockFree(p));
    }
    // The inner block has ended, so the destructor has saved the file and given the lock back;
    // both checks depend on that order.
    EXPECT_TRUE(lockFree(p));
    EXPECT_EQ(readFile(p), "[{GUID}]\r\nPath = \"/c/x.out\"\r\n\r\n");
}

// A wrong digest is not treated as a damaged file: nothing is renamed or removed, and the side
// file stays too. Since the constructor throws, the destructor does not run, so the lock has to be
// released on the constructor's own way out.
TEST_F(IniManager, DigestMismatchThrowsAndTouchesNothing) {
    const std::string p = file("x.ini");
    const std::string text = "[S]\r\na = 1\r\n";
    writeFile(p, text);
    writeFile(path("x.vl5"), "0123456789abcdef");
    const unsigned char wrong[16] = {1};
    EXPECT_EQ(ThrownInt([&] { CvlIniMgr m(p.c_str(), false, wrong, true, false); }), 1);
    EXPECT_EQ(readFile(p), text);
    EXPECT_EQ(readFile(path("x.vl5")), "0123456789abcdef");
    EXPECT_EQ(names(), (std::vector<std::string>{"x.ini", "x.vl5"}));
    EXPECT_TRUE(lockFree(p));

    // The same unchanged file opens once the digest matches, which shows that the digest alone
    // caused the refusal.
    std::string good = Md5Of(text);
    CvlIniMgr m(p.c_str(), false, reinterpret_cast<const unsigned char*>(good.data()), true, false);
    char value[8];
    EXPECT_EQ(m.GetValue("S", "a", value), S_OK);
    EXPECT_STREQ(value, "1");
}

TEST_F(IniManager, UnparsableFileIsQuarantined) {
    const std::string p = file("x.ini");
    // The length is given because of the embedded NULs: the eight bytes are FF FE, then "[S]" in
    // two-byte units. Without it the string would end after three bytes.
    writeFile(p, std::string("\xFF\xFE[\0S\0]\0", 8));
    writeFile(path("x.vl5"), "digest");
    EXPECT_EQ(ThrownInt([&] { CvlIniMgr m(p.c_str(), false, nullptr, true, false); }), 1);
    // Exactly one name is left: the file moved to its dated .bad name and its digest side file is
    // gone, so no old digest remains beside a file created later.
    EXPECT_EQ(names(), (std::vector<std::string>{"x.ini" + TodaySuffix() + ".bad"}));
    EXPECT_TRUE(lockFree(p));
}

TEST_F(IniManager, FilesThatCannotBeReadNowAreLeftAlone) {
    // A directory opens but cannot be read; a path under a regular file
    // cannot be opened for a reason other than "missing".
    const std::string dirPath = file("adir");
    std::filesystem::create_directory(dirPath);
    writeFile(path("adir.vl5"), "digest");
    // The code is 1, as for an unparsable file, so callers cannot tell the cases apart by it; the
    // difference is that nothing is moved or deleted here.
    EXPECT_EQ(ThrownInt([&] { CvlIniMgr m(dirPath.c_str(), false, nullptr, true, false); }), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dirPath));
    EXPECT_TRUE(std::filesystem::exists(path("adir.vl5")));
    EXPECT_TRUE(lockFree(dirPath));

    writeFile(path("plain"), "keep");
    const std::string under = file("plain/x.ini");
    EXPECT_EQ(ThrownInt([&] { CvlIniMgr m(under.c_str(), false, nullptr, true, false); }), 1);
    EXPECT_EQ(readFile(path("plain")), "keep");
    EXPECT_TRUE(lockFree(under));
}

// Opening a link whose target is missing reports "no such file", just like a name that is free.
// Creating the file through the link would put it at the target, so the manager has to refuse.
TEST_F(IniManager, ADanglingLinkAtTheNameMakesNoFileWhereItPoints) {
    const std::string target = path("elsewhere.vld");
    const std::string linked = file("config3.vld");
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    EXPECT_EQ(ThrownInt([&] { CvlIniMgr m(linked.c_str(), false, nullptr, true, false); }), 1);
    EXPECT_FALSE(std::filesystem::exists(target));
    // is_symlink looks at the link itself, whereas exists follows it and would answer false for a
    // dangling one.
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_TRUE(lockFree(linked));
}

TEST_F(IniManager, LoadHandsOutTheDigestOfTheSavedFile) {
    const std::string p = file("c.ini");
    writeFile(p, "[S]\r\nk = \"v\"\r\n");
    CvlIniMgr m(p.c_str(), false, nullptr, true, false);
    unsigned char* digest = nullptr;
    // The caller owns the returned array and frees it with delete[], also before the same pointer
    // is used for the next Load.
    ASSERT_EQ(m.Load(&digest), S_OK);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5Of(readFile(p)));
    delete[] digest;

    EXPECT_EQ(m.SetValue("T", "n", "a b", true), S_OK);
    // Load writes the pending change out before it reads, so the digest covers the new [T]
    // section. The file is read after the call for that reason.
    ASSERT_EQ(m.Load(&digest), S_OK);
    const std::string saved = readFile(p);
    EXPECT_EQ(saved, "[S]\r\nk = \"v\"\r\n\r\n[T]\r\nn = \"a b\"\r\n\r\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5Of(saved));
    delete[] digest;
    NarrowString v;
    // The quotes belong to the file format: the entry is stored as "a b" with quotes and comes
    // back without them.
    EXPECT_EQ(m.GetValue("T", "n", v), S_OK);
    EXPECT_EQ(Str(v), "a b");
    EXPECT_EQ(m.Load(nullptr), E_POINTER);
}

TEST_F(IniManager, FailedLoadKeepsTheDocumentAndFailedSaveTheFile) {
    const std::string p = file("k.ini");
    writeFile(p, "[S]\r\na = 1\r\n");
    // Save on close is off, so the file holds just what the explicit calls and the test itself put
    // there.
    CvlIniMgr m(p.c_str(), false, nullptr, false, false);
    writeFile(p, std::string("\xFE\xFF\0[", 4));
    // A non-null marker that is not dereferenced: finding null afterwards proves that a failing
    // Load resets the pointer, so a caller can delete[] it without harm.
    unsigned char* digest = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(m.Load(&digest), E_FAIL);
    EXPECT_EQ(digest, nullptr);
    char v[4];
    EXPECT_EQ(m.GetValue("S", "a", v), S_OK);

    writeFile(p, "[S]\r\na = 1\r\n");
    EXPECT_EQ(m.SetValue("S", "a", "2", false), S_OK);
    // The hook returns 1 for the step named "rename" and 0 for the others, so the save fails at
    // its last move into place. It stays set until it is cleared with null, which must happen
    // before the Save that should succeed.
    IniSetSaveFaultHook([](const char* step) -> int32_t { return strcmp(step, "rename") == 0; });
    EXPECT_EQ(m.Save(), E_FAIL);
    EXPECT_EQ(m.Load(&digest), E_FAIL);
    IniSetSaveFaultHook(nullptr);
    EXPECT_EQ(readFile(p), "[S]\r\na = 1\r\n");
    // The failed saves left no temporary file behind. The change to 2 is still pending, and the
    // next Save writes it.
    EXPECT_EQ(names(), (std::vector<std::string>{"k.ini"}));
    EXPECT_EQ(m.Save(), S_OK);
    EXPECT_EQ(readFile(p), "[S]\r\na = 2\r\n");
}

// The save on close runs in the destructor: running out of memory there
// leaves the old file or the new one, whole, and never ends the process.
TEST_F(IniManager, SaveOnCloseOutOfMemoryKeepsAWholeFile) {
    const std::string p = file("close.ini");
    const std::string before = "[S]\r\na = 1\r\n", after = "[S]\r\na = 2\r\n";
    size_t failed = 0;
    // Round n lets the nth allocation of the close fail. The first round in which no failure fires
    // means the close needs fewer than n allocations, so each of them has had its turn.
    for (size_t n = 1; n < 200; ++n) {
        writeFile(p, before);
        {
            auto m = std::make_unique<CvlIniMgr>(p.c_str(), false, nullptr, true, false);
            ASSERT_EQ(m->SetValue("S", "a", "2", false), S_OK);
            // Armed after the constructor and SetValue, so that the count starts with the
            // destructor's own allocations.
            support::AllocationFailureScope fail(n);
            // An exception leaving the destructor would end the process, so reaching the next line
            // is part of the test.
            m.reset();
            if (!support::AllocationFailureFired()) break;
        }
        ++failed;
        const std::string now = readFile(p);
        EXPECT_TRUE(now == before || now == after) << "allocation " << n << ": " << now;
        EXPECT_EQ(names(), (std::vector<std::string>{"close.ini"})) << "allocation " << n;
    }
    EXPECT_GT(failed, 0u);
}

TEST_F(IniManager, Accessors) {
    const std::string p = file("a.ini");
    writeFile(p, "[S]\r\nneo1 = {A},5,7\r\nneo2 = x\r\n");
    CvlIniMgr m(p.c_str(), false, nullptr, false, false);
    char small[4];
    size_t needed = 0;
    // The value "{A},5,7" has 7 characters and needs 8 bytes with its NUL. A buffer of 4 gets an
    // empty string, not a cut value, and the needed size is still reported.
    EXPECT_EQ(m.GetValue("S", "neo1", small, sizeof small, &needed), E_FAIL);
    EXPECT_EQ(needed, 8u);
    EXPECT_STREQ(small, "");
    char big[8];
    EXPECT_EQ(m.GetValue("S", "neo1", big), S_OK);
    EXPECT_STREQ(big, "{A},5,7");
    EXPECT_EQ(m.GetValue("S", "none", big), E_FAIL);
    EXPECT_EQ(m.GetEntryCount("S"), 2);
    // Entry numbers start at 1: with two entries, 2 is the last valid one, and both 0 and 3 fail.
    EXPECT_EQ(m.GetEntryName("S", 2, big), S_OK);
    EXPECT_STREQ(big, "neo2");
    EXPECT_EQ(m.GetEntryName("S", 3, big), E_FAIL);
    EXPECT_EQ(m.GetEntryName("S", 0, big), E_FAIL);
    NarrowString name;
    EXPECT_EQ(m.GetEntryName("S", 1, name), S_OK);
    EXPECT_EQ(Str(name), "neo1");
    // Section names match without regard to case.
    EXPECT_EQ(m.HasSection("s"), S_OK);
    EXPECT_EQ(m.HasSection("T"), E_FAIL);
    EXPECT_EQ(m.RemoveSection("T"), E_FAIL);
    // Reads and a removal that found nothing leave the modified mark off; the removal that follows
    // sets it.
    EXPECT_FALSE(m.isModified());
    EXPECT_EQ(m.RemoveSection("S"), S_OK);
    EXPECT_TRUE(m.isModified());

    // Section S is gone by now, so E_POINTER instead of E_FAIL shows that null arguments are
    // checked before the lookup. GetEntryCount has no error code to return and answers 0.
    EXPECT_EQ(m.GetValue(nullptr, "k", big), E_POINTER);
    EXPECT_EQ(m.GetValue("S", nullptr, big), E_POINTER);
    EXPECT_EQ(m.GetValue("S", "k", nullptr, 0), E_POINTER);
    EXPECT_EQ(m.SetValue(nullptr, "k", "v", false), E_POINTER);
    EXPECT_EQ(m.SetValue("S", nullptr, "v", false), E_POINTER);
    EXPECT_EQ(m.SetValue("S", "k", nullptr, false), E_POINTER);
    EXPECT_EQ(m.RemoveSection(nullptr), E_POINTER);
    EXPECT_EQ(m.HasSection(nullptr), E_POINTER);
    EXPECT_EQ(m.GetEntryCount(nullptr), 0);
    EXPECT_EQ(m.GetEntryName(nullptr, 1, big), E_POINTER);
    EXPECT_EQ(m.GetEntryName("S", 1, nullptr, 0), E_POINTER);
}

TEST_F(IniManager, TextFromCallersCannotInjectEntries) {
    const std::string p = file("i.ini");
    {
        CvlIniMgr m(p.c_str(), false, nullptr, true, false);
        // Without escaping, a line break in the value would start a real [Evil] section in the
        // file, so the call is refused. The same goes for a bracket and line break in a section
        // name and for "=" in a key.
        EXPECT_EQ(m.SetValue("S", "k", "v\r\n[Evil]\r\nx = 1", false), E_FAIL);
        EXPECT_EQ(m.SetValue("S]\n[Evil", "k", "v", false), E_FAIL);
        EXPECT_EQ(m.SetValue("S", "a=b", "v", false), E_FAIL);
        EXPECT_EQ(m.SetValue("S", "k", "plain", false), S_OK);
    }
    EXPECT_EQ(readFile(p), "[S]\r\nk = plain\r\n\r\n");
    {
        CvlIniMgr m(p.c_str(), false, nullptr, true, true); // escaping values
        EXPECT_EQ(m.SetValue("S", "e", "line1\nline2\t\"q\"", false), S_OK);
        // Load saves and reads the file again, so the value checked below has been escaped,
        // written, parsed and unescaped, not just kept in memory.
        unsigned char* d = nullptr;
        ASSERT_EQ(m.Load(&d), S_OK);
        delete[] d;
        NarrowString v;
        EXPECT_EQ(m.GetValue("S", "e", v), S_OK);
        EXPECT_EQ(Str(v), "line1\nline2\t\"q\"");
    }
    CvlIniMgr check(p.c_str(), false, nullptr, false, false);
    // The entries are k and e: the escaped line break did not split e into two.
    EXPECT_EQ(check.GetEntryCount("S"), 2);
    EXPECT_EQ(check.HasSection("Evil"), E_FAIL);
}

TEST_F(IniManager, LockOnlyAndWithoutSaveOnClose) {
    const std::string p = file("l.ini");
    writeFile(p, "[S]\r\na = 1\r\n");
    {
        // A lock-only manager holds the lock but no document, so even a section that the file has
        // is not found and changes are refused.
        CvlIniMgr lockOnly(p.c_str(), true, nullptr, true, false);
        EXPECT_FALSE(lockFree(p));
        EXPECT_EQ(lockOnly.HasSection("S"), E_FAIL);
        EXPECT_EQ(lockOnly.SetValue("S", "a", "2", false), E_FAIL);
    }
    EXPECT_TRUE(lockFree(p));
    {
        CvlIniMgr m(p.c_str(), false, nullptr, false, false);
        EXPECT_EQ(m.SetValue("S", "a", "2", false), S_OK);
    }
    // Covers both blocks: neither the lock-only manager, though it had save on close set, nor the
    // one without save on close changed the file.
    EXPECT_EQ(readFile(p), "[S]\r\na = 1\r\n");
}

TEST_F(IniManager, SecondManagerOfAPathWaitsForTheFirst) {
    const std::string p = file("t.ini");
    std::atomic<bool> acquired{false};
    auto first = std::make_unique<CvlIniMgr>(p.c_str(), false, nullptr, true, false);
    ASSERT_EQ(first->SetValue("S", "from", "first", false), S_OK);
    // The second constructor blocks until the lock is free and reads the file after that, which is
    // why it finds the entry that the first manager saves while closing.
    std::thread other([&] {
        CvlIniMgr second(p.c_str(), false, nullptr, false, false);
        acquired = true;
        char v[16];
        EXPECT_EQ(second.GetValue("S", "from", v), S_OK); // sees the first one's save
        EXPECT_STREQ(v, "first");
    });
    // A thread that starts late can make the next check pass too easily but cannot make it fail.
    // The reset must come before the join, or both threads would wait for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(acquired.load());
    first.reset();
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(lockFree(p));
}

TEST_F(IniManager, LockIsReleasedWhenQuarantineRaises) {
    // A relative name reads fine but the file functions refuse it, so the
    // quarantine step raises.
    writeFile(path("rel.ini"), std::string("\xFF\xFE", 2));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Registered as spelled, not through file(), because the lock name is derived from the text
    // given to the manager.
    used_.push_back("rel.ini");
    bool raised = false;
    try {
        CvlIniMgr m("rel.ini", false, nullptr, true, false);
    } catch (const qo::zor::exception::Exception&) {
        raised = true;
    } catch (int) {
    }
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(raised);
    EXPECT_TRUE(lockFree("rel.ini"));
    EXPECT_TRUE(std::filesystem::exists(path("rel.ini")));
}

} // namespace

namespace {

TEST_F(IniManager, LongPathsGetALockOfTheirOwn) {
    std::string deep = dir_;
    // Six directories of 51 characters each, slash included, make 306, more than the 255 that
    // Linux allows for one file name. The paths differ just near the end, so a lock name simply
    // cut short would be the same for both.
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(50, static_cast<char>('a' + i));
    const std::string p = file(deep.substr(dir_.size() + 1) + "/x.ini");
    const std::string q = file(deep.substr(dir_.size() + 1) + "/y.ini");
    EXPECT_NE(CvlIniMgr::LockName(p.c_str()).compareOrdinal(CvlIniMgr::LockName(q.c_str())), 0);
    CvlIniMgr a(p.c_str(), false, nullptr, true, false);
    // If the names collided, this constructor would wait for a lock that its own thread holds.
    CvlIniMgr b(q.c_str(), false, nullptr, true, false); // a different file: no wait
    EXPECT_EQ(a.SetValue("S", "k", "v", false), S_OK);
    EXPECT_FALSE(lockFree(p));
}

} // namespace

namespace {

// The namespace stands directly before the lock name: vlstesttest_ini gives
// /dev/shm/vlstesttest_iniCQO-RTCACHEXINI.lock, and an unset variable adds nothing.
TEST(IniManagerNames, LockFileSitsInSharedMemoryUnderTheNamespacedLockName) {
    const char* ns = getenv("VLS_NAMESPACE");
    EXPECT_EQ(Str(CvlIniMgr::LockFileName("/c/qo-rt/cache/x.ini")),
              "/dev/shm/" + std::string(ns ? ns : "") + "CQO-RTCACHEXINI.lock");
}

// The lock file must remain after release: if it were unlinked, a waiter could lock the old inode
// while a newcomer locks a fresh file of the same name. Mode 0600 keeps other users from opening
// it.
TEST_F(IniManager, LockFileIsPrivateAndStaysAfterUse) {
    const std::string p = file("m.ini");
    { CvlIniMgr m(p.c_str(), true, nullptr, false, false); }
    struct stat st;
    ASSERT_EQ(stat(Str(CvlIniMgr::LockFileName(p.c_str())).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniManager, ALinkPlantedAsTheLockFileIsRefused) {
    const std::string p = file("link.ini");
    const std::string lockFile = Str(CvlIniMgr::LockFileName(p.c_str()));
    const std::string target = path("target");
    ASSERT_EQ(symlink(target.c_str(), lockFile.c_str()), 0);
    // The refusal is a qo::zor exception, not the int used for bad files. The target must still be
    // missing, since following the link would have created it.
    EXPECT_THROW(CvlIniMgr(p.c_str(), true, nullptr, false, false), qo::zor::exception::Exception);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Both ways skip the manager's destructor, so neither the save on close nor its release of the
// lock runs.
enum class Death { exitCall, killSignal };

struct DeathRow {
    const char* name;
    Death death;
    bool lockOnly;
};

class IniManagerHolderDies : public IniManager, public ::testing::WithParamInterface<DeathRow> {};

// A process that dies holding the lock must not block the path: the kernel
// gives the lock back.
TEST_P(IniManagerHolderDies, TheLockIsFreeAtOnce) {
    const std::string p = file("crash.ini");
    writeFile(p, "[S]\r\na = 1\r\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(ready[0]);
        // The byte goes into the pipe after the constructor returns, so the parent knows that the
        // lock was held. SetValue fails in the lock-only rows, hence its ignored result.
        CvlIniMgr held(p.c_str(), GetParam().lockOnly, nullptr, true, false);
        (void)held.SetValue("S", "a", "unsaved", false);
        (void)!write(ready[1], "x", 1);
        if (GetParam().death == Death::killSignal) raise(SIGKILL);
        _exit(7);
    }
    // The parent must close its own write end, or the read below would hang instead of returning 0
    // when the child dies early.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child never held the lock";
    close(ready[0]);
    int status = 0;
    // Waiting for the child first ensures that the kernel has closed its descriptors before the
    // lock is probed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (GetParam().death == Death::killSignal) {
        ASSERT_TRUE(WIFSIGNALED(status));
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 7);
    }
    // Checked without waiting first, so a kept lock fails instead of hanging.
    ASSERT_TRUE(lockFree(p));
    const auto start = std::chrono::steady_clock::now();
    CvlIniMgr next(p.c_str(), false, nullptr, false, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    char v[16];
    EXPECT_EQ(next.GetValue("S", "a", v), S_OK);
    EXPECT_STREQ(v, "1"); // the dead holder saved nothing
}

// Each kind of death runs with a loaded document and with the lock alone; the row's name becomes
// the test's suffix.
INSTANTIATE_TEST_SUITE_P(IniManager, IniManagerHolderDies,
                         ::testing::Values(DeathRow{"Exit", Death::exitCall, false},
                                           DeathRow{"Killed", Death::killSignal, false},
                                           DeathRow{"LockOnlyExit", Death::exitCall, true},
                                           DeathRow{"LockOnlyKilled", Death::killSignal, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process waits for the holder, and gets the lock once it is given
// back; a child forked while the parent holds the lock does not keep it.
TEST_F(IniManager, AnotherProcessWaitsForTheHolder) {
    const std::string p = file("procs.ini");
    // An flock shared through fork lasts until it is unlocked or all copies of the descriptor are
    // closed, so the child's inherited copy must not keep the parent's lock alive.
    auto first = std::make_unique<CvlIniMgr>(p.c_str(), false, nullptr, true, false);
    ASSERT_EQ(first->SetValue("S", "from", "parent", false), S_OK);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit code 2 means that the lock looked free while the parent held it, 3 that the
        // parent's saved value was not found. _exit also keeps the child from destroying its copy
        // of first, which would save the file.
        if (lockFree(p)) _exit(2);
        CvlIniMgr second(p.c_str(), false, nullptr, false, false);
        char v[16];
        _exit(second.GetValue("S", "from", v) == S_OK && std::string(v) == "parent" ? 0 : 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    // With WNOHANG, 0 means that the child is still running, here blocked in the constructor.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child did not wait for the lock";
    first.reset();
    const auto start = std::chrono::steady_clock::now();
    pid_t done = 0;
    // Polls for up to ten seconds instead of blocking, so a lock that is not given back ends in a
    // failure, with the child killed and reaped.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child never got the lock";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(lockFree(p));
}

} // namespace
