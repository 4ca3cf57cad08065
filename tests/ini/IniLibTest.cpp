// The INI text library: lists, lookups, parsing and writing by flag,
// continuation keys, escaping, numbers, and text that must not inject.
#include "IniTestSupport.h"

#include <cstring>

using namespace initest;

namespace {

// Exercises the INI library from its containers up to whole documents. Contents reads an int list
// back through 1-based indexes so that tests can compare it as a vector. The document tests fill a
// DocPtr by ParseText or IniSetString, then check it by lookups or by the lines from WriteLines.
// The round-trip tests join those lines with newlines and parse them into a second document. Read
// and write options are set before the parse, store or write they are meant to affect, and the
// reading document needs flags that match the text.
std::vector<int> Contents(List* l) {
    std::vector<int> v;
    for (int32_t i = 1; i <= ListCount(l); ++i) {
        int x = 0;
        ListGetItem(l, &x, i);
        v.push_back(x);
    }
    return v;
}

// Positions are 1-based, and 0 and -1 are special values. The four insertions build {1}, {1, 2},
// {1, 2, 3} and then {4, 1, 2, 3}, which the later expectations count on.
TEST(IniList, IndexRules) {
    List* l = ListNew(sizeof(int));
    int a = 1, b = 2, c = 3, d = 4;
    EXPECT_EQ(ListInsertItem(l, &a, -1), 1); // -1 on an empty list appends
    EXPECT_EQ(ListInsertItem(l, &b, 0), 1);  // 0 appends
    EXPECT_EQ(ListInsertItem(l, &c, 3), 1);  // count + 1 appends
    EXPECT_EQ(ListInsertItem(l, &d, -1), 1); // before the first
    EXPECT_EQ(Contents(l), (std::vector<int>{4, 1, 2, 3}));
    // With four items the highest accepted position is 5, so 6 is refused, as are -2, a count of
    // zero and a null list. Each refusal returns 0 and leaves the list as it was.
    EXPECT_EQ(ListInsertItem(l, &d, 6), 0);
    EXPECT_EQ(ListInsertItem(l, &d, -2), 0);
    EXPECT_EQ(ListInsertItems(l, &d, 0, 0), 0);
    EXPECT_EQ(ListInsertItem(nullptr, &d, 0), 0);

    int x = 0;
    ListGetItem(l, &x, 0);
    EXPECT_EQ(x, 3); // 0 = last
    ListGetItem(l, &x, -1);
    EXPECT_EQ(x, 4); // -1 = first
    EXPECT_EQ(ListGetItemPtr(l, 5), nullptr);
    EXPECT_EQ(ListGetItemPtr(l, -2), nullptr);

    ListRemoveItems(l, nullptr, 3, 3); // run past the end: nothing
    EXPECT_EQ(ListCount(l), 4);
    int out[2] = {};
    // Takes two items starting at position 2 and copies them to out before they go: {4, 1, 2, 3}
    // gives up 1 and 2 and leaves {4, 3}.
    ListRemoveItems(l, out, 2, 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(Contents(l), (std::vector<int>{4, 3}));
    // The search returns a 1-based position, so 0 can mean not found. A start of 5 lies past the
    // two items left and also gives 0, although the value 3 is in the list.
    EXPECT_EQ(ListFindItem(l, &c, -1, nullptr), 2);
    EXPECT_EQ(ListFindItem(l, &a, -1, nullptr), 0);
    EXPECT_EQ(ListFindItem(l, &c, 5, nullptr), 0);
    ListInsertItems(l, nullptr, 1, 2); // zero-filled
    EXPECT_EQ(Contents(l), (std::vector<int>{0, 0, 4, 3}));
    EXPECT_EQ(ListCount(nullptr), 0);
    ListDelete(l);
}

// Appending i at position 0 puts the value i at position i + 1, so position 77777 must hold 77776.
// The large count makes the list outgrow its storage many times, and a slip in copying would show
// as a shifted value.
TEST(IniList, ManyInsertionsKeepOrder) {
    List* l = ListNew(sizeof(int));
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(ListInsertItem(l, &i, 0), 1);
    int x = -1;
    ListGetItem(l, &x, 77777);
    EXPECT_EQ(x, 77776);
    ListDelete(l);
}

// A block of size 0 is still a real block, not null, and can be resized later. Bytes gained by
// growing must read as zero.
TEST(IniMemBlock, ResizeZeroFillsTail) {
    MemBlock* b = MemBlockNew(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MemBlockSize(b), 0u);
    ASSERT_EQ(MemBlockResize(b, 8), 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b->data[i], 0);
    MemBlockFree(b);
}

// Results are exactly -1, 0 or 1, and a null sorts before any text. White is dropped only at the
// ends: "ma in" keeps its inner blank, which sorts before 'i', so it comes out below "main".
TEST(IniCompare, CaseAndSurroundingWhite) {
    struct Row {
        const char* a;
        const char* b;
        int expected;
    };
    const Row rows[] = {
        {"main", " Main ", 0}, {" KEY ", "key", 0}, {"ma in", "main", -1}, {"abc", "abd", -1},
        {"abc", "ab", 1},      {"ab", "abc", -1},   {"ab\t", "ab", 0},     {nullptr, "a", -1},
        {"a", nullptr, 1},     {nullptr, nullptr, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(IniCompareI(r.a, r.b), r.expected) << (r.a ? r.a : "null") << "|" << (r.b ? r.b : "null");
}

TEST(IniParse, LookupIgnoresCaseAndWhite) {
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[ Main ]\nkey=value\n"), 0);
    EXPECT_EQ(Value(doc, "main", " KEY "), "value");
    EXPECT_EQ(IniSectionExists(doc, "ma in"), 0);
    EXPECT_EQ(IniGetEntryCount(doc, "MAIN"), 1);
}

// "[]" and "[  ]" name no section and "[abc" has no closing bracket, so none of them ends section
// A. That is why y=2, which follows "[abc", still belongs to A. With "empty=" dropped under the
// default flags, x and y are the two entries counted.
TEST(IniParse, UnreadableLinesAreIgnored) {
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[A]\n[]\nx=1\n[abc\ny=2\nnoseparator\n=novalue\nempty=\n  \n; z=3\n[  ]\n"), 0);
    EXPECT_EQ(IniGetSectionCount(doc), 1);
    EXPECT_EQ(Value(doc, "A", "x"), "1");
    EXPECT_EQ(Value(doc, "A", "y"), "2");
    EXPECT_EQ(IniEntryExists(doc, "A", "empty"), 0);
    EXPECT_EQ(IniGetEntryCount(doc, "A"), 2);
    // Key lines before any header have no section without read flag 8.
    DocPtr doc2;
    ASSERT_EQ(ParseText(doc2, "k=v\n"), 0);
    EXPECT_EQ(IniGetSectionCount(doc2), 0);
}

// One line parsed under one set of read flags, with the value and quote mark expected afterwards.
struct FlagCase {
    uint32_t readFlags;
    const char* line;
    const char* key;
    const char* value; // "<missing>" when dropped
    // The quote character the reader took off and remembers on the entry, or 0 when it took none
    // off.
    int32_t quote;
};

// Pairs of rows differ in a single flag bit to show its effect: bit 1 keeps empty values, bit 2
// strips double quotes, bit 4 strips single quotes as well, and bit 8 also accepts ':' as a
// separator. A lone quote or a mismatched pair stays in the value. The first separator wins, so
// "a=b:c" under flags 10 yields "b:c", while ":=" counts as one separator.
TEST(IniParse, ReadFlags) {
    const FlagCase cases[] = {
        {2, "empty=", "empty", "<missing>", 0},
        {3, "empty=", "empty", "", 0},
        {2, "q=\"a b\"", "q", "a b", '"'},
        {2, "q='a b'", "q", "'a b'", 0},
        {6, "q='a b'", "q", "a b", '\''},
        {2, "q=\"", "q", "\"", 0},
        {2, "q=\"a'", "q", "\"a'", 0},
        {0, "q=\"a\"", "q", "\"a\"", 0},
        {2, "a: 1", "a: 1", "<missing>", 0},
        {10, "a: 1", "a", "1", 0},
        {10, "a := 1", "a", "1", 0},
        {10, "a=b:c", "a", "b:c", 0},
        {2, "a = b = c", "a", "b = c", 0},
        {2, "  k  =   v v  ", "k", "v v", 0},
    };
    for (const auto& c : cases) {
        DocPtr doc;
        IniSetReadOptions(doc, c.readFlags);
        ASSERT_EQ(ParseText(doc, std::string("[S]\n") + c.line + "\n"), 0);
        EXPECT_EQ(Value(doc, "S", c.key), c.value) << c.line << " flags " << c.readFlags;
        IniSection* s = IniFindSection(doc, "S");
        // A dropped line leaves no entry to inspect, so the quote check runs only when the key was
        // found.
        IniEntry* e = s ? IniFindEntry(doc, s, c.key) : nullptr;
        if (e) {
            EXPECT_EQ(e->quote, c.quote) << c.line;
        }
    }
}

// Under read flag 8, keys ahead of any header are collected in a section called "(null)". It is
// written without a header, so its keys come out first, as they were read.
TEST(IniParse, NullSectionUnderColonFlag) {
    DocPtr doc;
    IniSetReadOptions(doc, 10);
    ASSERT_EQ(ParseText(doc, "a: 1\n[S]\nb=2\n"), 0);
    EXPECT_EQ(Value(doc, "(null)", "a"), "1");
    auto lines = WriteLines(doc);
    EXPECT_EQ(lines, (std::vector<std::string>{"a = 1", "", "[S]", "b = 2", ""}));
}

TEST(IniParse, RepeatedSectionsAndKeysMerge) {
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[S]\na=1\nb=2\n[T]\nt=0\n[s]\nc=3\na=9\n"), 0);
    EXPECT_EQ(IniGetSectionCount(doc), 2);
    ASSERT_EQ(IniGetEntryCount(doc, "S"), 3);
    const char* name = nullptr;
    IniGetEntryName(doc, "S", 1, &name);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(Value(doc, "S", "a"), "9");
    EXPECT_EQ(IniFindSection(doc, "S")->lineNumber, 6);
    EXPECT_EQ(IniGetEntryName(doc, "S", 4, &name), 0);
    EXPECT_EQ(IniGetEntryName(doc, "S", 0, &name), 0);
}

TEST(IniParse, ParseReplacesEarlierContent) {
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[Old]\na=1\n"), 0);
    ASSERT_EQ(ParseText(doc, "[New]\nb=2\n"), 0);
    EXPECT_EQ(IniSectionExists(doc, "Old"), 0);
    EXPECT_EQ(Value(doc, "New", "b"), "2");
}

// Lines placed under one section header, and the name and value pairs expected from them in list
// order.
struct ContinuationCase {
    const char* text;
    std::vector<std::pair<std::string, std::string>> entries;
};

// A run starts at a key whose number is 1, padded or not, and later keys with the same base append
// their values in file order. Their numbers are not sorted or checked for gaps: 0001, 0007, 0003
// gives "123". A second 0001 starts over, so "ab" is replaced by "cd". A key numbered 2 with no
// run before it stays an ordinary key under its full name.
TEST(IniParse, ContinuationKeys) {
    const ContinuationCase cases[] = {
        {"v Line0001=ab\nv Line0002=cd\nw=1\n", {{"v", "abcd"}, {"w", "1"}}},
        {"x Line1=a\ny Line0001=b\n", {{"x", "a"}, {"y", "b"}}},
        {"v Line0001=ab\nv Line0001=cd\n", {{"v", "cd"}}},
        // Keys of another base never join a run.
        {"a Line0001=1\nb Line0002=2\n", {{"a", "1"}, {"b Line0002", "2"}}},
        {"a Line0002=2\n", {{"a Line0002", "2"}}},
        {"a Line=1\na Line1x=2\n", {{"a Line", "1"}, {"a Line1x", "2"}}},
        {"a Line99999999999=1\n", {{"a Line99999999999", "1"}}},
        {"a Line0001=1\na Line0007=2\na Line0003=3\n", {{"a", "123"}}},
        // A joined key is one more occurrence of its name.
        {"v=c\nv Line0001=a\nv Line0002=b\n", {{"v", "ab"}}},
        {"v Line0001=a\nv Line0002=b\nw=1\nv=c\n", {{"v", "c"}, {"w", "1"}}},
        {"V=c\nw=1\nv Line0001=a\nv Line0002=b\nx Line0001=d\n", {{"V", "ab"}, {"w", "1"}, {"x", "d"}}},
        {"a  Line0001=1\n", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        DocPtr doc;
        ASSERT_EQ(ParseText(doc, std::string("[S]\n") + c.text), 0) << c.text;
        ASSERT_EQ(IniGetEntryCount(doc, "S"), static_cast<int32_t>(c.entries.size())) << c.text;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const char* name = nullptr;
            IniGetEntryName(doc, "S", static_cast<int32_t>(i + 1), &name);
            EXPECT_EQ(name, c.entries[i].first) << c.text;
            EXPECT_EQ(Value(doc, "S", name), c.entries[i].second) << c.text;
        }
    }
}

// The base name has no short limit: two keys with a base of 1000 characters must still be
// recognised as one run and joined under the whole base.
TEST(IniParse, LongContinuationBaseName) {
    std::string base(1000, 'k');
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[S]\n" + base + " Line0001=ab\n" + base + " Line0002=cd\n"), 0);
    EXPECT_EQ(Value(doc, "S", base.c_str()), "abcd");
}

TEST(IniWrite, DefaultLayout) {
    DocPtr doc;
    ASSERT_EQ(IniSetString(doc, "S", "a", "1", 0, 0), 1);
    ASSERT_EQ(IniSetString(doc, "S", "q", "x y", 1, 0), 1);
    ASSERT_EQ(IniSetString(doc, "T", "b", "2", 0, 0), 1);
    EXPECT_EQ(WriteLines(doc), (std::vector<std::string>{"[S]", "a = 1", "q = \"x y\"", "", "[T]", "b = 2", ""}));
    IniSetWriteOptions(doc, 80, 0, 0);
    EXPECT_EQ(WriteLines(doc)[1], "a=1");
}

// R1 and R2 come from parsed text and P from a store call. With these write options no blank line
// parts the two parsed sections, but one still sets off the section the program added.
TEST(IniWrite, SparseBlankLinesAroundProgramSections) {
    DocPtr doc;
    IniSetWriteOptions(doc, -1, 32, 26);
    ASSERT_EQ(ParseText(doc, "[R1]\na=1\n[R2]\nb=2\n"), 0);
    ASSERT_EQ(IniSetString(doc, "P", "c", "3", 0, 0), 1);
    EXPECT_EQ(WriteLines(doc),
              (std::vector<std::string>{"[R1]", "a = 1", "[R2]", "b = 2", "", "[P]", "c = 3", ""}));
}

// The prefix "k Line0001 = " takes 13 of the 20 columns and leaves 7 for each piece. Thirty digits
// therefore make four pieces of 7 and a last one of 2.
TEST(IniWrite, LongEntriesSplitAndReadBack) {
    const char* v30 = "123456789012345678901234567890";
    DocPtr doc;
    ASSERT_EQ(IniSetWriteOptions(doc, 20, 0, 14), 1);
    ASSERT_EQ(IniSetString(doc, "S", "k", v30, 0, 0), 1);
    auto lines = WriteLines(doc);
    EXPECT_EQ(lines, (std::vector<std::string>{"[S]", "k Line0001 = 1234567", "k Line0002 = 8901234",
                                               "k Line0003 = 5678901", "k Line0004 = 2345678", "k Line0005 = 90",
                                               ""}));
    std::string text;
    for (auto& l : lines) text += l + "\n";
    DocPtr back;
    ASSERT_EQ(ParseText(back, text), 0);
    EXPECT_EQ(Value(back, "S", "k"), v30);
    EXPECT_EQ(IniGetEntryCount(back, "S"), 1);

    // At width 13 the prefix alone fills the line and no piece could hold a character, so the
    // write ends with an error instead of looping without progress.
    IniSetWriteOptions(doc, 13, 0, 14);
    int32_t r = 0;
    WriteLines(doc, &r);
    EXPECT_EQ(r, INI_E_CANNOT_SPLIT);
}

// Of 30 columns, 13 go to the prefix and 2 to the quotes, leaving 15. The first 15 characters end
// on a blank, and the quotes on each piece keep that blank from being trimmed when the pieces are
// joined again.
TEST(IniWrite, QuotedPiecesAndBreakCharacter) {
    DocPtr doc;
    ASSERT_EQ(IniSetWriteOptions(doc, 30, ' ', 14), 1);
    ASSERT_EQ(IniSetString(doc, "S", "k", "aaaa bbbb cccc dddd eeee ffff", 1, 0), 1);
    auto lines = WriteLines(doc);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "k Line0001 = \"aaaa bbbb cccc \""); // chunk 15 ends on a blank
    EXPECT_EQ(lines[2], "k Line0002 = \"dddd eeee ffff\"");
    std::string text;
    for (auto& l : lines) text += l + "\n";
    DocPtr back;
    ASSERT_EQ(ParseText(back, text), 0);
    EXPECT_EQ(Value(back, "S", "k"), "aaaa bbbb cccc dddd eeee ffff");
    // A break character of 128 is refused with an error code, and the refused call must leave the
    // earlier setting in place.
    EXPECT_EQ(IniSetWriteOptions(doc, 30, 128, 14), INI_E_BAD_BREAK);
    EXPECT_EQ(doc->breakChar, ' ');
}

TEST(IniWrite, OutputFailureStops) {
    DocPtr doc;
    IniSetString(doc, "S", "a", "1", 0, 0);
    int calls = 0;
    // The callback counts its calls and fails on the second. IniWrite must pass that code back
    // unchanged and make no third call, though the document still has output left.
    auto fail = [](void* c, const char*) -> int32_t { return ++*static_cast<int*>(c) == 2 ? -28 : 0; };
    EXPECT_EQ(IniWrite(doc, fail, &calls), -28);
    EXPECT_EQ(calls, 2);
}

// With the last argument set, the text is stored escaped, and Value shows that stored form. A
// blank becomes \x20 and a line break becomes an escape too, so neither trimming nor line
// splitting can alter the value. IniGetString turns the escapes back.
TEST(IniEscape, RoundTrip) {
    DocPtr doc;
    const char* raw = "a\"b\tc d";
    ASSERT_EQ(IniSetString(doc, "S", "k", raw, 0, 1), 1);
    EXPECT_EQ(Value(doc, "S", "k"), "a\\\"b\\tc\\x20d");
    const char* v = nullptr;
    ASSERT_EQ(IniGetString(doc, "S", "k", &v), 1);
    EXPECT_STREQ(v, raw);

    ASSERT_EQ(IniSetString(doc, "S", "nl", " line1\nline2\r\\ ", 0, 1), 1);
    ASSERT_EQ(IniGetString(doc, "S", "nl", &v), 1);
    EXPECT_STREQ(v, " line1\nline2\r\\ ");
    // For a missing key the output pointer is set to null, so a pointer from an earlier successful
    // call is not left behind.
    EXPECT_EQ(IniGetString(doc, "S", "none", &v), 0);
    EXPECT_EQ(v, nullptr);
}

// A backslash that starts no complete escape is dropped and the text after it kept: \x with one
// digit gives "x4" and a trailing backslash vanishes. The doubled backslash in \\n is used up
// first, leaving a backslash and an n rather than a line break.
TEST(IniEscape, UnescapeOfHandEditedText) {
    struct Row {
        const char* stored;
        std::string plain;
    };
    const Row rows[] = {
        {"a\\x", "ax"},       {"a\\x4", "ax4"},  {"\\x41\\x62", "Ab"}, {"\\q", "q"},
        {"\\\\n", "\\n"},     {"x\\", "x"},      {"\\xzz", std::string(1, '\xEF')},
    };
    for (const auto& r : rows) {
        // The returned string belongs to the caller and is released with free.
        char* p = IniUnescape(r.stored);
        EXPECT_EQ(std::string(p), r.plain) << r.stored;
        free(p);
    }
}

// The value buffer is resized for each value fetched: 5000 characters plus the terminator need
// 5001 bytes, and the next short value takes it back down to 256. A pointer from one IniGetString
// call must therefore be used or copied before the next call, as the order here does.
TEST(IniEscape, ValueBufferGrowsAndShrinks) {
    DocPtr doc;
    std::string big(5000, 'v');
    IniSetString(doc, "S", "big", big.c_str(), 0, 0);
    IniSetString(doc, "S", "small", "s", 0, 0);
    const char* v = nullptr;
    ASSERT_EQ(IniGetString(doc, "S", "big", &v), 1);
    EXPECT_EQ(std::string(v), big);
    EXPECT_EQ(MemBlockSize(doc->valueBuffer), 5001u);
    ASSERT_EQ(IniGetString(doc, "S", "small", &v), 1);
    EXPECT_STREQ(v, "s");
    EXPECT_EQ(MemBlockSize(doc->valueBuffer), 256u);
}

// 4294967295 is the largest value that fits 32 bits, and one more is an error rather than a wrap
// to 0. One leading '+' is accepted, but a sign with no digits, a second sign or a blank between
// digits is not.
TEST(IniGetU32, Table) {
    struct Row {
        const char* value;
        int32_t result;
        uint32_t number;
    };
    const Row rows[] = {
        {" 42 ", 1, 42},         {"4294967295", 1, 4294967295u}, {"+7", 1, 7},          {"0", 1, 0},
        {"4294967296", -5022, 0}, {"-1", -5022, 0},               {"4 2", -5022, 0},     {"x", -5022, 0},
        {"++1", -5022, 0},        {"1+", -5022, 0},               {"+", -5022, 0},       {"99999999999", -5022, 0},
    };
    for (const auto& r : rows) {
        DocPtr doc;
        ASSERT_EQ(IniSetString(doc, "S", "n", r.value, 0, 0), 1);
        // A marker value, which must still be there after a failed conversion because the output
        // is written only on success.
        uint32_t n = 12345;
        EXPECT_EQ(IniGetU32(doc, "S", "n", &n), r.result) << r.value;
        EXPECT_EQ(n, r.result == 1 ? r.number : 12345u) << r.value;
    }
    // An empty or missing value returns 0, not the error code, so a caller can tell "nothing
    // there" from "not a number". Read flag 1 is needed here for the blank entry to survive
    // parsing.
    DocPtr doc;
    IniSetReadOptions(doc, 3);
    ASSERT_EQ(ParseText(doc, "[S]\nblank=\n"), 0);
    uint32_t n = 5;
    EXPECT_EQ(IniGetU32(doc, "S", "blank", &n), 0);
    EXPECT_EQ(IniGetU32(doc, "S", "missing", &n), 0);
    EXPECT_EQ(n, 5u);
}

// A store is refused when its text would read back as something else: a line break starts a new
// line, ']' ends the header early, '=' splits the key, ';' makes a comment, and "k Line0001" would
// be read as a piece of k. An extra '[' does no harm, since "[[S]" still yields the name "[S".
TEST(IniStore, RefusesTextThatWouldChangeTheStructure) {
    struct Row {
        const char* section;
        const char* key;
        const char* value;
        int32_t escaped;
        int32_t result;
    };
    const Row rows[] = {
        {"", "k", "v", 0, -6},
        {"S", "", "v", 0, -6},
        {"  ", "k", "v", 0, -6},
        {"S", " \t", "v", 0, -6},
        {nullptr, "k", "v", 0, -6},
        {"S", nullptr, "v", 0, -6},
        {"S]\n[T", "k", "v", 0, -6},
        {"a]b", "k", "v", 0, -6},
        {"S", "k\nx", "v", 0, -6},
        {"S", "k=x", "v", 0, -6},
        {"S", ";k", "v", 0, -6},
        {"S", "[T]k", "v", 0, -6},
        {"S", "k Line0001", "v", 0, -6},
        {"S", "k", "v\n[Evil]\nx=1", 0, -6},
        {"S", "k", "v\rx=1", 0, -6},
        {"S", "k", "v\n[Evil]\nx=1", 1, 1}, // escaped: stored safely
        {"S", "k:x", "v", 0, 1},            // ':' separates only under read flag 8
        {"S", "k", nullptr, 0, 1},
        {"[S", "k", "v", 0, 1},
    };
    for (const auto& r : rows) {
        DocPtr doc;
        EXPECT_EQ(IniSetString(doc, r.section, r.key, r.value, 0, r.escaped), r.result)
            << (r.section ? r.section : "null") << "|" << (r.key ? r.key : "null");
        // A refused store must leave nothing behind, not even an empty section when the section
        // name was good and only the key or value was bad.
        if (r.result != 1) {
            EXPECT_EQ(IniGetSectionCount(doc), 0);
            continue;
        }
        // What was stored reads back as the same single entry.
        std::string text;
        for (auto& l : WriteLines(doc)) text += l + "\n";
        DocPtr back;
        // Flag 1 keeps empty values, without which the entry stored with a null value would be
        // dropped on reading and the count would be 0.
        IniSetReadOptions(back, 3);
        ASSERT_EQ(ParseText(back, text), 0);
        EXPECT_EQ(IniGetSectionCount(back), 1) << text;
        EXPECT_EQ(IniGetEntryCount(back, r.section), 1) << text;
    }
    // The key "k:x" was accepted above, but under read flag 8 the reader would split it at ':', so
    // the same call is now refused. Read options have to be set before storing for this check to
    // apply.
    DocPtr colon;
    IniSetReadOptions(colon, 10);
    EXPECT_EQ(IniSetString(colon, "S", "k:x", "v", 0, 0), -6);
}

// "s" and " A " match the existing names, so the third call replaces a in place, trims the value
// to "3" and records its quote mark.
TEST(IniStore, ReplaceKeepsPositionAndRemoveClearsCache) {
    DocPtr doc;
    IniSetString(doc, "S", "a", "1", 0, 0);
    IniSetString(doc, "S", "b", "2", 0, 0);
    IniSetString(doc, "s", " A ", " 3 ", 1, 0);
    EXPECT_EQ(IniGetEntryCount(doc, "S"), 2);
    EXPECT_EQ(Value(doc, "S", "a"), "3");
    EXPECT_EQ(IniFindEntry(doc, IniFindSection(doc, "S"), "a")->quote, '"');
    EXPECT_EQ(doc->cache, IniFindSection(doc, "S"));
    EXPECT_EQ(IniRemoveSection(doc, "S"), 1);
    // The cache points at the section last looked up. Removing that section has to clear it, or
    // the next lookup would follow a pointer to a section that is gone.
    EXPECT_EQ(doc->cache, nullptr);
    EXPECT_EQ(IniRemoveSection(doc, "S"), 0);
    EXPECT_EQ(IniSectionExists(doc, "S"), 0);
    EXPECT_EQ(IniNew(1), nullptr);
}

// The "(null)" section is stored second but has no header of its own under flag 8. Written after
// [A], its key n would be read as part of A and the count there would be 2.
TEST(IniStore, NullSectionIsWrittenFirst) {
    DocPtr doc;
    IniSetReadOptions(doc, 10);
    IniSetString(doc, "A", "a", "1", 0, 0);
    IniSetString(doc, "(null)", "n", "2", 0, 0);
    std::string text;
    for (auto& l : WriteLines(doc)) text += l + "\n";
    DocPtr back;
    IniSetReadOptions(back, 10);
    ASSERT_EQ(ParseText(back, text), 0);
    EXPECT_EQ(IniGetEntryCount(back, "A"), 1);
    EXPECT_EQ(Value(back, "(null)", "n"), "2");
}

} // namespace

namespace {

// Whatever is stored reads back as stored, however the writer lays it out.
TEST(IniWrite, EveryLayoutReadsBackTheStoredValue) {
    // Chosen to be awkward for the writer: inner and outer quotes, a lone opening quote, and
    // double blanks that let a piece start or end on white. The loops cross these nine values with
    // 3 flag sets, 6 widths, 2 break characters and 2 quote settings, 648 documents in all.
    const char* values[] = {"aaaa bbbb cccc dddd eeee ffff", "\"q\" middle \"q\"", "'s'", "x\"y", "\"x\"",
                            "a  b  c  d  e  f  g  h  i  j  k", "123456789012345678901234567890",
                            "\"leading quote only", "a \" b \" c \" d \" e \" f"};
    const int32_t widths[] = {-1, 20, 25, 32, 40, 80};
    for (uint32_t readFlags : {2u, 6u, 0u}) {
        for (const char* v : values) {
            for (int32_t width : widths) {
                for (int32_t breakChar : {0, 32}) {
                    for (int32_t quoted : {0, 1}) {
                        DocPtr doc;
                        IniSetReadOptions(doc, readFlags);
                        ASSERT_EQ(IniSetWriteOptions(doc, width, breakChar, 14), 1);
                        ASSERT_EQ(IniSetString(doc, "S", "key", v, quoted, 0), 1);
                        int32_t r = 0;
                        auto lines = WriteLines(doc, &r);
                        // A width too narrow for a split is a reported result, not a failure of
                        // this test, so there is no complete text to read back.
                        if (r == INI_E_CANNOT_SPLIT) continue;
                        ASSERT_EQ(r, 0);
                        std::string text;
                        for (auto& l : lines) text += l + "\n";
                        DocPtr back;
                        IniSetReadOptions(back, readFlags);
                        ASSERT_EQ(ParseText(back, text), 0);
                        // Without flag 2 the reader leaves the quotes the writer added in the
                        // value, so the result cannot equal the stored text. The parse itself is
                        // still checked.
                        if (quoted && !(readFlags & 2)) continue; // quotes the reader keeps
                        EXPECT_EQ(Value(back, "S", "key"), v)
                            << "flags " << readFlags << " width " << width << " break " << breakChar << " quoted "
                            << quoted << "\n" << text;
                    }
                }
            }
        }
    }
}

// At width 20 each unquoted piece of k has room for 7 characters, and breaking at a blank would
// give "aaaa ", whose last blank is lost on reading. The writer therefore exceeds the width. The
// value of q holds quotes of its own, so it gets an extra pair for the reader to strip.
TEST(IniWrite, PiecesThatWouldNotReadBackKeepTheEntryOnOneLine) {
    DocPtr doc;
    IniSetWriteOptions(doc, 20, ' ', 14);
    IniSetString(doc, "S", "k", "aaaa bbbb cccc dddd", 0, 0);
    IniSetString(doc, "S", "q", "\"x\"", 0, 0);
    EXPECT_EQ(WriteLines(doc), (std::vector<std::string>{"[S]", "k = aaaa bbbb cccc dddd", "q = \"\"x\"\"", ""}));
}

} // namespace

namespace {

TEST(IniWrite, LayoutsThatWouldCollideOnReading) {
    // Without read flag 8 the "(null)" section needs its header to come back.
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[(null)]\nk=v\n"), 0);
    EXPECT_EQ(WriteLines(doc), (std::vector<std::string>{"[(null)]", "k = v", ""}));
    // A long entry is not split when its continuation keys would meet keys
    // of the section, or when its name already holds " Line".
    DocPtr s;
    IniSetWriteOptions(s, 20, 0, 14);
    ASSERT_EQ(ParseText(s, "[S]\nv Line0002=x\nv=123456789012345678901234567890\nk Line=123456789012345678901234567890\n"), 0);
    EXPECT_EQ(WriteLines(s), (std::vector<std::string>{"[S]", "v Line0002 = x", "v = 123456789012345678901234567890",
                                                       "k Line = 123456789012345678901234567890", ""}));
    // Names compare without case, so "V LINE0002" would take the place of
    // the piece "v Line0002".
    DocPtr c;
    IniSetWriteOptions(c, 20, 0, 14);
    ASSERT_EQ(ParseText(c, "[S]\nV LINE0002=x\nv=123456789012345678901234567890\n"), 0);
    EXPECT_EQ(WriteLines(c),
              (std::vector<std::string>{"[S]", "V LINE0002 = x", "v = 123456789012345678901234567890", ""}));
}

class IniFileText : public TempDir {};

// The "(null)" section has no header, so the key's bytes are the first in the file, exactly where
// a UTF-8 or UTF-16 byte order mark would stand. They must come back as part of the key and not be
// taken for a mark.
TEST_F(IniFileText, FirstKeyLookingLikeAByteOrderMarkReadsBack) {
    for (const char* key : {"\xEF\xBB\xBFk", "\xFF\xFEk", "\xFE\xFFk"}) {
        DocPtr doc;
        IniSetReadOptions(doc, 10);
        ASSERT_EQ(IniSetString(doc, "(null)", key, "v", 0, 0), 1);
        ASSERT_EQ(IniSaveFile(doc, path("m.ini").c_str()), 0);
        DocPtr back;
        IniSetReadOptions(back, 10);
        ASSERT_EQ(IniLoadFile(back, path("m.ini").c_str()), 0);
        EXPECT_EQ(Value(back, "(null)", key), "v");
    }
}

} // namespace

// The first entry of a section that the plain rules name `key`: case and
// surrounding white ignored unless case counts.
static IniEntry* BruteForceEntry(IniDocument* doc, const char* section, const char* key) {
    IniSection* s = IniFindSection(doc, section);
    // Walks the list from position 1 and stops at the first match, so among repeated names the
    // earliest wins. A missing section makes the loop end at once and the result null.
    for (int32_t i = 1; s && i <= ListCount(s->entries); ++i) {
        IniEntry* e = nullptr;
        ListGetItem(s->entries, &e, i);
        if (doc->caseSensitive ? strcmp(key, e->name) == 0 : IniCompareI(key, e->name) == 0) return e;
    }
    return nullptr;
}

TEST(IniStore, LongSectionLookupsMatchTheListInEveryMode) {
    for (int32_t caseSensitive : {0, 1}) {
        for (int32_t merge : {1, 0}) {
            initest::DocPtr doc;
            doc->caseSensitive = caseSensitive;
            doc->merge = merge;
            // Far more keys than a short section holds, with names that
            // differ in case only and repeated keys.
            for (int i = 0; i < 300; ++i) {
                // Numbers 0 to 49 occur twice. i = 1 and 251 both give "neo1", while i = 0 gives
                // "NEO0" and i = 250 gives "neo0", which are one name only when case is ignored.
                std::string key = (i % 3 ? "neo" : "NEO") + std::to_string(i % 250);
                ASSERT_EQ(IniSetString(doc, "Classes", key.c_str(), std::to_string(i).c_str(), 0, 0), 1);
            }
            for (const char* key : {"neo1", "NEO1", " neo3 ", "Neo0", "neo249", "neo250", "NEO249 ", "x"}) {
                SCOPED_TRACE(std::string(key) + " case " + std::to_string(caseSensitive) + " merge " +
                             std::to_string(merge));
                IniEntry* want = BruteForceEntry(doc, "Classes", key);
                // Compares entry pointers rather than values, so finding another entry of the same
                // name counts as wrong. "neo250" and "x" are never stored, and for them both
                // searches must give null.
                EXPECT_EQ(IniFindEntry(doc, IniFindSection(doc, "Classes"), key), want);
            }
            // The bytes written are those of the entries in list order.
            IniSection* s = IniFindSection(doc, "Classes");
            std::vector<std::string> expected{"[Classes]"};
            for (int32_t i = 1; i <= ListCount(s->entries); ++i) {
                IniEntry* e = nullptr;
                ListGetItem(s->entries, &e, i);
                expected.push_back(std::string(e->name) + " = " + e->value);
            }
            expected.push_back("");
            EXPECT_EQ(initest::WriteLines(doc), expected);
        }
    }
}

// A section's entry list may be changed directly, without telling the lookup. Finding keys must
// neither return freed entries nor miss the ones that stayed or were added later. One lookup is
// done first so that the change comes after the section has been searched.
TEST(IniStore, LongSectionChangedBehindTheLookupIsStillFound) {
    initest::DocPtr doc;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(IniSetString(doc, "S", ("k" + std::to_string(i)).c_str(), "v", 0, 0), 1);
    EXPECT_EQ(initest::Value(doc, "S", "k50"), "v");
    // Entries taken out and freed by code that works on the list itself
    // (as the registrar's store does), then new keys added.
    IniSection* s = IniFindSection(doc, "S");
    // Goes from the last position down so that a removal does not shift positions still to be
    // visited. Position i holds k(i - 1), so dropping the even positions removes k1, k3 up to k99.
    // The list stores only pointers, so the entry, its name and its value are freed by hand.
    for (int32_t i = ListCount(s->entries); i >= 1; --i) {
        IniEntry* e = nullptr;
        ListGetItem(s->entries, &e, i);
        if (i % 2) continue;
        ListRemoveItem(s->entries, nullptr, i);
        free(e->name);
        free(e->value);
        free(e);
    }
    for (int i = 0; i < 100; ++i) {
        const std::string key = "k" + std::to_string(i);
        EXPECT_EQ(initest::Value(doc, "S", key.c_str()), i % 2 ? "<missing>" : "v") << key;
    }
    for (int i = 1; i < 100; i += 2)
        ASSERT_EQ(IniSetString(doc, "S", ("k" + std::to_string(i)).c_str(), "w", 0, 0), 1);
    // Fifty keys stayed and fifty were added again. Any other count would mean a surviving key was
    // stored twice or a removed one was taken as still present.
    EXPECT_EQ(ListCount(s->entries), 100);
    for (int i = 0; i < 100; ++i) {
        const std::string key = "K" + std::to_string(i);
        EXPECT_EQ(initest::Value(doc, "S", key.c_str()), i % 2 ? "w" : "v") << key;
    }
    // Continuation keys joined on reading rename entries in place.
    std::string text = "[S]\n";
    // Sixty plain keys make the section long before the continuation pair arrives. After joining,
    // the entry must be found as "long" and no longer under "long Line0001", the name it was read
    // with.
    for (int i = 0; i < 60; ++i) text += "a" + std::to_string(i) + "=x\n";
    text += "long Line0001=ab\nlong Line0002=cd\n";
    initest::DocPtr read;
    ASSERT_EQ(initest::ParseText(read, text), 0);
    EXPECT_EQ(initest::Value(read, "S", "a59"), "x");
    EXPECT_EQ(initest::Value(read, "S", "long"), "abcd");
    EXPECT_EQ(initest::Value(read, "S", "long Line0001"), "<missing>");
}
