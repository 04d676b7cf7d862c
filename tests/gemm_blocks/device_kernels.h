#pragma once

// Test kernels around the GEMM blocks, and the host/device pieces they share
// with the host simulations: the copy of one k-tile into a stage slot (as the
// main loop's iterators place it), the warp tile product of one slot, and the
// threadblock work of the warp-level and main-loop kernels. The kernels are
// compiled per architecture for the instruction checks and run by the GPU
// tests.

#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"
#include "cutlass_extensions/gemm/threadblock/threadblock_shims.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

#include "cutlass/array.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"

#include "gemm_blocks/fragment_layout.h"

#include <cstdint>

namespace gemm_blocks_test {

/// The pieces of one warp-level configuration: DqMmaCoreTensorOp and a two-slot
/// shared storage.
template <typename ElementB, int TileM, int InstructionK>
struct WarpConfig
{
    using Shape = cutlass::gemm::GemmShape<TileM, 128, 64>;
    using Core = cutlass::gemm::threadblock::DqMmaCoreTensorOp<ElementB, Shape, cutlass::gemm::GemmShape<TileM, 32, 64>,
        cutlass::gemm::GemmShape<16, 8, InstructionK>>;
    using WarpMma = typename Core::WarpMma;
    using Base = cutlass::gemm::threadblock::DqMmaBase<Shape, typename Core::MmaPolicy, cutlass::half_t, 2>;
    using SharedStorage = typename Base::SharedStorage;
    using Dequantizer = cutlass::gemm::warp::MmaTensorOpDequantizer<WarpMma, cutlass::half_t>;
    static int const kBits = cutlass::sizeof_bits<ElementB>::value;
    static int const kInterleave = Core::kInterleave;
    static int const kMinArch = InstructionK == 16 ? 800 : 750;
};

/// Thread `thread` (of 128) copies its chunks of k-tile `ktile` of A (row-major,
/// leading dimension lda, rows 0 .. TileM - 1) and of the weight view (columns
/// 0 .. 127 of a K-deep problem) into stage slot `slot`: the source from the
/// global thread maps, the destination from the shared-memory iterators.
template <typename Config>
CUTLASS_HOST_DEVICE void copy_ktile_to_slot(typename Config::SharedStorage& storage, int thread, int slot, int ktile,
    cutlass::half_t const* a, int lda, uint8_t const* b, int K)
{
    using Core = typename Config::Core;
    using Chunk = cutlass::Array<uint32_t, 4>;
    auto const layout_A = Config::SharedStorage::LayoutA();
    auto const layout_B = Config::SharedStorage::LayoutB();
    int64_t const stride_A = layout_A(cutlass::MatrixCoord(0, 64)) - layout_A(cutlass::MatrixCoord(0, 0));
    int64_t const stride_B = layout_B(cutlass::MatrixCoord(64, 0)) - layout_B(cutlass::MatrixCoord(0, 0));

    typename Core::SmemIteratorA smem_A(storage.operand_A_ref(), thread);
    smem_A.add_pointer_offset(slot * stride_A);
    using MapA = typename Core::ThreadMapA;
    for (int s = 0; s < MapA::Iterations::kCount; ++s)
    {
        auto const start = MapA::initial_offset(thread);
        int const k = start.contiguous() + (s % MapA::Iterations::kContiguous) * MapA::Delta::kContiguous;
        int const m = start.strided() + (s / MapA::Iterations::kContiguous) * MapA::Delta::kStrided;
        smem_A.set_iteration_index(s);
        *reinterpret_cast<Chunk*>(smem_A.get()) = *reinterpret_cast<Chunk const*>(&a[int64_t(m) * lda + 64 * ktile + k]);
    }

    typename Core::SmemIteratorB smem_B(storage.operand_B_ref(), thread);
    smem_B.add_pointer_offset(slot * stride_B);
    using MapB = typename Core::ThreadMapBGlobal;
    for (int s = 0; s < MapB::Iterations::kCount; ++s)
    {
        auto const start = MapB::initial_offset(thread);
        int const row = start.contiguous() + (s % MapB::Iterations::kContiguous) * MapB::Delta::kContiguous;
        int const col = start.strided() + (s / MapB::Iterations::kContiguous) * MapB::Delta::kStrided;
        int64_t const element = int64_t(col) * Config::kInterleave * K + int64_t(64 * Config::kInterleave * ktile + row);
        smem_B.set_iteration_index(s);
        *reinterpret_cast<Chunk*>(smem_B.get()) = *reinterpret_cast<Chunk const*>(&b[element * Config::kBits / 8]);
    }
}

/// One warp's product of stage slot `slot`: its A rows times its 32 columns,
/// loaded, converted and scaled by the warp-level pieces as the main loop does.
template <typename Config>
CUTLASS_HOST_DEVICE void warp_tile_product(typename Config::SharedStorage& storage, int slot, int warp, int lane,
    typename Config::WarpMma::FragmentC& acc)
{
    using WarpMma = typename Config::WarpMma;
    using Dequantizer = typename Config::Dequantizer;
    int const kSteps = WarpMma::Shape::kK / WarpMma::InstructionShape::kK;
    int const kExpansion = WarpMma::kExpansionFactor;

    typename WarpMma::IteratorA iterator_A(storage.operand_A_ref(), lane);
    typename WarpMma::IteratorB iterator_B(storage.operand_B_ref(), lane);
    iterator_A.add_tile_offset({0, slot * kSteps});
    iterator_B.add_tile_offset({slot * kSteps / kExpansion, warp});
    Dequantizer dequantizer(storage.operand_scale_ref(), warp, lane);
    typename Dequantizer::FragmentScale scales;
    dequantizer.load(scales);

    typename WarpMma::TransformedFragmentB converted;
    typename Config::Core::Converter convert;
    WarpMma mma;
    CUTLASS_PRAGMA_UNROLL
    for (int step = 0; step < kSteps; ++step)
    {
        typename WarpMma::FragmentA frag_A;
        iterator_A.load(frag_A);
        ++iterator_A;
        if (step % kExpansion == 0)
        {
            typename WarpMma::FragmentB codes;
            iterator_B.load(codes);
            ++iterator_B;
            converted = convert(codes);
            dequantizer.dequantize(converted, scales);
        }
        mma(acc, frag_A, converted, acc, step % kExpansion);
    }
}

/// Stores a warp's accumulators into its tile at `d` (row-major, leading
/// dimension ldd): in device code through the warp-level multiply's
/// accumulator iterator; in host code, where that iterator's store is device
/// code, element by element to the positions it stores them to.
template <typename WarpMma>
CUTLASS_HOST_DEVICE void store_warp_accumulators(
    typename WarpMma::FragmentC const& acc, float* d, int ldd, int lane)
{
#if defined(__CUDA_ARCH__)
    typename WarpMma::IteratorC iterator_C({d, cutlass::layout::RowMajor(ldd)}, lane);
    iterator_C.store(acc);
#else
    static_assert(WarpMma::Policy::OpDelta::kRow == 1 && WarpMma::Policy::OpDelta::kColumn == 1,
        "adjacent instruction tiles, as accumulator_coord places them");
    for (int i = 0; i < WarpMma::FragmentC::kElements; ++i)
    {
        cutlass::MatrixCoord const c = accumulator_coord(lane, i, WarpMma::Shape::kM / 16);
        d[int64_t(c.row()) * ldd + c.column()] = acc[i];
    }
#endif
}

/// The production main loop of one configuration.
template <typename ElementB, int TileM, int Stages, int InstructionK = 16>
using MainLoop = typename cutlass::gemm::threadblock::DefaultDqMma<cutlass::half_t, cutlass::layout::RowMajor,
    ElementB, cutlass::layout::ColumnMajor, cutlass::half_t, float, cutlass::arch::Sm80,
    cutlass::gemm::GemmShape<TileM, 128, 64>, cutlass::gemm::GemmShape<TileM, 32, 64>,
    cutlass::gemm::GemmShape<16, 8, InstructionK>, Stages>::ThreadblockMma;

template <typename Mma>
struct MainLoopArgs
{
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorScale::Params params_scale;
    cutlass::half_t* a;
    typename Mma::IteratorB::Element* b; // the weight view, leading dimension I k
    cutlass::half_t* scales;
    float* d; // accumulators, row-major, leading dimension ldd
    int ldd;
    int m, n, k;
    int k_begin, k_end;
};

template <typename Mma>
MainLoopArgs<Mma> make_main_loop_args(cutlass::half_t* a, void* b, cutlass::half_t* scales, float* d, int ldd, int m,
    int n, int k, int k_begin, int k_end)
{
    MainLoopArgs<Mma> args{typename Mma::IteratorA::Params(cutlass::layout::RowMajor(k)),
        typename Mma::IteratorB::Params(cutlass::layout::ColumnMajor(Mma::kInterleave * k)),
        typename Mma::IteratorScale::Params(cutlass::layout::RowMajor(0)), a,
        reinterpret_cast<typename Mma::IteratorB::Element*>(b), scales, d, ldd, m, n, k, k_begin, k_end};
    return args;
}

/// The work of threadblock (tile_m, tile_n) of main_loop_kernel, on thread
/// `thread` of 128 (warp `warp`, lane `lane`): the main loop over the block's
/// K range from cleared accumulators, which are stored through the warp-level
/// multiply's accumulator iterator (store_warp_accumulators). Also run by host
/// threadblocks, with host global iterators in Mma.
template <typename Mma>
CUTLASS_HOST_DEVICE void main_loop_block(MainLoopArgs<Mma> const& args, typename Mma::SharedStorage& storage,
    int thread, int warp, int lane, int tile_m, int tile_n)
{
    using Shape = typename Mma::Shape;
    int const I = Mma::kInterleave;
    int const m0 = tile_m * Shape::kM;
    int const n0 = tile_n * Shape::kN;

    typename Mma::IteratorA iterator_A(args.params_A, args.a, {args.m, args.k_end}, thread, {m0, args.k_begin});
    typename Mma::IteratorB iterator_B(
        args.params_B, args.b, {I * args.k_end, args.n / I}, thread, {I * args.k_begin, n0 / I});
    typename Mma::IteratorScale iterator_scale(args.params_scale, args.scales, {1, args.n}, thread, {0, n0});

    Mma mma(storage, thread, warp, lane);
    typename Mma::FragmentC accumulators;
    accumulators.clear();
    mma((args.k_end - args.k_begin) / Shape::kK, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);

    store_warp_accumulators<typename Mma::Operator>(
        accumulators, args.d + int64_t(m0) * args.ldd + n0 + 32 * warp, args.ldd, lane);
}

/// One threadblock per output tile (grid: tiles in M x tiles in N), 128
/// threads, dynamic shared memory sizeof(Mma::SharedStorage).
template <typename Mma>
__global__ void main_loop_kernel(MainLoopArgs<Mma> args)
{
#if defined(__CUDA_ARCH__) && (__CUDA_ARCH__ >= 800)
    extern __shared__ int4 shared_memory[];
    auto& storage = *reinterpret_cast<typename Mma::SharedStorage*>(shared_memory);
    int const warp = __shfl_sync(0xffffffffu, int(threadIdx.x) / 32, 0);
    main_loop_block<Mma>(args, storage, threadIdx.x, warp, threadIdx.x % 32, blockIdx.x, blockIdx.y);
#endif
}

struct WarpArgs
{
    cutlass::half_t const* a; // TileM x 64, leading dimension 64
    uint8_t const* b;         // encoded weights of a 64 x 128 matrix
    cutlass::half_t const* scales;
    float* d;                 // TileM x 128, row-major
};

/// The work of thread `thread` of 128 (warp `warp`, lane `lane`) in
/// warp_multiply_kernel: the k-tile is copied into slot 1 and the scales into
/// the scale row, then every warp computes its warp tile with the warp-level
/// multiply and stores it. Also run by host threadblocks.
template <typename Config>
CUTLASS_HOST_DEVICE void warp_multiply_block(
    WarpArgs const& args, typename Config::SharedStorage& storage, int thread, int warp, int lane)
{
    copy_ktile_to_slot<Config>(storage, thread, 1, 0, args.a, 64, args.b, 64);
    if (thread < 128)
    {
        storage.scale_row.data()[thread] = args.scales[thread];
    }
    cutlass::arch::shim::block_barrier();
    typename Config::WarpMma::FragmentC acc;
    acc.clear();
    warp_tile_product<Config>(storage, 1, warp, lane, acc);
    store_warp_accumulators<typename Config::WarpMma>(acc, args.d + 32 * warp, 128, lane);
}

/// One threadblock of 128 threads, dynamic shared memory
/// sizeof(Config::SharedStorage).
template <typename Config>
__global__ void warp_multiply_kernel(WarpArgs args)
{
#if defined(__CUDA_ARCH__) && (__CUDA_ARCH__ >= 750)
    if constexpr (__CUDA_ARCH__ >= Config::kMinArch)
    {
        extern __shared__ int4 shared_memory[];
        auto& storage = *reinterpret_cast<typename Config::SharedStorage*>(shared_memory);
        int const warp = __shfl_sync(0xffffffffu, int(threadIdx.x) / 32, 0);
        warp_multiply_block<Config>(args, storage, threadIdx.x, warp, threadIdx.x % 32);
    }
#endif
}

template <typename Converter>
__global__ void converter_kernel(
    typename Converter::source_type const* in, typename Converter::result_type* out, int count)
{
    int const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count)
    {
        out[i] = Converter::convert(in[i]);
    }
}

template <typename Op>
__global__ void output_op_kernel(typename Op::Params params, cutlass::Array<float, 8> const* acc,
    cutlass::Array<cutlass::half_t, 8> const* source, cutlass::Array<cutlass::half_t, 8>* out, int count, int slice,
    int slices)
{
    int const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count)
    {
        Op op(params);
        if (slices > 1)
        {
            op.set_k_partition(slice, slices);
        }
        out[i] = op.is_source_needed() ? op(acc[i], source[i]) : op(acc[i]);
    }
}

} // namespace gemm_blocks_test
