// The save stream of stored objects and class views, item by item.
#include "ArraysRefsTestSupport.h"
#include "neo/NeoKitTest.h"
#include "support/MemoryStreams.h"

namespace objtest {
namespace {

using support::Item;
using support::ItemKind;
using support::ItemStream;

// TestSave (104, under the root): members in an order the save must sort.
namespace savetags {
// Declared first but saved last: array members share the top word 0xE2C0 and are sorted by the
// lower one, so the order is 0059, 205A, 405B, 605C, 8054, A05D, C050.
inline constexpr vlsAttributeID kRefs = 0xE2C0C050;
inline constexpr vlsAttributeID kI32 = 0x5AC00051;
inline constexpr vlsAttributeID kRef = 0x20C00052;
inline constexpr vlsAttributeID kText = 0xB8C00053;
inline constexpr vlsAttributeID kTexts = 0xE2C08054;
inline constexpr vlsAttributeID kTransient = 0x58C00055;  // storage word 0
inline constexpr vlsAttributeID kHidden = 0x5AC00056;     // kind word 1
inline constexpr vlsAttributeID kF64 = 0x68C00057;
inline constexpr vlsAttributeID kGuid = 0xE0C00058;
inline constexpr vlsAttributeID kBlob = 0xE2C00059;
inline constexpr vlsAttributeID kI32s = 0xE2C0205A;
inline constexpr vlsAttributeID kU32s = 0xE2C0405B;
inline constexpr vlsAttributeID kF64s = 0xE2C0605C;
inline constexpr vlsAttributeID kGuids = 0xE2C0A05D;
}  // namespace savetags

constexpr NeoClassID kSaveClass = 104;
constexpr NeoClassID kEmptyClass = 105;
const GUID kSaveClassGuid = {0x6B1C0104, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x05}};
const GUID kEmptyClassGuid = {0x6B1C0105, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x06}};

// Eight digits, padded with zeros and in upper case, so 0 becomes 00000000.
std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Keeps a missing string apart from an empty one: the first reads (null), the second gives no
// characters.
std::string Text(const std::optional<std::u16string>& s) {
    if (!s) return "(null)";
    return Narrow(s->c_str());
}

// An item as one line of text.
std::string Render(const Item& i) {
    // Kinds with short values show the value itself, while blobs and the U32, F64 and GUID arrays
    // show just their size. A wrong element in one of those would therefore not be noticed by
    // tests that compare rendered lines.
    switch (i.kind) {
        case ItemKind::AttributeType: return "Type " + std::to_string(i.u32);
        case ItemKind::AttributeID: return "Id " + Hex(i.u32);
        case ItemKind::I32: return "I32 " + std::to_string(i.i32);
        case ItemKind::U32: return "U32 " + std::to_string(i.u32);
        // std::to_string prints six decimals, so 1.5 becomes 1.500000.
        case ItemKind::F64: return "F64 " + std::to_string(i.f64);
        case ItemKind::Guid: return "Guid " + GuidText(i.guid);
        case ItemKind::String: return "String " + Text(i.str);
        case ItemKind::Blob: return "Blob " + std::to_string(i.bytes.size());
        case ItemKind::Reference: return "Reference " + GuidText(i.ref.id);
        case ItemKind::I32Array: {
            std::string s = "I32s";
            for (LONG v : i.i32s) s += " " + std::to_string(v);
            return s;
        }
        case ItemKind::U32Array: return "U32s " + std::to_string(i.u32s.size());
        case ItemKind::F64Array: return "F64s " + std::to_string(i.f64s.size());
        case ItemKind::GuidArray: return "Guids " + std::to_string(i.guids.size());
        case ItemKind::StringArray: {
            std::string s = "Strings " + std::to_string(i.strs.size());
            // A space precedes the text even when it is empty, so the strings a and empty give
            // "Strings 2 a " with a trailing space.
            for (const auto& t : i.strs) s += " " + Text(t);
            return s;
        }
        // Shows the number the stream noted for the array and not the GUIDs in it.
        case ItemKind::ReferenceArray: return "References " + Hex(i.u32);
    }
    return "?";
}

