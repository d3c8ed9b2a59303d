#pragma once
// Shared by the cryptography tests: hex helpers, a seeded byte source, and a
// fixture that runs each case once on the portable code and once on the
// processor's AES/SHA instructions.
#include "crypto/CodePaths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reproducible pseudo-random bytes: a failure names the same input every run.
class ByteSource {
public:
    explicit ByteSource(std::uint32_t seed) : FEngine(seed) {}
    Bytes Take(std::size_t n)
    {
        Bytes b(n);
        for (auto& v : b)
            v = static_cast<std::uint8_t>(FEngine());
        return b;
    }
    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : FEngine() % bound; }

private:
    std::mt19937 FEngine;
};

enum class CodePath { Portable, Fast };

inline const char* NameOf(CodePath path)
{
    return path == CodePath::Portable ? "Portable" : "Fast";
}

inline std::string CodePathName(const testing::TestParamInfo<CodePath>& info) { return NameOf(info.param); }

// A failing case names its path rather than a number.
inline void PrintTo(CodePath path, std::ostream* os) { *os << NameOf(path); }

// Parameterised on the code path; puts the default (fast) back afterwards.
class BothCodePaths : public testing::TestWithParam<CodePath> {
protected:
    void SetUp() override
    {
        if (GetParam() == CodePath::Fast && !crypto::CpuHasAesInstructions() &&
            !crypto::CpuHasShaInstructions())
            GTEST_SKIP() << "this processor has neither AES-NI nor the SHA extensions";
        crypto::SetFastPathsEnabled(GetParam() == CodePath::Fast);
    }
    void TearDown() override { crypto::SetFastPathsEnabled(true); }
};

} // namespace cryptotest

#define QVN_BOTH_CODE_PATHS(Suite)                                                                   \
    INSTANTIATE_TEST_SUITE_P(BothPaths, Suite,                                                       \
                             testing::Values(cryptotest::CodePath::Portable, cryptotest::CodePath::Fast), \
                             cryptotest::CodePathName)
