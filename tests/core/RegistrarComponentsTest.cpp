// The registrar's component records, their enumeration and malformed stores.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "RegistrarTestUtil.h"
#include "vlsString.h"

namespace coretest {
namespace {

using support::RegistrarComponent;
using support::RegistrarFile;

// What a record must hold; absent optionals are null texts.
struct Expected {
    // The defaults describe a section that holds nothing but its name, so a test case sets just
    // what its section adds.
    GUID id{};
    uint32_t type = 0;
    uint32_t expertKind = 0;
    std::optional<std::string> name, path;
    int64_t fileTime = 0;
    uint32_t schemaVersion = 0, state = 0, patchBound = 0;
    std::optional<std::string> suffix, text1, text2;
    uint32_t excluded = 0;
    std::optional<std::string> pnp;
    uint32_t singleInstance = 0, attributeNotifications = 0;
};

// Sets the fields shared by all component types; whatever is left at zero or nullopt is still
// compared when it belongs to the type.
Expected Of(const GUID& id, uint32_t type, std::optional<std::string> name,
            std::optional<std::string> path, int64_t fileTime) {
    Expected e;
    e.id = id;
    e.type = type;
    e.name = std::move(name);
    e.path = std::move(path);
    e.fileTime = fileTime;
    return e;
}

// Builds on Of with type 2. The patch bound must be passed because a dictionary without one
// reports 0xFFFFFFFF, not the zero default of Expected.
Expected Dict(const GUID& id, std::optional<std::string> name, std::optional<std::string> path,
              int64_t fileTime, uint32_t version, uint32_t patchBound) {
    Expected e = Of(id, 2, std::move(name), std::move(path), fileTime);
    e.schemaVersion = version;
    e.patchBound = patchBound;
    return e;
}

// Keeps a null text apart from an empty one, so an absent key cannot pass for an empty string.
std::optional<std::string> Text(const WCHAR* p) {
    return p ? std::optional<std::string>(N(p)) : std::nullopt;
}

// Compares the common fields first and then the ones the expected type selects: 2 for
// dictionaries, 5 for resource experts, anything else as an object expert. The type itself is
// checked above that choice, so a wrong type is reported on its own.
void ExpectRecord(const _vlsComponent2& r, const Expected& e) {
    EXPECT_EQ(r.size, sizeof(_vlsComponent2));
    EXPECT_EQ(r.id, e.id);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.expertKind, e.expertKind);
    EXPECT_EQ(Text(r.name), e.name);
    EXPECT_EQ(Text(r.path), e.path);
    // The record splits the signed 64-bit time into two unsigned halves. An expected -5 is
    // 0xFFFFFFFFFFFFFFFB, which means a high half of 0xFFFFFFFF and a low half of 0xFFFFFFFB.
    EXPECT_EQ((static_cast<uint64_t>(r.fileTimeHigh) << 32) | r.fileTimeLow,
              static_cast<uint64_t>(e.fileTime));
    if (e.type == 2) {
        EXPECT_EQ(r.schemaVersion, e.schemaVersion);
        EXPECT_EQ(Text(r.entryPointSuffix), e.suffix);
        EXPECT_EQ(Text(r.dictionaryText1), e.text1);
        EXPECT_EQ(Text(r.dictionaryText2), e.text2);
        EXPECT_EQ(r.state, e.state);
        EXPECT_EQ(r.memberPatchBound, e.patchBound);
    } else if (e.type == 5) {
        EXPECT_EQ(r.excluded, e.excluded);
        EXPECT_EQ(Text(r.pnpHandlers), e.pnp);
    } else {
        EXPECT_EQ(r.objectFlag1, e.singleInstance);
        EXPECT_EQ(r.objectFlag2, e.attributeNotifications);
        EXPECT_EQ(r.excluded, 0u);
    }
}

// Frees a record's texts one by one, as the expert wrappers do.
void FreeFieldByField(_vlsComponent2& r) {
    // Each text is an allocation of its own. A record goes either through this function or through
    // vlsFreeComponent2Strings, not through both, or its texts would be freed twice.
    vlsFree(r.name);
    vlsFree(r.path);
    if (r.type == 2) {
        vlsFree(r.dictionaryText1);
        vlsFree(r.entryPointSuffix);
        vlsFree(r.dictionaryText2);
    } else if (r.type == 5) {
        vlsFree(r.pnpHandlers);
    }
}

// Gives a file's modification time in the record's unit, 100 ns steps since 1601, or 0 when stat
// fails.
int64_t FileTimeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    // 11644473600 is the number of seconds from 1601 to 1970, so Unix time 0 becomes
    // 116444736000000000. The sum is made in 64 bits before scaling, and nanoseconds below 100 are
    // cut off.
    return (static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600ll) * 10000000ll +
           st.st_mtim.tv_nsec / 100;
}

