// The client object, class, blob and enumerators over doubles: protection,
// read-only objects, the lock before writes, wrapping and unwrapping.
#include <atomic>
#include <thread>

#include "InProcessClientFixture.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsInProcessClientClass.h"
#include "vlsInProcessClientEnumID.h"
#include "vlsInProcessClientEnumObject.h"

namespace client_test {
namespace {

// Exercises the client wrappers against in-memory doubles, judging each call by its result, by the
// calls that reached the double and by how often the inner lock was taken. The fixture builds one
// class double and three object doubles, then wraps the first object, and the tests go through
// that wrapper or build further ones. Several tests inject a failure at a named point through the
// test hook. Those reset the hook and call ClearLockdown before they end, so the failure does not
// carry over. Reference counts are compared before and after a failure to show that nothing
// leaked.
constexpr vlsAttributeID kOwn = 1;        // held by the object
constexpr vlsAttributeID kGuarded = 7;    // held only by its class: protected
constexpr vlsAttributeID kRef = 20;       // a reference
constexpr vlsAttributeID kRefs = 21;      // a reference array
constexpr vlsAttributeID kBlobAid = 30;   // a blob

// Owns one reference to the wrapper and one to the class double, both released in TearDown. The
// three object pointers are only borrowed here, as TearDown does not release them.
class WrapperTest : public DoubleTest {
protected:
    void SetUp() override {
        DoubleTest::SetUp();
        client = Client();
        // The class holds both kGuarded and kOwn, while the object lacks kGuarded. That difference
        // makes kGuarded protected and leaves kOwn writable.
        cls = new support::ListedClass(Id(900));
        cls->SetI32(kGuarded, 42);
        // The class value of kOwn differs from the object's 1, so a read that wrongly went to the
        // class would show up as -1.
        cls->SetI32(kOwn, -1);
        target = Object(2);
        other = Object(3);
        object = Object(1);
        object->SetClass(cls);
        // All attributes must be in place before IsProtected is called at the end of SetUp,
        // because the protected set is kept once built and later additions would not be seen by
        // this wrapper.
        object->SetReference(kRef, target);
        IvlsObject* refs[2] = {target, other};
        object->SetReferenceArray(kRefs, 2, refs);
        auto* blob = new support::FakeBlob({1, 2, 3});
        object->SetBlob(kBlobAid, blob);
        // Object and class share one blob under the same attribute, so it is not protected. The
        // object's route to it can write and the class's route cannot, which the blob test relies
        // on.
        cls->SetBlob(kBlobAid, blob);
        blob->Release();
        wrapped = Wrap(client, object);
        // The protected set is built on first need; here, before the tests
        // count calls and points.
        static_cast<void>(wrapped->IsProtected(kOwn));
        // Building the protected set calls into both doubles, so the counts are cleared afterwards
        // and the tests start from zero.
        object->ClearCalls();
        cls->ClearCalls();
    }
    void TearDown() override {
        // The wrapper goes first, while the class double and the base fixture it works over are
        // still there.
        wrapped->Release();
        cls->Release();
        DoubleTest::TearDown();
    }
    CvlsInProcessClientCfg* client = nullptr;
    support::ListedClass* cls = nullptr;
    support::ListedObject* object = nullptr;
    support::ListedObject* target = nullptr;
    support::ListedObject* other = nullptr;
    CvlsInProcessClientObject* wrapped = nullptr;
};

// Checks the exact pointer for each interface, not just success. The object and IUnknown answers
// share one primary pointer, while the fast interfaces and IvlsObject3 have their own base
// subobjects, hence the casts in the table.
TEST_F(WrapperTest, ObjectInterfaces) {
    struct Case {
        const IID* iid;
        void* expected;
    };
    void* primary = wrapped->AsObject();
    const Case cases[] = {
        {&IID_IUnknown, primary},
        {&IID_IvlsObject, primary},
        {&IID_IvlsObject2, primary},
        {&CLSID_vlsIpcObject, primary},
        {&IID_IvlsFastObject, static_cast<IvlsFastObject*>(wrapped)},
        {&IID_IvlsFastObject2, static_cast<IvlsFastObject2*>(wrapped)},
        {&IID_IvlsObject3, static_cast<IvlsObject3*>(wrapped)},
        {&CLSID_vlsCfgObject, nullptr},
        {&IID_IvlsClass, nullptr},
    };
    for (const Case& k : cases) {
        // Starts from a non-null value so that the failing cases prove the out pointer is set to
        // null.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(wrapped->QueryInterface(*k.iid, &out), k.expected ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(out, k.expected);
        // Each successful query added a reference, which has to be given back or the wrapper
        // outlives the test.
        if (out) static_cast<IUnknown*>(out)->Release();
    }
    IvlsStorage* s = nullptr;
    ASSERT_EQ(wrapped->GetStorage(&s), S_OK);
    // The cast goes by way of IvlsConfiguration3 to name which IvlsStorage subobject is expected,
    // since the comparison is by address.
    EXPECT_EQ(s, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration3*>(client)));
    s->Release();
}

TEST_F(WrapperTest, ProtectedAttributesReadFromTheClassAndRefuseWrites) {
    EXPECT_TRUE(wrapped->IsProtected(kGuarded));
    EXPECT_FALSE(wrapped->IsProtected(kOwn));
    LONG v = 0;
    EXPECT_EQ(wrapped->GetI32(kGuarded, &v), S_OK);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(wrapped->GetI32(kOwn, &v), S_OK);
    EXPECT_EQ(v, 1);
    // A refused write still takes the lock once, because the lock comes before the protection
    // check. The count therefore rises by one while the object double sees no SetI32.
    const int takes = inner.lockTakes.load();
    EXPECT_EQ(wrapped->SetI32(kGuarded, 5), kRefused);
    EXPECT_EQ(inner.lockTakes.load(), takes + 1);
    EXPECT_EQ(object->CallCount("SetI32"), 0u);
    // Adding to a protected reference array answers E_FAIL, not kRefused as the plain setters do.
    // The argument is a real client object, so the answer is not the null check's E_POINTER.
    EXPECT_EQ(wrapped->AddToReferenceArray(kGuarded, wrapped->AsObject()), E_FAIL);
    EXPECT_EQ(wrapped->SetI32(kOwn, 5), S_OK);
    EXPECT_EQ(object->CallCount("SetI32"), 1u);
}

// Wrapping asks neither the object nor its class anything; the first call
// that needs the protected set builds it (several threads making that first
// call together all get the right answer), and no later call builds again.
TEST_F(WrapperTest, ProtectedSetIsBuiltOnFirstNeedAndKept) {
    auto* plain = Object(62);
    plain->SetClass(cls);
    cls->ClearCalls();
    CvlsInProcessClientObject* w = Wrap(client, plain);
    GUID id{};
    // Reading the identifier does not need the protected set, so the three counts below must still
    // be zero.
    EXPECT_EQ(w->GetID(&id), S_OK);
    EXPECT_EQ(plain->CallCount("GetClass"), 0u);
    EXPECT_EQ(plain->CallCount("EnumAttributes"), 0u);
    EXPECT_EQ(cls->CallCount("EnumAttributes"), 0u);
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    // The threads only count refusals in an atomic, and the checks wait until after the join. All
    // four must be refused, whichever thread finishes building the set first.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            if (w->SetI32(kGuarded, 1) == kRefused) ++refused;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 4);
    // Threads that arrive together may each build the set, so one to four builds are accepted. The
    // number seen here becomes the baseline: if two threads raced, built is 2 and must still be 2
    // after the later read and write.
    const size_t built = plain->CallCount("GetClass");
    EXPECT_GE(built, 1u);
    EXPECT_LE(built, 4u);
    LONG v = 0;
    EXPECT_EQ(w->GetI32(kGuarded, &v), S_OK);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(w->SetI32(kOwn, 3), S_OK);
    EXPECT_EQ(plain->CallCount("GetClass"), built);
    // Each build enumerates the object once and the class once, so both counts must match the
    // number of GetClass calls.
    EXPECT_EQ(plain->CallCount("EnumAttributes"), built);
    EXPECT_EQ(cls->CallCount("EnumAttributes"), built);
    w->Release();
}

// Every write of a read-only object is refused after the lock was taken;
// access, commit, revert and check still pass.
TEST_F(WrapperTest, ReadOnlyObjectRefusesEveryWrite) {
    wrapped->SetReadOnly();
    WCHAR* texts[1] = {nullptr};
    LONG i32s[1] = {1};
    IvlsObject* refs[1] = {nullptr};
    // The arguments are chosen so that the refusal comes from the read-only state and not from an
    // argument check. AddToReferenceArray, for one, gets a client object because null would give
    // E_POINTER on a writable wrapper.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> writes = {
        {"SetI32", [&] { return wrapped->SetI32(kOwn, 1); }},
        {"SetU32", [&] { return wrapped->SetU32(kOwn, 1); }},
        {"SetF64", [&] { return wrapped->SetF64(kOwn, 1); }},
        {"SetGuid", [&] { return wrapped->SetGuid(kOwn, Id(1)); }},
        {"SetString", [&] { return wrapped->SetString(kOwn, u"x"); }},
        {"SetBlob", [&] { return wrapped->SetBlob(kOwn, nullptr); }},
        {"SetReference", [&] { return wrapped->SetReference(kRef, nullptr); }},
        {"SetI32Array", [&] { return wrapped->SetI32Array(kOwn, 1, i32s); }},
        {"SetStringArray", [&] { return wrapped->SetStringArray(kOwn, 1, texts); }},
        {"SetReferenceArray", [&] { return wrapped->SetReferenceArray(kRefs, 0, refs); }},
        {"AddToReferenceArray", [&] { return wrapped->AddToReferenceArray(kRefs, wrapped->AsObject()); }},
        {"RemoveFromReferenceArray", [&] { return wrapped->RemoveFromReferenceArray(kRefs, wrapped->AsObject()); }},
    };
    for (const auto& [name, call] : writes) {
        SCOPED_TRACE(name);
        const int takes = inner.lockTakes.load();
        // Cleared on each round so that an empty call list speaks for this one write only.
        object->ClearCalls();
        EXPECT_EQ(call(), kRefused);
        EXPECT_EQ(inner.lockTakes.load(), takes + 1);
        EXPECT_TRUE(object->calls().empty());
    }
    EXPECT_EQ(wrapped->SetAccess(1), E_NOTIMPL);  // the inner object's answer
    // The expected value is whatever the double itself answers, so the test shows the call is
    // passed through without fixing a result code.
    EXPECT_EQ(wrapped->Commit(nullptr), object->Commit(nullptr));
    EXPECT_EQ(wrapped->Revert(), E_NOTIMPL);
    EXPECT_EQ(wrapped->Check(nullptr), object->Check(nullptr));
    // The clone is writable.
    IvlsObject* clone = nullptr;
    // Read-only is a state of this wrapper and is not handed on to its clone.
    ASSERT_EQ(wrapped->Clone(0, &clone), S_OK);
    EXPECT_EQ(clone->SetI32(kOwn, 3), S_OK);
    clone->Release();
}

