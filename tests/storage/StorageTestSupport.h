// Helpers of the storage tests: the bracket list and small readers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "neo/NeoKitTest.h"
#include "support/FakeObject.h"
#include "support/ObserverFakes.h"
#include "support/Ref.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace storagetest {

using support::Ref;
using support::StorageWorld;
using support::TestGuid;
using T = CvlsNeoStorageTesting;
namespace tags = support::tags;

// A list whose application is a script: it holds its own mutex for the walk
// as a real list does, brackets the script with BeginChanges/EndChanges on
// the target and ends with the script's result.
class BracketList : public support::ScriptedChangeList {
public:
    explicit BracketList(std::function<HRESULT(IvlsChangeTarget*)> body) : body_(std::move(body)) {}
    HRESULT ApplyChanges(IvlsChangeTarget* target) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        HRESULT hr = target->BeginChanges();
        if (FAILED(hr)) return hr;
        hr = body_ ? body_(target) : S_OK;
        return target->EndChanges(hr);
    }

protected:
    ~BracketList() override = default;

private:
    std::function<HRESULT(IvlsChangeTarget*)> body_;
    std::recursive_mutex mutex_;
};

inline Ref<BracketList> MakeBracketList(std::function<HRESULT(IvlsChangeTarget*)> body) {
    Ref<BracketList> list;
    *list.out() = new BracketList(std::move(body));
    return list;
}

inline int32_t ReadI32(CvlsNeoObject* o) {
    LONG v = -12345;
    EXPECT_EQ(o->GetI32(tags::kI32, &v), S_OK);
    return v;
}

inline IvlsChangeTarget* Target(CvlsNeoStorage& s) { return static_cast<IvlsChangeTarget*>(&s); }

// Number of records the storage's own list holds (modify records).
inline size_t ModifyRecords(CvlsNeoStorage& s) {
    CvlsChangeList* list = T::ChangeList(s);
    return list ? list->GetRecords(3).size() : 0;
}

class StorageTest : public ::testing::Test {
protected:
    void TearDown() override {
        neokit_test::DisarmThrows();
        neokit_test::Disarm();
    }
    StorageWorld world;
    CvlsNeoStorage& s = world.storage();
};

}  // namespace storagetest
