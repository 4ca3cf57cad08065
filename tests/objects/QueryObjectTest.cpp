// The query object: its term records, the kit key each term becomes, the
// record base the text form reads, and matching as the kit evaluates the
// selection.
#include <cstring>

#include "ObjectTestSupport.h"
#include "support/ValueSamples.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoQuery.h"

namespace objtest {
namespace {

// Builds queries and checks the two forms each term takes: a record in the public terms array and
// a key inside the complex key that the kit's selection shares. An add has to keep both in step,
// and a refused add must change neither. The early tests inspect these forms directly, while
// QueryMatching hands the selection to a database iterator and compares the records it finds. Kit
// keys and database records are touched under DBGuardLock. The defaults here give a deep AND query
// on the base class.
Ref<CvlsNeoQuery> NewQuery(NeoClassID cls = support::kBaseClass, bool deep = true, vlsQueryOperator op = vlsQueryAnd) {
    return Ref<CvlsNeoQuery>(new CvlsNeoQuery(cls, deep, op));
}

// Copies the raw memory of a value, so expected and actual keys are compared byte for byte in the
// machine's own layout. A size of zero gives an empty vector.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Gives the bytes a string key should hold. Three characters with the closing zero make four
// units, or 8 bytes. Empty text gives no bytes at all, not even the zero, because the key of an
// empty string term has no value.
std::vector<uint8_t> Units(const char16_t* text, bool withZero) {
    const size_t n = std::char_traits<char16_t>::length(text);
    if (n == 0) return {};
    return Bytes(text, (n + (withZero ? 1 : 0)) * 2);
}

// One add operation with what it must produce: type and caseSensitive are checked against the term
// record, the key fields against the kit key.
struct TermRow {
    const char* name;
    std::function<HRESULT(CvlsNeoQuery&)> add;
    uint32_t type;
    bool caseSensitive;
    uint32_t keyClass;
    // Set for numbers and GUIDs too; only the case-insensitive string row expects it clear.
    bool keyCaseBit;
    std::vector<uint8_t> keyValue;
};

const GUID kSomeGuid = {0xABCDEF01, 0x2345, 0x6789, {9, 8, 7, 6, 5, 4, 3, 2}};

TEST(QueryObject, OneRowPerTermOperation) {
    // These values must equal the literals in the lambdas below, since the expected key bytes are
    // copied from them.
    const LONG i32 = -42;
    const ULONG u32 = 0xC0FFEE;
    const double f64 = 6.25;
    // Both kinds of string term expect the same key class and the same unfolded bytes. The case
    // rule lives only in the flag, so the key value must not be converted to one case.
    const std::vector<TermRow> rows = {
        {"i32", [](CvlsNeoQuery& q) { return q.AddI32Term(tags::kI32, -42); }, vlsI32Type, true, 0x825A0000, true,
         Bytes(&i32, 4)},
        {"u32", [](CvlsNeoQuery& q) { return q.AddU32Term(tags::kU32, 0xC0FFEE); }, vlsU32Type, true, 0x82580000,
         true, Bytes(&u32, 4)},
        {"f64", [](CvlsNeoQuery& q) { return q.AddF64Term(tags::kF64, 6.25); }, vlsF64Type, true, 0x82680000, true,
         Bytes(&f64, 8)},
        {"string", [](CvlsNeoQuery& q) { return q.AddStringTerm(tags::kString, u"Ab\u00e9"); }, vlsStringType, true,
         0x82B80000, true, Units(u"Ab\u00e9", true)},
        {"case-insensitive string",
         [](CvlsNeoQuery& q) { return q.AddCaseInsensitiveStringTerm(tags::kString, u"Ab\u00e9"); }, vlsStringType,
         false, 0x82B80000, false, Units(u"Ab\u00e9", true)},
        {"empty string", [](CvlsNeoQuery& q) { return q.AddStringTerm(tags::kString, u""); }, vlsStringType, true,
         0x82B80000, true, {}},
        {"guid", [](CvlsNeoQuery& q) { return q.AddGuidTerm(tags::kGuid, kSomeGuid); }, vlsGuidType, true, 0x82E00000,
         true, Bytes(&kSomeGuid, 16)},
    };
    for (const TermRow& r : rows) {
        SCOPED_TRACE(r.name);
        // A new query for each row keeps the term at index 0 in both the array and the complex
        // key.
        auto q = NewQuery();
        ASSERT_EQ(r.add(*q), S_OK);
        ASSERT_EQ(q->termCount, 1u);
        const _vlsQueryTerm& t = q->terms[0];
        EXPECT_EQ(t.type, r.type);
        EXPECT_EQ(IsCaseSensitive(t), r.caseSensitive);
        DBGuardLock lock;
        // The add must have put exactly one key into the complex key, matching the single term
        // record.
        ASSERT_EQ(q->GetComplexKey()->getTermCount(), 1u);
        CNeoKeyBase* key = q->GetComplexKey()->getTerm(0);
        EXPECT_EQ(key->getKeyClass(), r.keyClass);
        // The key's tag ties it to the attribute that the term record names.
        EXPECT_EQ(key->getTag(), t.id);
        EXPECT_EQ((key->fFlags & kNeoKeyCaseSensitive) != 0, r.keyCaseBit);
        EXPECT_EQ(Bytes(key->valueData(), key->valueSize()), r.keyValue);
        if (t.type == vlsStringType) {
            // The term's own copy, not the caller's text.
            ASSERT_NE(t.value.str, nullptr);
            // The name is compared as std::string because comparing two char pointers would
            // compare addresses. The case-insensitive term also keeps its text as given, capital A
            // included.
            EXPECT_EQ(std::u16string(t.value.str), r.name == std::string("empty string") ? u"" : u"Ab\u00e9");
        }
    }
}

TEST(QueryObject, OperatorChoosesTheComplexKey) {
    // Of these operators only 0 gets the first key class. 1 and 5 share the other, and op still
    // reports the raw number, so 5 is not turned into 1.
    const struct {
        int32_t op;
        uint32_t keyClass;
    } rows[] = {{0, 0x8200216E}, {1, 0x82002F72}, {5, 0x82002F72}};
    for (const auto& r : rows) {
        auto q = NewQuery(support::kBaseClass, false, static_cast<vlsQueryOperator>(r.op));
        DBGuardLock lock;
        ASSERT_NE(q->GetComplexKey(), nullptr);
        EXPECT_EQ(q->GetComplexKey()->getKeyClass(), r.keyClass) << r.op;
        EXPECT_EQ(q->GetComplexKey()->getTag(), 0x00C00000u);
        // The same object is required, not an equal one: terms added to the complex key later have
        // to take effect in the selection.
        EXPECT_EQ(q->GetSelection().fKey.get(), q->GetComplexKey()) << "the selection shares the key";
        EXPECT_EQ(q->GetSelection().getClassID(), support::kBaseClass);
        EXPECT_FALSE(q->GetSelection().getDeep());
        EXPECT_EQ(q->op, r.op);
        EXPECT_EQ(q->classID, support::kBaseClass);
        EXPECT_EQ(q->includeSubclasses, 0);
        // A new query has no term array; the pointer stays null until a term is added.
        EXPECT_EQ(q->termCount, 0u);
        EXPECT_EQ(q->terms, nullptr);
    }
}

TEST(QueryObject, RefusedTermsLeaveNothing) {
    auto q = NewQuery();
    ASSERT_EQ(q->AddI32Term(tags::kI32, 1), S_OK);
    // Remembers where the array lies, so a refused add that replaced it would be noticed even with
    // the count unchanged.
    const _vlsQueryTerm* first = q->terms;
    // Null text gives E_POINTER, while an attribute that cannot take the term's type gives E_FAIL.
    const struct {
        const char* name;
        std::function<HRESULT()> add;
        HRESULT expected;
    } rows[] = {
        {"null text", [&] { return q->AddStringTerm(tags::kString, nullptr); }, E_POINTER},
        {"null case-insensitive text", [&] { return q->AddCaseInsensitiveStringTerm(tags::kString, nullptr); },
         E_POINTER},
        {"reference tag: the kit has no key", [&] { return q->AddI32Term(tags::kReference, 1); }, E_FAIL},
        {"i32 on a string member", [&] { return q->AddI32Term(tags::kString, 1); }, E_FAIL},
        {"string on an i32 member", [&] { return q->AddStringTerm(tags::kI32, u"x"); }, E_FAIL},
        {"guid on a blob member", [&] { return q->AddGuidTerm(tags::kBlob, kSomeGuid); }, E_FAIL},
    };
    // The rows run against one query, so anything a refused add left behind would also upset the
    // rows after it.
    for (const auto& r : rows) {
        EXPECT_EQ(r.add(), r.expected) << r.name;
        EXPECT_EQ(q->termCount, 1u) << r.name;
        EXPECT_EQ(q->terms, first) << r.name;
        // Taken after the add, so the operation under test runs without the test holding the lock.
        DBGuardLock lock;
        EXPECT_EQ(q->GetComplexKey()->getTermCount(), 1u) << r.name;
    }
}

// Mixes a number with two string terms on the same attribute, so that neither order nor case marks
// can be confused.
TEST(QueryObject, RecordBaseListsTermsInOrder) {
    auto q = NewQuery(support::kBaseClass, true, vlsQueryOr);
    ASSERT_EQ(q->AddU32Term(tags::kU32, 3), S_OK);
    ASSERT_EQ(q->AddCaseInsensitiveStringTerm(tags::kString, u"abc"), S_OK);
    ASSERT_EQ(q->AddStringTerm(tags::kString, u"Def"), S_OK);
    ASSERT_EQ(q->termCount, 3u);
    EXPECT_EQ(q->terms[0].type, static_cast<uint32_t>(vlsU32Type));
    EXPECT_EQ(q->terms[1].caseInsensitive, 1);
    EXPECT_EQ(q->terms[2].caseInsensitive, 0);

    // The text form marks exactly the case-insensitive term.
    WCHAR* text = nullptr;
    ASSERT_EQ(vlsConvertNeoQueryToString(&q->Record(), &text), S_OK);
    const std::u16string s = support::TakeText(text).value_or(u"");
    // Terms appear in the order they were added, with attribute ids as signed decimals. The two
    // string terms have the same id, so the ~ before abc is all that tells their case rules apart.
    EXPECT_EQ(s, u"100,t,o,1488977937=3,-1195376621=~abc,-1195376621=Def");
}

TEST(QueryObject, InterfacesAndLifetime) {
    // Kept as a raw pointer so that the last Release can be checked to return 0. That also shows
    // that the interface queries gave back every reference they took.
    auto* q = new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd);
    CheckQueryTable(q, {{"IUnknown", IID_IUnknown, static_cast<IvlsQuery2*>(q)},
                        {"IvlsQuery", IID_IvlsQuery, static_cast<IvlsQuery2*>(q)},
                        {"IvlsQuery2", IID_IvlsQuery2, static_cast<IvlsQuery2*>(q)},
                        {"CLSID_vlsNeoQuery", CLSID_vlsNeoQuery, static_cast<IvlsQuery2*>(q)},
                        {"IvlsObject", IID_IvlsObject, nullptr},
                        {"IvlsEnumID", IID_IvlsEnumID, nullptr}});
    ASSERT_EQ(q->AddStringTerm(tags::kString, u"freed with the query"), S_OK);
    ASSERT_EQ(q->AddCaseInsensitiveStringTerm(tags::kString, u"and this one"), S_OK);
    // The strings go with the query (the sanitizer build checks).
    EXPECT_EQ(q->Release(), 0u);
}

TEST(QueryObject, TermOperationsPassTheirPoints) {
    // Created before recording starts, so nothing from its construction can enter the list.
    auto q = NewQuery();
    vlscore_test::ScopedCoreState state;
    vlscore_test::RecordPoints(true);
    ASSERT_EQ(q->AddI32Term(tags::kI32, 1), S_OK);
    ASSERT_EQ(q->AddU32Term(tags::kU32, 1), S_OK);
    ASSERT_EQ(q->AddF64Term(tags::kF64, 1), S_OK);
    ASSERT_EQ(q->AddStringTerm(tags::kString, u"a"), S_OK);
    ASSERT_EQ(q->AddCaseInsensitiveStringTerm(tags::kString, u"a"), S_OK);
    ASSERT_EQ(q->AddGuidTerm(tags::kGuid, kSomeGuid), S_OK);
    const std::string p = "./source/Servers/In/Neo/vlsQuery\"";
    // Six adds give eight points. The four number and GUID adds pass one each, and the two string
    // adds pass the same pair, 249 then 252, so both kinds of string go through shared code. Order
    // counts in the comparison.
    EXPECT_EQ(vlscore_test::PointsSeen(),
              (std::vector<std::string>{"TestHook\"" + p + "139", "TestHook\"" + p + "172", "TestHook\"" + p + "205",
                                        "TestHookNT\"" + p + "249", "TestHook\"" + p + "252",
                                        "TestHookNT\"" + p + "249", "TestHook\"" + p + "252",
                                        "TestHook\"" + p + "294"}));
}

// ---- Matching as the kit evaluates the selection ------------------------------------------------

class QueryMatching : public ObjectModelTest {
protected:
    // Runs the selection through the database and returns the numbers of the matching objects in
    // iteration order. Class records also come out of the iterator and are left out here, since
    // the kit selection alone does not drop them.
    std::vector<uint32_t> Matches(CvlsNeoQuery& q) {
        // Held over the whole walk, because the iterator and each record it yields are used until
        // the loop ends.
        DBGuardLock lock;
        auto it = db()->getIterator(q.GetSelection());
        std::vector<uint32_t> out;
        TNeoSwizzler<CNeoPersist> r;
        // The loop ends when the iterator leaves r empty. A skipped class record still advances,
        // as continue runs the step expression.
        for (it->currentObject(r); r; it->nextObject(r)) {
            if (r->getFlags() & kClassRecordFlag) continue;
            // Zeroed first, so a record without an own GUID would show up as number 0 and not as a
            // stray value.
            GUID g{};
            r->getValue(tags::kOwnGuid, kGuidDataType, &g);
            out.push_back(g.Data1);
        }
        return out;
    }
    // The pointer must lead to a value of exactly the kind that type names, as the void pointer
    // lets the compiler check nothing.
    void Set(const TNeoSwizzler<CNeoPersist>& r, vlsAttributeID tag, uint8_t type, const void* v) {
        DBGuardLock lock;
        ASSERT_TRUE(r->setValue(tag, type, v));
    }
    void SetText(const TNeoSwizzler<CNeoPersist>& r, const char16_t* text) {
        DBGuardLock lock;
        // Text cannot be passed as a plain pointer like the numbers; it is first packed into a
        // blob, and setValue gets the blob's address.
        ENeoBlob blob;
        ASSERT_TRUE(BuildStringBlob(text, blob));
        ASSERT_TRUE(r->setValue(tags::kString, kStringDataType, &blob));
    }
};

TEST_F(QueryMatching, AndOrCaseAndSubclasses) {
    auto a = NewRecord(support::kBaseClass, 1);
    auto b = NewRecord(support::kBaseClass, 2);
    auto c = NewRecord(support::kDerivedClass, 3);
    // Records 1 and 3 share the i32 value 1 and record 2 has 2. Since 3 is of the derived class,
    // the same term gives 1 and 3 in a deep query but only 1 in a flat one.
    const LONG one = 1, two = 2;
    const ULONG u = 77;
    const double f = 0.5;
    Set(a, tags::kI32, kI32DataType, &one);
    Set(b, tags::kI32, kI32DataType, &two);
    Set(c, tags::kI32, kI32DataType, &one);
    Set(a, tags::kU32, kU32DataType, &u);
    Set(c, tags::kF64, kF64DataType, &f);
    Set(b, tags::kGuid, kGuidDataType, &kSomeGuid);
    // Records 1 and 3 spell one word with different case, including the u with umlaut. A match
    // that ignores case must fold that letter as well as the ASCII ones to find both.
    SetText(a, u"Gr\u00fc\u00dfe");
    SetText(b, u"HELLO");
    SetText(c, u"gr\u00dc\u00dfe");

    const struct {
        const char* name;
        bool deep;
        vlsQueryOperator op;
        std::function<void(CvlsNeoQuery&)> terms;
        std::vector<uint32_t> expected;
    } rows[] = {
        {"no terms, deep", true, vlsQueryAnd, [](CvlsNeoQuery&) {}, {1, 2, 3}},
        {"no terms, own class only", false, vlsQueryAnd, [](CvlsNeoQuery&) {}, {1, 2}},
        {"i32 deep", true, vlsQueryAnd, [](CvlsNeoQuery& q) { q.AddI32Term(tags::kI32, 1); }, {1, 3}},
        {"i32, derived dropped", false, vlsQueryAnd, [](CvlsNeoQuery& q) { q.AddI32Term(tags::kI32, 1); }, {1}},
        {"AND", true, vlsQueryAnd,
         [](CvlsNeoQuery& q) {
             // The first term alone would match 1 and 3; the second holds only for record 1, which
             // leaves that one.
             q.AddI32Term(tags::kI32, 1);
             q.AddU32Term(tags::kU32, 77);
         },
         {1}},
        {"OR", true, vlsQueryOr,
         [](CvlsNeoQuery& q) {
             // Each term matches a different record, the u32 value record 1 and the f64 value
             // record 3, so both appear only if either term is enough.
             q.AddU32Term(tags::kU32, 77);
             q.AddF64Term(tags::kF64, 0.5);
         },
         {1, 3}},
        {"GUID", true, vlsQueryAnd, [](CvlsNeoQuery& q) { q.AddGuidTerm(tags::kGuid, kSomeGuid); }, {2}},
        {"case-sensitive ASCII", true, vlsQueryAnd, [](CvlsNeoQuery& q) { q.AddStringTerm(tags::kString, u"hello"); },
         {}},
        {"case-insensitive ASCII", true, vlsQueryAnd,
         [](CvlsNeoQuery& q) { q.AddCaseInsensitiveStringTerm(tags::kString, u"hello"); }, {2}},
        {"case-insensitive Latin-1", true, vlsQueryAnd,
         [](CvlsNeoQuery& q) { q.AddCaseInsensitiveStringTerm(tags::kString, u"GR\u00dc\u00dfE"); }, {1, 3}},
        {"case-sensitive Latin-1", true, vlsQueryAnd,
         [](CvlsNeoQuery& q) { q.AddStringTerm(tags::kString, u"Gr\u00fc\u00dfe"); }, {1}},
    };
    for (const auto& r : rows) {
        // The records stay the same for the whole table; only the query is made anew, so no term
        // carries over to the next row.
        auto q = NewQuery(support::kBaseClass, r.deep, r.op);
        r.terms(*q);
        EXPECT_EQ(Matches(*q), r.expected) << r.name;
    }
}

}  // namespace
}  // namespace objtest
