#pragma once
// The group texts the window sent whose own copy has not come back yet. That
// copy is what empties the input, and behind a full socket it comes back
// seconds after the send: by then the person may have typed on, or pressed
// Enter again because nothing seemed to happen.
#include "net/TextMessages.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class PendingGroupTexts {
public:
    // Once nothing of a text waits in the send queue, its copy is in the
    // node's own receive buffer and shows well within this long; a copy the
    // receiver lost frees the text for a second send after it.
    static constexpr std::uint32_t kCopyGraceMs = 10000;
    // No person has more texts on their way; beyond, the oldest is forgotten.
    static constexpr std::size_t kMaxKept = 64;

    void Sent(const QString& text, const GroupTextTicket& ticket, std::uint32_t now);
    // A text equal to this one is on its way: in the send queue, or out of it
    // less than kCopyGraceMs ago, and its copy not back.
    bool OnItsWay(const QString& text, std::uint32_t now);
    // Takes out every text whose copy came back; true when input is one of
    // them, as it was sent (the input may then be emptied).
    bool TakeBack(const QString& input, const std::function<bool(double messageId)>& cameBack);
    // Notes the texts that left the queue and drops those past their grace;
    // true while any is kept.
    bool Expire(std::uint32_t now);

private:
    struct Text {
        double MessageId = 0.0;
        QString Sent;
        std::weak_ptr<const void> Queued;
        bool LeftQueue = false;
        std::uint32_t LeftQueueTick = 0;
    };
    std::deque<Text> FTexts;
};
