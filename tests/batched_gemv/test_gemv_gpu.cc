// The batched-GEMV kernels on a real GPU: every kernel against the host model
// (bit for bit: same code, same order of operations) and against the plain
// reference, for shapes at and off the block multiples. Skipped without a GPU.
#include "gemv_testing.h"

#include "batched_gemv/kernelLauncher.h"
#include "support/gpu.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <vector>

namespace {

namespace lk = larkspire::kernels;
using gemv_testing::Config;

#define CUDA_OK(call) ASSERT_EQ((call), cudaSuccess) << #call

// Device copies of a problem's buffers, freed at the end of the scope.
class DeviceProblem
{
public:
    explicit DeviceProblem(const gemv_testing::Problem& p)
        : problem_(p)
    {
    }
    ~DeviceProblem()
    {
        for (void* b : buffers_)
        {
            cudaFree(b);
        }
    }

    template <typename T>
    const T* copy(const std::vector<T>& v)
    {
        if (v.empty())
        {
            return nullptr;
        }
        void* d = nullptr;
        if (cudaMalloc(&d, v.size() * sizeof(T)) != cudaSuccess
            || cudaMemcpy(d, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess)
        {
            ADD_FAILURE() << "device copy failed";
        }
        buffers_.push_back(d);
        return static_cast<const T*>(d);
    }

    // The record with device addresses; the output filled with `fill`.
    lk::WeightOnlyParams params(uint16_t fill)
    {
        auto half = [](const uint16_t* p) { return reinterpret_cast<const __half*>(p); };
        std::vector<uint16_t> const out(static_cast<size_t>(problem_.config.m) * problem_.n, fill);
        output_ = const_cast<uint16_t*>(copy(out));
        lk::WeightOnlyParams p = problem_.params(reinterpret_cast<__half*>(output_));
        p.weight = copy(problem_.weight);
        p.scales = half(copy(problem_.scales));
        p.zeros = half(copy(problem_.zeros));
        p.input = half(copy(problem_.input));
        p.input_scales = half(copy(problem_.input_scales));
        p.bias = half(copy(problem_.bias));
        return p;
    }

    std::vector<uint16_t> output() const
    {
        std::vector<uint16_t> out(static_cast<size_t>(problem_.config.m) * problem_.n);
        EXPECT_EQ(cudaMemcpy(out.data(), output_, out.size() * sizeof(uint16_t), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

private:
    const gemv_testing::Problem& problem_;
    std::vector<void*> buffers_;
    uint16_t* output_ = nullptr;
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
        std::vector<uint16_t> const out = d.output();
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
        for (uint16_t v : d.output())
        {
            ASSERT_EQ(v, 0x7E00);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, GemvGpu, ::testing::ValuesIn(gemv_testing::all_kernel_configs()),
    [](const ::testing::TestParamInfo<Config>& info) { return gemv_testing::test_name(info.param); });

} // namespace
