#pragma once
#include "net/ChatAssembly.h"
#include "net/DatagramDispatch.h"
#include "net/FileDatagramHandler.h"
#include "platform/UdpSocket.h"
#include "platform/Workers.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class QObject;

// When the receive loop runs its maintenance, on its own so that it can be
// driven by ticks alone.
class ReceiverCadence {
public:
    explicit ReceiverCadence(std::uint32_t now) : FLastMaintenanceTick(now), FLastSecondTick(now) {}

    // End of a burst: true when the incoming sweep is due (50 ms or more).
    bool SweepDueAfterBurst(std::uint32_t now);
    // A burst whose sweep came too soon after the last one: its sweep runs
    // once the 50 ms are up (true then), not at the next once-a-second pass.
    bool HeldBackSweepDue(std::uint32_t now) { return FSweepHeldBack && SweepDueAfterBurst(now); }
    // True when more than 1,000 ms passed since the last once-a-second pass;
    // the pass counts from `now`.
    bool SecondPassDue(std::uint32_t now);
    void RestartSeconds(std::uint32_t now) { FLastSecondTick = now; }
    // The wait after a burst: 2 ms after traffic, 2 more per quiet wait, up to 50.
    int WaitMs() const { return FWaitMs; }
    void WaitTimedOut()
    {
        if (FWaitMs <= 49)
            FWaitMs += 2;
    }
    void WaitSignalled() { FWaitMs = 2; }

private:
    std::uint32_t FLastMaintenanceTick;
    std::uint32_t FLastSecondTick;
    int FWaitMs = 2;
    bool FSweepHeldBack = false;
};

// The thread that owns the read-port socket and dispatches what arrives.
// The file datagrams, and the sweeps and shutdown work of the transfers, go
// to `files`; without one those kinds count as unlisted.
class TUdpReceiverThread : public platform::WorkerThread {
public:
    TUdpReceiverThread(QObject* ownerForm, std::unique_ptr<FileDatagramHandler> files);
    ~TUdpReceiverThread() override;

    // Read once per post; cleared by the close handler before it stops the thread.
    QObject* OwnerForm() const { return FOwnerForm.load(std::memory_order_acquire); }
    void SetOwnerForm(QObject* form) { FOwnerForm.store(form, std::memory_order_release); }

    // One datagram as read from the socket. Whatever its handler throws is
    // reported and goes no further; the result tells the burst what to do.
    DispatchResult HandleDatagram(const std::uint8_t* data, std::size_t length, const platform::Ipv4Endpoint& from);

    // WM_PEERS_REFRESH to the owner, at most every 250 ms.
    void RequestPeerGridRefresh();

    // The sender of the text being shown (ShowChatMessage).
    double ChatSenderUid() const { return FChatSenderUid; }
    void SetChatSenderUid(double uid) { FChatSenderUid = uid; }

    // The texts this receiver is collecting; its own thread's alone.
    ChatAssemblyTable& ChatAssemblies() { return FChatAssemblies; }

    // Null when the thread was made without one; lives as long as the thread.
    FileDatagramHandler* FileHandler() const { return FFiles.get(); }

    // The read port the socket was bound to, 0 before that or after a failed set-up.
    std::uint16_t BoundPort() const { return FBoundPort.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    bool SetUpSocket();
    void ReceiveLoop();
    // Reads datagrams back to back; false when nothing was pending.
    bool ReceiveBurst();
    void ReceiverShutdown();
    bool Stopping() const;
    void PostSetUpLine(const QString& line);

    platform::UdpSocket FSocket;
    double FChatSenderUid = 0.0;
    std::uint32_t FLastPeersPost = 0;
    ReceiverCadence FCadence;
    std::atomic<QObject*> FOwnerForm;
    std::unique_ptr<FileDatagramHandler> FFiles;
    ChatAssemblyTable FChatAssemblies;
    std::atomic<std::uint16_t> FBoundPort{0};
    std::uint8_t FBuffer[kMaxDatagram];
};
