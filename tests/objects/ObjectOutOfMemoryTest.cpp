// Every allocation point of the object model's reads, driven through the
// core module's test hook: E_OUTOFMEMORY, one report with the operation's
// signature, nothing leaked, the object still usable.
#include "ObjectTestSupport.h"
#include "support/OomSweep.h"
#include "vls/vlsCore.h"

namespace objtest {
namespace {

// Runs reads of class views and objects through an out-of-memory sweep and checks both the failing
// and the succeeding results. Each test prepares its data first, so that only the read is swept,
// then hands over the expected report signatures and a lambda that makes one read and returns its
// HRESULT. The lambda must release whatever a successful read gave it. The sweep returns the
// allocation points it met, which are compared by name or by number. String reads share this
// signature because their copies are made by one function.
constexpr char kDuplicate[] = "HRESULT vlsDuplicateString2(const wchar_t*, wchar_t**)";

class ObjectOutOfMemory : public ObjectModelTest {};

TEST_F(ObjectOutOfMemory, ClassViewReference) {
    auto target = NewRecord(support::kBaseClass, 1);
    {
        DBGuardLock lock;
        ASSERT_TRUE(baseClassRecord->adopt(tags::kReference, target.get()));
    }
    auto view = View(baseClassRecord);
    support::SweepOptions options;
    // The report names the internal function, although the test calls the public GetReference.
    options.signatures = {"HRESULT CvlsNeoClass::InternalGetReference(vlsAttributeID, CvlsNeoObject**)"};
    options.after = [&] {
        // The outbound set is checked before the read is repeated, because a successful read
        // registers a new wrapper. The Ref releases that wrapper when the callback ends.
        EXPECT_TRUE(storage->Outbound().empty());
        Ref<IvlsObject> again;
        EXPECT_EQ(view->GetReference(tags::kReference, again.out()), S_OK);
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            IvlsObject* object = reinterpret_cast<IvlsObject*>(uintptr_t{1});
            HRESULT hr = view->GetReference(tags::kReference, &object);
            if (SUCCEEDED(hr) && object) {
                object->Release();
            } else {
                // The marker address must have been replaced by null, so a caller cannot mistake
                // it for an object.
                EXPECT_EQ(object, nullptr);
            }
            return hr;
        },
        options);
    EXPECT_EQ(points, std::vector<std::string>{"TestHookNT\"./source/Servers/In/Neo/vlsClass\"1006"});
}

TEST_F(ObjectOutOfMemory, ClassViewReferenceArray) {
    auto a = NewRecord(support::kBaseClass, 1);
    auto b = NewRecord(support::kBaseClass, 2);
    {
        DBGuardLock lock;
        // A reference array is stored as a blob of 32-bit record IDs, not pointers. Two IDs make 8
        // bytes.
        const int32_t ids[] = {a->getID(), b->getID()};
        ENeoBlob value;
        value.setBlob(ids, sizeof ids);
        ENeoBlob* p = &value;
        ASSERT_TRUE(baseClassRecord->setValue(tags::kReferenceArray, 0xE2, &p));
    }
    auto view = View(baseClassRecord);
    support::SweepOptions options;
    // Either function may report the failure, depending on which allocation fails.
    options.signatures = {
        "virtual HRESULT CvlsNeoClass::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)",
        "HRESULT CvlsNeoClass::InternalGetIDReferenceArray(long int*, u32, CvlsNeoObject**, u32*)"};
    options.after = [&] { EXPECT_TRUE(storage->Outbound().empty()) << "a wrapper of a failed read lives on"; };
    const auto points = support::SweepOutOfMemory(
        [&] {
            IvlsObject* objects[4] = {};
            // The 77 is a marker: a failed read must leave the count alone, while a successful one
            // sets it to 2.
            ULONG fetched = 77;
            HRESULT hr = view->GetReferenceArray(tags::kReferenceArray, 4, objects, &fetched);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(fetched, 2u);
                for (ULONG i = 0; i < fetched; ++i) objects[i]->Release();
            } else {
                EXPECT_EQ(fetched, 77u);
                EXPECT_EQ(objects[1], nullptr);
            }
            return hr;
        },
        options);
    // Points are listed in order and repeats are kept. The last one appears twice, in line with
    // the two records in the array.
    EXPECT_EQ(points, (std::vector<std::string>{"TestHookNT\"./source/Servers/In/Neo/vlsClass\"602",
                                                "TestHookNT\"./source/Servers/In/Neo/vlsClass\"611",
                                                "TestHookNT\"./source/Servers/In/Neo/vlsClass\"1041",
                                                "TestHookNT\"./source/Servers/In/Neo/vlsClass\"1041"}));
}

TEST_F(ObjectOutOfMemory, NameAndStringCopies) {
    auto view = View(baseClassRecord);
    auto object = NewObject(support::kBaseClass, 1);
    support::SweepOptions options;
    options.signatures = {kDuplicate};
    struct Read {
        const char* name;
        std::function<HRESULT(WCHAR**)> read;
        std::string expected;
    };
    // The third row reads through an object that has no string of its own, so the class's default
    // text is expected.
    const Read reads[] = {
        {"class name", [&](WCHAR** out) { return view->GetName(out); }, "TestBase"},
        {"class string", [&](WCHAR** out) { return view->GetString(tags::kString, out); }, "default text"},
        {"object string from the class",
         [&](WCHAR** out) { return object->GetString(tags::kString, out); }, "default text"},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        // The callback holds r by reference and is valid only for this turn of the loop. It is
        // replaced on each turn and cleared before the options are used again below.
        options.after = [&] {
            WCHAR* text = nullptr;
            EXPECT_EQ(r.read(&text), S_OK);
            EXPECT_EQ(Narrow(text), r.expected);
            vlsFreeString(text);
        };
        const auto points = support::SweepOutOfMemory(
            [&] {
                WCHAR* text = reinterpret_cast<WCHAR*>(uintptr_t{1});
                HRESULT hr = r.read(&text);
                if (FAILED(hr)) {
                    EXPECT_EQ(text, nullptr);
                }
                // On failure null is passed instead of text, so the marker address can never be
                // freed even if the check above fails.
                vlsFreeString(SUCCEEDED(hr) ? text : nullptr);
                return hr;
            },
            options);
        // Each of these reads allocates once, for the copy handed to the caller.
        EXPECT_EQ(points.size(), 1u);
    }
    // The object's own string, too.
    options.after = nullptr;
    // The object now holds its own string, so the read no longer falls back to the class. Writing
    // before the sweep keeps the write's allocations out of it.
    ASSERT_EQ(object->SetString(tags::kString, u"own"), S_OK);
    // The change list holds a reference to the changed object, which is dropped here.
    ClearChangeList();
    const auto points = support::SweepOutOfMemory(
        [&] {
            WCHAR* text = nullptr;
            HRESULT hr = object->GetString(tags::kString, &text);
            // Freeing needs no test of the result, because text starts as null.
            vlsFreeString(text);
            return hr;
        },
        options);
    EXPECT_EQ(points.size(), 1u);
}

}  // namespace
}  // namespace objtest
