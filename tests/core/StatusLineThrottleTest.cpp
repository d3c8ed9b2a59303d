/*
 * Checks StatusLineThrottle, which groups status lines by the text before their first digit or
 * quote and lets a burst of each kind through. After the burst it refills at a per-second rate and
 * holds the rest until a summary line comes due. Post returns true for each burst line and for the
 * first held one, and Take returns the passed lines in posting order with the milliseconds until
 * the next flush, or -1 when nothing is held. Times start near the top of the 32-bit tick range so
 * they wrap during the tests. The buffer of lines kept for the run log and the notification pacer
 * are checked here as well.
 */
#include "core/WorkerMessages.h"

#include <gtest/gtest.h>

namespace {

// kStart + 5000 already lies past the wrap.
constexpr std::uint32_t kStart = 0xFFFFF000u; // the tick count wraps during the tests

QString Line(const char* kind, int i)
{
    // A kind's text followed by a number, so all lines of one kind share the prefix KindOf
    // extracts.
    return QString::fromLatin1(kind) + QString::number(i);
}

TEST(StatusLineThrottle, KindIsTheTextBeforeTheFirstDigitOrQuote)
{
    EXPECT_EQ(StatusLineThrottle::KindOf(QStringLiteral("Corrupt next chunk: bad ChunkLen=7")),
              QStringLiteral("Corrupt next chunk: bad ChunkLen="));
    // A line that starts with a quote has an empty kind.
    EXPECT_EQ(StatusLineThrottle::KindOf(QStringLiteral("\"a.txt\" rejected: Insufficient RAM")), QString());
    EXPECT_EQ(StatusLineThrottle::KindOf(QStringLiteral("Received first chunk for \"x1\"")),
              QStringLiteral("Received first chunk for "));
    // Long text with no digit or quote is cut to kKindPrefixMax characters.
    EXPECT_EQ(StatusLineThrottle::KindOf(QString(100, QLatin1Char('a'))).size(), StatusLineThrottle::kKindPrefixMax);
    EXPECT_EQ(StatusLineThrottle::SummaryLine(QStringLiteral("x 9"), 1), QStringLiteral("x 9"));
    // A count of 5 is the shown line plus 4 others, so the summary says 4 more; a count of 1
    // leaves the line unchanged.
    EXPECT_EQ(StatusLineThrottle::SummaryLine(QStringLiteral("x 9"), 5), QStringLiteral("x 9 \u2026 and 4 more"));
}

TEST(StatusLineThrottle, AFloodOfOneKindPassesItsBurstThenOneSummary)
{
    StatusLineThrottle throttle;
    constexpr int kPosted = 100000;
    int wanted = 0;
    for (int i = 0; i < kPosted; ++i)
        wanted += throttle.Post(Line("Corrupt next chunk: bad ChunkLen=", i), kStart) ? 1 : 0;
    // The burst, then one more that asks for the summary's message.
    EXPECT_EQ(wanted, StatusLineThrottle::kBurst + 1);
    EXPECT_EQ(throttle.PendingCount(), std::size_t(StatusLineThrottle::kBurst));

    // Taken 10 ms after the flood, while the summary is due kSummaryMs after the start, so the
    // next flush is kSummaryMs - 10 away.
    StatusLinesPayload first = throttle.Take(kStart + 10);
    ASSERT_EQ(first.Lines.size(), StatusLineThrottle::kBurst);
    for (int i = 0; i < StatusLineThrottle::kBurst; ++i)
        ASSERT_EQ(first.Lines[i], Line("Corrupt next chunk: bad ChunkLen=", i)) << "posting order";
    EXPECT_EQ(first.NextFlushMs, int(StatusLineThrottle::kSummaryMs - 10));

    // One tick before the summary is due: no lines yet, and the flush is 1 ms off.
    const StatusLinesPayload early = throttle.Take(kStart + StatusLineThrottle::kSummaryMs - 1);
    EXPECT_TRUE(early.Lines.isEmpty());
    EXPECT_EQ(early.NextFlushMs, 1);

    const StatusLinesPayload due = throttle.Take(kStart + StatusLineThrottle::kSummaryMs);
    // Held lines are those posted beyond the burst; the summary shows the newest of them and
    // counts the rest, so it says held - 1 more.
    const int held = kPosted - StatusLineThrottle::kBurst;
    EXPECT_EQ(due.Lines, QStringList{Line("Corrupt next chunk: bad ChunkLen=", kPosted - 1) + QStringLiteral(" \u2026 and ")
                                     + QString::number(held - 1) + QStringLiteral(" more")});
    // Nothing is held any longer, so no flush is scheduled and a later Take returns nothing.
    EXPECT_EQ(due.NextFlushMs, -1);
    EXPECT_TRUE(throttle.Take(kStart + 5000).Lines.isEmpty());
}

TEST(StatusLineThrottle, AKindRefillsAtItsRateAndOtherKindsStillPass)
{
    StatusLineThrottle throttle;
    for (int i = 0; i < StatusLineThrottle::kBurst + 50; ++i)
        throttle.Post(Line("flood ", i), kStart);
    // Another kind is not held back by the flood.
    EXPECT_TRUE(throttle.Post(QStringLiteral("Receiver thread started"), kStart));
    StatusLinesPayload taken = throttle.Take(kStart);
    // The flood's burst plus the other kind's line; the 50 excess flood lines stay held.
    EXPECT_EQ(taken.Lines.size(), StatusLineThrottle::kBurst + 1);
    EXPECT_EQ(taken.Lines.back(), QStringLiteral("Receiver thread started"));

    // One second later the kind has earned kRefillPerSecond lines again;
    // the summary that then comes due covers what was held in both seconds.
    const std::uint32_t later = kStart + 1000;
    for (int i = 0; i < 100; ++i)
        throttle.Post(Line("flood ", 2000 + i), later);
    taken = throttle.Take(later);
    QStringList expected;
    for (int i = 0; i < StatusLineThrottle::kRefillPerSecond; ++i)
        expected.append(Line("flood ", 2000 + i));
    // 50 held in the first second plus 100 new ones, less those the refill let through; the
    // summary names the last line posted.
    const int held = 50 + 100 - StatusLineThrottle::kRefillPerSecond;
    expected.append(StatusLineThrottle::SummaryLine(Line("flood ", 2099), held));
    EXPECT_EQ(taken.Lines, expected);
}

TEST(StatusLineThrottle, PendingLinesAndKindsStayBounded)
{
    StatusLineThrottle throttle;
    // 1000 kinds (the text before the digits differs), five lines each.
    for (int k = 0; k < 1000; ++k) {
        // Three letters drawn from k make 1000 distinct prefixes ahead of the digits, so each is
        // its own kind.
        const QString kind = QStringLiteral("kind ") + QChar(u'a' + k / 676) + QChar(u'a' + k / 26 % 26)
                             + QChar(u'a' + k % 26) + QStringLiteral(" line ");
        for (int i = 0; i < 5; ++i)
            throttle.Post(kind + QString::number(i), kStart);
    }
    EXPECT_LE(throttle.PendingCount(), StatusLineThrottle::kMaxPending);
    EXPECT_LE(throttle.KindCount(), StatusLineThrottle::kMaxKinds);
    const StatusLinesPayload taken = throttle.Take(kStart + StatusLineThrottle::kSummaryMs);
    EXPECT_LE(taken.Lines.size(), qsizetype(StatusLineThrottle::kMaxPending + StatusLineThrottle::kMaxKinds + 1));
    // Every line is accounted for: passed, or counted in a summary.
    qsizetype counted = 0;
    for (const QString& line : taken.Lines) {
        const qsizetype at = line.indexOf(QStringLiteral(" \u2026 and "));
        // A summary counts itself plus the number after the marker, which is 7 characters long, so
        // mid(at + 7) starts at that number.
        counted += at < 0 ? 1 : 1 + line.mid(at + 7).section(QLatin1Char(' '), 0, 0).toInt();
    }
    // 1000 kinds times 5 lines: every one is either shown or counted.
    EXPECT_EQ(counted, 5000);
}

// Lines kept for the run log go once shown (one of two equal ones per
// showing); the rest come back oldest first, with a count of those the bound
// let go.
TEST(KeptLogLines, ShownOnesGoAndTheBoundCountsWhatItLetGo)
{
    (void)TakeUnshownKeptLines();
    // The take above empties the buffer first; one showing of "same" removes only one of the two,
    // and showing a line that was never kept changes nothing.
    PostKeptLogLine(QStringLiteral("same"));
    PostKeptLogLine(QStringLiteral("same"));
    PostKeptLogLine(QStringLiteral("other"));
    NoteShownLogLine(QStringLiteral("same"));
    NoteShownLogLine(QStringLiteral("never kept"));
    EXPECT_EQ(TakeUnshownKeptLines(), (QStringList{QStringLiteral("same"), QStringLiteral("other")}));
    EXPECT_TRUE(TakeUnshownKeptLines().isEmpty());

    for (std::size_t i = 0; i < kMaxKeptLines + 5; ++i)
        PostKeptLogLine(Line("kept ", static_cast<int>(i)));
    const QStringList unshown = TakeUnshownKeptLines();
    ASSERT_EQ(static_cast<std::size_t>(unshown.size()), kMaxKeptLines + 1);
    EXPECT_EQ(unshown.front(), QStringLiteral("5 earlier lines like the ones below may not have been shown"));
    EXPECT_EQ(unshown[1], QStringLiteral("kept 5"));
    EXPECT_EQ(unshown.back(), Line("kept ", static_cast<int>(kMaxKeptLines + 4)));
}

TEST(NotificationPacer, OnePerIntervalAcrossTheWrap)
{
    NotificationPacer pacer;
    // No wait before anything is shown; after Shown the full interval remains, falling to 1 one
    // tick early and to 0 exactly kIntervalMs later.
    EXPECT_EQ(pacer.WaitMs(kStart), 0u);
    pacer.Shown(kStart);
    EXPECT_EQ(pacer.WaitMs(kStart), NotificationPacer::kIntervalMs);
    EXPECT_EQ(pacer.WaitMs(kStart + NotificationPacer::kIntervalMs - 1), 1u);
    EXPECT_EQ(pacer.WaitMs(kStart + NotificationPacer::kIntervalMs), 0u);
}

} // namespace
