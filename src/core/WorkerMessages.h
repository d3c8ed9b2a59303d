#pragma once
// The window messages that worker threads post to the main window. Each
// travels as a platform::WindowMessage that owns what it carries.
//
// Whatever a flood of datagrams can make a worker post is bounded here: the
// refreshes, progress and notifications wait in the queue at most once per
// kind and window (later posts merge into the queued one), and status lines
// pass a per-kind throttle into one queued message.
#include "platform/WindowEvents.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

class QObject;

constexpr int WM_CHAT_REFRESH = platform::WM_APP + 101;
constexpr int WM_PEER_PROGRESS = platform::WM_APP + 102;
constexpr int WM_GENERAL_PROGRESS = platform::WM_APP + 103;
constexpr int WM_SEND_NEXT = platform::WM_APP + 105;
constexpr int WM_SEND_BUTTONS = platform::WM_APP + 106;
constexpr int WM_LOG_LINE = platform::WM_APP + 107;
constexpr int WM_FILES_REFRESH = platform::WM_APP + 110;
constexpr int WM_PEERS_REFRESH = platform::WM_APP + 111;
constexpr int WM_SAVE_PEERS = platform::WM_APP + 112;
constexpr int WM_SHOW_NOTIFICATION = platform::WM_APP + 113;
constexpr int WM_VOICE_AUTOPLAY = platform::WM_APP + 114;

// MemoLog keeps this many lines; the oldest go first. About 20 s of the
// throttle's worst case, hours of a quiet node, and small enough that the
// run log and the memo stay cheap.
constexpr int kMemoLogMaxLines = 2000;

// A heap text carried by a message.
struct TextPayload : platform::MessagePayload {
    explicit TextPayload(QString value) : Text(std::move(value)) {}
    QString Text;
};

// Title, text and badge flag of a notification (WM_SHOW_NOTIFICATION).
struct NotificationRecord : platform::MessagePayload {
    QString Title;
    QString Text;
    bool Badge = false;
};

// The status lines that a WM_LOG_LINE hands to the main window: the admitted
// lines in posting order, then the summaries that came due. nextFlushMs is
// how long until more summaries come due (-1: none are held).
struct StatusLinesPayload : platform::MessagePayload {
    QStringList Lines;
    int NextFlushMs = -1;
};

// Status lines of one window between the posters and the main thread. Each
// kind of line (its text up to the first digit or quote) may pass a burst of
// kBurst lines, then kRefillPerSecond a second; the others are counted, and a
// summary "<latest> … and N more" is added at most kSummaryMs after the first
// line it stands for. Lines that pass keep their posting order.
class StatusLineThrottle : public platform::MessagePayload {
public:
    // An honest burst (a send that logs every chunk) passes whole.
    static constexpr int kBurst = 1000;
    static constexpr int kRefillPerSecond = 10;
    static constexpr std::uint32_t kSummaryMs = 1000;
    // Admitted lines waiting for the main thread; beyond, lines are counted.
    static constexpr std::size_t kMaxPending = 1024;
    // Kinds tracked at once; lines of further kinds share one count.
    static constexpr std::size_t kMaxKinds = 64;
    static constexpr int kKindPrefixMax = 48;

    // True when the main thread needs a message for this line (it was
    // admitted, or it is the first one held back for a summary).
    bool Post(const QString& line, std::uint32_t now);
    StatusLinesPayload Take(std::uint32_t now);
    std::size_t PendingCount() const { return FPending.size(); }
    std::size_t KindCount() const { return FKinds.size(); }

    static QString KindOf(const QString& line);
    static QString SummaryLine(const QString& latest, std::uint32_t count);

private:
    struct Kind {
        std::int64_t credit = 0; // thousandths of a line
        std::uint32_t refillTick = 0;
        std::uint32_t held = 0;
        std::uint32_t firstHeldTick = 0;
        QString latest;
    };
    Kind& KindFor(const QString& line, std::uint32_t now);
    static void Refill(Kind& kind, std::uint32_t now);
    bool TakeSummary(Kind& kind, std::uint32_t now, QStringList& out, int& nextFlushMs);

    std::deque<QString> FPending;
    std::map<QString, Kind> FKinds;
    Kind FOthers;
    bool FOthersStarted = false;
};

// At most one beep and balloon per kIntervalMs; a notification that comes
// sooner waits, and only the latest waiting one is shown.
class NotificationPacer {
public:
    static constexpr std::uint32_t kIntervalMs = 2000;
    // 0 when one may show now, else how long to wait.
    std::uint32_t WaitMs(std::uint32_t now) const;
    void Shown(std::uint32_t now);

private:
    bool FShownOnce = false;
    std::uint32_t FLastShown = 0;
};

// Posts to a window; nothing is posted (and the payload is freed) when the
// window is null. Returns whether the message was posted or merged into one
// already queued. WM_CHAT_REFRESH, WM_FILES_REFRESH, WM_PEERS_REFRESH and
// WM_SAVE_PEERS merge with wParam OR-ed (an own text or a finished file is
// never lost); WM_SHOW_NOTIFICATION and the two progress messages merge with
// the latest wParam and payload winning; WM_LOG_LINE takes a TextPayload
// into the window's status-line throttle.
bool PostToWindow(QObject* window, int message, std::intptr_t wParam = 0,
                  std::unique_ptr<platform::MessagePayload> payload = nullptr);
// Posts to Form1, the main window, while it exists.
bool PostToMainWindow(int message, std::intptr_t wParam = 0,
                      std::unique_ptr<platform::MessagePayload> payload = nullptr);
bool PostTextToWindow(QObject* window, int message, std::intptr_t wParam, const QString& text);

// Adds a status line to MemoLog from any thread. Lines posted before the
// main window exists are lost.
void PostLogLine(const QString& line);
// A status line that must reach the run log (a text that did not go): posted
// as PostLogLine posts, and kept until the main window has shown it, so that
// the close can add the ones that never showed (dropped by its closing
// guards, folded into a summary, or never delivered). At most kMaxKeptLines
// are kept; beyond, the oldest go and are counted.
constexpr std::size_t kMaxKeptLines = 1024;
void PostKeptLogLine(const QString& line);
// The main window showed this line in MemoLog.
void NoteShownLogLine(const QString& line);
// The kept lines that never showed, oldest first, with a count of those the
// bound let go; the store is empty afterwards.
QStringList TakeUnshownKeptLines();
// Queues a WM_LOG_LINE for window when none is queued, so that held
// summaries that came due are handed over.
void RequestStatusFlush(QObject* window);

// For a target that records what posters post (a test's stand-in window):
// every post stays its own message, as posted, with no merging or throttle.
void KeepEveryPostFor(QObject* target, bool on);

// The main window's part: a message just delivered gets what its posts merged
// (a WM_LOG_LINE gets a StatusLinesPayload).
void ClaimWorkerMessage(platform::WindowMessage& message);
