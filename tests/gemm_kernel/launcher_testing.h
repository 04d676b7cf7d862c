#pragma once

// Helpers of the launcher and dispatch tests on the simulated device: a call of
// one launcher instance with fake device addresses, the failure text of a call,
// reads from a recorded parameter block, the instance a kernel name belongs to,
// a call on a fresh thread with a given log level, capturing its output, and
// the steps and table rows the launcher tests of every architecture share.

#include "mixed_gemm_instances.h"

#include "simcuda.h"
#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mixed_gemm_test {

using marrowcore::CutlassGemmConfig;

// Device addresses are never dereferenced by the simulated device.
template <typename T>
T* fake_address(uintptr_t a)
{
    return reinterpret_cast<T*>(a);
}

inline cudaStream_t const kStream = fake_address<CUstream_st>(0x5000);

struct Call
{
    Instance const* instance;
    half_t const* A = fake_address<half_t const>(0x10000000);
    void const* B = fake_address<void const>(0x20000000);
    half_t const* scales = fake_address<half_t const>(0x30000000);
    half_t const* bias = fake_address<half_t const>(0x40000000);
    half_t* C = fake_address<half_t>(0x50000000);
    int m = 100;
    int n = 4096;
    int k = 4096;
    int bias_stride = 0;
    int split = 1;
    char* workspace = fake_address<char>(0x60000000);
    size_t workspace_bytes = 0;
    int* occupancy = nullptr;

    explicit Call(Instance const& i)
        : instance(&i)
    {
    }

    void operator()() const
    {
        CutlassGemmConfig config{marrowcore::CutlassTileConfig::Cta32x128x64Warp32x32x64,
            split > 1 ? marrowcore::SplitKMode::Serial : marrowcore::SplitKMode::Disabled, split,
            instance->stages};
        instance->launch(A, B, scales, bias, C, m, n, k, bias_stride, config, workspace, workspace_bytes, kStream,
            occupancy);
    }
};

// A call in occupancy mode whose arguments would fail every check of a launch:
// null operands and workspace, k = 100, factor 0. Occupancy mode reads none of
// them.
inline Call occupancy_probe(Instance const& inst, int* occupancy)
{
    Call call(inst);
    call.A = nullptr;
    call.B = nullptr;
    call.scales = nullptr;
    call.bias = nullptr;
    call.C = nullptr;
    call.workspace = nullptr;
    call.k = 100;
    call.split = 0;
    call.occupancy = occupancy;
    return call;
}

// The text a call throws; empty when it returns.
inline std::string failure_of(std::function<void()> const& f)
{
    std::string const text = marrow_test::failure_text(f);
    return text == "<no exception>" ? std::string() : text;
}

// The texts of the launcher's refusals and of its runtime failures.
inline std::string const kParamsRefusalText
    = "[MC Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
inline std::string const kMisalignedText = kParamsRefusalText + "Error Misaligned Operand";
inline std::string const kInvalidProblemText = kParamsRefusalText + "Error Invalid Problem";
inline std::string const kKRuleText = "Temp assertion: k must be multiple of threadblockK";
inline std::string const kInitFailureText
    = "[MC Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
inline std::string const kRunFailureText
    = "[MC Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal";
// The split-K fallback's warning as the default level prints it.
inline std::string const kSplitKWarning
    = "[MC][WARNING] Requested split-k but workspace size insufficient. Falling back to non-split-k "
      "implementation.\n";

// The one launch recorded since the last reset (a failure when there is not
// exactly one).
inline simcuda::Launch single_launch()
{
    auto const launches = simcuda::launches();
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? simcuda::Launch{} : launches.front();
}

template <typename T>
T read_at(simcuda::Launch const& launch, size_t offset)
{
    T value;
    std::memcpy(&value, launch.parameter_block.data() + offset, sizeof(T));
    return value;
}

// Offsets inside the parameter block that follow the output operator's record.
struct TailOffsets
{
    size_t semaphores;
    size_t k_slice;
    size_t gathers;
};

inline TailOffsets tail_offsets(Instance const& i)
{
    size_t const record = i.param_bytes() == 432 ? 56 : i.param_bytes() == 408 ? 32 : 24;
    size_t const semaphores = 336 + record;
    return {semaphores, semaphores + 8, semaphores + 16};
}

