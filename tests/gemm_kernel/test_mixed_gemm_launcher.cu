// The mixed-type GEMM launcher on the simulated device: occupancy mode, the
// launch (kernel, grid, block, shared memory, parameter block), split-K
// workspace and fallback, every refusal with its text, the entry trace.

#include "launcher_testing.h"
#include "support/library_images.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

using namespace mixed_gemm_test;
using marrowcore::CutlassGemmConfig;

class MixedGemmLauncher : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;

    // The device a reset leaves: one of compute capability 8.0.
    static void ampere_device() {}
};

Instance const& int8_nobias_32x3()
{
    return find_instance(8, Epilogue::NoBias, 32, 3);
}

// ---- occupancy mode ----

TEST_F(MixedGemmLauncher, OccupancyRaisesLimitExactlyAboveDefaultAndAnswersFromDevice)
{
    EXPECT_EQ(expect_occupancy_of_each(all_instances(), ampere_device, "4Sm80ELb1E").size(), 45u);
}

TEST_F(MixedGemmLauncher, OccupancyFollowsSimulatedResources)
{
    // One instance of each side of the default limit, against the direct query
    // of the same kernel found through a launch.
    for (Instance const* inst : {&int8_nobias_32x3(), &find_instance(8, Epilogue::Bias, 128, 4)})
    {
        expect_occupancy_follows_registers(*inst, {32, 128, 255}, ampere_device);
    }
}

TEST_F(MixedGemmLauncher, OccupancyIsZeroWhenDeviceCannotGiveTheSharedMemory)
{
    // 98560 bytes beyond 64 KiB, 61696 bytes within.
    expect_zero_occupancy_beyond_the_optin(
        80, 64 * 1024, find_instance(8, Epilogue::NoBias, 128, 4), find_instance(4, Epilogue::NoBias, 128, 3));
}

