// The GEMM emulations refuse what no correct kernel serves: launches built
// from the library's own, with a K range or an operand the kernel cannot serve,
// fault; and every GEMM the library's launchers admit runs without a fault.

#include "emulation/gemm_emulation_instances.h"
#include "gemm_kernel/mixed_gemm_gpu_testing.h"
#include "residual_gemm/residual_gemm_leaves.h"

#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adapter.h"
#include "simcuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace {

using cutlass::half_t;
using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::uint4b_t;
using marrow_test::DeviceBuffer;
using mixed_gemm_test::Epilogue;
using mixed_gemm_test::Problem;
namespace residual = residual_gemm_test;

// The kernels the tests launch: the plain one with a bias row and the residual
// one that adds bias and residual, both of tile 32 x 128 x 64 and two stages.
template <typename Arch, typename W>
using PlainBias = marrow_emulation::PlainKernel<Arch, W, marrowcore::EpilogueOpBias, 32, 2>;
template <typename Arch, typename W>
using ResidualSum = marrow_emulation::ResidualKernel<Arch, W,
    marrowcore::ResidualBlockOutputOp<cutlass::epilogue::thread::Identity, cutlass::plus,
        cutlass::epilogue::thread::Identity>,
    32, 2>;

constexpr int kRows = 40;     // a full and a partial row tile
constexpr int kColumns = 256; // two column tiles
constexpr size_t kWorkspaceBytes = 64;

// Where each operand starts: bytes into an allocation of its own.
struct Offsets
{
    int a = 0, b = 0, scales = 0, bias = 0, residual = 0, d = 0, workspace = 0;
};

// One GEMM of the tables, launched through the library's launcher of its
// family and architecture tag on a simulated device of that tag.
struct Gemm
{
    bool residual;
    int arch; // 80, 75 or 70
    int bits;
    int k;
    int split = 1;  // plain: the split-K factor asked for
    int slice = 0;  // the K slice the adapter makes of it; 0: k
    Offsets at = {};

    std::string label() const
    {
        auto const offset = [](char const* name, int bytes) {
            return bytes == 0 ? std::string() : std::string(" ") + name + "+" + std::to_string(bytes);
        };
        return std::string(residual ? "residual" : "plain") + " sm" + std::to_string(arch) + " int"
            + std::to_string(bits) + " k=" + std::to_string(k) + " split " + std::to_string(split)
            + offset("A", at.a) + offset("B", at.b) + offset("scales", at.scales) + offset("bias", at.bias)
            + offset("residual", at.residual) + offset("D", at.d) + offset("workspace", at.workspace);
    }
};

// The simulated device of an architecture tag. No library image carries a
// Volta body; on a 7.0 device whose images the runtime does not check, a Volta
// kernel's emulation runs as its body would.
void use_device(int arch)
{
    simcuda::set_device_count(1, arch);
    simcuda::set_image_check(arch != 70);
}

// Host values copied to the device `offset` bytes into an allocation of their own.
template <typename T>
struct Placed
{
    DeviceBuffer<uint8_t> memory;
    T* ptr;
    size_t count;

