// The facade's object, class and enumerator wrappers: locked setters, the
// lock they leave, identity, wrapped results and unwrapped arguments.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IppTestSupport.h"
#include "support/OomSweep.h"
#include "vls/vlsModule.h"
#include "vlsConfigPoints.h"
#include "vlsIppEnumObject.h"
#include "vlsIppNeoClass.h"

namespace {

using namespace ipp_test;

// Attribute ID for a single reference in these tests. kRefs holds an array of references, so
// clearing one leaves the other's stored references alone.
constexpr vlsAttributeID kRef = 0x500;
constexpr vlsAttributeID kRefs = 0x501;

// Each test drives the wrapper w and checks the effect on the wrapped object, reached directly as
// object. Comparing the two sides shows what the wrapper forwards, refuses or translates.
class IppObjectTest : public IppTest {
protected:
    void SetUp() override {
        IppTest::SetUp();
        w = Wrap(object);
    }
    // Undoes SetUp in reverse: w goes while the base fixture is still up. Setters leave the lock
    // with the calling thread, so a test that ends after one would still hold it; Revert on the
    // facade drops it, and is called just when this thread is the owner.
    void TearDown() override {
        w->Release();
        if (lock.IsOwnedByCurrentThread()) static_cast<void>(facade.Revert());
        IppTest::TearDown();
    }
    // The caller owns the returned wrapper and must release it. The reference the caller holds on
    // c stays the caller's, which is why tests release both.
    IvlsClass* WrapClass(IvlsClass* c) {
        IvlsClass* out = nullptr;
        EXPECT_EQ(facade.TransformInternalToExternal(c, &out), S_OK);
        return out;
    }
    // Hands the fake enumerator to the inner configuration and lets the facade's EnumObjects fetch
    // and wrap it. The pointer stored through fake is borrowed, for scripting later answers, and
    // must not be used once the wrapper is released.
    IvlsEnumObject* WrapEnum(std::vector<IvlsObject*> objects, support::FakeEnumObject** fake = nullptr) {
        auto* e = new support::FakeEnumObject(std::move(objects));
        if (fake) *fake = e;
        inner.enumToGive = e;
        IvlsEnumObject* out = nullptr;
        EXPECT_EQ(facade.EnumObjects(nullptr, &out), S_OK);
        return out;
    }