TEST_F(MixedGemmLauncher, OccupancyFailureReports)
{
    expect_occupancy_failures(
        {
            {"attribute call fails otherwise", &find_instance(8, Epilogue::NoBias, 64, 3),
                [] { simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidDeviceFunction); },
                "cutlass_extensions/compute_occupancy.h:41 \n"},
            {"occupancy query fails", &int8_nobias_32x3(),
                [] { simcuda::fail("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorUnknown); },
                "cutlass_extensions/compute_occupancy.h:45 \n"},
            {"no device code for 7.0", &int8_nobias_32x3(), [] { simcuda::set_device_count(1, 70); },
                "cutlass_extensions/compute_occupancy.h:45 \n"},
        },
        ampere_device);
}

// ---- launch ----

TEST_F(MixedGemmLauncher, EveryInstanceLaunchesItsOwnKernel)
{
    expect_each_launches_its_own_kernel(all_instances(), 80);
}

TEST_F(MixedGemmLauncher, ParameterBlockCarriesOperandsGridAndSlice)
{
    for (Instance const* inst : {&int8_nobias_32x3(), &find_instance(4, Epilogue::BiasReLU, 64, 2),
             &find_instance(8, Epilogue::BiasGelu, 128, 4)})
    {
        SCOPED_TRACE(inst->label());
        simcuda::reset();
        Call call(*inst);
        call.m = 100;
        call.n = 4096;
        call.k = 4096;
        call.bias_stride = 4096;
        call.split = 2;
        call.workspace_bytes = 1 << 20;
        ASSERT_NO_THROW(call());
        auto const p = single_launch();
        ASSERT_EQ(p.parameter_block.size(), size_t(inst->param_bytes()));

        int const tiles_m = (100 + inst->tile_m - 1) / inst->tile_m;
        int64_t const interleave = inst->weight_bits == 8 ? 2 : 4;
        EXPECT_EQ(read_at<int32_t>(p, 0), 100);
        EXPECT_EQ(read_at<int32_t>(p, 4), 4096);
        EXPECT_EQ(read_at<int32_t>(p, 8), 4096);
        EXPECT_EQ(read_at<int32_t>(p, 12), tiles_m);
        EXPECT_EQ(read_at<int32_t>(p, 16), 32);
        EXPECT_EQ(read_at<int32_t>(p, 20), 2);
        EXPECT_EQ(read_at<int32_t>(p, 24), 0);
        EXPECT_EQ(read_at<int64_t>(p, 32), 4096);
        EXPECT_EQ(read_at<uintptr_t>(p, 64), uintptr_t(call.A));
        EXPECT_EQ(read_at<int64_t>(p, 72), 4096);
        EXPECT_EQ(read_at<int64_t>(p, 80), 4096 * interleave);
        EXPECT_EQ(read_at<uintptr_t>(p, 112), uintptr_t(call.B));
        EXPECT_EQ(read_at<int64_t>(p, 120), 4096 * interleave);
        for (size_t word = 0; word < 4; ++word)
        {
            EXPECT_EQ(read_at<int64_t>(p, 128 + 8 * word), 0) << "scale iterator word " << word;
        }
        EXPECT_EQ(read_at<uintptr_t>(p, 160), uintptr_t(call.scales));
        EXPECT_EQ(read_at<int64_t>(p, 168), 0);
        EXPECT_EQ(read_at<int64_t>(p, 176), 2 * 4096);
        EXPECT_EQ(read_at<uintptr_t>(p, 240), uintptr_t(call.bias));
        EXPECT_EQ(read_at<int64_t>(p, 248), 4096);
        EXPECT_EQ(read_at<int64_t>(p, 256), 2 * 4096);
        EXPECT_EQ(read_at<uintptr_t>(p, 320), uintptr_t(call.C));
        EXPECT_EQ(read_at<int64_t>(p, 328), 4096);

        TailOffsets const tail = tail_offsets(*inst);
        EXPECT_EQ(read_at<uintptr_t>(p, tail.semaphores), uintptr_t(call.workspace));
        EXPECT_EQ(read_at<int32_t>(p, tail.k_slice), 2048);
        for (size_t g = 0; g < 3; ++g)
        {
            EXPECT_EQ(read_at<uintptr_t>(p, tail.gathers + 8 * g), 0u);
        }
    }
}

TEST_F(MixedGemmLauncher, IteratorRecordsHoldTheLibraryValues)
{
    int64_t const lda = 4096;
    int64_t const ld = 4096;
    {
        simcuda::reset();
        Call call(find_instance(4, Epilogue::Bias, 32, 3));
        call.bias_stride = 4096;
        ASSERT_NO_THROW(call());
        auto const p = single_launch();
        int64_t const ldb = 4 * 4096;
        int64_t const a[] = {lda, 8 * lda, 128 - 8 * lda, 128};
        int64_t const b[] = {ldb, 2 * ldb, 128 - 2 * ldb, 128};
        int64_t const cd[] = {2 * ld, 4 * ld, 2 * ld, 2 * ld, 16 * ld, 0, 64 * ld, 16 * ld};
        for (size_t w = 0; w < 4; ++w)
        {
            EXPECT_EQ(read_at<int64_t>(p, 32 + 8 * w), a[w]) << "A word " << w;
            EXPECT_EQ(read_at<int64_t>(p, 80 + 8 * w), b[w]) << "B word " << w;
        }
        for (size_t w = 0; w < 8; ++w)
        {
            EXPECT_EQ(read_at<int64_t>(p, 176 + 8 * w), cd[w]) << "C word " << w;
            EXPECT_EQ(read_at<int64_t>(p, 256 + 8 * w), cd[w]) << "D word " << w;
        }
    }
    for (int tile_m : {32, 64, 128})
    {
        simcuda::reset();
        Call call(find_instance(8, Epilogue::NoBias, tile_m, 2));
        ASSERT_NO_THROW(call());
        auto const p = single_launch();
        int64_t const ldb = 2 * 4096;
        int64_t const b[] = {ldb, 4 * ldb, 128 - 12 * ldb, 128};
        for (size_t w = 0; w < 4; ++w)
        {
            EXPECT_EQ(read_at<int64_t>(p, 80 + 8 * w), b[w]) << "B word " << w;
        }
        EXPECT_EQ(read_at<int64_t>(p, 48), 128 - 8 * lda * (tile_m / 16 - 1)) << "tile " << tile_m;
    }
}

TEST_F(MixedGemmLauncher, OutputOperatorRecordIsBuiltFromAlphaOneBetaZero)
{
    struct Case
    {
        Epilogue epilogue;
        size_t alpha;
        size_t beta;
    };
    // Offsets of alpha and beta inside the record of each operator.
    for (Case c : {Case{Epilogue::NoBias, 32, 36}, Case{Epilogue::BiasReLU, 0, 4}, Case{Epilogue::BiasSilu, 0, 4}})
    {
        simcuda::reset();
        Instance const& inst = find_instance(8, c.epilogue, 64, 3);
        SCOPED_TRACE(inst.label());
        Call call(inst);
        ASSERT_NO_THROW(call());
        auto const p = single_launch();
        EXPECT_EQ(read_at<float>(p, 336 + c.alpha), 1.0f);
        EXPECT_EQ(read_at<float>(p, 336 + c.beta), 0.0f);
    }
}

// ---- split-K ----

TEST_F(MixedGemmLauncher, SplitKClearsFourBytesPerTileBeforeTheLaunch)
{
    struct Case
    {
        int m, n, k, split;
        Instance const* inst;
        int tiles_m, tiles_n, k_slice;
    };
    Case const cases[] = {
        {100, 4096, 4096, 2, &int8_nobias_32x3(), 4, 32, 2048},
        {100, 4096, 4096, 4, &find_instance(4, Epilogue::Bias, 64, 4), 2, 32, 1024},
        {1000, 512, 896, 7, &find_instance(8, Epilogue::BiasSilu, 128, 2), 8, 4, 128},
        // k = 0: every slice is empty, the protocol still runs.
        {64, 256, 0, 3, &find_instance(4, Epilogue::BiasReLU, 32, 2), 2, 2, 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.inst->label() + " split " + std::to_string(c.split));
        simcuda::reset();
        Call call(*c.inst);
        call.m = c.m;
        call.n = c.n;
        call.k = c.k;
        call.split = c.split;
        size_t const need = size_t(4) * c.tiles_m * c.tiles_n;
        call.workspace_bytes = need;
        ASSERT_NO_THROW(call());

        auto const memsets = simcuda::memsets();
        ASSERT_EQ(memsets.size(), 1u);
        EXPECT_EQ(memsets[0].pointer, call.workspace);
        EXPECT_EQ(memsets[0].value, 0);
        EXPECT_EQ(memsets[0].bytes, need);
        EXPECT_TRUE(memsets[0].async);
        EXPECT_EQ(memsets[0].stream, kStream);

        auto const p = single_launch();
        EXPECT_EQ(p.grid.x, unsigned(c.tiles_m));
        EXPECT_EQ(p.grid.y, unsigned(c.tiles_n));
        EXPECT_EQ(p.grid.z, unsigned(c.split));
        EXPECT_EQ(read_at<int32_t>(p, tail_offsets(*c.inst).k_slice), c.k_slice);
        EXPECT_EQ(read_at<uintptr_t>(p, tail_offsets(*c.inst).semaphores), uintptr_t(call.workspace));
    }
}

TEST_F(MixedGemmLauncher, SplitKFallsBackWithWarningWhenWorkspaceIsShort)
{
    expect_split_k_fallback(int8_nobias_32x3(), ampere_device);
}

TEST_F(MixedGemmLauncher, SplitOneNeedsNoWorkspace)
{
    Call call(find_instance(8, Epilogue::BiasReLU, 128, 3));
    call.workspace = nullptr;
    call.workspace_bytes = 0;
    ASSERT_NO_THROW(call());
    EXPECT_TRUE(simcuda::memsets().empty());
    auto const p = single_launch();
    EXPECT_EQ(p.grid.z, 1u);
    EXPECT_EQ(read_at<uintptr_t>(p, tail_offsets(*call.instance).semaphores), 0u);
    EXPECT_EQ(read_at<int32_t>(p, tail_offsets(*call.instance).k_slice), 4096);
}

// ---- refusals ----

TEST_F(MixedGemmLauncher, RefusalsBeforeAnyGpuWork)
{
    struct Case
    {
        char const* name;
        std::function<void(Call&)> arrange;
        std::string text;
    };
    Case const cases[] = {
        {"split 0", [](Call& c) { c.split = 0; }, kInvalidProblemText},
        {"split -1", [](Call& c) { c.split = -1; }, kInvalidProblemText},
        {"k not a multiple of 64", [](Call& c) { c.k = 100; }, kKRuleText},
        {"k / split not a multiple of 64", [](Call& c) { c.split = 3; }, kKRuleText},
        {"k / split truncated onto a multiple of 64",
            [](Call& c) {
                c.k = 4224;
                c.split = 65;
                c.workspace_bytes = 1 << 20;
            },
            kKRuleText},
        {"n not a multiple of 8", [](Call& c) { c.n = 4100; }, kMisalignedText},
        {"bias stride 4", [](Call& c) { c.bias_stride = 4; }, kMisalignedText},
        {"A on 8 bytes", [](Call& c) { c.A += 4; }, kMisalignedText},
        {"scales on 8 bytes", [](Call& c) { c.scales += 4; }, kMisalignedText},
        {"bias on 8 bytes", [](Call& c) { c.bias += 4; }, kMisalignedText},
        {"output on 8 bytes", [](Call& c) { c.C += 4; }, kMisalignedText},
        {"int4 weights on 16 bytes",
            [](Call& c) {
                c.instance = &find_instance(4, Epilogue::NoBias, 32, 3);
                c.B = static_cast<char const*>(c.B) + 16;
            },
            kMisalignedText},
        {"int8 weights on 8 bytes", [](Call& c) { c.B = static_cast<char const*>(c.B) + 8; },
            kMisalignedText},
        {"65536 column tiles", [](Call& c) { c.n = 8388608; }, kInvalidProblemText},
        // Negative tile counts: no semaphore need, no grid.
        {"n -264, factor 2",
            [](Call& c) {
                c.n = -264;
                c.split = 2;
                c.workspace_bytes = 1 << 20;
            },
            kInvalidProblemText},
        {"m -100, factor 2",
            [](Call& c) {
                c.m = -100;
                c.split = 2;
                c.workspace_bytes = 1 << 20;
            },
            kInvalidProblemText},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        Call call(int8_nobias_32x3());
        c.arrange(call);
        Printed const printed = run_logged(nullptr, call);
        EXPECT_EQ(printed.failure, c.text);
        EXPECT_EQ(printed.out + printed.err, "") << "no split-K warning";
        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::memsets().empty());
        EXPECT_TRUE(simcuda::func_attribute_calls().empty());
    }
}

