// The residual-fused GEMM leaves of the GPU present on a real device, against
// the float formula: the 288 Ampere-class leaves on compute capability 8.0 to
// 8.9, the 96 Turing leaves on 7.5 to 7.9. One and TBm + 1 rows, one and
// partial column tiles, one and sixteen k-tiles, a distinct bias in every
// column (a bias read from the wrong column tile shows), a random residual,
// and guard bands around the output that must stay untouched. The exported
// entry, for every combination of operation names, on a GPU of compute
// capability 7.5 to 8.9. Skips without such a device.

#include "residual_gemm_leaves.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "support/device_buffer.h"
#include "support/gpu.h"
#include "support/mixed_gemm_operands.h"
#include "utils/cuda_utils.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace residual_gemm_test;
using marrow_test::DeviceBuffer;
using marrow_test::GuardedOutput;

// One problem on the host and on the device, with the accumulators of A times
// the dequantized weights.
struct Problem : marrow_test::MixedGemmOperands
{
    std::vector<half_t> bias;     // n distinct values
    std::vector<half_t> residual; // m x n
    std::vector<float> acc;       // m x n
    DeviceBuffer<half_t> dA;
    DeviceBuffer<uint8_t> dB;
    DeviceBuffer<half_t> d_scales;
    DeviceBuffer<half_t> d_bias;
    DeviceBuffer<half_t> d_zero_bias;
    DeviceBuffer<half_t> d_residual;
    GuardedOutput<half_t> dC; // m x n

    Problem(int m_, int n_, int k_, int bits, int sm_version)
        : MixedGemmOperands(m_, n_, k_, bits, sm_version, 1000u * bits + 7u * m_ + 3u * n_ + k_)
        , bias(n_)
        , residual(random_halves(size_t(m_) * n_))
        , acc(size_t(m_) * n_)
        , dA(A)
        , dB(weights)
        , d_scales(scales)
        , d_bias(bias.size())
        , d_zero_bias(std::vector<half_t>(bias.size(), half_t(0.0f)))
        , d_residual(residual)
        , dC(residual.size())
    {
        for (int j = 0; j < n; ++j)
        {
            bias[j] = half_t(float(j - n / 2) / 256.0f);
        }
        for (int i = 0; i < m; ++i)
        {
            for (int j = 0; j < n; ++j)
            {
                acc[size_t(i) * n + j] = product(i, j);
            }
        }
        d_bias.upload(bias);
    }

    // Runs one launch into the NaN-filled output and returns the output; its
    // guard bands must stay untouched.
    template <typename Launch>
    std::vector<half_t> run_with(std::string const& what, Launch const& launch)
    {
        dC.fill(half_t::bitcast(0xFFFF));
        launch();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
        EXPECT_TRUE(dC.bands_intact()) << what;
        return dC.download();
    }

    // One leaf, with or without the bias.
    std::vector<half_t> run(Leaf const& leaf, half_t const* bias_ptr, std::string const& what)
    {
        return run_with(what, [&] {
            leaf.launch(dA.ptr, dB.ptr, d_scales.ptr, bias_ptr, d_residual.ptr, dC.ptr, m, n, k, nullptr, 0, nullptr);
        });
    }

    // Compares the output of a run with the float formula (with the bias, or
    // with a zero bias); returns false after the first few mismatches.
    bool matches(std::vector<half_t> const& out, Activation a, Binary b, Unary u, std::string const& what,
        bool zero_bias = false) const
    {
        int bad = 0;
        for (size_t e = 0; e < acc.size() && bad < 5; ++e)
        {
            float const v = zero_bias ? 0.0f : float(bias[e % size_t(n)]);
            float const want = residual_block(a, b, u, acc[e], v, float(residual[e]));
            float const got = float(out[e]);
            if (!(std::fabs(got - want) <= marrow_test::gemm_tolerance(want)))
            {
                ++bad;
                ADD_FAILURE() << what << ": C[" << e / n << "][" << e % n << "] = " << got << ", expected " << want;
            }
        }
        return bad == 0;
    }

    static uint16_t bits_of(half_t h)
    {
        uint16_t raw;
        std::memcpy(&raw, &h, sizeof(raw));
        return raw;
    }
};

// A GPU the residual kernels run on (compute capability 7.5 to 8.9), else skipped.
class ResidualDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MARROW_REQUIRE_GPU();
        sm_version_ = current_sm_version();
        if (sm_version_ < 75 || sm_version_ >= 90)
        {
            GTEST_SKIP() << "the residual kernels run on compute capability 7.5 to 8.9, this device is "
                         << sm_version_;
        }
    }

    int sm_version_ = 0;
};

class ResidualGemmGpu : public ResidualDeviceTest
{
protected:
    bool turing() const { return sm_version_ < 80; }
    std::map<std::tuple<int, int, int, int>, std::unique_ptr<Problem>> problems_;


