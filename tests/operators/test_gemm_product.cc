// The GEMM operators' product on the simulated device in emulation mode: each
// operator's plan and operands over device buffers, then the product its route
// launches, against the GEMM tests' float product (the mixed-type GEMM) or the
// GEMV tests' reference and error bound (the batched GEMV).

#include "operator_testing.h"

#include "batched_gemv/gemv_testing.h"
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include "simcuda.h"
#include "support/device_buffer.h"
#include "support/mixed_gemm_operands.h"
#include "utils/cuda_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using cutlass::half_t;
using marrow_test::DeviceBuffer;
using marrow_test::GuardedOutput;
using marrow_test::MixedGemmOperands;
using marrowcore::W8A16GemmPlan;
using marrowcore::W8A16Route;
using operator_testing::cuda_tensor_at;

constexpr uint16_t kFill = 0xFFFF; // GuardedOutput's fill, a NaN: an output left unwritten fails any comparison

// The operands as the GEMV tests' problem of the kernel the GEMV route launches
// (m rows, 8-bit weights, one scale per column, nothing else).
gemv_testing::Problem gemv_problem(MixedGemmOperands const& p)
{
    gemv_testing::Problem g;
    g.config.m = p.m;
    g.n = p.n;
    g.k = p.k;
    g.q = p.q;
    for (half_t s : p.scales)
    {
        g.scales.push_back(s.raw());
    }
    for (half_t a : p.A)
    {
        g.input.push_back(a.raw());
    }
    return g;
}

// Outputs 0 to m x n - 1 against the reference of the route that computed them;
// the first few mismatches are reported.
void expect_product(MixedGemmOperands const& p, W8A16Route route, std::vector<half_t> const& out,
    std::string const& what)
{
    gemv_testing::Reference const gemv
        = route == W8A16Route::BatchedGemv ? gemv_testing::reference(gemv_problem(p)) : gemv_testing::Reference{};
    int bad = 0;
    for (int i = 0; i < p.m && bad < 5; ++i)
    {
        for (int j = 0; j < p.n && bad < 5; ++j)
        {
            size_t const o = size_t(i) * p.n + j;
            double const want = route == W8A16Route::MixedGemm ? double(p.product(i, j)) : gemv.value[o];
            double const tolerance
                = route == W8A16Route::MixedGemm ? double(marrow_test::gemm_tolerance(float(want))) : gemv.bound[o];
            float const got = float(out[o]);
            if (!(std::fabs(got - want) <= tolerance))
            {
                ++bad;
                ADD_FAILURE() << what << ": output[" << i << "][" << j << "] = " << got << ", expected " << want
                              << " within " << tolerance;
            }
        }
    }
}

// A problem of m x k activations (and `extra_rows` more, which the product must
// not read) and k x n weights preprocessed for the simulated device, in device
// memory.
struct DeviceProblem
{
    MixedGemmOperands p;
    DeviceBuffer<half_t> input;
    DeviceBuffer<uint8_t> weight;
    DeviceBuffer<half_t> scale;

    DeviceProblem(int m, int n, int k, int extra_rows = 0)
        : p(m, n, k, 8, current_sm_version(), 1000u * m + 7u * n + k)
        , input(size_t(m + extra_rows) * k)
        , weight(p.weights)
        , scale(p.scales)
    {
        std::vector<half_t> activations = p.A;
        std::vector<half_t> const more = p.random_halves(size_t(extra_rows) * k);
        activations.insert(activations.end(), more.begin(), more.end());
        input.upload(activations);
    }

    at::Tensor input_tensor(std::vector<int64_t> const& sizes) const
    {
        return cuda_tensor_at(input.ptr, sizes, at::kHalf);
    }
    at::Tensor weight_tensor() const
    {
        return cuda_tensor_at(weight.ptr, {p.k, p.n}, at::kChar);
    }
    at::Tensor scale_tensor() const
    {
        return cuda_tensor_at(scale.ptr, {p.n}, at::kHalf);
    }
};

// Queues a plan's product as the operator bodies do, then waits for it.
void run(DeviceProblem const& d, at::Tensor const& input, at::Tensor const& output, W8A16GemmPlan const& plan,
    std::string const& what)
{
    ASSERT_NO_THROW(marrowcore::run_w8_a16_gemm(
        marrowcore::w8_a16_gemm_operands(input, d.weight_tensor(), d.scale_tensor(), output, plan), plan.route,
        nullptr))
        << what;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
}