TEST_F(MixedGemmLauncher, AcceptedEdgesOfTheChecks)
{
    struct Case
    {
        char const* name;
        std::function<void(Call&)> arrange;
        unsigned grid_y, grid_z;
    };
    Case const cases[] = {
        {"65535 column tiles", [](Call& c) { c.n = 8388480; }, 65535, 1},
        {"bias stride 0 and null bias", [](Call& c) { c.bias = nullptr; }, 32, 1},
        {"int8 weights on 16 bytes", [](Call& c) { c.B = static_cast<char const*>(c.B) + 16; }, 32, 1},
        {"split 65 dividing k",
            [](Call& c) {
                c.k = 64 * 65;
                c.split = 65;
                c.workspace_bytes = 1 << 20;
            },
            32, 65},
        {"bias stride 8", [](Call& c) { c.bias_stride = 8; }, 32, 1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        Call call(int8_nobias_32x3());
        c.arrange(call);
        EXPECT_EQ(failure_of(call), "");
        auto const p = single_launch();
        EXPECT_EQ(p.grid.y, c.grid_y);
        EXPECT_EQ(p.grid.z, c.grid_z);
    }
}

TEST_F(MixedGemmLauncher, BiasTagWithNullBiasStillLaunches)
{
    expect_null_bias_launches_without_source(all_instances(), ampere_device);
}

TEST_F(MixedGemmLauncher, EmptyProblemLaunchesNothing)
{
    for (auto arrange : {+[](Call& c) { c.m = 0; }, +[](Call& c) { c.n = 0; }})
    {
        simcuda::reset();
        Call call(int8_nobias_32x3());
        call.split = 2;
        call.workspace_bytes = 1 << 20;
        arrange(call);
        EXPECT_EQ(failure_of(call), "");
        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::memsets().empty());
    }
    // The checks still come first.
    Call misaligned(int8_nobias_32x3());
    misaligned.m = 0;
    misaligned.C += 4;
    EXPECT_EQ(failure_of(misaligned), kMisalignedText);
}