class RegistrarComponents : public RegistrarTest {
protected:
    // Builds the store and the list of expected records side by side. Both must keep the same
    // order, because the enumeration test compares the records of one type in sequence. A
    // component added here needs its Expected entry at the same place.
    void SetUp() override {
        module = root.system() + "auto.out";
        // The module has to exist before its time is taken for the second component, and it must
        // not be touched afterwards, or the expected time would no longer match.
        std::ofstream(module) << "module";

        RegistrarComponent full =
            RegistrarFile::Dictionary(Id(1), "Full dictionary", "/opt/x/full.out", 7);
        full.expertKind = 2;
        full.fileTime = 132000000000000001ll;
        full.entryPointSuffix = "fu";
        // The quotes here and the backslash in the next text must come back unchanged, which
        // covers the escaping of values in the store.
        full.dictionaryText1 = "first \"text\"";
        full.dictionaryText2 = "back\\slash";
        full.state = 23;
        full.patchBound = 12;
        file.Add(full);
        Expected ef =
            Dict(Id(1), "Full dictionary", "/opt/x/full.out", 132000000000000001ll, 7, 12);
        ef.expertKind = 2;
        ef.state = 23;
        ef.suffix = "fu";
        ef.text1 = "first \"text\"";
        ef.text2 = "back\\slash";
        expected.push_back(ef);

        RegistrarComponent automatic = RegistrarFile::Dictionary(Id(2), "Automatic", module, 1);
        file.Add(automatic);  // no FileTime: the module's
        // No patch bound is set, so the record must report 0xFFFFFFFF. The file time is read from
        // the module itself instead of being a constant.
        expected.push_back(Dict(Id(2), "Automatic", module, FileTimeOf(module), 1, 0xFFFFFFFFu));

        RegistrarComponent bare;  // no texts, a missing module
        bare.id = Id(3);
        bare.type = 2;
        file.Add(bare);
        // With neither a stored time nor a path there is no file to ask, and the time must be 0.
        // The absent texts must be null.
        expected.push_back(Dict(Id(3), std::nullopt, std::nullopt, 0, 0, 0xFFFFFFFFu));

        RegistrarComponent object =
            RegistrarFile::ObjectExpert(Id(4), "Object expert", "/opt/x/obj.out");
        object.fileTime = -5;  // before 1601: signed
        object.singleInstance = 1;
        object.attributeNotifications = 1;
        file.Add(object);
        Expected eo = Of(Id(4), 4, "Object expert", "/opt/x/obj.out", -5);
        eo.singleInstance = eo.attributeNotifications = 1;
        expected.push_back(eo);

        RegistrarComponent resource =
            RegistrarFile::ResourceExpert(Id(5), "Resource expert", "/opt/x/res.out");
        resource.fileTime = 0;
        resource.expertKind = 3;
        resource.excluded = 1;
        resource.pnpHandlers = "{11111111-2222-3333-4444-555555555555},handler";
        file.Add(resource);
        Expected er = Of(Id(5), 5, "Resource expert", "/opt/x/res.out", 0);
        er.expertKind = 3;
        er.excluded = 1;
        er.pnp = "{11111111-2222-3333-4444-555555555555},handler";
        expected.push_back(er);

        // Keys of another type are ignored.
        file.extra = "\r\n[Component." + RegistrarFile::GuidText(Id(6)) +
                     "]\r\nType = 4\r\nExcluded = 9\r\nPnPHandlers = \"no\"\r\nSchemaVersion = "
                     "8\r\nFileTime = 1\r\n";
        // The section asks for Excluded = 9 and a handler text, but for type 4 the record must
        // still show excluded as 0. FileTime = 1 applies to this type and is kept.
        expected.push_back(Of(Id(6), 4, std::nullopt, std::nullopt, 1));
        Write(file);
    }

