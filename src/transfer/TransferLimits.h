#pragma once
// Sets the pacing globals for a send speed of 1..5 (clamped).
void ApplySendSpeed(int speed);
