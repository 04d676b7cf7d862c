#pragma once

// Composition of the mixed-type threadblock main loop.
//
//   using Mma = typename cutlass::gemm::threadblock::DefaultDqMma<
//       cutlass::half_t, cutlass::layout::RowMajor,          // A, m x k
//       ElementB, cutlass::layout::ColumnMajor,              // B view (uint8_t or uint4b_t)
//       cutlass::half_t,                                     // scales
//       float,                                               // accumulators
//       cutlass::arch::Sm80,
//       cutlass::gemm::GemmShape<Mt, 128, 64>,               // Mt = 32, 64, 128
//       cutlass::gemm::GemmShape<Mt, 32, 64>,
//       cutlass::gemm::GemmShape<16, 8, 16>,
//       Stages>::ThreadblockMma;                             // Stages = 2, 3, 4
//
// Mma is DqMmaMultistage. With I = Mma::kInterleave (2 for 8-bit, 4 for 4-bit
// codes) the B operand is the preprocessed weight buffer read as a column-major
// matrix of I k rows by n / I columns, leading dimension I k. For a threadblock
// with tile origin (m0, n0) and K range [k0, k1) (a whole number of 64-deep
// k-tiles):
//
//   typename Mma::IteratorA::Params     params_A(cutlass::layout::RowMajor(lda));
//   typename Mma::IteratorB::Params     params_B(cutlass::layout::ColumnMajor(I * k));
//   typename Mma::IteratorScale::Params params_scale(cutlass::layout::RowMajor(0));
//   // each Params is 32 bytes (four 64-bit words)
//
//   typename Mma::IteratorA iterator_A(params_A, ptr_A, {m, k1}, thread_idx, {m0, k0});
//   typename Mma::IteratorB iterator_B(params_B, ptr_B, {I * k1, n / I}, thread_idx, {I * k0, n0 / I});
//   typename Mma::IteratorScale iterator_scale(params_scale, ptr_scales, {1, n}, thread_idx, {0, n0});
//
//   typename Mma::SharedStorage& shared_storage = ...;  // dynamic shared memory,
//       // sizeof = Stages x (128 Mt + 1024 bits) + 256 bytes, 16-byte aligned
//   Mma mma(shared_storage, thread_idx, warp_idx, lane_idx);   // 128 threads, 4 warps
//   typename Mma::FragmentC accumulators;  accumulators.clear();
//   mma((k1 - k0) / 64, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);
//
// The main loop ends with every copy complete and a barrier, so the epilogue may
// reuse the shared storage at once; a K range of no k-tiles returns the source
// accumulators. Mma::Operator is the warp-level multiply
// (MmaTensorOpComputeBWithF16): CUTLASS's DefaultEpilogueTensorOp<ThreadblockShape,
// Mma::Operator, 1, OutputOp, 8> composes the tensor-op epilogue over it, and the
// accumulators are in its fragment order (that of CUTLASS's tensor-op
// accumulator and epilogue fragment iterators). The instruction shape
// GemmShape<16, 8, 8> builds the same main loop over the Turing warp multiply.
//
// With arch::Sm75, GemmShape<16, 8, 8> and Stages = 2 Mma is DqMmaPipelined over
// the same thread maps, layouts, warp multiply and converter, with the tile
// iterators (PredicatedTileIterator, RegularTileIterator) in place of the access
// iterators; it is built, sized and called exactly as above.
//
// With arch::Sm70, B row-major, GemmShape<8, 8, 4> and Stages = 2 Mma is
// DqMmaPipelined over CUTLASS's Volta pieces (MmaVoltaTensorOp); the weights
// are the row-major k x n matrix, kInterleave is 1 and B is built with
// RowMajor(n), extent {k1, n} and origin {k0, n0}. The warp tiles and the call
// are as above; shared storage is 2 x (128 Mt + 16384) + 256 bytes (B as half).
// The K range need not be whole k-tiles: T = ceil((k1 - k0) / 64), and the first
// k-tile (the predicated iterators' residue tile) is the short one.

