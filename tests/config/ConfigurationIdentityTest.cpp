// The configuration's identity: its interface table through every base,
// reference counting, the identifier and the small status answers.
#include <set>

#include "config/ConfigTestSupport.h"
#include "vlsIppConfiguration.h"
#include "vlsQuantumLock.h"

using config_test::ConfigTest;

namespace {

// One row of the expected interface table. The expected pointer is worked out by a function
// because the table is constant, while the configuration and so its addresses exist only inside a
// test.
struct Face {
    const char* name;
    const IID* iid;
    void* (*expected)(CvlsCfgConfiguration*);
};

template <class I>
void* As(CvlsCfgConfiguration* c) {
    return static_cast<I*>(c);
}

// The table in the order the configuration answers it.
const Face kFaces[] = {
    {"IUnknown", &IID_IUnknown, &As<IvlsConfiguration3>},
    {"IvlsConfiguration", &IID_IvlsConfiguration, &As<IvlsConfiguration3>},
    {"IvlsConfiguration2", &IID_IvlsConfiguration2, &As<IvlsConfiguration3>},
    {"IvlsConfiguration3", &IID_IvlsConfiguration3, &As<IvlsConfiguration3>},
    {"IvlsStorage", &IID_IvlsStorage, &As<IvlsConfiguration3>},
    {"IvlsFastStorage", &IID_IvlsFastStorage, &As<IvlsFastStorage>},
    {"IvlsAtomicCommit", &IID_IvlsAtomicCommit, &As<IvlsAtomicCommit>},
    {"IvlsAtomicSynchronize", &IID_IvlsAtomicSynchronize, &As<IvlsAtomicSynchronize>},
    {"IvlsChangeListSource", &IID_IvlsChangeListSource, &As<IvlsChangeListSource>},
    {"IvlsChangeListNotifier", &IID_IvlsChangeListNotifier, &As<IvlsChangeListNotifier>},
    {"IvlsAtomicImport", &IID_IvlsAtomicImport, &As<IvlsAtomicImport>},
    {"IvlsInternalStorage", &IID_IvlsInternalStorage, &As<IvlsInternalStorage>},
    {"IvlsDictionaryDependencies", &IID_IvlsDictionaryDependencies, &As<IvlsDictionaryDependencies>},
    {"IvlsDictionaryMapping", &IID_IvlsDictionaryMapping, &As<IvlsDictionaryMapping>},
    {"CLSID_vlsNeoConfiguration", &CLSID_vlsNeoConfiguration, &As<IvlsConfiguration3>},
    {"IvlsServerSynchronizedConfiguration", &IID_IvlsServerSynchronizedConfiguration,
     &As<IvlsServerSynchronizedConfiguration2>},
    {"IvlsServerSynchronizedConfiguration2", &IID_IvlsServerSynchronizedConfiguration2,
     &As<IvlsServerSynchronizedConfiguration2>},
    {"IvlsTransactionLockCfg", &IID_IvlsTransactionLockCfg, &As<IvlsTransactionLockCfg>},
    {"IvlsServerStatus", &IID_IvlsServerStatus, &As<IvlsServerStatus>},
};

// Every base the object has, as the IUnknown a caller holding it would use.
std::vector<std::pair<const char*, IUnknown*>> Bases(CvlsCfgConfiguration* c) {
    // IvlsChangeCascader is listed although kFaces has no row for it: the object derives from it,
    // so its IUnknown slots must work, yet its own identifier is refused.
    return {
        {"primary", static_cast<IvlsConfiguration3*>(c)},
        {"IvlsFastStorage", static_cast<IvlsFastStorage*>(c)},
        {"IvlsAtomicCommit", static_cast<IvlsAtomicCommit*>(c)},
        {"IvlsAtomicSynchronize", static_cast<IvlsAtomicSynchronize*>(c)},
        {"IvlsChangeCascader", static_cast<IvlsChangeCascader*>(c)},
        {"IvlsChangeListSource", static_cast<IvlsChangeListSource*>(c)},
        {"IvlsChangeListNotifier", static_cast<IvlsChangeListNotifier*>(c)},
        {"IvlsAtomicImport", static_cast<IvlsAtomicImport*>(c)},
        {"IvlsInternalStorage", static_cast<IvlsInternalStorage*>(c)},
        {"IvlsDictionaryDependencies", static_cast<IvlsDictionaryDependencies*>(c)},
        {"IvlsDictionaryMapping", static_cast<IvlsDictionaryMapping*>(c)},
        {"IvlsServerSynchronizedConfiguration2", static_cast<IvlsServerSynchronizedConfiguration2*>(c)},
        {"IvlsTransactionLockCfg", static_cast<IvlsTransactionLockCfg*>(c)},
        {"IvlsServerStatus", static_cast<IvlsServerStatus*>(c)},
    };
}

}  // namespace

