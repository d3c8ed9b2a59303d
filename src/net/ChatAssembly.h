#pragma once
#include <QByteArray>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>

// One text whose parts are being collected.
struct ChatAssembly {
    std::int32_t PartCount = 0;
    std::map<std::int32_t, QByteArray> Parts; // part number (1-based) -> bytes
    std::int32_t TextLength = 0;
    std::uint32_t LastUpdateTick = 0;
    double SenderUid = 0.0;
};

// A text is known by who sent it as well as by its id: a message id is unique
// only within the node that made it, so two nodes share one now and then, and
// the source address keeps a part sent from elsewhere out of a peer's text.
// Ordered by message id first. Ids and UIDs are checked finite before use.
struct ChatKey {
    double MessageId = 0.0;
    double SenderUid = 0.0;
    std::uint32_t Address = 0; // IPv4 source address, host order
    friend auto operator<=>(const ChatKey&, const ChatKey&) = default;
};

// The texts one receiver is collecting; only that receiver's thread touches it.
struct ChatAssemblyTable {
    std::map<ChatKey, ChatAssembly> Entries;
    // Parts added since the table was last counted: an upper bound of the
    // parts held (entries also leave by completion and pruning without a count).
    std::size_t PartsAddedSinceCount = 0;
    // The joined bytes of the text being shown, kept from text to text so that
    // a text does not allocate its own: at most one text's worth (255 parts).
    QByteArray Joined;
};
