// Array attributes of stored objects and class views: the array-in-blob
// encoding, the class-default fallback, the setters' change records and
// their refusals.
#include "ArraysRefsTestSupport.h"

namespace objtest {
namespace {

using arraytags::kStrings;

class ArrayAttributes : public ArraysTest {};

std::vector<std::u16string> ReadStrings(IvlsObject* o, vlsAttributeID id, ULONG capacity, HRESULT* hr = nullptr) {
    std::vector<WCHAR*> out(capacity ? capacity : 1, nullptr);
    ULONG n = 0xDEAD;
    const HRESULT r = o->GetStringArray(id, capacity, out.data(), &n);
    if (hr) *hr = r;
    std::vector<std::u16string> strings;
    if (FAILED(r)) return strings;
    for (ULONG i = 0; i < n; ++i) {
        strings.emplace_back(out[i]);
        vlsFreeString(out[i]);
    }
    return strings;
}

// One element type through setter and getter: native order, the stored
// bytes exactly the elements, the change record's old and new elements.
template <class V>
void RoundTrip(ArraysTest& t, CvlsNeoObject* o, vlsAttributeID tag, std::vector<V> values,
               HRESULT (IvlsObject::*set)(vlsAttributeID, ULONG, V*),
               HRESULT (IvlsObject::*get)(vlsAttributeID, ULONG, V*, ULONG*), const std::vector<uint8_t>& oldBytes) {
    IvlsObject* io = o;
    ASSERT_EQ((io->*set)(tag, static_cast<ULONG>(values.size()), values.data()), S_OK);
    EXPECT_EQ(BlobBytes(o->GetRecord(), tag), Bytes(values));
    ULONG n = 0;
    EXPECT_EQ((io->*get)(tag, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, values.size());
    std::vector<V> back(values.size() + 2);
    EXPECT_EQ((io->*get)(tag, static_cast<ULONG>(back.size()), back.data(), &n), S_OK);
    ASSERT_EQ(n, values.size());
    EXPECT_EQ(0, std::memcmp(back.data(), values.data(), values.size() * sizeof(V)));
    auto changes = t.ArrayChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].id, vlsAttributeIDInternalToExternal(tag));
    EXPECT_EQ(changes[0].oldBytes, oldBytes);
    EXPECT_EQ(changes[0].newBytes, Bytes(values));
    EXPECT_EQ(changes[0].newCount, values.size());
}

TEST_F(ArrayAttributes, EachElementTypeRoundTripsInNativeOrderOverItsClassDefault) {
    auto o = NewArrays(1);
    {
        SCOPED_TRACE("i32");
        RoundTrip<LONG>(*this, o.get(), tags::kI32Array, {1, -2, 0x7FFFFFFF}, &IvlsObject::SetI32Array,
                        &IvlsObject::GetI32Array, Bytes(kDefaultI32s));
    }
    {
        SCOPED_TRACE("u32");
        RoundTrip<ULONG>(*this, o.get(), tags::kU32Array, {0xFFFFFFFFu, 5}, &IvlsObject::SetU32Array,
                         &IvlsObject::GetU32Array, {});
    }
    {
        SCOPED_TRACE("f64");
        RoundTrip<double>(*this, o.get(), tags::kF64Array, {3.25, -0.0, 1e300}, &IvlsObject::SetF64Array,
                          &IvlsObject::GetF64Array, Bytes(kDefaultF64s));
    }
    {
        SCOPED_TRACE("guid");
        RoundTrip<GUID>(*this, o.get(), tags::kGuidArray, {support::TestGuid(7), GUID_NULL},
                        &IvlsObject::SetGuidArray, &IvlsObject::GetGuidArray,
                        Bytes(std::vector<GUID>{support::kDefaultGuid}));
    }
    // A second write has the first one's elements as the old value.
    std::vector<LONG> again = {4};
    ASSERT_EQ(o->SetI32Array(tags::kI32Array, 1, again.data()), S_OK);
    auto changes = ArrayChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].oldBytes, Bytes(std::vector<LONG>{1, -2, 0x7FFFFFFF}));
    EXPECT_EQ(changes[0].type, vlsI32ArrayType);
}