// The parameter block with its unused bytes (struct padding, whatever the host
// object held there) cleared: after swizzle_log2, after k_slice_size, and the
// four unused bytes of the ReLU operator's record.
inline std::vector<unsigned char> parameter_bytes(simcuda::Launch const& launch, Instance const& i)
{
    std::vector<unsigned char> bytes = launch.parameter_block;
    auto clear = [&](size_t at) {
        for (size_t b = at; b < at + 4 && b < bytes.size(); ++b)
        {
            bytes[b] = 0;
        }
    };
    clear(28);
    clear(tail_offsets(i).k_slice + 4);
    if (i.epilogue == Epilogue::BiasReLU)
    {
        clear(336 + 12);
    }
    return bytes;
}

// The instance a mangled kernel name belongs to, in the form of Instance::label().
inline std::string describe_kernel(std::string const& mangled)
{
    auto has = [&](char const* part) { return mangled.find(part) != std::string::npos; };
    auto number_before = [&](char const* part) {
        size_t const at = mangled.find(part);
        if (at == std::string::npos || at < 2)
        {
            return std::string("?");
        }
        size_t begin = mangled.rfind("Li", at);
        return begin == std::string::npos ? std::string("?") : mangled.substr(begin + 2, at - begin - 2);
    };
    auto ends_with = [&](std::string const& tail) {
        return mangled.size() >= tail.size() && mangled.compare(mangled.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::string const arch = ends_with("4Sm75ELb1EEEEEvNT_6ParamsE") ? "sm75_"
        : ends_with("4Sm70ELb1EEEEEvNT_6ParamsE")                  ? "sm70_"
        : ends_with("4Sm80ELb1EEEEEvNT_6ParamsE")                  ? ""
                                                                   : "?";
    if (arch == "?")
    {
        return "not an Sm80, Sm75 or Sm70 kernel";
    }
    bool const two_stage = !arch.empty();
    std::string epilogue = "?";
    if (has("LinearCombinationRelu"))
        epilogue = "EpilogueOpBiasReLU";
    else if (has("4SiLu"))
        epilogue = "EpilogueOpBiasSilu";
    else if (has("GELU_taylor_fixed"))
        epilogue = "EpilogueOpBiasMcGelu";
    else if (has("9ScaleType4KindE0E"))
        epilogue = "EpilogueOpNoBias";
    else if (has("9ScaleType4KindE1E"))
        epilogue = "EpilogueOpBias";
    size_t const shape = mangled.find("9GemmShapeILi");
    std::string const tile = shape == std::string::npos
        ? "?"
        : mangled.substr(shape + 13, mangled.find('E', shape + 13) - shape - 13);
    // The multistage depth is the main loop's argument before its converter; the
    // Turing and Volta main loop has two stages.
    std::string const stages = two_stage ? (has("14DqMmaPipelined") ? "2" : "?")
                                         : number_before("ENS_45FastInterleavedAndBiasedNumericArrayConverter");
    return arch + (has("15integer_subbyteILi4ELb0EE") ? "int4_" : "int8_") + epilogue + "_" + tile
        + "x128x64_stages" + stages;
}

// A CUDA status report: the fixed prefix, then the source ending in `tail`
// (file and line).
inline void expect_cuda_report(std::string const& text, char const* tail)
{
    std::string const prefix = "[MC][ERROR] CUDA runtime error: <unknown> ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    ASSERT_GE(text.size(), std::strlen(tail)) << text;
    EXPECT_EQ(text.substr(text.size() - std::strlen(tail)), tail) << text;
}

// Launches every instance of the table once (m 200, n 384, k 128) on a device
// of `sm_version`: each reaches a kernel of its own, named after its instance,
// with the grid, 128 threads, its shared storage and its parameter block, and
// the shared-memory limit raised right before for storage above 48 KiB only.
// Without `image_check` the device runs kernels of any image (as if this build
// had code for it).
inline void expect_each_launches_its_own_kernel(
    std::vector<Instance> const& instances, int sm_version, bool image_check = true)
{
    std::set<void const*> kernels;
    for (Instance const& inst : instances)
    {
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        simcuda::set_device_count(1, sm_version);
        simcuda::set_image_check(image_check);
        Call call(inst);
        call.m = 200;
        call.n = 384;
        call.k = 128;
        call.bias = inst.epilogue == Epilogue::NoBias ? nullptr : call.bias;
        ASSERT_NO_THROW(call());

        auto const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 1u);
        simcuda::Launch const& launch = launches[0];
        ASSERT_EQ(launch.status, cudaSuccess);
        kernels.insert(launch.function);
        // The demangler does not take every one of these names: read the mangled one.
        EXPECT_EQ(describe_kernel(launch.name), inst.label()) << launch.name;
        EXPECT_EQ(launch.name.rfind("_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntBI", 0), 0u);

        EXPECT_EQ(launch.grid.x, (200u + inst.tile_m - 1) / inst.tile_m);
        EXPECT_EQ(launch.grid.y, 3u);
        EXPECT_EQ(launch.grid.z, 1u);
        EXPECT_EQ(launch.block.x, 128u);
        EXPECT_EQ(launch.block.y, 1u);
        EXPECT_EQ(launch.block.z, 1u);
        EXPECT_EQ(launch.shared_memory, size_t(inst.shared_bytes()));
        EXPECT_EQ(launch.stream, kStream);
        ASSERT_EQ(launch.parameters.size(), 1u);
        EXPECT_EQ(launch.parameters[0].size, size_t(inst.param_bytes()));
        EXPECT_EQ(launch.parameter_block.size(), size_t(inst.param_bytes()));

        auto const attributes = simcuda::func_attribute_calls();
        ASSERT_EQ(attributes.size(), inst.shared_bytes() > 48 * 1024 ? 1u : 0u);
        if (!attributes.empty())
        {
            EXPECT_EQ(attributes[0].function, launch.function);
            EXPECT_EQ(attributes[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
            EXPECT_EQ(attributes[0].value, inst.shared_bytes());
        }
        EXPECT_TRUE(simcuda::memsets().empty());
    }
    EXPECT_EQ(kernels.size(), instances.size());
}

// Occupancy mode of every two-stage instance of the table on a device set up by
// `device`: one query, the limit raised first to exactly the storage for
// storage above 48 KiB (on the kernel whose mangled name holds `arch_part`), no
// launch or memset, and the device's answer for 128 threads, the storage and
// flags 0, found again through the kernel of a launch. Returns the labels of
// the instances that raised the limit.
inline std::set<std::string> expect_occupancy_of_each(
    std::vector<Instance> const& instances, std::function<void()> const& device, char const* arch_part)
{
    std::set<std::string> raised;
    for (Instance const& inst : instances)
    {
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        device();
        int occupancy = -7;
        Call const probe = occupancy_probe(inst, &occupancy);
        EXPECT_EQ(failure_of(probe), "");

        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::memsets().empty());
        EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 1);
        auto const attributes = simcuda::func_attribute_calls();
        bool const raises = inst.shared_bytes() > 48 * 1024;
        EXPECT_EQ(attributes.size(), raises ? 1u : 0u);
        if (raises && !attributes.empty())
        {
            raised.insert(inst.label());
            EXPECT_EQ(attributes[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
            EXPECT_EQ(attributes[0].value, inst.shared_bytes());
            EXPECT_NE(attributes[0].name.find(arch_part), std::string::npos) << attributes[0].name;
        }

        Call const launch(inst);
        EXPECT_EQ(failure_of(launch), "");
        auto const launches = simcuda::launches();
        if (launches.size() != 1)
        {
            ADD_FAILURE() << "no launch to find the kernel by";
            continue;
        }
        int expected = -1;
        EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                      &expected, launches[0].function, 128, inst.shared_bytes(), cudaOccupancyDefault),
            cudaSuccess);
        EXPECT_EQ(occupancy, expected);
        EXPECT_GT(occupancy, 0);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    return raised;
}

// Occupancy mode of `inst` with each count of registers per thread, on a fresh
// device set up by `device`: the device's answer for the kernel of a launch,
// 128 threads and the instance's storage.
inline void expect_occupancy_follows_registers(
    Instance const& inst, std::vector<int> const& registers, std::function<void()> const& device)
{
    for (int count : registers)
    {
        SCOPED_TRACE(inst.label() + ", " + std::to_string(count) + " registers");
        simcuda::reset();
        device();
        simcuda::set_default_registers(count);
        Call call(inst);
        ASSERT_NO_THROW(call());
        void const* kernel = single_launch().function;

        int occupancy = -1;
        call.occupancy = &occupancy;
        ASSERT_NO_THROW(call());
        int expected = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                      &expected, kernel, 128, inst.shared_bytes(), cudaOccupancyDefault),
            cudaSuccess);
        EXPECT_EQ(occupancy, expected);
    }
}

