/*
 * Keeps the set of received chunk indexes in pages of kPageBits bits each, held in a vector sorted
 * by page number and searched by binary search. A page is made only when its first bit is set, and
 * its words are freed once every bit in it is set. So a missing page means no chunk of it has
 * arrived, and a page with null Words means every chunk of it has. FCount counts the set bits and
 * FPageBytes the word storage. Every change in memory goes through Account, which keeps one total
 * and one peak shared by all bitmaps in the process.
 */
#include "transfer/ReceivedChunkBitmap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

namespace {
constexpr std::uint32_t kWordBits = 64;
constexpr std::size_t kPageWords = ReceivedChunkBitmap::kPageBits / kWordBits;
// Rounds up: 65 chunks need 2 words.
constexpr std::size_t WordsFor(std::uint32_t size) { return (std::size_t(size) + kWordBits - 1) / kWordBits; }

std::atomic<std::size_t> s_HeldBytes{0};
std::atomic<std::size_t> s_PeakBytes{0};

void Account(std::size_t released, std::size_t taken)
{
    if (released == taken)
        return;
    // When bytes are released, taken - released wraps around, but the unsigned sum wraps back: a
    // total of 100 with 40 released and 0 taken becomes 60.
    const std::size_t now = s_HeldBytes.fetch_add(taken - released, std::memory_order_relaxed) + taken - released;
    std::size_t peak = s_PeakBytes.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
    // least now, whichever thread raised it.
    while (now > peak && !s_PeakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
} // namespace

ReceivedChunkBitmap::ReceivedChunkBitmap(const ReceivedChunkBitmap& other)
    : FPageBytes(other.FPageBytes), FSize(other.FSize), FCount(other.FCount)
{
    FPages.reserve(other.FPages.size());
    for (const Page& page : other.FPages) {
        // A full page, one with null Words, stays full in the copy without any words.
        Page copy{page.Number, page.Count, nullptr};
        if (page.Words) {
            const std::size_t words = WordsInPage(page.Number);
            copy.Words = std::make_unique<std::uint64_t[]>(words);
            std::copy_n(page.Words.get(), words, copy.Words.get());
        }
        FPages.push_back(std::move(copy));
    }
    // The copy's memory counts as newly held.
    Account(0, MemoryBytes());
}

ReceivedChunkBitmap::~ReceivedChunkBitmap() { Account(MemoryBytes(), 0); }

void ReceivedChunkBitmap::Reset(std::uint32_t size)
{
    const std::size_t before = MemoryBytes();
    // Swapping with an empty vector also frees the vector's capacity, which clear would keep, so
    // the memory count drops to zero.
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
    // Only the last page is short: a file of 100 chunks needs 2 words in all, so its first page
    // holds min(kPageWords, 2).
    return std::min(kPageWords, WordsFor(FSize) - std::size_t(number) * kPageWords);
}

std::uint32_t ReceivedChunkBitmap::BitsInPage(std::uint32_t number) const
{
    // As with words, only the last page holds fewer than kPageBits bits; Set compares a page's
    // Count against this.
    return std::min<std::uint32_t>(kPageBits, FSize - number * kPageBits);
}

std::size_t ReceivedChunkBitmap::WorstCaseBytes(std::uint32_t size)
{
    const std::size_t pages = (std::size_t(size) + kPageBits - 1) / kPageBits;
    // Every page held with all its words, plus a directory no larger than the page count; Set's
    // capped growth keeps the real memory within this bound.
    return WordsFor(size) * sizeof(std::uint64_t) + pages * sizeof(Page);
}

const ReceivedChunkBitmap::Page* ReceivedChunkBitmap::FindPage(std::uint32_t number) const
{
    const auto found = std::lower_bound(FPages.begin(), FPages.end(), number,
                                        [](const Page& page, std::uint32_t n) { return page.Number < n; });
    // lower_bound finds the first page at or after number; it is the page asked for only if the
    // numbers are equal.
    return found != FPages.end() && found->Number == number ? &*found : nullptr;
}

std::size_t ReceivedChunkBitmap::BytesToSet(std::uint32_t index) const
{
    // Out of range, or the page is already held (full or not): setting the bit takes no new
    // memory.
    if (index >= FSize || FindPage(index / kPageBits) != nullptr)
        return 0;
    const std::size_t pages = (std::size_t(FSize) + kPageBits - 1) / kPageBits;
    const std::size_t directory =
        FPages.size() < FPages.capacity() ? 0 : (std::min(pages, std::max<std::size_t>(1, 2 * FPages.capacity())) - FPages.capacity()) * sizeof(Page);
    return WordsInPage(index / kPageBits) * sizeof(std::uint64_t) + directory;
}

bool ReceivedChunkBitmap::Set(std::uint32_t index)
{
    if (index >= FSize)
        return false;
    const std::uint32_t number = index / kPageBits;
    auto at = std::lower_bound(FPages.begin(), FPages.end(), number,
                               [](const Page& page, std::uint32_t n) { return page.Number < n; });
    const std::size_t before = MemoryBytes();
    if (at == FPages.end() || at->Number != number) {
        // The directory grows by doubling, but never past the file's pages,
        // so that WorstCaseBytes holds.
        if (FPages.size() == FPages.capacity()) {
            const std::size_t pages = (std::size_t(FSize) + kPageBits - 1) / kPageBits;
            // reserve invalidates the iterator, so its offset is saved and the iterator rebuilt.
            const std::size_t offset = std::size_t(at - FPages.begin());
            FPages.reserve(std::min(pages, std::max<std::size_t>(1, 2 * FPages.capacity())));
            at = FPages.begin() + std::ptrdiff_t(offset);
        }
        const std::size_t words = WordsInPage(number);
        at = FPages.insert(at, Page{number, 0, std::make_unique<std::uint64_t[]>(words)});
        FPageBytes += words * sizeof(std::uint64_t);
    }
    if (!at->Words)
        return false; // a full page
    const std::uint32_t bit = index % kPageBits;
    std::uint64_t& word = at->Words[bit / kWordBits];
    const std::uint64_t mask = std::uint64_t(1) << (bit % kWordBits);
    if (word & mask) {
        Account(before, MemoryBytes());
        return false;
    }
    word |= mask;
    ++FCount;
    // A page is full when its count reaches BitsInPage, which is smaller on the last page.
    if (++at->Count == BitsInPage(number)) {
        // All in: the page's bits are no longer needed.
        at->Words.reset();
        FPageBytes -= WordsInPage(number) * sizeof(std::uint64_t);
    }
    Account(before, MemoryBytes());
    return true;
}

bool ReceivedChunkBitmap::Test(std::uint32_t index) const
{
    if (index >= FSize)
        return false;
    const Page* page = FindPage(index / kPageBits);
    if (page == nullptr)
        return false;
    // Null words on a held page mean a full page, so every bit of it is set.
    if (!page->Words)
        return true;
    const std::uint32_t bit = index % kPageBits;
    return (page->Words[bit / kWordBits] >> (bit % kWordBits) & 1u) != 0;
}

std::int64_t ReceivedChunkBitmap::FindMissing(std::uint32_t from, std::uint32_t end) const
{
    // end is clamped, so a range past the file stops at FSize.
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
        // A full page has no words to scan; the loop skips to the page's end.
        while (page->Words && from < pageEnd) {
            const std::uint32_t bit = static_cast<std::uint32_t>(from - pageStart);
            // Clear bits of this word at or after `from`.
            const std::uint64_t clear = ~page->Words[bit / kWordBits] & (~std::uint64_t(0) << (bit % kWordBits));
            if (clear != 0) {
                const std::uint64_t index =
                    pageStart + (bit / kWordBits) * std::uint64_t(kWordBits) + std::uint64_t(std::countr_zero(clear));
                // The first clear bit may lie past the range or past the file's last chunk. Bits
                // beyond FSize in the last word are never set, so they show as clear. Nothing
                // missing is left in this page.
                if (index < pageEnd)
                    return std::int64_t(index);
                break;
            }
            // The next word starts on a word boundary, or at pageEnd if that comes first.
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
    // A cursor at or past the end wraps to 0.
    if (cursor >= FSize)
        cursor = 0;
    const std::int64_t after = FindMissing(cursor, FSize);
    // Searches from the cursor to the end, then from 0 up to the cursor: with FSize 10, only chunk
    // 2 missing and a cursor of 5, the first search finds nothing and the second returns 2.
    return after >= 0 ? after : FindMissing(0, cursor);
}

void ReceivedChunkBitmap::swap(ReceivedChunkBitmap& other) noexcept
{
    // A swap moves no memory between the bitmaps as a whole, so the shared total is not touched.
    FPages.swap(other.FPages);
    std::swap(FPageBytes, other.FPageBytes);
    std::swap(FSize, other.FSize);
    std::swap(FCount, other.FCount);
}
