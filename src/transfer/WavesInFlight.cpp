#include "transfer/WavesInFlight.h"

#include "core/SystemQueries.h"

#include <algorithm>

namespace {

// Position of index in a stretch that starts at start, round a file of total.
std::uint32_t PositionFrom(std::uint32_t start, std::uint32_t index, std::uint32_t total)
{
    return static_cast<std::uint32_t>((std::uint64_t(index) + total - start) % total);
}

// Missing indexes at positions [from, span) of the stretch, counted up to limit.
std::uint32_t MissingIn(const ReceivedChunkBitmap& received, std::uint32_t total, std::uint32_t start,
                        std::uint32_t from, std::uint32_t span, std::uint32_t limit)
{
    std::uint32_t found = 0;
    std::uint32_t left = span > from ? span - from : 0;
    std::uint32_t c = static_cast<std::uint32_t>((std::uint64_t(start) + from) % total);
    while (left > 0 && found < limit) {
        const std::uint32_t end = std::uint64_t(c) + left >= total ? total : c + left;
        const std::int64_t missing = received.FindMissing(c, end);
        if (missing < 0) {
            left -= end - c;
            c = end == total ? 0 : end;
            continue;
        }
        ++found;
        left -= std::uint32_t(missing) - c + 1;
        c = std::uint32_t(missing) + 1 == total ? 0 : std::uint32_t(missing) + 1;
    }
    return found;
}

// Visits the waves not yet settled, newest first, each with how long ago a
// later wave's first answer came (none while no later wave was answered).
template <class Waves, class Visit>
void UnsettledNewestFirst(Waves& waves, std::uint32_t now, Visit visit)
{
    std::optional<std::uint32_t> laterAnsweredFor;
    for (auto it = waves.rbegin(); it != waves.rend(); ++it) {
        const std::optional<std::uint32_t> later = laterAnsweredFor;
        if (it->Answered > 0)
            laterAnsweredFor = std::max(laterAnsweredFor.value_or(0), TickSpan(now, it->FirstAnswerTick));
        if (!it->Settled)
            visit(*it, later);
    }
}

// What is left of limit once spent of it has passed.
std::uint32_t LeftOf(std::uint32_t limit, std::uint32_t spent) { return spent >= limit ? 0 : limit - spent; }

} // namespace

bool WavesInFlight::NoteChunk(std::uint32_t index, bool fresh, std::uint32_t total, std::uint32_t now)
{
    if (total == 0 || index >= total)
        return false;
    bool alone = true; // no older wave still waits for its answer
    for (WaveInFlight& wave : FWaves) {
        const std::uint32_t position = PositionFrom(wave.Start, index, total);
        if (position >= wave.Span) {
            alone = alone && (wave.Settled || wave.Through);
            continue;
        }
        if (!fresh)
            return true;
        if (++wave.Answered == 1) {
            wave.FirstAnswerTick = now;
            wave.Furthest = position;
            if (alone)
                FRoundTripMs = TickSpan(now, wave.SentTick);
        } else {
            wave.Furthest = std::max(wave.Furthest, position);
        }
        wave.LastAnswerTick = now;
        if (wave.Answered > 1)
            FGapMs = TickSpan(now, wave.FirstAnswerTick) / (wave.Answered - 1);
        // Its last asked chunk came (a full wave's scan ends just behind it).
        FAnsweredWhole = FAnsweredWhole || wave.Answered == wave.Count || position + 1 == wave.Span;
        FLastAnswerTick = now;
        FAnswered = true;
        FCredits = std::min(FCredits + 1, kMaxWaveCredits);
        return true;
    }
    return false;
}

void WavesInFlight::PassEnded()
{
    FCredits = std::max<std::uint32_t>(FCredits, 1);
}

void WavesInFlight::Align(std::uint32_t cursor, std::uint32_t total)
{
    while (!FWaves.empty()
           && (total == 0 || (std::uint64_t(FWaves.back().Start) + FWaves.back().Span) % total != cursor))
        FWaves.pop_back();
}

std::uint32_t WavesInFlight::QuietLimitMs(const WaveInFlight& wave) const
{
    const std::uint32_t gap =
        wave.Answered > 1 ? TickSpan(wave.LastAnswerTick, wave.FirstAnswerTick) / (wave.Answered - 1) : 0;
    const std::uint64_t limit = std::max<std::uint64_t>({kAnsweredQuietMs, 4ull * gap, 2ull * FRoundTripMs});
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kStoppedAnswerMs));
}

std::uint32_t WavesInFlight::QuietMs(const WaveInFlight& wave, std::uint32_t now) const
{
    const std::uint32_t quiet = TickSpan(now, wave.SentTick);
    return FAnswered ? std::min(quiet, TickSpan(now, FLastAnswerTick)) : quiet;
}

std::uint32_t WavesInFlight::UnansweredLimitMs() const
{
    const std::uint64_t limit = std::max<std::uint64_t>({kUnansweredWaveMs, 4ull * FRoundTripMs, 4ull * FGapMs});
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kStoppedAnswerMs));
}

