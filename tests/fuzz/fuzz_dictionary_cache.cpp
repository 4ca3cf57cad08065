// Any bytes as the dictionary cache, with a checksum that matches them: the
// class map starts either from them, consistently, or by rebuilding the
// cache from the modules; it never crashes or leaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ini/md5vls.h"
#include "support/objects/DictionaryFixtures.h"
#include "vlsNeoClassMap.h"

namespace {

support::SchemaSystem* g_system = nullptr;
IvlsRegistrar* g_registrar = nullptr;

void Check(bool ok) {
    if (!ok) abort();
}

// Every class sits in its dictionary and in the id map, its base exists
// and every dictionary's list holds only its own entered classes.
void CheckConsistent(const CvlsNeoClassMap& map) {
    for (const auto& [id, c] : map.ClassesByID()) {
        Check(c && c->m_NeoClassID == id && c->m_pDictionary);
        Check(map.Dictionaries().count(c->m_pDictionary->m_Guid) == 1);
        Check(map.Dictionaries().at(c->m_pDictionary->m_Guid) == c->m_pDictionary);
        if (c->m_BaseNeoClassID) Check(map.ClassesByID().count(c->m_BaseNeoClassID) == 1);
        auto g = map.ClassesByGuid().find(c->m_Guid);
        Check(g != map.ClassesByGuid().end());
    }
    for (const auto& [guid, d] : map.Dictionaries())
        for (auto* c : d->m_Classes) Check(map.ClassesByID().at(c->m_NeoClassID) == c && c->m_pDictionary == d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VLS_RTLOG_ECHO", "0", 1);
    g_system = new support::SchemaSystem;
    g_system->AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
    g_system->WriteRegistrar();
    g_registrar = g_system->Registrar().detach();
    atexit([] {
        g_registrar->Release();
        delete g_system;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    unsigned char digest[16];
    Cmd5vls::Digest(data, size, digest);
    Check(support::WriteFileBytes(g_system->CachePath(), std::string(reinterpret_cast<const char*>(data), size)));
    Check(support::WriteFileBytes(g_system->ChecksumPath(), std::string(reinterpret_cast<char*>(digest), 16)));
    {
        CvlsNeoClassMap map;
        map.SetRegistrar(g_registrar);
        Check(map.Initialize(g_system->DatabasePathW().c_str(), false, false) == S_OK);
        CheckConsistent(map);
    }
    g_system->TakeLog();
    for (const auto& bad : g_system->BadFiles()) std::remove((g_system->System() + bad).c_str());
    return 0;
}