    std::string module;
    RegistrarFile file;
    // In the order of the sections in the store; the last entry stands for the section added
    // through file.extra.
    std::vector<Expected> expected;
};

TEST_F(RegistrarComponents, GetComponentFillsEveryFieldOfTheType) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    for (const Expected& e : expected) {
        SCOPED_TRACE(RegistrarFile::GuidText(e.id));
        _vlsComponent2 rec;
        // Fills the record with garbage, so a field that GetComponent fails to write shows up as a
        // wrong value instead of a chance zero.
        std::memset(&rec, 0xAB, sizeof rec);
        ASSERT_EQ(S_OK, r->GetComponent(e.id, &rec));
        ExpectRecord(rec, e);
        vlsFreeComponent2Strings(&rec);  // the sanitizer build checks for leaks
    }
}

TEST_F(RegistrarComponents, EnumerationGivesTheSameRecordsFreedFieldByField) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    for (uint32_t type : {2u, 4u, 5u}) {
        // Picks the expected records of one type in store order: Id(1), Id(2) and Id(3) for type
        // 2, Id(4) and Id(6) for type 4, Id(5) for type 5.
        std::vector<const Expected*> ofType;
        for (const Expected& e : expected)
            if (e.type == type) ofType.push_back(&e);
        Ref<IvlsEnumComponents> e;
        ASSERT_EQ(S_OK, r->EnumComponents(static_cast<vlsComponentType>(type), e.out()));
        ASSERT_TRUE(e);
        for (const Expected* want : ofType) {
            _vlsComponent2 rec;
            // Starts at 9 so that both the 1 after a hit and the 0 at the end must have been
            // written by Next.
            ULONG fetched = 9;
            ASSERT_EQ(S_OK, e->Next(1, &rec, &fetched));
            EXPECT_EQ(fetched, 1u);
            ExpectRecord(rec, *want);
            FreeFieldByField(rec);
        }
        // One call past the last record must answer S_FALSE, which also shows that no component of
        // another type slipped into the list.
        _vlsComponent2 rec;
        ULONG fetched = 9;
        EXPECT_EQ(S_FALSE, e->Next(1, &rec, &fetched));
        EXPECT_EQ(fetched, 0u);
    }
}

TEST_F(RegistrarComponents, UnknownComponentLeavesAZeroedRecord) {
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    _vlsComponent2 rec;
    // The garbage proves that a failed lookup clears the whole record, size included. Callers may
    // therefore pass the record to vlsFreeComponent2Strings whatever the result was.
    std::memset(&rec, 0xAB, sizeof rec);
    EXPECT_EQ(E_INVALIDARG, r->GetComponent(Id(99), &rec));
    _vlsComponent2 zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&rec, &zero, sizeof rec)) << "no texts, nothing filled";
    EXPECT_EQ(E_POINTER, r->GetComponent(Id(1), nullptr));
}

// ---- The enumerator -------------------------------------------------------------------