TEST_F(WrapperTest, ReferencesAreWrappedAndUnwrapped) {
    IvlsObject* a = nullptr;
    IvlsObject* b = nullptr;
    // Each read makes a new wrapper, so a and b differ as pointers although both report the
    // identifier of the same target. Callers cannot compare references by pointer.
    ASSERT_EQ(wrapped->GetReference(kRef, &a), S_OK);
    ASSERT_EQ(wrapped->GetReference(kRef, Id(12345), &b), S_OK);  // the class is ignored
    EXPECT_NE(a, b);
    GUID ga{}, gb{};
    a->GetID(&ga);
    b->GetID(&gb);
    EXPECT_EQ(ga, Id(2));
    EXPECT_EQ(gb, Id(2));
    // A foreign object is refused; a client object is unwrapped; null passes.
    EXPECT_EQ(wrapped->SetReference(kRef, target), E_INVALIDARG);
    // The refusal just before concerns the very same target without its wrapper, so what counts is
    // being a client object, not which object it is.
    EXPECT_EQ(wrapped->SetReference(kRef, a), S_OK);
    const support::FakeAttribute* held = object->Find(kRef);
    ASSERT_NE(held, nullptr);
    // The double must hold the bare target. Storing the wrapper instead would put a client object
    // inside the inner configuration.
    EXPECT_EQ(held->ref, static_cast<IvlsObject*>(target));
    EXPECT_EQ(wrapped->SetReference(kRef, nullptr), S_OK);
    EXPECT_EQ(object->Find(kRef)->ref, nullptr);
    IvlsObject* mixed[2] = {a, target};
    // One bad entry refuses the whole array before anything is forwarded, even though the first
    // entry is valid.
    EXPECT_EQ(wrapped->SetReferenceArray(kRefs, 2, mixed), E_INVALIDARG);
    IvlsObject* withNull[2] = {a, nullptr};
    // Null clears a single reference but is not accepted as an array entry.
    EXPECT_EQ(wrapped->SetReferenceArray(kRefs, 2, withNull), E_INVALIDARG);
    // Has to stay ahead of the next check, whose expected side calls the double directly and would
    // raise this count.
    EXPECT_EQ(object->CallCount("SetReferenceArray"), 0u);
    EXPECT_EQ(wrapped->SetReferenceArray(kRefs, 0, nullptr), object->SetReferenceArray(kRefs, 0, nullptr));
    a->Release();
    b->Release();
    EXPECT_EQ(wrapped->AddToReferenceArray(kRefs, nullptr), E_POINTER);
}

