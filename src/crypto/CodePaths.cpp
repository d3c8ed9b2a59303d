/*
 * Detects once, through CPUID, whether the processor offers AES and SHA instructions, and combines
 * that with a process-wide switch. Features caches the result in a function-local static, so CPUID
 * runs only on the first query. fast::UseAes and fast::UseSha need both the switch and the
 * feature.
 */
#include "crypto/CodePaths.h"

#include "crypto/FastPaths.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace crypto {
namespace {

struct CpuFeatures {
    bool Aes = false;
    bool Sha = false;
};

CpuFeatures DetectCpuFeatures()
{
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return features;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    // AES also requires SSSE3 and SSE4.1, whose byte shuffles and lane inserts the AES-NI code
    // uses.
    features.Aes = ssse3 && sse41 && (ecx & bit_AES) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        features.Sha = ssse3 && sse41 && (ebx & bit_SHA) != 0;
#endif
    return features;
}

const CpuFeatures& Features()
{
    static const CpuFeatures features = DetectCpuFeatures();
    return features;
}

// Relaxed order is enough because the flag guards no other data; a change applies from the next
// call.
std::atomic<bool> g_FastPathsEnabled{true};

} // namespace

bool CpuHasAesInstructions() { return Features().Aes; }
bool CpuHasShaInstructions() { return Features().Sha; }

void SetFastPathsEnabled(bool enabled) { g_FastPathsEnabled.store(enabled, std::memory_order_relaxed); }
bool FastPathsEnabled() { return g_FastPathsEnabled.load(std::memory_order_relaxed); }

namespace fast {
bool UseAes() { return FastPathsEnabled() && Features().Aes; }
bool UseSha() { return FastPathsEnabled() && Features().Sha; }
} // namespace fast

} // namespace crypto