TEST_F(MixedGemmLauncher, InitializeAndRunFailures)
{
    struct Case
    {
        char const* name;
        Instance const* inst;
        std::function<void(Call&)> arrange;
        std::string text;
    };
    Case const cases[] = {
        {"split-K without workspace", &int8_nobias_32x3(),
            [](Call& c) {
                c.split = 2;
                c.workspace = nullptr;
                c.workspace_bytes = 1 << 20;
            },
            kInitFailureText + "Error Workspace Null"},
        {"semaphore clearing refused", &int8_nobias_32x3(),
            [](Call& c) {
                c.split = 2;
                c.workspace_bytes = 1 << 20;
                simcuda::fail("cudaMemsetAsync", cudaErrorInvalidValue);
            },
            kInitFailureText + "Error Internal"},
        {"shared-memory limit refused", &find_instance(4, Epilogue::Bias, 128, 4),
            [](Call&) { simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue); },
            kInitFailureText + "Error Internal"},
        {"launch refused", &int8_nobias_32x3(),
            [](Call&) { simcuda::fail("cudaLaunchKernel", cudaErrorLaunchOutOfResources); }, kRunFailureText},
        {"no device code for 7.0", &int8_nobias_32x3(), [](Call&) { simcuda::set_device_count(1, 70); },
            kRunFailureText},
        {"sticky error of earlier work", &int8_nobias_32x3(),
            [](Call&) { simcuda::set_sticky_error(cudaErrorIllegalAddress); }, kRunFailureText},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        Call call(*c.inst);
        c.arrange(call);
        EXPECT_EQ(failure_of(call), c.text);
        if (c.text.rfind(kInitFailureText, 0) == 0)
        {
            EXPECT_TRUE(simcuda::launches().empty());
        }
        else if (std::string(c.name) != "sticky error of earlier work")
        {
            // The launcher's own error query has cleared the launch error.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
    }
}

