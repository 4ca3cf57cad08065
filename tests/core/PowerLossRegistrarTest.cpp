// Power loss at every file step of the registrar's saves: the store is the
// old or the new one, never a mix, and a save that returned lasts.
#include <filesystem>

#include "RegistrarTestUtil.h"
#include "support/PowerLoss.h"
#include "vlsString.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;
using support::RegistrarFile;

class PowerLossRegistrar : public RegistrarTest {
protected:
    // The default registrar's path as the disk holds it; "<unreadable>"
    // when the store cannot be read, nullopt when it holds none.
    std::optional<std::string> PathOnDisk(bool* componentKept) {
        vlscore_test::ForgetRegistrarStores();
        IvlsRegistrar* raw = nullptr;
        if (vlsGetRegistrar(&raw) != S_OK) return "<unreadable>";
        Ref<IvlsRegistrar> r(raw);
        _vlsComponent2 rec;
        *componentKept = r->GetComponent(Id(1), &rec) == S_OK;
        if (*componentKept) vlsFreeComponent2Strings(&rec);
        WCHAR* p = nullptr;
        if (r->GetConfigurationPath(&p) != S_OK) return "<unreadable>";
        return Take(p);
    }

    powerloss::Step SaveStep(const std::string& name, bool storeBefore) {
        powerloss::Step s;
        s.name = name;
        s.lay = [this, storeBefore] {
            std::error_code ec;
            fs::remove_all(root.root() + "/c", ec);
            if (storeBefore) {
                RegistrarFile file;
                file.configurationPath = "/data/old.vls";
                file.Add(RegistrarFile::Dictionary(Id(1), "dict", "/m/d.out", 3));
                Write(file);
            }
            vlscore_test::ResetCoreState();
        };
        s.run = [] {
            IvlsRegistrar* r = nullptr;
            if (vlsGetRegistrar(&r) != S_OK || r->SetConfigurationPath(u"/data/new.vls") != S_OK) _exit(4);
            r->Release();
        };
        s.check = [this, storeBefore](bool finished) -> std::string {
            bool kept = false;
            const std::optional<std::string> path = PathOnDisk(&kept);
            const std::optional<std::string> old =
                storeBefore ? std::optional<std::string>("/data/old.vls") : std::nullopt;
            if (path != old && path != "/data/new.vls") return "the store holds " + path.value_or("no path");
            if (finished && path != "/data/new.vls") return "the finished save did not last";
            if (storeBefore && !kept) return "the component was lost";
            return {};
        };
        s.points = {vlscore_test::kRegistrarSavedPoint};
        return s;
    }
};

TEST_F(PowerLossRegistrar, ASaveLeavesTheOldOrTheNewStore) {
    powerloss::ExpectWholeAtEveryCrash(SaveStep("a setting written over the store", true));
    powerloss::ExpectWholeAtEveryCrash(SaveStep("the first store of a new system directory", false));
}

}  // namespace
}  // namespace coretest
