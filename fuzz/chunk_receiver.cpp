// The receiving side as the product runs it: each input is a run of chunk
// datagrams from a few source addresses, fed through the receiver's dispatch
// (the chunk entry checks, then the chunk handler) with the incoming sweep
// between them, on one receiver's state. Raw bytes reach every check; built
// chunks (plain, or sealed with this node's keys) reach the handler's deeper
// paths. After every step the receiving side's bounds must hold.
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "crypto/CryptoKeys.h"
#include "crypto/SealedFrame.h"
#include "net/DatagramDispatch.h"
#include "net/UdpReceiverThread.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "transfer/IncomingSweep.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReceivedChunkBitmap.h"
#include "transfer/TransferDatagrams.h"
#include "transfer/TransferGlobals.h"
#include "transfer/TransferLimits.h"
#include "transfer/TransferReceiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

// All three readings come from FTick alone, so time stands still except where the harness adds to
// it; the wall clock moves one millisecond per tick from a fixed start.
class StepClock : public platform::Clock {
public:
    std::uint32_t tickCount() override { return FTick; }
    std::int64_t unixTimeNs() override { return 1710497730000000000 + std::int64_t(FTick) * 1000000; }
    std::uint64_t performanceCounter() override { return FTick; }
    std::uint32_t FTick = 100000;
};

// One node for the whole process: the folders and clock outlive every input, while Reset empties
// the transfer tables after each one.
struct Node {
    std::string Folder;   // the node's own folder
    std::string Download; // its download folder, inside
    StepClock Clock;
};

Node& TheNode()
{
    // Built on the first call and never freed. The order matters: the data folder is set before
    // InitUnit1Globals so the chat-log path points into it, and settings are written after it
    // because it restores the defaults.
    static Node* node = [] {
        auto* n = new Node;
        // On a memory file system when there is one: every finished file saves
        // the chat log and the record files, and their syncs cost nothing there.
        char pattern[] = "/dev/shm/qvn-fuzz-receiver-XXXXXX";
        char fallback[] = "/tmp/qvn-fuzz-receiver-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the writable array itself and returns that array, or null
        // when the directory could not be made.
        const char* folder = ::mkdtemp(pattern);
        if (folder == nullptr)
            folder = ::mkdtemp(fallback);
        if (folder == nullptr)
            std::abort();
        // The trailing '/' gives the form NodeFolder returns; the download folder is only named
        // here, and Reset removes it after each input.
        n->Folder = std::string(folder) + "/";
        n->Download = n->Folder + "dl";
        // Static, so the choice handed over by address stays valid for the life of the process.
        static platform::DataFolderChoice choice{n->Folder, true};
        platform::ResetDataFolderForTest(&choice);
        InitUnit1Globals();
        CreateTransferLocks();
        CreateSentFilesLock();
        g_AppSettings.Uid = 1000.0;
        SetFieldText(g_AppSettings.NickName, QStringLiteral("Me"));
        SetFieldText(g_AppSettings.DownloadFolder, QString::fromStdString(n->Download));
        static const char phrase[] = "fuzzing phrase";
        // sizeof counts the terminating NUL, so 14 of the 15 bytes are used; a failed derivation
        // stops the run before any input.
        if (!crypto::DeriveCryptoKeys(phrase, sizeof phrase - 1))
            std::abort();
        platform::setClock(&n->Clock);
        return n;
    }();
    return *node;
}

// Reads the input front to back; short reads give zeros.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    // Advances only while bytes remain, so at never passes size, which the subtraction in Take
    // relies on.
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::uint32_t Number(int bytes)
    {
        // Little-endian: bytes 0x34 then 0x12 give 0x1234; bytes past the end add zeros.
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= std::uint32_t(Byte()) << (8 * i);
        return v;
    }
    std::size_t Take(std::uint8_t* out, std::size_t n)
    {
        // May copy fewer bytes than asked, even none; callers go by the return value.
        n = std::min(n, size - at);
        std::memcpy(out, data + at, n);
        at += n;
        return n;
    }
};

// A few FileIDs, so that chunks meet the transfers their first chunks made.
double FileIdOf(std::uint8_t pick) { return 20240315101530.0 + double(pick % 6) * 0.25 + double(pick / 6 % 3); }

