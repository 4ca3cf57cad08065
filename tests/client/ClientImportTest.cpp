// The in-process client's import over the double of the inner configuration:
// the configuration's transactional import under the client's lock, the
// list queued with the server only when it holds changes, tagged with the
// group inside the owner's client transaction, and the lock given back on
// every path.
#include <thread>

#include "ClientTransactionFixture.h"

namespace client_test {
namespace {

// Each test gives the double a change list to hand out, imports through a client, and then reads
// from the double what was queued and how often the lock was taken and released. The list must be
// set in runChanges before ImportFromFile is called, since that is how the import comes by its
// changes. The double's switches and failures last until they are put back, so tests that loop
// over rows restore them after each one.
class ClientImportTest : public ClientTransactionTest {
protected:
    void SetUp() override {
        ClientTransactionTest::SetUp();
        inner.offerAtomicImport = true;
    }
    void TearDown() override {
        // The list belonged to a local of the test body, which is gone by now; the pointer is
        // cleared before the base class tears down.
        inner.runChanges = nullptr;
        ClientTransactionTest::TearDown();
    }
    // A null name and an empty one both come back as an empty string, which the tests read as "not
    // tagged". The text is copied before the name is freed.
    static std::u16string NameOf(IvlsChangeList* list) {
        WCHAR* name = nullptr;
        EXPECT_EQ(list->GetGroupName(&name), S_OK);
        std::u16string out = name ? std::u16string(name) : std::u16string();
        vlsFreeString(name);
        return out;
    }
    static DWORD NumberOf(IvlsChangeList* list) {
        DWORD number = 0;
        EXPECT_EQ(list->GetChangeNumber(&number), S_OK);
        return number;
    }
};

// One row for each way out of the import once the lock is taken; all must show exactly one take
// and one release.
TEST_F(ClientImportTest, EveryPathGivesTheLockBack) {
    support::ListedObject* object = Object(1);
    auto dirty = DirtyList(object);
    auto clean = CleanList();
    struct Row {
        const char* name;
        IvlsChangeList* list;
        const char* failing;  // an operation of the double that fails with E_FAIL
        bool serverFace;
        HRESULT expected;
        bool queued;
    } rows[] = {
        {"changes are queued", dirty.get(), nullptr, true, S_OK, true},
        {"nothing changed: not queued", clean.get(), nullptr, true, S_OK, false},
        {"no list", nullptr, nullptr, true, S_OK, false},
        {"the import fails", dirty.get(), "AtomicImportFromFile", true, E_FAIL, false},
        {"queueing fails", dirty.get(), "QueueChanges", true, E_FAIL, false},
        {"no server face", dirty.get(), nullptr, false, E_NOINTERFACE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CvlsInProcessClientCfg* c = Grouped();
        inner.runChanges = row.list;
        inner.offerServerSync = row.serverFace;
        if (row.failing) inner.Fail(row.failing, E_FAIL);
        // The double's counts run on from row to row, so each row compares with its own starting
        // values. The first row adds one list to the queue, and the other five must leave the size
        // as it is.
        const size_t queuedBefore = inner.queued().size();
        const int takesBefore = inner.lockTakes.load();
        const int releasesBefore = inner.lockReleases.load();
        EXPECT_EQ(c->ImportFromFile(u"/data/import.cfg"), row.expected);
        // The failure and the missing face are undone here because the next row calls Grouped()
        // before it applies its own settings.
        if (row.failing) inner.ClearFailure(row.failing);
        inner.offerServerSync = true;
        EXPECT_EQ(inner.lastImportOwnChange, TRUE);
        EXPECT_EQ(inner.lastImportPath, u"/data/import.cfg");
        EXPECT_EQ(inner.queued().size(), queuedBefore + (row.queued ? 1 : 0));
        // This holds for the missing server face too: that E_NOINTERFACE comes after the lock was
        // taken, unlike the one in the next test.
        EXPECT_EQ(inner.lockTakes.load(), takesBefore + 1);
        EXPECT_EQ(inner.lockReleases.load(), releasesBefore + 1);
        EXPECT_FALSE(c->HoldsTransactionLock());
    }
}

// These refusals come before the lock and before the double's import, so both counts are compared
// with zero at the end, not with a value taken per row.
TEST_F(ClientImportTest, RefusedBeforeTakingTheLock) {
    CvlsInProcessClientCfg* c = Grouped();
    struct Row {
        const char* name;
        std::function<void()> set, reset;
        HRESULT expected;
    } rows[] = {
        {"no atomic import face", [&] { inner.offerAtomicImport = false; }, [&] { inner.offerAtomicImport = true; },
         E_NOINTERFACE},
        {"a blocked server", [&] { inner.blocked = TRUE; }, [&] { inner.blocked = FALSE; }, kBlocked},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.set();
        // A non-fatal check, so that reset runs even when the answer is wrong and the next row
        // starts from the normal state.
        EXPECT_EQ(c->ImportFromFile(u"/data/import.cfg"), row.expected);
        row.reset();
    }
    EXPECT_EQ(inner.lockTakes.load(), 0);
    EXPECT_EQ(inner.CallCount("AtomicImportFromFile"), 0u);
}

// Three imports by one client: with no transaction open, from another thread while one is open,
// and from the owner thread. Only the last may tag its list. Each has a list of its own, so a tag
// cannot be left over from an earlier import.
TEST_F(ClientImportTest, ImportInTheOwnersTransactionTagsItsList) {
    support::ListedObject* object = Object(1);
    CvlsInProcessClientCfg* c = Grouped();

    auto untagged = DirtyList(object);
    inner.runChanges = untagged.get();
    ASSERT_EQ(c->ImportFromFile(u"/data/a.cfg"), S_OK);
    EXPECT_EQ(NameOf(untagged.get()), u"") << "no client transaction";

    inner.currentNumber = 8;
    Open(c);
    const ULONG opened = c->ChangeNumber();
    auto otherThread = DirtyList(object);
    inner.runChanges = otherThread.get();
    // Joined at once, so the import is over before its list is read and the two threads never use
    // the client together.
    std::thread([&] { EXPECT_EQ(c->ImportFromFile(u"/data/b.cfg"), S_OK); }).join();
    EXPECT_EQ(NameOf(otherThread.get()), u"") << "not the owner thread";
    EXPECT_EQ(c->ChangeNumber(), opened);

    auto tagged = DirtyList(object);
    inner.runChanges = tagged.get();
    ASSERT_EQ(c->ImportFromFile(u"/data/c.cfg"), S_OK);
    EXPECT_EQ(NameOf(tagged.get()), u"G1");
    // The double's number was set to 8, and the tag is the next one, 9. Had the other thread's
    // import used up a number, this would be 10.
    EXPECT_EQ(NumberOf(tagged.get()), 9u);
    EXPECT_EQ(c->ChangeNumber(), 9u) << "the client's number follows the list's";
    // Fatal, because back() on an empty queue is undefined.
    ASSERT_FALSE(inner.queued().empty());
    EXPECT_EQ(inner.queued().back(), tagged.get());
}

// The same situation as the tagged import above, in an open transaction on the owner thread, but
// with 0 as the second argument of Grouped. The import still succeeds; the list stays without a
// name and no change number is drawn from the configuration.
TEST_F(ClientImportTest, WithoutGroupStepsTheListIsNotTagged) {
    support::ListedObject* object = Object(1);
    CvlsInProcessClientCfg* c = Grouped(u"G1", 0);
    Open(c);
    auto list = DirtyList(object);
    inner.runChanges = list.get();
    ASSERT_EQ(c->ImportFromFile(u"/data/a.cfg"), S_OK);
    EXPECT_EQ(NameOf(list.get()), u"");
    EXPECT_EQ(inner.CallCount("IncrementChangeNumber"), 0u);
}

}  // namespace
}  // namespace client_test
