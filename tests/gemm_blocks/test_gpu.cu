// The GEMM blocks on a real GPU, against the same references as the host
// simulations: the converters and the output operators against their
// definitions and their host code, one warp-level multiply per width and
// instruction shape, the multistage main loop over a grid of tiles, each output
// between guard bands that must stay untouched. Every test skips when no CUDA
// device is present; the emulated executable runs them against host emulations
// of the kernels (blocks_emulation.cu).

#include "cutlass_extensions/epilogue_helpers.h"

#include "gemm_blocks/device_kernels.h"
#include "gemm_blocks/output_op_reference.h"
#include "gemm_blocks/weight_encoding.h"
#include "support/device_buffer.h"
#include "support/gpu.h"
#include "support/weight_layout.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using namespace gemm_blocks_test;
using marrow_test::DeviceBuffer;
using marrow_test::GuardedOutput;

#define GPU_CHECK(call)                                                                                                \
    do                                                                                                                 \
    {                                                                                                                  \
        cudaError_t const status_ = (call);                                                                            \
        ASSERT_EQ(status_, cudaSuccess) << #call << ": " << cudaGetErrorString(status_);                              \
    } while (0)

/// Compute capability of device 0 as 10 major + minor.
int compute_capability()
{
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess)
    {
        return 0;
    }
    return prop.major * 10 + prop.minor;
}

// The test kernels carry machine code for 7.5 and 8.0 (which 8.6 and 8.9 run).
#define REQUIRE_COMPUTE_CAPABILITY(min_cc)                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        MARROW_REQUIRE_GPU();                                                                                          \
        int const cc_ = compute_capability();                                                                          \
        if (cc_ < (min_cc) || cc_ >= 90)                                                                               \
        {                                                                                                              \
            GTEST_SKIP() << "needs compute capability " << (min_cc) / 10.0 << " to 8.9, device has " << cc_ / 10.0;   \
        }                                                                                                              \
    } while (0)

/// The converter's definition, from the weight encoding: code p (byte or
/// nibble) of each 32-bit word of the source, less its bias, becomes element
/// kElementOfByte[p] (kElementOfNibble[p]) of that word's run of the result,
/// exactly half(q).
template <typename Converter>
testing::AssertionResult decodes_every_code(
    typename Converter::source_type const& source, typename Converter::result_type const& result)
{
    int const bits = cutlass::sizeof_bits<typename Converter::source_type::Element>::value;
    auto const quant = bits == 8 ? marrowcore::QuantType::Int8 : marrowcore::QuantType::PackedInt4;
    int const codes_per_word = 32 / bits;
    auto const* bytes = reinterpret_cast<uint8_t const*>(&source);
    for (int code = 0; code < Converter::source_type::kElements; ++code)
    {
        int const p = code % codes_per_word;
        int const element = code - p + (bits == 8 ? kElementOfByte[p] : kElementOfNibble[p]);
        int const q = weight_layout::signed_value(weight_layout::stored_at(bytes, code, quant), quant);
        half_t const got = result[element];
        if (got.raw() != half_t(float(q)).raw())
        {
            return testing::AssertionFailure() << "element " << element << " is " << float(got) << " (bits "
                                               << std::hex << got.raw() << std::dec << "), its code " << code
                                               << " decodes to " << q;
        }
    }
    return testing::AssertionSuccess();
}

template <typename Converter, int kWordsPerCall>
void check_converter_on_device(unsigned seed)
{
    using Source = typename Converter::source_type;
    using Result = typename Converter::result_type;
    int const calls = 1 << 16;
    std::mt19937 rng(seed);
    std::vector<uint32_t> words(size_t(calls) * kWordsPerCall);
    for (auto& w : words)
    {
        w = rng();
    }
    std::vector<Source> source(calls);
    std::memcpy(source.data(), words.data(), words.size() * 4);
    DeviceBuffer<Source> in(source);
    GuardedOutput<Result> out{size_t(calls)};
    converter_kernel<Converter><<<calls / 128, 128>>>(in.ptr, out.ptr, calls);
    GPU_CHECK(cudaDeviceSynchronize());
    EXPECT_TRUE(out.bands_intact());
    std::vector<Result> const device = out.download();
    for (int i = 0; i < calls; ++i)
    {
        Result const host = Converter::convert(source[i]);
        ASSERT_EQ(std::memcmp(&host, &device[i], sizeof(Result)), 0) << "call " << i;
        ASSERT_TRUE(decodes_every_code<Converter>(source[i], device[i])) << "call " << i;
    }
}

TEST(GpuConverter, MatchesTheHostEmulationBitForBit)
{
    REQUIRE_COMPUTE_CAPABILITY(75);
    check_converter_on_device<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>, 4>(1);
    check_converter_on_device<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, 32>, 4>(2);
    check_converter_on_device<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 64>, 16>(3);
    check_converter_on_device<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, 64>, 8>(4);
}

