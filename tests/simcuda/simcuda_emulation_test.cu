// Kernel emulation on the simulated device: finding a kernel's emulation by the
// mangled prefix of its template, what the emulation sees, the faults, and the
// poisoned fresh memory of emulation mode.

#include "simcuda.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

namespace simtest {

enum class Mode
{
    Add = 1,
    Scale = 2
};

template <typename T, int N>
struct Inner
{
};

// One operation of apply_kernel: out[i] = in[i] + offset for i < n.
template <typename A, typename B, Mode M>
struct AddOp
{
    struct Params
    {
        const float* in;
        float* out;
        int n;
        float offset;
    };
};

// Its template arguments repeat (Inner<int, 3> twice) and hold an enumerator,
// so that the mangled name of apply_kernel<Op> refers back into itself.
using Op = AddOp<Inner<int, 3>, Inner<int, 3>, Mode::Scale>;

template <typename Operation>
__global__ void apply_kernel(typename Operation::Params params)
{
    int const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < params.n)
    {
        params.out[i] = params.in[i] + params.offset;
    }
}

template __global__ void apply_kernel<Op>(Op::Params);

} // namespace simtest

namespace other {

// A type from another namespace than the kernel's.
template <typename T>
struct Wrapped
{
    using Params = typename simtest::Op::Params;
};

} // namespace other

template __global__ void simtest::apply_kernel<other::Wrapped<simtest::Op>>(simtest::Op::Params);

namespace {

using Op = simtest::Op;
using WrappedOp = other::Wrapped<simtest::Op>;

const void* const kApply = reinterpret_cast<const void*>(&simtest::apply_kernel<Op>);
const void* const kApplyWrapped = reinterpret_cast<const void*>(&simtest::apply_kernel<WrappedOp>);

// The emulation of apply_kernel<Op>, registered once; `what` says how it
// misbehaves, for the fault tests.
enum class Behaviour
{
    Correct,
    ReadPastTheEnd,
};
Behaviour g_behaviour = Behaviour::Correct;
std::vector<simcuda::KernelRun> g_runs;

void emulate_apply(simcuda::KernelRun const& run)
{
    g_runs.push_back(run);
    auto const p = run.argument<Op::Params>(0);
    simcuda::DeviceSpan<const float> in(run, p.in, "in");
    simcuda::DeviceSpan<float> out(run, p.out, "out");
    int const threads = int(run.grid.x * run.block.x);
    int const last = g_behaviour == Behaviour::ReadPastTheEnd ? p.n + 1 : p.n;
    for (int i = 0; i < threads && i < last; ++i)
    {
        out.store(i, in.load(i) + p.offset);
    }
}

bool const g_registered = [] {
    simcuda::add_emulation(simcuda::template_prefix("simtest::apply_kernel", typeid(Op).name()), emulate_apply);
    return true;
}();

// Emulation mode for one test.
struct Emulating : simcuda::ScopedReset
{
    Emulating()
    {
        simcuda::set_emulation(true);
        g_behaviour = Behaviour::Correct;
        g_runs.clear();
    }
    ~Emulating()
    {
        simcuda::set_emulation(false);
    }
};

struct Buffers
{
    float* in = nullptr;
    float* out = nullptr;
    int n;

