// Out of memory at every fault point of the array, blob, meta-attribute,
// reference, save-stream and deep-copy operations: each failing run answers
// E_OUTOFMEMORY with one report, leaks nothing, writes and records nothing,
// and leaves the object usable.
#include <set>

#include "ArraysRefsTestSupport.h"
#include "support/MemoryStreams.h"
#include "support/OomSweep.h"

namespace objtest {
namespace {

// This is the external form of tags::kReferenceArray. The object's methods are called with it,
// while PutArray and BlobBytes reach the same member in the raw record through the internal tag.
constexpr vlsAttributeID kRefs = 0xEEC00017;

const char kSigGetRefs[] = "virtual HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";
const char kSigGetRefsByClass[] =
    "virtual HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID, u32, vlsID, IvlsObject**, u32*)";
const char kSigIDs[] = "HRESULT CvlsNeoObject::InternalGetIDReferenceArray(long int*, u32, long int, CvlsNeoObject**, u32*)";
const char kSigSetFromObjects[] = "HRESULT CvlsNeoObject::SetIDReferenceArray(vlsAttributeID, u32, IvlsObject**)";
const char kSigSetFromIDs[] =
    "HRESULT CvlsNeoObject::SetIDReferenceArray(vlsAttributeID, u32, long int*, long int*, u32, vlsReference*)";

class ArraysRefsOutOfMemory : public ArraysTest {};

TEST_F(ArraysRefsOutOfMemory, EveryPointFailsCleanly) {
    // o is the object under test. b and c serve only as reference targets, so their record IDs are
    // what the reference array holds.
    auto o = NewArrays(1), b = NewArrays(2), c = NewArrays(3);
    PutArray(o->GetRecord(), tags::kReferenceArray, std::vector<int32_t>{b->GetRecord()->getID(), c->GetRecord()->getID()});
    PutArray(o->GetRecord(), tags::kBlob, std::vector<uint8_t>{1, 2});
    ASSERT_EQ(o->SetReference(tags::kReference, b.get()), S_OK);
    auto view = View(arraysClassRecord);
    LONG numbers[] = {5, 6};
    WCHAR s1[] = u"one", s2[] = u"two";
    WCHAR* strings[] = {s1, s2};
    // The order is the reverse of the stored array: the record starts as [b, c] and
    // SetReferenceArray is given [c, b]. A failed run that had written anyway would therefore show
    // up as swapped IDs in the byte comparison.
    IvlsObject* targets[] = {c.get(), b.get()};
    // Each object that GetReferenceArray hands out carries a reference the caller must release.
    // Without this, successful runs would themselves look like leaks.
    auto release = [](IvlsObject** objects, ULONG n) {
        for (ULONG i = 0; i < n; ++i) objects[i]->Release();
    };
    // It is declared outside the deep copy case because it lives from one run to the next: each
    // run takes the previous run's record out of the database before making a new one.
    TNeoSwizzler<CNeoPersist> copyTarget;

    // One row is one swept operation. op must be repeatable, since it is called again for every
    // fault point, so whatever it obtains has to be given back before it returns. signatures names
    // the functions tied to the case, several where one operation works through others.
    struct Case {
        const char* name;
        std::function<HRESULT()> op;
        std::vector<std::string> signatures;
    } cases[] = {
        {"SetI32Array", [&] { return o->SetI32Array(tags::kI32Array, 2, numbers); },
         {"HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = i32]"}},
        {"SetStringArray", [&] { return o->SetStringArray(arraytags::kStrings, 2, strings); },
         {"HRESULT CvlsNeoObject::SetArray(vlsAttributeID, u32, V*) [with V = wchar_t*]",
          "HRESULT vlsBlobFromArray(ENeoBlob&, u32, T*) [with T = wchar_t*]"}},
        {"GetBlob",
         [&] {
             Ref<IvlsBlob> blob;
             return o->GetBlob(tags::kBlob, blob.out());
         },
         {"virtual HRESULT CvlsNeoObject::GetBlob(vlsAttributeID, IvlsBlob**)"}},
        {"class GetBlob",
         [&] {
             Ref<IvlsBlob> blob;
             return view->GetBlob(arraytags::kBlob2, blob.out());
         },
         {"HRESULT CvlsNeoClass::InternalGetBlob(vlsAttributeID, CvlsNeoBlob**)"}},
        {"GetMetaAttribute",
         [&] {
             Ref<IvlsMetaAttribute> m;
             return view->GetMetaAttribute(tags::kI32, m.out());
         },
         {"HRESULT CvlsNeoClass::InternalGetMetaAttribute(vlsAttributeID, CvlsNeoMetaAttribute**)"}},
        {"save a string array",
         [&] {
             Ref<support::ItemStream> stream;
             *stream.out() = new support::ItemStream;
             CNeoMember* m = nullptr;
             {
                 // The lock covers only the member lookup and is released before the save is
                 // called.
                 DBGuardLock lock;
                 // The class record is saved rather than o because the fixture gives it a known
                 // string array, "d1" and "d2", so there is content to write.
                 m = arraysClassRecord->getMetaClass()->getMember(arraytags::kStrings);
             }
             return SaveMemberValueBlobType(arraysClassRecord.get(), m, stream.get());
         },
         {"HRESULT SaveMemberValueBlobType(CNeoPersist*, CNeoMember*, IvlsOutputStream*)"}},
        {"GetReference",
         [&] {
             Ref<IvlsObject> r;
             return o->GetReference(tags::kReference, r.out());
         },
         {"HRESULT CvlsNeoObject::InternalGetReference(vlsAttributeID, CvlsNeoObject**)"}},
        {"GetReferenceArray",
         [&] {
             IvlsObject* out[4];
             ULONG n = 0;
             const HRESULT hr = o->GetReferenceArray(kRefs, 4, out, &n);
             // out is not initialised, so its entries may be read only after success. Four slots
             // are enough, as every run starts with two references.
             if (SUCCEEDED(hr)) release(out, n);
             return hr;
         },
         {kSigGetRefs, kSigIDs}},
        {"GetReferenceArray by class",
         [&] {
             IvlsObject* out[4];
             ULONG n = 0;
             const HRESULT hr = o->GetReferenceArray(kRefs, 4, support::TestGuid(50), out, &n);
             if (SUCCEEDED(hr)) release(out, n);
             return hr;
         },
         {kSigGetRefsByClass, kSigIDs}},
        {"SetReferenceArray", [&] { return o->SetReferenceArray(kRefs, 2, targets); },
         {kSigSetFromObjects, kSigSetFromIDs, kSigGetRefs, kSigIDs}},
        {"AddToReferenceArray", [&] { return o->AddToReferenceArray(kRefs, o.get()); },
         {"HRESULT CvlsNeoObject::AddToIDReferenceArray(vlsAttributeID, IvlsObject*)", kSigSetFromIDs, kSigGetRefs,
          kSigIDs}},
        {"RemoveFromReferenceArray", [&] { return o->RemoveFromReferenceArray(kRefs, b.get()); },
         {"HRESULT CvlsNeoObject::RemoveFromIDReferenceArray(vlsAttributeID, IvlsObject*)", kSigSetFromIDs,
          kSigGetRefs, kSigIDs}},
        {"GetReferenceArrayAsEnum",
         [&] {
             Ref<IvlsEnumID> e;
             return o->GetReferenceArrayAsEnum(nullptr, kRefs, e.out());
         },
         {"HRESULT CvlsNeoObject::InternalGetReferenceArrayAsEnum(CvlsNeoQuery*, vlsAttributeID, IvlsEnumID**)",
          kSigGetRefs, kSigIDs}},
        {"GetReferenceArrayAsEnum by class",
         [&] {
             Ref<IvlsEnumID> e;
             return o->GetReferenceArrayAsEnum(nullptr, kRefs, support::TestGuid(50), e.out());
         },
         {"HRESULT CvlsNeoObject::InternalGetReferenceArrayAsEnum(CvlsNeoQuery*, vlsAttributeID, vlsID, IvlsEnumID**)",
          kSigGetRefsByClass, kSigIDs}},
        {"deep copy",
         [&] {
             std::vector<TNeoSwizzler<CNeoPersist>> added;
             DBGuardLock lock;
             // On the first run copyTarget is still empty and there is nothing to remove. Later
             // runs drop the record of the run before, so that targets do not pile up in the
             // database.
             if (copyTarget) db()->removeObject(copyTarget.get());
             // The target is obtained anew for each run, so an array found in it afterwards can
             // only come from this run's copy.
             o->GetRecord()->getAnother(copyTarget, nullptr);
             db()->addObject(copyTarget.get());
             const int ok = CopyNeoPersist(TNeoSwizzler<CNeoPersist>(o->GetRecord()), 1, 1, copyTarget, &added);
             // Records the copy brought along are taken out again whether it succeeded or not,
             // which keeps the database the same for the next run.
             for (auto& r : added) db()->removeObject(r.get());
             bool held = false;
             // Only held matters here; the returned bytes are ignored. An empty result alone could
             // not tell an absent array from one of length zero.
             BlobBytes(copyTarget.get(), tags::kReferenceArray, &held);
             if (!ok) {
                 EXPECT_FALSE(held) << "a failed copy writes no array";
             }
             // CopyNeoPersist answers just success or failure, so a failure is turned into the
             // HRESULT that the sweep expects from a failing run.
             return ok ? S_OK : E_OUTOFMEMORY;
         },
         {"bool PrivateCopyNeoPersist(std::map<long int, CNeoPersist*>&, TNeoSwizzler<CNeoPersist>, int, int, "
          "TNeoSwizzler<CNeoPersist>)"}},
    };

    // Only this layer's points are driven; the change list's own are its tests'.
    storage->KeepChanges(false);
    // Points are gathered over all cases, because the list checked at the end is spread across
    // them and no single operation reaches it all.
    std::set<std::string> covered;
    const std::vector<int32_t> startIDs = {b->GetRecord()->getID(), c->GetRecord()->getID()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These hold the state at the start of the current run. The operation lambda below refills
        // them each time and options.after compares against them, both by reference.
        std::vector<uint8_t> refsBefore, i32sBefore, stringsBefore;
        size_t callsBefore = 0;
        support::SweepOptions options;
        options.signatures = c.signatures;
        // A point is skipped when its text lacks this folder, which leaves out allocations made by
        // other layers during the same operation.
        options.skip = [](const std::string& p) { return p.find("/Servers/In/Neo/") == std::string::npos; };
        // These comparisons make sense only for a run that failed: a successful SetI32Array, for
        // instance, does change the array and record it.
        options.after = [&] {
            EXPECT_EQ(storage->Calls("RecordAttributeChange"), callsBefore) << c.name << ": nothing recorded";
            EXPECT_EQ(BlobBytes(o->GetRecord(), tags::kReferenceArray), refsBefore) << c.name;
            EXPECT_EQ(BlobBytes(o->GetRecord(), tags::kI32Array), i32sBefore) << c.name;
            EXPECT_EQ(BlobBytes(o->GetRecord(), arraytags::kStrings), stringsBefore) << c.name;
            ULONG n = 0;
            // Asking for zero elements with no buffer still has to succeed, so this probes the
            // object without creating references that would need releasing.
            EXPECT_EQ(o->GetReferenceArray(kRefs, 0, nullptr, &n), S_OK) << c.name << ": still usable";
        };
        auto points = support::SweepOutOfMemory(
            [&] {
                // Every run starts from the same array, so that it takes the same path.
                PutArray(o->GetRecord(), tags::kReferenceArray, startIDs);
                // The baseline is taken after PutArray, so nothing the setup does is counted
                // against the operation. It is retaken on every run because a run that succeeds
                // leaves its new values in the record.
                callsBefore = storage->Calls("RecordAttributeChange");
                refsBefore = BlobBytes(o->GetRecord(), tags::kReferenceArray);
                i32sBefore = BlobBytes(o->GetRecord(), tags::kI32Array);
                stringsBefore = BlobBytes(o->GetRecord(), arraytags::kStrings);
                return c.op();
            },
            options);
        // With no points the sweep would have driven no failure at all, and the case would pass
        // without testing anything.
        EXPECT_FALSE(points.empty()) << c.name;
        covered.insert(points.begin(), points.end());
    }
    // Each entry is the tail of a point's text and carries the closing quote. The first one
    // completes to TestHookNT"./source/Servers/In/Neo/vlsObject.h"280. The entries must match the
    // recorded text exactly, so they have to follow when a point's text changes.
    const char* const named[] = {
        "vlsObject.h\"280", "vlsArray.h\"218", "vlsObject\"719",  "vlsClass\"984",   "vlsClass\"1100",
        "vlsNeoAccess\"466", "vlsObject\"845", "vlsObject\"853",  "vlsObject\"1441", "vlsObject\"1444",
        "vlsObject\"1033",  "vlsObject\"1034", "vlsObject\"1109", "vlsObject\"1115", "vlsObject\"1142",
        "vlsObject\"1156",  "vlsObject\"1273", "vlsObject\"1330", "vlsObject\"1794", "vlsObject\"1853",
        "vlsObject\"1932",  "vlsObject\"1941", "vlsObject\"1893", "vlsObject\"1899", "vlsNeoAccess\"1000",
        "vlsNeoAccess\"1002"};
    for (const char* n : named)
        EXPECT_EQ(covered.count(std::string("TestHookNT\"./source/Servers/In/Neo/") + n), 1u) << n;
    storage->KeepChanges(true);
    // Locals are destroyed in reverse order, so this lock would be gone before copyTarget's
    // destructor ran. Clearing copyTarget and view by hand lets go of them while the lock is still
    // held.
    DBGuardLock lock;
    copyTarget.assign(nullptr);
    view.reset();
}

// The plain points appear in the recorded list.
TEST_F(ArraysRefsOutOfMemory, PlainPointsAreRecorded) {
    auto o = NewArrays(1);
    vlscore_test::RecordPoints(true);
    // The list is cleared after o has been created, so it holds only what GetStringArray passes
    // through.
    vlscore_test::ClearPointsSeen();
    ULONG n = 0;
    WCHAR* out[4] = {};
    ASSERT_EQ(o->GetStringArray(arraytags::kStrings, 4, out, &n), S_OK);
    // The caller owns every returned string and frees them one by one.
    for (ULONG i = 0; i < n; ++i) vlsFreeString(out[i]);
    auto points = vlscore_test::PointsSeen();
    vlscore_test::RecordPoints(false);
    // The fixture's default for this array has two strings, "d1" and "d2", and the point is
    // expected once for each, hence 2.
    EXPECT_EQ(std::count(points.begin(), points.end(), "TestHook\"./source/Servers/In/Neo/vlsArray.h\"189"), 2);
}

}  // namespace
}  // namespace objtest
