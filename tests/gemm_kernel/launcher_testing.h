#pragma once

// Helpers of the launcher and dispatch tests on the simulated device: a call of
// one launcher instance with fake device addresses, the failure text of a call,
// reads from a recorded parameter block, the instance a kernel name belongs to,
// and a call on a fresh thread with a given log level, capturing its output.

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

// One row of a table of launcher checks: the call's arrangement and what it
// gives. An empty text means the call returns; it has launched when the grid
// is not 0 (x), and cleared `memset_bytes` of semaphores (0: no memset). A
// k_slice of 0 is not checked.
struct CheckCase
{
    char const* name;
    int bits, tile_m;
    std::function<void(Call&)> arrange;
    std::string text;
    unsigned grid_x = 0, grid_y = 0, grid_z = 0;
    size_t memset_bytes = 0;
    int k_slice = 0;
};

// Runs one row on the instance given; the launch, if any, for further checks.
inline std::vector<simcuda::Launch> expect_check_case(CheckCase const& c, Instance const& inst, Call& call)
{
    c.arrange(call);
    EXPECT_EQ(failure_of(call), c.text);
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

// A bias-carrying instance given a null bias launches with a null source in the
// parameter block, which the kernel masks off.
inline void expect_null_bias_launches_without_source(Instance const& inst)
{
    Call call(inst);
    call.bias = nullptr;
    EXPECT_EQ(failure_of(call), "");
    auto const launches = simcuda::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(read_at<uintptr_t>(launches[0], 240), 0u) << "the kernel sees the null source and masks it";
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

} // namespace mixed_gemm_test