    IvlsObject* w = nullptr;
};

// Follows one lock through its life: a setter on the wrapper takes it, Commit and Revert on the
// wrapper leave it held, and Commit on the facade lets it go.
TEST_F(IppObjectTest, SettersAreLockedCallsAndOnlyTheFacadeReleases) {
    object->Declare(1, vlsI32Type);
    EXPECT_EQ(w->SetI32(1, 5), S_OK);
    EXPECT_TRUE(Owned());
    LONG v = 0;
    EXPECT_EQ(object->GetI32(1, &v), S_OK);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(w->Commit(nullptr), S_OK);
    EXPECT_TRUE(Owned()) << "the object's commit keeps the lock";
    EXPECT_EQ(w->Revert(), E_NOTIMPL) << "forwarded";
    EXPECT_TRUE(Owned());
    EXPECT_EQ(facade.Commit(0, nullptr), S_OK);
    EXPECT_FALSE(Owned());
    // Reads take no lock.
    EXPECT_EQ(w->GetI32(1, &v), S_OK);
    GUID id;
    EXPECT_EQ(w->GetID(&id), S_OK);
    EXPECT_EQ(id, kId);
    EXPECT_EQ(w->SetAccess(0), E_NOTIMPL);
    EXPECT_FALSE(Owned()) << "SetAccess takes no lock";
}

// Runs each changing member from an unlocked start and looks at the lock afterwards. Where the
// fake can be scripted, getting kMarker back also proves that the call reached the wrapped object
// and that its result came through unchanged.
TEST_F(IppObjectTest, EveryChangingMemberTakesTheLock) {
    LONG i32[1] = {1};
    ULONG u32[1] = {1};
    double f64[1] = {1};
    GUID guids[1] = {kId};
    WCHAR text[] = u"x";
    WCHAR* texts[1] = {text};
    auto* blob = new support::FakeBlob;
    struct Row {
        const char* name;
        std::function<HRESULT()> call;
        bool scripted;  // the fake answers the scripted code for this member
    };
    // Arguments are picked to get past the wrapper's own checks. Adding and removing pass w
    // itself, since null is refused there before the lock is taken, while SetReference may pass
    // null because that is a valid way to clear.
    const Row members[] = {
        {"SetI32", [&] { return w->SetI32(1, 1); }, true},
        {"SetU32", [&] { return w->SetU32(1, 1); }, true},
        {"SetF64", [&] { return w->SetF64(1, 1); }, true},
        {"SetGuid", [&] { return w->SetGuid(1, kId); }, true},
        {"SetString", [&] { return w->SetString(1, u"x"); }, true},
        {"SetBlob", [&] { return w->SetBlob(1, blob); }, true},
        {"SetReference", [&] { return w->SetReference(1, nullptr); }, true},
        {"SetI32Array", [&] { return w->SetI32Array(1, 1, i32); }, true},
        {"SetU32Array", [&] { return w->SetU32Array(1, 1, u32); }, true},
        {"SetF64Array", [&] { return w->SetF64Array(1, 1, f64); }, true},
        {"SetGuidArray", [&] { return w->SetGuidArray(1, 1, guids); }, true},
        {"SetStringArray", [&] { return w->SetStringArray(1, 1, texts); }, true},
        {"SetReferenceArray", [&] { return w->SetReferenceArray(1, 1, &w); }, true},
        {"AddToReferenceArray", [&] { return w->AddToReferenceArray(1, w); }, false},
        {"RemoveFromReferenceArray", [&] { return w->RemoveFromReferenceArray(1, w); }, false},
        {"Commit", [&] { return w->Commit(nullptr); }, false},
        {"Revert", [&] { return w->Revert(); }, false},
    };
    for (const Row& m : members) {
        SCOPED_TRACE(m.name);
        object->Fail(m.name, kMarker);
        const HRESULT hr = m.call();
        if (m.scripted) {
            EXPECT_EQ(hr, kMarker);
        }
        // The lock is expected even though the scripted members have just returned the forced
        // code: it is taken before the inner call and is not given back when that call fails.
        EXPECT_TRUE(Owned());
        // Must succeed before the next row. A lock left over from this one would let the next
        // row's ownership check pass without its member having taken anything.
        ASSERT_EQ(facade.Revert(), S_OK);
        EXPECT_FALSE(Owned());
        object->ClearFailure(m.name);
    }
    blob->Release();
}

TEST_F(IppObjectTest, ObjectsPassedInAreUnwrapped) {
    auto* target = new FakeObject;
    IvlsObject* wt = Wrap(target);
    EXPECT_EQ(w->SetReference(kRef, wt), S_OK);
    ASSERT_NE(object->Find(kRef), nullptr);
    EXPECT_EQ(object->Find(kRef)->ref, target) << "the configuration object, not the wrapper";
    // A foreign object is refused and writes nothing; null still clears.
    object->ClearCalls();
    // Drops the lock left by the first SetReference, so that the ownership check below speaks for
    // the refused call alone. The fake keeps its stored value through this Revert, which is why
    // kRef still holds target afterwards.
    EXPECT_EQ(facade.Revert(), S_OK);
    EXPECT_EQ(w->SetReference(kRef, target), E_INVALIDARG);
    EXPECT_EQ(object->CallCount("SetReference"), 0u);
    EXPECT_FALSE(Owned());
    EXPECT_EQ(object->Find(kRef)->ref, target);
    EXPECT_EQ(w->SetReference(kRef, nullptr), S_OK);
    EXPECT_EQ(object->Find(kRef)->ref, nullptr);

    // One element of each kind: a wrapper, a null and a raw object the facade did not wrap. Unlike
    // the single setter, which refuses a raw object with E_INVALIDARG, the array setter succeeds
    // and stores {target, null, null}.
    IvlsObject* list[3] = {wt, nullptr, target};
    EXPECT_EQ(w->SetReferenceArray(kRefs, 3, list), S_OK);
    EXPECT_EQ(object->Find(kRefs)->refs, (std::vector<IvlsObject*>{target, nullptr, nullptr}))
        << "a foreign element goes on as null";
    // A null array is accepted with count 0, as there is nothing to read; with count 2 it is an
    // error.
    EXPECT_EQ(w->SetReferenceArray(kRefs, 0, nullptr), S_OK);
    EXPECT_EQ(w->SetReferenceArray(kRefs, 2, nullptr), E_POINTER);

    ASSERT_EQ(facade.Revert(), S_OK);
    EXPECT_EQ(w->AddToReferenceArray(kRefs, nullptr), E_POINTER);
    EXPECT_EQ(w->RemoveFromReferenceArray(kRefs, nullptr), E_POINTER);
    EXPECT_FALSE(Owned()) << "refused before the lock";
    EXPECT_EQ(lock.OwnerForTest(), 0u);
    wt->Release();
    // The stored attributes hold references on target. Both must be removed, and the wrapper
    // released, before the count can be back at the 1 that belongs to this test.
    object->Remove(kRef);
    object->Remove(kRefs);
    EXPECT_EQ(target->refCount(), 1u);
    target->Release();
}

TEST_F(IppObjectTest, Identity) {
    struct Row {
        const IID* iid;
        // The value 0x1 doubles as a marker for refusal: such a row expects E_NOINTERFACE and an
        // output pointer left as it was.
        void* expected;
    };
    // Recovers the concrete wrapper type so that the table can name the exact address of each
    // interface. This relies on w pointing at the IvlsObject2 part of the wrapper; the static
    // casts then adjust the pointer for the other bases.
    auto* ipp = static_cast<CvlsIppObject*>(static_cast<IvlsObject2*>(static_cast<IvlsObject2*>(
        reinterpret_cast<IvlsObject2*>(w))));
    // The first four IDs must give one and the same address, as COM identity asks for IUnknown.
    // The fast interfaces and IvlsObject3 are compared with their own base addresses, and the last
    // two IDs must be refused.
    const Row rows[] = {
        {&IID_IUnknown, static_cast<IvlsObject2*>(ipp)},
        {&IID_IvlsObject, static_cast<IvlsObject2*>(ipp)},
        {&IID_IvlsObject2, static_cast<IvlsObject2*>(ipp)},
        {&CLSID_CvlsIppObject, static_cast<IvlsObject2*>(ipp)},
        {&IID_IvlsFastObject, static_cast<IvlsFastObject2*>(ipp)},
        {&IID_IvlsFastObject2, static_cast<IvlsFastObject2*>(ipp)},
        {&IID_IvlsObject3, static_cast<IvlsObject3*>(ipp)},
        {&IID_IvlsRootObject, reinterpret_cast<void*>(0x1)},
        {&CLSID_vlsCfgObject, reinterpret_cast<void*>(0x1)},
    };
    for (const Row& r : rows) {
        void* out = reinterpret_cast<void*>(0x1);
        const HRESULT hr = w->QueryInterface(*r.iid, &out);
        EXPECT_EQ(out, r.expected);
        EXPECT_EQ(hr, r.expected == reinterpret_cast<void*>(0x1) ? E_NOINTERFACE : S_OK);
        // Balances the reference added by a successful query. Any interface of the object will do
        // for that, so the release does not depend on which row ran.
        if (SUCCEEDED(hr)) static_cast<IUnknown*>(static_cast<IvlsObject2*>(ipp))->Release();
    }
    EXPECT_EQ(w->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    auto* cls = new support::FakeClass(kId);
    IvlsClass* wc = WrapClass(cls);
    IvlsEnumObject* we = WrapEnum({});
    // Class and enumerator wrappers do not answer to the object wrapper's class ID. They also set
    // the output to null on refusal, where the object wrapper above leaves it untouched.
    for (IUnknown* u : {static_cast<IUnknown*>(wc), static_cast<IUnknown*>(we)}) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(u->QueryInterface(CLSID_CvlsIppObject, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr) << "cleared";
    }
    // The storage of a wrapper is the facade.
    IvlsStorage* s = nullptr;
    EXPECT_EQ(w->GetStorage(&s), S_OK);
    EXPECT_EQ(s, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration*>(&facade)));
    s->Release();
    EXPECT_EQ(wc->GetStorage(&s), S_OK);
    EXPECT_EQ(s, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration*>(&facade)));
    s->Release();
    EXPECT_EQ(w->GetStorage(nullptr), E_POINTER);
    // Read while w, wc and we are all alive: once the storage references are released the count is
    // 0, so living wrappers do not show up in it.
    EXPECT_EQ(facade.RefCountForTest(), 0);
    wc->Release();
    we->Release();
    EXPECT_EQ(cls->refCount(), 1u);
    cls->Release();
}