// Occupancy mode on a device of `sm_version` that gives at most `optin` bytes
// of shared memory per block: `beyond` (storage above it) answers 0 without a
// query and leaves no error behind; `within` answers more than 0.
inline void expect_zero_occupancy_beyond_the_optin(
    int sm_version, int optin, Instance const& beyond, Instance const& within)
{
    ASSERT_GT(beyond.shared_bytes(), optin);
    ASSERT_LE(within.shared_bytes(), optin);
    simcuda::SimulatedDevice small = simcuda::architecture(sm_version);
    small.shared_memory_per_block_optin = optin;
    simcuda::configure_device(0, small);

    Call call(beyond);
    int occupancy = -7;
    call.occupancy = &occupancy;
    ASSERT_NO_THROW(call());
    EXPECT_EQ(occupancy, 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the refused attribute call left an error";
    EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 0);

    Call smaller(within);
    smaller.occupancy = &occupancy;
    ASSERT_NO_THROW(smaller());
    EXPECT_GT(occupancy, 0);
}

// A failing runtime call of occupancy mode: its arrangement and the tail (file
// and line) of the CUDA status report.
struct OccupancyFailureCase
{
    char const* name;
    Instance const* inst;
    std::function<void()> arrange;
    char const* tail;
};

// Each row on a fresh device set up by `device`: the report, and no occupancy
// written.
inline void expect_occupancy_failures(
    std::vector<OccupancyFailureCase> const& cases, std::function<void()> const& device)
{
    for (OccupancyFailureCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        device();
        c.arrange();
        Call call(*c.inst);
        int occupancy = -7;
        call.occupancy = &occupancy;
        expect_cuda_report(failure_of(call), c.tail);
        EXPECT_EQ(occupancy, -7) << "no occupancy is written on failure";
    }
}

