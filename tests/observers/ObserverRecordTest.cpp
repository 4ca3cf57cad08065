// The observer record: scope filter by kind and class, the optional
// interfaces, the two removal forms, and silencing of a throwing observer.
#include <gtest/gtest.h>

#include "support/FakeObject.h"
#include "support/ObserverFakes.h"
#include "support/Ref.h"
#include "vlsObserverRecord.h"

namespace {

using support::FakeClass;
using support::FakeObject;
using support::ObserverLog;
using support::RecordingObserver;
using support::Ref;
using support::TestGuid;

// Exercises CvlsObserverRecord directly, with a null pointer standing where the source storage
// would be passed. A test builds fake objects, wraps a RecordingObserver in a record with scope
// flags and a class GUID, calls the Notify methods, and then compares both the returned HRESULTs
// and what reached the log. The observers of a test write into one ObserverLog, so entries are
// told apart by the observer's name, and tests that reuse the log clear it between cases. Records
// are let go with ReleaseInterfaces before a test ends, and several tests then expect the
// observer's reference count back at 1.
IvlsStorage* const kSource = nullptr;

// GoogleTest builds a new fixture object for each test, so the log starts empty and only cases
// within one test have to clear it.
class ObserverRecordTest : public ::testing::Test {
protected:
    // An object of class `cls` (TestGuid(100) unless given).
    Ref<FakeObject> MakeObject(uint32_t n, const GUID& cls = TestGuid(100)) {
        Ref<FakeObject> o(new FakeObject(TestGuid(n)));
        Ref<FakeClass> c(new FakeClass(cls));
        // The local Ref to the class ends with this method, so later uses such as
        // fakeClass()->AddBase rely on the object keeping its class alive.
        o->SetClass(c.get());
        return o;
    }

    // Observers get the address of this log. As a fixture member it outlives the observers and
    // records that test bodies create.
    ObserverLog log_;
};

TEST_F(ObserverRecordTest, ScopeFlagsFilterByKind) {
    struct Case {
        uint32_t flags;
        bool add, remove, modify;
    };
    // Flags of 0 mean no filter, so the three kinds pass. The zero test is on the whole value: 0x4
    // is not 0 and names none of the kinds, so nothing passes, whereas masking first would have
    // turned it into "everything".
    const Case cases[] = {
        {0, true, true, true},
        {vlsObserveAdditions, true, false, false},
        {vlsObserveRemovals, false, true, false},
        {vlsObserveModifications, false, false, true},
        {vlsObserveAdditions | vlsObserveModifications, true, false, true},
        {0x4, false, false, false},  // other bits are not examined
        {0xF0 | vlsObserveRemovals, false, true, false},
    };
    Ref<FakeObject> object = MakeObject(1);
    const vlsAttributeID ids[] = {0x10001};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        log_.Clear();
        Ref<RecordingObserver> obs(new RecordingObserver("o", &log_));
        CvlsObserverRecord record(obs.get(), c.flags, &GUID_NULL);
        // A filtered notification also answers S_OK, so the result cannot tell delivered from
        // dropped. Only the log counts below can.
        EXPECT_EQ(record.NotifyAddObjectChange(kSource, object.get()), S_OK);
        EXPECT_EQ(record.NotifyRemoveObjectChange(kSource, object.get(), 0), S_OK);
        EXPECT_EQ(record.NotifyModifyObjectChange(kSource, object.get(), 1, ids), S_OK);
        // Begin and end whatever the flags.
        EXPECT_EQ(record.NotifyBeginChange(3), S_OK);
        EXPECT_EQ(record.NotifyEndChange(3), S_OK);
        EXPECT_EQ(log_.Count("o", "ObjectAdded"), c.add ? 1u : 0u);
        EXPECT_EQ(log_.Count("o", "ObjectRemoved"), c.remove ? 1u : 0u);
        EXPECT_EQ(log_.Count("o", "ObjectModified"), c.modify ? 1u : 0u);
        EXPECT_EQ(log_.Count("o", "BeginChange"), 1u);
        EXPECT_EQ(log_.Count("o", "EndChange"), 1u);
        // The record is still in scope here, so its references must be given back explicitly
        // before the count is read. What remains is the one held by obs.
        record.ReleaseInterfaces();
        EXPECT_EQ(obs->refCount(), 1u);
    }
}

