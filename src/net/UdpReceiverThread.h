#pragma once
#include "platform/Workers.h"

#include <atomic>

class QObject;

// The thread that owns the read-port socket and dispatches what arrives.
class TUdpReceiverThread : public platform::WorkerThread {
public:
    explicit TUdpReceiverThread(QObject* ownerForm);
    ~TUdpReceiverThread() override;

    // Read once per post; cleared by the close handler before it stops the thread.
    QObject* OwnerForm() const { return FOwnerForm.load(std::memory_order_acquire); }
    void SetOwnerForm(QObject* form) { FOwnerForm.store(form, std::memory_order_release); }

protected:
    void Execute() override;

private:
    std::atomic<QObject*> FOwnerForm;
};