// Runs f on a new thread whose logger reads MC_LOG_LEVEL = level (unset for
// nullptr); returns what it printed on stdout and stderr.
struct Printed
{
    std::string out;
    std::string err;
    std::string failure;
};

// Removes the line a logger prints about its level when it is built.
inline std::string drop_logger_setup(std::string text)
{
    std::string const setup = "[MC][INFO] Set logger level by ";
    size_t const at = text.find(setup);
    if (at != std::string::npos)
    {
        text.erase(at, text.find('\n', at) + 1 - at);
    }
    return text;
}

inline Printed run_logged(char const* level, std::function<void()> const& f)
{
    if (level)
    {
        setenv("MC_LOG_LEVEL", level, 1);
    }
    else
    {
        unsetenv("MC_LOG_LEVEL");
    }
    Printed printed;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread([&] { printed.failure = failure_of(f); }).join();
    printed.out = drop_logger_setup(::testing::internal::GetCapturedStdout());
    printed.err = drop_logger_setup(::testing::internal::GetCapturedStderr());
    unsetenv("MC_LOG_LEVEL");
    return printed;
}

// One row of a table of launcher checks: the call's arrangement and what it
// gives. An empty text means the call returns; it has launched when the grid
// is not 0 (x), and cleared `memset_bytes` of semaphores (0: no memset). A
// k_slice of 0 is not checked. At the default level the call prints the
// split-K fallback's warning when `warns`, else nothing.
struct CheckCase
{
    char const* name;
    int bits, tile_m;
    std::function<void(Call&)> arrange;
    std::string text;
    unsigned grid_x = 0, grid_y = 0, grid_z = 0;
    size_t memset_bytes = 0;
    int k_slice = 0;
    bool warns = false;
};