TEST_F(ConfigTest, QueryInterfaceAnswersItsTableThroughEveryBase) {
    CvlsCfgConfiguration* c = Make();
    // Asks for the 19 identifiers through each of the 14 bases, 266 queries in all.
    for (const auto& [baseName, base] : Bases(c)) {
        SCOPED_TRACE(baseName);
        for (const Face& f : kFaces) {
            SCOPED_TRACE(f.name);
            void* answer = nullptr;
            // Fatal on failure, because the Release below would go through a pointer that was not
            // filled in.
            ASSERT_EQ(base->QueryInterface(*f.iid, &answer), S_OK);
            EXPECT_EQ(answer, f.expected(c));
            // Make leaves two references, so a successful query gives 3 and releasing the answer
            // gives 2 again; the next row starts from the same count.
            EXPECT_EQ(c->RefCount(), 3);
            static_cast<IUnknown*>(answer)->Release();
            EXPECT_EQ(c->RefCount(), 2);
        }
        // AddRef and Release through the base act on the whole object.
        EXPECT_EQ(base->AddRef(), 3u);
        EXPECT_EQ(base->Release(), 2u);
    }
    Drop(c);
}

TEST_F(ConfigTest, QueryInterfaceRefusals) {
    CvlsCfgConfiguration* c = Make();
    const IID* refused[] = {&IID_IvlsChangeCascader, &IID_IvlsStorageRelease, &IID_IvlsConfigurationObserver,
                            &IID_IvlsInProcessClientWatcher, &CLSID_vlsNeoStorage, &GUID_NULL};
    for (const IID* iid : refused) {
        // Starts as something other than null, so the check below proves that a refusal clears the
        // out pointer.
        void* answer = reinterpret_cast<void*>(1);
        EXPECT_EQ(c->QueryInterface(*iid, &answer), E_NOINTERFACE);
        EXPECT_EQ(answer, nullptr);
    }
    EXPECT_EQ(c->QueryInterface(IID_IvlsStorage, nullptr), E_POINTER);
    EXPECT_EQ(c->RefCount(), 2);
    Drop(c);
}

TEST_F(ConfigTest, GetStorageAnswersTheConfigurationItself) {
    CvlsCfgConfiguration* c = Make();
    EXPECT_EQ(c->GetStorage(nullptr), E_POINTER);
    IvlsStorage* storage = nullptr;
    ASSERT_EQ(c->GetStorage(&storage), S_OK);
    void* self = nullptr;
    // Asking for the class identifier leads to the primary base, whichever base GetStorage handed
    // out, so the two can be compared. GetStorage and this query each add a reference, hence the
    // two releases before the count is 2 again.
    ASSERT_EQ(storage->QueryInterface(CLSID_vlsNeoConfiguration, &self), S_OK);
    EXPECT_EQ(self, static_cast<IvlsConfiguration3*>(c));
    static_cast<IUnknown*>(self)->Release();
    storage->Release();
    EXPECT_EQ(c->RefCount(), 2);
    Drop(c);
}

TEST_F(ConfigTest, TwoReleasesDeleteAFreshConfigurationAndClearTheSingleton) {
    CvlsCfgConfiguration* c = Make();
    EXPECT_EQ(c->RefCount(), 2);
    // Set by hand to see when it is cleared: the first release goes from 2 to 1 and keeps it, the
    // second reaches 0, deletes the object and nulls it. After that c must not be used.
    CvlsCfgConfiguration::m_Configuration = c;
    EXPECT_EQ(c->Release(), 1u);
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, c);
    EXPECT_EQ(c->Release(), 0u);
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
}

