#pragma once

// Composition of the residual-fused mixed-type GEMM kernel for one architecture
// tag, weight type, tile, pipeline depth and residual-block output operator:
//
//   using OutputOp = cutlass::epilogue::thread::LinearCombinationResidualBlock<cutlass::half_t, float, float,
//       cutlass::half_t, 8, Activation, BinaryOp, UnaryOp>;
//   using GemmKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemmWithBroadcast<cutlass::half_t, WeightType,
//       ArchTag, ThreadblockShape, WarpShape, OutputOp, Stages>::GemmKernel;
//
// The main loop is the plain kernel's of the same tag, weight type, tile and
// depth (one type); the epilogue is CUTLASS's broadcast epilogue over the
// tensor-op epilogue's warp-level iterators, 8 half values per access. A tag
// whose epilogue differs (Sm70) specialises DefaultFpAIntBResidualEpilogue.

// default_epilogue_with_broadcast.h uses the SIMT defaults without including them.
#include "cutlass/epilogue/threadblock/default_epilogue_simt.h"
#include "cutlass/epilogue/threadblock/default_epilogue_with_broadcast.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/threadblock_swizzle.h"
#include "cutlass/platform/platform.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_with_broadcast.h"

namespace cutlass {
namespace gemm {
namespace kernel {

// Broadcast epilogue: output, additional tensor and bias vector of element T.
template <typename ArchTag, typename T, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBResidualEpilogue
{
    using Epilogue = typename epilogue::threadblock::DefaultEpilogueWithBroadcastTensorOp<ThreadblockShape, WarpMma, 1,
        T, T, T, OutputOp, 8>::Epilogue;
};

template <typename T, typename WeightType, typename ArchTag, typename ThreadblockShape, typename WarpShape,
    typename ResidualOutputOp, int Stages>
struct DefaultFpAIntBGemmWithBroadcast
{
    using Mainloop = typename DefaultFpAIntBGemm<T, WeightType, ArchTag, marrowcore::EpilogueOpNoBias,
        ThreadblockShape, WarpShape, Stages>::Mainloop;

    using Epilogue = typename DefaultFpAIntBResidualEpilogue<ArchTag, T, ThreadblockShape,
        typename Mainloop::Operator, ResidualOutputOp>::Epilogue;

