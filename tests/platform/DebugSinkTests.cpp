/*
 * Tests that a sink installed with SetDebugSink receives each WriteDebug text exactly as given,
 * empty ones included, and that writes from several threads arrive whole.
 */
#include "platform/DebugSink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(DebugSink, ReplacedSinkGetsEachTextWholeAndUnchanged)
{
    std::vector<std::string> got;
    platform::SetDebugSink([&](std::string_view text) { got.emplace_back(text); });
    platform::WriteDebug("caf\xC3\xA9");
    platform::WriteDebug("");
    // The sink is reset before the checks, so a failing assertion cannot leave installed a lambda
    // that refers to this local vector.
    platform::SetDebugSink({});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "caf\xC3\xA9") << "no line end is added";
    EXPECT_EQ(got[1], "");
}

TEST(DebugSink, WritesFromManyThreadsAreNotInterleaved)
{
    std::vector<std::string> got;
    platform::SetDebugSink([&](std::string_view text) { got.emplace_back(text); });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                platform::WriteDebug(std::string(64, char('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    platform::SetDebugSink({});
    // Four threads times 200 writes; any interleaving would show as a string of mixed letters.
    ASSERT_EQ(got.size(), 800u);
    for (const auto& text : got)
        EXPECT_EQ(text, std::string(64, text[0]));
}
