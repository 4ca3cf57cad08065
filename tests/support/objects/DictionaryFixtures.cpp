/*
 * Prepares a scratch system folder where fixture modules are copied, listed in a registrar store
 * and loaded from disk. The constructor points the modules' log variable at a file in that folder
 * and adds the core dictionary to the in-memory registrar; AddDictionary adds more entries.
 * Entries reach the disk only through WriteRegistrar, so it has to run before Registrar is asked
 * for them. The log variable belongs to the whole process, and the destructor restores what it
 * held before.
 */
#include "support/objects/DictionaryFixtures.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace support {

std::string DictionaryFixtureFolder() { return VLS_DICTIONARY_FIXTURE_DIR; }

SchemaSystem::SchemaSystem() {
    // Copied into a string, because the pointer from getenv may go stale at the setenv below. If
    // the variable was not set, m_previousLog stays empty and the destructor unsets it.
    if (const char* old = getenv(fixture::kLogVariable)) m_previousLog = old;
    m_log = m_root.system() + "dictionaries.log";
    setenv(fixture::kLogVariable, m_log.c_str(), 1);
    std::error_code ec;
    std::filesystem::create_directories(ModuleFolder(), ec);
    std::filesystem::permissions(m_root.root(), std::filesystem::perms(0755), ec);
    RegistrarComponent core =
        RegistrarFile::Dictionary(VelDictionaryID, "vlsCoreDD", Install("vlsCoreDD"), fixture::kCoreVersion);
    registrar.configurationPath = DatabasePath();
    registrar.Add(core);
}

SchemaSystem::~SchemaSystem() {
    if (m_previousLog) setenv(fixture::kLogVariable, m_previousLog->c_str(), 1);
    else unsetenv(fixture::kLogVariable);
}

std::string SchemaSystem::Install(const std::string& fixture, const std::string& as) {
    const std::string from = DictionaryFixtureFolder() + "/" + fixture + ".out";
    const std::string to = ModulePath(as.empty() ? fixture + ".out" : as);
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("cannot install " + from + ": " + ec.message());
    // copy_file carries over the source's permission bits, so the mode is set here whatever the
    // build gave the module.
    chmod(to.c_str(), 0644);
    return to;
}

RegistrarComponent& SchemaSystem::AddDictionary(const GUID& id, const std::string& fixture, uint32_t version,
                                                const std::string& as) {
    registrar.Add(RegistrarFile::Dictionary(id, fixture, Install(fixture, as), version));
    // The caller may still edit the component through this reference; such edits reach the store
    // at the next WriteRegistrar.
    return registrar.components.back();
}

void SchemaSystem::WriteRegistrar() {
    if (!registrar.WriteTo(m_root.store())) throw std::runtime_error("cannot write the registrar store");
    // Comes after the write, so that the next read finds the finished file.
    vlscore_test::ForgetRegistrarStores();
}

qo::zor::ComPtr<IvlsRegistrar> SchemaSystem::Registrar() {
    qo::zor::ComPtr<IvlsRegistrar> r;
    const HRESULT hr = vlsGetRegistrar(r.put());
    if (FAILED(hr) || !r) throw std::runtime_error("no registrar: " + std::to_string(hr));
    return r;
}

std::vector<std::string> SchemaSystem::BadFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_root.system(), ec)) {
        const std::string name = e.path().filename().string();
        // The name must be longer than the suffix: "config3.vld.bad" is listed, a file called just
        // ".bad" is not.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bad") == 0) out.push_back(name);
    }
    return out;
}

std::vector<std::string> SchemaSystem::TakeLog() {
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    in.close();
    std::error_code ec;
    // Removing the file makes the next call return only lines written since this one. A log that
    // does not exist gives an empty list.
    std::filesystem::remove(m_log, ec);
    return lines;
}

}  // namespace support
