// The 30 Turing launcher instances on a simulated device of compute capability
// 7.5: occupancy mode, the launch of each instance's own kernel, the parameter
// block against the two-stage Ampere-class one, the K check, split-K workspace
// and fallback, the grid limit, alignment, the refusals that guard the kernels
// and the failures of the adapter's and the launch's runtime calls. In a build
// without 7.5 code the device runs the kernels of any image, as if it existed.

#include "launcher_testing.h"
#include "support/library_images.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;

class TuringLauncher : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;

    void SetUp() override
    {
        turing_device();
    }

    static void turing_device()
    {
        simcuda::set_device_count(1, 75);
        marrow_test::check_images_where_built(75);
    }
};

// ---- occupancy mode ----

TEST_F(TuringLauncher, OccupancyOfEveryInstanceRaisesTheLimitOnlyForTheEightBitTallTiles)
{
    std::set<std::string> const raised = expect_occupancy_of_each(turing_instances(), turing_device, "4Sm75ELb1E");
    EXPECT_EQ(raised,
        (std::set<std::string>{"sm75_int8_EpilogueOpNoBias_128x128x64_stages2",
            "sm75_int8_EpilogueOpBias_128x128x64_stages2", "sm75_int8_EpilogueOpBiasReLU_128x128x64_stages2",
            "sm75_int8_EpilogueOpBiasSilu_128x128x64_stages2", "sm75_int8_EpilogueOpBiasMcGelu_128x128x64_stages2"}));
}

TEST_F(TuringLauncher, OccupancyFollowsRegistersAndSharedMemory)
{
    for (Instance const* inst :
        {&find_turing_instance(8, Epilogue::Bias, 128), &find_turing_instance(4, Epilogue::NoBias, 32)})
    {
        expect_occupancy_follows_registers(*inst, {64, 128, 255}, turing_device);
    }
}

TEST_F(TuringLauncher, OccupancyIsZeroWhenTheLimitCannotBeRaised)
{
    // 49408 bytes need the raise, 41216 bytes do not.
    expect_zero_occupancy_beyond_the_optin(75, 48 * 1024, find_turing_instance(8, Epilogue::BiasSilu, 128),
        find_turing_instance(4, Epilogue::BiasSilu, 128));
}

