/*
 * Checks the little-endian field helpers. 64- and 32-bit values written at each offset from 0 to 7
 * of a zeroed buffer must put their low byte first and read back unchanged. Doubles written at an
 * odd offset must come back with the same bit pattern.
 */
#include "core/LittleEndian.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

// Fields sit at odd offsets in datagrams: every offset of a buffer is tried.
TEST(LittleEndianFields, ReadWhatWasWrittenAtEveryOffsetLowByteFirst)
{
    // Each value tests a different edge. With 0x0807060504030201, byte i holds i+1, so a swapped
    // or shifted byte shows at once.
    struct Case {
        const char* name;
        std::uint64_t value;
    } cases[] = {
        {"zero", 0},
        {"one", 1},
        {"bytes in order", 0x0807060504030201ull},
        {"high bit set", 0x80000000000000FFull},
        {"all ones", ~0ull},
    };
    for (const Case& c : cases) {
        for (std::size_t at = 0; at < 8; ++at) {
            // Twenty-four bytes leave room for an 8-byte field at offset 7, which ends at index
            // 14, with zeros after it.
            std::array<std::uint8_t, 24> buffer{};
            LittleEndian::put64(buffer.data() + at, c.value);
            // Byte i must be the value shifted right by 8*i. For 0x0807060504030201, buffer[at] is
            // 0x01 and buffer[at+7] is 0x08.
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(buffer[at + i], std::uint8_t(c.value >> (8 * i))) << c.name << " at " << at;
            EXPECT_EQ(LittleEndian::get64(buffer.data() + at), c.value) << c.name << " at " << at;
            // The buffer is zeroed again, so the check on byte at+4 proves that put32 writes
            // exactly four bytes.
            buffer.fill(0);
            LittleEndian::put32(buffer.data() + at, std::uint32_t(c.value));
            EXPECT_EQ(LittleEndian::get32(buffer.data() + at), std::uint32_t(c.value)) << c.name << " at " << at;
            EXPECT_EQ(buffer[at + 4], 0) << c.name << " at " << at;
        }
    }
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    // The read starts at bytes+1, an odd address. The lowest-addressed byte, 0x02, becomes the
    // least significant byte.
    EXPECT_EQ(LittleEndian::get32(bytes + 1), 0x05040302u);
    EXPECT_EQ(LittleEndian::get64(bytes + 1), 0x0908070605040302ull);
}

TEST(LittleEndianFields, DoublesKeepTheirBits)
{
    const double values[] = {0.0, -0.0, 1.5, 20240101123456.789, -3.0e300, std::nan("")};
    for (const double v : values) {
        std::array<std::uint8_t, 9> buffer{};
        LittleEndian::putDouble(buffer.data() + 1, v);
        // The bits are compared, not the doubles. Under ==, NaN differs from itself and -0.0
        // equals 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(LittleEndian::getDouble(buffer.data() + 1)),
                  std::bit_cast<std::uint64_t>(v));
    }
}

} // namespace