void WavesInFlight::Settle(const ReceivedChunkBitmap& received, std::uint32_t total, std::uint32_t now)
{
    if (total == 0) {
        FWaves.clear();
        return;
    }
    const auto through = [&](WaveInFlight& wave) {
        if (!wave.Through)
            FAllowance = std::min(FAllowance + 1, kMaxWavesInFlight);
        wave.Through = true;
    };
    UnsettledNewestFirst(FWaves, now, [&](WaveInFlight& wave, std::optional<std::uint32_t> later) {
        const std::uint32_t from = wave.Answered > 0 ? wave.Furthest + 1 : 0;
        const std::uint32_t tail =
            MissingIn(received, total, wave.Start, from, wave.Span, std::max(kLostTailChunks, wave.Count / 4) + 1);
        if (tail == 0) {
            through(wave);
            wave.Settled = true;
        } else if (wave.Answered > 0 && (tail <= kLostTailChunks || later)) {
            // Also through when a later wave is being answered: the sender
            // answers in the order asked, so what is still missing of this
            // one was lost on the way.
            through(wave);
            wave.Settled = TickSpan(now, wave.LastAnswerTick) >= QuietLimitMs(wave);
        } else if (wave.Answered == 0 && later && *later >= UnansweredLimitMs()) {
            // Its request was lost while the sender answers the later ones:
            // asked again without waiting for the other waves to finish.
            wave.Settled = true;
        } else {
            const std::uint32_t quiet = QuietMs(wave, now);
            if (wave.Answered > 0 && 4 * tail <= wave.Count && quiet >= UnansweredLimitMs()) {
                // Most of it came and then nothing more, from it or any
                // other: its last chunks were lost; the sender still answers.
                through(wave);
                wave.Settled = true;
            } else if (wave.Answered == 0 && quiet >= UnansweredLimitMs()) {
                // Nothing of it came while nothing else did: its request or
                // all its answer was lost. It may be asked once more; a
                // sender that stopped answering then gets the silence's waves.
                wave.Settled = true;
                FAllowance = 1;
                FCredits = std::min<std::uint32_t>(FCredits, 1);
            } else if (quiet >= kStoppedAnswerMs) {
                // Stopped halfway: what it asked for is asked again only by
                // the silence's waves.
                wave.Settled = true;
                FAllowance = 1;
                FCredits = 0;
            }
        }
    });
    const auto firstOpen =
        std::find_if(FWaves.begin(), FWaves.end(), [](const WaveInFlight& wave) { return !wave.Settled; });
    FWaves.erase(FWaves.begin(), firstOpen);
}

std::uint32_t WavesInFlight::Outstanding() const
{
    return static_cast<std::uint32_t>(std::count_if(FWaves.begin(), FWaves.end(), [](const WaveInFlight& wave) {
        return !wave.Settled && !wave.Through;
    }));
}

bool WavesInFlight::MayAsk() const
{
    return FCredits > 0 && Outstanding() < FAllowance && FWaves.size() < kMaxWavesKept;
}

std::uint32_t WavesInFlight::Askable(std::uint32_t total) const
{
    std::uint64_t asked = 0;
    for (const WaveInFlight& wave : FWaves)
        asked += wave.Span;
    return asked >= total ? 0 : static_cast<std::uint32_t>(total - asked);
}

void WavesInFlight::Asked(std::uint32_t start, std::uint32_t span, std::uint32_t count, std::uint32_t now, bool paid)
{
    WaveInFlight wave;
    wave.Start = start;
    wave.Span = span;
    wave.Count = count;
    wave.SentTick = now;
    wave.Paid = paid && FCredits > 0;
    if (wave.Paid)
        --FCredits;
    FWaves.push_back(wave);
}

void WavesInFlight::Unask()
{
    if (FWaves.empty())
        return;
    if (FWaves.back().Paid)
        FCredits = std::min(FCredits + 1, kMaxWaveCredits);
    FWaves.pop_back();
}

void WavesInFlight::Clear()
{
    FWaves.clear();
    FCredits = 0;
    FAllowance = 1;
    FAnswered = false;
}

std::optional<std::uint32_t> WavesInFlight::NextSettleIn(std::uint32_t now) const
{
    std::optional<std::uint32_t> next;
    UnsettledNewestFirst(FWaves, now, [&](const WaveInFlight& wave, std::optional<std::uint32_t> later) {
        std::uint32_t in = 0;
        if (wave.Answered == 0 && later) {
            in = LeftOf(UnansweredLimitMs(), *later);
        } else if (wave.Through) {
            in = LeftOf(QuietLimitMs(wave), TickSpan(now, wave.LastAnswerTick));
        } else {
            const std::uint32_t quiet = QuietMs(wave, now);
            // An answered wave may be through at the first limit (its end
            // lost) or stopped at the second.
            const std::uint32_t first = UnansweredLimitMs();
            in = LeftOf(wave.Answered == 0 || quiet < first ? first : kStoppedAnswerMs, quiet);
        }
        next = std::min(next.value_or(in), in);
    });
    return next;
}
