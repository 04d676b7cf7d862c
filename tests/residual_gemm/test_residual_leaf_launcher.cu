// The 288 Ampere-class residual-fused GEMM leaves on simulated devices of
// compute capability 8.0, 8.6 and 8.9: the kernel each launches, the launch
// geometry, the 488-byte parameter block, the shared-memory attribute, and the
// refusals in their order with their texts.

#include "residual_gemm_leaves.h"
#include "residual_kernel_names.h"

#include "support/failure_text.h"

#include "simcuda.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace residual_gemm_test;
using marrow_test::failure_text;

using Call = LeafCall;
using mixed_gemm_test::kInitFailureText;
using mixed_gemm_test::kInvalidProblemText;
using mixed_gemm_test::kKRuleText;
using mixed_gemm_test::kMisalignedText;
using mixed_gemm_test::kRunFailureText;

// ---- the launched kernel ----

// Iterator parameter records of a (width, tile) as the library builds them
// from the strides the leaf must pass: lda = k, ldb = interleave k, ldc = ldd = n,
// scales and the additional tensor 0.
template <typename W, int M>
std::vector<uint8_t> iterator_records(int k, int n)
{
    using K = ResidualKernel<W, cutlass::arch::Sm80, M,
        marrowcore::ResidualBlockOutputOp<ops::Identity, cutlass::plus, ops::Identity>>;
    typename K::Mainloop::IteratorA::Params const a{cutlass::layout::RowMajor(k)};
    typename K::Mainloop::IteratorB::Params const b{cutlass::layout::ColumnMajor(k * K::kInterleave)};
    typename K::Mainloop::IteratorScale::Params const scale{cutlass::layout::RowMajor(0)};
    typename K::OutputTileIterator::Params const cd{cutlass::layout::RowMajor(n)};
    typename K::TensorTileIterator::Params const tensor{cutlass::layout::RowMajor(0)};
    static_assert(sizeof(a) == 32 && sizeof(b) == 32 && sizeof(scale) == 32 && sizeof(cd) == 64
            && sizeof(tensor) == 64,
        "iterator records of 32 and 64 bytes");
    std::vector<uint8_t> bytes(288);
    std::memcpy(&bytes[0], &a, 32);
    std::memcpy(&bytes[32], &b, 32);
    std::memcpy(&bytes[64], &scale, 32);
    std::memcpy(&bytes[96], &cd, 64);
    std::memcpy(&bytes[160], &cd, 64);
    std::memcpy(&bytes[224], &tensor, 64);
    return bytes;
}

std::vector<uint8_t> iterator_records(Leaf const& leaf, int k, int n)
{
    if (leaf.weight_bits == 8)
    {
        return leaf.tile_m == 32 ? iterator_records<uint8_t, 32>(k, n)
            : leaf.tile_m == 64  ? iterator_records<uint8_t, 64>(k, n)
                                 : iterator_records<uint8_t, 128>(k, n);
    }
    return leaf.tile_m == 32 ? iterator_records<uint4b, 32>(k, n)
        : leaf.tile_m == 64  ? iterator_records<uint4b, 64>(k, n)
                             : iterator_records<uint4b, 128>(k, n);
}

// The 488-byte block of one launch, field by field at its offset.
void expect_parameter_block(Call const& call, simcuda::Launch const& p)
{
    Leaf const& leaf = *call.leaf;
    ASSERT_EQ(p.parameters.size(), 1u);
    ASSERT_EQ(p.parameters[0].size, 488u);
    ASSERT_EQ(p.parameter_block.size(), 488u);
    int const tiles_m = (call.m + leaf.tile_m - 1) / leaf.tile_m;
    int const tiles_n = (call.n + 127) / 128;
    int32_t const ints[] = {call.m, call.n, call.k, tiles_m, tiles_n, 1, 0};
    for (size_t i = 0; i < 7; ++i)
    {
        EXPECT_EQ(read_at<int32_t>(p, 4 * i), ints[i]) << "int32 at " << 4 * i;
    }
    std::vector<uint8_t> const records = iterator_records(leaf, call.k, call.n);
    EXPECT_EQ(std::memcmp(p.parameter_block.data() + 32, records.data(), records.size()), 0)
        << "iterator records at 32 to 320";
    for (size_t offset : {96, 104, 112, 120, 256, 264, 272, 280, 288, 296, 304, 312})
    {
        EXPECT_EQ(read_at<int64_t>(p, offset), 0) << "scale or tensor iterator word at " << offset;
    }
    EXPECT_EQ(read_at<int64_t>(p, 32), call.k) << "A leading dimension";
    EXPECT_EQ(read_at<int64_t>(p, 64), int64_t(call.k) * (leaf.weight_bits == 8 ? 2 : 4)) << "weight view stride";
    EXPECT_EQ(read_at<int64_t>(p, 128), 2 * int64_t(call.n)) << "residual row stride in bytes";
    EXPECT_EQ(read_at<int64_t>(p, 192), 2 * int64_t(call.n)) << "output row stride in bytes";
    // Output-operator record: alpha = beta = 1, no pointers.
    EXPECT_EQ(read_at<float>(p, 320), 1.0f);
    EXPECT_EQ(read_at<float>(p, 324), 1.0f);
    EXPECT_EQ(read_at<uint64_t>(p, 328), 0u);
    EXPECT_EQ(read_at<uint64_t>(p, 336), 0u);
    EXPECT_EQ(read_at<int32_t>(p, 344), 1) << "batch count";
    int const align = leaf.weight_bits == 8 ? 16 : 32;
    EXPECT_EQ(read_at<int32_t>(p, 348), (call.k + align - 1) / align * align) << "k_slice_size";
    // Pointers in block order: A, B, residual, scales, output, bias; then ldr,
    // the tensor, six batch strides and three index pointers, all 0.
    uintptr_t const pointers[] = {uintptr_t(call.A), uintptr_t(call.B), uintptr_t(call.residual),
        uintptr_t(call.scales), uintptr_t(call.C), uintptr_t(call.bias)};
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(read_at<uintptr_t>(p, 352 + 8 * i), pointers[i]) << "pointer at " << 352 + 8 * i;
    }
    for (size_t offset = 400; offset < 488; offset += 8)
    {
        EXPECT_EQ(read_at<uint64_t>(p, offset), 0u) << "word at " << offset;
    }
}