std::vector<std::string> Render(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(Render(i));
    return out;
}

// Members are declared by internal tag but saved under their external ID, so expected lines have
// to be converted first.
std::string Ext(vlsAttributeID tag) { return "Id " + Hex(vlsAttributeIDInternalToExternal(tag)); }

// Saves records of two test classes into an ItemStream, which keeps what is written as a list of
// items. The items are rendered to text lines and compared with a full expected list, so a
// missing, extra or misplaced item fails the test.
class SaveStream : public ArraysTest {
protected:
    // The last two are assigned inside a single test but live in the fixture, so the metaclasses
    // outlast the records that the test makes from them.
    CNeoMetaSwizzler saveMeta, emptyMeta, longMeta, wideMeta;
    TNeoSwizzler<CNeoPersist> saveClassRecord, emptyClassRecord;

    void SetUp() override {
        using namespace savetags;
        // The last two numbers of a member are its storage word and its kind word. Transient has
        // storage 0 and Hidden has kind 1; the other twelve have 1 and 0.
        saveMeta.assign(new CNeoMetaClassBase(
            kSaveClass, support::kConfiguredClass, "TestSave",
            MembersOf({{kRefs, 0xE2C0, "Refs", 1, 0},        {kI32, 0x5AC0, "I32", 1, 0},
                       {kRef, 0x20C0, "Ref", 1, 0},          {kText, 0xB8C0, "Text", 1, 0},
                       {kTexts, 0xE2C0, "Texts", 1, 0},      {kTransient, 0x58C0, "Transient", 0, 0},
                       {kHidden, 0x5AC0, "Hidden", 1, 1},    {kF64, 0x68C0, "F64", 1, 0},
                       {kGuid, 0xE0C0, "Guid", 1, 0},        {kBlob, 0xE2C0, "Blob", 1, 0},
                       {kI32s, 0xE2C0, "I32s", 1, 0},        {kU32s, 0xE2C0, "U32s", 1, 0},
                       {kF64s, 0xE2C0, "F64s", 1, 0},        {kGuids, 0xE2C0, "Guids", 1, 0}})));
        // Its own members are just the three GUIDs, with storage word 0, so an object of this
        // class has no value to save.
        emptyMeta.assign(new CNeoMetaClassBase(kEmptyClass, kNeoRootSuper, "TestEmpty",
                                               MembersOf({{kOwnGuidTag, 0xE0C1, "Identifier", 0, 0},
                                                          {kClassGuidTag, 0xE0C1, "ClassIdentifier", 0, 0},
                                                          {kBaseGuidTag, 0xE0C1, "Base", 0, 0}})));
        // Both metaclasses exist before the base fixture sets up, and the class records that
        // belong to them are made after it.
        ArraysTest::SetUp();
        saveClassRecord = MakeClassRecord(kSaveClass, kSaveClassGuid, support::kConfiguredClassGuid);
        emptyClassRecord = MakeClassRecord(kEmptyClass, kEmptyClassGuid, GUID_NULL);
    }
    void TearDown() override {
        {
            // The class records are let go under the lock and before the base fixture tears down.
            DBGuardLock lock;
            saveClassRecord.assign(nullptr);
            emptyClassRecord.assign(nullptr);
        }
        // A test that ends before its armed throw goes off would otherwise leave it to hit the
        // next test.
        neokit_test::DisarmThrows();
        ArraysTest::TearDown();
    }