class GemmOperatorProduct : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simcuda::reset();
    }
    void TearDown() override
    {
        simcuda::reset();
    }
};

// w8_a16_gemm: [M, K] and [B, S, K] activations, 1 to 4 rows through the
// batched GEMV and more through the GEMM; n off the 128-column GEMM tile, k of
// several 64-deep k-tiles, m off every GEMM tile height.
TEST_F(GemmOperatorProduct, BothRoutesOfBothRanksMatchTheReference)
{
    struct Case
    {
        std::vector<int64_t> input;
        int n;
        W8A16Route route;
    };
    Case const cases[] = {
        {{1, 320}, 192, W8A16Route::BatchedGemv},
        {{3, 576}, 320, W8A16Route::BatchedGemv},
        {{4, 192}, 320, W8A16Route::BatchedGemv},
        {{2, 2, 320}, 192, W8A16Route::BatchedGemv},
        {{1, 3, 576}, 320, W8A16Route::BatchedGemv},
        {{5, 320}, 192, W8A16Route::MixedGemm},
        {{37, 576}, 320, W8A16Route::MixedGemm},
        {{3, 11, 320}, 320, W8A16Route::MixedGemm},
        {{2, 70, 192}, 192, W8A16Route::MixedGemm},
    };
    for (Case const& c : cases)
    {
        std::string const what = c10::str("input ", at::IntArrayRef(c.input), " n = ", c.n);
        int const k = int(c.input.back());
        int const m = int(std::accumulate(c.input.begin(), c.input.end() - 1, int64_t{1}, std::multiplies<>()));
        DeviceProblem const d(m, c.n, k);
        at::Tensor const input = d.input_tensor(c.input);
        W8A16GemmPlan const plan = marrowcore::plan_w8_a16_gemm(input, d.weight_tensor(), d.scale_tensor());
        ASSERT_EQ(plan.route, c.route) << what;
        std::vector<int64_t> shape = c.input;
        shape.back() = c.n;
        ASSERT_EQ(plan.output_shape, shape) << what;

        GuardedOutput<half_t> output(size_t(m) * c.n);
        ASSERT_NO_FATAL_FAILURE(run(d, input, cuda_tensor_at(output.ptr, plan.output_shape, at::kHalf), plan, what));
        EXPECT_TRUE(output.bands_intact()) << what;
        expect_product(d.p, plan.route, output.download(), what);
    }
}

// w8_a16_gemm_: the caller's m, n and k over buffers larger than they need (an
// input row and an output row more), always through the GEMM, one row
// included; the output past m x n keeps its contents.
TEST_F(GemmOperatorProduct, InPlaceWithExplicitSizesTakesTheGemmForAnyRows)
{
    struct Case
    {
        int m, n, k;
    };
    Case const cases[] = {{1, 192, 320}, {3, 320, 576}, {37, 192, 320}};
    for (Case const& c : cases)
    {
        std::string const what = c10::str("m = ", c.m, " n = ", c.n, " k = ", c.k);
        DeviceProblem const d(c.m, c.n, c.k, 1);
        at::Tensor const input = d.input_tensor({c.m + 1, c.k});
        GuardedOutput<half_t> output(size_t(c.m + 1) * c.n);
        at::Tensor const out = cuda_tensor_at(output.ptr, {c.m + 1, c.n}, at::kHalf);
        W8A16GemmPlan const plan
            = marrowcore::plan_w8_a16_gemm_(input, d.weight_tensor(), d.scale_tensor(), out, c.m, c.n, c.k);
        ASSERT_EQ(plan.route, W8A16Route::MixedGemm) << what;

        ASSERT_NO_FATAL_FAILURE(run(d, input, out, plan, what));
        EXPECT_TRUE(output.bands_intact()) << what;
        std::vector<half_t> const got = output.download();
        expect_product(d.p, plan.route, got, what);
        for (size_t e = size_t(c.m) * c.n; e < got.size(); ++e)
        {
            ASSERT_EQ(got[e].raw(), kFill) << what << ": written " << e - size_t(c.m) * c.n << " halves past m x n";
        }
    }
}

} // namespace