#include "cutlass/arch/arch.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/array.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/default_mma_core_sm70.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/layout/pitch_linear.h"
#include "cutlass/layout/tensor_op_multiplicand_sm75.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"
#include "cutlass/transform/pitch_linear_thread_map.h"
#include "cutlass/transform/threadblock/predicated_tile_access_iterator.h"
#include "cutlass/transform/threadblock/predicated_tile_iterator.h"
#include "cutlass/transform/threadblock/regular_tile_access_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op.h"
#include "cutlass/transform/thread/unary_op.h"
#include "cutlass/numeric_conversion.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_multistage.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_pipelined.h"
#include "cutlass_extensions/gemm/warp/default_mma_tensor_op.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    typename ElementA,
    typename LayoutA,
    typename ElementB,
    typename LayoutB,
    typename ElementScale,
    typename ElementAccumulator,
    typename ArchTag,
    typename ThreadblockShape,
    typename WarpShape,
    typename InstructionShape,
    int Stages>
struct DefaultDqMma;

/// The threadblock's row of per-column scales, one half per column, 16 threads
/// of 8 halves: the global iterator of every main loop, and the shared-memory
/// iterator of the two-stage loop.
template <typename ThreadblockShape>
struct DqMmaScaleRow
{
    using ThreadMap = transform::PitchLinearStripminedThreadMap<layout::PitchLinearShape<ThreadblockShape::kN, 1>,
        ThreadblockShape::kN / 8, 8>;
    using Iterator = transform::threadblock::PredicatedTileIterator<MatrixShape<1, ThreadblockShape::kN>, half_t,
        layout::RowMajor, 0, ThreadMap, 8>;
};

/// The pieces of the tensor-op main loops over the interleaved weight view:
/// thread maps, global and shared-memory iterators, the warp-level multiply of
/// the instruction shape (16x8x16 or 16x8x8) and the converter. The multistage
/// loop copies access by access with cp.async (the access iterators); the
/// two-stage loop moves whole fragments through registers (the tile iterators
/// over the same thread maps and layouts).
template <typename ElementB, typename ThreadblockShape, typename WarpShape, typename InstructionShape>
struct DqMmaCoreTensorOp
{
    static int const kThreads = 32 * (ThreadblockShape::kM / WarpShape::kM) * (ThreadblockShape::kN / WarpShape::kN);
    static int const kBitsB = sizeof_bits<ElementB>::value;
    /// Elements of one 16-byte access of B.
    static int const kAccessB = 128 / kBitsB;
    /// Weight columns interleaved into one view column: a 64-row block of one
    /// view column is 128 bytes.
    static int const kInterleave = 1024 / (ThreadblockShape::kK * kBitsB);

    static_assert(kThreads == 128, "four warps side by side along N");
    static_assert(ThreadblockShape::kN == 128 && ThreadblockShape::kK == 64, "threadblock tile Mt x 128 x 64");
    static_assert(WarpShape::kM == ThreadblockShape::kM && WarpShape::kN == 32 && WarpShape::kK == 64,
        "warp tile Mt x 32 x 64");
    static_assert(kBitsB == 8 || kBitsB == 4, "8-bit or 4-bit codes");

    // A: 64 x Mt (contiguous x strided), 8 x 4 threads per warp, 8 halves per access.
    using ThreadMapA = transform::PitchLinearWarpRakedThreadMap<
        layout::PitchLinearShape<ThreadblockShape::kK, ThreadblockShape::kM>, kThreads,
        layout::PitchLinearShape<8, 4>, 8>;
    using IteratorA = transform::threadblock::PredicatedTileAccessIterator<
        MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, layout::RowMajor, 1, ThreadMapA,
        Array<half_t, 8>>;
    using SmemLayoutA = layout::RowMajorTensorOpMultiplicandCrosswise<16, ThreadblockShape::kK>;
    using SmemIteratorA = transform::threadblock::RegularTileAccessIterator<
        MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, SmemLayoutA, 0, ThreadMapA, 16>;
    using TileIteratorA = transform::threadblock::PredicatedTileIterator<
        MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, layout::RowMajor, 1, ThreadMapA, 8>;
    using SmemTileIteratorA = transform::threadblock::RegularTileIterator<
        MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, SmemLayoutA, 0, ThreadMapA, 16>;