class ResidualLeafOnDevice : public ::testing::TestWithParam<int>
{
protected:
    simcuda::ScopedReset reset_;

    void use_device()
    {
        simcuda::reset();
        simcuda::set_device_count(1, GetParam());
    }
};

TEST_P(ResidualLeafOnDevice, EveryLeafLaunchesItsOwnKernelWithItsBlock)
{
    std::set<void const*> kernels;
    std::vector<std::string> mangled;
    int raised = 0;
    for (Leaf const& leaf : all_leaves())
    {
        SCOPED_TRACE(leaf.label());
        use_device();
        Call call(leaf);
        // Twice: the attribute is set again at every call.
        ASSERT_EQ(failure_text(call), "<no exception>");
        ASSERT_EQ(failure_text(call), "<no exception>");
        auto const launches = simcuda::launches();
        ASSERT_NO_FATAL_FAILURE(expect_one_kernel_twice(launches, kernels, mangled));
        simcuda::Launch const& p = launches[1];
        expect_leaf_geometry(p, call, leaf.shared_bytes());
        expect_parameter_block(call, p);
        raised += expect_limit_raised(p.function, leaf.shared_bytes() >= 49408, leaf.shared_bytes(), 2) ? 1 : 0;
    }
    EXPECT_EQ(kernels.size(), 288u);
    expect_kernels_of(mangled, all_leaves(), "Sm80");
    // 4-bit 64/4, 128/3, 128/4 and 8-bit 32/4, 64/3, 64/4, 128/2-4, 16 operators each.
    EXPECT_EQ(raised, 9 * 16);
}

INSTANTIATE_TEST_SUITE_P(Ampere, ResidualLeafOnDevice, ::testing::Values(80, 86, 89),
    [](::testing::TestParamInfo<int> const& info) { return "sm" + std::to_string(info.param); });

// ---- refusals and edges ----

class ResidualLeaf : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;
};

Leaf const& int8_silu_32x3()
{
    return find_leaf(8, Activation::SiLu, Binary::Plus, Unary::ReLu, 32, 3);
}

TEST_F(ResidualLeaf, RefusalsInOrderQueueNothing)
{
    std::string const misaligned = kMisalignedText;
    std::string const invalid = kInvalidProblemText;
    struct Case
    {
        char const* name;
        std::function<void(Call&)> arrange;
        std::string text;
    };
    Case const cases[] = {
        {"k = 96 before the grid test",
            [](Call& c) {
                c.k = 96;
                c.n = 8388481;
            },
            kKRuleText},
        {"k = 96 before the alignment test",
            [](Call& c) {
                c.k = 96;
                c.A += 4;
            },
            kKRuleText},
        {"65536 column tiles", [](Call& c) { c.n = 8388481; }, invalid},
        {"k = -64", [](Call& c) { c.k = -64; }, invalid},
        {"grid before alignment",
            [](Call& c) {
                c.n = 8388481;
                c.A += 4;
            },
            invalid},
        {"A on 8 bytes", [](Call& c) { c.A += 4; }, misaligned},
        {"residual on 8 bytes", [](Call& c) { c.residual += 4; }, misaligned},
        {"output on 8 bytes", [](Call& c) { c.C += 4; }, misaligned},
        {"bias on 8 bytes", [](Call& c) { c.bias += 4; }, misaligned},
        {"scales on 8 bytes", [](Call& c) { c.scales += 4; }, misaligned},
        {"int8 weights on 8 bytes", [](Call& c) { c.B = static_cast<char const*>(c.B) + 8; }, misaligned},
        {"int4 weights on 16 bytes",
            [](Call& c) {
                c.leaf = &find_leaf(4, Activation::Gelu, Binary::Multiplies, Unary::Identity, 64, 2);
                c.B = static_cast<char const*>(c.B) + 16;
            },
            misaligned},
        {"n not a multiple of 8", [](Call& c) { c.n = 4100; }, misaligned},
        {"empty problem still checked",
            [](Call& c) {
                c.m = 0;
                c.residual += 4;
            },
            misaligned},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        Call call(int8_silu_32x3());
        c.arrange(call);
        EXPECT_EQ(failure_text(call), c.text);
        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::func_attribute_calls().empty());
        EXPECT_TRUE(simcuda::memsets().empty());
    }
}