TEST_F(ArrayAttributes, StringArrayEncoding) {
    auto o = NewArrays(1);
    WCHAR ab[] = u"ab", empty[] = u"", c[] = u"c";
    WCHAR* strings[] = {ab, empty, c};
    ASSERT_EQ(o->SetStringArray(kStrings, 3, strings), S_OK);
    EXPECT_EQ(BlobBytes(o->GetRecord(), kStrings), Bytes(std::vector<char16_t>{u'a', u'b', 0, 0, u'c', 0}));
    EXPECT_EQ(ReadStrings(o.get(), kStrings, 5), (std::vector<std::u16string>{u"ab", u"", u"c"}));
    EXPECT_EQ(ReadStrings(o.get(), kStrings, 2), (std::vector<std::u16string>{u"ab", u""}));
    auto changes = ArrayChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, vlsStringArrayType);
    EXPECT_EQ(changes[0].oldStrings, (std::vector<std::u16string>{u"d1", u"d2"}));
    EXPECT_EQ(changes[0].newStrings, (std::vector<std::u16string>{u"ab", u"", u"c"}));

    struct Row {
        const char* name;
        std::vector<char16_t> units;
        std::vector<std::u16string> expected;
    } rows[] = {
        {"trailing units after the last zero are dropped", {u'x', 0, u'y', u'z'}, {u"x"}},
        {"no zero unit reads no string", {u'x', u'y'}, {}},
        {"an odd byte is no unit", {}, {}},
    };
    for (const Row& r : rows) {
        PutArray(o->GetRecord(), kStrings, r.units);
        ULONG n = 99;
        EXPECT_EQ(o->GetStringArray(kStrings, 0, nullptr, &n), S_OK) << r.name;
        EXPECT_EQ(n, r.expected.size()) << r.name;
        EXPECT_EQ(ReadStrings(o.get(), kStrings, 4), r.expected) << r.name;
    }
    // The class view reads the class default the same way.
    auto view = View(arraysClassRecord);
    EXPECT_EQ(ReadStrings(view.get(), kStrings, 4), (std::vector<std::u16string>{u"d1", u"d2"}));
}

TEST_F(ArrayAttributes, CountsRoundDownAndCapacitiesClip) {
    auto o = NewArrays(1);
    // Ten bytes: two whole i32 elements and half of a third.
    const uint8_t ten[10] = {1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB};
    PutBlob(o->GetRecord(), tags::kI32Array, ten, sizeof ten);
    ULONG n = 0;
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 2u);
    LONG big[4] = {-1, -1, -1, -1};
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 4, big, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(0, std::memcmp(big, ten, sizeof ten)) << "the whole byte size lands in the buffer";
    EXPECT_EQ(reinterpret_cast<uint8_t*>(big)[10], 0xFF);
    LONG one = 0;
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 1, &one, &n), S_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(one, 1);

    // An empty array is an empty blob and reads count 0.
    EXPECT_EQ(o->SetF64Array(tags::kF64Array, 0, nullptr), S_OK);
    bool held = false;
    EXPECT_TRUE(BlobBytes(o->GetRecord(), tags::kF64Array, &held).empty());
    EXPECT_TRUE(held);
    n = 9;
    EXPECT_EQ(o->GetF64Array(tags::kF64Array, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 0u);
    double d = 7;
    EXPECT_EQ(o->GetF64Array(tags::kF64Array, 3, &d, &n), S_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(ArrayAttributes, ClassDefaultFallbackAndItsNullCountRule) {
    auto o = NewArrays(1);
    ULONG n = 0;
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 0, nullptr, &n), S_OK);
    EXPECT_EQ(n, kDefaultI32s.size());
    LONG values[8] = {};
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 8, values, &n), S_OK);
    EXPECT_EQ(std::vector<int32_t>(values, values + n), kDefaultI32s);
    // From the class default a null count pointer is refused, from the
    // record it is not.
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 8, values, nullptr), E_POINTER);
    PutArray(o->GetRecord(), tags::kI32Array, std::vector<int32_t>{5});
    values[0] = 0;
    EXPECT_EQ(o->GetI32Array(tags::kI32Array, 8, values, nullptr), S_OK);
    EXPECT_EQ(values[0], 5);
    // Capacity 0 with a null count is refused even for an unknown attribute.
    EXPECT_EQ(o->GetI32Array(tags::kUndefined, 0, nullptr, nullptr), E_POINTER);
}

