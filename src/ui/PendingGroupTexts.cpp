/*
 * Keeps each sent group text, in send order, until its own copy comes back or its grace after
 * leaving the send queue ends. A text counts as queued while the weak_ptr from its ticket has not
 * expired. Expire notes the tick at which it first sees that pointer expired, and drops the text
 * kCopyGraceMs later.
 */
#include "ui/PendingGroupTexts.h"

#include "core/SystemQueries.h"

#include <algorithm>

void PendingGroupTexts::Sent(const QString& text, const GroupTextTicket& ticket, std::uint32_t now)
{
    // At kMaxKept the oldest text is dropped before the new one is added, so the deque never holds
    // more than 64.
    if (FTexts.size() >= kMaxKept)
        FTexts.pop_front();
    Text sent;
    sent.MessageId = ticket.MessageId;
    sent.Sent = text;
    sent.Queued = ticket.Queued;
    FTexts.push_back(std::move(sent));
    Expire(now);
}

bool PendingGroupTexts::OnItsWay(const QString& text, std::uint32_t now)
{
    Expire(now);
    return std::any_of(FTexts.begin(), FTexts.end(), [&](const Text& t) { return t.Sent == text; });
}

bool PendingGroupTexts::TakeBack(const QString& input, const std::function<bool(double)>& cameBack)
{
    bool inputCameBack = false;
    for (auto it = FTexts.begin(); it != FTexts.end();) {
        // cameBack is called once for each kept text.
        if (cameBack(it->MessageId)) {
            inputCameBack = inputCameBack || it->Sent == input;
            it = FTexts.erase(it);
        } else {
            ++it;
        }
    }
    return inputCameBack;
}

bool PendingGroupTexts::Expire(std::uint32_t now)
{
    for (auto it = FTexts.begin(); it != FTexts.end();) {
        if (!it->LeftQueue && it->Queued.expired()) {
            it->LeftQueue = true;
            it->LeftQueueTick = now;
        }
        // The grace counts from the call that first found the queue entry gone, not from the
        // moment it actually left, so a text can stay up to one call interval longer.
        if (it->LeftQueue && TickSpan(now, it->LeftQueueTick) >= kCopyGraceMs)
            it = FTexts.erase(it);
        else
            ++it;
    }
    return !FTexts.empty();
}