    // Fills every saved member of a TestSave record.
    void Fill(CNeoPersist* r, CNeoPersist* referenced) {
        using namespace savetags;
        // The ASSERTs below return from this function only; the calling test runs on and then
        // fails on its comparison.
        DBGuardLock lock;
        const LONG i = -5;
        const ULONG u = 6;
        const double f = 1.5;
        const GUID g = support::TestGuid(40);
        // The second argument repeats the top byte of the tag: 0x5AC00051 goes with 0x5A,
        // 0xB8C00053 with 0xB8.
        ASSERT_TRUE(r->setValue(kI32, 0x5A, &i));
        // Given a value on purpose: an object's save must leave it out, while a class record's
        // save includes it.
        ASSERT_TRUE(r->setValue(kTransient, 0x58, &u));
        // Has a value as well, yet neither kind of save may mention it.
        ASSERT_TRUE(r->setValue(kHidden, 0x5A, &i));
        ASSERT_TRUE(r->setValue(kF64, 0x68, &f));
        ASSERT_TRUE(r->setValue(kGuid, 0xE0, &g));
        ENeoBlob text;
        // Two characters and the terminator at 2 bytes each make 6 bytes.
        text.setBlob(u"hi", 6);
        ASSERT_TRUE(r->setValue(kText, 0xB8, &text));
        ASSERT_TRUE(r->adopt(kRef, referenced));
        // A class record already has its base GUID, and overwriting it would change the base the
        // class save is expected to report. The class GUID below is treated the same way.
        if (!r->holds(kBaseGuidTag)) {
            ASSERT_TRUE(r->setValue(kBaseGuidTag, 0xE0, &GUID_NULL));
        }
        if (!r->holds(kClassGuidTag)) {
            ASSERT_TRUE(r->setValue(kClassGuidTag, 0xE0, &kSaveClassGuid));
        }
        PutArray(r, kRefs, std::vector<int32_t>{referenced->getID()});
        // Strings lie end to end, each closed by a zero: a and 0 form the first, the second 0
        // alone is an empty one, so two strings are saved.
        PutArray(r, kTexts, std::vector<char16_t>{u'a', 0, 0});
        PutArray(r, kBlob, std::vector<uint8_t>{1, 2, 3});
        PutArray(r, kI32s, std::vector<int32_t>{3, -4});
        // An array that is held but empty is still saved, with length 0.
        PutArray(r, kU32s, std::vector<uint32_t>{});
        PutArray(r, kF64s, std::vector<double>{2.0});
        PutArray(r, kGuids, std::vector<GUID>{g, g});
    }

    // The value items of a filled record, in tag order, with `identity` the
    // three GUID members' values.
    std::vector<std::string> FilledValues(const GUID& own, const GUID& cls, const GUID& base) {
        using namespace savetags;
        // Three lines per member: external ID, type and value. The order follows the internal
        // tags, from 0x20C00052 up to 0xE2C0C050, with the three GUID members between Guid and
        // Blob. The reference line expects object 2, so callers must use that object as the
        // target.
        return {Ext(kRef),         "Type 5",  "Reference " + GuidText(support::TestGuid(2)),
                Ext(kI32),         "Type 1",  "I32 -5",
                Ext(kF64),         "Type 3",  "F64 1.500000",
                Ext(kText),        "Type 4",  "String hi",
                Ext(kGuid),        "Type 6",  "Guid " + GuidText(support::TestGuid(40)),
                Ext(kOwnGuidTag),  "Type 6",  "Guid " + GuidText(own),
                Ext(kClassGuidTag), "Type 6", "Guid " + GuidText(cls),
                Ext(kBaseGuidTag), "Type 6",  "Guid " + GuidText(base),
                Ext(kBlob),        "Type 7",  "Blob 3",
                Ext(kI32s),        "Type 8",  "I32s 3 -4",
                Ext(kU32s),        "Type 9",  "U32s 0",
                Ext(kF64s),        "Type 10", "F64s 1",
                Ext(kTexts),       "Type 11", "Strings 2 a ",
                Ext(kGuids),       "Type 13", "Guids 2",
                Ext(kRefs),        "Type 12", "References FFFFFFFF"};
    }

    Ref<CvlsNeoObject> NewSaveObject(uint32_t n) { return Wrap(NewRecord(kSaveClass, n, &kSaveClassGuid)); }

    // Saves into the given stream, or into a fresh one if none is passed. A test passes its own
    // stream when it has to prepare it first, for example to make it fail.
    static std::vector<std::string> Saved(IvlsPersistStream* p, HRESULT* hr, ItemStream* stream = nullptr) {
        Ref<ItemStream> own;
        if (!stream) {
            *own.out() = new ItemStream;
            stream = own.get();
        }
        *hr = p->Save(stream);
        // The items are returned even if the save failed, so a test can see how far it came.
        return Render(stream->items);
    }
};

