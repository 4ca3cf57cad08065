// Every interface method of the storage, its objects, classes, blobs,
// queries and enumerators under the failing allocator: each allocation the
// call makes fails once in turn, and the call must answer a code. An
// exception that leaves a method is a failure of the test; an abort ends the
// program.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/vlsAllocFail.h"
#include "vlsString.h"
#include "vls/vlsCoreTesting.h"

namespace storagetest {
namespace {

// Runs interface methods while their allocations fail one after the other, and checks that no C++
// exception gets out of them. A test builds its objects first, lists the methods as named closures
// over those objects and hands the list to ExpectNoEscape, which runs each closure once normally
// and then repeatedly under the failing allocator. The closures check codes only where a later
// step needs the result, and release what a call handed out, so they can be repeated. They share
// the objects of their test, so their order decides which state a later call meets.
struct Call {
    const char* name;
    std::function<void()> run;
};

// Each call once per allocation it makes; the names of the calls an
// exception left, with the allocation that threw.
void ExpectNoEscape(const std::vector<Call>& calls, size_t limit = 4000) {
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // Without this plain run, allocations that happen only once would fall into the sweep, and
        // the number of an allocation would mean something else from one run to the next.
        c.run();  // first-use work behind us
        size_t n = 0;
        std::string escaped;
        support::ForEachAllocationFailure(
            [&] {
                // The sweep runs this closure again for each allocation it fails, so the number of
                // the run is also the number of the failing allocation: a throw in the third run
                // is reported as "at allocation 3".
                ++n;
                // Caught here and not left to the sweep, so that one escape does not end the
                // series and the remaining allocations are still tried.
                try {
                    c.run();
                } catch (const std::exception& e) {
                    // Only the first escape is kept. A later run must not overwrite it, because
                    // the message names the earliest allocation at which the call let an exception
                    // out.
                    if (escaped.empty()) escaped = std::string(e.what()) + " at allocation " + std::to_string(n);
                } catch (...) {
                    if (escaped.empty()) escaped = "an exception at allocation " + std::to_string(n);
                }
            },
            limit);
        // An EXPECT lets the loop go on, so one run of the test names each method that let an
        // exception out and not just the first.
        EXPECT_TRUE(escaped.empty()) << c.name << ": " << escaped;
        // Takes the log text the failing runs produced and drops it, so that it does not pile up
        // over the sweep or get mixed with that of the next call.
        vlscore_test::TakeRtLog();
    }
}

// Takes the pointer by reference and nulls it, so a second use on the same variable does nothing.
// The null test is needed because a call that failed under the sweep may have left its out pointer
// null.
template <class T>
void ReleaseIf(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

class StorageAllocationSweep : public StorageTest {
protected:
    // Being a member, it is held around the whole test body, the plain runs and the sweeps alike.
    support::LockdownGuard lockdown_;
};

// The setters stand before the getters and work on the same object 1, so GetString, for instance,
// reads the text that SetString stored. Object 2 serves only as the target of references. Revert
// stands last because it would take back pending values the calls above it work with; a new entry
// belongs before it.
TEST_F(StorageAllocationSweep, ObjectMethods) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    Ref<CvlsNeoObject> b = world.MakeObject(2);
    IvlsObject* o = a.get();
    IvlsObject* other = b.get();
    std::vector<Call> calls = {
        {"GetID", [&] { GUID g; o->GetID(&g); }},
        {"GetClass", [&] { IvlsClass* c = nullptr; o->GetClass(&c); ReleaseIf(c); }},
        {"IsType", [&] { GUID ids[2] = {support::kDerivedClassGuid, support::kBaseClassGuid}; LONG i = 0; o->IsType(2, ids, &i); }},
        {"EnumAttributes", [&] { IvlsEnumAttributeID* e = nullptr; o->EnumAttributes(&e); ReleaseIf(e); }},
        {"SetI32", [&] { o->SetI32(tags::kI32, 5); }},
        {"SetU32", [&] { o->SetU32(tags::kU32, 6); }},
        {"SetF64", [&] { o->SetF64(tags::kF64, 0.25); }},
        {"SetGuid", [&] { o->SetGuid(tags::kGuid, TestGuid(9)); }},
        {"SetString", [&] { o->SetString(tags::kString, u"a text long enough to need the heap"); }},
        {"SetReference", [&] { o->SetReference(tags::kReference, other); }},
        {"SetI32Array", [&] { LONG v[3] = {1, 2, 3}; o->SetI32Array(tags::kI32Array, 3, v); }},
        {"SetU32Array", [&] { ULONG v[2] = {1, 2}; o->SetU32Array(tags::kU32Array, 2, v); }},
        {"SetF64Array", [&] { double v[2] = {1, 2}; o->SetF64Array(tags::kF64Array, 2, v); }},
        {"SetGuidArray", [&] { GUID v[2] = {TestGuid(3), TestGuid(4)}; o->SetGuidArray(tags::kGuidArray, 2, v); }},
        {"SetReferenceArray", [&] { IvlsObject* v[1] = {other}; o->SetReferenceArray(tags::kReferenceArray, 1, v); }},
        {"AddToReferenceArray", [&] { o->AddToReferenceArray(tags::kReferenceArray, other); }},
        {"RemoveFromReferenceArray", [&] { o->RemoveFromReferenceArray(tags::kReferenceArray, other); }},
        {"GetI32", [&] { LONG v; o->GetI32(tags::kI32, &v); }},
        {"GetU32", [&] { ULONG v; o->GetU32(tags::kU32, &v); }},
        {"GetF64", [&] { double v; o->GetF64(tags::kF64, &v); }},
        {"GetGuid", [&] { GUID v; o->GetGuid(tags::kGuid, &v); }},
        {"GetString", [&] { WCHAR* t = nullptr; o->GetString(tags::kString, &t); vlsFreeString(t); }},
        {"GetBlob", [&] { IvlsBlob* bl = nullptr; o->GetBlob(tags::kBlob, &bl); ReleaseIf(bl); }},
        {"GetReference", [&] { IvlsObject* r = nullptr; o->GetReference(tags::kReference, &r); ReleaseIf(r); }},
        {"GetI32Array", [&] { LONG v[4]; ULONG n = 0; o->GetI32Array(tags::kI32Array, 4, v, &n); }},
        {"GetGuidArray", [&] { GUID v[4]; ULONG n = 0; o->GetGuidArray(tags::kGuidArray, 4, v, &n); }},
        {"GetReferenceArray",
         [&] {
             // The slots start null and n at 0, and the loop stops at 4, the capacity passed in,
             // so a reported count above the capacity cannot lead past the array. ReleaseIf skips
             // a slot the call left null.
             IvlsObject* v[4] = {};
             ULONG n = 0;
             if (SUCCEEDED(o->GetReferenceArray(tags::kReferenceArray, 4, v, &n)))
                 for (ULONG i = 0; i < n && i < 4; ++i) ReleaseIf(v[i]);
         }},
        {"GetReferenceArrayAsEnum",
         [&] { IvlsEnumID* e = nullptr; o->GetReferenceArrayAsEnum(nullptr, tags::kReferenceArray, &e); ReleaseIf(e); }},
        {"Clone", [&] { IvlsObject* c = nullptr; o->Clone(0, &c); ReleaseIf(c); }},
        {"GetAccess", [&] { ULONG v; o->GetAccess(&v); }},
        {"GetStorage", [&] { IvlsStorage* st = nullptr; o->GetStorage(&st); ReleaseIf(st); }},
        {"GetU32Array", [&] { ULONG v[4]; ULONG n = 0; o->GetU32Array(tags::kU32Array, 4, v, &n); }},
        {"GetF64Array", [&] { double v[4]; ULONG n = 0; o->GetF64Array(tags::kF64Array, 4, v, &n); }},
        {"SetRoot", [&] { static_cast<IvlsRootObject*>(a.get())->SetRoot(1); }},
        {"Clone3", [&] { IvlsObject* c = nullptr; static_cast<IvlsObject3*>(a.get())->Clone3(1, 1, &c); ReleaseIf(c); }},
        {"Revert", [&] { o->Revert(); }},
    };
    ExpectNoEscape(calls);
}

// The class, blob and enumerators are fetched once, before the sweep, and each fetch is asserted.
// The closures therefore fail allocations inside the methods of living objects and not on the way
// to them. Only entries that make a new object, such as the Clone ones, release something
// themselves.
TEST_F(StorageAllocationSweep, ClassBlobAndEnumeratorMethods) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    {
        DBGuardLock lock;
        // The record gets its blob directly, under the database lock, so that GetBlob further down
        // finds one and answers S_OK. setValue is given the address of the pointer p, not that of
        // the blob value.
        const uint8_t held[] = {1, 2, 3};
        ENeoBlob value;
        value.setBlob(held, sizeof held);
        ENeoBlob* p = &value;
        ASSERT_TRUE(a->GetRecord()->setValue(tags::kBlob, 0xE2, &p));
    }
    world.CommitNow();
    IvlsClass* cls = nullptr;
    ASSERT_EQ(s.GetClass(support::kBaseClassGuid, &cls), S_OK);
    IvlsClassEx* ex = nullptr;
    ASSERT_EQ(cls->QueryInterface(IID_IvlsClassEx, reinterpret_cast<void**>(&ex)), S_OK);
    IvlsBlob* blob = nullptr;
    ASSERT_EQ(a->GetBlob(tags::kBlob, &blob), S_OK);
    IvlsEnumID* ids = nullptr;
    ASSERT_EQ(s.EnumObjects(nullptr, &ids), S_OK);
    IvlsEnumAttributeID* attrs = nullptr;
    ASSERT_EQ(a->EnumAttributes(&attrs), S_OK);
    IvlsEnumObject* objects = nullptr;
    // The cast picks the EnumObjects that yields objects; the call on the storage two steps above
    // yields ids. Both kinds of enumerator are swept below.
    ASSERT_EQ(static_cast<IvlsFastStorage&>(s).EnumObjects(nullptr, &objects), S_OK);
    BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<Call> calls = {
        {"Class GetName", [&] { WCHAR* t = nullptr; cls->GetName(&t); vlsFreeString(t); }},
        {"Class GetBaseClass", [&] { IvlsClass* c = nullptr; cls->GetBaseClass(&c); ReleaseIf(c); }},
        {"Class GetMetaAttribute",
         [&] {
             IvlsMetaAttribute* m = nullptr;
             // Code and pointer are both checked before the meta attribute is used. Its GetName
             // sits in the same closure, so the sweep also reaches the allocations made for the
             // name.
             if (SUCCEEDED(cls->GetMetaAttribute(tags::kString, &m)) && m) {
                 WCHAR* t = nullptr;
                 m->GetName(&t);
                 vlsFreeString(t);
             }
             ReleaseIf(m);
         }},
        {"Class EnumMetaAttributes", [&] { IvlsEnumAttributeID* e = nullptr; cls->EnumMetaAttributes(&e); ReleaseIf(e); }},
        {"Class GetDescription", [&] { WCHAR* t = nullptr; ex->GetDescription(&t); vlsFreeString(t); }},
        {"Class GetString", [&] { WCHAR* t = nullptr; cls->GetString(tags::kString, &t); vlsFreeString(t); }},
        {"Class GetI32", [&] { LONG v; cls->GetI32(tags::kI32, &v); }},
        {"Class GetGuid", [&] { GUID v; cls->GetGuid(tags::kGuid, &v); }},
        {"Class GetBlob", [&] { IvlsBlob* bl = nullptr; cls->GetBlob(tags::kBlob, &bl); ReleaseIf(bl); }},
        {"Class IsType", [&] { GUID g = support::kBaseClassGuid; LONG i = 0; cls->IsType(1, &g, &i); }},
        {"Class EnumAttributes", [&] { IvlsEnumAttributeID* e = nullptr; cls->EnumAttributes(&e); ReleaseIf(e); }},
        {"Class GetID", [&] { GUID g; cls->GetID(&g); }},
        {"Class GetLocality", [&] { vlsLocality l; ex->GetLocality(&l); }},
        {"Blob SetBytes", [&] { blob->SetBytes(8, bytes); }},
        {"Blob AppendBytes", [&] { blob->AppendBytes(8, bytes); }},
        {"Blob GetBytes", [&] { BYTE out[64]; ULONG n = 0; blob->GetBytes(64, out, &n); }},
        {"Object SetBlob", [&] { a->SetBlob(tags::kBlob, blob); }},
        {"EnumID Next", [&] { GUID g[4]; ULONG n = 0; ids->Reset(); ids->Next(4, g, &n); }},
        {"EnumID Skip", [&] { ids->Skip(1); }},
        {"EnumObject Skip", [&] { objects->Skip(1); }},
        {"EnumID Clone", [&] { IvlsEnumID* c = nullptr; ids->Clone(&c); ReleaseIf(c); }},
        {"EnumAttributeID Next", [&] { vlsAttributeID v[4]; ULONG n = 0; attrs->Reset(); attrs->Next(4, v, &n); }},
        {"EnumAttributeID Clone", [&] { IvlsEnumAttributeID* c = nullptr; attrs->Clone(&c); ReleaseIf(c); }},
        {"EnumObject Next",
         [&] {
             IvlsObject* v[4] = {};
             ULONG n = 0;
             // Each run starts at the front. Without Reset the enumerator would stay where the run
             // before left it, soon at its end, and Next would have no object left to make. The
             // Skip entries have no Reset, so they move the shared position on from run to run.
             objects->Reset();
             if (SUCCEEDED(objects->Next(4, v, &n)))
                 for (ULONG i = 0; i < n && i < 4; ++i) ReleaseIf(v[i]);
         }},
        {"EnumObject Clone", [&] { IvlsEnumObject* c = nullptr; objects->Clone(&c); ReleaseIf(c); }},
    };
    ExpectNoEscape(calls);
    // These plain pointers each hold one reference from the fetches above. They are given back by
    // hand, after the last closure that uses them has run and in the reverse order of their
    // making.
    objects->Release();
    attrs->Release();
    ids->Release();
    blob->Release();
    ex->Release();
    cls->Release();
}

