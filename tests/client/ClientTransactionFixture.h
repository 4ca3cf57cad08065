// The fixture of the client-transaction tests: a client over the double of
// the inner configuration with a group (and the group-steps bit), the
// server faces offered, and change lists for the runs and imports to hand
// out.
#pragma once

#include <list>

#include "InProcessClientFixture.h"
#include "support/FakeObject.h"
#include "support/Ref.h"
#include "vls/vlsModule.h"
#include "vlsChangeList.h"

namespace client_test {

// Options naming a group, with or without the group-steps bit.
struct GroupOptions {
    explicit GroupOptions(const WCHAR* group, ULONG word = CvlsInProcessClientCfg::kGroupStepsOption) {
        record.size = sizeof record;
        record.flags = VLS_STARTUP_OPTION_WORD_VALID | (group ? VLS_STARTUP_CLIENT_NAME_VALID : 0u);
        record.optionWord = word;
        record.clientName = const_cast<WCHAR*>(group);
    }
    vlsStartupOptions record{};
};

// A change list holding one added object (given a class, which the list
// asks for); dirty.
inline support::Ref<IvlsChangeList> DirtyList(support::ListedObject* object) {
    support::Ref<support::FakeClass> cls(new support::FakeClass(Id(800)));
    object->SetClass(cls.get());
    auto* raw = new CvlsChangeList(7, Id(900), u"run");
    raw->AddRef();
    support::Ref<IvlsChangeList> list(static_cast<IvlsChangeList*>(raw));
    EXPECT_EQ(list->AppendAddObject(object, TRUE), S_OK);
    return list;
}

inline support::Ref<IvlsChangeList> CleanList() {
    auto* raw = new CvlsChangeList(7, Id(901), u"run");
    raw->AddRef();
    return support::Ref<IvlsChangeList>(static_cast<IvlsChangeList*>(raw));
}

class ClientTransactionTest : public DoubleTest {
protected:
    void SetUp() override {
        DoubleTest::SetUp();
        inner.offerServerSync = true;
        inner.offerAtomicSync = true;
    }
    CvlsInProcessClientCfg* Grouped(const WCHAR* group = u"G1",
                                    ULONG word = CvlsInProcessClientCfg::kGroupStepsOption) {
        options_.emplace_back(group, word);
        return Client(&options_.back().record);
    }
    // Opens a client transaction on the calling thread.
    static void Open(CvlsInProcessClientCfg* c) {
        BOOL can = FALSE;
        ASSERT_EQ(c->CanClientTransact(&can), S_OK);
        ASSERT_TRUE(can);
    }
    std::list<GroupOptions> options_;
};

}  // namespace client_test