    // B view: (64 I) x (128 / I), 8 x 4 threads per warp, one 16-byte access each.
    using ThreadMapBGlobal = transform::PitchLinearWarpRakedThreadMap<
        layout::PitchLinearShape<ThreadblockShape::kK * kInterleave, ThreadblockShape::kN / kInterleave>, kThreads,
        layout::PitchLinearShape<8, 4>, kAccessB>;
    using IteratorB = transform::threadblock::PredicatedTileAccessIterator<
        MatrixShape<ThreadblockShape::kK * kInterleave, ThreadblockShape::kN / kInterleave>, ElementB,
        layout::ColumnMajor, 0, ThreadMapBGlobal, Array<ElementB, kAccessB>>;
    using TileIteratorB = transform::threadblock::PredicatedTileIterator<
        MatrixShape<ThreadblockShape::kK * kInterleave, ThreadblockShape::kN / kInterleave>, ElementB,
        layout::ColumnMajor, 0, ThreadMapBGlobal, kAccessB>;

    // B in shared memory: the plain 64 x 128 tile, 16-byte runs of K per column.
    using ThreadMapBShared = transform::PitchLinearWarpRakedThreadMap<
        layout::PitchLinearShape<ThreadblockShape::kK, ThreadblockShape::kN>, kThreads,
        layout::PitchLinearShape<ThreadblockShape::kK / kAccessB, 32 / (ThreadblockShape::kK / kAccessB)>, kAccessB>;
    using SmemLayoutB = layout::ColumnMajorTensorOpMultiplicandCrosswise<kBitsB, ThreadblockShape::kK>;
    using SmemIteratorB = transform::threadblock::RegularTileAccessIterator<
        MatrixShape<ThreadblockShape::kK, ThreadblockShape::kN>, ElementB, SmemLayoutB, 1, ThreadMapBShared, 16>;
    using SmemTileIteratorB = transform::threadblock::RegularTileIterator<
        MatrixShape<ThreadblockShape::kK, ThreadblockShape::kN>, ElementB, SmemLayoutB, 1, ThreadMapBShared, 16>;

    using ThreadMapScale = typename DqMmaScaleRow<ThreadblockShape>::ThreadMap;
    using IteratorScale = typename DqMmaScaleRow<ThreadblockShape>::Iterator;

    using WarpMma = typename warp::DefaultMmaTensorOpComputeBWithF16<WarpShape, InstructionShape, half_t,
        SmemLayoutA, ElementB, SmemLayoutB, float, layout::RowMajor>::Type;
    using MmaPolicy = threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;

    using Converter = FastInterleavedAndBiasedNumericArrayConverter<half_t, ElementB, WarpMma::FragmentB::kElements>;
};

/// Compute capability 8.0 to 8.9: the multistage main loop (any Stages >= 2).
template <typename ElementB, typename ThreadblockShape, typename WarpShape, typename InstructionShape, int Stages>
struct DefaultDqMma<half_t, layout::RowMajor, ElementB, layout::ColumnMajor, half_t, float, arch::Sm80,
    ThreadblockShape, WarpShape, InstructionShape, Stages>
{
    using Core = DqMmaCoreTensorOp<ElementB, ThreadblockShape, WarpShape, InstructionShape>;

    using ThreadblockMma = DqMmaMultistage<ThreadblockShape, typename Core::IteratorA,
        typename Core::SmemIteratorA, arch::CacheOperation::Global, typename Core::IteratorB,
        typename Core::SmemIteratorB, arch::CacheOperation::Global, typename Core::IteratorScale,
        typename Core::IteratorScale, float, layout::RowMajor, typename Core::MmaPolicy, Stages,
        typename Core::Converter, SharedMemoryClearOption::kNone>;
};