TEST_F(ResidualLeaf, PreparationAndLaunchFailures)
{
    // 49408 bytes: the attribute is set, and refused.
    Call big(find_leaf(4, Activation::Identity, Binary::Plus, Unary::Identity, 64, 4));
    simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue);
    EXPECT_EQ(failure_text(big), kInitFailureText + "Error Internal");
    EXPECT_TRUE(simcuda::launches().empty());

    struct Case
    {
        char const* name;
        std::function<void()> arrange;
    };
    Case const cases[] = {
        {"launch refused", [] { simcuda::fail("cudaLaunchKernel", cudaErrorLaunchOutOfResources); }},
        {"no device code for 7.0", [] { simcuda::set_device_count(1, 70); }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        c.arrange();
        Call call(int8_silu_32x3());
        EXPECT_EQ(failure_text(call), kRunFailureText);
        // The leaf's own error query has cleared the launch error.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

TEST_F(ResidualLeaf, AcceptedEdges)
{
    struct Case
    {
        char const* name;
        std::function<void(Call&)> arrange;
        unsigned grid_x, grid_y;
        int k_slice;
    };
    Case const cases[] = {
        {"65535 column tiles", [](Call& c) { c.n = 8388480; }, 7, 65535, 128},
        {"k = 0", [](Call& c) { c.k = 0; }, 7, 3, 0},
        {"k = 4096", [](Call& c) { c.k = 4096; }, 7, 3, 4096},
        {"null workspace",
            [](Call& c) {
                c.workspace = nullptr;
                c.workspace_size = 0;
            },
            7, 3, 128},
        {"partial tiles",
            [](Call& c) {
                c.m = 33;
                c.n = 136;
            },
            2, 2, 128},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        Call call(int8_silu_32x3());
        c.arrange(call);
        EXPECT_EQ(failure_text(call), "<no exception>");
        auto const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].grid.x, c.grid_x);
        EXPECT_EQ(launches[0].grid.y, c.grid_y);
        EXPECT_EQ(launches[0].grid.z, 1u);
        EXPECT_EQ(read_at<int32_t>(launches[0], 348), c.k_slice);
    }
}

TEST_F(ResidualLeaf, NullBiasLaunches)
{
    Call call(find_leaf(4, Activation::ReLu, Binary::Multiplies, Unary::ReLu, 128, 2));
    call.bias = nullptr;
    EXPECT_EQ(failure_text(call), "<no exception>");
    auto const launches = simcuda::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(read_at<uintptr_t>(launches[0], 392), 0u);
}

TEST_F(ResidualLeaf, EmptyProblemLaunchesNothing)
{
    for (auto arrange : {+[](Call& c) { c.m = 0; }, +[](Call& c) { c.n = 0; }})
    {
        simcuda::reset();
        // The 8-bit 128-row 4-stage leaf would also set the attribute.
        Call call(find_leaf(8, Activation::Gelu, Binary::Plus, Unary::Identity, 128, 4));
        arrange(call);
        EXPECT_EQ(failure_text(call), "<no exception>");
        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::func_attribute_calls().empty());
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// The leaf logs nothing, not even at DEBUG, and never waits for the GPU.
TEST_F(ResidualLeaf, NoLoggingNoWaiting)
{
    setenv("MC_LOG_LEVEL", "DEBUG", 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string failure;
    std::thread([&] { failure = failure_text(Call(int8_silu_32x3())); }).join();
    std::string const out = ::testing::internal::GetCapturedStdout();
    std::string const err = ::testing::internal::GetCapturedStderr();
    unsetenv("MC_LOG_LEVEL");
    EXPECT_EQ(failure, "<no exception>");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(simcuda::call_count("cudaStreamSynchronize"), 0);
    EXPECT_EQ(simcuda::call_count("cudaDeviceSynchronize"), 0);
    EXPECT_EQ(simcuda::launches().size(), 1u);
}

} // namespace
