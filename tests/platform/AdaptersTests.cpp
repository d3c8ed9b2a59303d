/*
 * Checks that the listed adapters never include a loopback interface, by address or by name.
 */
#include "platform/Adapters.h"

#include <gtest/gtest.h>

TEST(ListAdapters, NeverListsLoopback)
{
    for (const auto& adapter : platform::ListAdapters()) {
        EXPECT_NE(adapter.address >> 24, 127u) << adapter.name;
        EXPECT_NE(adapter.name, "lo");
    }
}
