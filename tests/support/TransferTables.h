#pragma once
// Rows of the transfer tables that the files grid shows, put straight into
// the process-wide tables the way the workers leave them; the receiving
// side's are published as the receiver publishes them.
#include "core/Globals.h"
#include "transfer/IncomingRows.h"
#include "transfer/TransferGlobals.h"

#include <QString>
#include <cstdint>

namespace testsupport {

// The address the rows' sender has, host order.
constexpr std::uint32_t kTableSenderAddress = 0x0A000002u;
inline TransferKey TableKey(double id) { return TransferKey{kTableSenderAddress, id}; }

// A file arriving, with done of its total chunks in.
inline IncomingTransfer IncomingRow(double id, const QString& name, const QString& nick, std::uint32_t total,
                                    std::uint32_t done, std::uint64_t size)
{
    IncomingTransfer transfer;
    transfer.FileID = id;
    transfer.FileName = name;
    transfer.SenderNick = nick;
    transfer.FileSize = size;
    transfer.TotalChunks = static_cast<std::int32_t>(total);
    transfer.ReceivedChunks.Reset(total);
    for (std::uint32_t i = 0; i < done; ++i)
        transfer.ReceivedChunks.Set(i);
    return transfer;
}

inline void AddIncoming(double id, const QString& name, const QString& nick, std::uint32_t total, std::uint32_t done,
                        std::uint64_t size = 0)
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers[TableKey(id)] = IncomingRow(id, name, nick, total, done, size);
    }
    PublishIncomingRows();
}

// A file received whole (one chunk); when, if given, is its stamp in ReceivedWhen.
inline void AddReceived(double id, const QString& name, const QString& nick, const QString& when = QString(),
                        bool saving = false, bool saveFailed = false, std::uint64_t size = 0)
{
    FinishedFile transfer = FinishedFileOf(IncomingRow(id, name, nick, 1, 1, size));
    transfer.Saving = saving;
    transfer.SaveFailed = saveFailed;
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_ReceivedTransfers[TableKey(id)] = std::move(transfer);
        if (!when.isEmpty())
            g_ReceivedWhen[TableKey(id)] = when;
    }
    PublishIncomingRows();
}

// A send under way since startTick.
inline void AddSending(double id, const QString& name, const QString& nick, std::uint64_t size, std::uint32_t total,
                       std::uint32_t startTick, bool confirmed = false)
{
    SendContext context;
    context.FileID = id;
    context.FileName = name;
    context.PeerNick = nick;
    context.FileSize = size;
    context.TotalChunks = total;
    context.StartTick = startTick;
    context.Confirmed = confirmed ? 1 : 0;
    CriticalSectionGuard guard(g_SendLock);
    g_SendContexts[id] = context;
}

// A finished send as SentFiles.dat keeps it.
inline void AddSent(double id, const QString& name, const QString& nick, std::uint32_t total, const QString& date)
{
    SentFileEntry entry;
    entry.FileID = id;
    entry.FileName = name;
    entry.PeerNick = nick;
    entry.TotalChunks = total;
    entry.DateText = date;
    CriticalSectionGuard guard(g_SentFilesLock);
    g_SentFiles.push_back(entry);
}

inline void ClearTransferTables()
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_IncomingTransfers.clear();
        g_ReceivedTransfers.clear();
        g_ReceivedWhen.clear();
    }
    PublishIncomingRows();
    {
        CriticalSectionGuard guard(g_SendLock);
        g_SendContexts.clear();
    }
    CriticalSectionGuard guard(g_SentFilesLock);
    g_SentFiles.clear();
}

} // namespace testsupport
