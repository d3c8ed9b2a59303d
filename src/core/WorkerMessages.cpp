/*
 * Routes messages that worker threads post to a window while bounding what can pile up in the
 * queue. PostToWindow picks a path for each message. Refresh messages OR their wParam into one
 * queued message, and notifications and progress keep only the latest wParam and payload. Status
 * lines go through a StatusLineThrottle stored in the queued slot's keep, and any other message is
 * posted as it comes. When the main thread gets a coalesced message, ClaimWorkerMessage takes what
 * was merged, turning a WM_LOG_LINE's throttle into a StatusLinesPayload, while targets registered
 * with KeepEveryPostFor skip all merging.
 */
#include "core/WorkerMessages.h"

#include "core/Globals.h"
#include "core/SystemQueries.h"
#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace {

// Credit counts thousandths of a line, so Refill can add whole numbers for each elapsed
// millisecond.
constexpr std::int64_t kLineCost = 1000;
// With kBurst 1000 this cap is 1,000,000: a full kind can pass 1000 lines at once.
constexpr std::int64_t kFullCredit = std::int64_t(StatusLineThrottle::kBurst) * kLineCost;

// Lets KeepsEveryPost skip the mutex while the set is empty; KeepEveryPostFor recomputes it under
// the lock after each change, and its release store pairs with the acquire load below.
std::atomic<bool> g_anyUnmergedTarget{false};
std::mutex g_unmergedLock;
std::set<const QObject*>& UnmergedTargets()
{
    // The set is allocated once and never freed, so no destructor runs on it at exit.
    static auto* targets = new std::set<const QObject*>;
    return *targets;
}

bool KeepsEveryPost(const QObject* window)
{
    if (!g_anyUnmergedTarget.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(g_unmergedLock);
    return UnmergedTargets().count(window) != 0;
}

bool PostMergedFlags(QObject* window, int message, std::intptr_t wParam)
{
    // Each post ORs its bits into the wParam of the one queued message, so flags from several
    // posts arrive together: posts of 1 and then 4 deliver 5.
    return platform::PostCoalescedMessage(window, message, [wParam](platform::CoalescedState& state) {
        state.wParam |= wParam;
        return true;
    });
}

bool PostLatest(QObject* window, int message, std::intptr_t wParam, std::unique_ptr<platform::MessagePayload> payload)
{
    std::unique_ptr<platform::MessagePayload> replaced;
    const bool posted = platform::PostCoalescedMessage(window, message, [&](platform::CoalescedState& state) {
        state.wParam = wParam;
        // The earlier payload is moved out rather than dropped in the slot, so two notifications
        // posted before delivery show only the second.
        replaced = std::move(state.payload);
        state.payload = std::move(payload);
        return true;
    });
    return posted; // the replaced payload goes here, outside the slot's lock
}

bool PostStatusLine(QObject* window, const QString& line)
{
    // Registered targets get each line as its own TextPayload, with no throttle.
    if (KeepsEveryPost(window))
        return platform::PostWindowMessage(window, WM_LOG_LINE, 0, std::make_unique<TextPayload>(line));
    // The tick is read once before the slot callback, so admission and summary timing use the
    // poster's time.
    const std::uint32_t now = platform::TickCount();
    return platform::PostCoalescedMessage(window, WM_LOG_LINE, [&](platform::CoalescedState& state) {
        // The first status line for a window creates the throttle in the slot's keep, where it
        // lives across posts; both this cast and the one in ClaimWorkerMessage require a
        // WM_LOG_LINE keep to hold a StatusLineThrottle.
        if (!state.keep)
            state.keep = std::make_unique<StatusLineThrottle>();
        return static_cast<StatusLineThrottle&>(*state.keep).Post(line, now);
    });
}

} // namespace

QString StatusLineThrottle::KindOf(const QString& line)
{
    qsizetype end = 0;
    const qsizetype limit = std::min<qsizetype>(line.size(), kKindPrefixMax);
    // The kind is the text before the first digit or double quote, capped at kKindPrefixMax
    // characters, so "Sent 3 chunks" and "Sent 17 chunks" share the kind "Sent ".
    while (end < limit && !line[end].isDigit() && line[end] != QLatin1Char('"'))
        ++end;
    return line.left(end);
}

QString StatusLineThrottle::SummaryLine(const QString& latest, std::uint32_t count)
{
    // A count of 1 is the latest line alone; a count of 4 gives "<latest> … and 3 more".
    if (count <= 1)
        return latest;
    return latest + QStringLiteral(" \u2026 and ") + QString::number(count - 1) + QStringLiteral(" more");
}

void StatusLineThrottle::Refill(Kind& kind, std::uint32_t now)
{
    const std::uint32_t elapsed = TickSpan(now, kind.refillTick);
    kind.refillTick = now;
    // Credit grows by the elapsed ms times kRefillPerSecond thousandths, capped at full: a drained
    // kind holds 2500 after 250 ms, enough for two lines, and needs 100 s to refill completely.
    kind.credit = std::min(kFullCredit, kind.credit + std::int64_t(elapsed) * kRefillPerSecond);
}