TEST_F(SaveStream, ObjectItemsInTagOrder) {
    // The number 2 matters, because FilledValues expects the reference to show that object's GUID.
    auto target = NewArrays(2);
    auto o = NewSaveObject(1);
    Fill(o->GetRecord(), target->GetRecord());
    vlscore_test::RecordPoints(true);
    // Forgets points passed while the record was filled, so the count below belongs to the save.
    vlscore_test::ClearPointsSeen();
    HRESULT hr = E_FAIL;
    auto items = Saved(o.get(), &hr);
    const auto points = vlscore_test::PointsSeen();
    vlscore_test::RecordPoints(false);
    EXPECT_EQ(hr, S_OK);
    // The header holds the version, own GUID, class GUID, record id and number of values. The 15
    // values are the fourteen members without Transient and Hidden, plus the three GUID members.
    std::vector<std::string> expected = {"U32 1", "Guid " + GuidText(support::TestGuid(1)),
                                         "Guid " + GuidText(kSaveClassGuid), "I32 " + std::to_string(o->GetRecord()->getID()),
                                         "U32 15"};
    for (auto& s : FilledValues(support::TestGuid(1), kSaveClassGuid, GUID_NULL)) expected.push_back(s);
    EXPECT_EQ(items, expected);
    // The hook point is passed once for each saved value, so its count must match the number in
    // the header.
    EXPECT_EQ(std::count(points.begin(), points.end(), "TestHook\"./source/Servers/In/Neo/vlsObject\"2117"), 15);
    EXPECT_EQ(o->Save(nullptr), E_POINTER);
    EXPECT_EQ(o->Load(nullptr), E_NOTIMPL);
}

TEST_F(SaveStream, ClassItemsDefineOwnAttributesAndSaveAll) {
    auto target = NewArrays(2);
    // The class record itself gets the values here; a class is saved with its own values after its
    // attribute definitions.
    Fill(saveClassRecord.get(), target->GetRecord());
    auto view = View(saveClassRecord);
    vlscore_test::RecordPoints(true);
    vlscore_test::ClearPointsSeen();
    HRESULT hr = E_FAIL;
    auto items = Saved(view.get(), &hr);
    const auto points = vlscore_test::PointsSeen();
    vlscore_test::RecordPoints(false);
    EXPECT_EQ(hr, S_OK);
    using namespace savetags;
    // A class header also carries the name and the base GUID. It ends with 13 definitions: the
    // fourteen members without Hidden, and without the three GUID members.
    std::vector<std::string> expected = {"U32 1", "Guid " + GuidText(kSaveClassGuid), "String TestSave",
                                         "Guid " + GuidText(support::kConfiguredClassGuid),
                                         "I32 " + std::to_string(saveClassRecord->getID()), "U32 13"};
    // Definitions in the metaclass's order (not sorted), under U32 items.
    const std::vector<std::tuple<vlsAttributeID, const char*, int, int>> defs = {
        {kRefs, "Refs", 12, 0}, {kI32, "I32", 1, 0},    {kRef, "Ref", 5, 0},       {kText, "Text", 4, 0},
        {kTexts, "Texts", 11, 0}, {kTransient, "Transient", 2, 1}, {kF64, "F64", 3, 0}, {kGuid, "Guid", 6, 0},
        {kBlob, "Blob", 7, 0},  {kI32s, "I32s", 8, 0},  {kU32s, "U32s", 9, 0},     {kF64s, "F64s", 10, 0},
        {kGuids, "Guids", 13, 0}};
    for (auto& [tag, name, type, storageKind] : defs) {
        // In a definition the external ID is a plain U32 item and so appears in decimal, unlike
        // the IDs in front of values.
        expected.push_back("U32 " + std::to_string(vlsAttributeIDInternalToExternal(tag)));
        expected.push_back(std::string("String ") + name);
        expected.push_back("I32 " + std::to_string(type));
        // The number runs opposite to the storage word of the member: Transient, declared with 0,
        // gives 1 and the others give 0.
        expected.push_back("I32 " + std::to_string(storageKind));
    }
    // Values of every listed member, the transient one included.
    expected.push_back("U32 16");
    // For a class record the own GUID and the class GUID are the same, and the base is the
    // configured class. Together with Transient the 15 values become 16.
    auto values = FilledValues(kSaveClassGuid, kSaveClassGuid, support::kConfiguredClassGuid);
    // 0x58C00055 sorts between 0x20C00052 and 0x5AC00051.
    const std::vector<std::string> transient = {Ext(kTransient), "Type 2", "U32 6"};
    // A member takes three lines, so offset 3 is right behind Ref, the first one.
    values.insert(values.begin() + 3, transient.begin(), transient.end());
    for (auto& s : values) expected.push_back(s);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(std::count(points.begin(), points.end(), "TestHook\"./source/Servers/In/Neo/vlsClass\"1314"), 16);
    EXPECT_EQ(view->Load(nullptr), E_NOTIMPL);
}

