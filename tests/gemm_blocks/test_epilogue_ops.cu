// Output operators of the epilogue tags, on the host: their parameter records
// byte for byte, the arithmetic of bias, ReLU, SiLU and GELU against a
// double-precision reference, rounding to half, and the split-K slice rules.

#include "cutlass_extensions/epilogue_helpers.h"

#include "gemm_blocks/output_op_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using cutlass::half_t;
using gemm_blocks_test::gelu;
using gemm_blocks_test::half_spacing;
using gemm_blocks_test::silu;
using marrowcore::EpilogueOpBias;
using marrowcore::EpilogueOpBiasMcGelu;
using marrowcore::EpilogueOpBiasReLU;
using marrowcore::EpilogueOpBiasSilu;
using marrowcore::EpilogueOpNoBias;

template <typename Tag>
using OpOf = typename marrowcore::EpilogueOutputOp<half_t, 8, float, Tag>::Op;

using Accumulators = cutlass::Array<float, 8>;
using Halves = cutlass::Array<half_t, 8>;

static_assert(sizeof(OpOf<EpilogueOpNoBias>::Params) == 56 && sizeof(OpOf<EpilogueOpBias>::Params) == 56
        && sizeof(OpOf<EpilogueOpBiasReLU>::Params) == 32 && sizeof(OpOf<EpilogueOpBiasSilu>::Params) == 24
        && sizeof(OpOf<EpilogueOpBiasMcGelu>::Params) == 24,
    "parameter records of 56, 32 and 24 bytes");
static_assert(OpOf<EpilogueOpNoBias>::kScale == cutlass::epilogue::thread::ScaleType::Default
        && OpOf<EpilogueOpBias>::kScale == cutlass::epilogue::thread::ScaleType::NoBetaScaling
        && OpOf<EpilogueOpBiasReLU>::kScale == cutlass::epilogue::thread::ScaleType::NoBetaScaling
        && OpOf<EpilogueOpBiasSilu>::kScale == cutlass::epilogue::thread::ScaleType::NoBetaScaling
        && OpOf<EpilogueOpBiasMcGelu>::kScale == cutlass::epilogue::thread::ScaleType::NoBetaScaling,
    "scale kinds 0 and 1");
static_assert(OpOf<EpilogueOpBias>::kCount == 8 && OpOf<EpilogueOpBiasSilu>::kCount == 8
        && OpOf<EpilogueOpBias>::kRound == cutlass::FloatRoundStyle::round_to_nearest,
    "8 elements per call, round to nearest");