// Runs one row on the instance given; the launch, if any, for further checks.
inline std::vector<simcuda::Launch> expect_check_case(CheckCase const& c, Instance const& inst, Call& call)
{
    c.arrange(call);
    Printed const printed = run_logged(nullptr, call);
    EXPECT_EQ(printed.failure, c.text);
    EXPECT_EQ(printed.out, c.warns ? kSplitKWarning : "");
    EXPECT_EQ(printed.err, "");
    auto const launches = simcuda::launches();
    auto const memsets = simcuda::memsets();
    bool const launched = c.text.empty() && c.grid_x != 0;
    EXPECT_EQ(launches.size(), launched ? 1u : 0u);
    EXPECT_EQ(memsets.size(), c.memset_bytes ? 1u : 0u);
    if (c.memset_bytes && memsets.size() == 1)
    {
        EXPECT_EQ(memsets[0].pointer, call.workspace);
        EXPECT_EQ(memsets[0].bytes, c.memset_bytes);
        EXPECT_EQ(memsets[0].stream, kStream);
    }
    if (launched && launches.size() == 1)
    {
        simcuda::Launch const& p = launches[0];
        EXPECT_EQ(p.grid.x, c.grid_x);
        EXPECT_EQ(p.grid.y, c.grid_y);
        EXPECT_EQ(p.grid.z, c.grid_z);
        EXPECT_EQ(p.shared_memory, size_t(inst.shared_bytes()));
        TailOffsets const tail = tail_offsets(inst);
        EXPECT_EQ(read_at<uintptr_t>(p, tail.semaphores), uintptr_t(call.workspace));
        if (c.k_slice)
        {
            EXPECT_EQ(read_at<int32_t>(p, tail.k_slice), c.k_slice);
        }
    }
    return launched ? launches : std::vector<simcuda::Launch>{};
}

// The rows every two-stage architecture shares, for each weight width and tile
// of its no-bias instances (m 100, n 4096, k 4096 unless a row says
// otherwise): split-K workspace of 4 bytes per output tile and the fallback to
// one slice below it, a null workspace, the grid limit before the alignment of
// n, the alignment of n, of the bias stride and of the half operands, a factor
// below 1, a negative k, and an empty problem (checks only, no memset, no
// launch).
inline std::vector<CheckCase> two_stage_check_cases()
{
    std::vector<CheckCase> cases;
    for (int bits : {8, 4})
    {
        for (int tile_m : {32, 64, 128})
        {
            unsigned const tiles_m = (100 + tile_m - 1) / tile_m;
            size_t const need = 4 * tiles_m * 32;
            std::vector<CheckCase> const rows = {
                {"workspace for every output tile", bits, tile_m,
                    [=](Call& c) { c.split = 2, c.workspace_bytes = need; }, "", tiles_m, 32, 2, need, 2048},
                {"one byte short of it", bits, tile_m, [=](Call& c) { c.split = 2, c.workspace_bytes = need - 1; },
                    "", tiles_m, 32, 1, 0, 4096, true},
                {"null workspace, factor 1", bits, tile_m, [](Call& c) { c.workspace = nullptr; }, "", tiles_m, 32,
                    1, 0, 4096},
                {"null workspace, factor 2", bits, tile_m,
                    [](Call& c) { c.workspace = nullptr, c.split = 2, c.workspace_bytes = 1 << 20; },
                    kInitFailureText + "Error Workspace Null"},
                {"65535 column tiles", bits, tile_m, [](Call& c) { c.n = 65535 * 128; }, "", tiles_m, 65535, 1, 0},
                {"65535 x 128 + 1 columns", bits, tile_m, [](Call& c) { c.n = 65535 * 128 + 1; },
                    kInvalidProblemText},
                {"any number of row tiles", bits, tile_m, [=](Call& c) { c.m = 65536 * tile_m + 1; }, "", 65537, 32,
                    1, 0},
                {"n 4100", bits, tile_m, [](Call& c) { c.n = 4100; }, kMisalignedText},
                {"bias stride 4, no-bias tag", bits, tile_m, [](Call& c) { c.bias_stride = 4; }, kMisalignedText},
                {"bias stride 0, null bias", bits, tile_m, [](Call& c) { c.bias = nullptr; }, "", tiles_m, 32, 1, 0},
                {"A on 8 bytes", bits, tile_m, [](Call& c) { c.A += 4; }, kMisalignedText},
                {"scales on 8 bytes", bits, tile_m, [](Call& c) { c.scales += 4; }, kMisalignedText},
                {"bias on 8 bytes", bits, tile_m, [](Call& c) { c.bias += 4; }, kMisalignedText},
                {"output on 8 bytes", bits, tile_m, [](Call& c) { c.C += 4; }, kMisalignedText},
                {"factor 0", bits, tile_m, [](Call& c) { c.split = 0; }, kInvalidProblemText},
                {"factor -1", bits, tile_m, [](Call& c) { c.split = -1; }, kInvalidProblemText},
                {"k -64", bits, tile_m, [](Call& c) { c.k = -64; }, kInvalidProblemText},
                {"m 0", bits, tile_m, [](Call& c) { c.m = 0, c.split = 2, c.workspace_bytes = 1 << 20; }, "", 0, 0,
                    0, 0},
                {"n 0", bits, tile_m, [](Call& c) { c.n = 0, c.split = 2, c.workspace_bytes = 1 << 20; }, "", 0, 0,
                    0, 0},
                {"m 0, output on 8 bytes", bits, tile_m, [](Call& c) { c.m = 0, c.C += 4; }, kMisalignedText},
            };
            cases.insert(cases.end(), rows.begin(), rows.end());
        }
    }
    return cases;
}

