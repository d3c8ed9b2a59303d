#include "transfer/ReceivedChunkBitmap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

namespace {
constexpr std::uint32_t kWordBits = 64;
constexpr std::size_t WordsFor(std::uint32_t size) { return (std::size_t(size) + kWordBits - 1) / kWordBits; }

std::atomic<std::size_t> s_HeldBytes{0};
std::atomic<std::size_t> s_PeakBytes{0};

void Account(std::size_t released, std::size_t taken)
{
    if (released == taken)
        return;
    const std::size_t now = s_HeldBytes.fetch_add(taken - released, std::memory_order_relaxed) + taken - released;
    std::size_t peak = s_PeakBytes.load(std::memory_order_relaxed);
    while (now > peak && !s_PeakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
} // namespace

ReceivedChunkBitmap::ReceivedChunkBitmap(const ReceivedChunkBitmap& other)
    : FWords(other.FWords), FSize(other.FSize), FCount(other.FCount)
{
    Account(0, MemoryBytes());
}

ReceivedChunkBitmap::~ReceivedChunkBitmap() { Account(MemoryBytes(), 0); }

void ReceivedChunkBitmap::Reset(std::uint32_t size)
{
    const std::size_t before = MemoryBytes();
    std::vector<std::uint64_t>(WordsFor(size), 0).swap(FWords);
    Account(before, MemoryBytes());
    FSize = size;
    FCount = 0;
}

std::size_t ReceivedChunkBitmap::HeldBytes() { return s_HeldBytes.load(std::memory_order_relaxed); }
std::size_t ReceivedChunkBitmap::PeakHeldBytes() { return s_PeakBytes.load(std::memory_order_relaxed); }
void ReceivedChunkBitmap::ResetPeakBytes() { s_PeakBytes.store(HeldBytes(), std::memory_order_relaxed); }
std::size_t ReceivedChunkBitmap::BytesFor(std::uint32_t size) { return WordsFor(size) * sizeof(std::uint64_t); }

bool ReceivedChunkBitmap::Set(std::uint32_t index)
{
    if (index >= FSize)
        return false;
    std::uint64_t& word = FWords[index / kWordBits];
    const std::uint64_t bit = std::uint64_t(1) << (index % kWordBits);
    if (word & bit)
        return false;
    word |= bit;
    ++FCount;
    return true;
}

bool ReceivedChunkBitmap::Test(std::uint32_t index) const
{
    return index < FSize && (FWords[index / kWordBits] >> (index % kWordBits) & 1u) != 0;
}

std::int64_t ReceivedChunkBitmap::FindMissing(std::uint32_t from, std::uint32_t end) const
{
    if (end > FSize)
        end = FSize;
    while (from < end) {
        const std::size_t w = from / kWordBits;
        // Clear bits of this word at or after `from`.
        const std::uint64_t clear = ~FWords[w] & (~std::uint64_t(0) << (from % kWordBits));
        if (clear != 0) {
            const std::uint64_t index = std::uint64_t(w) * kWordBits + std::uint64_t(std::countr_zero(clear));
            return index < end ? std::int64_t(index) : -1;
        }
        from = static_cast<std::uint32_t>(std::min<std::uint64_t>((w + 1) * kWordBits, end));
    }
    return -1;
}

std::int64_t ReceivedChunkBitmap::NextMissing(std::uint32_t cursor) const
{
    if (cursor >= FSize)
        cursor = 0;
    const std::int64_t after = FindMissing(cursor, FSize);
    return after >= 0 ? after : FindMissing(0, cursor);
}

void ReceivedChunkBitmap::swap(ReceivedChunkBitmap& other) noexcept
{
    FWords.swap(other.FWords);
    std::swap(FSize, other.FSize);
    std::swap(FCount, other.FCount);
}