/// Compute capability 7.5 to 7.9: the two-stage main loop over the 16x8x8
/// instruction. The codes reach shared memory unchanged and are converted after
/// every warp-level load.
template <typename ElementB, typename ThreadblockShape, typename WarpShape, typename InstructionShape>
struct DefaultDqMma<half_t, layout::RowMajor, ElementB, layout::ColumnMajor, half_t, float, arch::Sm75,
    ThreadblockShape, WarpShape, InstructionShape, 2>
{
    static_assert(platform::is_same<InstructionShape, GemmShape<16, 8, 8>>::value, "Turing: 16x8x8 instructions");

    using Core = DqMmaCoreTensorOp<ElementB, ThreadblockShape, WarpShape, InstructionShape>;

    /// The thread's 64 codes of one k-tile, unchanged.
    using TransformBAfterLDG = NumericArrayConverter<ElementB, ElementB, Core::TileIteratorB::Fragment::kElements,
        FloatRoundStyle::round_to_nearest, transform::thread::UnaryTransform::Identity>;

    using ThreadblockMma = DqMmaPipelined<ThreadblockShape, typename Core::TileIteratorA,
        typename Core::SmemTileIteratorA, typename Core::TileIteratorB, typename Core::SmemTileIteratorB,
        typename Core::IteratorScale, typename Core::IteratorScale, float, layout::RowMajor, typename Core::MmaPolicy,
        TransformBAfterLDG, typename Core::Converter>;
};

/// Compute capability 7.0 to 7.4: the two-stage main loop over CUTLASS's Volta
/// composition for half A and B, both row-major, two stages (thread maps,
/// shared-memory layouts and iterators, the warp-level multiply over 16x16x4
/// instructions). The weights are read row-major through the same thread map
/// as half B would be, converted to half right after the global load (a
/// thread's 64 codes in one call) and stored as half; the warp-level loads of B
/// pass unchanged.
template <typename ElementB, typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<half_t, layout::RowMajor, ElementB, layout::RowMajor, half_t, float, arch::Sm70,
    ThreadblockShape, WarpShape, GemmShape<8, 8, 4>, 2>
{
    using Core = DefaultMmaCore<ThreadblockShape, WarpShape, GemmShape<8, 8, 4>, half_t, layout::RowMajor, half_t,
        layout::RowMajor, float, layout::RowMajor, arch::OpClassTensorOp, 2, arch::OpMultiplyAdd>;

    static_assert(Core::kThreads == 128, "four warps side by side along N");
    static_assert(ThreadblockShape::kN == 128 && ThreadblockShape::kK == 64, "threadblock tile Mt x 128 x 64");
    static_assert(sizeof_bits<ElementB>::value == 8 || sizeof_bits<ElementB>::value == 4, "8-bit or 4-bit codes");

    using IteratorA = transform::threadblock::PredicatedTileIterator<
        MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, layout::RowMajor, 1,
        typename Core::IteratorThreadMapA, 8>;

    /// B's thread map as for half weights, 8 codes per access (8 or 4 bytes).
    using IteratorB = transform::threadblock::PredicatedTileIterator<
        MatrixShape<ThreadblockShape::kK, ThreadblockShape::kN>, ElementB, layout::RowMajor, 0,
        typename Core::IteratorThreadMapB, 8>;

    using IteratorScale = typename DqMmaScaleRow<ThreadblockShape>::Iterator;

    /// The thread's 64 codes of one k-tile to half.
    using TransformBAfterLDG
        = FastInterleavedAndBiasedNumericArrayConverter<half_t, ElementB, IteratorB::Fragment::kElements>;

    /// Every warp-level load of B, unchanged.
    using TransformBAfterLDS = NumericArrayConverter<half_t, half_t, Core::MmaTensorOp::FragmentB::kElements,
        FloatRoundStyle::round_to_nearest, transform::thread::UnaryTransform::Identity>;

    using ThreadblockMma = DqMmaPipelined<ThreadblockShape, IteratorA, typename Core::SmemIteratorA, IteratorB,
        typename Core::SmemIteratorB, IteratorScale, IteratorScale, float, layout::RowMajor,
        typename Core::MmaPolicy, TransformBAfterLDG, TransformBAfterLDS>;
};

} // namespace threadblock
} // namespace gemm
} // namespace cutlass