TEST_F(SaveStream, ValueFormsOfReferencesStringsAndArrays) {
    using namespace savetags;
    auto o = NewSaveObject(1);
    // Saves a single member without header or ID and adds the result code as the last line, so one
    // comparison covers both the items and the answer.
    auto value = [&](vlsAttributeID tag) {
        Ref<ItemStream> s;
        *s.out() = new ItemStream;
        CNeoMember* m = nullptr;
        {
            DBGuardLock lock;
            m = o->GetRecord()->getMetaClass()->getMember(tag);
        }
        const HRESULT hr = SaveMemberValueBlobType(o->GetRecord(), m, s.get());
        auto out = Render(s->items);
        out.push_back(hr == S_OK ? "S_OK" : Hex(static_cast<uint32_t>(hr)));
        return out;
    };
    {
        DBGuardLock lock;
        // A reference to an id that no record has. It is saved as a GUID of all F digits with
        // S_OK, while a reference that is not set, further down, is saved as zeros.
        CNeoIDSwizzler dangling(987654);
        ASSERT_TRUE(o->GetRecord()->setValue(kRef, 0x20, &dangling));
        // An empty blob is saved as an empty string, not as a missing one.
        ENeoBlob empty;
        ASSERT_TRUE(o->GetRecord()->setValue(kText, 0xB8, &empty));
    }
    PutArray(o->GetRecord(), kRefs, std::vector<int32_t>{});
    PutArray(o->GetRecord(), kTexts, std::vector<char16_t>{});
    EXPECT_EQ(value(kRef), (std::vector<std::string>{"Type 5", "Reference FFFFFFFF-FFFF-FFFF-FFFF", "S_OK"}));
    EXPECT_EQ(value(kText), (std::vector<std::string>{"Type 4", "String ", "S_OK"}));
    // An empty array gives 00000000, where the filled array of the other tests gives FFFFFFFF.
    EXPECT_EQ(value(kRefs), (std::vector<std::string>{"Type 12", "References 00000000", "S_OK"}));
    EXPECT_EQ(value(kTexts), (std::vector<std::string>{"Type 11", "Strings 0", "S_OK"}));
    {
        DBGuardLock lock;
        ASSERT_TRUE(o->GetRecord()->orphan(kRef));
    }
    EXPECT_EQ(value(kRef), (std::vector<std::string>{"Type 5", "Reference 00000000-0000-0000-0000", "S_OK"}));
    // A member the record does not hold, and whose class record has none.
    EXPECT_EQ(value(kF64), (std::vector<std::string>{"Type 3", "80004005"}));
    // A referenced record without an own GUID.
    TNeoSwizzler<CNeoPersist> bare;
    {
        DBGuardLock lock;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(bare, kSaveClass, db()));
        // The record is stored but gets no GUID of its own, so the reference resolves and the save
        // fails one step later.
        db()->addObject(bare.get());
        ASSERT_TRUE(o->GetRecord()->adopt(kRef, bare.get()));
    }
    // The type is written before the value is worked out, so it remains in the stream when the
    // value fails. 80004005 is E_FAIL.
    EXPECT_EQ(value(kRef), (std::vector<std::string>{"Type 5", "80004005"}));
}