TEST_F(ArrayAttributes, RefusalsWriteAndRecordNothing) {
    auto plain = NewObject(support::kBaseClass, 1);  // its class record holds no array
    auto o = NewArrays(2);
    LONG one = 1;
    WCHAR text[] = u"t";
    WCHAR* withNull[] = {text, nullptr};
    struct Row {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
        CvlsNeoObject* object;
        vlsAttributeID tag;
    } rows[] = {
        {"absent everywhere (getter)", [&] { ULONG n; return plain->GetI32Array(tags::kI32Array, 0, nullptr, &n); },
         VLS_E_ATTRIBUTE_UNREADABLE, plain.get(), tags::kI32Array},
        {"absent everywhere (setter)", [&] { return plain->SetI32Array(tags::kI32Array, 1, &one); },
         VLS_E_ATTRIBUTE_UNREADABLE, plain.get(), tags::kI32Array},
        {"null values with a count", [&] { return o->SetI32Array(tags::kI32Array, 2, nullptr); }, E_POINTER, o.get(),
         tags::kI32Array},
        {"null string in a string array", [&] { return o->SetStringArray(kStrings, 2, withNull); }, E_POINTER, o.get(),
         kStrings},
        {"null string array with a count", [&] { return o->SetStringArray(kStrings, 1, nullptr); }, E_POINTER,
         o.get(), kStrings},
        {"null GUID values with a count", [&] { return o->SetGuidArray(tags::kGuidArray, 0x10000000u, nullptr); },
         E_POINTER, o.get(), tags::kGuidArray},
        {"count times element size overflows", [&] {
             GUID g{};
             return o->SetGuidArray(tags::kGuidArray, 0x10000000u, &g);
         }, E_INVALIDARG, o.get(), tags::kGuidArray},
        {"overflow of doubles", [&] {
             double d = 0;
             return o->SetF64Array(tags::kF64Array, 0x20000001u, &d);
         }, E_INVALIDARG, o.get(), tags::kF64Array},
        {"no class defines the member", [&] { return o->SetI32Array(tags::kUndefined, 1, &one); },
         VLS_E_ATTRIBUTE_UNREADABLE, o.get(), tags::kUndefined},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.call(), r.expected) << r.name;
        bool held = true;
        BlobBytes(r.object->GetRecord(), r.tag, &held);
        EXPECT_FALSE(held) << r.name;
        EXPECT_TRUE(ArrayChanges().empty()) << r.name;
    }
    // Null checks come before the lock.
    EXPECT_FALSE(g_DBGuard.heldByCaller());
}

TEST_F(ArrayAttributes, FailingChangeRecordPutsTheOldArrayBack) {
    auto o = NewArrays(1);
    std::vector<LONG> first = {1, 2};
    ASSERT_EQ(o->SetI32Array(tags::kI32Array, 2, first.data()), S_OK);
    ArrayChanges();
    storage->Fail("RecordAttributeChange", E_OUTOFMEMORY);
    std::vector<LONG> second = {9};
    EXPECT_EQ(o->SetI32Array(tags::kI32Array, 1, second.data()), E_OUTOFMEMORY);
    WCHAR x[] = u"x";
    WCHAR* strings[] = {x};
    EXPECT_EQ(o->SetStringArray(kStrings, 1, strings), E_OUTOFMEMORY);
    storage->ClearFailures();
    EXPECT_EQ(BlobBytes(o->GetRecord(), tags::kI32Array), Bytes(first));
    EXPECT_EQ(ReadStrings(o.get(), kStrings, 4), (std::vector<std::u16string>{u"d1", u"d2"}));
    EXPECT_TRUE(ArrayChanges().empty());
}

// A record that refuses the write (its database closed, so it is detached)
// keeps its contents and nothing is recorded.
TEST_F(ArrayAttributes, RefusedWriteRecordsNothing) {
    auto o = NewArrays(1);
    ULONG n = 0;
    ASSERT_EQ(o->GetI32Array(tags::kI32Array, 0, nullptr, &n), S_OK);  // the class view is cached now
    {
        DBGuardLock lock;
        db()->close(0);
    }
    std::vector<LONG> values = {1};
    EXPECT_EQ(o->SetI32Array(tags::kI32Array, 1, values.data()), VLS_E_ATTRIBUTE_UNREADABLE);
    bool held = true;
    BlobBytes(o->GetRecord(), tags::kI32Array, &held);
    EXPECT_FALSE(held);
    EXPECT_TRUE(ArrayChanges().empty());
}

}  // namespace
}  // namespace objtest