TEST_F(MixedGemmLauncher, AmpereKernelsLaunchOnTuringFromTheirEmptyImage)
{
    MARROW_REQUIRE_IMAGE_FOR(75);
    simcuda::set_device_count(1, 75);
    Call call(int8_nobias_32x3());
    ASSERT_NO_THROW(call());
    EXPECT_EQ(single_launch().status, cudaSuccess);
}

// ---- entry trace ----

// Logged also in the occupancy mode, and before a refusal.
TEST_F(MixedGemmLauncher, DebugTraceSpellsOutTheInstance)
{
    std::string const head
        = "[MC][DEBUG] void marrowcore::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, "
          "const T*, T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
          "cutlass::half_t; WeightType = ";
    std::string const tail = "; size_t = long unsigned int; cudaStream_t = CUstream_st*]\n";
    struct Case
    {
        Instance const* inst;
        std::string args;
    };
    Case const cases[] = {
        {&int8_nobias_32x3(),
            "unsigned char; arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpNoBias; ThreadblockShape = "
            "cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = cutlass::gemm::GemmShape<32, 32, 64>; int Stages = "
            "3"},
        {&find_instance(4, Epilogue::BiasGelu, 128, 4),
            "cutlass::integer_subbyte<4, false>; arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpBiasMcGelu; "
            "ThreadblockShape = cutlass::gemm::GemmShape<128, 128, 64>; WarpShape = cutlass::gemm::GemmShape<128, "
            "32, 64>; int Stages = 4"},
        {&find_instance(8, Epilogue::BiasReLU, 64, 2),
            "unsigned char; arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpBiasReLU; ThreadblockShape = "
            "cutlass::gemm::GemmShape<64, 128, 64>; WarpShape = cutlass::gemm::GemmShape<64, 32, 64>; int Stages = "
            "2"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.inst->label());
        simcuda::reset();
        expect_debug_trace(*c.inst, head + c.args + tail, kKRuleText);
    }
}

} // namespace
