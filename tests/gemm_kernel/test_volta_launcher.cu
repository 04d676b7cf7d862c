// The 30 Volta launcher instances on a simulated device of compute capability
// 7.0. As built (no image runs on 7.0): every occupancy query and launch fails
// at the first runtime call that needs its kernel, with nothing launched. With
// the simulator's image check off (as if 7.0 code existed): occupancy, the
// launch of each instance's own kernel, the row-major weight stride, split-K
// slices of 16 or 32 without a K check, workspace and fallback, the grid limit,
// alignment, the refusals that guard the kernels, the runtime failures of the
// adapter and the launch, and the DEBUG trace.

#include "launcher_testing.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;

class VoltaLauncher : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;

    void SetUp() override
    {
        volta_device(false);
    }

    // A 7.0 device; with `image_check` off it runs the kernels of any image.
    static void volta_device(bool image_check)
    {
        simcuda::set_device_count(1, 70);
        simcuda::set_image_check(image_check);
    }

    // The device of the tests as if this build had 7.0 code.
    static void volta_device_running_any_image()
    {
        volta_device(false);
    }
};

bool raises_limit(Instance const& inst)
{
    return inst.tile_m != 32;
}

std::string const kOccupancySource = "cutlass_extensions/compute_occupancy.h";

// ---- as built: no code for 7.0 ----

// Tile 32 raises no limit, so its occupancy query is the first call that needs
// the kernel (line 45); tiles 64 and 128 fail already at the raise (line 41).
TEST_F(VoltaLauncher, WithoutCodeForTheDeviceEveryOccupancyQueryFails)
{
    for (Instance const& inst : volta_instances())
    {
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        volta_device(true);
        Call call(inst);
        int occupancy = -7;
        call.occupancy = &occupancy;
        expect_cuda_report(
            failure_of(call), (kOccupancySource + (raises_limit(inst) ? ":41 \n" : ":45 \n")).c_str());
        EXPECT_EQ(occupancy, -7);
        auto const attributes = simcuda::func_attribute_calls();
        ASSERT_EQ(attributes.size(), raises_limit(inst) ? 1u : 0u) << "tile 32 calls no attribute first";
        if (raises_limit(inst))
        {
            EXPECT_EQ(attributes[0].value, inst.shared_bytes());
            EXPECT_EQ(attributes[0].status, cudaErrorNoKernelImageForDevice);
        }
        EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"),
            raises_limit(inst) ? 0 : 1);
        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::memsets().empty());
    }
}

// A launch gets as far: the adapter's raise (tiles 64, 128) or the launch
// itself (tile 32) is refused.
TEST_F(VoltaLauncher, WithoutCodeForTheDeviceEveryLaunchFails)
{
    for (Instance const& inst : volta_instances())
    {
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        volta_device(true);
        Call call(inst);
        EXPECT_EQ(failure_of(call), raises_limit(inst) ? kInitFailureText + "Error Internal" : kRunFailureText);
        auto const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), raises_limit(inst) ? 0u : 1u);
        if (!launches.empty())
        {
            EXPECT_EQ(launches[0].status, cudaErrorNoKernelImageForDevice);
        }
    }
}

// ---- as if 7.0 code existed ----

TEST_F(VoltaLauncher, OccupancyOfEveryInstanceRaisesTheLimitForTilesSixtyFourAndUp)
{
    std::set<std::string> const raised
        = expect_occupancy_of_each(volta_instances(), volta_device_running_any_image, "4Sm70ELb1E");
    std::set<std::string> expected;
    for (Instance const& inst : volta_instances())
    {
        if (inst.tile_m != 32)
        {
            expected.insert(inst.label());
        }
    }
    EXPECT_EQ(raised, expected);
    EXPECT_EQ(raised.size(), 20u);
}

TEST_F(VoltaLauncher, OccupancyIsZeroWhenTheLimitCannotBeRaised)
{
    // 65792 bytes beyond 64 KiB, 49408 bytes within.
    expect_zero_occupancy_beyond_the_optin(
        70, 64 * 1024, find_volta_instance(4, Epilogue::BiasGelu, 128), find_volta_instance(8, Epilogue::BiasGelu, 64));
}

TEST_F(VoltaLauncher, EveryInstanceLaunchesItsOwnKernel)
{
    expect_each_launches_its_own_kernel(volta_instances(), 70, false);
}

// ---- checks, split-K and the refusals that guard the kernels ----

