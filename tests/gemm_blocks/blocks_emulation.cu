// Emulations of the GEMM blocks' test kernels (device_kernels.h) for the GPU
// tests' emulated executable. The converter and output-operator kernels run
// their operator's host code per thread; the warp-level and main-loop kernels
// run their own threadblock work on host threadblocks of 128 threads, the main
// loop with host stand-ins of its global iterators. Each operand's extent is
// checked against its allocation before the raw addresses are handed to the
// threadblock code. The fault band_written (faults.h) writes one value right
// after each kernel's output.

#include "cutlass_extensions/epilogue_helpers.h"

#include "gemm_blocks/device_kernels.h"
#include "gemm_blocks/host_main_loop.h"
#include "gemm_blocks/host_simt.h"

#include "emulation.h"
#include "faults.h"
#include "gemm_emulation.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

namespace gemm_blocks_test {
namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::layout::ColumnMajor;
using cutlass::layout::RowMajor;
using marrow_emulation::runs_a_body;
using marrow_emulation::stride_of;
using marrow_emulation::write_band;
using simcuda::DeviceSpan;
using simcuda::KernelRun;

// The flat thread indices blockIdx.x * blockDim.x + threadIdx.x of a launch,
// below `count`.
int64_t threads_below(KernelRun const& run, int count)
{
    return std::min<int64_t>(int64_t(run.grid.x) * run.block.x, count);
}

// Runs `work(x, y)` for every block of the grid (x, y: its tile).
template <typename F>
void for_each_block(KernelRun const& run, F&& work)
{
    for (unsigned z = 0; z < run.grid.z; ++z)
    {
        for (unsigned y = 0; y < run.grid.y; ++y)
        {
            for (unsigned x = 0; x < run.grid.x; ++x)
            {
                work(int(x), int(y));
            }
        }
    }
}

template <typename Converter>
void emulate_converter(KernelRun const& run)
{
    using Source = typename Converter::source_type;
    using Result = typename Converter::result_type;
    DeviceSpan<Source const> const in(run, run.argument<Source const*>(0), "in");
    DeviceSpan<Result> const out(run, run.argument<Result*>(1), "out");
    int64_t const threads = threads_below(run, run.argument<int>(2));
    for (int64_t i = 0; i < threads; ++i)
    {
        out.store(i, Converter::convert(in.load(i)));
    }
    write_band(out, 1, threads, threads);
}

template <typename Op>
void emulate_output_op(KernelRun const& run)
{
    using Accumulators = cutlass::Array<float, 8>;
    using Halves = cutlass::Array<half_t, 8>;
    auto const params = run.argument<typename Op::Params>(0);
    DeviceSpan<Accumulators const> const acc(run, run.argument<Accumulators const*>(1), "acc");
    DeviceSpan<Halves const> const source(run, run.argument<Halves const*>(2), "source");
    DeviceSpan<Halves> const out(run, run.argument<Halves*>(3), "out");
    int64_t const threads = threads_below(run, run.argument<int>(4));
    int const slice = run.argument<int>(5);
    int const slices = run.argument<int>(6);
    for (int64_t i = 0; i < threads; ++i)
    {
        Op op(params);
        if (slices > 1)
        {
            op.set_k_partition(slice, slices);
        }
        out.store(i, op.is_source_needed() ? op(acc.load(i), source.load(i)) : op(acc.load(i)));
    }
    write_band(out, 1, threads, threads);
}

template <typename Config>
void emulate_warp_multiply(KernelRun const& run)
{
    using Storage = typename Config::SharedStorage;
    if (!runs_a_body(run, 128, sizeof(Storage), 0))
    {
        return;
    }
    WarpArgs const args = run.argument<WarpArgs>(0);
    int64_t const rows = Config::Shape::kM;
    DeviceSpan<half_t const>(run, args.a, "a").require(0, rows * 64);
    DeviceSpan<uint8_t const>(run, args.b, "b").require(0, 64 * 128 * Config::kBits / 8);
    DeviceSpan<half_t const>(run, args.scales, "the scales").require(0, 128);
    DeviceSpan<float> const d(run, args.d, "d");
    d.require(0, rows * 128, "writes");
    simcuda::require_aligned(run, args.a, 16, "a");
    simcuda::require_aligned(run, args.b, 16, "b");

    auto storage = std::make_unique<Storage>();
    HostBlock block(128);
    for_each_block(run, [&](int, int) {
        std::memset(storage.get(), 0xEE, sizeof(Storage));
        block.run([&](int thread) { warp_multiply_block<Config>(args, *storage, thread, thread / 32, thread % 32); });
    });
    write_band(d, rows, 128, 128);
}

template <typename ElementB, int TileM, int Stages, int InstructionK>
void emulate_main_loop(KernelRun const& run)
{
    using Host = HostMainLoop<ElementB, TileM, Stages, InstructionK>;
    using Mma = typename Host::Mma;
    using Storage = typename Mma::SharedStorage;
    if (!runs_a_body(run, 128, sizeof(Storage), 0))
    {
        return;
    }
    auto const p = run.argument<MainLoopArgs<typename Host::Production>>(0);
    // The host iterators address by the strides the production iterators' parameters were built from.
    int64_t const lda = stride_of<RowMajor>(run, p.params_A, 1, "A");
    int64_t const ldb = stride_of<ColumnMajor>(run, p.params_B, 1, "the weight view");
    int64_t const ld_scale = stride_of<RowMajor>(run, p.params_scale, 1, "the scales");
    MainLoopArgs<Mma> const args{typename Mma::IteratorA::Params(RowMajor(lda)),
        typename Mma::IteratorB::Params(ColumnMajor(ldb)), typename Mma::IteratorScale::Params(RowMajor(ld_scale)),
        p.a, p.b, p.scales, p.d, p.ldd, p.m, p.n, p.k, p.k_begin, p.k_end};

    int const I = Host::kInterleave;
    int const bits = Host::kBits;
    int64_t const k_range = std::max(0, p.k_end - p.k_begin);
    DeviceSpan<half_t const> const A(run, p.a, "A");
    DeviceSpan<uint8_t const> const B(run, reinterpret_cast<uint8_t const*>(p.b), "the weight view");
    DeviceSpan<half_t const> const scales(run, p.scales, "the scales");
    DeviceSpan<float> const D(run, p.d, "d");
    simcuda::require_aligned(run, p.a, 16, "A", lda * 2);
    simcuda::require_aligned(run, p.b, 16, "the weight view", ldb * bits / 8);
    simcuda::require_aligned(run, p.scales, 16, "the scales");

    auto storage = std::make_unique<Storage>();
    HostBlock block(128);
    accesses_beyond_k_range() = 0;
    for_each_block(run, [&](int tile_m, int tile_n) {
        // What the block reads: its rows of A and view columns of B over the K
        // range, the scales of its columns; it writes its whole tile of d.
        int64_t const m0 = int64_t(tile_m) * TileM;
        int64_t const n0 = int64_t(tile_n) * 128;
        int64_t const rows = std::clamp<int64_t>(p.m - m0, 0, TileM);
        int64_t const view_columns = std::clamp<int64_t>(p.n / I - n0 / I, 0, 128 / I);
        if (k_range > 0 && rows > 0)
        {
            A.require(m0 * lda + p.k_begin, (rows - 1) * lda + k_range);
        }
        if (k_range > 0 && view_columns > 0)
        {
            B.require((n0 / I * ldb + I * p.k_begin) * bits / 8, ((view_columns - 1) * ldb + I * k_range) * bits / 8);
        }
        scales.require(n0, std::clamp<int64_t>(p.n - n0, 0, 128));
        D.require(m0 * p.ldd + n0, (TileM - 1) * int64_t(p.ldd) + 128, "writes");

        std::memset(storage.get(), 0xEE, sizeof(Storage));
        block.run([&](int thread) {
            main_loop_block<Mma>(args, *storage, thread, thread / 32, thread % 32, tile_m, tile_n);
        });
    });
    if (accesses_beyond_k_range() != 0)
    {
        run.fault("copies beyond the K range were not switched off: reads outside the checked extents");
    }
    write_band(D, int64_t(run.grid.x) * TileM, int64_t(run.grid.y) * 128, p.ldd);
}

template <typename Argument>
void add(char const* kernel, void (*emulation)(KernelRun const&))
{
    std::string const prefix
        = simcuda::template_prefix(std::string("gemm_blocks_test::") + kernel, typeid(Argument).name());
    if (prefix.empty())
    {
        std::fprintf(stderr, "emulation: no kernel name for %s\n", typeid(Argument).name());
        std::abort();
    }
    simcuda::add_emulation(prefix, emulation);
}

template <typename Converter>
void add_converter()
{
    add<Converter>("converter_kernel", &emulate_converter<Converter>);
}

template <typename Tag>
void add_output_op()
{
    using Op = typename marrowcore::EpilogueOutputOp<half_t, 8, float, Tag>::Op;
    add<Op>("output_op_kernel", &emulate_output_op<Op>);
}

template <typename ElementB, int TileM, int InstructionK>
void add_warp_multiply()
{
    using Config = WarpConfig<ElementB, TileM, InstructionK>;
    add<Config>("warp_multiply_kernel", &emulate_warp_multiply<Config>);
}

template <typename ElementB, int TileM, int Stages, int InstructionK>
void add_main_loop()
{
    add<MainLoop<ElementB, TileM, Stages, InstructionK>>(
        "main_loop_kernel", &emulate_main_loop<ElementB, TileM, Stages, InstructionK>);
}

// The instances the GPU tests launch.
bool const registered = [] {
    add_converter<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>>();
    add_converter<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, 32>>();
    add_converter<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 64>>();
    add_converter<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, 64>>();

    add_output_op<marrowcore::EpilogueOpNoBias>();
    add_output_op<marrowcore::EpilogueOpBias>();
    add_output_op<marrowcore::EpilogueOpBiasReLU>();
    add_output_op<marrowcore::EpilogueOpBiasSilu>();
    add_output_op<marrowcore::EpilogueOpBiasMcGelu>();

    add_warp_multiply<uint8_t, 32, 8>();
    add_warp_multiply<uint8_t, 128, 8>();
    add_warp_multiply<uint4b_t, 64, 8>();
    add_warp_multiply<uint4b_t, 128, 8>();
    add_warp_multiply<uint8_t, 32, 16>();
    add_warp_multiply<uint8_t, 128, 16>();
    add_warp_multiply<uint4b_t, 32, 16>();
    add_warp_multiply<uint4b_t, 128, 16>();

    add_main_loop<uint8_t, 32, 2, 16>();
    add_main_loop<uint8_t, 128, 4, 16>();
    add_main_loop<uint4b_t, 64, 3, 16>();
    add_main_loop<uint4b_t, 128, 4, 16>();
    add_main_loop<uint8_t, 64, 3, 16>();
    add_main_loop<uint8_t, 64, 3, 8>();
    add_main_loop<uint4b_t, 32, 2, 8>();
    return true;
}();

} // namespace
} // namespace gemm_blocks_test
