// The guarded output on the simulated device: a write next to the output is
// named by band, distance and bits, and the canary is no value a stray write
// is likely to store.

#include "support/device_buffer.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using marrow_test::GuardedOutput;

TEST(GuardedOutput, AWriteNextToTheOutputIsNamed)
{
    using Output = GuardedOutput<uint16_t>;
    struct Case
    {
        std::ptrdiff_t index; // from the output's first element
        std::string message;
    };
    std::ptrdiff_t const count = 10;
    std::ptrdiff_t const band = Output::kBand;
    std::string const before = "the guard band before the output was written: the element ";
    std::string const after = "the guard band after the output was written: the element ";
    Case const cases[] = {
        {-1, before + "1 before the output's start holds 0x0000"},
        {-band, before + std::to_string(band) + " before the output's start holds 0x0000"},
        {count, after + "1 past the output's end holds 0x0000, not the canary 0xe4a7"},
        {count + band - 1, after + std::to_string(band) + " past the output's end holds 0x0000"},
    };
    for (Case const& c : cases)
    {
        Output out(count);
        EXPECT_TRUE(out.bands_intact());
        uint16_t const zero = 0;
        ASSERT_EQ(cudaMemcpy(out.ptr + c.index, &zero, sizeof(zero), cudaMemcpyHostToDevice), cudaSuccess);
        ::testing::AssertionResult const intact = out.bands_intact();
        EXPECT_FALSE(intact) << c.index;
        EXPECT_NE(std::string(intact.message()).find(c.message), std::string::npos) << intact.message();

        // Filling the output writes the canary again and only the output's elements.
        out.fill(0x7E00);
        EXPECT_TRUE(out.bands_intact()) << c.index;
        EXPECT_EQ(out.download(), std::vector<uint16_t>(count, 0x7E00));
    }
    // A fresh output holds bytes 0xFF; writes inside it leave the bands intact.
    Output out(count);
    EXPECT_EQ(out.download(), std::vector<uint16_t>(count, 0xFFFF));
    ASSERT_EQ(cudaMemset(out.ptr, 0, count * sizeof(uint16_t)), cudaSuccess);
    EXPECT_TRUE(out.bands_intact());
}

// Both bands of an output of T, as stored.
template <typename T>
std::vector<T> bands_of(GuardedOutput<T> const& out)
{
    size_t const band = GuardedOutput<T>::kBand;
    std::vector<T> bands(2 * band);
    EXPECT_EQ(cudaMemcpy(bands.data(), out.ptr - band, band * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(bands.data() + band, out.ptr + out.count, band * sizeof(T), cudaMemcpyDeviceToHost),
        cudaSuccess);
    return bands;
}

// What a wrong kernel would likely store: zero, all ones (fresh memory), the
// common NaNs, +-1, the infinities; and a copy of a neighbouring element.
template <typename T>
void expect_no_likely_value(std::vector<T> const& likely)
{
    GuardedOutput<T> const out(3);
    std::vector<T> const bands = bands_of(out);
    for (size_t e = 0; e < bands.size(); ++e)
    {
        for (T v : likely)
        {
            ASSERT_NE(bands[e], v) << "band element " << e;
        }
        if (e + 1 < bands.size() && e + 1 != GuardedOutput<T>::kBand)
        {
            ASSERT_NE(bands[e], bands[e + 1]) << "band element " << e;
        }
    }
}

TEST(GuardedOutput, TheCanaryIsNoValueAStrayWriteLikelyStores)
{
    expect_no_likely_value<uint16_t>({0x0000, 0xFFFF, 0x7E00, 0x7FFF, 0xFE00, 0x3C00, 0xBC00, 0x7C00, 0xFC00, 0x8000});
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof(b));
        return b;
    };
    std::vector<uint32_t> likely = {0x00000000u, 0xFFFFFFFFu, 0x7FC00000u, 0xFFC00000u, 0x7F800000u, 0xFF800000u};
    for (int i = -2048; i <= 2048; ++i)
    {
        likely.push_back(bits(float(i))); // small integers, as float
        likely.push_back(uint32_t(i));    // and as int
    }
    expect_no_likely_value<uint32_t>(likely);
}

} // namespace