    // The leaves of the device's architecture tag.
    std::vector<Leaf> const& leaves() const
    {
        return turing() ? turing_leaves() : all_leaves();
    }

    Problem& problem(int bits, int m, int n, int k)
    {
        auto& p = problems_[std::make_tuple(bits, m, n, k)];
        if (!p)
        {
            p = std::make_unique<Problem>(m, n, k, bits, sm_version_);
        }
        return *p;
    }
};

TEST_F(ResidualGemmGpu, EveryLeafMatchesTheFormula)
{
    for (Leaf const& leaf : leaves())
    {
        for (int m : {1, leaf.tile_m + 1})
        {
            for (int n : {128, 320})
            {
                for (int k : {64, 1024})
                {
                    Problem& p = problem(leaf.weight_bits, m, n, k);
                    std::string const what = leaf.label() + " m=" + std::to_string(m) + " n=" + std::to_string(n)
                        + " k=" + std::to_string(k);
                    EXPECT_TRUE(
                        p.matches(p.run(leaf, p.d_bias.ptr, what), leaf.activation, leaf.binary, leaf.unary, what));
                }
            }
        }
    }
}

TEST_F(ResidualGemmGpu, NullBiasEqualsZeroBias)
{
    for (Activation a : {Activation::Identity, Activation::SiLu, Activation::ReLu, Activation::Gelu})
    {
        for (int bits : {8, 4})
        {
            Leaf const& leaf
                = find_leaf(bits, a, Binary::Multiplies, Unary::Identity, 64, turing() ? 2 : 3, leaves());
            Problem& p = problem(bits, 65, 320, 1024);
            std::vector<half_t> const none = p.run(leaf, nullptr, leaf.label() + " null bias");
            std::vector<half_t> const zero = p.run(leaf, p.d_zero_bias.ptr, leaf.label() + " zero bias");
            // The zero bias gives the formula's result, the null bias the same
            // bits.
            EXPECT_TRUE(p.matches(zero, a, Binary::Multiplies, Unary::Identity, leaf.label() + " zero bias", true));
            EXPECT_TRUE(p.matches(none, a, Binary::Multiplies, Unary::Identity, leaf.label() + " null bias", true));
            for (size_t e = 0; e < p.acc.size(); ++e)
            {
                ASSERT_EQ(Problem::bits_of(none[e]), Problem::bits_of(zero[e])) << leaf.label() << " element " << e;
            }
        }
    }
}

// The exported entry on the device present: every combination of the
// operation names for both widths, with the configuration it chooses; "gelu"
// is the erf form.
using ResidualEntryGpu = ResidualDeviceTest;

TEST_F(ResidualEntryGpu, EveryNameCombinationMatchesTheFormula)
{
    struct Name
    {
        char const* text;
        Activation activation;
    };
    Name const activations[] = {{"identity", Activation::Identity}, {"silu", Activation::SiLu},
        {"relu", Activation::ReLu}, {"gelu", Activation::Gelu}};
    struct BinaryName
    {
        char const* text;
        Binary binary;
    };
    BinaryName const binaries[] = {{"plus", Binary::Plus}, {"multiply", Binary::Multiplies}};
    struct UnaryName
    {
        char const* text;
        Unary unary;
    };
    UnaryName const unaries[] = {{"identity", Unary::Identity}, {"relu", Unary::ReLu}};
    for (int bits : {8, 4})
    {
        for (int m : {1, 100})
        {
            Problem p(m, 320, 1024, bits, sm_version_);
            for (Name const& a : activations)
            {
                for (BinaryName const& b : binaries)
                {
                    for (UnaryName const& u : unaries)
                    {
                        std::string const what = "int" + std::to_string(bits) + " m=" + std::to_string(m) + " "
                            + a.text + " " + b.text + " " + u.text;
                        std::vector<half_t> const out = p.run_with(what, [&] {
                            if (bits == 8)
                            {
                                marrowcore::gemm_fp16_int_bias_act_residual<unsigned char>(p.dA.ptr,
                                    reinterpret_cast<unsigned char const*>(p.dB.ptr), p.d_scales.ptr, p.d_bias.ptr,
                                    p.d_residual.ptr, p.dC.ptr, a.text, b.text, u.text, p.m, p.n, p.k, nullptr, 0,
                                    nullptr);
                            }
                            else
                            {
                                marrowcore::gemm_fp16_int_bias_act_residual<uint4b>(p.dA.ptr,
                                    reinterpret_cast<uint4b const*>(p.dB.ptr), p.d_scales.ptr, p.d_bias.ptr,
                                    p.d_residual.ptr, p.dC.ptr, a.text, b.text, u.text, p.m, p.n, p.k, nullptr, 0,
                                    nullptr);
                            }
                        });
                        EXPECT_TRUE(p.matches(out, a.activation, b.binary, u.unary, what));
                    }
                }
            }
        }
    }
}

} // namespace
