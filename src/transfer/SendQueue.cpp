#include "transfer/SendQueue.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "net/NetGlobals.h"
#include "transfer/TransferGlobals.h"

void PostSendButtonsState()
{
    bool enabled = false;
    {
        CriticalSectionGuard guard(g_SendLock);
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
    if (queue.ToAll)
        queue.Targets = ActivePeerTargets();
    else
        queue.Targets = queue.Peers;
}

QueueStart StartSendingFilesIn(SendQueueFields& queue, const QStringList& files, const SendPeerList& peers, bool toAll,
                               bool& multiFileBatch, const QueuedSenderStart& start)
{
    queue.Files = files;
    queue.Peers = peers;
    queue.ToAll = toAll;
    if (queue.Files.isEmpty())
        return QueueStart::NoFiles;
    queue.File = queue.Files.takeFirst();
    FillQueueTargets(queue);
    while (queue.Targets.isEmpty() && !queue.Files.isEmpty()) {
        queue.File = queue.Files.takeFirst();
        FillQueueTargets(queue);
    }
    if (queue.Targets.isEmpty())
        return QueueStart::NoTargets;
    multiFileBatch = files.size() > 1;
    SendNextQueuedIn(queue, multiFileBatch, start);
    return QueueStart::Started;
}

QueueNext SendNextQueuedIn(SendQueueFields& queue, bool multiFileBatch, const QueuedSenderStart& start)
{
    if (g_AppClosing.load(std::memory_order_relaxed) != 0) {
        queue.Targets.clear();
        queue.Files.clear();
        queue.Peers.clear();
        return QueueNext::Closing;
    }
    while (queue.Targets.isEmpty()) {
        if (queue.Files.isEmpty()) {
            queue.Peers.clear();
            queue.ToAll = false;
            return QueueNext::BatchOver;
        }
        queue.File = queue.Files.takeFirst();
        FillQueueTargets(queue);
    }
    const SendPeer peer = queue.Targets.takeFirst();
    start(queue.File, peer, multiFileBatch);
    return QueueNext::Started;
}

bool SendFileToAllActiveIn(SendQueueFields& queue, const QString& path, bool multiFileBatch,
                           const QueuedSenderStart& start)
{
    queue.File = path;
    queue.Targets = ActivePeerTargets();
    if (queue.Targets.isEmpty())
        return false;
    SendNextQueuedIn(queue, multiFileBatch, start);
    return true;
}
