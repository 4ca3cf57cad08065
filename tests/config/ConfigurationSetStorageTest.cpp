// Attaching a storage, the configuration observers around it, and what the
// destructor does with the storage.
#include "config/ConfigTestSupport.h"
#include "support/RegistrarFile.h"
#include "vls/vlsCore.h"

using config_test::ConfigTest;
using config_test::RecordingObserver;
using support::FakeConfigStorage;

namespace {
using Log = std::vector<std::string>;
}

// Attaches storage doubles to a configuration and reads the outcome from reference counts, from a
// log shared by the observers and from the registrar's configuration path. A refused attach must
// leave the earlier storage in place and hold nothing of the new one, while a successful one
// replaces it completely. The observer tests fix the order of notifications and the effect of
// double registration, and the last test covers the destructor. A double starts with one
// reference, the test's own, so a count of 1 after Drop(c) means that the configuration gave
// everything back.
TEST_F(ConfigTest, SetStorageRefusals) {
    support::RegistrarRoot root;
    IvlsRegistrar* registrar = nullptr;
    ASSERT_EQ(vlsGetRegistrar(&registrar), S_OK);
    struct Case {
        const char* name;
        std::function<void(FakeConfigStorage&, CvlsCfgConfiguration*, RecordingObserver&, RecordingObserver&)> arm;
        HRESULT expected;
        Log observed;
    } cases[] = {
        {"URL fails", [](FakeConfigStorage& s, auto*, auto&, auto&) { s.SetAnswer("GetURL", E_ACCESSDENIED); },
         E_ACCESSDENIED, {}},
        {"observer refuses",
         [](FakeConfigStorage&, CvlsCfgConfiguration* c, RecordingObserver& yes, RecordingObserver& no) {
             // The agreeing observer comes first, so the log shows that it had already been told
             // when the second one refused. It gets no further call about the change that did not
             // happen.
             c->AddConfigurationObserver(&yes);
             c->AddConfigurationObserver(&no);
         },
         VLS_E_WRITE_REFUSED, {"yes.changing", "no.changing"}},
        {"registrar refuses the path",
         [](FakeConfigStorage&, auto*, auto&, auto&) {
             vlscore_test::SetRegistrarAnswer("SetConfigurationPath", E_ACCESSDENIED);
         },
         E_ACCESSDENIED, {}},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeConfigStorage first, second;
        first.SetUrl(u"/fake/first.vls");
        Log log;
        // The third argument is the observer's answer before the change; a fourth one would be its
        // answer afterwards.
        RecordingObserver yes(&log, "yes"), no(&log, "no", VLS_E_WRITE_REFUSED);
        CvlsCfgConfiguration* c = Make(registrar);
        ASSERT_EQ(c->SetStorage(&first), S_OK);
        // Armed only after the first storage is attached, so that attach succeeds and leaves no
        // entries in the log.
        k.arm(second, c, yes, no);
        // Null is turned down before the observers are asked. In the case with observers, the log
        // therefore holds just one round of entries, from the next call.
        EXPECT_EQ(c->SetStorage(nullptr), E_POINTER);
        EXPECT_EQ(c->SetStorage(&second), k.expected);
        // Still on the first storage; the second is not held.
        EXPECT_EQ(c->Storage(), static_cast<IvlsStorage*>(&first));
        EXPECT_EQ(second.refCount(), 1u);
        EXPECT_EQ(second.CallCount("GetURL"), 1u);
        EXPECT_EQ(log, k.observed);
        // This answer belongs to the registrar double and not to c, so it must be reset before the
        // next case attaches its first storage.
        vlscore_test::SetRegistrarAnswer("SetConfigurationPath", S_OK);
        WCHAR* path = nullptr;
        ASSERT_EQ(registrar->GetConfigurationPath(&path), S_OK);
        // In all three cases the registrar still names the first storage, even when it was the
        // registrar itself that refused.
        EXPECT_EQ(std::u16string(path ? path : u""), u"/fake/first.vls");
        vlsFree(path);
        Drop(c);
        EXPECT_EQ(first.refCount(), 1u);
    }
    registrar->Release();
}

TEST_F(ConfigTest, StorageWithoutInternalFaceIsSetAndTheQueryCodeAnswered) {
    FakeConfigStorage s;
    s.SetAnswered(IID_IvlsInternalStorage, false);
    s.SetAnswered(IID_IvlsFastStorage, false);
    CvlsCfgConfiguration* c = Make();
    // E_NOINTERFACE does not mean refusal here: the storage stays attached and is released when
    // the configuration goes.
    EXPECT_EQ(c->SetStorage(&s), E_NOINTERFACE);
    EXPECT_EQ(c->Storage(), static_cast<IvlsStorage*>(&s));
    // One reference is the test's and one is for the storage itself. The two missing faces add
    // none; with them the count would be 4.
    EXPECT_EQ(s.refCount(), 2u);
    // Plain forwarding works; the missing faces give E_FAIL.
    EXPECT_EQ(c->UpdateIndices(), S_OK);
    EXPECT_EQ(c->RemoveObjectByClass(GUID_NULL, GUID_NULL), E_FAIL);
    Drop(c);
    EXPECT_EQ(s.refCount(), 1u);
}

