// The 30 Turing launcher instances on a simulated device of compute capability
// 7.5: occupancy mode, the launch of each instance's own kernel, the parameter
// block against the two-stage Ampere-class one, the K check, split-K workspace
// and fallback, the grid limit, alignment, the refusals that guard the kernels
// and the failures of the adapter's and the launch's runtime calls.

#include "launcher_testing.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>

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
    return inst.shared_bytes() > 48 * 1024;
}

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
    for (Instance const* inst : {&find_turing_instance(8, Epilogue::Bias, 128), &find_turing_instance(4, Epilogue::NoBias, 32)})
    {
        for (int registers : {64, 128, 255})
        {
            SCOPED_TRACE(inst->label() + ", " + std::to_string(registers) + " registers");
            simcuda::reset();
            turing_device();
            simcuda::set_default_registers(registers);
            int occupancy = -1;
            Call call(*inst);
            call.occupancy = &occupancy;
            ASSERT_NO_THROW(call());
            Call launch(*inst);
            ASSERT_NO_THROW(launch());
            int expected = -1;
            ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                          &expected, only_launch().function, 128, inst->shared_bytes(), 0),
                cudaSuccess);
            EXPECT_EQ(occupancy, expected);
        }
    }
}

TEST_F(TuringLauncher, OccupancyIsZeroWhenTheLimitCannotBeRaised)
{
    simcuda::DeviceSpec small = simcuda::architecture(75);
    small.shared_memory_per_block_optin = 48 * 1024;
    simcuda::configure_device(0, small);

    Call call(find_turing_instance(8, Epilogue::BiasSilu, 128)); // 49408 bytes
    int occupancy = -7;
    call.occupancy = &occupancy;
    ASSERT_NO_THROW(call());
    EXPECT_EQ(occupancy, 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the refused attribute call left an error";
    EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 0);

    // 41216 bytes need no raise.
    Call smaller(find_turing_instance(4, Epilogue::BiasSilu, 128));
    smaller.occupancy = &occupancy;
    ASSERT_NO_THROW(smaller());
    EXPECT_GT(occupancy, 0);
}

