/*
 * Tests feed the runtime log through RtLog_listLog and look at the result through the testing
 * calls, which return copies of the entries or empty the log. The fixture turns the echo to stderr
 * off first, and the echo test turns it on again.
 */
#include <gtest/gtest.h>

#include <string>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

namespace vt = vlscore_test;

class RtLog : public ::testing::Test {
protected:
    void SetUp() override { vt::SetRtLogEcho(false); }
    vt::ScopedCoreState state_;
};

TEST_F(RtLog, KeepsOneEntryPerCall) {
    RtLog_listLog(0, E_OUTOFMEMORY, 0, "Fatal error: Out of memory", "HRESULT f(int)");
    RtLog_listLog(0, 0, 0, nullptr, nullptr);
    auto entries = vt::TakeRtLog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(entries[0].code), 0x8007000Eu);
    EXPECT_EQ(entries[0].text, "Fatal error: Out of memory");
    EXPECT_EQ(entries[0].where, "HRESULT f(int)");
    EXPECT_EQ(entries[1].code, 0);
    // Null text is kept as an empty string, and the entry still counts.
    EXPECT_EQ(entries[1].text, "");
    EXPECT_TRUE(vt::RtLogEntries().empty()) << "taking empties the log";
}

TEST_F(RtLog, KeepsOnlyTheNewestEntries) {
    for (int i = 0; i < 1100; ++i) RtLog_listLog(0, i, 0, "x", "");
    auto entries = vt::RtLogEntries();
    ASSERT_EQ(entries.size(), 1024u);
    // Codes run from 0 to 1099. With 1024 kept, the oldest 76 are gone, so the first one left has
    // code 76.
    EXPECT_EQ(entries.front().code, 1100 - 1024);
    EXPECT_EQ(entries.back().code, 1099);
}

TEST_F(RtLog, EchoGoesToStderr) {
    vt::SetRtLogEcho(true);
    ::testing::internal::CaptureStderr();
    RtLog_listLog(0, E_OUTOFMEMORY, 0, "Fatal error: Out of memory", "sig");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0x8007000E"), std::string::npos) << err;
    EXPECT_NE(err.find("Fatal error: Out of memory"), std::string::npos) << err;
    EXPECT_NE(err.find("sig"), std::string::npos) << err;
}

}  // namespace
