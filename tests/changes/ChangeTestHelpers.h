// Shared set-up of the change tests: objects with a class, fault-point
// arming and the out-of-memory reports seen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/FakeObject.h"
#include "support/Ref.h"
#include "support/vlsChangeFakes.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsChangeList.h"

namespace changetest {

using support::FakeClass;
using support::FakeObject;
using support::Ref;
using support::TestGuid;

// Objects of one class, owned by the test; each starts with the test's
// single reference, so refCount() == 1 means "balanced".
class Objects {
public:
    Objects() : m_class(new FakeClass(TestGuid(900))) {}
    FakeObject* Make(uint32_t n) {
        auto* o = new FakeObject(TestGuid(n));
        o->SetClass(m_class.get());
        m_owned.emplace_back(o);
        return o;
    }
    FakeClass* cls() { return m_class.get(); }
    // True when no object holds more than the test's reference.
    bool Balanced() const {
        for (auto& o : m_owned)
            if (o->refCount() != 1) return false;
        return true;
    }

private:
    Ref<FakeClass> m_class;
    std::vector<Ref<FakeObject>> m_owned;
};

// A new list with the caller's reference.
inline Ref<IvlsChangeList> MakeList(DWORD kind = 8, uint32_t id = 800,
                                    const WCHAR* name = u"vls") {
    auto* list = new CvlsChangeList(kind, TestGuid(id), name);
    list->AddRef();
    return Ref<IvlsChangeList>(list);
}

inline std::string NameOf(IvlsChangeList* list) {
    vlsChangeSource src{};
    list->GetSource(&src);
    return std::string(src.name, src.name + std::char_traits<char16_t>::length(src.name));
}

// Arms a fault point by its exact text (every pass answers 1).
inline void FailPoint(const std::string& text) { vlscore_test::FailPoint(text); }
// Records every point text passed.
inline void RecordPoints() {
    vlscore_test::ClearPointsSeen();
    vlscore_test::RecordPoints(true);
}
inline std::vector<std::string> PointsSeen() { return vlscore_test::PointsSeen(); }
inline void ResetHook() { vlscore_test::ResetTestHook(); }
// Signatures of the out-of-memory reports made since the last call.
inline std::vector<std::string> TakeOomReports() {
    std::vector<std::string> r;
    for (const auto& e : vlscore_test::TakeRtLog())
        if (e.code == E_OUTOFMEMORY && e.text == "Fatal error: Out of memory") r.push_back(e.where);
    return r;
}

}  // namespace changetest