// Runs each row on the no-bias instance of its width and tile of architecture
// `arch` (75 or 70), on a fresh device set up by `device`; `each_launch` sees
// the launch of each row that launches, with its call.
inline void expect_check_cases(std::vector<CheckCase> const& cases, int arch, std::function<void()> const& device,
    std::function<void(simcuda::Launch const&, Call const&)> const& each_launch = nullptr)
{
    for (CheckCase const& c : cases)
    {
        Instance const& inst = find_two_stage_instance(arch, c.bits, Epilogue::NoBias, c.tile_m);
        SCOPED_TRACE(std::string(c.name) + " on " + inst.label());
        simcuda::reset();
        device();
        Call call(inst);
        for (simcuda::Launch const& p : expect_check_case(c, inst, call))
        {
            if (each_launch)
            {
                each_launch(p, call);
            }
        }
    }
}

// Each bias-carrying instance of the table, given a null bias on a fresh device
// set up by `device`, launches with a null source in the parameter block, which
// the kernel masks off.
inline void expect_null_bias_launches_without_source(
    std::vector<Instance> const& instances, std::function<void()> const& device)
{
    for (Instance const& inst : instances)
    {
        if (inst.epilogue == Epilogue::NoBias)
        {
            continue;
        }
        SCOPED_TRACE(inst.label());
        simcuda::reset();
        device();
        Call call(inst);
        call.bias = nullptr;
        EXPECT_EQ(failure_of(call), "");
        auto const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(read_at<uintptr_t>(launches[0], 240), 0u) << "the kernel sees the null source and masks it";
    }
}

// One runtime failure of the adapter or the launch: its arrangement, the text,
// whether a launch was recorded and how many memsets.
struct RuntimeFailureCase
{
    char const* name;
    Instance const* inst;
    std::function<void(Call&)> arrange;
    std::string text;
    bool launched;
    size_t memsets;
};

inline void expect_runtime_failure(RuntimeFailureCase const& c)
{
    Call call(*c.inst);
    c.arrange(call);
    EXPECT_EQ(failure_of(call), c.text);
    EXPECT_EQ(simcuda::launches().size(), c.launched ? 1u : 0u);
    EXPECT_EQ(simcuda::memsets().size(), c.memsets);
}