template <typename T>
std::vector<uint8_t> bytes_of(T const& value)
{
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

void expect_float_at(std::vector<uint8_t> const& bytes, size_t offset, float value)
{
    float stored;
    std::memcpy(&stored, &bytes[offset], 4);
    EXPECT_EQ(stored, value) << "offset " << offset;
}

void expect_zero_at(std::vector<uint8_t> const& bytes, size_t offset, size_t count)
{
    for (size_t i = offset; i < offset + count; ++i)
    {
        EXPECT_EQ(bytes[i], 0u) << "byte " << i;
    }
}

TEST(OutputOperatorRecords, LinearCombinationRecordFromAlphaAndBeta)
{
    std::vector<uint8_t> const bytes = bytes_of(OpOf<EpilogueOpBias>::Params(1.0f, 0.0f));
    expect_float_at(bytes, 0, 1.0f);
    expect_zero_at(bytes, 4, 12);
    expect_float_at(bytes, 16, 0.0f);
    expect_zero_at(bytes, 20, 12);
    expect_float_at(bytes, 32, 1.0f);
    expect_float_at(bytes, 36, 0.0f);
    expect_zero_at(bytes, 40, 16); // both pointers null
    std::vector<uint8_t> const scaled = bytes_of(OpOf<EpilogueOpNoBias>::Params(2.5f, -0.75f));
    expect_float_at(scaled, 0, 2.5f);
    expect_float_at(scaled, 16, -0.75f);
    expect_float_at(scaled, 32, 2.5f);
    expect_float_at(scaled, 36, -0.75f);
}

TEST(OutputOperatorRecords, ReluAndGenericRecords)
{
    using Relu = OpOf<EpilogueOpBiasReLU>::Params;
    EXPECT_EQ(offsetof(Relu, alpha), 0u);
    EXPECT_EQ(offsetof(Relu, beta), 4u);
    EXPECT_EQ(offsetof(Relu, threshold), 8u);
    EXPECT_EQ(offsetof(Relu, alpha_ptr), 16u);
    EXPECT_EQ(offsetof(Relu, beta_ptr), 24u);
    Relu const relu(1.0f, 0.0f, 0.0f);
    EXPECT_EQ(relu.alpha, 1.0f);
    EXPECT_EQ(relu.beta, 0.0f);
    EXPECT_EQ(relu.threshold, 0.0f);
    EXPECT_EQ(relu.alpha_ptr, nullptr);
    EXPECT_EQ(relu.beta_ptr, nullptr);

    using Generic = OpOf<EpilogueOpBiasMcGelu>::Params;
    EXPECT_EQ(offsetof(Generic, alpha), 0u);
    EXPECT_EQ(offsetof(Generic, beta), 4u);
    EXPECT_EQ(offsetof(Generic, alpha_ptr), 8u);
    EXPECT_EQ(offsetof(Generic, beta_ptr), 16u);
    std::vector<uint8_t> const bytes = bytes_of(Generic(1.0f, 0.0f));
    expect_float_at(bytes, 0, 1.0f);
    expect_float_at(bytes, 4, 0.0f);
    expect_zero_at(bytes, 8, 16);
}

TEST(OutputOperatorRecords, APointerOverridesTheValue)
{
    float const alpha = 3.0f;
    OpOf<EpilogueOpBias> const op(OpOf<EpilogueOpBias>::Params(&alpha, nullptr));
    Accumulators acc;
    acc.fill(2.0f);
    Halves bias;
    bias.fill(half_t(1.0f));
    EXPECT_EQ(float(op(acc, bias)[0]), 7.0f);
}

/// |got - half(want)| in units of the half spacing at want (an infinity only for
/// an infinity).
double half_ulps(half_t got, double want)
{
    double const g = double(float(got));
    double const rounded = double(float(half_t(float(want))));
    if (std::isinf(rounded) || std::isinf(g))
    {
        return g == rounded ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return std::fabs(g - want) / half_spacing(want);
}

struct Sample
{
    Accumulators acc;
    Halves bias;
};

std::vector<Sample> samples()
{
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> value(-12.0f, 12.0f);
    std::vector<Sample> out(2000);
    for (auto& s : out)
    {
        for (int i = 0; i < 8; ++i)
        {
            s.acc[i] = value(rng);
            s.bias[i] = half_t(value(rng));
        }
    }
    return out;
}

/// Within `tolerance_ulps` half spacings of the reference, or for results that
/// cancel in float (GELU of large negative inputs) within float precision of the
/// input.
template <typename Tag>
void check_arithmetic(double (*reference)(double, double), double tolerance_ulps)
{
    using Op = OpOf<Tag>;
    Op const op(typename Op::Params(1.0f, 0.0f));
    for (Sample const& s : samples())
    {
        Halves const out = op(s.acc, s.bias);
        for (int i = 0; i < 8; ++i)
        {
            double const x = double(s.acc[i]) + double(float(s.bias[i]));
            double const want = reference(double(s.acc[i]), double(float(s.bias[i])));
            bool const close = half_ulps(out[i], want) <= tolerance_ulps
                || std::fabs(double(float(out[i])) - want) <= std::fabs(x) * std::ldexp(1.0, -22);
            ASSERT_TRUE(close)
                << "acc " << s.acc[i] << " bias " << float(s.bias[i]) << ": " << float(out[i]) << " vs " << want;
        }
    }
}

// Bias and ReLU are one float operation and a rounding: exact to the half
// nearest the float result. SiLU and GELU are within one half ulp.
TEST(OutputOperators, Bias)
{
    check_arithmetic<EpilogueOpBias>([](double a, double b) { return double(float(a) + float(b)); }, 0.5);
}

TEST(OutputOperators, BiasRelu)
{
    check_arithmetic<EpilogueOpBiasReLU>(
        [](double a, double b) { return std::max(double(float(a) + float(b)), 0.0); }, 0.5);
}

TEST(OutputOperators, BiasSilu)
{
    check_arithmetic<EpilogueOpBiasSilu>([](double a, double b) { return silu(a + b); }, 1.0);
}

TEST(OutputOperators, BiasGelu)
{
    check_arithmetic<EpilogueOpBiasMcGelu>([](double a, double b) { return gelu(a + b); }, 1.0);
}

TEST(OutputOperators, NoBiasNeedsNoSourceAndScalesTheAccumulators)
{
    OpOf<EpilogueOpNoBias> const op(OpOf<EpilogueOpNoBias>::Params(1.0f, 0.0f));
    EXPECT_FALSE(op.is_source_needed());
    Accumulators acc;
    for (int i = 0; i < 8; ++i)
    {
        acc[i] = 0.1f * float(i) - 0.3f;
    }
    Halves const out = op(acc);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(half_t(out[i]).raw(), half_t(acc[i]).raw());
    }
    EXPECT_TRUE(OpOf<EpilogueOpBias>(OpOf<EpilogueOpBias>::Params(1.0f, 0.0f)).is_source_needed());
    EXPECT_TRUE(OpOf<EpilogueOpBiasSilu>(OpOf<EpilogueOpBiasSilu>::Params(1.0f, 0.0f)).is_source_needed());
}

template <typename Tag>
Halves apply(float value, float bias = 0.0f)
{
    using Op = OpOf<Tag>;
    Op const op(typename Op::Params(1.0f, 0.0f));
    Accumulators acc;
    acc.fill(value);
    Halves b;
    b.fill(half_t(bias));
    return op(acc, b);
}

TEST(OutputOperators, ActivationLimits)
{
    EXPECT_EQ(float(apply<EpilogueOpBiasSilu>(0.0f)[0]), 0.0f);
    EXPECT_EQ(float(apply<EpilogueOpBiasMcGelu>(0.0f)[0]), 0.0f);
    EXPECT_EQ(float(apply<EpilogueOpBiasSilu>(60.0f)[0]), 60.0f);
    EXPECT_EQ(float(apply<EpilogueOpBiasMcGelu>(60.0f)[0]), 60.0f);
    EXPECT_EQ(float(apply<EpilogueOpBiasSilu>(-200.0f)[0]), 0.0f);
    EXPECT_TRUE(std::signbit(float(apply<EpilogueOpBiasSilu>(-200.0f)[0]))); // e^200 overflows: -0
    EXPECT_EQ(float(apply<EpilogueOpBiasMcGelu>(-60.0f)[0]), 0.0f);
    EXPECT_EQ(float(apply<EpilogueOpBiasReLU>(-3.0f, 1.0f)[0]), 0.0f);
    EXPECT_EQ(float(apply<EpilogueOpBiasReLU>(3.0f, 1.0f)[0]), 4.0f);
}

TEST(OutputOperators, RoundingToHalfAndOverflow)
{
    EXPECT_EQ(float(apply<EpilogueOpBias>(65519.0f)[0]), 65504.0f);
    EXPECT_TRUE(std::isinf(float(apply<EpilogueOpBias>(65520.0f)[0])));
    EXPECT_TRUE(std::isinf(float(apply<EpilogueOpBias>(-65520.0f)[0])));
    EXPECT_LT(float(apply<EpilogueOpBias>(-65520.0f)[0]), 0.0f);
    // ties to even: 2049 lies between the half values 2048 and 2050
    EXPECT_EQ(float(apply<EpilogueOpBias>(2049.0f)[0]), 2048.0f);
    EXPECT_EQ(float(apply<EpilogueOpBias>(2051.0f)[0]), 2052.0f);
}

// The functor uses exactly the constants 0x3F4C422A and 0x3D372713 (host twin:
// tanhf in place of the hardware approximation).
TEST(OutputOperators, GeluConstants)
{
    uint32_t const b0 = 0x3F4C422Au, b1 = 0x3D372713u;
    float k0, k1;
    std::memcpy(&k0, &b0, 4);
    std::memcpy(&k1, &b1, 4);
    cutlass::epilogue::thread::GELU_taylor_fixed<float> const g;
    for (float x = -6.0f; x <= 6.0f; x += 0.03125f)
    {
        ASSERT_EQ(g(x), 0.5f * x * (1.0f + std::tanh(k0 * x * (1.0f + k1 * x * x)))) << x;
    }
}

// Serial split-K: every slice after the first adds the source (the earlier sum
// in D) unscaled, and only the last slice applies the activation.
TEST(OutputOperators, SplitKSlices)
{
    auto run = [](auto op, int slice, int slices, float acc_value, float source_value) {
        op.set_k_partition(slice, slices);
        Accumulators acc;
        acc.fill(acc_value);
        Halves source;
        source.fill(half_t(source_value));
        return float(op(acc, source)[0]);
    };
    using NoBias = OpOf<EpilogueOpNoBias>;
    NoBias const no_bias(NoBias::Params(1.0f, 0.0f));
    NoBias first = no_bias;
    first.set_k_partition(0, 3);
    EXPECT_FALSE(first.is_source_needed());
    NoBias later = no_bias;
    later.set_k_partition(1, 3);
    EXPECT_TRUE(later.is_source_needed());
    EXPECT_EQ(run(no_bias, 1, 3, 2.0f, 5.0f), 7.0f);

    using Relu = OpOf<EpilogueOpBiasReLU>;
    Relu const relu(Relu::Params(1.0f, 0.0f));
    EXPECT_EQ(run(relu, 0, 2, -3.0f, 1.0f), -2.0f); // not the last slice: no ReLU
    EXPECT_EQ(run(relu, 1, 2, -3.0f, 1.0f), 0.0f);

    using Gelu = OpOf<EpilogueOpBiasMcGelu>;
    Gelu const gelu_op(Gelu::Params(1.0f, 0.0f));
    EXPECT_EQ(run(gelu_op, 0, 2, -3.0f, 1.0f), -2.0f);
    EXPECT_NEAR(run(gelu_op, 1, 2, -3.0f, 1.0f), gelu(-2.0), 1e-3);

    using Silu = OpOf<EpilogueOpBiasSilu>;
    Silu const silu_op(Silu::Params(1.0f, 0.0f));
    EXPECT_EQ(run(silu_op, 2, 4, 1.5f, 0.5f), 2.0f);
    EXPECT_NEAR(run(silu_op, 3, 4, 1.5f, 0.5f), silu(2.0), 1e-3);
}

} // namespace