    using GemmKernel
        = GemmFpAIntBWithBroadcast<Mainloop, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag>;
};

// Turing (Sm75): the plain Turing kernels' two-stage main loop of the same weight
// type and tile, built here over the 16x8x8 instruction, and the broadcast
// epilogue over its warp multiply, so that the accumulator fragment and warp
// tile iterators take 16x8x8 too. Bodies only in the 7.x images from 7.5 on.
template <typename T, typename WeightType, typename ThreadblockShape, typename WarpShape, typename ResidualOutputOp,
    int Stages>
struct DefaultFpAIntBGemmWithBroadcast<T, WeightType, arch::Sm75, ThreadblockShape, WarpShape, ResidualOutputOp,
    Stages>
{
    static_assert(Stages == 2, "Turing residual kernels have two stages");

    using InstructionShape = GemmShape<16, 8, 8>;

    using Mainloop = typename threadblock::DefaultDqMma<T, layout::RowMajor, WeightType, layout::ColumnMajor, T, float,
        arch::Sm75, ThreadblockShape, WarpShape, InstructionShape, 2>::ThreadblockMma;

    static_assert(platform::is_same<Mainloop,
                      typename DefaultFpAIntBGemm<T, WeightType, arch::Sm75, marrowcore::EpilogueOpBias,
                          ThreadblockShape, WarpShape, 2>::GemmKernel::Mainloop>::value,
        "the plain Turing kernels' main loop");
    static_assert(platform::is_same<typename Mainloop::Operator::InstructionShape, InstructionShape>::value,
        "16x8x8 warp multiply");

    using Epilogue = typename DefaultFpAIntBResidualEpilogue<arch::Sm75, T, ThreadblockShape,
        typename Mainloop::Operator, ResidualOutputOp>::Epilogue;

    static_assert(platform::is_same<typename Epilogue::AccumulatorFragmentIterator,
                      epilogue::warp::FragmentIteratorTensorOp<WarpShape, InstructionShape, float, Array<float, 4>,
                          layout::RowMajor>>::value,
        "accumulator fragments of the 16x8x8 instruction");
    static_assert(
        platform::is_same<typename Epilogue::WarpTileIterator,
            epilogue::warp::TileIteratorTensorOpMixed<WarpShape, InstructionShape, float, 32, 16, 8, 8>>::value,
        "warp tile staging of the 16x8x8 instruction");

    using GemmKernel
        = GemmFpAIntBWithBroadcast<Mainloop, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, arch::Sm75>;

    // Two stages of A (half) and B (codes) and the scale row: 16,640 / 24,832 /
    // 41,216 bytes for 4-bit and 24,832 / 33,024 / 49,408 for 8-bit weights by
    // tile height 32 / 64 / 128; only the 8-bit 128-row tile needs the dynamic
    // limit raised.
    static int const kBits = sizeof_bits<WeightType>::value;
    static int const kSharedBytes = kBits == 4
        ? (ThreadblockShape::kM == 32 ? 16640 : ThreadblockShape::kM == 64 ? 24832 : 41216)
        : (ThreadblockShape::kM == 32 ? 24832 : ThreadblockShape::kM == 64 ? 33024 : 49408);
    static_assert(sizeof(typename GemmKernel::SharedStorage) == kSharedBytes, "Turing residual shared storage");
    static_assert(GemmKernel::kInterleave == (kBits == 4 ? 4 : 2), "weight view of 4 k or 2 k rows");
    static_assert(GemmKernel::kSplitKAlignment == (kBits == 4 ? 32 : 16), "K slices in units of 32 or 16");
};

// Volta (Sm70): the plain Volta kernels' two-stage main loop of the same weight
// type and tile (MmaVoltaTensorOp over 16x16x4 instructions, the weights held as
// half in shared memory) and CUTLASS's Volta broadcast epilogue over its warp
// multiply. Bodies only in 7.0 to 7.4 images, so every image of this build
// holds empty ones.
template <typename T, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBResidualEpilogue<arch::Sm70, T, ThreadblockShape, WarpMma, OutputOp>
{
    using Epilogue = typename epilogue::threadblock::DefaultEpilogueWithBroadcastVoltaTensorOp<ThreadblockShape,
        WarpMma, 1, T, T, T, OutputOp, 8>::Epilogue;
};

template <typename T, typename WeightType, typename ThreadblockShape, typename WarpShape, typename ResidualOutputOp,
    int Stages>
struct DefaultFpAIntBGemmWithBroadcast<T, WeightType, arch::Sm70, ThreadblockShape, WarpShape, ResidualOutputOp,
    Stages>
{
    static_assert(Stages == 2, "Volta residual kernels have two stages");

    // CUTLASS's Volta main-loop composition is keyed by the 8x8x4 quad-pair shape.
    using Mainloop = typename threadblock::DefaultDqMma<T, layout::RowMajor, WeightType, layout::RowMajor, T, float,
        arch::Sm70, ThreadblockShape, WarpShape, GemmShape<8, 8, 4>, 2>::ThreadblockMma;

    static_assert(platform::is_same<Mainloop,
                      typename DefaultFpAIntBGemm<T, WeightType, arch::Sm70, marrowcore::EpilogueOpNoBias,
                          ThreadblockShape, WarpShape, 2>::GemmKernel::Mainloop>::value,
        "the plain Volta kernels' main loop");

    using WarpMma = typename Mainloop::Operator;
    static_assert(platform::is_same<WarpMma,
                      warp::MmaVoltaTensorOp<WarpShape, T, layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>,
                          T, layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>, float, layout::RowMajor,
                          warp::MmaTensorOpPolicy<arch::Mma<GemmShape<16, 16, 4>, 32, T, layout::RowMajor, T,
                                                      layout::RowMajor, float, layout::RowMajor, arch::OpMultiplyAdd>,
                              MatrixShape<1, 1>>,
                          bool>>::value,
        "Volta warp multiply over 16x16x4 instructions, B row-major");

    using Epilogue = typename DefaultFpAIntBResidualEpilogue<arch::Sm70, T, ThreadblockShape, WarpMma,
        ResidualOutputOp>::Epilogue;

    // The epilogue's arguments: output and residual iterators over the Volta
    // thread map (128 columns, 4 rows, 4 groups, one cluster; counts 1, 2,
    // TBm / 32, 1, TBm / 16), the Volta fragment and staging iterators over the
    // 32x32x4 interleaved tile, 8-byte shared loads, padding 0 x 2, one fragment
    // per partition, no unrolling (a heavy output operator).
    using InterleavedTile = GemmShape<32, 32, 4>;
    using OutputThreadMap = epilogue::threadblock::OutputTileOptimalThreadMap<
        epilogue::threadblock::OutputTileShape<128, 4, 4, 1, 1>,
        epilogue::threadblock::OutputTileShape<1, 2, ThreadblockShape::kM / 32, 1, ThreadblockShape::kM / 16>, 128,
        8, 16>;
    using OutputIterator
        = epilogue::threadblock::PredicatedTileIterator<OutputThreadMap, T, false, layout::NoPermute, false>;
    static_assert(platform::is_same<Epilogue,
                      epilogue::threadblock::EpilogueWithBroadcast<ThreadblockShape, WarpMma, 1, OutputIterator,
                          OutputIterator, T,
                          epilogue::warp::FragmentIteratorVoltaTensorOp<WarpShape, InterleavedTile, float,
                              layout::RowMajor>,
                          epilogue::warp::TileIteratorVoltaTensorOp<WarpShape, InterleavedTile, float,
                              layout::RowMajor>,
                          epilogue::threadblock::SharedLoadIterator<typename OutputThreadMap::CompactedThreadMap,
                              float, 8>,
                          ResidualOutputOp, MatrixShape<0, 2>, 1, 0>>::value,
        "Volta broadcast epilogue");

    using GemmKernel
        = GemmFpAIntBWithBroadcast<Mainloop, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, arch::Sm70>;

    // Two stages of A and B, both as half, and the scale row: 2 x (TBm x 128 +
    // 16384) + 256 bytes for either weight width; tiles 64 and 128 need the
    // dynamic limit raised above 48 KiB.
    static int const kSharedBytes
        = ThreadblockShape::kM == 32 ? 41216 : ThreadblockShape::kM == 64 ? 49408 : 65792;
    static_assert(sizeof(typename GemmKernel::SharedStorage) == kSharedBytes, "Volta residual shared storage");
    static_assert(GemmKernel::kInterleave == 1, "row-major weights");
    static_assert(GemmKernel::kSplitKAlignment == (sizeof_bits<WeightType>::value == 4 ? 32 : 16),
        "K slices in units of 32 or 16");
};

} // namespace kernel
} // namespace gemm
} // namespace cutlass