TEST_F(WrapperTest, ReferenceArraysAreWrappedAndCountedUnfiltered) {
    ULONG n = 0;
    // A zero size with no array asks only for the number of entries.
    EXPECT_EQ(wrapped->GetReferenceArray(kRefs, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 2u);
    n = 0;
    // The class filter does not reduce the count: no entry is matched against Id(99), and both are
    // still reported.
    EXPECT_EQ(wrapped->GetReferenceArray(kRefs, 0, Id(99), nullptr, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(wrapped->GetReferenceArray(kRefs, 2, nullptr, &n), E_POINTER);
    IvlsObject* out[2] = {};
    ASSERT_EQ(wrapped->GetReferenceArray(kRefs, 2, out, &n), S_OK);
    ASSERT_EQ(n, 2u);
    for (IvlsObject* o : out) {
        IvlsObject* probe = nullptr;
        // The wrapper answers this identifier, so the query is the proof that each entry came back
        // wrapped. It adds a reference of its own, released through probe before the entry's.
        ASSERT_EQ(o->QueryInterface(CLSID_vlsIpcObject, reinterpret_cast<void**>(&probe)), S_OK);
        probe->Release();
        o->Release();
    }
}

// The first entry is wrapped, then the second fails, so the code has to undo work already done.
// Both reference counts must return to the values taken at the start.
TEST_F(WrapperTest, ReferenceArrayWrapFailingPartWayLeavesNothing) {
    const uint32_t t = target->refCount(), o = other->refCount();
    int seen = 0;
    // The counter moves only when the point's name matches, because the comparison is evaluated
    // first. The first entry gets 0 and passes, and the second makes seen 2 and returns 1, which
    // is the failure.
    vlscore_test::SetTestHook([&](const char* point) {
        return std::string(point) == vls_config::kPtIpcObjectRefArrayEntry && ++seen == 2 ? 1 : 0;
    });
    IvlsObject* out[2] = {reinterpret_cast<IvlsObject*>(1), reinterpret_cast<IvlsObject*>(1)};
    // Starts at 7 so that the zero after the failure is known to have been written by the call.
    ULONG n = 7;
    EXPECT_EQ(wrapped->GetReferenceArray(kRefs, 2, out, &n), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], reinterpret_cast<IvlsObject*>(1));  // the caller's array is not written
    EXPECT_EQ(target->refCount(), t);
    EXPECT_EQ(other->refCount(), o);
    ClearLockdown();
}

// When the class cannot be fetched, no attribute can be found to be protected. The guarded read
// then no longer comes from the class and fails instead of giving 42, and GetClass passes on the
// lookup's own error.
TEST_F(WrapperTest, FailedClassLookupLeavesNothingProtected) {
    auto* plain = Object(60);
    plain->SetClass(cls);
    plain->Fail("GetClass", E_UNEXPECTED);
    CvlsInProcessClientObject* w = Wrap(client, plain);
    EXPECT_FALSE(w->IsProtected(kGuarded));
    LONG v = 0;
    EXPECT_EQ(w->GetI32(kGuarded, &v), VLS_E_ATTRIBUTE_UNREADABLE);
    IvlsClass* k = nullptr;
    EXPECT_EQ(w->GetClass(&k), E_UNEXPECTED);
    EXPECT_EQ(k, nullptr);
    w->Release();
}

TEST_F(WrapperTest, ClassIsReadOnlyAndAnswersItself) {
    IvlsClass* k = nullptr;
    ASSERT_EQ(wrapped->GetClass(&k), S_OK);
    // Cleared after the wrapper was obtained, so the check after the loop covers just the refused
    // calls.
    cls->ClearCalls();
    LONG i32s[1] = {1};
    WCHAR* texts[1] = {nullptr};
    IvlsObject* refs[1] = {nullptr};
    // GetStorage stands among the setters because the class wrapper refuses it with the same code.
    // None of these calls may reach the class double.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> refused = {
        {"SetI32", [&] { return k->SetI32(kOwn, 1); }},
        {"SetU32", [&] { return k->SetU32(kOwn, 1); }},
        {"SetF64", [&] { return k->SetF64(kOwn, 1); }},
        {"SetGuid", [&] { return k->SetGuid(kOwn, Id(1)); }},
        {"SetString", [&] { return k->SetString(kOwn, u"x"); }},
        {"SetBlob", [&] { return k->SetBlob(kOwn, nullptr); }},
        {"SetReference", [&] { return k->SetReference(kOwn, nullptr); }},
        {"SetI32Array", [&] { return k->SetI32Array(kOwn, 1, i32s); }},
        {"SetU32Array", [&] { return k->SetU32Array(kOwn, 0, nullptr); }},
        {"SetF64Array", [&] { return k->SetF64Array(kOwn, 0, nullptr); }},
        {"SetGuidArray", [&] { return k->SetGuidArray(kOwn, 0, nullptr); }},
        {"SetStringArray", [&] { return k->SetStringArray(kOwn, 1, texts); }},
        {"SetReferenceArray", [&] { return k->SetReferenceArray(kOwn, 1, refs); }},
        {"GetStorage", [&] { IvlsStorage* s = nullptr; return k->GetStorage(&s); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), kRefused);
    }
    EXPECT_TRUE(cls->calls().empty());
    // The two array edits answer E_FAIL here, and do so even for a null object, where a writable
    // object wrapper answers E_POINTER.
    EXPECT_EQ(k->AddToReferenceArray(kRefs, nullptr), E_FAIL);
    EXPECT_EQ(k->RemoveFromReferenceArray(kRefs, nullptr), E_FAIL);
    IvlsClass* self = nullptr;
    ASSERT_EQ(k->GetClass(&self), S_OK);
    // The class wrapper hands out itself with an added reference, so no new wrapper is made and
    // self needs its own Release.
    EXPECT_EQ(self, k);
    self->Release();
    IvlsClass* base = reinterpret_cast<IvlsClass*>(1);
    // Here self is only a scratch variable for asking the double directly. The wrapper has to give
    // the same result and clear base, which starts non-null.
    EXPECT_EQ(k->GetBaseClass(&base), cls->GetBaseClass(&self));
    EXPECT_EQ(base, nullptr);
    for (const IID* iid : {&IID_IUnknown, &IID_IvlsClass, &IID_IvlsObject}) {
        void* out = nullptr;
        EXPECT_EQ(k->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(k));
        static_cast<IUnknown*>(out)->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    // A class wrapper must not pass for an object wrapper, so it does not answer the identifier
    // that object wrappers answer.
    EXPECT_EQ(k->QueryInterface(CLSID_vlsIpcObject, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    k->Release();
}

TEST_F(WrapperTest, ClassBlobRefusesWritesAndObjectBlobTakesTheLockOnlyThen) {
    IvlsBlob* fromObject = nullptr;
    ASSERT_EQ(wrapped->GetBlob(kBlobAid, &fromObject), S_OK);
    IvlsClass* k = nullptr;
    ASSERT_EQ(wrapped->GetClass(&k), S_OK);
    IvlsBlob* fromClass = nullptr;
    ASSERT_EQ(k->GetBlob(kBlobAid, &fromClass), S_OK);
    BYTE bytes[2] = {9, 9};

    int takes = inner.lockTakes.load();
    // Reads and discards the records so far, so each later call to Lines returns only what the
    // call just before it wrote.
    Lines();
    EXPECT_EQ(fromClass->SetBytes(2, bytes), kRefused);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The leading < marks the exit record and > the entry record.
    EXPECT_EQ(lines[1].rfind("<Func: virtual HRESULT CvlsInProcessClientBlob::SetBytes(u32, unsigned char*)", 0), 0u);
    EXPECT_NE(lines[1].find("hr="), std::string::npos);
    EXPECT_EQ(fromClass->AppendBytes(2, bytes), kRefused);
    lines = Lines();
    ASSERT_EQ(lines.size(), 1u);  // no exit record
    EXPECT_EQ(lines[0].rfind(">Func: virtual HRESULT CvlsInProcessClientBlob::AppendBytes(u32, unsigned char*)", 0),
              0u);
    // The class blob refuses without taking the lock, unlike an object write, whose refusal comes
    // after it.
    EXPECT_EQ(inner.lockTakes.load(), takes);

    ULONG n = 0;
    BYTE read[8] = {};
    EXPECT_EQ(fromObject->GetBytes(8, read, &n), S_OK);
    lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("*fetched="), std::string::npos);
    // Reading through the writable blob takes no lock. Each of the two writes below takes it once,
    // and takes is advanced inside the check to keep pace.
    EXPECT_EQ(inner.lockTakes.load(), takes);
    EXPECT_EQ(fromObject->SetBytes(2, bytes), S_OK);
    EXPECT_EQ(inner.lockTakes.load(), ++takes);
    EXPECT_NE(fromObject->AppendBytes(2, bytes), kRefused);  // the inner blob's answer
    EXPECT_EQ(inner.lockTakes.load(), ++takes);
    fromObject->Release();
    fromClass->Release();
    k->Release();
}

TEST_F(WrapperTest, ProtectedBlobComesReadOnlyFromTheClass) {
    auto* guarded = new support::FakeBlob({5});
    cls->SetBlob(kGuarded + 1, guarded);
    guarded->Release();
    // A fresh wrapper is needed because the fixture's one built its protected set before attribute
    // 8 was added to the class. The new one builds its set afterwards and sees 8 as held only by
    // the class.
    CvlsInProcessClientObject* w = Wrap(client, object);
    ASSERT_TRUE(w->IsProtected(kGuarded + 1));
    IvlsBlob* b = nullptr;
    ASSERT_EQ(w->GetBlob(kGuarded + 1, &b), S_OK);
    BYTE x = 1;
    // The wrapper itself is writable. The refusal comes from the blob having been read from the
    // class.
    EXPECT_EQ(b->SetBytes(1, &x), kRefused);
    b->Release();
    w->Release();
}

TEST_F(WrapperTest, ObjectEnumeratorWrapsEveryFetch) {
    // The same target is listed twice to show that duplicates are wrapped separately. The false
    // argument makes a double that cannot step back.
    auto* e = new support::FakeEnumObjects({target, target, other}, false);
    auto* w = new CvlsInProcessClientEnumObject(*client, e);
    IvlsObject* out[2] = {};
    ULONG n = 9;
    // A zero count is refused by the wrapper itself, so the double's Next is not called.
    EXPECT_EQ(w->Next(0, out, &n), E_INVALIDARG);
    EXPECT_EQ(e->CallCount("Next"), 0u);
    EXPECT_EQ(w->Next(1, nullptr, &n), E_POINTER);
    ASSERT_EQ(w->Next(2, out, &n), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_NE(out[0], out[1]);
    GUID g0{}, g1{};
    out[0]->GetID(&g0);
    out[1]->GetID(&g1);
    EXPECT_EQ(g0, g1);
    out[0]->Release();
    out[1]->Release();
    // Cannot go back: the inner query's answer.
    EXPECT_EQ(w->SkipReverse(1), E_NOINTERFACE);
    // A released clone releases its inner clone.
    IvlsEnumObject* copy = nullptr;
    ASSERT_EQ(w->Clone(&copy), S_OK);
    support::FakeEnumObjects* innerClone = e->lastClone;
    // The extra reference keeps the inner clone alive after its wrapper is gone so its count can
    // be read. It is 2 with the wrapper's and the test's reference, and 1 once the wrapper has let
    // go.
    innerClone->AddRef();
    EXPECT_EQ(innerClone->refCount(), 2u);
    copy->Release();
    EXPECT_EQ(innerClone->refCount(), 1u);
    innerClone->Release();
    w->Release();
    e->Release();
}

TEST_F(WrapperTest, ObjectEnumeratorWrapFailingPartWayHandsOutNothing) {
    auto* e = new support::FakeEnumObjects({target, other, target}, true);
    auto* w = new CvlsInProcessClientEnumObject(*client, e);
    EXPECT_EQ(w->SkipReverse(1), S_OK);
    EXPECT_EQ(e->CallCount("SkipReverse"), 1u);
    const uint32_t t = target->refCount(), o = other->refCount();
    int seen = 0;
    // Fails the second wrapping of a fetch of three, when one wrapper already exists and all three
    // objects have been fetched. The wrapper and the fetched references must all be released,
    // which the count comparison below verifies.
    vlscore_test::SetTestHook([&](const char* point) {
        return std::string(point) == vls_config::kPtClientTransform && ++seen == 2 ? 1 : 0;
    });
    IvlsObject* out[3] = {};
    ULONG n = 9;
    EXPECT_EQ(w->Next(3, out, &n), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(n, 0u);
    for (IvlsObject* p : out) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(target->refCount(), t);
    EXPECT_EQ(other->refCount(), o);
    w->Release();
    e->Release();
    ClearLockdown();
}

TEST_F(WrapperTest, IdentifierEnumeratorNeverForwardsAnEmptyNext) {
    auto* e = new support::FakeEnumIDs({Id(1), Id(2)});
    // Identifiers are plain values that need no wrapping, so this enumerator is built without a
    // client.
    auto* w = new CvlsInProcessClientEnumID(e);
    GUID ids[2] = {};
    ULONG n = 0;
    EXPECT_EQ(w->Next(0, ids, &n), E_INVALIDARG);
    EXPECT_EQ(e->CallCount("Next"), 0u);
    EXPECT_EQ(w->Next(2, ids, &n), S_OK);
    EXPECT_EQ(n, 2u);
    IvlsEnumID* copy = nullptr;
    ASSERT_EQ(w->Clone(&copy), S_OK);
    support::FakeEnumIDs* innerClone = e->lastClone;
    innerClone->AddRef();
    copy->Release();
    // Only the reference the test added is left, so releasing the copy also released its inner
    // clone.
    EXPECT_EQ(innerClone->refCount(), 1u);
    innerClone->Release();
    void* out = nullptr;
    EXPECT_EQ(w->QueryInterface(IID_IvlsEnumID, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(w->QueryInterface(IID_IvlsEnumObject, &out), E_NOINTERFACE);
    w->Release();
    e->Release();
}

TEST_F(WrapperTest, WrappersKeepTheirClientAlive) {
    // The client goes first; its objects, classes, blobs and enumerators keep working.
    inner.AddRef();
    HRESULT hr = E_FAIL;
    auto* c = new CvlsInProcessClientCfg(nullptr, &inner, hr);
    ASSERT_EQ(hr, S_OK);
    CvlsInProcessClientObject* w = Wrap(c, object);
    IvlsClass* k = nullptr;
    ASSERT_EQ(w->GetClass(&k), S_OK);
    IvlsBlob* b = nullptr;
    ASSERT_EQ(w->GetBlob(kBlobAid, &b), S_OK);
    auto* e = new support::FakeEnumObjects({target}, false);
    auto* we = new CvlsInProcessClientEnumObject(*c, e);
    e->Release();
    // Gives up the test's only reference to the client. From here on, the wrappers' references are
    // what keeps it alive.
    c->Release();
    BYTE x = 4;
    // An object blob's write takes the lock through the client, so it would fail or crash had the
    // client been destroyed.
    EXPECT_EQ(b->SetBytes(1, &x), S_OK);
    EXPECT_EQ(w->SetI32(kOwn, 8), S_OK);
    IvlsObject* got = nullptr;
    ULONG n = 0;
    // Fetching wraps a new object after the client's release, and that wrapper in turn must be
    // able to write.
    EXPECT_EQ(we->Next(1, &got, &n), S_OK);
    EXPECT_EQ(got->SetI32(kOwn, 9), S_OK);
    got->Release();
    we->Release();
    LONG v = 0;
    EXPECT_EQ(k->GetI32(kGuarded, &v), S_OK);
    b->Release();
    k->Release();
    w->Release();
}

// Runs each operation with memory failing at its points in turn. An operation may be run many
// times, so each one starts from fresh pointers and releases whatever it got, on success and on
// failure alike.
TEST_F(WrapperTest, EveryWrapperPointReports) {
    support::SweepOptions options;
    options.after = [] { ClearLockdown(); };
    IvlsClass* k = nullptr;
    ASSERT_EQ(wrapped->GetClass(&k), S_OK);
    struct Case {
        const char* name;
        std::function<HRESULT()> run;
    };
    const std::vector<Case> cases = {
        {"GetClass", [&] { IvlsClass* x = nullptr; HRESULT hr = wrapped->GetClass(&x); if (x) x->Release(); return hr; }},
        {"GetBlob", [&] { IvlsBlob* x = nullptr; HRESULT hr = wrapped->GetBlob(kBlobAid, &x); if (x) x->Release(); return hr; }},
        {"GetReference", [&] { IvlsObject* x = nullptr; HRESULT hr = wrapped->GetReference(kRef, &x); if (x) x->Release(); return hr; }},
        {"GetReferenceArray",
         [&] {
             IvlsObject* x[2] = {};
             ULONG n = 0;
             HRESULT hr = wrapped->GetReferenceArray(kRefs, 2, x, &n);
             // The entries belong to the caller only when the call succeeded, so a failed call
             // releases nothing here.
             for (ULONG i = 0; SUCCEEDED(hr) && i < n; ++i) x[i]->Release();
             return hr;
         }},
        {"Clone", [&] { IvlsObject* x = nullptr; HRESULT hr = wrapped->Clone(1, &x); if (x) x->Release(); return hr; }},
        {"ClassGetBlob", [&] { IvlsBlob* x = nullptr; HRESULT hr = k->GetBlob(kBlobAid, &x); if (x) x->Release(); return hr; }},
        {"EnumClone",
         [&] {
             // Built anew on each run because the case both consumes and releases it.
             auto* e = new support::FakeEnumIDs({Id(1)});
             auto* w = new CvlsInProcessClientEnumID(e);
             e->Release();
             IvlsEnumID* x = nullptr;
             HRESULT hr = w->Clone(&x);
             if (x) x->Release();
             w->Release();
             return hr;
         }},
        {"EnumObjectNext",
         [&] {
             auto* e = new support::FakeEnumObjects({target}, false);
             auto* w = new CvlsInProcessClientEnumObject(*client, e);
             e->Release();
             IvlsObject* x = nullptr;
             ULONG n = 0;
             HRESULT hr = w->Next(1, &x, &n);
             if (x) x->Release();
             IvlsEnumObject* copy = nullptr;
             // The clone is tried only after Next succeeded, so a failure in either call becomes
             // the case's result and one case covers both.
             if (SUCCEEDED(hr)) hr = w->Clone(&copy);
             if (copy) copy->Release();
             w->Release();
             return hr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto points = support::SweepOutOfMemory(c.run, options);
        // An empty list would mean the operation met no failure point and the case had tested
        // nothing.
        EXPECT_FALSE(points.empty());
    }
    k->Release();
    // The unwrapped array of SetReferenceArray.
    IvlsObject* r = nullptr;
    ASSERT_EQ(wrapped->GetReference(kRef, &r), S_OK);
    IvlsObject* x[1] = {r};
    vlscore_test::FailPoint(vls_config::kPtIpcObjectSetRefArray);
    EXPECT_EQ(wrapped->SetReferenceArray(kRefs, 1, x), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    ClearLockdown();
    // The same call succeeds once the hook and the lockdown are cleared, which shows the failed
    // attempt left the wrapper and r usable.
    EXPECT_EQ(wrapped->SetReferenceArray(kRefs, 1, x), S_OK);
    r->Release();
}

// A class double that also answers a base class and a reference enumerator.
class ClassWithBase : public support::ListedClass {
public:
    using support::ListedClass::ListedClass;
    // Makes a new base class for each call and passes its only reference to the caller. A wrapper
    // that fails afterwards has to release it.
    HRESULT GetBaseClass(IvlsClass** base) override {
        *base = new support::ListedClass(Id(901));
        return S_OK;
    }
    HRESULT GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID** e) override {
        *e = new support::FakeEnumIDs({Id(2), Id(3)});
        return S_OK;
    }
};

// An object double whose reference arrays also come as enumerators.
class ObjectWithEnum : public support::ListedObject {
public:
    using support::ListedObject::ListedObject;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID** e) override {
        *e = new support::FakeEnumIDs({Id(2)});
        return S_OK;
    }
};

// The client class's own wrappers of a base class and of a reference
// enumerator, and the object's reference enumerator: each one, failing,
// gives the report and E_OUTOFMEMORY, and the wrapper serves again
// afterwards. (The class's object wrappers need the real configuration.)
TEST_F(WrapperTest, ClassAndEnumeratorPointsReport) {
    auto* rich = new ClassWithBase(Id(902));
    auto* k = new CvlsInProcessClientClass(*client, rich);
    auto* enumerating = new ObjectWithEnum(Id(61));
    inner.Add(enumerating);
    CvlsInProcessClientObject* w = Wrap(client, enumerating);
    // The inner double keeps the object after Add, so the test's own reference can go.
    enumerating->Release();
    static_cast<void>(w->IsProtected(kRefs));  // its protected set is built once, up front

    // Accepts null, since a failed call leaves nothing to release.
    auto release = [](IUnknown* x) {
        if (x) x->Release();
    };
    struct Case {
        const char* name;
        const char* point;
        std::function<HRESULT()> run;
    };
    const std::vector<Case> cases = {
        {"object GetReferenceArrayAsEnum", vls_config::kPtIpcObjectRefEnum,
         [&] { IvlsEnumID* e = nullptr; HRESULT hr = w->GetReferenceArrayAsEnum(nullptr, kRefs, &e); release(e); return hr; }},
        {"class GetReferenceArrayAsEnum", vls_config::kPtIpcClassRefEnum,
         [&] { IvlsEnumID* e = nullptr; HRESULT hr = k->GetReferenceArrayAsEnum(nullptr, kRefs, &e); release(e); return hr; }},
        {"class GetBaseClass", vls_config::kPtIpcClassBaseClass,
         [&] { IvlsClass* b = nullptr; HRESULT hr = k->GetBaseClass(&b); release(b); return hr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::SweepOptions options;
        options.after = [] { ClearLockdown(); };
        // Skips every point but the case's own, so the sweep must report exactly that one. Without
        // this, other points met on the way would appear in the list too.
        options.skip = [&](const std::string& p) { return p != c.point; };
        EXPECT_EQ(support::SweepOutOfMemory(c.run, options), std::vector<std::string>{c.point});
        EXPECT_EQ(c.run(), S_OK);
    }
    w->Release();
    k->Release();
    rich->Release();
}

}  // namespace
}  // namespace client_test
