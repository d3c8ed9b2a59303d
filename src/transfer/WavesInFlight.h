#pragma once
// The chunk-request waves of one arriving file whose answers may still come.
// Each wave asked for the missing chunks of one stretch of the file, in scan
// order from the cursor; the stretches follow one another round the file and
// end at the cursor. A chunk on its way is not asked for again: a wave's
// chunks become askable again only once its answer is through (the sender
// resends a request's chunks in the order asked, so what is still missing
// before its last answer was lost) or has stopped. More waves go while the
// answers keep coming, so a file missing thousands of chunks is fetched at
// the rate of the link, and a slow link gets each chunk asked for once.
// Kept by the receiver thread under g_IncomingLock.
#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/ResendChunks.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Waves still being answered, at most: what our own sender keeps waiting
// for one send beside the first request its worker took, so none falls off
// there (waves sent at once reach it while it resends the first).
constexpr std::uint32_t kMaxWavesInFlight = 10;
static_assert((kMaxWavesInFlight - 1) * 200 <= kMaxPendingResendChunks);
// Waves kept at most, through ones waiting out their quiet included: a
// through wave asks nothing more of the sender but keeps its stretch from
// being asked again for the 50 ms after its last answer, and at 100 MB/s
// the link answers some 20 waves in that time. Each chunk that arrives
// visits every kept wave.
constexpr std::uint32_t kMaxWavesKept = 64;
// A wave whose answer came up to its last few asked chunks is through; those
// few are waited for as long as its answers' pace says, then taken as lost.
constexpr std::uint32_t kLostTailChunks = 3;
// The shortest wait for a through wave's last chunks.
constexpr std::uint32_t kAnsweredQuietMs = 50;
// Answers that stopped this long halfway through a wave (the sender paused)
// give the waves up; below the silence before the first wave.
constexpr std::uint32_t kStoppedAnswerMs = 1000;
// A wave of which nothing came, while nothing else came either, is given up
// after four round trips of the last wave that went alone, or four gaps
// between the last answers, at least this.
constexpr std::uint32_t kUnansweredWaveMs = 200;
// Answers not yet spent on a wave: each answer pays for at most one wave.
constexpr std::uint32_t kMaxWaveCredits = 2 * kMaxWavesInFlight;

struct WaveInFlight {
    std::uint32_t Start = 0; // the first index the scan visited
    std::uint32_t Span = 0; // indexes visited from Start, round the file
    std::uint32_t Count = 0; // indexes asked
    std::uint32_t Answered = 0;
    std::uint32_t SentTick = 0;
    std::uint32_t FirstAnswerTick = 0;
    std::uint32_t LastAnswerTick = 0;
    std::uint32_t Furthest = 0; // position from Start of the furthest answer (when Answered > 0)
    bool Through = false;
    bool Settled = false;
    bool Paid = false; // an answer's credit went on it
};

class WavesInFlight {
public:
    // A chunk of the file was taken (fresh: it was missing). True when it
    // lies in a wave's stretch: then the cursor stays where the waves left it.
    bool NoteChunk(std::uint32_t index, bool fresh, std::uint32_t total, std::uint32_t now);
    // Whether a wave's answer came through to its end since the last call.
    bool TakeAnsweredWhole()
    {
        const bool whole = FAnsweredWhole;
        FAnsweredWhole = false;
        return whole;
    }
    // The sender's own pass is over (its last chunk came): one wave may go.
    void PassEnded();
    // Drops the newest waves when the cursor no longer ends them (a wave
    // that did not go after all, a chunk outside every stretch).
    void Align(std::uint32_t cursor, std::uint32_t total);
    // Marks what is through or stopped; the leading settled waves leave, and
    // their chunks still missing become askable again.
    void Settle(const ReceivedChunkBitmap& received, std::uint32_t total, std::uint32_t now);
    // Whether an answer paid for another wave and one more may be in flight.
    bool MayAsk() const;
    // How many indexes from the cursor the next scan may visit.
    std::uint32_t Askable(std::uint32_t total) const;
    // A wave that goes now: paid for with an answer unless the silence sent it.
    void Asked(std::uint32_t start, std::uint32_t span, std::uint32_t count, std::uint32_t now, bool paid);
    // The newest wave did not go.
    void Unask();
    // The sender went silent: nothing is still on its way.
    void Clear();
    // How long until a wave may settle, when one waits.
    std::optional<std::uint32_t> NextSettleIn(std::uint32_t now) const;

    bool Empty() const { return FWaves.empty(); }
    std::size_t Waves() const { return FWaves.size(); }
    std::uint32_t Allowance() const { return FAllowance; }
    std::uint32_t Credits() const { return FCredits; }

private:
    std::uint32_t QuietLimitMs(const WaveInFlight& wave) const;
    std::uint32_t UnansweredLimitMs() const;
    // Since the wave went, or since the last answer of any wave if later.
    std::uint32_t QuietMs(const WaveInFlight& wave, std::uint32_t now) const;
    std::uint32_t Outstanding() const;

    std::vector<WaveInFlight> FWaves; // oldest first
    std::uint32_t FLastAnswerTick = 0;
    bool FAnswered = false;
    bool FAnsweredWhole = false;
    std::uint32_t FCredits = 0;
    std::uint32_t FAllowance = 1;
    // From a wave that went alone to its first answer: the last one measured.
    std::uint32_t FRoundTripMs = 0;
    // Between two answers of the wave answered last, on average.
    std::uint32_t FGapMs = 0;
};
