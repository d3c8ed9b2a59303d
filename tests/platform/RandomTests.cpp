#include "platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

// getrandom() may return less than asked for large requests; the whole buffer
// must be filled anyway, so the tail of a large request is checked too.
TEST(RandomBytes, FillsLargeBuffersToTheEnd)
{
    for (std::size_t length : {std::size_t(1), std::size_t(32), std::size_t(33554432)}) {
        std::vector<unsigned char> buffer(length + 16, 0);
        ASSERT_TRUE(platform::RandomBytes(buffer.data(), length)) << length;
        EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(length), buffer.end(), [](unsigned char b) { return b == 0; }))
            << "wrote past the end for " << length;
        if (length >= 32) {
            const auto tail = buffer.begin() + std::ptrdiff_t(length - 32);
            EXPECT_FALSE(std::all_of(tail, tail + 32, [](unsigned char b) { return b == 0; }))
                << "tail left unfilled for " << length;
        }
    }
}

TEST(RandomBytes, ZeroLengthSucceeds)
{
    EXPECT_TRUE(platform::RandomBytes(nullptr, 0));
}
