// The batched-GEMV kernels on a real GPU: every kernel against the host model
// (bit for bit: same code, same order of operations) and against the plain
// reference, for shapes at and off the block multiples, with guard bands around
// the output that must stay untouched. Skipped without a GPU.
#include "gemv_testing.h"

#include "batched_gemv/kernelLauncher.h"
#include "support/device_buffer.h"
#include "support/gpu.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <vector>

namespace {

namespace lk = larkspire::kernels;
using gemv_testing::Config;
using marrow_test::DeviceBuffer;
using marrow_test::GuardedOutput;

#define CUDA_OK(call) ASSERT_EQ((call), cudaSuccess) << #call

// Device copies of a problem's buffers, and its output between guard bands.
class DeviceProblem
{
public:
    explicit DeviceProblem(const gemv_testing::Problem& p)
        : output(static_cast<size_t>(p.config.m) * p.n)
        , problem_(p)
        , weight_(p.weight)
        , scales_(p.scales)
        , zeros_(p.zeros)
        , input_(p.input)
        , input_scales_(p.input_scales)
        , bias_(p.bias)
    {
    }

    // The record with device addresses; the output filled with `fill`.
    lk::WeightOnlyParams params(uint16_t fill)
    {
        output.fill(fill);
        lk::WeightOnlyParams p = problem_.params(reinterpret_cast<__half*>(output.ptr));
        p.weight = weight_.ptr;
        p.scales = device(scales_);
        p.zeros = device(zeros_);
        p.input = device(input_);
        p.input_scales = device(input_scales_);
        p.bias = device(bias_);
        return p;
    }

    GuardedOutput<uint16_t> output; // half bits, m x n

private:
    // A buffer's address; null for an operand the problem does not have.
    static const __half* device(const DeviceBuffer<uint16_t>& b)
    {
        return b.count == 0 ? nullptr : reinterpret_cast<const __half*>(b.ptr);
    }

    const gemv_testing::Problem& problem_;
    DeviceBuffer<uint8_t> weight_;
    DeviceBuffer<uint16_t> scales_, zeros_, input_, input_scales_, bias_;
};

class GemvGpu : public ::testing::TestWithParam<Config>
{
};

TEST_P(GemvGpu, KernelsMatchTheHostModelAndTheReference)
{
    MARROW_REQUIRE_GPU();
    Config const c = GetParam();
    int const columns = gemv_testing::expected_shape(c).columns();
    int const k_step = c.group_size ? c.group_size : 64;
    struct Size
    {
        int n;
        int k;
    };
    // One block and many; k of one tile, k with a ragged last step of the
    // threads, and k long enough for several slices per thread.
    for (Size const s : {Size{columns, k_step}, Size{columns * 37, 3 * k_step}, Size{512, 4096 + k_step}})
    {
        gemv_testing::Problem const p
            = gemv_testing::make_problem(c, s.n, s.k, gemv_testing::Values::Random, s.n + s.k);
        DeviceProblem d(p);
        lk::WeightOnlyParams const params = d.params(0x7E00);
        ASSERT_NO_THROW(lk::weight_only_batched_gemv_launcher(params, nullptr)) << c.describe();
        CUDA_OK(cudaDeviceSynchronize());
        EXPECT_TRUE(d.output.bands_intact()) << c.describe() << " n=" << s.n << " k=" << s.k;
        std::vector<uint16_t> const out = d.output.download();
        std::vector<uint16_t> const model = gemv_testing::run_model(p);
        gemv_testing::Reference const ref = gemv_testing::reference(p);
        for (size_t i = 0; i < out.size(); ++i)
        {
            ASSERT_EQ(out[i], model[i]) << c.describe() << " n=" << s.n << " k=" << s.k << " output " << i;
            ASSERT_LE(std::fabs(gemv_testing::from_half(out[i]) - ref.value[i]), ref.bound[i])
                << c.describe() << " n=" << s.n << " k=" << s.k << " output " << i;
        }
    }
}

// Shapes the kernels cannot serve whole are refused and leave the output as it was.
TEST_P(GemvGpu, ShapesOffTheBlockMultiplesAreRefusedUntouched)
{
    MARROW_REQUIRE_GPU();
    Config const c = GetParam();
    int const columns = gemv_testing::expected_shape(c).columns();
    gemv_testing::Problem p = gemv_testing::make_problem(c, columns * 4, 256, gemv_testing::Values::Random, 1);
    for (auto const& change : {std::pair<int, int>{columns * 3 + 2, 256}, std::pair<int, int>{columns * 4, 256 + 32}})
    {
        DeviceProblem d(p);
        lk::WeightOnlyParams params = d.params(0x7E00);
        params.n = change.first;
        params.k = change.second;
        EXPECT_THROW(lk::weight_only_batched_gemv_launcher(params, nullptr), std::runtime_error);
        CUDA_OK(cudaDeviceSynchronize());
        EXPECT_TRUE(d.output.bands_intact()) << c.describe();
        for (uint16_t v : d.output.download())
        {
            ASSERT_EQ(v, 0x7E00);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, GemvGpu, ::testing::ValuesIn(gemv_testing::all_kernel_configs()),
    [](const ::testing::TestParamInfo<Config>& info) { return gemv_testing::test_name(info.param); });

} // namespace
