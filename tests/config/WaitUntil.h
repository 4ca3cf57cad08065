// Polls until pred holds; fails the test after 10 s.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace config_test {

template <class Pred>
void WaitUntil(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never came true";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace config_test