class RegistrarEnumeration : public RegistrarTest {
protected:
    void SetUp() override {
        // Dictionaries 1-4 between experts: the type filter keeps file order.
        file.Add(RegistrarFile::Dictionary(Id(1), "d1", "/m/d1.out", 1));
        file.Add(RegistrarFile::ResourceExpert(Id(10), "r", "/m/r.out"));
        file.Add(RegistrarFile::Dictionary(Id(2), "d2", "/m/d2.out", 1));
        file.Add(RegistrarFile::ObjectExpert(Id(11), "o", "/m/o.out"));
        file.Add(RegistrarFile::Dictionary(Id(3), "d3", "/m/d3.out", 1));
        file.Add(RegistrarFile::Dictionary(Id(4), "d4", "/m/d4.out", 1));
        Write(file);
        registrar = DefaultRegistrar();
        // The enumerator is created once here, so each test starts before the first dictionary and
        // shares this one position among its calls.
        ASSERT_EQ(S_OK, registrar->EnumComponents(vlsDictionaryComponent, e.out()));
    }

    // The GUIDs of up to `count` records of one Next call, and its answer.
    HRESULT NextIds(IvlsEnumComponents* en, ULONG count, std::vector<GUID>& ids) {
        // One record more than asked for, all zeroed. A filled record carries its own size, so a
        // size of 0 in the extra one shows that Next stopped at the count. The extra element also
        // keeps the array non-empty for a count of 0.
        std::vector<_vlsComponent2> recs(count + 1);
        ULONG fetched = 77;
        HRESULT hr = en->Next(count, recs.data(), &fetched);
        ids.clear();
        // Bounded by the count as well, so a wrong fetched value fails the test instead of running
        // past the array.
        for (ULONG i = 0; i < fetched && i < count; ++i) {
            ids.push_back(recs[i].id);
            vlsFreeComponent2Strings(&recs[i]);
        }
        EXPECT_EQ(recs[count].size, 0u) << "nothing written past the count";
        return hr;
    }

    RegistrarFile file;
    Ref<IvlsRegistrar> registrar;
    Ref<IvlsEnumComponents> e;
};

TEST_F(RegistrarEnumeration, CountsFilledAndLeft) {
    std::vector<GUID> ids;
    struct Step {
        ULONG count;
        HRESULT hr;
        std::vector<GUID> ids;
    };
    // The steps share one position. After the counts 1, 0 and 1 it stands behind Id(2), so asking
    // for 3 gives the two that are left together with S_FALSE. A count of 0 succeeds without
    // moving, while any larger count at the end gives S_FALSE and no records.
    const Step steps[] = {
        {1, S_OK, {Id(1)}}, {0, S_OK, {}},
        {1, S_OK, {Id(2)}}, {3, S_FALSE, {Id(3), Id(4)}},  // two left
        {1, S_FALSE, {}},   {5, S_FALSE, {}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.hr, NextIds(e.get(), s.count, ids)) << "count " << s.count;
        EXPECT_EQ(ids, s.ids);
    }
}

