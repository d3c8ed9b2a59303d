#pragma once
#include <cstddef>

namespace crypto {

// Sets len bytes to zero, byte by byte, in a way the optimiser keeps.
void SecureWipe(void* buf, std::size_t len);

// 1 if the two strings differ anywhere, 0 if equal or len is 0. Looks at every
// byte pair whatever the contents, so the time does not tell where they differ.
int ConstantTimeDiffers(const void* a, const void* b, std::size_t len);

} // namespace crypto