TEST_F(IppObjectTest, ClassWrapperIsReadOnly) {
    auto* cls = new support::FakeClass(kId);
    IvlsClass* wc = WrapClass(cls);
    // A non-null marker, so that the check after Clone can tell an untouched output from one that
    // was cleared.
    IvlsObject* clone = reinterpret_cast<IvlsObject*>(0x1);
    EXPECT_EQ(wc->SetString(1, u"x"), E_FAIL);
    EXPECT_EQ(wc->Commit(nullptr), E_FAIL);
    EXPECT_EQ(wc->Clone(0, &clone), E_FAIL);
    EXPECT_EQ(clone, reinterpret_cast<IvlsObject*>(0x1));
    EXPECT_EQ(wc->SetI32(1, 1), E_FAIL);
    EXPECT_EQ(wc->SetAccess(1), E_FAIL);
    // An empty call list shows that the wrapper turned the changes down itself, before reaching
    // the class object. No lock is taken for them either.
    EXPECT_EQ(cls->calls(), std::vector<std::string>{});
    EXPECT_FALSE(Owned());
    WCHAR* name = nullptr;
    ASSERT_EQ(wc->GetName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"FakeClass");
    vlsFreeString(name);
    // S_FALSE from the base-class read is passed on with null.
    IvlsClass* base = reinterpret_cast<IvlsClass*>(0x1);
    EXPECT_EQ(wc->GetBaseClass(&base), S_FALSE);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(wc->GetBaseClass(nullptr), E_POINTER);
    // Capacity 0 gives the stored count, wraps nothing.
    IvlsObject* a = object;
    // Set on the fake directly, because the wrapper refuses every setter tried above.
    ASSERT_EQ(cls->SetReferenceArray(kRefs, 1, &a), S_OK);
    ULONG n = 0;
    EXPECT_EQ(wc->GetReferenceArray(kRefs, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 1u);
    // Both slots start as markers. With capacity 2 and one stored reference, slot 0 becomes a
    // wrapper, slot 1 is cleared to null and the count says 1.
    IvlsObject* got[2] = {reinterpret_cast<IvlsObject*>(0x1), reinterpret_cast<IvlsObject*>(0x1)};
    EXPECT_EQ(wc->GetReferenceArray(kRefs, 2, got, &n), S_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(InnerOf(got[0]), object);
    EXPECT_EQ(got[1], nullptr);
    got[0]->Release();
    cls->Remove(kRefs);
    wc->Release();
    EXPECT_EQ(cls->refCount(), 1u);
    cls->Release();
}

TEST_F(IppObjectTest, ObjectResultsAreWrapped) {
    auto* target = new FakeObject;
    ASSERT_EQ(object->SetReference(kRef, target), S_OK);
    IvlsObject* got = nullptr;
    ASSERT_EQ(w->GetReference(kRef, &got), S_OK);
    EXPECT_EQ(InnerOf(got), target);
    got->Release();
    ASSERT_EQ(object->SetReference(kRef, nullptr), S_OK);
    // Reset to a marker, so that the null seen next must have been written by the call that
    // returned S_FALSE.
    got = reinterpret_cast<IvlsObject*>(0x1);
    EXPECT_EQ(w->GetReference(kRef, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);
    IvlsFastObject* fast = nullptr;
    ASSERT_EQ(w->QueryInterface(IID_IvlsFastObject, reinterpret_cast<void**>(&fast)), S_OK);
    EXPECT_EQ(fast->GetReference(kRef, kId, &got), E_NOTIMPL);
    fast->Release();
    EXPECT_EQ(w->GetReference(kRef, nullptr), E_POINTER);

    auto* cls = new support::FakeClass(kId);
    object->SetClass(cls);
    IvlsClass* wc = nullptr;
    ASSERT_EQ(w->GetClass(&wc), S_OK);
    EXPECT_NE(wc, static_cast<IvlsClass*>(cls)) << "wrapped";
    // The successful query adds a second reference to wc, hence the two releases below: one for
    // GetClass and one for this probe.
    void* probe = nullptr;
    EXPECT_EQ(wc->QueryInterface(IID_IvlsClass, &probe), S_OK);
    wc->Release();
    wc->Release();
    cls->Release();

    // Reference arrays: capacity 0 wraps nothing; a null count is served.
    IvlsObject* targets[3] = {target, target, target};
    ASSERT_EQ(object->SetReferenceArray(kRefs, 3, targets), S_OK);
    ULONG n = 0;
    EXPECT_EQ(w->GetReferenceArray(kRefs, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 3u);
    // Capacity 4 for three stored references: slots 0 to 2 get a wrapper each, which the caller
    // releases, and slot 3 is null.
    IvlsObject* out[4] = {};
    ASSERT_EQ(w->GetReferenceArray(kRefs, 4, out, nullptr), S_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(InnerOf(out[i]), target);
        out[i]->Release();
    }
    EXPECT_EQ(out[3], nullptr);
    object->Remove(kRefs);
    EXPECT_EQ(target->refCount(), 1u);
    target->Release();
}

// When a wrap fails partway through an array, the wrappers already made must be released and the
// whole output cleared. The same demand is put to the object, the class and the enumerator.
TEST_F(IppObjectTest, AFailedWrapInAnArrayLeavesNothingBehind) {
    auto* target = new FakeObject;
    IvlsObject* targets[3] = {target, target, target};
    ASSERT_EQ(object->SetReferenceArray(kRefs, 3, targets), S_OK);
    IvlsEnumObject* e = WrapEnum({target, target, target});
    struct Row {
        const char* name;
        std::function<HRESULT(IvlsObject**)> call;
    };
    auto* cls = new support::FakeClass(kId);
    ASSERT_EQ(cls->SetReferenceArray(kRefs, 3, targets), S_OK);
    IvlsClass* wc = WrapClass(cls);
    const Row rows[] = {
        {"object", [&](IvlsObject** out) { ULONG n = 0; return w->GetReferenceArray(kRefs, 3, out, &n); }},
        {"class", [&](IvlsObject** out) { ULONG n = 0; return wc->GetReferenceArray(kRefs, 3, out, &n); }},
        {"enumerator", [&](IvlsObject** out) { e->Reset(); ULONG n = 0; return e->Next(3, out, &n); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vlscore_test::ResetTestHook();
        // The second wrap fails (after the temporary array's point, if any).
        int wraps = 0;
        // The hook counts wraps and fails the second: the first call returns 0 and passes, the
        // next returns 1. It refers to the local counter, so it must be reset before anything is
        // wrapped after this iteration; the loop's start and the line after the loop do that.
        vlscore_test::OnPoint(vls_config::kPtIppWrapObject, [&](const char*) { return ++wraps == 2 ? 1 : 0; });
        IvlsObject* out[3] = {reinterpret_cast<IvlsObject*>(0x1), reinterpret_cast<IvlsObject*>(0x1),
                              reinterpret_cast<IvlsObject*>(0x1)};
        EXPECT_EQ(r.call(out), E_OUTOFMEMORY);
        EXPECT_EQ(out[0], nullptr);
        EXPECT_EQ(out[1], nullptr);
        EXPECT_EQ(out[2], nullptr);
        // A first wrapper left behind would still hold target and push the count above 10.
        EXPECT_EQ(target->refCount(), 10u) << "its own, and three each in the object, the class and the enumerator";
        ClearLockdown();
    }
    vlscore_test::ResetTestHook();
    e->Release();
    wc->Release();
    cls->Remove(kRefs);
    cls->Release();
    object->Remove(kRefs);
    EXPECT_EQ(target->refCount(), 1u);
    target->Release();
}

TEST_F(IppObjectTest, EnumeratorWrapsWhatItFetches) {
    FakeObject* items[5];
    std::vector<IvlsObject*> list;
    for (auto*& o : items) {
        o = new FakeObject;
        list.push_back(o);
    }
    support::FakeEnumObject* fake = nullptr;
    IvlsEnumObject* e = WrapEnum(list, &fake);
    IvlsObject* out[5] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(0, out, &n), E_INVALIDARG);
    // Scripts a short fetch: five are asked for, three come back with S_FALSE. The wrapper must
    // pass that code on, wrap the three and null the remaining two slots.
    fake->limit = 3;
    fake->answer = S_FALSE;
    EXPECT_EQ(e->Next(5, out, &n), S_FALSE);
    EXPECT_EQ(n, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(InnerOf(out[i]), items[i]);
    EXPECT_EQ(out[3], nullptr);
    EXPECT_EQ(out[4], nullptr);
    for (int i = 0; i < 3; ++i) out[i]->Release();
    fake->limit = -1;
    fake->answer = S_OK;
    EXPECT_EQ(e->Reset(), S_OK);
    // From the start, skipping 4 of the 5 items leaves the position at index 4. The clone must
    // take over that position, so its first fetch gives items[4].
    EXPECT_EQ(e->Skip(4), S_OK);
    IvlsEnumObject* copy = nullptr;
    ASSERT_EQ(e->Clone(&copy), S_OK);
    IvlsObject* one = nullptr;
    EXPECT_EQ(copy->Next(1, &one, nullptr), S_OK) << "a null fetched count is served";
    EXPECT_EQ(InnerOf(one), items[4]);
    IvlsStorage* s = nullptr;
    ASSERT_EQ(one->GetStorage(&s), S_OK);
    EXPECT_EQ(s, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration*>(&facade))) << "the same facade";
    s->Release();
    one->Release();
    copy->Release();
    e->Release();
    // With every wrapper and both enumerators released, each item is back to the single reference
    // held by this test.
    for (auto* o : items) {
        EXPECT_EQ(o->refCount(), 1u);
        o->Release();
    }
}

TEST_F(IppObjectTest, WrapperFaultPointsGiveTheReport) {
    auto* cls = new support::FakeClass(kId);
    IvlsObject* a = object;
    ASSERT_EQ(cls->SetReferenceArray(kRefs, 1, &a), S_OK);
    IvlsClass* wc = WrapClass(cls);
    IvlsEnumObject* e = WrapEnum({object});
    struct Row {
        const char* point;
        std::function<HRESULT()> op;
    };
    // Each operation is written to be run repeatedly: it releases whatever it obtained, and the
    // Next row rewinds first so that an earlier run cannot leave it at the end.
    const Row rows[] = {
        {vls_config::kPtIppClassGetReferenceArray,
         [&] { IvlsObject* o[1] = {}; ULONG n; HRESULT hr = wc->GetReferenceArray(kRefs, 1, o, &n); if (o[0]) o[0]->Release(); return hr; }},
        {vls_config::kPtIppEnumNext,
         [&] { e->Reset(); IvlsObject* o[1] = {}; ULONG n; HRESULT hr = e->Next(1, o, &n); if (o[0]) o[0]->Release(); return hr; }},
        {vls_config::kPtIppEnumClone, [&] { IvlsEnumObject* c = nullptr; HRESULT hr = e->Clone(&c); if (c) c->Release(); return hr; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.point);
        support::SweepOptions options;
        // Skips every fault point but the row's own, so that a failure elsewhere on the path, such
        // as in wrapping an object, does not blur the result.
        options.skip = [&](const std::string& p) { return p != r.point; };
        options.after = [] { ClearLockdown(); };
        const auto points = support::SweepOutOfMemory(r.op, options);
        // Guards against an empty sweep: if the operation no longer passed through this point,
        // nothing would have been made to fail and the row would prove nothing.
        EXPECT_NE(std::find(points.begin(), points.end(), r.point), points.end());
    }
    e->Release();
    wc->Release();
    cls->Remove(kRefs);
    cls->Release();
}

}  // namespace
