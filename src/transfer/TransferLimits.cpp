#include "transfer/TransferLimits.h"

#include "core/Globals.h"

#include <algorithm>

void ApplySendSpeed(int speed)
{
    g_SendSpeed.store(std::clamp(speed, 1, 5));
}
