// The emulations against results worked out by hand, each through the
// library's own launcher on the simulated 8.0 device: one GEMV block, one
// 64-deep GEMM tile with a bias and ReLU, and a two-slice split-K whose first
// partial result rounds in half.

#include "batched_gemv/gemv_testing.h"
#include "batched_gemv/kernelLauncher.h"
#include "gemm_kernel/mixed_gemm_instances.h"
#include "support/device_buffer.h"

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "simcuda.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using cutlass::half_t;
using marrow_test::DeviceBuffer;

// The library's layout of a k x n matrix of 8-bit values for compute capability 8.0.
std::vector<uint8_t> preprocessed(std::vector<int8_t> q, int k, int n)
{
    std::vector<int8_t> out(q.size());
    marrowcore::preprocess_weights_for_mixed_gemm(
        out.data(), q.data(), {size_t(k), size_t(n)}, marrowcore::QuantType::Int8, 80);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The one-row, 8-bit, per-channel kernel (four columns a block, k = 64) on two
// blocks: input r / 8 + 1 in row r, weight r - 32 + n in column n, scale 1 / 4
// doubling with n % 4. Column n sums
// s_n * (sum_r (r / 8 + 1)(r - 32) + n sum_r (r / 8 + 1)) = s_n (2544 + 288 n),
// every partial sum an exact half.
TEST(Emulation, OneGemvBlock)
{
    simcuda::ScopedReset sim;
    int const n = 8, k = 64;
    std::vector<int8_t> q(size_t(k) * n);
    std::vector<half_t> input(k), scales(n);
    for (int r = 0; r < k; ++r)
    {
        input[r] = half_t(float(r / 8 + 1));
        for (int c = 0; c < n; ++c)
        {
            q[size_t(r) * n + c] = int8_t(r - 32 + c);
        }
    }
    for (int c = 0; c < n; ++c)
    {
        scales[c] = half_t(0.25f * float(1 << (c % 4)));
    }
    DeviceBuffer<uint8_t> weight(size_t(k) * n);
    weight.upload(gemv_testing::encode_weight(q, k, n, gemv_testing::WeightOnlyQuantType::EightBit));
    DeviceBuffer<half_t> d_input(k), d_scales(n), out(n);
    d_input.upload(input);
    d_scales.upload(scales);
    cudaMemset(out.ptr, 0xFF, n * sizeof(half_t));

    larkspire::kernels::WeightOnlyParams p
        = gemv_testing::record_for(gemv_testing::Config{}, n, k); // one row, 8-bit, per-channel
    p.weight = weight.ptr;
    p.scales = reinterpret_cast<__half const*>(d_scales.ptr);
    p.input = reinterpret_cast<__half const*>(d_input.ptr);
    p.output = reinterpret_cast<__half*>(out.ptr);
    larkspire::kernels::weight_only_batched_gemv_launcher(p, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<half_t> const got = out.download();
    for (int c = 0; c < n; ++c)
    {
        EXPECT_EQ(float(got[c]), 0.25f * float(1 << (c % 4)) * float(2544 + 288 * c)) << "column " << c;
    }
}

// One 32 x 128 tile of k = 64 with a bias row and ReLU, two rows: A is 1 in row
// 0 and -1 in row 1; the weight of column j is 1 in its first j % 64 rows; the
// scale 1 / 4; the bias -2. So D[0][j] = relu((j % 64) / 4 - 2) and
// D[1][j] = relu(-(j % 64) / 4 - 2) = 0.
TEST(Emulation, OneGemmTileWithBiasAndRelu)
{
    simcuda::ScopedReset sim;
    int const m = 2, n = 128, k = 64;
    std::vector<int8_t> q(size_t(k) * n);
    for (int r = 0; r < k; ++r)
    {
        for (int j = 0; j < n; ++j)
        {
            q[size_t(r) * n + j] = int8_t(r < j % 64 ? 1 : 0);
        }
    }
    std::vector<half_t> A(size_t(m) * k), scales(n, half_t(0.25f)), bias(n, half_t(-2.0f));
    for (int r = 0; r < k; ++r)
    {
        A[r] = half_t(1.0f);
        A[k + r] = half_t(-1.0f);
    }
    DeviceBuffer<half_t> dA(A.size()), d_scales(n), d_bias(n), C(size_t(m) * n);
    DeviceBuffer<uint8_t> B(q.size());
    dA.upload(A);
    B.upload(preprocessed(q, k, n));
    d_scales.upload(scales);
    d_bias.upload(bias);
    mixed_gemm_test::Instance const& inst
        = mixed_gemm_test::find_instance(8, mixed_gemm_test::Epilogue::BiasReLU, 32, 3);
    marrowcore::CutlassGemmConfig const config{marrowcore::CutlassTileConfig::Cta32x128x64Warp32x32x64,
        marrowcore::SplitKMode::Disabled, 1, 3};
    inst.launch(dA.ptr, B.ptr, d_scales.ptr, d_bias.ptr, C.ptr, m, n, k, 0, config, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<half_t> const got = C.download();
    for (int j = 0; j < n; ++j)
    {
        EXPECT_EQ(float(got[j]), std::max(0.0f, float(j % 64) / 4.0f - 2.0f)) << "column " << j;
        EXPECT_EQ(float(got[n + j]), 0.0f) << "column " << j;
    }
}

// Two K slices of 64 rows: the first sums to 2049 (sixteen rows of 127 and one
// of 17), stored in half as 2048; the second adds 1 and stores half(2049) =
// 2048 again. Without the partial rounding the result would be half(2050). The
// tile's semaphore is zero afterwards.
TEST(Emulation, TwoSliceSplitKRoundsThePartialResult)
{
    simcuda::ScopedReset sim;
    int const m = 1, n = 128, k = 128;
    std::vector<int8_t> q(size_t(k) * n, 0);
    for (int j = 0; j < n; ++j)
    {
        for (int r = 0; r < 16; ++r)
        {
            q[size_t(r) * n + j] = 127;
        }
        q[size_t(16) * n + j] = 17;
        q[size_t(64) * n + j] = 1;
    }
    DeviceBuffer<half_t> dA(k), d_scales(n), C(n);
    DeviceBuffer<uint8_t> B(q.size());
    dA.upload(std::vector<half_t>(k, half_t(1.0f)));
    B.upload(preprocessed(q, k, n));
    d_scales.upload(std::vector<half_t>(n, half_t(1.0f)));
    size_t const workspace_bytes = 4;
    DeviceBuffer<char> workspace(workspace_bytes);
    mixed_gemm_test::Instance const& inst
        = mixed_gemm_test::find_instance(8, mixed_gemm_test::Epilogue::NoBias, 32, 2);
    marrowcore::CutlassGemmConfig const config{marrowcore::CutlassTileConfig::Cta32x128x64Warp32x32x64,
        marrowcore::SplitKMode::Serial, 2, 2};
    inst.launch(dA.ptr, B.ptr, d_scales.ptr, nullptr, C.ptr, m, n, k, 0, config, workspace.ptr, workspace_bytes,
        nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(simcuda::launches().size(), 1u);
    EXPECT_EQ(simcuda::launches()[0].grid.z, 2u);
    std::vector<half_t> const got = C.download();
    for (int j = 0; j < n; ++j)
    {
        EXPECT_EQ(float(got[j]), 2048.0f) << "column " << j;
    }
    EXPECT_EQ(workspace.download(), std::vector<char>(workspace_bytes, 0));
}

} // namespace