    Placed(std::vector<T> const& values, int offset)
        : memory(values.size() * sizeof(T) + offset)
        , ptr(reinterpret_cast<T*>(memory.ptr + offset))
        , count(values.size())
    {
        EXPECT_EQ(cudaMemcpy(ptr, values.data(), count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }

    std::vector<T> download() const
    {
        std::vector<T> values(count);
        EXPECT_EQ(cudaMemcpy(values.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }
};

// A GEMM's operands on the device; D holds NaN, the workspace zeros.
struct Operands
{
    Placed<half_t> A;
    Placed<uint8_t> B;
    Placed<half_t> scales, bias, residual, D;
    Placed<int> workspace;

    Operands(Problem const& p, std::vector<half_t> const& residual_values, Offsets const& at)
        : A(p.A, at.a)
        , B(p.weights, at.b)
        , scales(p.scales, at.scales)
        , bias(p.bias, at.bias)
        , residual(residual_values, at.residual)
        , D(std::vector<half_t>(size_t(p.m) * p.n, half_t::bitcast(0xFFFF)), at.d)
        , workspace(std::vector<int>(kWorkspaceBytes / sizeof(int), 0), at.workspace)
    {
    }
};

// A GEMM's problem and its operands twice: aligned, and at the GEMM's offsets.
struct GemmRun
{
    Gemm gemm;
    Problem p;
    std::vector<half_t> residual_values;
    Operands aligned;
    Operands at;

    // The 7.5 to 8.9 layout holds whole 64-row tiles only; a GEMM of another k
    // there gets its weights in the 7.0 layout, and must not run.
    explicit GemmRun(Gemm const& g)
        : gemm(g)
        , p(kRows, kColumns, g.k, g.bits, 1, g.k % 64 == 0 ? g.arch : 70, 7u + g.k)
        , residual_values(p.random_halves(size_t(kRows) * kColumns))
        , aligned(p, residual_values, Offsets{})
        , at(p, residual_values, g.at)
    {
    }

    // The GEMM on `o` through the library's launcher; false when it refuses.
    bool launch(Operands const& o) const
    {
        try
        {
            if (gemm.residual)
            {
                auto const& leaves = gemm.arch == 80 ? residual::all_leaves()
                    : gemm.arch == 75                ? residual::turing_leaves()
                                                     : residual::volta_leaves();
                residual::find_leaf(gemm.bits, residual::Activation::Identity, residual::Binary::Plus,
                    residual::Unary::Identity, 32, 2, leaves)
                    .launch(o.A.ptr, o.B.ptr, o.scales.ptr, o.bias.ptr, o.residual.ptr, o.D.ptr, p.m, p.n, p.k,
                        reinterpret_cast<char*>(o.workspace.ptr), kWorkspaceBytes, nullptr);
            }
            else
            {
                mixed_gemm_test::Instance const& inst = gemm.arch == 80
                    ? mixed_gemm_test::find_instance(gemm.bits, Epilogue::Bias, 32, 2)
                    : mixed_gemm_test::find_two_stage_instance(gemm.arch, gemm.bits, Epilogue::Bias, 32);
                marrowcore::CutlassGemmConfig const config{marrowcore::CutlassTileConfig(inst.tile_config()),
                    gemm.split > 1 ? marrowcore::SplitKMode::Serial : marrowcore::SplitKMode::Disabled, gemm.split,
                    inst.stages};
                inst.launch(o.A.ptr, o.B.ptr, o.scales.ptr, o.bias.ptr, o.D.ptr, p.m, p.n, p.k, 0, config,
                    reinterpret_cast<char*>(o.workspace.ptr), kWorkspaceBytes, nullptr, nullptr);
            }
        }
        catch (std::exception const&)
        {
            return false;
        }
        return true;
    }
};

// The faults of the emulated launches so far, one a line.
std::string faults()
{
    std::string text;
    for (std::string const& f : simcuda::emulation_faults())
    {
        text += f + "\n";
    }
    return text;
}

class GemmStrictness : public mixed_gemm_test::MixedGemmGpuTest
{
protected:
    // The output in `o` against the reference: serial split-K over the GEMM's
    // slices (plain), or acc + bias + residual.
    static void expect_output(GemmRun const& r, Operands const& o)
    {
        std::vector<half_t> const out = o.D.download();
        if (!r.gemm.residual)
        {
            int const slice = r.gemm.slice != 0 ? r.gemm.slice : r.p.k;
            expect_split_close(r.p, out, Epilogue::Bias, mixed_gemm_test::slice_bounds(r.p.k, slice), r.gemm.label());
            return;
        }
        int bad = 0;
        for (int i = 0; i < r.p.m && bad < 5; ++i)
        {
            for (int j = 0; j < r.p.n && bad < 5; ++j)
            {
                float const want = residual::residual_block(residual::Activation::Identity, residual::Binary::Plus,
                    residual::Unary::Identity, r.p.product(i, j), float(r.p.bias[j]),
                    float(r.residual_values[size_t(i) * r.p.n + j]));
                float const got = float(out[size_t(i) * r.p.n + j]);
                if (!(std::fabs(got - want) <= marrow_test::gemm_tolerance(want)))
                {
                    ++bad;
                    ADD_FAILURE() << r.gemm.label() << ": D[" << i << "][" << j << "] = " << got << ", expected "
                                  << want;
                }
            }
        }
    }
};

// A launch the library's admission refuses: the last one it made, its
// parameter block and grid edited.
using Relaunch = std::function<void(GemmRun const&)>;

template <typename Kernel>
Relaunch edited(std::function<void(GemmRun const&, typename Kernel::Params&, dim3&)> edit)
{
    return [edit](GemmRun const& r) {
        simcuda::Launch const recorded = simcuda::launches().back();
        auto params = recorded.argument<typename Kernel::Params>(0);
        dim3 grid = recorded.grid;
        edit(r, params, grid);
        void* args[] = {&params};
        cudaLaunchKernel(recorded.function, grid, recorded.block, args, recorded.shared_memory, recorded.stream);
    };
}

// K, split `factor` ways into the grid and K slice that the adapter makes.
template <typename Kernel>
Relaunch with_k(int k, int factor)
{
    return edited<Kernel>([=](GemmRun const&, typename Kernel::Params& p, dim3& grid) {
        typename Kernel::Arguments args;
        args.problem_size = cutlass::gemm::GemmCoord(p.problem_size.m(), p.problem_size.n(), k);
        args.batch_count = factor;
        auto const shape = cutlass::gemm::device::GemmFpAIntBAdapter<Kernel>::get_grid_shape(args);
        p.problem_size = args.problem_size;
        p.grid_tiled_shape = shape.tiled_shape;
        p.k_slice_size = shape.k_slice_size;
        grid.z = unsigned(shape.tiled_shape.k());
    });
}

// K slices of `slice`, whatever the adapter's rounding.
template <typename Kernel>
Relaunch with_k_slice(int slice)
{
    return edited<Kernel>([=](GemmRun const&, typename Kernel::Params& p, dim3& grid) {
        int const slices = (p.problem_size.k() + slice - 1) / slice;
        p.grid_tiled_shape = cutlass::gemm::GemmCoord(p.grid_tiled_shape.m(), p.grid_tiled_shape.n(), slices);
        p.k_slice_size = slice;
        grid.z = unsigned(slices);
    });
}

template <typename Ref, typename T>
void point(Ref& ref, T* address)
{
    ref = Ref(reinterpret_cast<typename Ref::Element*>(address), ref.layout());
}

// Every operand at the GEMM's offsets.
template <typename Kernel>
Relaunch moved()
{
    return edited<Kernel>([](GemmRun const& r, typename Kernel::Params& p, dim3&) {
        Operands const& o = r.at;
        if constexpr (marrow_emulation::IsResidual<Kernel>::value)
        {
            p.a_ptr = o.A.ptr;
            p.b_ptr = reinterpret_cast<typename Kernel::ElementB*>(o.B.ptr);
            p.scale_ptr = o.scales.ptr;
            p.bias_ptr = o.bias.ptr;
            p.c_ptr = o.residual.ptr;
            p.d_ptr = o.D.ptr;
        }
        else
        {
            point(p.a_ref, o.A.ptr);
            point(p.b_ref, o.B.ptr);
            point(p.scale_ref, o.scales.ptr);
            point(p.c_ref, o.bias.ptr);
            point(p.d_ref, o.D.ptr);
            p.split_k_semaphores = o.workspace.ptr;
        }
    });
}

// Row strides in elements; 0 keeps the launcher's.
struct Strides
{
    int a = 0, c = 0, d = 0;
};

template <typename Kernel>
Relaunch restrided(Strides s)
{
    return edited<Kernel>([=](GemmRun const&, typename Kernel::Params& p, dim3&) {
        using OutputParams = typename Kernel::OutputTileIterator::Params;
        if (s.a != 0)
        {
            p.a_iterator_params = typename Kernel::Mainloop::IteratorA::Params(typename Kernel::LayoutA(s.a));
        }
        if (s.c != 0)
        {
            p.c_iterator_params = OutputParams(cutlass::layout::RowMajor(s.c));
        }
        if (s.d != 0)
        {
            p.d_iterator_params = OutputParams(cutlass::layout::RowMajor(s.d));
        }
    });
}

// Each launch the kernel cannot serve faults with a text naming the kernel and
// what is wrong, and leaves the sticky error; the cases without a text are
// what a device serves, and compute the product.
TEST_F(GemmStrictness, LaunchesNoKernelServesFault)
{
    struct Case
    {
        Gemm gemm;
        Relaunch relaunch;
        std::string fault; // empty: served
    };
    std::string const not_whole = "K slice 0 covers K 0 to 96: this kernel reads only whole 64-deep k-tiles that "
                                  "start on a multiple of 64";
    auto const misaligned = [](char const* access) {
        return std::string(access) + " at a misaligned address or row stride";
    };
    Case const cases[] = {
        // K ranges (the launcher's K rule refuses them).
        {{false, 80, 8, 128}, with_k<PlainBias<Sm80, uint8_t>>(96, 1), not_whole},
        {{false, 75, 4, 256}, with_k<PlainBias<Sm75, uint4b_t>>(192, 2), not_whole},
        {{true, 80, 4, 128}, with_k<ResidualSum<Sm80, uint4b_t>>(96, 1), not_whole},
        {{true, 75, 8, 128}, with_k<ResidualSum<Sm75, uint8_t>>(96, 1), not_whole},
        // Addresses (the kernels' admission refuses all but the served ones).
        {{false, 80, 8, 128, 1, 0, {8}}, moved<PlainBias<Sm80, uint8_t>>(), misaligned("16-byte accesses of A")},
        {{false, 80, 4, 128, 1, 0, {0, 8}}, moved<PlainBias<Sm80, uint4b_t>>(), misaligned("16-byte accesses of B")},
        // 32 4-bit weights a 16-byte access: the admission asks 32 bytes, a device 16.
        {{false, 80, 4, 128, 1, 0, {0, 16}}, moved<PlainBias<Sm80, uint4b_t>>(), ""},
        // Volta reads 8 weights an access: 8 bytes of 8-bit, 4 bytes of 4-bit ones.
        {{false, 70, 8, 96, 1, 0, {0, 4}}, moved<PlainBias<Sm70, uint8_t>>(), misaligned("8-byte accesses of B")},
        {{false, 70, 4, 96, 1, 0, {0, 4}}, moved<PlainBias<Sm70, uint4b_t>>(), ""},
        {{false, 70, 4, 96, 1, 0, {0, 2}}, moved<PlainBias<Sm70, uint4b_t>>(), misaligned("4-byte accesses of B")},
        {{true, 70, 4, 96, 1, 0, {0, 4}}, moved<ResidualSum<Sm70, uint4b_t>>(), ""},
        {{false, 75, 8, 128, 1, 0, {0, 0, 8}}, moved<PlainBias<Sm75, uint8_t>>(), misaligned("16-byte accesses of the scales")},
        {{false, 80, 8, 128, 1, 0, {0, 0, 0, 8}}, moved<PlainBias<Sm80, uint8_t>>(),
            misaligned("16-byte accesses of the bias (source C)")},
        {{false, 80, 8, 128, 1, 0, {0, 0, 0, 0, 0, 8}}, moved<PlainBias<Sm80, uint8_t>>(), misaligned("16-byte accesses of D")},
        {{false, 80, 8, 128, 2, 64, {0, 0, 0, 0, 0, 0, 2}}, moved<PlainBias<Sm80, uint8_t>>(),
            misaligned("4-byte accesses of the split-K semaphores")},
        {{true, 80, 8, 128, 1, 0, {0, 0, 0, 8}}, moved<ResidualSum<Sm80, uint8_t>>(), misaligned("16-byte accesses of the bias")},
        {{true, 75, 4, 128, 1, 0, {0, 0, 0, 0, 8}}, moved<ResidualSum<Sm75, uint4b_t>>(),
            misaligned("16-byte accesses of the residual")},
        {{true, 70, 8, 96, 1, 0, {0, 0, 0, 0, 0, 8}}, moved<ResidualSum<Sm70, uint8_t>>(), misaligned("16-byte accesses of D")},
        // Row strides.
        {{false, 80, 8, 128}, restrided<PlainBias<Sm80, uint8_t>>({124}), misaligned("16-byte accesses of A")},
        {{false, 80, 8, 128}, restrided<PlainBias<Sm80, uint8_t>>({0, 4}), misaligned("16-byte accesses of the bias (source C)")},
        {{false, 70, 8, 96}, restrided<PlainBias<Sm70, uint8_t>>({0, 0, kColumns - 4}), misaligned("16-byte accesses of D")},
        {{true, 75, 8, 128}, restrided<ResidualSum<Sm75, uint8_t>>({0, kColumns - 4}),
            misaligned("16-byte accesses of the residual")},
        // A Volta K slice of 52: the second one's first access of each row of A
        // lies 104 bytes into the row.
        {{false, 70, 8, 96, 2, 48}, with_k_slice<PlainBias<Sm70, uint8_t>>(52),
            misaligned("16-byte accesses of A at the start of a K slice")},
    };
    for (Case const& c : cases)
    {
        std::string const what = c.gemm.label() + ", edited: " + (c.fault.empty() ? "served" : c.fault);
        SCOPED_TRACE(what);
        simcuda::ScopedReset sim;
        use_device(c.gemm.arch);
        GemmRun const r(c.gemm);
        ASSERT_TRUE(r.launch(r.aligned));
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << faults();
        c.relaunch(r);
        if (c.fault.empty())
        {
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(faults(), "");
            expect_output(r, r.at);
            continue;
        }
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        simcuda::Launch const launch = simcuda::launches().back();
        std::string const kernel = launch.demangled.empty() ? launch.name : launch.demangled;
        EXPECT_EQ(faults(), "simcuda: emulated kernel " + kernel + ": " + c.fault + "\n");
    }
}

// The Volta main loop serves K ranges of short k-tiles: no K rule, and the
// product over exactly the range.
TEST_F(GemmStrictness, VoltaServesShortKTiles)
{
    Gemm const gemms[] = {
        {false, 70, 8, 96},         // one slice of a k-tile and a half
        {false, 70, 8, 104, 3, 48}, // slices of 48, 48 and 8
        {false, 70, 4, 104, 3, 64}, // slices of 64 and 40
        {true, 70, 8, 72},
        {true, 70, 4, 104},
    };
    for (Gemm const& g : gemms)
    {
        SCOPED_TRACE(g.label());
        simcuda::ScopedReset sim;
        use_device(70);
        GemmRun const r(g);
        ASSERT_TRUE(r.launch(r.at));
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(faults(), "");
        int const slice = g.slice != 0 ? g.slice : g.k;
        EXPECT_EQ(simcuda::launches().back().grid.z, unsigned((g.k + slice - 1) / slice));
        expect_output(r, r.at);
    }
}

// Whatever the launchers admit of K, split factors and operand placements
// (those the kernels cannot serve among them) runs in the emulation without a
// fault and computes the product; which they refuse is not asserted, so that a
// refusal the library loses shows here as the emulation's fault.
TEST_F(GemmStrictness, WhatTheLaunchersAdmitRunsWithoutAFault)
{
    Gemm const gemms[] = {
        {false, 80, 8, 192},
        {false, 80, 8, 96},
        {false, 80, 4, 256, 2, 128},
        {false, 80, 4, 192, 2, 96},
        {false, 80, 8, 192, 1, 0, {8}},
        {false, 80, 8, 192, 1, 0, {0, 0, 0, 8}},
        {false, 80, 4, 192, 1, 0, {0, 16}},
        {false, 75, 8, 128, 2, 64},
        {false, 75, 8, 128, 3, 48},
        {false, 75, 4, 96},
        {false, 75, 8, 4224, 65, 80},
        {false, 75, 8, 128, 1, 0, {0, 0, 8}},
        {false, 70, 8, 104, 3, 48},
        {false, 70, 4, 104, 3, 64},
        {false, 70, 8, 100},
        {false, 70, 8, 96, 1, 0, {8}},
        {false, 70, 8, 96, 1, 0, {0, 8}},
        {false, 70, 4, 96, 1, 0, {0, 4}},
        {true, 80, 8, 192},
        {true, 80, 4, 96},
        {true, 80, 8, 128, 1, 0, {8}},
        {true, 80, 8, 128, 1, 0, {0, 0, 0, 8}},
        {true, 80, 8, 128, 1, 0, {0, 0, 0, 0, 0, 8}},
        {true, 75, 8, 96},
        {true, 75, 4, 128},
        {true, 70, 8, 72},
        {true, 70, 4, 96, 1, 0, {0, 0, 0, 0, 8}},
    };
    for (Gemm const& g : gemms)
    {
        SCOPED_TRACE(g.label());
        simcuda::ScopedReset sim;
        use_device(g.arch);
        GemmRun const r(g);
        bool const admitted = r.launch(r.at);
        EXPECT_EQ(faults(), "");
        if (admitted)
        {
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            expect_output(r, r.at);
        }
    }
}

} // namespace