template <typename ElementB, int TileM, int InstructionK>
void check_warp_multiply(unsigned seed)
{
    using Config = WarpConfig<ElementB, TileM, InstructionK>;
    std::mt19937 rng(seed);
    QuantizedWeights w = random_weights(64, 128, Config::kBits, rng);
    power_of_two_scales(w, rng);
    std::vector<half_t> const a = random_activations(TileM, 64, 8, rng);
    DeviceBuffer<half_t> d_a(a);
    DeviceBuffer<uint8_t> d_b(encode(w));
    DeviceBuffer<half_t> d_scales(w.scale);
    GuardedOutput<float> d_out(size_t(TileM) * 128);

    int const smem = int(sizeof(typename Config::SharedStorage));
    GPU_CHECK(cudaFuncSetAttribute(
        warp_multiply_kernel<Config>, cudaFuncAttributeMaxDynamicSharedMemorySize, smem));
    warp_multiply_kernel<Config><<<1, 128, smem>>>(WarpArgs{d_a.ptr, d_b.ptr, d_scales.ptr, d_out.ptr});
    GPU_CHECK(cudaGetLastError());
    GPU_CHECK(cudaDeviceSynchronize());
    EXPECT_TRUE(d_out.bands_intact());
    std::vector<float> const out = d_out.download();
    std::vector<double> const expected = reference_product(a, TileM, 64, w, 0, 64);
    for (size_t i = 0; i < out.size(); ++i)
    {
        ASSERT_EQ(double(out[i]), expected[i]) << "row " << i / 128 << " column " << i % 128;
    }
}

TEST(GpuWarpMultiply, Turing16x8x8)
{
    REQUIRE_COMPUTE_CAPABILITY(75);
    check_warp_multiply<uint8_t, 32, 8>(11);
    check_warp_multiply<uint8_t, 128, 8>(12);
    check_warp_multiply<uint4b_t, 64, 8>(13);
    check_warp_multiply<uint4b_t, 128, 8>(14);
}

TEST(GpuWarpMultiply, Ampere16x8x16)
{
    REQUIRE_COMPUTE_CAPABILITY(80);
    check_warp_multiply<uint8_t, 32, 16>(21);
    check_warp_multiply<uint8_t, 128, 16>(22);
    check_warp_multiply<uint4b_t, 32, 16>(23);
    check_warp_multiply<uint4b_t, 128, 16>(24);
}

template <typename ElementB, int TileM, int Stages, int InstructionK>
void check_main_loop(int M, int N, int K, int k_begin, int k_end, unsigned seed)
{
    using Mma = MainLoop<ElementB, TileM, Stages, InstructionK>;
    std::mt19937 rng(seed);
    QuantizedWeights w = random_weights(K, N, cutlass::sizeof_bits<ElementB>::value, rng);
    power_of_two_scales(w, rng);
    std::vector<half_t> const a = random_activations(M, K, 8, rng);
    int const tiles_m = (M + TileM - 1) / TileM;
    int const tiles_n = (N + 127) / 128;
    int const ldd = tiles_n * 128;
    DeviceBuffer<half_t> d_a(a);
    DeviceBuffer<uint8_t> d_b(encode(w));
    DeviceBuffer<half_t> d_scales(w.scale);
    GuardedOutput<float> d_out(size_t(tiles_m) * TileM * ldd); // whole tiles

    int const smem = int(sizeof(typename Mma::SharedStorage));
    GPU_CHECK(cudaFuncSetAttribute(main_loop_kernel<Mma>, cudaFuncAttributeMaxDynamicSharedMemorySize, smem));
    auto const args
        = make_main_loop_args<Mma>(d_a.ptr, d_b.ptr, d_scales.ptr, d_out.ptr, ldd, M, N, K, k_begin, k_end);
    main_loop_kernel<Mma><<<dim3(tiles_m, tiles_n), 128, smem>>>(args);
    GPU_CHECK(cudaGetLastError());
    GPU_CHECK(cudaDeviceSynchronize());
    EXPECT_TRUE(d_out.bands_intact());
    std::vector<float> const out = d_out.download();
    std::vector<double> const expected = reference_product(a, M, K, w, k_begin, k_end);
    for (int m = 0; m < M; ++m)
    {
        for (int n = 0; n < N; ++n)
        {
            ASSERT_EQ(double(out[size_t(m) * ldd + n]), expected[size_t(m) * N + n]) << "row " << m << " column " << n;
        }
    }
}

TEST(GpuMainLoop, BothWidthsTileHeightsAndDepths)
{
    REQUIRE_COMPUTE_CAPABILITY(80);
    check_main_loop<uint8_t, 32, 2, 16>(70, 256, 384, 0, 384, 31);
    check_main_loop<uint8_t, 128, 4, 16>(200, 192, 512, 0, 512, 32);
    check_main_loop<uint4b_t, 64, 3, 16>(64, 384, 320, 0, 320, 33);
    check_main_loop<uint4b_t, 128, 4, 16>(129, 128, 64, 0, 64, 34);
    check_main_loop<uint8_t, 64, 3, 16>(64, 128, 384, 128, 256, 35); // one split-K slice
}