TEST_F(TuringLauncher, OccupancyFailureReports)
{
    struct Case
    {
        char const* name;
        Instance const* inst;
        std::function<void()> arrange;
        char const* tail;
    };
    Case const cases[] = {
        {"limit raise fails otherwise", &find_turing_instance(8, Epilogue::NoBias, 128),
            [] { simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidDeviceFunction); },
            "cutlass_extensions/compute_occupancy.h:41 \n"},
        {"occupancy query fails", &find_turing_instance(4, Epilogue::BiasReLU, 64),
            [] { simcuda::fail("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorUnknown); },
            "cutlass_extensions/compute_occupancy.h:45 \n"},
        {"query after the raise fails", &find_turing_instance(8, Epilogue::Bias, 128),
            [] { simcuda::fail("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorUnknown); },
            "cutlass_extensions/compute_occupancy.h:45 \n"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        turing_device();
        c.arrange();
        Call call(*c.inst);
        int occupancy = -7;
        call.occupancy = &occupancy;
        expect_cuda_report(failure_of(call), c.tail);
        EXPECT_EQ(occupancy, -7) << "no occupancy is written on failure";
    }
}

// ---- launch ----

TEST_F(TuringLauncher, EveryInstanceLaunchesItsOwnKernel)
{
    expect_each_launches_its_own_kernel(turing_instances(), 75);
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
        auto const p = only_launch();
        EXPECT_EQ(read_at<int64_t>(p, 80), c.stride) << "B iterator leading dimension";
        EXPECT_EQ(read_at<int64_t>(p, 120), c.stride) << "B reference stride";
        EXPECT_EQ(read_at<int32_t>(p, tail_offsets(*c.inst).k_slice), c.k);
    }
}

// ---- checks, split-K and the refusals that guard the kernels ----

TEST_F(TuringLauncher, ChecksSplitKAndRefusals)
{
    std::string const params = "[MC Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
    std::string const k_text = "Temp assertion: k must be multiple of threadblockK";
    std::string const misaligned = params + "Error Misaligned Operand";
    std::string const invalid = params + "Error Invalid Problem";
    auto const shift = [](void const* p, int bytes) { return static_cast<char const*>(p) + bytes; };
    CheckCase const cases[] = {
        // K check, with the requested factor, before the workspace fallback
        {"k 4096, factor 2", 8, 64, [](Call& c) { c.split = 2, c.workspace_bytes = 256; }, "", 2, 32, 2, 256},
        {"k 4096, factor 3", 8, 64, [](Call& c) { c.split = 3; }, k_text},
        {"k 4128", 4, 32, [](Call& c) { c.k = 4128; }, k_text},
        {"k 448, factor 7", 4, 128, [](Call& c) { c.k = 448, c.split = 7, c.workspace_bytes = 1024; }, "", 1, 32, 7,
            4 * 32},
        // workspace: 4 bytes per output tile of a split, otherwise one slice
        {"255 bytes for tile 64", 8, 64, [](Call& c) { c.split = 2, c.workspace_bytes = 255; }, "", 2, 32, 1, 0},
        {"512 bytes for tile 32", 4, 32, [](Call& c) { c.split = 2, c.workspace_bytes = 512; }, "", 4, 32, 2, 512},
        {"511 bytes for tile 32", 4, 32, [](Call& c) { c.split = 2, c.workspace_bytes = 511; }, "", 4, 32, 1, 0},
        {"128 bytes for tile 128", 8, 128, [](Call& c) { c.split = 2, c.workspace_bytes = 128; }, "", 1, 32, 2, 128},
        {"null workspace, factor 1", 8, 32, [](Call& c) { c.workspace = nullptr; }, "", 4, 32, 1, 0},
        {"null workspace, factor 2", 8, 32,
            [](Call& c) {
                c.workspace = nullptr;
                c.split = 2;
                c.workspace_bytes = 1 << 20;
            },
            "[MC Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: Error Workspace Null"},
        // grid limit before the alignment of n
        {"65535 column tiles", 8, 32, [](Call& c) { c.n = 65535 * 128; }, "", 4, 65535, 1, 0},
        {"65535 x 128 + 1 columns", 4, 64, [](Call& c) { c.n = 65535 * 128 + 1; }, invalid},
        {"any number of row tiles", 8, 32, [](Call& c) { c.m = 65536 * 32 + 1; }, "", 65537, 32, 1, 0},
        // alignment: B on 16 (8-bit) or 32 (4-bit) bytes, strides on 8 elements
        {"int8 B on 16 mod 32", 8, 64, [&](Call& c) { c.B = shift(c.B, 16); }, "", 2, 32, 1, 0},
        {"int4 B on 16 mod 32", 4, 64, [&](Call& c) { c.B = shift(c.B, 16); }, misaligned},
        {"int8 B on 8 mod 16", 8, 128, [&](Call& c) { c.B = shift(c.B, 8); }, misaligned},
        {"int4 B on 8 mod 16", 4, 32, [&](Call& c) { c.B = shift(c.B, 8); }, misaligned},
        {"n 4100", 8, 32, [](Call& c) { c.n = 4100; }, misaligned},
        {"bias stride 4, no-bias tag", 8, 32, [](Call& c) { c.bias_stride = 4; }, misaligned},
        {"bias stride 0, null bias", 4, 128, [](Call& c) { c.bias = nullptr; }, "", 1, 32, 1, 0},
        // 16-byte accesses of the half operands need 16-byte addresses
        {"A on 8 bytes", 8, 32, [](Call& c) { c.A += 4; }, misaligned},
        {"scales on 8 bytes", 4, 64, [](Call& c) { c.scales += 4; }, misaligned},
        {"bias on 8 bytes", 8, 128, [](Call& c) { c.bias += 4; }, misaligned},
        {"output on 8 bytes", 4, 32, [](Call& c) { c.C += 4; }, misaligned},
        // a factor below 1 has no slice at all; above 64 slices must still start on k-tiles
        {"factor 0", 8, 32, [](Call& c) { c.split = 0; }, invalid},
        {"factor -1", 4, 64, [](Call& c) { c.split = -1; }, invalid},
        {"k 4224, factor 65", 8, 64, [](Call& c) { c.k = 4224, c.split = 65, c.workspace_bytes = 1 << 20; }, k_text},
        {"k 64 x 65, factor 65", 4, 32,
            [](Call& c) { c.k = 64 * 65, c.split = 65, c.workspace_bytes = 1 << 20; }, "", 4, 32, 65, 4 * 4 * 32},
        // nothing to compute: checks only, no memset, no launch
        {"m 0", 8, 64, [](Call& c) { c.m = 0, c.split = 2, c.workspace_bytes = 1 << 20; }, "", 0, 0, 0, 0},
        {"n 0", 4, 128, [](Call& c) { c.n = 0, c.split = 2, c.workspace_bytes = 1 << 20; }, "", 0, 0, 0, 0},
        {"m 0, output on 8 bytes", 8, 32, [](Call& c) { c.m = 0, c.C += 4; }, misaligned},
    };
    for (CheckCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        turing_device();
        Instance const& inst = find_turing_instance(c.bits, Epilogue::NoBias, c.tile_m);
        Call call(inst);
        expect_check_case(c, inst, call);
    }
}

TEST_F(TuringLauncher, FallbackWarnsOnlyWhereTheLevelAdmitsIt)
{
    std::string const warning
        = "[MC][WARNING] Requested split-k but workspace size insufficient. Falling back to non-split-k "
          "implementation.\n";
    Call call(find_turing_instance(8, Epilogue::Bias, 64));
    call.split = 2;
    call.workspace_bytes = 255;
    Printed const printed = run_logged(nullptr, call);
    EXPECT_EQ(printed.failure, "");
    EXPECT_EQ(printed.out, warning);
    EXPECT_EQ(only_launch().grid.z, 1u);

    simcuda::reset();
    turing_device();
    Printed const quiet = run_logged("ERROR", call);
    EXPECT_EQ(quiet.failure, "");
    EXPECT_EQ(quiet.out + quiet.err, "");
    auto const p = only_launch();
    EXPECT_EQ(p.grid.x, 2u);
    EXPECT_EQ(p.grid.y, 32u);
    EXPECT_EQ(p.grid.z, 1u);
    EXPECT_EQ(read_at<int32_t>(p, tail_offsets(*call.instance).k_slice), 4096);
}

TEST_F(TuringLauncher, BiasTagWithNullBiasLaunchesWithoutASource)
{
    for (Epilogue e : {Epilogue::Bias, Epilogue::BiasReLU, Epilogue::BiasSilu, Epilogue::BiasGelu})
    {
        Instance const& inst = find_turing_instance(4, e, 64);
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        turing_device();
        expect_null_bias_launches_without_source(inst);
    }
}

TEST_F(TuringLauncher, RuntimeFailuresOfInitializationAndLaunch)
{
    std::string const init = "[MC Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
    std::string const run = "[MC Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal";
    RuntimeFailureCase const cases[] = {
        {"semaphore clearing refused", &find_turing_instance(4, Epilogue::NoBias, 32),
            [](Call& c) {
                c.split = 2;
                c.workspace_bytes = 1 << 20;
                simcuda::fail("cudaMemsetAsync", cudaErrorInvalidValue);
            },
            init + "Error Internal", false, 1},
        {"shared-memory limit refused", &find_turing_instance(8, Epilogue::BiasReLU, 128),
            [](Call&) { simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue); }, init + "Error Internal",
            false, 0},
        {"launch refused", &find_turing_instance(8, Epilogue::NoBias, 64),
            [](Call&) { simcuda::fail("cudaLaunchKernel", cudaErrorLaunchOutOfResources); }, run, true, 0},
        {"sticky error of earlier work", &find_turing_instance(4, Epilogue::BiasGelu, 128),
            [](Call&) { simcuda::set_sticky_error(cudaErrorIllegalAddress); }, run, false, 0},
        {"no image for 7.0", &find_turing_instance(8, Epilogue::Bias, 32),
            [](Call&) { simcuda::set_device_count(1, 70); }, run, true, 0},
    };
    for (RuntimeFailureCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        turing_device();
        expect_runtime_failure(c);
    }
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
    Instance const& inst = find_turing_instance(4, Epilogue::BiasSilu, 64);
    Call launch(inst);
    Printed const launched = run_logged("DEBUG", launch);
    EXPECT_EQ(launched.failure, "");
    EXPECT_EQ(launched.out, line);

    int occupancy = 0;
    Call probe(inst);
    probe.occupancy = &occupancy;
    EXPECT_EQ(run_logged("DEBUG", probe).out, line);

    Printed const info = run_logged("INFO", launch);
    EXPECT_EQ(info.out + info.err, "");
}

} // namespace