TEST_F(ConfigTest, ReleaseWithoutAGuardStillCounts) {
    CvlsCfgConfiguration* c = Make();
    qo::zor::osdep::Mutex* guard = CvlsCfgConfiguration::m_ConfigurationGuard;
    // Release has to count and delete with no mutex to take. The pointer is put back at the end,
    // so TearDown finds the static as it was.
    CvlsCfgConfiguration::m_ConfigurationGuard = nullptr;
    EXPECT_EQ(c->Release(), 1u);
    EXPECT_EQ(c->Release(), 0u);
    CvlsCfgConfiguration::m_ConfigurationGuard = guard;
}

TEST_F(ConfigTest, ConstructorMakesItsPartsOverItself) {
    CvlsCfgConfiguration* c = Make();
    ASSERT_NE(c->QuantumLock(), nullptr);
    ASSERT_NE(c->IppConfiguration(), nullptr);
    // Both parts point back at the configuration, and the second one shares its lock instead of
    // having another. The storage stays null until one is set.
    EXPECT_EQ(c->QuantumLock()->Configuration(), c);
    EXPECT_EQ(c->IppConfiguration()->Configuration(), c);
    EXPECT_EQ(c->IppConfiguration()->QuantumLock(), c->QuantumLock());
    EXPECT_EQ(c->Storage(), nullptr);
    Drop(c);
}

TEST_F(ConfigTest, FailingGuidEndsTheConstructorWithItsCode) {
    // Makes the next GUID fail with this code. Make is not used because it expects S_OK, and hr
    // starts as S_OK so that the failure can only come from the constructor.
    vlscore_test::FailNextGuids(1, E_ACCESSDENIED);
    HRESULT hr = S_OK;
    auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    // The constructor stopped before its parts; the object is still whole.
    EXPECT_EQ(c->QuantumLock(), nullptr);
    EXPECT_EQ(c->IppConfiguration(), nullptr);
    // Deleted directly with both parts still null, so the destructor has to cope with them.
    delete c;
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
}

TEST_F(ConfigTest, ConfigurationIdIsStableAndOwn) {
    CvlsCfgConfiguration* a = Make();
    CvlsCfgConfiguration* b = Make();
    vlsID first = GUID_NULL, again = GUID_NULL, other = GUID_NULL;
    EXPECT_EQ(a->GetConfigurationID(nullptr), E_POINTER);
    ASSERT_EQ(a->GetConfigurationID(&first), S_OK);
    ASSERT_EQ(a->GetConfigurationID(&again), S_OK);
    ASSERT_EQ(b->GetConfigurationID(&other), S_OK);
    // Needed beside the next check, since two calls that wrote nothing would also leave first and
    // again equal.
    EXPECT_NE(first, GUID_NULL);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    Drop(a);
    Drop(b);
}

TEST_F(ConfigTest, SmallAnswersBeforeTheirWork) {
    CvlsCfgConfiguration* c = Make();
    // Neither TRUE nor FALSE, so the check below shows that the call wrote its answer.
    BOOL blocked = 7;
    EXPECT_EQ(c->IsServerBlockedByExpert(nullptr), E_POINTER);
    EXPECT_EQ(c->IsServerBlockedByExpert(&blocked), S_OK);
    EXPECT_EQ(blocked, FALSE);
    // The x marks the buffer: both name queries answer S_FALSE here and must leave the text alone.
    WCHAR name[255] = {u'x', 0};
    EXPECT_EQ(c->GetCurrentExpertName(nullptr), E_POINTER);
    EXPECT_EQ(c->GetCurrentExpertName(name), S_FALSE);
    EXPECT_EQ(c->GetLastPastDueExpertName(nullptr), E_POINTER);
    EXPECT_EQ(c->GetLastPastDueExpertName(name), S_FALSE);
    EXPECT_EQ(name[0], u'x');  // untouched
    vlsID cookie = GUID_NULL;
    EXPECT_EQ(c->AddObserver3(0, GUID_NULL, nullptr, &cookie), E_NOTIMPL);
    EXPECT_EQ(c->SetOptionWord(0x1234), S_OK);
    EXPECT_EQ(c->OptionWord(), 0x1234u);
    Drop(c);
}
