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
    {
        CriticalSectionGuard guard(g_SendLock);
        if (g_RunningSenders > 0)
            return;
        std::vector<double> expired;
        for (const auto& [fileId, context] : g_SendContexts) {
            if (std::uint32_t(now - context.LastActivityTick) < kSendContextIdleLimitMs)
                continue;
            if (!context.Confirmed) {
                AddChatLine(ChatTimeStampNow() + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"")
                            + context.FileName + QStringLiteral("\" to ") + context.PeerNick
                            + QStringLiteral(" reception not confirmed\r\n"));
                SaveMessageLog();
                PostToMainWindow(WM_CHAT_REFRESH, 0);
            }
            expired.push_back(fileId);
        }
        for (double fileId : expired)
            g_SendContexts.erase(fileId);
    }
    PostSendButtonsState();
}