TEST_F(SaveStream, FailuresStopTheStreamWhereTheyHappen) {
    auto target = NewArrays(2);
    auto o = NewSaveObject(1);
    Fill(o->GetRecord(), target->GetRecord());
    HRESULT hr = E_FAIL;
    // A complete save serves as the yardstick for the failing ones, which must write the same
    // items up to their point of failure.
    const auto all = Saved(o.get(), &hr);
    ASSERT_EQ(hr, S_OK);
    const HRESULT code = VLS_HR(0x80001234u);
    // Fails at each position in turn: with k = 0 nothing is written, with k = 1 just the version.
    // The save must stop at once and return the stream's own code unchanged.
    for (size_t k = 0; k < all.size(); ++k) {
        Ref<ItemStream> s;
        *s.out() = new ItemStream;
        s->FailFrom(k, code);
        auto items = Saved(o.get(), &hr, s.get());
        EXPECT_EQ(hr, code) << k;
        EXPECT_EQ(items, std::vector<std::string>(all.begin(), all.begin() + k)) << k;
    }
    // No class GUID: E_FAIL after the version.
    auto anonymous = Wrap(NewRecord(kSaveClass, 3, &GUID_NULL));
    // The version goes out before the class GUID is looked up, so it is the one item left behind.
    EXPECT_EQ(Saved(anonymous.get(), &hr), std::vector<std::string>{"U32 1"});
    EXPECT_EQ(hr, E_FAIL);
    // Array kind 7 and kit id arrays have no writer: the member's ID stays,
    // nothing of its value is written.
    TNeoSwizzler<CNeoPersist> odd = NewRecord(kOddClass, 4, &kOddClassGuid);
    {
        DBGuardLock lock;
        const LONG v = 1;
        // Gives the record a member that can be saved, so the items before the failing one are
        // shown to stay in the stream.
        ASSERT_TRUE(odd->setValue(tags::kI32, 0x5A, &v));
    }
    PutArray(odd.get(), arraytags::kKind7, std::vector<int32_t>{1});
    auto oddObject = Wrap(odd);
    auto items = Saved(oddObject.get(), &hr);
    EXPECT_EQ(hr, E_FAIL);
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items.back(), Ext(arraytags::kKind7));
    for (vlsAttributeID tag : {arraytags::kKind7, arraytags::kIDArray}) {
        Ref<ItemStream> s;
        *s.out() = new ItemStream;
        CNeoMember* m = nullptr;
        {
            DBGuardLock lock;
            m = odd->getMetaClass()->getMember(tag);
        }
        EXPECT_EQ(SaveMemberValueBlobType(odd.get(), m, s.get()), E_FAIL);
        // Not even a type item is written, whereas a member of a known type whose value is missing
        // leaves its type behind.
        EXPECT_TRUE(s->items.empty());
    }
}

TEST_F(SaveStream, NothingToSaveWritesTheHeaderAndZero) {
    auto o = Wrap(NewRecord(kEmptyClass, 1, &kEmptyClassGuid));
    HRESULT hr = E_FAIL;
    // With no values the stream ends after the count, and the save still succeeds.
    EXPECT_EQ(Saved(o.get(), &hr),
              (std::vector<std::string>{"U32 1", "Guid " + GuidText(support::TestGuid(1)), "Guid " + GuidText(kEmptyClassGuid),
                                        "I32 " + std::to_string(o->GetRecord()->getID()), "U32 0"}));
    EXPECT_EQ(hr, S_OK);
    // A class record without its base GUID: E_FAIL after the version.
    {
        DBGuardLock lock;
        // Declared after the lock and before the view, so at the end of the block the view goes
        // first, then the record, and the lock last.
        TNeoSwizzler<CNeoPersist> r;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(r, kEmptyClass, db()));
        db()->addObject(r.get());
        // Only the own GUID is set. The base GUID stays missing, and that is what stops the save.
        ASSERT_TRUE(r->setValue(kOwnGuidTag, 0xE0, &kEmptyClassGuid));
        auto view = View(r);
        EXPECT_EQ(Saved(view.get(), &hr), std::vector<std::string>{"U32 1"});
        EXPECT_EQ(hr, E_FAIL);
    }
}

