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
#include <functional>
#include <set>
#include <string>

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

    simcuda::Launch only_launch()
    {
        auto const launches = simcuda::launches();
        EXPECT_EQ(launches.size(), 1u);
        return launches.empty() ? simcuda::Launch{} : launches.front();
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
    std::string const prefix = "[MC Error][fpA_intB Runner] ";
    for (Instance const& inst : volta_instances())
    {
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        volta_device(true);
        Call call(inst);
        EXPECT_EQ(failure_of(call),
            prefix
                + (raises_limit(inst) ? "Failed to initialize cutlass fpA_intB gemm. Error: Error Internal"
                                      : "Failed to run cutlass fpA_intB gemm. Error: Error Internal"));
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
        = expect_occupancy_of_each(volta_instances(), [] { volta_device(false); }, "4Sm70ELb1E");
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
    simcuda::DeviceSpec small = simcuda::architecture(70);
    small.shared_memory_per_block_optin = 64 * 1024;
    simcuda::configure_device(0, small);

    Call call(find_volta_instance(4, Epilogue::BiasGelu, 128)); // 65792 bytes
    int occupancy = -7;
    call.occupancy = &occupancy;
    ASSERT_NO_THROW(call());
    EXPECT_EQ(occupancy, 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the refused attribute call left an error";
    EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 0);

    Call smaller(find_volta_instance(8, Epilogue::BiasGelu, 64)); // 49408 bytes
    smaller.occupancy = &occupancy;
    ASSERT_NO_THROW(smaller());
    EXPECT_GT(occupancy, 0);
}

TEST_F(VoltaLauncher, EveryInstanceLaunchesItsOwnKernel)
{
    expect_each_launches_its_own_kernel(volta_instances(), 70, false);
}

// ---- checks, split-K and the refusals that guard the kernels ----

TEST_F(VoltaLauncher, ChecksSplitKAndRefusals)
{
    std::string const params = "[MC Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
    std::string const misaligned = params + "Error Misaligned Operand";
    std::string const invalid = params + "Error Invalid Problem";
    auto const shift = [](void const* p, int bytes) { return static_cast<char const*>(p) + bytes; };
    CheckCase const cases[] = {
        // slices of 16 (8-bit) or 32 (4-bit) K rows; no K check
        {"k 112, factor 7, int8", 8, 64, [](Call& c) { c.k = 112, c.split = 7, c.workspace_bytes = 1 << 20; }, "", 2,
            32, 7, 256, 16},
        {"k 112, factor 7, int4", 4, 64, [](Call& c) { c.k = 112, c.split = 7, c.workspace_bytes = 1 << 20; }, "", 2,
            32, 4, 256, 32},
        {"k 72, int8", 8, 32, [](Call& c) { c.k = 72; }, "", 4, 32, 1, 0, 80},
        {"k 72, int4", 4, 128, [](Call& c) { c.k = 72; }, "", 1, 32, 1, 0, 96},
        {"k 4224, factor 65", 8, 64, [](Call& c) { c.k = 4224, c.split = 65, c.workspace_bytes = 1 << 20; }, "", 2,
            32, 53, 256, 80},
        {"k 100", 8, 64, [](Call& c) { c.k = 100; }, misaligned},
        {"k 100, int4", 4, 32, [](Call& c) { c.k = 100; }, misaligned},
        // workspace: 4 bytes per output tile of a split, otherwise one slice
        {"255 bytes for tile 64", 8, 64, [](Call& c) { c.split = 2, c.workspace_bytes = 255; }, "", 2, 32, 1, 0,
            4096},
        {"256 bytes for tile 64", 8, 64, [](Call& c) { c.split = 2, c.workspace_bytes = 256; }, "", 2, 32, 2, 256,
            2048},
        {"512 bytes for tile 32", 4, 32, [](Call& c) { c.split = 2, c.workspace_bytes = 512; }, "", 4, 32, 2, 512},
        {"511 bytes for tile 32", 4, 32, [](Call& c) { c.split = 2, c.workspace_bytes = 511; }, "", 4, 32, 1, 0},
        {"128 bytes for tile 128", 8, 128, [](Call& c) { c.split = 2, c.workspace_bytes = 128; }, "", 1, 32, 2, 128},
        {"null workspace, factor 1", 8, 32, [](Call& c) { c.workspace = nullptr; }, "", 4, 32, 1, 0},
        {"null workspace, factor 2", 4, 64,
            [](Call& c) {
                c.workspace = nullptr;
                c.split = 2;
                c.workspace_bytes = 1 << 20;
            },
            "[MC Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: Error Workspace Null"},
        // grid limit before the alignment of n
        {"65535 column tiles", 8, 32, [](Call& c) { c.n = 65535 * 128; }, "", 4, 65535, 1, 0},
        {"65535 x 128 + 1 columns", 4, 64, [](Call& c) { c.n = 65535 * 128 + 1; }, invalid},
        {"any number of row tiles", 4, 32, [](Call& c) { c.m = 65536 * 32 + 1; }, "", 65537, 32, 1, 0},
        // alignment: B on 8 bytes whatever the width, strides on 8 elements
        {"int8 B on 8 mod 16", 8, 128, [&](Call& c) { c.B = shift(c.B, 8); }, "", 1, 32, 1, 0},
        {"int4 B on 8 mod 16", 4, 32, [&](Call& c) { c.B = shift(c.B, 8); }, "", 4, 32, 1, 0},
        {"int8 B on 4 mod 8", 8, 64, [&](Call& c) { c.B = shift(c.B, 4); }, misaligned},
        {"int4 B on 4 mod 8", 4, 128, [&](Call& c) { c.B = shift(c.B, 4); }, misaligned},
        {"n 4100", 8, 32, [](Call& c) { c.n = 4100; }, misaligned},
        {"bias stride 4, no-bias tag", 4, 64, [](Call& c) { c.bias_stride = 4; }, misaligned},
        {"bias stride 0, null bias", 8, 128, [](Call& c) { c.bias = nullptr; }, "", 1, 32, 1, 0},
        // 16-byte accesses of the half operands need 16-byte addresses
        {"A on 8 bytes", 4, 32, [](Call& c) { c.A += 4; }, misaligned},
        {"scales on 8 bytes", 8, 64, [](Call& c) { c.scales += 4; }, misaligned},
        {"bias on 8 bytes", 4, 128, [](Call& c) { c.bias += 4; }, misaligned},
        {"output on 8 bytes", 8, 32, [](Call& c) { c.C += 4; }, misaligned},
        // a factor below 1 has no slice at all
        {"factor 0", 4, 64, [](Call& c) { c.split = 0; }, invalid},
        {"factor -1", 8, 128, [](Call& c) { c.split = -1; }, invalid},
        // nothing to compute: checks only, no memset, no launch
        {"m 0", 4, 64, [](Call& c) { c.m = 0, c.split = 2, c.workspace_bytes = 1 << 20; }, "", 0, 0, 0, 0},
        {"n 0", 8, 128, [](Call& c) { c.n = 0, c.split = 2, c.workspace_bytes = 1 << 20; }, "", 0, 0, 0, 0},
        {"m 0, output on 8 bytes", 4, 32, [](Call& c) { c.m = 0, c.C += 4; }, misaligned},
    };
    for (CheckCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        volta_device(false);
        Instance const& inst = find_volta_instance(c.bits, Epilogue::NoBias, c.tile_m);
        Call call(inst);
        for (simcuda::Launch const& p : expect_check_case(c, inst, call))
        {
            // The weights are row-major with stride n: B iterator and B reference.
            EXPECT_EQ(read_at<int64_t>(p, 80), call.n);
            EXPECT_EQ(read_at<int64_t>(p, 120), call.n);
        }
    }

    // The first two rows' k and factor on a Turing instance: its K check refuses them.
    Call turing(find_turing_instance(8, Epilogue::NoBias, 64));
    turing.k = 112;
    turing.split = 7;
    turing.workspace_bytes = 1 << 20;
    EXPECT_EQ(failure_of(turing), "Temp assertion: k must be multiple of threadblockK");
}

TEST_F(VoltaLauncher, BiasTagWithNullBiasLaunchesWithoutASource)
{
    for (Epilogue e : {Epilogue::Bias, Epilogue::BiasReLU, Epilogue::BiasSilu, Epilogue::BiasGelu})
    {
        Instance const& inst = find_volta_instance(8, e, 32);
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        volta_device(false);
        expect_null_bias_launches_without_source(inst);
    }
}

TEST_F(VoltaLauncher, RuntimeFailuresOfInitializationAndLaunch)
{
    std::string const init = "[MC Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
    std::string const run = "[MC Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal";
    RuntimeFailureCase const cases[] = {
        {"semaphore clearing refused", &find_volta_instance(4, Epilogue::NoBias, 32),
            [](Call& c) {
                c.split = 2;
                c.workspace_bytes = 1 << 20;
                simcuda::fail("cudaMemsetAsync", cudaErrorInvalidValue);
            },
            init + "Error Internal", false, 1},
        // The limit is raised after the semaphores are cleared.
        {"shared-memory limit refused after the clearing", &find_volta_instance(8, Epilogue::BiasReLU, 64),
            [](Call& c) {
                c.split = 2;
                c.workspace_bytes = 1 << 20;
                simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue);
            },
            init + "Error Internal", false, 1},
        {"launch refused", &find_volta_instance(4, Epilogue::Bias, 128),
            [](Call&) { simcuda::fail("cudaLaunchKernel", cudaErrorLaunchOutOfResources); }, run, true, 0},
        {"sticky error of earlier work", &find_volta_instance(8, Epilogue::BiasGelu, 32),
            [](Call&) { simcuda::set_sticky_error(cudaErrorIllegalAddress); }, run, false, 0},
    };
    for (RuntimeFailureCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        volta_device(false);
        expect_runtime_failure(c);
    }
}