TEST_F(ConfigTest, SecondStorageReplacesTheFirst) {
    FakeConfigStorage first, second;
    for (BOOL offline : {FALSE, TRUE}) {
        SCOPED_TRACE(offline);
        // The doubles outlive the loop's rounds, so each configuration must bring both back to a
        // count of 1 or the next round's counts are off.
        CvlsCfgConfiguration* c = Make(nullptr, offline);
        ASSERT_EQ(c->SetStorage(&first), S_OK);
        EXPECT_EQ(first.refCount(), 4u);  // the storage and its two further faces
        ASSERT_EQ(c->SetStorage(&second), S_OK);
        // All three references to the old storage go with the replacement: 4 - 3 = 1.
        EXPECT_EQ(first.refCount(), 1u);
        EXPECT_EQ(second.refCount(), 4u);
        EXPECT_EQ(c->Storage(), static_cast<IvlsStorage*>(&second));
        EXPECT_EQ(c->ExpertManager().Configuration(), c);
        Drop(c);
        EXPECT_EQ(second.refCount(), 1u);
    }
}

TEST_F(ConfigTest, ObserversAreToldBeforeAndAfterInOrder) {
    Log log;
    RecordingObserver a(&log, "a"), b(&log, "b", S_OK, E_FAIL);
    FakeConfigStorage s;
    CvlsCfgConfiguration* c = Make();
    ASSERT_EQ(c->AddConfigurationObserver(&a), S_OK);
    ASSERT_EQ(c->AddConfigurationObserver(&b), S_OK);
    // b's failing StorageChanged is ignored.
    EXPECT_EQ(c->SetStorage(&s), S_OK);
    // Both observers agree before either hears that the change has happened; the two rounds do not
    // mix.
    EXPECT_EQ(log, (Log{"a.changing", "b.changing", "a.changed", "b.changed"}));
    EXPECT_EQ(a.lastStorage, static_cast<IvlsStorage*>(&s));
    EXPECT_EQ(a.lastConfiguration, static_cast<IvlsConfiguration*>(static_cast<IvlsConfiguration3*>(c)));
    EXPECT_EQ(a.refCount(), 2u);
    Drop(c);
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_EQ(b.refCount(), 1u);
}

TEST_F(ConfigTest, ObserverRemovalTakesTheFirstOccurrence) {
    Log log;
    RecordingObserver a(&log, "a"), b(&log, "b"), stranger(&log, "stranger");
    CvlsCfgConfiguration* c = Make();
    EXPECT_EQ(c->AddConfigurationObserver(nullptr), E_POINTER);
    ASSERT_EQ(c->AddConfigurationObserver(&a), S_OK);
    ASSERT_EQ(c->AddConfigurationObserver(&b), S_OK);
    ASSERT_EQ(c->AddConfigurationObserver(&a), S_OK);
    // Registering the same observer twice is allowed and holds it twice: 1 of the test plus 2
    // makes 3.
    EXPECT_EQ(a.refCount(), 3u);
    EXPECT_EQ(c->RemoveConfigurationObserver(nullptr), E_POINTER);
    EXPECT_EQ(c->RemoveConfigurationObserver(&stranger), E_FAIL);
    EXPECT_EQ(c->RemoveConfigurationObserver(&a), S_OK);
    EXPECT_EQ(a.refCount(), 2u);
    FakeConfigStorage s;
    ASSERT_EQ(c->SetStorage(&s), S_OK);
    // The first a went; b and the second a keep their places.
    EXPECT_EQ(log, (Log{"b.changing", "a.changing", "b.changed", "a.changed"}));
    EXPECT_EQ(c->RemoveConfigurationObserver(&a), S_OK);
    // Each removal undoes one registration. Both of a's are gone by now, so a further removal
    // finds nothing.
    EXPECT_EQ(c->RemoveConfigurationObserver(&a), E_FAIL);
    EXPECT_EQ(stranger.refCount(), 1u);
    // b is still registered here, so its reference is given back by the destructor.
    Drop(c);
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_EQ(b.refCount(), 1u);
}

// ReleaseDatabase is called only if somebody else still holds the storage and the storage answers
// IID_IvlsStorageRelease. Without the other holder, the configuration's references are the last
// ones and the count ends at 0 with no such call.
TEST_F(ConfigTest, DestructorGivesUpTheDatabaseOnlyWhenOthersKeepTheStorage) {
    struct Case {
        const char* name;
        bool otherHolder;
        bool releaseFace;
        size_t expectedCalls;
    } cases[] = {
        {"another holder", true, true, 1},
        {"last holder", false, true, 0},
        {"another holder, no release face", true, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeConfigStorage s;
        s.SetAnswered(IID_IvlsStorageRelease, k.releaseFace);
        CvlsCfgConfiguration* c = Make();
        ASSERT_EQ(c->SetStorage(&s), S_OK);
        if (!k.otherHolder) s.Release();  // the test's own reference goes first
        // Forgets the calls made while attaching, so that only those of the destructor are
        // counted.
        s.ClearCalls();
        Drop(c);
        EXPECT_EQ(s.CallCount("ReleaseDatabase"), k.expectedCalls);
        EXPECT_EQ(s.refCount(), k.otherHolder ? 1u : 0u);
    }
}