// A kit error thrown while a member is read: one trace line, one log entry,
// the database code; names too long for the message are cut.
TEST_F(SaveStream, UnreadableMemberIsReportedOnce) {
    const std::string longName(300, 'q');
    longMeta.assign(new CNeoMetaClassBase(106, support::kConfiguredClass, std::string(300, 'K').c_str(),
                                          MembersOf({{0x5AC00060, 0x5AC0, longName.c_str(), 1, 0}})));
    TNeoSwizzler<CNeoPersist> r;
    {
        DBGuardLock lock;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(r, 106, db()));
        db()->addObject(r.get());
    }
    struct Row {
        const char* name;
        CNeoPersist* record;
        vlsAttributeID tag;
        // The message is cut at 255 characters. The text before the name takes 42 of them, so 213
        // of the 300 q characters remain and the class name is not reached.
        std::string text;
    } rows[] = {
        {"short names", nullptr, savetags::kI32,
         "*** Cannot read bad data for data member 'I32' of object 'TestSave' ***"},
        {"long names", r.get(), 0x5AC00060,
         ("*** Cannot read bad data for data member '" + longName).substr(0, 255)},
    };
    auto o = NewSaveObject(1);
    // The first row's record belongs to an object created after the table, so it is filled in
    // here.
    rows[0].record = o->GetRecord();
    for (const Row& row : rows) {
        CNeoMember* m = nullptr;
        {
            DBGuardLock lock;
            m = row.record->getMetaClass()->getMember(row.tag);
        }
        vlscore_test::ClearRtLog();
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetTraceMask(0x2);
        vlscore_test::TakeTraceLines();
        // Armed last, after the member lookup, so that the throw hits the read made by the save.
        neokit_test::ArmThrow(neokit_test::ThrowOp::kMemberRead, 1);
        Ref<ItemStream> s;
        *s.out() = new ItemStream;
        // The kit's exception must not leave the function; it comes back as the database error
        // code.
        EXPECT_EQ(SaveMemberValueBlobType(row.record, m, s.get()), VLS_E_DATABASE) << row.name;
        auto lines = vlscore_test::TakeTraceLines();
        vlscore_test::SetTraceMask(0);
        vlscore_test::CaptureTrace(false);
        auto log = vlscore_test::TakeRtLog();
        EXPECT_EQ(lines, std::vector<std::string>{" " + row.text}) << row.name;
        // Stops here if the log is empty, since the lines below read its first entry.
        ASSERT_EQ(log.size(), 1u) << row.name;
        EXPECT_EQ(static_cast<uint32_t>(log[0].code), 0x8004030Fu);
        EXPECT_EQ(log[0].text, row.text);
        EXPECT_EQ(log[0].where, "::SaveMemberValue");
    }
    // The class save's definition cuts a 256-character name at 255.
    const std::string name256(256, 'w');
    wideMeta.assign(new CNeoMetaClassBase(107, support::kConfiguredClass, "TestWide",
                                          MembersOf({{0x5AC00061, 0x5AC0, name256.c_str(), 1, 0}})));
    const GUID wideGuid = support::TestGuid(107);
    auto wideRecord = MakeClassRecord(107, wideGuid, support::kConfiguredClassGuid);
    {
        DBGuardLock lock;
        const LONG v = 1;
        ASSERT_TRUE(wideRecord->setValue(0x5AC00061, 0x5A, &v));
    }
    auto view = View(wideRecord);
    Ref<ItemStream> s;
    *s.out() = new ItemStream;
    // Called on its own, so the stream holds no header: one count and four items for the single
    // definition, five in total. The name is the third item, after the count and the ID.
    EXPECT_EQ(view->SaveAttributeDefinitions(s.get()), S_OK);
    ASSERT_EQ(s->items.size(), 5u);
    EXPECT_EQ(Render(s->items[2]), "String " + std::string(255, 'w'));
    // The view is released before the record it shows, and the records are then let go under the
    // lock while their metaclasses still exist in the fixture.
    view.reset();
    DBGuardLock lock;
    wideRecord.assign(nullptr);
    r.assign(nullptr);
}

}  // namespace
}  // namespace objtest