TEST_F(VoltaLauncher, ChecksSplitKAndRefusals)
{
    auto const shift = [](void const* p, int bytes) { return static_cast<char const*>(p) + bytes; };
    std::vector<CheckCase> const own = {
        // slices of 16 (8-bit) or 32 (4-bit) K rows; no K check
        {"k 112, factor 7, int8", 8, 64, [](Call& c) { c.k = 112, c.split = 7, c.workspace_bytes = 1 << 20; }, "", 2,
            32, 7, 256, 16},
        {"k 112, factor 7, int4", 4, 64, [](Call& c) { c.k = 112, c.split = 7, c.workspace_bytes = 1 << 20; }, "", 2,
            32, 4, 256, 32},
        {"k 72, int8", 8, 32, [](Call& c) { c.k = 72; }, "", 4, 32, 1, 0, 80},
        {"k 72, int4", 4, 128, [](Call& c) { c.k = 72; }, "", 1, 32, 1, 0, 96},
        {"k 4224, factor 65", 8, 64, [](Call& c) { c.k = 4224, c.split = 65, c.workspace_bytes = 1 << 20; }, "", 2,
            32, 53, 256, 80},
        {"k 100", 8, 64, [](Call& c) { c.k = 100; }, kMisalignedText},
        {"k 100, int4", 4, 32, [](Call& c) { c.k = 100; }, kMisalignedText},
        // alignment of B: 8 bytes whatever the width
        {"int8 B on 8 mod 16", 8, 128, [&](Call& c) { c.B = shift(c.B, 8); }, "", 1, 32, 1, 0},
        {"int4 B on 8 mod 16", 4, 32, [&](Call& c) { c.B = shift(c.B, 8); }, "", 4, 32, 1, 0},
        {"int8 B on 4 mod 8", 8, 64, [&](Call& c) { c.B = shift(c.B, 4); }, kMisalignedText},
        {"int4 B on 4 mod 8", 4, 128, [&](Call& c) { c.B = shift(c.B, 4); }, kMisalignedText},
    };
    std::vector<CheckCase> cases = two_stage_check_cases();
    cases.insert(cases.end(), own.begin(), own.end());
    expect_check_cases(cases, 70, volta_device_running_any_image, [](simcuda::Launch const& p, Call const& call) {
        // The weights are row-major with stride n: B iterator and B reference.
        EXPECT_EQ(read_at<int64_t>(p, 80), call.n);
        EXPECT_EQ(read_at<int64_t>(p, 120), call.n);
    });

    // The first two rows' k and factor on a Turing instance: its K check refuses them.
    Call turing(find_turing_instance(8, Epilogue::NoBias, 64));
    turing.k = 112;
    turing.split = 7;
    turing.workspace_bytes = 1 << 20;
    EXPECT_EQ(failure_of(turing), kKRuleText);
}

TEST_F(VoltaLauncher, BiasTagWithNullBiasLaunchesWithoutASource)
{
    expect_null_bias_launches_without_source(volta_instances(), volta_device_running_any_image);
}

TEST_F(VoltaLauncher, RuntimeFailuresOfInitializationAndLaunch)
{
    std::vector<RuntimeFailureCase> cases = runtime_failure_cases_of_each(volta_instances());
    // The limit is raised after the semaphores are cleared.
    cases.push_back({"shared-memory limit refused after the clearing", &find_volta_instance(8, Epilogue::BiasReLU, 64),
        [](Call& c) {
            c.split = 2;
            c.workspace_bytes = 1 << 20;
            simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue);
        },
        kInitFailureText + "Error Internal", false, 1});
    expect_runtime_failures(cases, volta_device_running_any_image);
}

// The trace comes before the mode is tested, and before a failure.
TEST_F(VoltaLauncher, DebugTraceNamesTheVoltaInstance)
{
    std::string const line
        = "[MC][DEBUG] void marrowcore::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, "
          "const T*, T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
          "cutlass::half_t; WeightType = unsigned char; arch = cutlass::arch::Sm70; EpilogueTag = EpilogueOpNoBias; "
          "ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = cutlass::gemm::GemmShape<32, 32, "
          "64>; int Stages = 2; size_t = long unsigned int; cudaStream_t = CUstream_st*]\n";
    expect_debug_trace(find_volta_instance(8, Epilogue::NoBias, 32), line, kMisalignedText);
}

} // namespace
