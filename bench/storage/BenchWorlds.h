// Worlds the storage benchmarks share: objects made by the storage, and the
// kit doing the writes an applied change list makes.
#pragma once

#include <cstdlib>
#include <set>
#include <vector>

#include "FixtureDictionaries.h"
#include "support/objects/TestSchema.h"
#include "support/storage/ApplyWorld.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace bench_storage {

// A database made by Create with ExampleDD (journaling on, checkpoints off)
// and `objects` objects of the base class made by the storage, so that every
// GUID is cached; each holds u32 7 and its index as i32. Committed.
struct ObjectWorld {
    support::DatabaseWorld world;
    support::DatabaseWorld::StoragePtr storage;
    std::vector<GUID> ids;
    vlsInitRoutine init = nullptr;
    int32_t neoClass = 0;

    explicit ObjectWorld(size_t objects) {
        using T = CvlsNeoStorageTesting;
        constexpr ULONG kBatch = 1000;
        world.settings.checkpointsEnabled = 0;
        world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
        world.Write();
        storage = world.NewStorage();
        if (!storage || support::DatabaseWorld::Create(*storage, nullptr) != S_OK) std::abort();
        {
            DBGuardLock lock;
            CvlsNeoClassMap::ClassData* data = nullptr;
            if (T::ClassMap(*storage).GetClassData(support::kBaseClassGuid, true, &data) != S_OK || !data->m_pMeta)
                std::abort();
            init = data->m_pMeta->InitRoutine;
            neoClass = data->m_NeoClassID;
            std::set<CvlsNeoClassMap::ClassData*> classes{data};
            storage->CreateClassRecords(classes);
        }
        std::vector<IvlsObject*> made(kBatch);
        for (size_t done = 0; done < objects; done += kBatch) {
            if (storage->CreateInstances(support::kBaseClassGuid, kBatch, made.data()) != S_OK) std::abort();
            for (IvlsObject* o : made) {
                GUID g = GUID_NULL;
                o->GetID(&g);
                o->SetU32(support::tags::kU32, 7);
                o->SetI32(support::tags::kI32, static_cast<LONG>(ids.size()));
                ids.push_back(g);
                o->Release();
            }
            if (storage->Commit(0, nullptr) != S_OK) std::abort();
        }
    }
    CNeoDatabase* db() { return CvlsNeoStorageTesting::Database(*storage); }
};

// What applying modifies of the ApplyDD nodes TestGuid(1..n) writes, done
// with the kit: per node a GUID-key find and four setValue, then one commit.
inline void KitModifyNodes(CNeoDatabase* db, uint32_t n, int32_t i32, uint32_t u32, const ENeoBlob& text,
                           const GUID& guid) {
    namespace apply = fixture::apply;
    DBGuardLock lock;
    for (uint32_t i = 1; i <= n; ++i) {
        const GUID id = support::TestGuid(i);
        TNeoSwizzler<CNeoKeyBase> key;
        CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2);
        TNeoSwizzler<CNeoPersist> record;
        if (!db->findObject(record, CNeoSelect(apply::kNodeClass, false, key.get(), nullptr)) || !record)
            std::abort();
        record->setValue(apply::kI32, kI32DataType, &i32);
        record->setValue(apply::kU32, kU32DataType, &u32);
        record->setValue(apply::kText, kStringDataType, &text);
        record->setValue(apply::kGuid, kGuidDataType, &guid);
    }
    db->commit();
}

}  // namespace bench_storage
