// Installing one build of the two-generation DeviceDD fixture.
#pragma once

#include <cstdint>
#include <string>

#include "FixtureDictionaries.h"
#include "support/storage/StorageWorld.h"

// DeviceDD's module becomes the build of `version` under its one file name,
// registered as an installation would leave it.
inline void UseDeviceBuild(support::DatabaseWorld& world, uint32_t version) {
    const std::string path = world.system().Install("device" + std::to_string(version) + "/DeviceDD", "DeviceDD.out");
    for (auto& c : world.system().registrar.components)
        if (c.id == fixture::device::kDictionaryID) {
            c.path = path;
            c.schemaVersion = version;
            c.state = 23;
        }
    world.Write();
}