// Builds one chunk datagram into wire and returns its length, or 0 when sealing or encoding fails
// so the caller sends nothing. Flag bits: 1 sealed, 2 zero sender UID, 4 first chunk, 8 sealed
// under the next index, 16 one payload bit flipped, 32 TotalChunks from the input, 64 mode 3 on a
// plain chunk.
std::size_t BuildChunk(Reader& in, std::uint8_t* wire)
{
    transfer::FileChunkBlock block;
    const std::uint8_t flags = in.Byte();
    const bool sealed = flags & 1;
    // The offset is pick%6 quarters plus pick/6%3 wholes, 0 to 3.25 in quarter steps: 14 distinct
    // IDs, with picks 4 and 6 both giving +1.0, so chunks often meet transfers already open.
    block.FileID = FileIdOf(in.Byte());
    block.SenderUid = (flags & 2) ? 0.0 : 2000.0;
    // Sizes run from 1 to 60000, so a transfer never has zero bytes.
    const std::uint64_t size = 1 + in.Number(3) % 60000;
    const std::uint32_t total = transfer::TotalChunksFor(size, sealed);
    // The index runs to total+1: with 3 chunks, indexes 3 and 4 lie past the last valid one.
    block.ChunkIndex = (flags & 4) ? 0 : in.Number(2) % (total + 2);
    // The min below keeps Take and both copies inside plain whatever ChunkLength returns.
    std::uint8_t plain[transfer::kLaterChunkPlainBytes] = {};
    const std::uint32_t length = std::min<std::uint32_t>(transfer::ChunkLength(size, block.ChunkIndex, sealed),
                                                         sizeof plain);
    in.Take(plain, length);
    if (sealed) {
        crypto::SealContext context{};
        crypto::InitSealContext(context);
        std::size_t sealedLength = 0;
        // Sealed for another index now and then.
        const std::uint32_t seq = (flags & 8) ? block.ChunkIndex + 1 : block.ChunkIndex;
        if (!crypto::SealFrame(context, seq, plain, length, block.Payload.data(), block.Payload.size(), sealedLength))
            return 0;
        block.ChunkLen = static_cast<std::uint32_t>(sealedLength);
        // The modulo keeps the flipped byte inside the sealed bytes, and the length check keeps it
        // from dividing by zero.
        if ((flags & 16) && sealedLength > 0)
            block.Payload[in.Byte() % sealedLength] ^= 0x01;
    } else {
        std::memcpy(block.Payload.data(), plain, length);
        block.ChunkLen = length;
    }
    if (block.ChunkIndex == 0) {
        block.FileSize = size;
        // Flag 32 lets the announced count disagree with the file size.
        block.TotalChunks = (flags & 32) ? in.Number(4) : total;
        block.Mode = sealed ? transfer::kModeSealedFile : (flags & 64 ? 3 : transfer::kModePlainFile);
        static const char* const names[] = {"notes.txt", ".tmp_0020240315101530.dat", "../up.txt", "a/b", "..",
                                            "voice.wav", "x"};
        // Names include dot entries and path-like ones; Reset later aborts if any file appears in
        // the node folder outside the download folder.
        const char* name = names[in.Byte() % (sizeof names / sizeof names[0])];
        block.NameLen = static_cast<std::uint8_t>(std::strlen(name));
        std::memcpy(block.FileName.data(), name, block.NameLen);
    }
    std::uint8_t encoded[transfer::kChunkDatagramSize];
    if (!transfer::EncodeFileChunkDatagram(block, encoded))
        return 0;
    std::memcpy(wire, encoded, sizeof encoded);
    return sizeof encoded;
}

// Aborts on any broken bound in the receiving state, with g_IncomingLock held throughout so every
// table is read in one state.
void CheckBounds(TransferReceiver& files)
{
    CriticalSectionGuard guard(g_IncomingLock);
    if (g_IncomingTransfers.size() > kMaxTransfersInProgress)
        std::abort();
    // Counts live transfers by source address; one address over kMaxTransfersPerAddress aborts.
    std::map<std::uint32_t, std::size_t> perPeer;
    for (const auto& [key, t] : g_IncomingTransfers) {
        if (++perPeer[t.PeerIp] > kMaxTransfersPerAddress)
            std::abort();
        // Each record's bitmap must have exactly TotalChunks bits, no more set bits than bits, and
        // no more chunks written than exist.
        if (t.TotalChunks <= 0 || t.ReceivedChunks.Size() != std::uint32_t(t.TotalChunks)
            || t.ReceivedChunks.Count() > t.ReceivedChunks.Size() || t.ChunksWritten > std::uint32_t(t.TotalChunks))
            std::abort();
        if (g_DecryptFailedIds.count(key) != 0)
            std::abort(); // a record whose key is there would never expire
    }
    // A 4096-byte slack above the budget is tolerated.
    if (ReceivedChunkBitmap::HeldBytes() > kChunkMapBudgetBytes + 4096)
        std::abort();
    // The side lists each have their own cap: failed decrypts, warned IDs, waiting lines and
    // waiting first chunks.
    if (g_DecryptFailedIds.size() > kDecryptFailedIdsKept || files.Chunks().WarnedFileIds.size() > kWarnedFileIdsKept
        || files.Chunks().Admit.WaitingLines().size() > kWaitingFileIdsKept
        || files.Chunks().Admit.Waiting().size() > kMaxWaitingFirstChunks)
        std::abort();
}