    explicit Buffers(int count)
        : n(count)
    {
        std::vector<float> values(n);
        for (int i = 0; i < n; ++i)
        {
            values[i] = float(i);
        }
        EXPECT_EQ(cudaMalloc(&in, n * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cudaMalloc(&out, n * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(in, values.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(cudaMemset(out, 0, n * sizeof(float)), cudaSuccess);
    }

    std::vector<float> output() const
    {
        std::vector<float> values(n);
        EXPECT_EQ(cudaMemcpy(values.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }
};

TEST(SimcudaEmulation, TemplatePrefixIsTheStartOfTheKernelsMangledName)
{
    for (auto const& [kernel, type] : {std::pair<const void*, const char*>{kApply, typeid(Op).name()},
             std::pair<const void*, const char*>{kApplyWrapped, typeid(WrappedOp).name()}})
    {
        std::string const name = simcuda::kernel_name(kernel);
        std::string const prefix = simcuda::template_prefix("simtest::apply_kernel", type);
        ASSERT_FALSE(prefix.empty()) << type;
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name << "\n" << prefix;
        // The template arguments end there: the function's parameters follow.
        EXPECT_EQ(name.substr(prefix.size()), "EvNT_6ParamsE");
    }
    EXPECT_EQ(simcuda::template_prefix("simtest::apply_kernel", "i"), "");
}

TEST(SimcudaEmulation, AcceptedLaunchRunsTheEmulationOnDeviceMemory)
{
    Emulating sim;
    Buffers b(100);
    simtest::apply_kernel<Op><<<2, 64, 16>>>(Op::Params{b.in, b.out, b.n, 0.5f});
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> const out = b.output();
    for (int i = 0; i < b.n; ++i)
    {
        ASSERT_EQ(out[i], float(i) + 0.5f) << i;
    }
    ASSERT_EQ(g_runs.size(), 1u);
    simcuda::KernelRun const& run = g_runs[0];
    EXPECT_EQ(run.function, kApply);
    EXPECT_EQ(run.grid.x, 2u);
    EXPECT_EQ(run.block.x, 64u);
    EXPECT_EQ(run.shared_memory, 16u);
    EXPECT_EQ(run.device_sm, 80);
    EXPECT_GT(run.image_sm, 0);
    EXPECT_LE(run.image_sm, 80);
    EXPECT_GT(run.code_bytes, 0u);
    EXPECT_TRUE(simcuda::emulation_faults().empty());

    // A launch the runtime refuses runs nothing.
    simtest::apply_kernel<Op><<<0, 64>>>(Op::Params{b.in, b.out, b.n, 1.0f});
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(g_runs.size(), 1u);

    // Out of emulation mode nothing runs.
    simcuda::set_emulation(false);
    simtest::apply_kernel<Op><<<2, 64>>>(Op::Params{b.in, b.out, b.n, 1.0f});
    EXPECT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(b.output()[3], 3.5f);
}

TEST(SimcudaEmulation, AccessOutsideTheAllocationIsAStickyFault)
{
    Emulating sim;
    Buffers b(100);
    g_behaviour = Behaviour::ReadPastTheEnd;
    simtest::apply_kernel<Op><<<2, 64>>>(Op::Params{b.in, b.out, b.n, 0.5f});
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    std::vector<std::string> const faults = simcuda::emulation_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("simtest::apply_kernel"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("reads in at byte offset 400, outside its allocation (400 bytes from its address)"),
        std::string::npos)
        << faults[0];

    // A null operand.
    simcuda::reset();
    g_behaviour = Behaviour::Correct;
    Buffers c(10);
    simtest::apply_kernel<Op><<<1, 32>>>(Op::Params{c.in, nullptr, c.n, 0.5f});
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    ASSERT_EQ(simcuda::emulation_faults().size(), 1u);
    EXPECT_NE(simcuda::emulation_faults()[0].find("writes out at byte offset 0, outside its allocation (a null address)"),
        std::string::npos);
}

TEST(SimcudaEmulation, KernelWithoutEmulationFailsNamingIt)
{
    Emulating sim;
    Buffers b(10);
    simtest::apply_kernel<WrappedOp><<<1, 32>>>(Op::Params{b.in, b.out, b.n, 0.5f});
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    ASSERT_EQ(simcuda::emulation_faults().size(), 1u);
    EXPECT_EQ(simcuda::emulation_faults()[0],
        "simcuda: emulated kernel void simtest::apply_kernel<other::Wrapped<simtest::AddOp<simtest::Inner<int, 3>, "
        "simtest::Inner<int, 3>, (simtest::Mode)2> > >(other::Wrapped<simtest::AddOp<simtest::Inner<int, 3>, "
        "simtest::Inner<int, 3>, (simtest::Mode)2> >::Params): no emulation of this kernel");
    // The context stays corrupted.
    std::vector<float> out(b.n, -1.0f);
    EXPECT_EQ(cudaMemcpy(out.data(), b.out, b.n * sizeof(float), cudaMemcpyDeviceToHost), cudaErrorLaunchFailure);
}

TEST(SimcudaEmulation, MemsetOutsideEveryAllocationIsRefused)
{
    Emulating sim;
    Buffers b(10);
    EXPECT_EQ(cudaMemsetAsync(b.out, 0, 10 * sizeof(float), nullptr), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(b.out, 0, 11 * sizeof(float), nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(0x10), 0, 4, nullptr), cudaErrorInvalidValue);
}

// In emulation mode every byte of fresh memory is kFreshMemoryByte, also where
// a freed allocation of the same size left zeros.
TEST(SimcudaEmulation, FreshMemoryHoldsThePoisonPattern)
{
    Emulating sim;
    size_t const bytes = 1000;
    for (int allocation = 0; allocation < 2; ++allocation)
    {
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
        std::vector<unsigned char> fresh(bytes);
        ASSERT_EQ(cudaMemcpy(fresh.data(), p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(fresh, std::vector<unsigned char>(bytes, simcuda::kFreshMemoryByte)) << "allocation " << allocation;
        EXPECT_EQ(cudaMemset(p, 0, bytes), cudaSuccess);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
}

TEST(SimcudaEmulation, DeviceArchitectureFromTheEnvironment)
{
    setenv("SIMCUDA_DEVICE", "75", 1);
    simcuda::reset();
    EXPECT_EQ(simcuda::device(0).sm_version(), 75);
    unsetenv("SIMCUDA_DEVICE");
    simcuda::reset();
    EXPECT_EQ(simcuda::device(0).sm_version(), 80);
}

} // namespace