TEST_F(ObserverRecordTest, ClassScopeDeliversOnlyWhenIsTypeAnswersOk) {
    const GUID scope = TestGuid(100);
    Ref<FakeObject> same = MakeObject(1, scope);
    Ref<FakeObject> derived = MakeObject(2, TestGuid(101));
    // The object's own class is 101, but with 100 added as a base its IsType is expected to accept
    // the scope.
    derived->fakeClass()->AddBase(scope);
    Ref<FakeObject> other = MakeObject(3, TestGuid(102));
    Ref<FakeObject> failing = MakeObject(4, scope);
    // The class is the right one, yet the question itself fails. The record must treat an error
    // from IsType as "not in scope" and not deliver.
    failing->Fail("IsType", E_FAIL);

    Ref<RecordingObserver> scoped(new RecordingObserver("scoped", &log_));
    Ref<RecordingObserver> all(new RecordingObserver("all", &log_));
    CvlsObserverRecord scopedRecord(scoped.get(), 0, &scope);
    // GUID_NULL switches the class filter off, so this record delivers the same four objects,
    // including the one whose IsType fails.
    CvlsObserverRecord allRecord(all.get(), 0, &GUID_NULL);
    for (FakeObject* o : {same.get(), derived.get(), other.get(), failing.get()}) {
        scopedRecord.NotifyAddObjectChange(kSource, o);
        allRecord.NotifyAddObjectChange(kSource, o);
    }
    std::vector<const void*> seen;
    for (const auto& e : log_.Entries())
        if (e.who == "scoped") seen.push_back(e.subject);
    // Comparing the subject pointers checks the order of delivery as well as the selection: same,
    // then derived, with other and failing left out.
    EXPECT_EQ(seen, (std::vector<const void*>{same.get(), derived.get()}));
    EXPECT_EQ(log_.Count("all", "ObjectAdded"), 4u);
    // The class filter holds for removals and modifications too, but begin
    // and end pass.
    log_.Clear();
    // This object is of class 102 with no base added, so it lies outside the scope of 100.
    scopedRecord.NotifyRemoveObjectChange(kSource, other.get(), 0);
    scopedRecord.NotifyModifyObjectChange(kSource, other.get(), 0, nullptr);
    // Begin and end carry no object whose class could be asked, hence they cannot be filtered by
    // class.
    scopedRecord.NotifyBeginChange(0);
    EXPECT_EQ(log_.Names(), std::vector<std::string>{"scoped:BeginChange"});
    scopedRecord.ReleaseInterfaces();
    allRecord.ReleaseInterfaces();
}