// Empties the shared transfer tables between inputs, since the node's globals outlive each one,
// then checks what landed on disk.
void Reset(Node& node)
{
    {
        CriticalSectionGuard guard(g_IncomingLock);
        // Temp files are closed while their records still exist, before clearing drops them.
        for (auto& [key, t] : g_IncomingTransfers)
            CloseTransferTempFile(t);
        g_IncomingTransfers.clear();
        g_ReceivedTransfers.clear();
        g_DecryptFailedIds.clear();
        g_ReceivedWhen.clear();
    }
    std::error_code ignored;
    // The error_code overloads keep a missing folder from throwing.
    std::filesystem::remove_all(node.Download, ignored);
    // Nothing a peer sends may land outside the download folder.
    for (const auto& entry : std::filesystem::directory_iterator(node.Folder, ignored)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests a prefix: "MessageLog.txt" passes, "up.txt" aborts.
        if (name.rfind("MessageLog", 0) != 0 && name.rfind("Received", 0) != 0)
            std::abort();
    }
}

} // namespace

// Each input gets a fresh TransferReceiver and receiver thread object, while the node and its
// globals carry over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Node& node = TheNode();
    auto owned = std::make_unique<TransferReceiver>();
    TransferReceiver& files = *owned;
    // The receiver takes ownership; files stays valid until receiver.reset() below and is not used
    // after.
    auto receiver = std::make_unique<TUdpReceiverThread>(nullptr, std::move(owned));
    Reader in{data, size};
    std::uint8_t wire[kMaxDatagram];
    // At most 64 steps per input, each followed by the bounds check.
    for (int steps = 0; in.More() && steps < 64; ++steps) {
        const std::uint8_t op = in.Byte();
        // The top three bits of op pick one of eight source addresses, each with its own port; the
        // low three bits pick the step.
        const platform::Ipv4Endpoint source{platform::kLoopbackAddress + (op >> 5), std::uint16_t(57297 + (op >> 5))};
        std::size_t length = 0;
        switch (op & 7) {
        case 0:
        case 1: { // raw bytes behind a chunk type byte
            // Up to kChunkDatagramSize+7 bytes including the type byte; a length of 0 or 1, or an
            // exhausted input, sends the lone type byte.
            length = std::min<std::size_t>(in.Number(2) % (transfer::kChunkDatagramSize + 8), sizeof wire);
            wire[0] = (op & 1) ? R_FILE_CHUNK : R_FILE_FIRST_CHUNK;
            length = 1 + in.Take(wire + 1, length == 0 ? 0 : length - 1);
            break;
        }
        case 2:
        case 3:
        case 4:
            length = BuildChunk(in, wire);
            break;
        case 5: // time passes, then the incoming sweep
            // Up to 65535 × 4 = 262140 ticks per step before the sweep.
            node.Clock.FTick += in.Number(2) * 4;
            files.SweepIncoming(*receiver);
            break;
        default: { // many first chunks at once: the caps
            // Up to 47 first chunks spread over five addresses by i%5, enough to reach the
            // per-address and total caps.
            const std::uint8_t count = in.Byte() % 48;
            for (std::uint8_t i = 0; i < count; ++i) {
                transfer::FileChunkBlock block;
                // IDs come from i plus an input byte, so some repeat within one burst.
                block.FileID = 20240316000000.0 + double(i) + double(in.Byte());
                block.SenderUid = 2000.0;
                // Sizes step by 16 from 1 up to 1 + (2^32-1) × 16.
                block.FileSize = 1 + std::uint64_t(in.Number(4)) * 16;
                block.TotalChunks = transfer::TotalChunksFor(block.FileSize, false);
                block.ChunkLen = transfer::ChunkLength(block.FileSize, 0, false);
                block.NameLen = 1;
                block.FileName[0] = 'f';
                std::uint8_t encoded[transfer::kChunkDatagramSize];
                if (!transfer::EncodeFileChunkDatagram(block, encoded))
                    continue;
                const platform::Ipv4Endpoint from{platform::kLoopbackAddress + (i % 5), 57297};
                receiver->HandleDatagram(encoded, sizeof encoded, from);
            }
            break;
        }
        }
        // The sweep and burst steps leave length at 0, so they send nothing here.
        if (length > 0)
            receiver->HandleDatagram(wire, length, source);
        CheckBounds(files);
    }
    // A last large time step and sweep, then the bounds once more before teardown.
    node.Clock.FTick += 70000;
    files.SweepIncoming(*receiver);
    CheckBounds(files);
    // The receiver goes before Reset, which then clears the globals and checks the node folder.
    receiver.reset();
    Reset(node);
    return 0;
}
