#include "transfer/UnconfirmedSends.h"

#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "core/WorkerMessages.h"
#include "platform/Clock.h"
#include "transfer/SendQueue.h"
#include "transfer/TransferGlobals.h"

#include <vector>

void SweepUnconfirmedSends()
{
    const std::uint32_t now = platform::TickCount();
    // The chat lines are made under g_SendLock, which the files grid takes;
    // they are added and the chat log is written once, after it is released.
    std::vector<QString> lines;
    {
        CriticalSectionGuard guard(g_SendLock);
        if (g_RunningSenders > 0)
            return;
        std::vector<double> expired;
        for (const auto& [fileId, context] : g_SendContexts) {
            if (std::uint32_t(now - context.LastActivityTick) < kSendContextIdleLimitMs)
                continue;
            if (!context.Confirmed)
                lines.push_back(ChatTimeStampNow() + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"")
                                + context.FileName + QStringLiteral("\" to ") + context.PeerNick
                                + QStringLiteral(" reception not confirmed\r\n"));
            expired.push_back(fileId);
        }
        for (double fileId : expired)
            g_SendContexts.erase(fileId);
    }
    if (!lines.empty()) {
        for (const QString& line : lines)
            AddChatLine(line);
        SaveMessageLog();
        PostToMainWindow(WM_CHAT_REFRESH, 0);
    }
    PostSendButtonsState();
}
