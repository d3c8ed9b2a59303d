#include "transfer/UnconfirmedSends.h"

#include "core/Globals.h"
#include "core/MessageLogFile.h"
#include "core/WorkerMessages.h"
#include "platform/Clock.h"
#include "transfer/FileSenderThread.h"
#include "transfer/ResendChunks.h"
#include "transfer/SendQueue.h"
#include "transfer/TransferGlobals.h"

#include <vector>

void SweepUnconfirmedSends()
{
    const std::uint32_t now = platform::TickCount();
    // The chat lines are made under g_SendLock, which the files grid takes;
    // they are added and the chat log is written once, after it is released.
    std::vector<QString> lines;
    std::vector<SendContext> offers;
    {
        CriticalSectionGuard guard(g_SendLock);
        if (g_RunningSenders > 0)
            return;
        std::vector<double> expired;
        for (auto& [fileId, context] : g_SendContexts) {
            const std::uint32_t idle = now - context.LastActivityTick;
            if (idle < kSendContextIdleLimitMs) {
                if (idle >= kOfferAgainAfterMs && !context.Confirmed && context.OffersAgain < kMaxOffersAgain
                    && context.PeerAddr.Ip != 0) {
                    ++context.OffersAgain;
                    // Counted from here, so that a copy that waits for a
                    // resend worker is not offered twice.
                    context.LastActivityTick = now;
                    offers.push_back(context);
                }
                continue;
            }
            if (context.InWindow != 0)
                ReleaseSendWindowPlace(context.PeerAddr, false);
            if (!context.Confirmed)
                lines.push_back(ChatTimeStampNow() + QStringLiteral(" [system]:\r\n") + QStringLiteral("File \"")
                                + context.FileName + QStringLiteral("\" to ") + context.PeerNick
                                + QStringLiteral(" reception not confirmed\r\n"));
            expired.push_back(fileId);
        }
        for (double fileId : expired)
            g_SendContexts.erase(fileId);
    }
    // The offers go from the resend workers, which may wait on the socket.
    for (const SendContext& context : offers)
        TResendBatchThread::Offer(context);
    if (!lines.empty()) {
        for (const QString& line : lines)
            AddChatLine(line);
        SaveMessageLogInBackground();
        PostToMainWindow(WM_CHAT_REFRESH, 0);
    }
    PostSendButtonsState();
}
