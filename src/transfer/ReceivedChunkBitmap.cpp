#include "transfer/ReceivedChunkBitmap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

namespace {
constexpr std::uint32_t kWordBits = 64;
constexpr std::size_t kPageWords = ReceivedChunkBitmap::kPageBits / kWordBits;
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
    : FPageBytes(other.FPageBytes), FSize(other.FSize), FCount(other.FCount)
{
    FPages.reserve(other.FPages.size());
    for (const Page& page : other.FPages) {
        const std::size_t words = WordsInPage(page.Number);
        Page copy{page.Number, std::make_unique<std::uint64_t[]>(words)};
        std::copy_n(page.Words.get(), words, copy.Words.get());
        FPages.push_back(std::move(copy));
    }
    Account(0, MemoryBytes());
}

ReceivedChunkBitmap::~ReceivedChunkBitmap() { Account(MemoryBytes(), 0); }

void ReceivedChunkBitmap::Reset(std::uint32_t size)
{
    const std::size_t before = MemoryBytes();
    std::vector<Page>().swap(FPages);
    FPageBytes = 0;
    Account(before, MemoryBytes());
    FSize = size;
    FCount = 0;
}

std::size_t ReceivedChunkBitmap::HeldBytes() { return s_HeldBytes.load(std::memory_order_relaxed); }
std::size_t ReceivedChunkBitmap::PeakHeldBytes() { return s_PeakBytes.load(std::memory_order_relaxed); }
void ReceivedChunkBitmap::ResetPeakBytes() { s_PeakBytes.store(HeldBytes(), std::memory_order_relaxed); }

// The last page ends with the file, so a file of a few chunks holds a word.
std::size_t ReceivedChunkBitmap::WordsInPage(std::uint32_t number) const
{
    return std::min(kPageWords, WordsFor(FSize) - std::size_t(number) * kPageWords);
}

const ReceivedChunkBitmap::Page* ReceivedChunkBitmap::FindPage(std::uint32_t number) const
{
    const auto found = std::lower_bound(FPages.begin(), FPages.end(), number,
                                        [](const Page& page, std::uint32_t n) { return page.Number < n; });
    return found != FPages.end() && found->Number == number ? &*found : nullptr;
}

std::size_t ReceivedChunkBitmap::BytesToSet(std::uint32_t index) const
{
    if (index >= FSize || FindPage(index / kPageBits) != nullptr)
        return 0;
    const std::size_t directory = FPages.size() < FPages.capacity() ? 0 : (FPages.capacity() + 1) * sizeof(Page);
    return WordsInPage(index / kPageBits) * sizeof(std::uint64_t) + directory;
}

bool ReceivedChunkBitmap::Set(std::uint32_t index)
{
    if (index >= FSize)
        return false;
    const std::uint32_t number = index / kPageBits;
    auto at = std::lower_bound(FPages.begin(), FPages.end(), number,
                               [](const Page& page, std::uint32_t n) { return page.Number < n; });
    if (at == FPages.end() || at->Number != number) {
        const std::size_t before = MemoryBytes();
        const std::size_t words = WordsInPage(number);
        at = FPages.insert(at, Page{number, std::make_unique<std::uint64_t[]>(words)});
        FPageBytes += words * sizeof(std::uint64_t);
        Account(before, MemoryBytes());
    }
    const std::uint32_t bit = index % kPageBits;
    std::uint64_t& word = at->Words[bit / kWordBits];
    const std::uint64_t mask = std::uint64_t(1) << (bit % kWordBits);
    if (word & mask)
        return false;
    word |= mask;
    ++FCount;
    return true;
}

bool ReceivedChunkBitmap::Test(std::uint32_t index) const
{
    if (index >= FSize)
        return false;
    const Page* page = FindPage(index / kPageBits);
    const std::uint32_t bit = index % kPageBits;
    return page != nullptr && (page->Words[bit / kWordBits] >> (bit % kWordBits) & 1u) != 0;
}

std::int64_t ReceivedChunkBitmap::FindMissing(std::uint32_t from, std::uint32_t end) const
{
    if (end > FSize)
        end = FSize;
    auto page = std::lower_bound(FPages.begin(), FPages.end(), from / kPageBits,
                                 [](const Page& p, std::uint32_t n) { return p.Number < n; });
    while (from < end) {
        const std::uint32_t number = from / kPageBits;
        if (page == FPages.end() || page->Number != number)
            return from; // a page not held: nothing of it has arrived
        const std::uint64_t pageStart = std::uint64_t(number) * kPageBits;
        const std::uint32_t pageEnd = static_cast<std::uint32_t>(std::min<std::uint64_t>(pageStart + kPageBits, end));
        while (from < pageEnd) {
            const std::uint32_t bit = static_cast<std::uint32_t>(from - pageStart);
            // Clear bits of this word at or after `from`.
            const std::uint64_t clear = ~page->Words[bit / kWordBits] & (~std::uint64_t(0) << (bit % kWordBits));
            if (clear != 0) {
                const std::uint64_t index =
                    pageStart + (bit / kWordBits) * std::uint64_t(kWordBits) + std::uint64_t(std::countr_zero(clear));
                if (index < pageEnd)
                    return std::int64_t(index);
                break;
            }
            from = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(pageStart + (bit / kWordBits + 1) * std::uint64_t(kWordBits), pageEnd));
        }
        from = pageEnd;
        ++page;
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
    FPages.swap(other.FPages);
    std::swap(FPageBytes, other.FPageBytes);
    std::swap(FSize, other.FSize);
    std::swap(FCount, other.FCount);
}