TEST_F(TuringLauncher, OccupancyFailureReports)
{
    expect_occupancy_failures(
        {
            {"limit raise fails otherwise", &find_turing_instance(8, Epilogue::NoBias, 128),
                [] { simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidDeviceFunction); },
                "cutlass_extensions/compute_occupancy.h:41 \n"},
            {"occupancy query fails", &find_turing_instance(4, Epilogue::BiasReLU, 64),
                [] { simcuda::fail("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorUnknown); },
                "cutlass_extensions/compute_occupancy.h:45 \n"},
            {"query after the raise fails", &find_turing_instance(8, Epilogue::Bias, 128),
                [] { simcuda::fail("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorUnknown); },
                "cutlass_extensions/compute_occupancy.h:45 \n"},
        },
        turing_device);
}

// ---- launch ----

TEST_F(TuringLauncher, EveryInstanceLaunchesItsOwnKernel)
{
    expect_each_launches_its_own_kernel(turing_instances(), 75, marrow_test::library_runs_on(75));
}

// The Turing kernels share the global thread maps, the output thread map and
// the operators with the two-stage Ampere-class ones: the adapter builds the
// same parameter block.
TEST_F(TuringLauncher, ParameterBlocksEqualTheTwoStageAmpereClassOnes)
{
    for (Instance const& inst : turing_instances())
    {
        SCOPED_TRACE(inst.label());
        Instance const& ampere = find_instance(inst.weight_bits, inst.epilogue, inst.tile_m, 2);
        for (int split : {1, 3})
        {
            simcuda::reset();
            turing_device();
            auto prepare = [&](Call& call) {
                call.m = 300;
                call.n = 1000;
                call.k = 64 * 96;
                call.bias_stride = inst.epilogue == Epilogue::NoBias ? 0 : 1000;
                call.split = split;
                call.workspace_bytes = 1 << 20;
            };
            Call turing(inst);
            prepare(turing);
            Call reference(ampere);
            prepare(reference);
            ASSERT_NO_THROW(turing());
            ASSERT_NO_THROW(reference());
            auto const launches = simcuda::launches();
            ASSERT_EQ(launches.size(), 2u);
            EXPECT_NE(launches[0].function, launches[1].function);
            ASSERT_EQ(launches[0].parameter_block.size(), size_t(inst.param_bytes()));
            EXPECT_EQ(parameter_bytes(launches[0], inst), parameter_bytes(launches[1], ampere)) << "split " << split;
            EXPECT_EQ(launches[0].grid.z, unsigned(split));
        }
    }
}

TEST_F(TuringLauncher, WeightStrideIsTheInterleavedColumnInSixtyFourBits)
{
    struct Case
    {
        Instance const* inst;
        int k;
        int64_t stride;
    };
    // 2 k and 4 k beyond the range of int.
    Case const cases[] = {{&find_turing_instance(8, Epilogue::NoBias, 64), 1 << 30, int64_t(1) << 31},
        {&find_turing_instance(4, Epilogue::Bias, 32), 1 << 29, int64_t(1) << 31},
        {&find_turing_instance(4, Epilogue::BiasGelu, 128), 4096, 4 * 4096}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.inst->label());
        simcuda::reset();
        turing_device();
        Call call(*c.inst);
        call.m = 64;
        call.n = 256;
        call.k = c.k;
        ASSERT_NO_THROW(call());
        auto const p = single_launch();
        EXPECT_EQ(read_at<int64_t>(p, 80), c.stride) << "B iterator leading dimension";
        EXPECT_EQ(read_at<int64_t>(p, 120), c.stride) << "B reference stride";
        EXPECT_EQ(read_at<int32_t>(p, tail_offsets(*c.inst).k_slice), c.k);
    }
}

// ---- checks, split-K and the refusals that guard the kernels ----

TEST_F(TuringLauncher, ChecksSplitKAndRefusals)
{
    auto const shift = [](void const* p, int bytes) { return static_cast<char const*>(p) + bytes; };
    std::vector<CheckCase> cases = two_stage_check_cases();
    cases.insert(cases.end(),
        {
            // K check, with the requested factor, before the workspace fallback
            {"k 4096, factor 2", 8, 64, [](Call& c) { c.split = 2, c.workspace_bytes = 256; }, "", 2, 32, 2, 256},
            {"k 4096, factor 3", 8, 64, [](Call& c) { c.split = 3; }, kKRuleText},
            {"k 4128", 4, 32, [](Call& c) { c.k = 4128; }, kKRuleText},
            {"k 448, factor 7", 4, 128, [](Call& c) { c.k = 448, c.split = 7, c.workspace_bytes = 1024; }, "", 1, 32,
                7, 4 * 32},
            // alignment of B: 16 (8-bit) or 32 (4-bit) bytes
            {"int8 B on 16 mod 32", 8, 64, [&](Call& c) { c.B = shift(c.B, 16); }, "", 2, 32, 1, 0},
            {"int4 B on 16 mod 32", 4, 64, [&](Call& c) { c.B = shift(c.B, 16); }, kMisalignedText},
            {"int8 B on 8 mod 16", 8, 128, [&](Call& c) { c.B = shift(c.B, 8); }, kMisalignedText},
            {"int4 B on 8 mod 16", 4, 32, [&](Call& c) { c.B = shift(c.B, 8); }, kMisalignedText},
            // above 64 slices must still start on k-tiles
            {"k 4224, factor 65", 8, 64, [](Call& c) { c.k = 4224, c.split = 65, c.workspace_bytes = 1 << 20; },
                kKRuleText},
            {"k 64 x 65, factor 65", 4, 32,
                [](Call& c) { c.k = 64 * 65, c.split = 65, c.workspace_bytes = 1 << 20; }, "", 4, 32, 65, 4 * 4 * 32},
        });
    expect_check_cases(cases, 75, turing_device);
}

TEST_F(TuringLauncher, FallbackWarnsOnlyWhereTheLevelAdmitsIt)
{
    expect_split_k_fallback(find_turing_instance(8, Epilogue::Bias, 64), turing_device);
}

TEST_F(TuringLauncher, BiasTagWithNullBiasLaunchesWithoutASource)
{
    expect_null_bias_launches_without_source(turing_instances(), turing_device);
}

TEST_F(TuringLauncher, RuntimeFailuresOfInitializationAndLaunch)
{
    std::vector<RuntimeFailureCase> cases = runtime_failure_cases_of_each(turing_instances());
    cases.push_back({"shared-memory limit refused", &find_turing_instance(8, Epilogue::BiasReLU, 128),
        [](Call&) { simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue); }, kInitFailureText + "Error Internal",
        false, 0});
    cases.push_back({"no image for 7.0", &find_turing_instance(8, Epilogue::Bias, 32),
        [](Call&) {
            simcuda::set_device_count(1, 70);
            simcuda::set_image_check(true);
        },
        kRunFailureText, true, 0});
    expect_runtime_failures(cases, turing_device);
}

TEST_F(TuringLauncher, DebugTraceNamesTheTuringInstance)
{
    std::string const line
        = "[MC][DEBUG] void marrowcore::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, "
          "const T*, T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
          "cutlass::half_t; WeightType = cutlass::integer_subbyte<4, false>; arch = cutlass::arch::Sm75; EpilogueTag = "
          "EpilogueOpBiasSilu; ThreadblockShape = cutlass::gemm::GemmShape<64, 128, 64>; WarpShape = "
          "cutlass::gemm::GemmShape<64, 32, 64>; int Stages = 2; size_t = long unsigned int; cudaStream_t = "
          "CUstream_st*]\n";
    expect_debug_trace(find_turing_instance(4, Epilogue::BiasSilu, 64), line, kKRuleText);
}

} // namespace