// A removal reaches the client in one of two forms. The record takes ObjectRemoved2 if the
// observer offers it, unless GetClass answers E_NOTIMPL; otherwise it takes ObjectRemoved.
TEST_F(ObserverRecordTest, RemovalFormFollowsObserver2AndGetClass) {
    struct Case {
        const char* name;
        uint32_t faces;
        HRESULT getClass;  // scripted answer of GetClass, S_OK = not scripted
        const char* expected;
    };
    // E_NOTIMPL is the one GetClass answer here that selects the old form. With E_FAIL the client
    // still gets ObjectRemoved2, so testing for failure in general would break the third case.
    const Case cases[] = {
        {"observer2, GetClass implemented", RecordingObserver::kObserver2, S_OK, "ObjectRemoved2"},
        {"observer2, GetClass not implemented", RecordingObserver::kObserver2, E_NOTIMPL, "ObjectRemoved"},
        {"observer2, GetClass fails otherwise", RecordingObserver::kObserver2, E_FAIL, "ObjectRemoved2"},
        {"observer3 implies 2", RecordingObserver::kObserver3, S_OK, "ObjectRemoved2"},
        {"plain observer", RecordingObserver::kNone, S_OK, "ObjectRemoved"},
        {"plain observer, no GetClass", RecordingObserver::kNone, E_NOTIMPL, "ObjectRemoved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        Ref<FakeObject> object = MakeObject(7);
        if (c.getClass != S_OK) object->Fail("GetClass", c.getClass);
        Ref<RecordingObserver> obs(new RecordingObserver("o", &log_, c.faces));
        CvlsObserverRecord record(obs.get(), 0, &GUID_NULL);
        EXPECT_EQ(record.NotifyRemoveObjectChange(kSource, object.get(), 0), S_OK);
        auto entries = log_.Entries();
        // This must be fatal, since entries[0] is read next and would be out of range in an empty
        // log.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].what, c.expected);
        // The old form hands over the object's ID, here TestGuid(7), while the new form hands over
        // the object pointer.
        if (entries[0].what == "ObjectRemoved") {
            EXPECT_EQ(entries[0].id, TestGuid(7));
            EXPECT_EQ(entries[0].count, 0u);
        } else {
            EXPECT_EQ(entries[0].subject, object.get());
        }
        record.ReleaseInterfaces();
        EXPECT_EQ(obs->refCount(), 1u);
    }
}

TEST_F(ObserverRecordTest, OptionalInterfacesAreAskedOnceAndReleased) {
    // The values are bit masks: no optional interface, one bit at a time, and 7 = 1 | 2 | 4 for
    // the three together.
    for (uint32_t faces : {0u, 1u, 2u, 4u, 7u}) {
        SCOPED_TRACE(faces);
        log_.Clear();
        Ref<RecordingObserver> obs(new RecordingObserver("o", &log_, faces));
        {
            // The inner block destroys the record before the count is checked, so the check covers
            // both explicit releases and the destructor. One release too many would bring the
            // count below 1.
            CvlsObserverRecord record(obs.get(), 0, &GUID_NULL);
            const bool has3 = faces & RecordingObserver::kObserver3;
            const bool hasConn = faces & RecordingObserver::kConnection;
            EXPECT_EQ(record.HasObserver3(), has3);
            EXPECT_EQ(record.NotifyBeginChange3(TestGuid(9)), S_OK);
            EXPECT_EQ(record.NotifyEndChange3(TestGuid(9)), S_OK);
            // An observer without the matching interface is no error: the call answers S_OK and
            // logs nothing.
            EXPECT_EQ(record.NotifyStorageEvent5(kSource), S_OK);
            EXPECT_EQ(record.NotifyStorageEvent6(kSource), S_OK);
            EXPECT_EQ(log_.Count("o", "BeginChange3"), has3 ? 1u : 0u);
            EXPECT_EQ(log_.Count("o", "EndChange3"), has3 ? 1u : 0u);
            EXPECT_EQ(log_.Count("o", "StorageEvent5"), hasConn ? 1u : 0u);
            EXPECT_EQ(log_.Count("o", "StorageEvent6"), hasConn ? 1u : 0u);
            record.ReleaseInterfaces();
            record.ReleaseInterfaces();  // a second release changes nothing
        }
        EXPECT_EQ(obs->refCount(), 1u);
    }
}

TEST_F(ObserverRecordTest, AThrowingCallbackSilencesOnlyItsRecord) {
    Ref<FakeObject> object = MakeObject(1);
    Ref<RecordingObserver> bad(new RecordingObserver("bad", &log_, RecordingObserver::kAll));
    Ref<RecordingObserver> good(new RecordingObserver("good", &log_, RecordingObserver::kAll));
    bad->throwOn = "ObjectAdded";
    CvlsObserverRecord badRecord(bad.get(), 0, &GUID_NULL);
    CvlsObserverRecord goodRecord(good.get(), 0, &GUID_NULL);

    // Shows that the record delivers before the throw, and supplies the one entry that is expected
    // in the log further down.
    EXPECT_EQ(badRecord.NotifyBeginChange(0), S_OK);
    // The exception must not leave the Notify method. It is turned into E_FAIL and the record is
    // disabled from then on.
    EXPECT_EQ(badRecord.NotifyAddObjectChange(kSource, object.get()), E_FAIL);
    EXPECT_TRUE(badRecord.IsDisabled());
    // Every later call answers E_FAIL without reaching the client.
    EXPECT_EQ(badRecord.NotifyAddObjectChange(kSource, object.get()), E_FAIL);
    EXPECT_EQ(badRecord.NotifyRemoveObjectChange(kSource, object.get(), 0), E_FAIL);
    EXPECT_EQ(badRecord.NotifyModifyObjectChange(kSource, object.get(), 0, nullptr), E_FAIL);
    EXPECT_EQ(badRecord.NotifyEndChange(0), E_FAIL);
    EXPECT_EQ(badRecord.NotifyBeginChange3(GUID_NULL), E_FAIL);
    EXPECT_EQ(badRecord.NotifyEndChange3(GUID_NULL), E_FAIL);
    EXPECT_EQ(badRecord.NotifyStorageEvent5(kSource), E_FAIL);
    EXPECT_EQ(badRecord.NotifyStorageEvent6(kSource), E_FAIL);
    // Checked before the good record is used, because both observers share the log. The add that
    // threw has left no entry of its own.
    EXPECT_EQ(log_.Names(), std::vector<std::string>{"bad:BeginChange"});

    // Being disabled is state of one record, so a second record still delivers the same object.
    EXPECT_EQ(goodRecord.NotifyAddObjectChange(kSource, object.get()), S_OK);
    EXPECT_FALSE(goodRecord.IsDisabled());
    EXPECT_EQ(log_.Count("good", "ObjectAdded"), 1u);
    badRecord.ReleaseInterfaces();
    goodRecord.ReleaseInterfaces();
}

TEST_F(ObserverRecordTest, AFailureResultIsPassedOnAndKeepsTheRecord) {
    // Returning a failure differs from throwing: the code reaches the caller unchanged and the
    // record stays enabled. The override skips the logging of the base class.
    struct Failing : RecordingObserver {
        using RecordingObserver::RecordingObserver;
        HRESULT BeginChange(ULONG) override { return E_ACCESSDENIED; }
    };
    Ref<Failing> obs(new Failing("o", &log_));
    CvlsObserverRecord record(obs.get(), 0, &GUID_NULL);
    EXPECT_EQ(record.NotifyBeginChange(0), E_ACCESSDENIED);
    EXPECT_FALSE(record.IsDisabled());
    EXPECT_EQ(record.NotifyEndChange(0), S_OK);
    record.ReleaseInterfaces();
}

TEST_F(ObserverRecordTest, NullObjectsDoNotCrash) {
    Ref<RecordingObserver> obs(new RecordingObserver("o", &log_, RecordingObserver::kObserver2));
    const GUID scope = TestGuid(100);
    // Two records wrap one observer here, so each must give back its own references at the end.
    CvlsObserverRecord all(obs.get(), 0, &GUID_NULL);
    CvlsObserverRecord scoped(obs.get(), 0, &scope);
    // Without an object there is neither a class nor an ID to report, so the removal is dropped
    // and still answers S_OK.
    EXPECT_EQ(all.NotifyRemoveObjectChange(kSource, nullptr, 0), S_OK);
    // A null object cannot match a class scope, so the add is dropped before the client is called.
    EXPECT_EQ(scoped.NotifyAddObjectChange(kSource, nullptr), S_OK);
    EXPECT_EQ(log_.Entries().size(), 0u);
    // Without a class scope the add passes on what it was given.
    EXPECT_EQ(all.NotifyAddObjectChange(kSource, nullptr), S_OK);
    EXPECT_EQ(log_.Count("o", "ObjectAdded"), 1u);
    all.ReleaseInterfaces();
    scoped.ReleaseInterfaces();
}

}  // namespace