StatusLineThrottle::Kind& StatusLineThrottle::KindFor(const QString& line, std::uint32_t now)
{
    const QString key = KindOf(line);
    auto found = FKinds.find(key);
    if (found != FKinds.end())
        return found->second;
    // A new kind starts with its full burst. Once kMaxKinds are tracked, every further kind shares
    // FOthers, which gets its full credit on first use.
    if (FKinds.size() < kMaxKinds) {
        Kind& kind = FKinds[key];
        kind.credit = kFullCredit;
        kind.refillTick = now;
        return kind;
    }
    if (!FOthersStarted) {
        FOthersStarted = true;
        FOthers.credit = kFullCredit;
        FOthers.refillTick = now;
    }
    return FOthers;
}

bool StatusLineThrottle::Post(const QString& line, std::uint32_t now)
{
    // Refilling before spending makes the credit reflect the time since this kind was last
    // touched.
    Kind& kind = KindFor(line, now);
    Refill(kind, now);
    // A line is admitted only when one line's credit is there and the pending queue has room;
    // otherwise it is counted toward a summary.
    if (kind.credit >= kLineCost && FPending.size() < kMaxPending) {
        kind.credit -= kLineCost;
        FPending.push_back(line);
        return true;
    }
    kind.latest = line;
    // The old value is compared. With no credit, the first held line returns true and starts the
    // summary clock, and the next five return false and only raise held to 6.
    if (kind.held++ == 0) {
        kind.firstHeldTick = now;
        return true;
    }
    return false;
}

bool StatusLineThrottle::TakeSummary(Kind& kind, std::uint32_t now, QStringList& out, int& nextFlushMs)
{
    if (kind.held == 0)
        return false;
    // Held since tick 1000 and taken at 1600, the age is 600, so the summary waits another 400 ms;
    // at 2000 or later it is emitted.
    const std::uint32_t age = TickSpan(now, kind.firstHeldTick);
    if (age >= kSummaryMs) {
        out.append(SummaryLine(kind.latest, kind.held));
        kind.held = 0;
        kind.latest.clear();
        return false;
    }
    const int wait = static_cast<int>(kSummaryMs - age);
    // -1 means no wait has been set yet; otherwise the earliest due summary wins.
    nextFlushMs = nextFlushMs < 0 ? wait : std::min(nextFlushMs, wait);
    return true;
}

StatusLinesPayload StatusLineThrottle::Take(std::uint32_t now)
{
    StatusLinesPayload taken;
    taken.Lines.reserve(static_cast<qsizetype>(FPending.size()));
    // Admitted lines go first in posting order, and the summaries follow them.
    for (QString& line : FPending)
        taken.Lines.append(std::move(line));
    FPending.clear();
    for (auto it = FKinds.begin(); it != FKinds.end();) {
        const bool holding = TakeSummary(it->second, now, taken.Lines, taken.NextFlushMs);
        // Refilling after the summary lets the erase test see current credit, so a kind idle for
        // 100 s with nothing held is dropped.
        Refill(it->second, now);
        // A kind with nothing held and its full burst back is as good as new.
        if (!holding && it->second.held == 0 && it->second.credit >= kFullCredit)
            it = FKinds.erase(it);
        else
            ++it;
    }
    // FOthers is never erased; its summary follows those of the tracked kinds.
    if (FOthersStarted)
        TakeSummary(FOthers, now, taken.Lines, taken.NextFlushMs);
    return taken;
}

std::uint32_t NotificationPacer::WaitMs(std::uint32_t now) const
{
    // Before the first Shown there is nothing to wait for.
    if (!FShownOnce)
        return 0;
    const std::uint32_t since = TickSpan(now, FLastShown);
    // Shown at 5000 and asked at 5500, the wait is 1500 ms.
    return since >= kIntervalMs ? 0 : kIntervalMs - since;
}

void NotificationPacer::Shown(std::uint32_t now)
{
    FShownOnce = true;
    FLastShown = now;
}

bool PostToWindow(QObject* window, int message, std::intptr_t wParam,
                  std::unique_ptr<platform::MessagePayload> payload)
{
    // With a null window the payload is freed when the unique_ptr leaves scope.
    if (!window)
        return false;
    // WM_LOG_LINE is excluded here because PostStatusLine makes its own check and needs the text
    // out of the payload.
    if (message != WM_LOG_LINE && KeepsEveryPost(window))
        return platform::PostWindowMessage(window, message, wParam, std::move(payload));
    switch (message) {
    case WM_CHAT_REFRESH:
    case WM_FILES_REFRESH:
    case WM_PEERS_REFRESH:
    case WM_SAVE_PEERS:
        return PostMergedFlags(window, message, wParam);
    case WM_SHOW_NOTIFICATION:
    case WM_PEER_PROGRESS:
    case WM_GENERAL_PROGRESS:
        return PostLatest(window, message, wParam, std::move(payload));
    case WM_LOG_LINE: {
        const auto* text = dynamic_cast<const TextPayload*>(payload.get());
        // A log line without a TextPayload is dropped, and the call returns false.
        return text != nullptr && PostStatusLine(window, text->Text);
    }
    default:
        return platform::PostWindowMessage(window, message, wParam, std::move(payload));
    }
}

