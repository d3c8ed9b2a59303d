#pragma once
// The node's two network threads, not yet started, with the file transfer's
// parts in place: the receiver hands file datagrams to a TransferReceiver and
// the discovery asks whether files are being sent. And the one lifetime of
// the receiver that start-up, the settings panel and the close all use.
#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class TDiscoveryThread;
class TUdpReceiverThread;

using ReceiverFactory = std::function<std::unique_ptr<TUdpReceiverThread>(QObject* ownerForm)>;

std::unique_ptr<TUdpReceiverThread> MakeNodeReceiver(QObject* ownerForm);
std::unique_ptr<TDiscoveryThread> MakeNodeDiscovery();
// Makes MakeNodeReceiver use another factory (tests: a receiver whose file
// handler can be held); an empty one puts the node's own back.
void SetNodeReceiverFactoryForTest(ReceiverFactory factory);

// One receiver at a time. A start binds g_ReadPort only once the receiver
// stopped before has ended; one that did not end within its stop limit (a
// handler held by the disk) is kept as the one still ending, and no start is
// made while it is (the caller waits for StillEnding to turn false).
// Everything that belongs to one receiver lives in its thread object (and its
// file handler), freed only after the thread ended. Main thread only.
class ReceiverLifetime {
public:
    enum class Start {
        Listening, // bound to g_ReadPort
        BindFailed, // the thread ended in its set-up (it posted why)
        NoThread,  // no thread could be made
        Waiting,   // an older receiver has not ended: nothing was started
    };
    // How long a new receiver may take to bind or give up; binding takes
    // microseconds, so only a wedged thread reaches this.
    static constexpr std::uint32_t kBindWaitMs = 5000;
    // How long a stopped receiver may take to end (close and port change).
    static constexpr std::uint32_t kStopLimitMs = 2000;

    ReceiverLifetime() = default;
    // Frees what has ended; a thread still running is left to the process's
    // end, never waited for here.
    ~ReceiverLifetime();
    ReceiverLifetime(const ReceiverLifetime&) = delete;
    ReceiverLifetime& operator=(const ReceiverLifetime&) = delete;

    // A receiver for owner on g_ReadPort, made with MakeNodeReceiver. A
    // running one is kept (Listening); one whose set-up failed is replaced.
    Start StartReceiver(QObject* owner);
    // Clears the owner form of the running receiver, asks it to end and waits
    // at most limitMs for it (and for one still ending from before). pause, when
    // given, runs the waits of the close and of a port change around it. True
    // when no receiver is left running.
    bool Stop(std::uint32_t limitMs, const std::function<void(std::uint32_t)>& pause = {});

    // The receiver in force: running, or ended in its set-up; null while none
    // was started or after it was stopped.
    TUdpReceiverThread* Current() const { return FCurrent.get(); }
    // A stopped receiver has not ended yet (one that has is freed here).
    bool StillEnding();
    // Any receiver thread still running, the current one included.
    bool AnyRunning();

private:
    Start StartNow(QObject* owner);
    std::unique_ptr<TUdpReceiverThread> FCurrent;
    std::unique_ptr<TUdpReceiverThread> FEnding;
};
