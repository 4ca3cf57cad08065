// A dictionary module loaded while allocations fail: every allocation of the
// load (the module's own registration of its classes included) fails once in
// turn. The load answers S_OK or E_OUTOFMEMORY, never ends the process, and
// leaves either all of the module's classes in the kit's table or none; a
// later load succeeds.
#include <filesystem>

#include "ClassMapTestSupport.h"
#include "support/vlsAllocFail.h"
#include "vlsSample.h"

namespace classmap_test {
namespace {

struct ModuleRow {
    const char* name;
    std::string path;  // of the file to install
    GUID id;
    NeoClassID someClass;  // one class only the module registers
};

qo::zor::String W(const std::string& s) { return qo::zor::String(qo::zor::NarrowString(s.c_str())); }
std::string FixtureFile(const char* name) { return std::string(VLS_DICTIONARY_FIXTURE_DIR) + "/" + name; }

std::vector<ModuleRow> Modules() {
    return {
        {"Product", FixtureFile("ProductDD.out"), fixture::kProductDictionaryID, fixture::kProductDerivedClass},
        {"Driver", FixtureFile("Drv01DD.out"), fixture::kDriverDictionaryID, fixture::kDriverClass},
        {"ClassTree", FixtureFile("ClassTreeDD.out"), fixture::kClassTreeDictionaryID, fixture::kTreeBaseClass},
        {"Sample", std::string(VLS_SAMPLE_PLUGIN_DIR) + "/sampleDD.out", vls_sample::kDictionaryID,
         vls_sample::kDeviceClass},
    };
}

class ClassMapLoadAllocationSweep : public ClassMapTest {
protected:
    support::LockdownGuard lockdown_;
};

TEST_F(ClassMapLoadAllocationSweep, AModuleLoadUnderOutOfMemoryFailsWholeAndALaterLoadSucceeds) {
    sys.WriteRegistrar();
    auto map = NewMap();
    for (const ModuleRow& row : Modules()) {
        SCOPED_TRACE(row.name);
        const std::string installed = sys.ModuleFolder() + std::filesystem::path(row.path).filename().string();
        std::filesystem::copy_file(row.path, installed, std::filesystem::copy_options::overwrite_existing);
        DictionaryData d;
        d.m_Guid = row.id;
        d.m_Path = W(installed);
        size_t failed = 0;
        std::string wrong;
        const size_t runs = support::ForEachAllocationFailure([&] {
            const HRESULT hr = map->LoadDictionary(&d);
            const bool registered = CNeoMetaClassBase::FindByID(row.someClass) != nullptr;
            if (hr == S_OK && d.m_pLibrary && registered) {
                delete d.m_pLibrary;
                d.m_pLibrary = nullptr;
                return;
            }
            if (hr == E_OUTOFMEMORY && !d.m_pLibrary && !registered) {
                ++failed;
                return;
            }
            if (wrong.empty())
                wrong = "0x" + std::to_string(static_cast<uint32_t>(hr)) + (registered ? " registered" : "") +
                        (d.m_pLibrary ? " loaded" : "");
            delete d.m_pLibrary;
            d.m_pLibrary = nullptr;
        });
        vlscore_test::TakeRtLog();
        EXPECT_TRUE(wrong.empty()) << wrong;
        EXPECT_GT(runs, 0u);
        EXPECT_GT(failed, 0u);
        ASSERT_EQ(S_OK, map->LoadDictionary(&d));
        EXPECT_NE(nullptr, CNeoMetaClassBase::FindByID(row.someClass));
        delete d.m_pLibrary;
        d.m_pLibrary = nullptr;
        EXPECT_EQ(nullptr, CNeoMetaClassBase::FindByID(row.someClass));
    }
}

}  // namespace
}  // namespace classmap_test
