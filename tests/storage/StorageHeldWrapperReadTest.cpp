// A wrapper held across changes to its record: every read answers from the
// record as it is now (after a write through another wrapper or the kit, a
// revert, a removal or the storage giving up its database), never from
// anything the wrapper saw before.
#include <functional>

#include "StorageObjectsSupport.h"

namespace storagetest {
namespace {

// Runs a table of events against one wrapper per row and checks what the wrapper answers
// afterwards. The loop makes and commits a fresh object, confirms that it reads the default, lets
// the row change the record behind or through the wrapper, then reads value and GUID again through
// the same wrapper. The rows share one storage, so their order matters: the one that releases the
// database has to come last.
class HeldWrapperRead : public ObjectsTest {};

struct Answer {
    HRESULT hr;
    int32_t value;
};

Answer I32Of(IvlsObject* o) {
    // Starts at -1, a value that no row expects, so a read that leaves the output alone cannot
    // pass for a right answer.
    LONG v = -1;
    const HRESULT hr = o->GetI32(tags::kI32, &v);
    return {hr, static_cast<int32_t>(v)};
}

TEST_F(HeldWrapperRead, AnswersFromTheRecordAsItIsNow) {
    const int32_t kDefault = support::kDefaultI32;
    struct Row {
        const char* name;
        std::function<void(IvlsObject*)> event;
        Answer after;
        bool identity;  // GetID still answers the object's GUID
    } rows[] = {
        {"written through a second wrapper",
         [this](IvlsObject* o) {
             Ref<IvlsObject> other;
             ASSERT_EQ(is().GetObject(IdOf(o), other.out()), S_OK);
             // Without two distinct wrappers this row would only repeat a write and a read through
             // the same one.
             ASSERT_NE(other.get(), o);
             ASSERT_EQ(other->SetI32(tags::kI32, 41), S_OK);
         },
         {S_OK, 41}, true},
        {"written in the kit",
         [](IvlsObject* o) {
             DBGuardLock lock;
             const int32_t v = 43;
             ASSERT_TRUE(Record(o)->setValue(tags::kI32, kI32DataType, &v));
         },
         {S_OK, 43}, true},
        {"written, then the storage reverted",
         [this](IvlsObject* o) {
             ASSERT_EQ(o->SetI32(tags::kI32, 41), S_OK);
             ASSERT_EQ(is().Revert(), S_OK);
         },
         {S_OK, kDefault}, true},
        {"written, committed, written, reverted",
         [this](IvlsObject* o) {
             ASSERT_EQ(o->SetI32(tags::kI32, 41), S_OK);
             ASSERT_EQ(is().Commit(0, nullptr), S_OK);
             ASSERT_EQ(o->SetI32(tags::kI32, 42), S_OK);
             ASSERT_EQ(is().Revert(), S_OK);
         },
         {S_OK, 41}, true},
        {"written, then the object reverted",
         [](IvlsObject* o) {
             ASSERT_EQ(o->SetI32(tags::kI32, 41), S_OK);
             ASSERT_EQ(o->Revert(), S_OK);
         },
         {S_OK, kDefault}, true},
        {"removed and committed",
         [this](IvlsObject* o) {
             ASSERT_EQ(o->SetI32(tags::kI32, 41), S_OK);
             ASSERT_EQ(is().Commit(0, nullptr), S_OK);
             // The value is set and committed before the removal, so the 41 expected afterwards
             // differs from the default and shows which state the wrapper answers from.
             ASSERT_EQ(fast().RemoveObject(o), S_OK);
             ASSERT_EQ(is().Commit(0, nullptr), S_OK);
         },
         {S_OK, 41}, true},
        // Last: no later row could make an object.
        {"the storage gave up its database",
         [this](IvlsObject* o) {
             ASSERT_EQ(o->SetI32(tags::kI32, 41), S_OK);
             ASSERT_EQ(is().Commit(0, nullptr), S_OK);
             ASSERT_EQ(s().ReleaseDatabase(), S_OK);
         },
         {S_OK, 41}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ref<IvlsObject> o = Make();
        ASSERT_EQ(is().Commit(0, nullptr), S_OK);
        const GUID id = IdOf(o.get());
        const Answer before = I32Of(o.get());
        ASSERT_EQ(before.hr, S_OK);
        ASSERT_EQ(before.value, kDefault);
        row.event(o.get());
        const Answer after = I32Of(o.get());
        EXPECT_EQ(after.hr, row.after.hr);
        EXPECT_EQ(after.value, row.after.value);
        GUID own = GUID_NULL;
        EXPECT_EQ(o->GetID(&own) == S_OK && own == id, row.identity);
        // An ASSERT inside an event leaves only that lambda, so the loop has to stop here itself.
        if (HasFatalFailure()) return;
        // Declared after o, the lock would be destroyed before it; the explicit reset makes the
        // wrapper go while the guard is still held.
        DBGuardLock lock;
        o.reset();
    }
}

}  // namespace
}  // namespace storagetest
