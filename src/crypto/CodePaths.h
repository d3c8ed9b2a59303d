#pragma once
// Run-time choice between the portable code and the processor's AES and SHA
// instructions. Both give bit-identical results; the switch exists so that
// tests and benchmarks can exercise the portable code on any machine.

namespace crypto {

// True when the processor offers AES-NI (with SSSE3 and SSE4.1).
bool CpuHasAesInstructions();
// True when the processor offers the SHA extensions (with SSSE3 and SSE4.1).
bool CpuHasShaInstructions();

// On by default; off forces the portable code everywhere.
void SetFastPathsEnabled(bool enabled);
bool FastPathsEnabled();

} // namespace crypto
