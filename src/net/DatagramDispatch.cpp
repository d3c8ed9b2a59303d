/*
 * Routes each received datagram by its first byte to the chat, file or identity handler, and tells
 * the receive loop through DispatchResult whether its kind is known. Chat parts are length-checked
 * here. File kinds are judged by the file handler, and its refusal or absence makes them Unlisted.
 * Both hello kinds share one handler.
 */
#include "net/DatagramDispatch.h"

#include "core/KnownPeers.h"
#include "net/ChatReassembly.h"
#include "net/FileDatagramHandler.h"
#include "net/IdentityDatagrams.h"
#include "net/PeerTable.h"
#include "net/TextMessages.h"
#include "net/UdpReceiverThread.h"

#include <arpa/inet.h>

namespace {

// The kinds the file handler owns; it judges their lengths itself.
bool IsFileDatagramType(std::uint8_t type)
{
    return type == R_FILE_RECEIPT_ACK || type == R_FILE_CHUNK || type == R_FILE_FIRST_CHUNK || type == R_FILE_REQUEST
           || type == R_FILE_REQUEST_BATCH;
}

void HandleIdentity(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                    const platform::Ipv4Endpoint& source)
{
    HelloInfo info;
    // The full hello form is tried first, then the compact form into a reset info. Either one must
    // carry HelloMagic.
    if (ParseHelloPacket(data, length, info)) {
        if (info.Magic != HelloMagic)
            return;
    } else {
        info = HelloInfo{};
        if (!ParseCompactHello(data, length, info) || info.Magic != HelloMagic)
            return;
    }
    const PeerUpsertResult upsert = UpsertPeerFromHello(info, source);
    if (upsert == PeerUpsertResult::Refused)
        return;
    // Only a newly added peer refreshes the grid and saves the known peers; an updated one does
    // neither.
    if (upsert == PeerUpsertResult::Added) {
        thread.RequestPeerGridRefresh();
        RequestSaveKnownPeers(thread.OwnerForm());
    }
    // Only R_HELLO gets an answer, so an R_HELLO_REPLY is never answered.
    if (data[0] == R_HELLO)
        SendCompactHelloTo(info.ReadPort, htonl(source.address), R_HELLO_REPLY);
}

} // namespace

DispatchResult DispatchDatagram(TUdpReceiverThread& thread, const std::uint8_t* data, std::size_t length,
                                const platform::Ipv4Endpoint& source)
{
    if (data == nullptr || length == 0)
        return DispatchResult::Unlisted;
    const std::uint8_t type = data[0];
    if (type == R_CHAT_PART && length >= kChatMinDatagram && length <= kChatMaxDatagram) {
        // A chat-length datagram whose second byte is not R_CHAT_PART is still Listed, only
        // dropped.
        if (data[1] == R_CHAT_PART)
            HandleChatPart(thread, thread.ChatAssemblies(), data, length, source);
        return DispatchResult::Listed;
    }
    if (IsFileDatagramType(type)) {
        FileDatagramHandler* const files = thread.FileHandler();
        if (files == nullptr || !files->HandleFileDatagram(thread, data, length, source))
            return DispatchResult::Unlisted;
        return type == R_FILE_FIRST_CHUNK ? DispatchResult::FirstChunk : DispatchResult::Listed;
    }
    // Clearing the low bit matches both 0xF6 and 0xF7, that is R_HELLO and R_HELLO_REPLY.
    if ((type & 0xFE) == R_HELLO) {
        HandleIdentity(thread, data, length, source);
        return DispatchResult::Listed;
    }
    return DispatchResult::Unlisted;
}