// The runtime failures of every instance of a table: the semaphore clearing of
// a split refused, the launch refused, and a sticky error of earlier work,
// which fails the first runtime call (the raise of the limit for storage above
// 48 KiB, else the launch).
inline std::vector<RuntimeFailureCase> runtime_failure_cases_of_each(std::vector<Instance> const& instances)
{
    std::vector<RuntimeFailureCase> cases;
    for (Instance const& inst : instances)
    {
        cases.push_back({"semaphore clearing refused", &inst,
            [](Call& c) {
                c.split = 2;
                c.workspace_bytes = 1 << 20;
                simcuda::fail("cudaMemsetAsync", cudaErrorInvalidValue);
            },
            kInitFailureText + "Error Internal", false, 1});
        cases.push_back({"launch refused", &inst,
            [](Call&) { simcuda::fail("cudaLaunchKernel", cudaErrorLaunchOutOfResources); }, kRunFailureText, true,
            0});
        cases.push_back({"sticky error of earlier work", &inst,
            [](Call&) { simcuda::set_sticky_error(cudaErrorIllegalAddress); },
            inst.shared_bytes() > 48 * 1024 ? kInitFailureText + "Error Internal" : kRunFailureText, false, 0});
    }
    return cases;
}

// Each row on a fresh device set up by `device`.
inline void expect_runtime_failures(std::vector<RuntimeFailureCase> const& cases, std::function<void()> const& device)
{
    for (RuntimeFailureCase const& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " on " + c.inst->label());
        simcuda::reset();
        device();
        expect_runtime_failure(c);
    }
}

// The split-K fallback of `inst` (m 100, n 4096, k 4096, factor 2) on a device
// set up by `device`: one byte short of the workspace its output tiles need,
// one slice and the warning on stdout at the default level; with the
// workspace, the split and nothing printed; at ERROR, no warning.
inline void expect_split_k_fallback(Instance const& inst, std::function<void()> const& device)
{
    unsigned const tiles_m = (100 + inst.tile_m - 1) / inst.tile_m;
    Call call(inst);
    call.split = 2;
    call.workspace_bytes = 4 * tiles_m * 32 - 1;
    simcuda::reset();
    device();
    Printed const printed = run_logged(nullptr, call);
    EXPECT_EQ(printed.failure, "");
    EXPECT_EQ(printed.out, kSplitKWarning);
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(simcuda::memsets().empty());
    simcuda::Launch const p = single_launch();
    EXPECT_EQ(p.grid.x, tiles_m);
    EXPECT_EQ(p.grid.y, 32u);
    EXPECT_EQ(p.grid.z, 1u);
    EXPECT_EQ(read_at<int32_t>(p, tail_offsets(inst).k_slice), 4096);

    simcuda::reset();
    device();
    call.workspace_bytes += 1;
    EXPECT_EQ(run_logged(nullptr, call).out, "");
    EXPECT_EQ(single_launch().grid.z, 2u);

    for (size_t bytes : {call.workspace_bytes - 1, size_t(0)})
    {
        SCOPED_TRACE(std::to_string(bytes) + " bytes at ERROR");
        simcuda::reset();
        device();
        call.workspace_bytes = bytes;
        Printed const quiet = run_logged("ERROR", call);
        EXPECT_EQ(quiet.failure, "");
        EXPECT_EQ(quiet.out + quiet.err, "");
        EXPECT_EQ(single_launch().grid.z, 1u);
    }
}

// At DEBUG a launch of `inst`, its occupancy query and a call of it refused
// for k 100 (with `refusal`) each print `line` first; at INFO nothing is
// printed.
inline void expect_debug_trace(Instance const& inst, std::string const& line, std::string const& refusal)
{
    Call launch(inst);
    Printed const launched = run_logged("DEBUG", launch);
    EXPECT_EQ(launched.failure, "");
    EXPECT_EQ(launched.out, line);

    int occupancy = 0;
    Call probe(inst);
    probe.occupancy = &occupancy;
    EXPECT_EQ(run_logged("DEBUG", probe).out, line);
    Call refused(inst);
    refused.k = 100;
    Printed const failed = run_logged("DEBUG", refused);
    EXPECT_EQ(failed.failure, refusal);
    EXPECT_EQ(failed.out, line);

    Printed const info = run_logged("INFO", launch);
    EXPECT_EQ(info.out + info.err, "");
}

} // namespace mixed_gemm_test