bool PostToMainWindow(int message, std::intptr_t wParam, std::unique_ptr<platform::MessagePayload> payload)
{
    // Form1 stays null until the main window exists, and then PostToWindow returns false.
    return PostToWindow(Form1.load(std::memory_order_acquire), message, wParam, std::move(payload));
}

bool PostTextToWindow(QObject* window, int message, std::intptr_t wParam, const QString& text)
{
    if (!window)
        return false;
    // Passes the text straight to the throttle instead of wrapping it in a TextPayload only to
    // unwrap it.
    if (message == WM_LOG_LINE)
        return PostStatusLine(window, text);
    return PostToWindow(window, message, wParam, std::make_unique<TextPayload>(text));
}

void PostLogLine(const QString& line)
{
    QObject* const window = Form1.load(std::memory_order_acquire);
    if (window)
        PostStatusLine(window, line);
}

namespace {
struct KeptLines {
    std::mutex Lock;
    std::deque<QString> Lines;
    // Lines that the bound pushed off the front since the last take.
    std::size_t LetGo = 0;
    std::atomic<bool> Any{false}; // a shown line needs no lock while none is kept
};
KeptLines& Kept()
{
    static KeptLines kept;
    return kept;
}
} // namespace

void PostKeptLogLine(const QString& line)
{
    {
        KeptLines& kept = Kept();
        std::lock_guard<std::mutex> guard(kept.Lock);
        // At kMaxKeptLines the oldest line is dropped and counted, so the store never holds more
        // than that.
        if (kept.Lines.size() >= kMaxKeptLines) {
            kept.Lines.pop_front();
            ++kept.LetGo;
        }
        kept.Lines.push_back(line);
        // Set before PostLogLine, so when the main thread shows this line, NoteShownLogLine finds
        // the flag up and looks for it.
        kept.Any.store(true, std::memory_order_release);
    }
    PostLogLine(line);
}

void NoteShownLogLine(const QString& line)
{
    KeptLines& kept = Kept();
    if (!kept.Any.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(kept.Lock);
    // Only the first equal line is removed, so two identical kept lines need two shows.
    const auto found = std::find(kept.Lines.begin(), kept.Lines.end(), line);
    if (found != kept.Lines.end())
        kept.Lines.erase(found);
    // Once the store is empty, later shows skip the lock.
    kept.Any.store(!kept.Lines.empty(), std::memory_order_release);
}

QStringList TakeUnshownKeptLines()
{
    KeptLines& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.Lock);
    QStringList lines(kept.Lines.begin(), kept.Lines.end());
    // The notice goes first, ahead of the surviving lines, which stay oldest first.
    if (kept.LetGo > 0)
        lines.prepend(QString::number(kept.LetGo)
                      + QStringLiteral(" earlier lines like the ones below may not have been shown"));
    kept.Lines.clear();
    kept.LetGo = 0;
    kept.Any.store(false, std::memory_order_release);
    return lines;
}

void KeepEveryPostFor(QObject* target, bool on)
{
    std::lock_guard<std::mutex> guard(g_unmergedLock);
    if (on)
        UnmergedTargets().insert(target);
    else
        UnmergedTargets().erase(target);
    g_anyUnmergedTarget.store(!UnmergedTargets().empty(), std::memory_order_release);
}

void RequestStatusFlush(QObject* window)
{
    // The callback changes nothing, so a message that is already queued stays as it is; at
    // delivery Take emits whatever summaries are due.
    platform::PostCoalescedMessage(window, WM_LOG_LINE, [](platform::CoalescedState&) { return true; });
}

void ClaimWorkerMessage(platform::WindowMessage& message)
{
    // A message that was not coalesced already carries its own payload.
    if (!message.coalesced())
        return;
    if (message.message() != WM_LOG_LINE) {
        // Other coalesced kinds are claimed with no change to what their posts merged.
        message.claim();
        return;
    }
    const std::uint32_t now = platform::TickCount();
    // A WM_LOG_LINE gets a fresh StatusLinesPayload. A slot queued by RequestStatusFlush before
    // any line has no throttle and yields an empty list with NextFlushMs -1.
    message.claim([now](platform::CoalescedState& state, std::intptr_t&,
                        std::unique_ptr<platform::MessagePayload>& payload) {
        auto lines = std::make_unique<StatusLinesPayload>();
        if (state.keep)
            *lines = static_cast<StatusLineThrottle&>(*state.keep).Take(now);
        payload = std::move(lines);
    });
}