TEST_F(RegistrarEnumeration, NullArguments) {
    _vlsComponent2 recs[2];
    ULONG fetched = 5;
    // Even with a null array the fetched count is reset from 5 to 0.
    EXPECT_EQ(E_POINTER, e->Next(1, nullptr, &fetched));
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(E_INVALIDARG, e->Next(2, recs, nullptr))
        << "fetched may be null only for a count of 1";
    // Still returns Id(1), so the two refused calls above did not move the position.
    ASSERT_EQ(S_OK, e->Next(1, recs, nullptr));
    EXPECT_EQ(recs[0].id, Id(1));
    vlsFreeComponent2Strings(&recs[0]);
    EXPECT_EQ(E_POINTER, e->Clone(nullptr));
    EXPECT_EQ(E_POINTER, registrar->EnumComponents(vlsDictionaryComponent, nullptr));
    // A non-null start value shows that the refused call resets the output pointer. Type 3 is not
    // one of the component types, and the malformed rows below use it as an unknown type too.
    IvlsEnumComponents* none = reinterpret_cast<IvlsEnumComponents*>(1);
    EXPECT_EQ(E_INVALIDARG, registrar->EnumComponents(static_cast<vlsComponentType>(3), &none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(RegistrarEnumeration, SkipResetAndClone) {
    std::vector<GUID> ids;
    EXPECT_EQ(S_OK, e->Skip(2));
    EXPECT_EQ(S_OK, NextIds(e.get(), 1, ids));
    EXPECT_EQ(ids, std::vector<GUID>{Id(3)});
    // The position is 3 here. Adding 0xFFFFFFFF in 32 bits would wrap to 2, and the next call
    // would return Id(3) again; the skip must stop at the end instead.
    EXPECT_EQ(S_FALSE, e->Skip(0xFFFFFFFFu)) << "past the end, without overflow";
    EXPECT_EQ(S_FALSE, NextIds(e.get(), 1, ids));
    EXPECT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_OK, NextIds(e.get(), 1, ids));
    EXPECT_EQ(ids, std::vector<GUID>{Id(1)});

    Ref<IvlsEnumComponents> copy;
    // Cloned after one record was read, so the copy starts at the same place and both give Id(2)
    // next.
    ASSERT_EQ(S_OK, e->Clone(copy.out()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(S_OK, NextIds(e.get(), 2, ids));
    EXPECT_EQ(ids, (std::vector<GUID>{Id(2), Id(3)}));
    EXPECT_EQ(S_OK, NextIds(copy.get(), 1, ids)) << "the copy keeps its own position";
    EXPECT_EQ(ids, std::vector<GUID>{Id(2)});
    // Resetting the copy must not move the original, which goes on with its fourth record.
    EXPECT_EQ(S_OK, copy->Reset());
    EXPECT_EQ(S_OK, NextIds(e.get(), 1, ids));
    EXPECT_EQ(ids, std::vector<GUID>{Id(4)});
}

TEST_F(RegistrarEnumeration, WalksTheSnapshotOfItsCreation) {
    // Replaces the store while the enumerator from SetUp is still open. That one must go on
    // listing the four old dictionaries, while an enumerator from a registrar fetched afterwards
    // sees just Id(9).
    RegistrarFile smaller;
    smaller.Add(RegistrarFile::Dictionary(Id(9), "other", "/m/o.out", 1));
    Write(smaller);
    Ref<IvlsRegistrar> again = DefaultRegistrar();  // reads the changed file
    std::vector<GUID> ids;
    EXPECT_EQ(S_OK, NextIds(e.get(), 4, ids));
    EXPECT_EQ(ids, (std::vector<GUID>{Id(1), Id(2), Id(3), Id(4)}));
    Ref<IvlsEnumComponents> fresh;
    ASSERT_EQ(S_OK, again->EnumComponents(vlsDictionaryComponent, fresh.out()));
    // Asking for 4 where one is left gives that record with S_FALSE.
    EXPECT_EQ(S_FALSE, NextIds(fresh.get(), 4, ids));
    EXPECT_EQ(ids, std::vector<GUID>{Id(9)});
    EXPECT_EQ(S_FALSE, NextIds(e.get(), 1, ids));
}

// ---- Malformed stores -------------------------------------------------------------------

class MalformedStore : public RegistrarTest {};

TEST_F(MalformedStore, RefusedOrSkippedWithTheFileUnchanged) {
    // A usable component that comes first in most rows, so a row can show that a bad section
    // elsewhere does not take it down.
    const std::string good = "[Component." + RegistrarFile::GuidText(Id(1)) +
                             "]\r\nType = 2\r\nName = \"good\"\r\nSchemaVersion = 4\r\n";
    auto section = [](const std::string& guid, const std::string& body) {
        return "\r\n[Component." + guid + "]\r\n" + body;
    };
    const std::string other = RegistrarFile::GuidText(Id(2));
    struct Row {
        const char* what;
        std::string bytes;
        HRESULT hr;        // of vlsGetRegistrar
        bool otherListed;  // Id(2) is a usable component
    };
    // The first three rows make the whole store unreadable; in the others a bad section is skipped
    // by itself. Numbers are tested at their limits: 4294967296 is one above the largest 32-bit
    // value and 9223372036854775808 one above the largest signed 64-bit value, while 4294967295
    // and -9223372036854775808 are still accepted. Literals with zero bytes carry an explicit
    // length, since they would otherwise end at the first zero.
    const Row rows[] = {
        {"UTF-16 mark", std::string("\xFF\xFE", 2) + good, VLS_E_FOREIGN, false},
        {"UTF-32 mark", std::string("\xFF\xFE\0\0", 4) + good, VLS_E_FOREIGN, false},
        {"over-long line", good + std::string(16u * 1024u * 1024u + 10u, 'x') + "\r\n",
         VLS_E_FOREIGN, false},
        {"garbage around",
         std::string("\x01\x02\xFF garbage = =\0\0[[[\r\n", 22) + good + "\x80\x81 ]]]\n", S_OK,
         false},
        {"a good other", good + section(other, "Type = 5\r\n"), S_OK, true},
        {"name not a GUID", good + "\r\n[Component.{nope}]\r\nType = 2\r\n", S_OK, false},
        {"name without braces",
         good + "\r\n[Component.5EC00002-1234-5678-9ABC-DEF001020304]\r\nType = 2\r\n", S_OK,
         false},
        {"unknown type", good + section(other, "Type = 3\r\n"), S_OK, false},
        {"no type", good + section(other, "Name = \"x\"\r\n"), S_OK, false},
        {"signed type", good + section(other, "Type = +2\r\n"), S_OK, false},
        {"hex type", good + section(other, "Type = 0x2\r\n"), S_OK, false},
        {"version beyond 32 bits",
         good + section(other, "Type = 2\r\nSchemaVersion = 4294967296\r\n"), S_OK, false},
        {"negative state", good + section(other, "Type = 2\r\nState = -1\r\n"), S_OK, false},
        {"trailing text", good + section(other, "Type = 5\r\nExcluded = 1 x\r\n"), S_OK, false},
        {"file time no number", good + section(other, "Type = 4\r\nFileTime = soon\r\n"), S_OK,
         false},
        {"file time beyond 64 bits",
         good + section(other, "Type = 4\r\nFileTime = 9223372036854775808\r\n"), S_OK, false},
        {"the largest numbers",
         good + section(other,
                        "Type = 2\r\nSchemaVersion = 4294967295\r\n"
                        "FileTime = -9223372036854775808\r\n"),
         S_OK, true},
    };
    // Capturing starts before the loop and the lines are taken after it, so the trace check at the
    // end covers all rows together.
    vlscore_test::CaptureTrace(true);
    vlscore_test::SetTraceMask(0x4);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Drops what the previous row left in memory, so each row is judged by its own bytes.
        vlscore_test::ForgetRegistrarStores();
        ASSERT_TRUE(support::WriteFileBytes(root.store(), row.bytes));
        IvlsRegistrar* raw = reinterpret_cast<IvlsRegistrar*>(1);
        HRESULT hr = vlsGetRegistrar(&raw);
        Ref<IvlsRegistrar> r(raw);
        EXPECT_EQ(row.hr, hr);
        // The server settings come from the same store and must give the same answer as the
        // registrar. The 77 shows whether a refused call wrote to its output.
        uint32_t journaling = 77;
        EXPECT_EQ(row.hr, vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, &journaling, nullptr, nullptr, nullptr));
        if (FAILED(row.hr)) {
            EXPECT_EQ(raw, nullptr);
            EXPECT_EQ(journaling, 77u) << "nothing written";
            EXPECT_TRUE(vlsIsDefaultStorage(u"config3.vls")) << "the fixed names still count";
            IvlsRegistrar* named = reinterpret_cast<IvlsRegistrar*>(1);
            // A named registrar meets the same refusal, and its output pointer must be reset as
            // well.
            EXPECT_EQ(row.hr, vlsGetNamedRegistrar2(u"abc", &named, 1));
            EXPECT_EQ(named, nullptr);
        } else {
            ASSERT_TRUE(r);
            _vlsComponent2 rec;
            EXPECT_EQ(S_OK, r->GetComponent(Id(1), &rec)) << "the good component stays usable";
            EXPECT_EQ(N(rec.name), "good");
            vlsFreeComponent2Strings(&rec);
            EXPECT_EQ(row.otherListed ? S_OK : E_INVALIDARG, r->GetComponent(Id(2), &rec));
            // Also reached when the lookup failed; the record is then zeroed and holds no texts,
            // neither its own nor those freed above.
            vlsFreeComponent2Strings(&rec);
            Ref<IvlsEnumComponents> e;
            // Enumerating must succeed even where a section was skipped, since a bad section is
            // left out and not reported as an error.
            EXPECT_EQ(S_OK, r->EnumComponents(vlsDictionaryComponent, e.out()));
        }
        // Reading must not repair or rewrite the store, whether it was refused or partly skipped.
        EXPECT_EQ(StoreBytes(), row.bytes) << "the file is unchanged";
    }
    bool traced = false;
    for (const std::string& line : vlscore_test::TakeTraceLines())
        traced |= line.find("skipped") != std::string::npos;
    EXPECT_TRUE(traced) << "skipped sections are traced";
}

TEST_F(MalformedStore, ARegistrarOfAStoreThatTurnedForeignWritesNothing) {
    RegistrarFile file;
    file.configurationPath = "/data/old.vls";
    Write(file);
    Ref<IvlsRegistrar> r = DefaultRegistrar();
    const std::string foreign = std::string("\xFF\xFE", 2) + "[Registrar]\r\n";
    // The file changes under a registrar that has already read it. Its setters must notice the new
    // content and refuse, because saving from memory would overwrite a store of another format.
    ASSERT_TRUE(support::WriteFileBytes(root.store(), foreign));
    IvlsRegistrar* again = nullptr;
    EXPECT_EQ(VLS_E_FOREIGN, vlsGetRegistrar(&again));
    EXPECT_EQ(VLS_E_FOREIGN, r->SetConfigurationPath(u"/data/new.vls"));
    // The second interface of the same object must refuse too, so both setters are tried before
    // the bytes are compared.
    Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2);
    EXPECT_EQ(VLS_E_FOREIGN, r2->SetSchemaVersion(3));
    EXPECT_EQ(StoreBytes(), foreign);
    // The object still answers from its last good state.
    WCHAR* path = nullptr;
    EXPECT_EQ(S_OK, r->GetConfigurationPath(&path));
    EXPECT_EQ(Take(path), "/data/old.vls");
}

TEST_F(MalformedStore, UnusableSectionsAreKeptWhenTheStoreIsWritten) {
    RegistrarFile file;
    // One section has an unusable name and the other is unknown to the registrar. A save has to
    // carry both over, so it cannot write just the parts it understood.
    file.extra = "\r\n[Component.{nope}]\r\nType = 2\r\n\r\n[Other]\r\nKey = \"kept\"\r\n";
    Write(file);
    // The registrar returned here is a temporary that ends with this statement, so r2 has to keep
    // the object alive by itself.
    Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(DefaultRegistrar().get(), IID_IvlsRegistrar2);
    ASSERT_EQ(S_OK, r2->SetSchemaVersion(5));
    std::string bytes = StoreBytes();
    EXPECT_NE(bytes.find("[Component.{nope}]"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("kept"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("SchemaVersion = 5"), std::string::npos) << bytes;
}

}  // namespace
}  // namespace coretest