TEST_F(StorageAllocationSweep, StorageMethods) {
    // Object 1 is what the lookups by id below are meant to find; the local reference keeps its
    // wrapper alive throughout the sweep.
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    const GUID id = TestGuid(1);
    // Calling through the IvlsStorage interface also settles the overload: EnumObjects yields ids
    // here, while the entry that casts to IvlsFastStorage gets objects.
    IvlsStorage& st = s;
    std::vector<Call> calls = {
        {"GetURL", [&] { WCHAR* t = nullptr; st.GetURL(&t); vlsFreeString(t); }},
        {"CreateObjectQuery",
         [&] {
             IvlsQuery* q = nullptr;
             // One entry covers the life of a query: make it, add a term, enumerate, release. The
             // codes of AddStringTerm and EnumObjects are not looked at, so enumeration is also
             // tried with a query whose term could not be added.
             if (SUCCEEDED(st.CreateObjectQuery(support::kBaseClassGuid, TRUE, static_cast<vlsQueryOperator>(0), &q)) && q) {
                 q->AddStringTerm(tags::kString, u"x");
                 IvlsEnumID* e = nullptr;
                 st.EnumObjects(q, &e);
                 ReleaseIf(e);
             }
             ReleaseIf(q);
         }},
        {"GetClass", [&] { IvlsClass* c = nullptr; st.GetClass(support::kBaseClassGuid, &c); ReleaseIf(c); }},
        {"EnumClasses", [&] { IvlsEnumID* e = nullptr; st.EnumClasses(nullptr, &e); ReleaseIf(e); }},
        {"CreateInstance", [&] { IvlsObject* o = nullptr; st.CreateInstance(support::kBaseClassGuid, TRUE, &o); ReleaseIf(o); }},
        {"GetObject", [&] { IvlsObject* o = nullptr; st.GetObject(id, &o); ReleaseIf(o); }},
        {"GetObjectStringValue", [&] { WCHAR* t = nullptr; st.GetObjectStringValue(id, tags::kString, &t); vlsFreeString(t); }},
        {"GetObjectI32Value", [&] { LONG v; st.GetObjectI32Value(id, tags::kI32, &v); }},
        {"GetObjectReferenceValue",
         [&] { IvlsObject* o = nullptr; st.GetObjectReferenceValue(id, tags::kReference, &o); ReleaseIf(o); }},
        {"GetObjects",
         [&] {
             // One id that exists and one this test does not make, so a single batch call meets a
             // hit and a miss. Both slots start null, so the two releases hold whichever of them
             // was filled.
             GUID idsIn[2] = {id, TestGuid(77)};
             IvlsObject* out[2] = {};
             st.GetObjects(2, idsIn, out);
             ReleaseIf(out[0]);
             ReleaseIf(out[1]);
         }},
        {"GetObjectGuidValue", [&] { GUID v; st.GetObjectGuidValue(id, tags::kGuid, &v); }},
        {"CreateInstances",
         [&] {
             IvlsObject* out[2] = {};
             st.CreateInstances(support::kBaseClassGuid, 2, out);
             ReleaseIf(out[0]);
             ReleaseIf(out[1]);
         }},
        {"FastStorage EnumObjects",
         [&] { IvlsEnumObject* e = nullptr; static_cast<IvlsFastStorage&>(s).EnumObjects(nullptr, &e); ReleaseIf(e); }},
        {"RemoveObject",
         [&] {
             // Removes an object made in the same run and not object 1, which other entries still
             // look up. If the creation failed, made is still GUID_NULL and RemoveObject has to
             // answer for that id too.
             IvlsObject* o = nullptr;
             GUID made = GUID_NULL;
             if (SUCCEEDED(st.CreateInstance(support::kBaseClassGuid, TRUE, &o)) && o) o->GetID(&made);
             ReleaseIf(o);
             st.RemoveObject(made, nullptr);
         }},
        {"Revert", [&] { st.Revert(); }},
    };
    ExpectNoEscape(calls);
}

}  // namespace
}  // namespace storagetest
