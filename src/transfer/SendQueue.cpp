/*
 * Keeps the send queue's rules over fields the main window lends by reference. A pick is checked
 * whole and appended as QueuedFile entries. SendNextQueuedIn then makes the oldest waiting file
 * current once the current file has no targets left, and starts one sender for its next target.
 * The caller calls SendNextQueuedIn again each time a sender finishes. Running marks that a sender
 * is out, so a pick made meanwhile only joins the queue. The close and status helpers empty the
 * queue and word what did not go.
 */
#include "transfer/SendQueue.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "net/NetGlobals.h"
#include "transfer/TransferGlobals.h"

#include <QLocale>

void PostSendButtonsState()
{
    bool enabled = false;
    {
        CriticalSectionGuard guard(g_SendLock);
        // Enabled when no sender runs or no send context is recorded; reading both under the lock
        // keeps them from one moment.
        enabled = g_RunningSenders == 0 || g_SendContexts.empty();
    }
    PostToMainWindow(WM_SEND_BUTTONS, enabled ? 1 : 0);
}

SendPeerList ActivePeerTargets()
{
    SendPeerList peers;
    CriticalSectionGuard guard(g_PeersLock);
    for (const auto& [uid, entry] : g_Peers) {
        if (entry.Active)
            peers.append(SendPeer{uid, FieldText(entry.NickName)});
    }
    return peers;
}

void FillQueueTargets(SendQueueFields& queue)
{
    queue.Targets.clear();
    // A to-all file resolves its peers only when its turn comes, so a peer that went inactive
    // since the pick is left out and one that became active is included.
    if (queue.ToAll)
        queue.Targets = ActivePeerTargets();
    else
        queue.Targets = queue.Peers;
}

bool QueueHoldsWork(const SendQueueFields& queue) { return !queue.Targets.isEmpty() || !queue.Files.isEmpty(); }

QueueStart StartSendingFilesIn(SendQueueFields& queue, const QStringList& files, const SendPeerList& peers, bool toAll,
                               const QueuedSenderStart& start, QStringList* skipped)
{
    if (files.isEmpty())
        return QueueStart::NoFiles;
    // Written as a subtraction so the sum cannot overflow; with 99,990 waiting, a pick of 20 fails
    // since 20 > 10, and nothing of it is appended.
    if (files.size() > kMaxQueuedFiles - queue.Files.size())
        return QueueStart::Full;
    // Nobody to send to now: said at once, rather than each file skipped later.
    if (toAll ? ActivePeerTargets().isEmpty() : peers.isEmpty())
        return QueueStart::NoTargets;
    // Only a pick of several files marks its senders to pause after each file.
    const bool pause = files.size() > 1;
    queue.Files.reserve(queue.Files.size() + files.size());
    for (const QString& path : files)
        queue.Files.append(QueuedFile{path, toAll ? SendPeerList{} : peers, toAll, pause});
    if (queue.Running)
        return QueueStart::Joined;
    SendNextQueuedIn(queue, start, skipped);
    return QueueStart::Started;
}

QueueNext SendNextQueuedIn(SendQueueFields& queue, const QueuedSenderStart& start, QStringList* skipped)
{
    // Cleared first because the call means the previous sender is done; it is set again only when
    // a new sender starts.
    queue.Running = false;
    if (g_AppClosing.load(std::memory_order_relaxed) != 0) {
        queue.Targets.clear();
        queue.Files.clear();
        queue.Peers.clear();
        return QueueNext::Closing;
    }
    // A file whose targets come up empty, such as a to-all file that finds no active peer, is
    // added to skipped, and the loop moves on to the next file.
    while (queue.Targets.isEmpty()) {
        if (queue.Files.isEmpty()) {
            queue.Peers.clear();
            queue.ToAll = false;
            return QueueNext::BatchOver;
        }
        QueuedFile next = queue.Files.takeFirst();
        queue.File = std::move(next.Path);
        queue.Peers = std::move(next.Peers);
        queue.ToAll = next.ToAll;
        queue.Pause = next.Pause;
        FillQueueTargets(queue);
        if (queue.Targets.isEmpty() && skipped != nullptr)
            skipped->append(queue.File);
    }
    // One target per call: the current file stays in File while Targets shrinks, so each later
    // call sends it to the next peer.
    const SendPeer peer = queue.Targets.takeFirst();
    queue.Running = true;
    start(queue.File, peer, queue.Pause);
    return QueueNext::Started;
}

QueueStart SendFileToAllActiveIn(SendQueueFields& queue, const QString& path, const QueuedSenderStart& start,
                                 QStringList* skipped)
{
    return StartSendingFilesIn(queue, QStringList{path}, {}, true, start, skipped);
}

namespace {
constexpr qsizetype kNamedPaths = 10;

// English digit grouping, so 100000 reads "100,000".
QString Count(qsizetype n) { return QLocale(QLocale::English).toString(n); }
} // namespace

QStringList EmptyQueueAtClose(SendQueueFields& queue)
{
    QStringList left;
    left.reserve(queue.Files.size() + 1);
    // The current file is listed only while some of its targets have not been started.
    if (!queue.Targets.isEmpty())
        left.append(queue.File);
    for (const QueuedFile& file : std::as_const(queue.Files))
        left.append(file.Path);
    queue.Targets.clear();
    queue.Files.clear();
    queue.Peers.clear();
    queue.ToAll = false;
    return left;
}

QString NotSentLine(const QString& why, const QStringList& paths)
{
    if (paths.isEmpty())
        return {};
    // E.g. 13 paths give the reason, ": 13 file(s) not sent: ", the first ten joined by commas,
    // then " and 3 more".
    QString line = why + QStringLiteral(": ") + Count(paths.size()) + QStringLiteral(" file(s) not sent: ");
    line += paths.mid(0, kNamedPaths).join(QStringLiteral(", "));
    if (paths.size() > kNamedPaths)
        line += QStringLiteral(" and ") + Count(paths.size() - kNamedPaths) + QStringLiteral(" more");
    return line;
}

QString QueueFullMessage(const QStringList& picked, qsizetype waiting)
{
    // value(0) yields an empty string for an empty pick instead of failing.
    return QStringLiteral("The ") + Count(picked.size()) + QStringLiteral(" file(s) picked (the first: ")
           + picked.value(0) + QStringLiteral(") were not queued: ") + Count(waiting)
           + QStringLiteral(" files already wait to be sent, and at most ") + Count(kMaxQueuedFiles)
           + QStringLiteral(" may wait.");
}