TEST_F(VoltaLauncher, DebugTraceNamesTheVoltaInstance)
{
    std::string const line
        = "[MC][DEBUG] void marrowcore::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, "
          "const T*, T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
          "cutlass::half_t; WeightType = unsigned char; arch = cutlass::arch::Sm70; EpilogueTag = EpilogueOpNoBias; "
          "ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = cutlass::gemm::GemmShape<32, 32, "
          "64>; int Stages = 2; size_t = long unsigned int; cudaStream_t = CUstream_st*]\n";
    Instance const& inst = find_volta_instance(8, Epilogue::NoBias, 32);
    Call launch(inst);
    Printed const launched = run_logged("DEBUG", launch);
    EXPECT_EQ(launched.failure, "");
    EXPECT_EQ(launched.out, line);

    // The trace comes before the mode is tested, and before a failure.
    int occupancy = 0;
    Call probe(inst);
    probe.occupancy = &occupancy;
    EXPECT_EQ(run_logged("DEBUG", probe).out, line);
    Call refused(inst);
    refused.k = 100;
    Printed const failed = run_logged("DEBUG", refused);
    EXPECT_NE(failed.failure, "");
    EXPECT_EQ(failed.out, line);

    Printed const info = run_logged("INFO", launch);
    EXPECT_EQ(info.out + info.err, "");
}

} // namespace