TEST(GpuMainLoop, TuringInstructionShape)
{
    REQUIRE_COMPUTE_CAPABILITY(80);
    check_main_loop<uint8_t, 64, 3, 8>(64, 128, 256, 0, 256, 41);
    check_main_loop<uint4b_t, 32, 2, 8>(33, 192, 128, 0, 128, 42);
}

/// An output operator's element against its definition in double: v = alpha
/// acc + C (beta C for the no-bias operator; every split-K slice after the
/// first adds C unscaled), the activation on the last slice only. A result
/// without an approximated activation (`tolerance` 0) is one float operation
/// and a rounding: exactly the half nearest the float nearest the value. An
/// approximated one may lie `tolerance` from its host twin, which lies within a
/// half spacing and float precision of v of the value (test_epilogue_ops.cu).
template <typename Tag>
testing::AssertionResult follows_the_formula(half_t got, float acc, half_t c, float alpha, float beta, int slice,
    int slices, double (*activation)(double), double tolerance)
{
    bool const beta_scaled = std::is_same_v<Tag, marrowcore::EpilogueOpNoBias> && slice == 0;
    double const v = double(alpha) * double(acc) + (beta_scaled ? double(beta) : 1.0) * double(float(c));
    bool const activated = slice + 1 == slices;
    double const want = activated ? activation(v) : v;
    if (!activated || tolerance == 0.0)
    {
        half_t const nearest{float(want)};
        if (got.raw() == nearest.raw())
        {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << float(got) << " for acc " << acc << " and C " << float(c)
                                           << ", the half nearest " << want << " is " << float(nearest);
    }
    double const host = half_spacing(want) + std::fabs(v) * std::ldexp(1.0, -22);
    double const allowed = host + tolerance * std::max(1.0, std::fabs(want) + host);
    if (std::fabs(double(float(got)) - want) <= allowed)
    {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << float(got) << " for acc " << acc << " and C " << float(c) << ", "
                                       << want << " within " << allowed;
}

template <typename Tag>
void check_output_op(double (*activation)(double), double tolerance)
{
    using Op = typename marrowcore::EpilogueOutputOp<half_t, 8, float, Tag>::Op;
    int const count = 4096;
    std::mt19937 rng(51);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    std::vector<cutlass::Array<float, 8>> acc(count);
    std::vector<cutlass::Array<half_t, 8>> source(count);
    for (int i = 0; i < count; ++i)
    {
        for (int j = 0; j < 8; ++j)
        {
            acc[i][j] = value(rng);
            source[i][j] = half_t(value(rng));
        }
    }
    DeviceBuffer<cutlass::Array<float, 8>> d_acc(acc);
    DeviceBuffer<cutlass::Array<half_t, 8>> d_source(source);
    GuardedOutput<cutlass::Array<half_t, 8>> d_out{size_t(count)};
    float const alpha = 1.0f; // as the launchers set them
    float const beta = 0.0f;
    typename Op::Params const params(alpha, beta);
    for (int slice : {0, 1})
    {
        output_op_kernel<Op><<<count / 128, 128>>>(params, d_acc.ptr, d_source.ptr, d_out.ptr, count, slice, 2);
        GPU_CHECK(cudaDeviceSynchronize());
        EXPECT_TRUE(d_out.bands_intact()) << "slice " << slice;
        std::vector<cutlass::Array<half_t, 8>> const out = d_out.download();
        for (int i = 0; i < count; ++i)
        {
            Op op(params);
            op.set_k_partition(slice, 2);
            auto const host = op.is_source_needed() ? op(acc[i], source[i]) : op(acc[i]);
            for (int j = 0; j < 8; ++j)
            {
                float const d = float(out[i][j]);
                float const h = float(host[j]);
                ASSERT_TRUE(std::isfinite(d)) << "slice " << slice;
                ASSERT_LE(std::fabs(d - h), tolerance * std::max(1.0f, std::fabs(h))) << "slice " << slice;
                ASSERT_TRUE(follows_the_formula<Tag>(
                    out[i][j], acc[i][j], source[i][j], alpha, beta, slice, 2, activation, tolerance))
                    << "slice " << slice;
            }
        }
    }
}

// Bias and ReLU are exact on both sides; SiLU's exponential and GELU's hardware
// tanh approximation differ slightly from their host twins, so from their
// formulas by that and the host's own error.
TEST(GpuOutputOperators, AgreeWithTheHostOperators)
{
    REQUIRE_COMPUTE_CAPABILITY(75);
    auto const identity = [](double v) { return v; };
    check_output_op<marrowcore::EpilogueOpNoBias>(identity, 0.0);
    check_output_op<marrowcore::EpilogueOpBias>(identity, 0.0);
    check_output_op<marrowcore::EpilogueOpBiasReLU>([](double v) { return std::max(v, 0.0); }, 0.0);
    check_output_op<marrowcore::EpilogueOpBiasSilu>(silu, 1.0 / 1024);
    check_output_op<marrowcore::EpilogueOpBiasMcGelu>(gelu, 4.0 / 1024);
}

} // namespace
