#pragma once
#include "platform/Workers.h"

// Finds peers: pings, broadcasts, sweeps, announcements and the liveness scan.
class TDiscoveryThread : public platform::WorkerThread {
public:
    TDiscoveryThread() = default;
    ~TDiscoveryThread() override;

protected:
    void Execute() override;
};
